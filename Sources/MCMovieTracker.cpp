/*
 * Keeps an ordered list of probes over one movie, a selection held as indexes into that list, and
 * the state saved with them. Movie access and the current time go through the movie parser, while
 * the undo manager and the input time come from the owner. Insertion and removal are the two basic
 * edits of the list: each registers the other as its undo, shifts the selection and signals the
 * change. After decoding, the saved timebase stands in for the movie's until setMovie accepts a
 * movie whose times equal it. The destructor ends the worker before the members go.
 */
#include "Sources/MCMovieTracker.h"


#include "Ostrel/EXNaming.h"
#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "QuilVision/QVImageTracker.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCSelectionFilter.h"
#include "platform/Bitmap.h"
#include "platform/Bundle.h"
#include "platform/EXException.h"
#include "platform/FilterImageFilters.h"
#include "platform/KZAlias.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/Movie.h"
#include "platform/UndoManager.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <filesystem>

#include <unistd.h>

namespace {

std::string probeNamePrefix() {
    return plat::Bundle::mainBundle()->localizedString("probe_name_prefix");
}

}  // namespace

TARVIX_REGISTER_CODABLE(MCMovieTracker, "MCMovieTracker");

namespace {
// One default owner shared by the trackers that have none, so owner_ is never null and callers use
// it without a check.
MCTrackerOwner& unowned() {
    static MCTrackerOwner none;
    return none;
}
}  // namespace

// Unless an owner answers otherwise, the key time searches start from the tracker's own current
// time.
EXTimeValue MCTrackerOwner::trackerInputTime(const MCMovieTracker& tracker) const { return tracker.currentTimeValue(); }

MCMovieTracker::MCMovieTracker(QObject* parent)
    : QObject(parent), owner_(&unowned()), movieParser_(std::make_shared<MCMovieParser>()) {}

// The worker ends first, while the members it uses still exist. The undo actions hold a raw
// pointer to this tracker, so they must leave the undo manager before the tracker is gone. The
// owner is asked here, so it must still be alive or have been replaced through setOwner.
MCMovieTracker::~MCMovieTracker() {
    stopAndJoin();
    if (plat::UndoManager* undo = owner_->trackerUndoManager())
        undo->removeAllActionsWithTarget(this);
}

void MCMovieTracker::setOwner(MCTrackerOwner* owner) { owner_ = owner ? owner : &unowned(); }

void MCMovieTracker::stopAndJoin() {
    if (worker_.isRunning()) {
        worker_.requestStop();
        delegate_ = nullptr;
        // The worker may be waiting for a step on this thread: serve its steps (and nothing
        // else) until it ends.
        while (worker_.isRunning())
            steps_.serve(5);
    }
    // Outside the test, so that a worker which has already finished by itself is joined too.
    worker_.join();
}

void MCMovieTracker::didChange() { owner_->trackerDidChange(); }

// --- movie

void MCMovieTracker::setMovieParser(std::shared_ptr<MCMovieParser> parser) {
    movieParser_ = std::move(parser);
    emit movieChanged();
}

// Hands the movie to the parser first, because the parser supplies the timebase to compare with
// the saved one. A mismatch empties the parser, signals and throws, and keeps the saved timebase,
// so another movie can still be tried against it. A null movie skips the comparison and keeps the
// saved timebase as well.
void MCMovieTracker::setMovie(const std::shared_ptr<plat::Movie>& movie) {
    movieParser_->setMovie(movie);
    if (loadedTimebase_ && movie) {
        auto timebase = movieParser_->movieTimebase();
        if (!timebase || !timebase->areTimesEqualWith(loadedTimebase_.get())) {
            plat::log("Error: different timebases");
            // The probes' frame records describe the saved frames: the frame source must not
            // hold a movie whose frames they do not describe.
            movieParser_->setMovie(nullptr);
            emit movieChanged();
            throw EXException(NSInvalidArgumentException);
        }
        // The movie's own timebase takes over from here, and later calls compare nothing.
        loadedTimebase_.reset();
    }
    emit movieChanged();
}

std::shared_ptr<plat::Movie> MCMovieTracker::movie() const { return movieParser_ ? movieParser_->movie() : nullptr; }

// The parser's timebase wins; the decoded one answers while no movie is set, which lets probes
// size their records during decoding.
std::shared_ptr<EXTimebase> MCMovieTracker::movieTimebase() const {
    auto timebase = movieParser_ ? movieParser_->movieTimebase() : nullptr;
    return timebase ? timebase : loadedTimebase_;
}

EXTimeValue MCMovieTracker::currentTimeValue() const { return movieParser_->currentTime(); }
EXTimeValue MCMovieTracker::startTime() const { return movieParser_->startTime(); }
EXTimeValue MCMovieTracker::endTime() const { return movieParser_->endTime(); }

// Only the parser's timebase counts here: with just the decoded one the duration is zero.
EXTimeValue MCMovieTracker::duration() const {
    return movieParser_ && movieParser_->movieTimebase() ? movieParser_->duration() : ex_time_value_zero();
}

double MCMovieTracker::durationInSeconds() const { return ex_time_value_to_seconds(duration()); }

// The bare timeValue of the frame's duration, or 0 without a timebase or when the duration is not
// finite.
int64_t MCMovieTracker::currentFrameDuration() const {
    if (!movieParser_->movieTimebase())
        return 0;
    EXTimeValue d = movieParser_->currentFrameDuration();
    return d.special == kEXTimeValueFinite ? d.timeValue : 0;
}

void MCMovieTracker::setCurrentTime(const EXTime* time) {
    // A null time is passed on as the undefined time value, not as zero.
    movieParser_->setCurrentTime(time ? time->timeValue() : ex_time_value_undefined());
}

bool MCMovieTracker::stepForward() { return movieParser_->stepForward(); }
bool MCMovieTracker::stepBackward() { return movieParser_->stepBackward(); }
void MCMovieTracker::gotoBeginning() { movieParser_->gotoBeginning(); }
void MCMovieTracker::gotoEnd() { movieParser_->gotoEnd(); }

// The earliest reference time strictly after the input time, over all probes, selected or not.
// With the input time at 2 and references at 1, 2 and 5 on one probe and 4 on another, the answer
// is 4. With none later it returns the input time itself, so a caller that jumps there stays put.
EXTimeValue MCMovieTracker::nextKeyTime() const {
    const EXTimeValue now = owner_->trackerInputTime(*this);
    bool found = false;
    EXTimeValue best{};
    for (const auto& probe : probes_)
        for (EXTimeValue t : probe->referenceTimeValues())
            if (ex_time_value_greater(t, now) && (!found || ex_time_value_less(t, best))) {
                best = t;
                found = true;
            }
    return found ? best : now;
}

// Keeping every grey image of the forward pass makes the backward pass decode nothing; on
// long movies that is worth a good share of memory (a 1080p frame takes 2.2 MB).
size_t MCMovieTracker::defaultGreyCacheBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    // A failed sysconf call gives -1, which counts as no memory and so ends at the lower bound.
    const size_t physical = pages > 0 && pageSize > 0 ? size_t(pages) * size_t(pageSize) : 0;
    // An eighth of the physical memory, kept between 256 MiB and 4 GiB: 16 GiB gives 2 GiB, 1 GiB
    // would give 128 MiB and is raised to 256 MiB, 64 GiB would give 8 GiB and is cut to 4 GiB.
    return std::clamp(physical / 8, size_t(256) << 20, size_t(4) << 30);
}

// Mirror of nextKeyTime: the latest reference time strictly before the input time, or the input
// time itself when there is none.
EXTimeValue MCMovieTracker::previousKeyTime() const {
    const EXTimeValue now = owner_->trackerInputTime(*this);
    bool found = false;
    EXTimeValue best{};
    for (const auto& probe : probes_)
        for (EXTimeValue t : probe->referenceTimeValues())
            if (ex_time_value_less(t, now) && (!found || ex_time_value_greater(t, best))) {
                best = t;
                found = true;
            }
    return found ? best : now;
}

plat::FilterImage MCMovieTracker::currentImage() const {
    plat::FilterImage image = movieParser_->currentImage();
    if (!editingMask_ || image.isNull())
        return image;
    // Image and time both come from the parser, not from the owner's input time, so the masks are
    // asked for at the parser's own position.
    EXTimeValue now = movieParser_->currentTime();
    std::vector<plat::FilterImage> masks;
    for (const auto& probe : probes_)
        masks.push_back(probe->maskForInputImage(image, now));
    return MCSelectionFilter::highlightSelection(image, masks);
}

// The relative path is used when the path source says so, then the alias record, and last the
// plain path for a tracker without a record.
std::string MCMovieTracker::savedMoviePath() const {
    if (pathSource_ == MCMoviePathSourceRelative)
        return (std::filesystem::path(documentRootPath_) / *relativeMoviePath_).string();
    // Resolved again now that the document's folder is known: a package moved together with
    // its movie finds it through the relative path of the record.
    if (movieAlias_) return movieAlias_->resolvedPath(documentRootPath_);
    return aliasMoviePath_;
}

// --- probes

void MCMovieTracker::insertObject_inProbesAtIndex(std::shared_ptr<MCMovieProbe> probe, size_t i) {
    if (!probe)
        return;
    // Clamped before the undo action captures it: inserting at 9 into a list of 3 becomes 3, and
    // undo then removes index 3. With 9 kept, the removal would find nothing there and return.
    i = std::min(i, probes_.size());
    if (plat::UndoManager* undo = owner_->trackerUndoManager())
        undo->registerUndo(this, [this, i] { removeObjectFromProbesAtIndex(i); });
    probe->setTracker(this);
    // Only a nameless probe is named, so one brought back by undo keeps its name. It is not in the
    // list yet, so the names gathered are those of the other probes.
    if (probe->name().empty()) {
        EXNameUtils::TakenNames taken(probeNamePrefix());
        for (const auto& p : probes_)
            taken.add(std::string_view(p->name()));
        probe->setName(taken.proposal());
    }
    probes_.insert(probes_.begin() + std::ptrdiff_t(i), std::move(probe));
    // The selection follows the probes it names.
    std::set<size_t> moved;
    // Indexes at or after the insertion point move up by one: with 1 and 3 selected, inserting at
    // 2 leaves 1 and 4 selected. The new probe itself is not selected.
    for (size_t s : selectedProbeIndexes_)
        moved.insert(s >= i ? s + 1 : s);
    // Compared before the move below, which empties the new set.
    bool selectionMoved = moved != selectedProbeIndexes_;
    selectedProbeIndexes_ = std::move(moved);
    emit probesChanged();
    if (selectionMoved)
        emit selectedProbeIndexesChanged();
}

// The undo action shares ownership of the probe, so it outlives its removal from the list and
// returns with its data at the same index. Its tracker link is cleared meanwhile. An index beyond
// the list does nothing, and registers no undo.
void MCMovieTracker::removeObjectFromProbesAtIndex(size_t i) {
    if (i >= probes_.size())
        return;
    std::shared_ptr<MCMovieProbe> probe = probes_[i];
    if (plat::UndoManager* undo = owner_->trackerUndoManager())
        undo->registerUndo(this, [this, probe, i] { insertObject_inProbesAtIndex(probe, i); });
    probe->setTracker(nullptr);
    probes_.erase(probes_.begin() + std::ptrdiff_t(i));
    std::set<size_t> moved;
    // The removed index drops out and later ones move down: with 1 and 3 selected, removing 1
    // leaves 2 selected.
    for (size_t s : selectedProbeIndexes_)
        if (s != i)
            moved.insert(s > i ? s - 1 : s);
    bool selectionMoved = moved != selectedProbeIndexes_;
    selectedProbeIndexes_ = std::move(moved);
    emit probesChanged();
    if (selectionMoved)
        emit selectedProbeIndexesChanged();
}

// Throws when neither a movie nor a decoded timebase is there. The probe is inserted before its
// position is set, so it already has its tracker and name by then. The position is recorded at the
// parser's current time.
std::shared_ptr<MCMovieProbe> MCMovieTracker::addProbe(MCPoint p, EXTimeValue) {
    if (!movieTimebase())
        EXException::raise(NSInvalidArgumentException);
    auto probe = std::make_shared<MCMovieProbe>();
    insertObject_inProbesAtIndex(probe, probes_.size());
    probe->setReferencePosition_atTime(p, movieParser_->currentTime());
    return probe;
}

// Each removal registers its own undo at index 0. Undone in reverse order, the last probe returns
// first and the others are put in front of it, which restores the original order.
void MCMovieTracker::removeAllProbes() {
    while (!probes_.empty())
        removeObjectFromProbesAtIndex(0);
}

void MCMovieTracker::updateProbeActiveZones() {
    for (const auto& probe : probes_)
        probe->updateActiveZone();
}

void MCMovieTracker::resetTracking() {
    for (const auto& probe : probes_)
        probe->invalidateWholeTracking();
}

// A time is invalid as soon as one probe's forward tracking is invalid there.
std::shared_ptr<EXTimedBoolean> MCMovieTracker::computeForwardInvalidZone() const {
    std::vector<std::shared_ptr<EXTimedBoolean>> zones;
    for (const auto& probe : probes_)
        zones.push_back(probe->forwardInvalidZone());
    return EXTimedBoolean::orCombinationOf(zones);
}

std::shared_ptr<EXTimedBoolean> MCMovieTracker::computeBackwardInvalidZone() const {
    std::vector<std::shared_ptr<EXTimedBoolean>> zones;
    for (const auto& probe : probes_)
        zones.push_back(probe->backwardInvalidZone());
    return EXTimedBoolean::orCombinationOf(zones);
}

// --- selection

void MCMovieTracker::setSelectedProbeIndexes(const std::set<size_t>& indexes) {
    if (indexes == selectedProbeIndexes_)
        return;
    selectedProbeIndexes_ = indexes;
    emit selectedProbeIndexesChanged();
}

// Replaces the selection, unless the probe already belongs to it: with 1 and 3 selected, choosing
// 3 changes nothing, while choosing 0 leaves only 0.
void MCMovieTracker::selectProbeAtIndex(size_t i) {
    if (i < probes_.size() && !selectedProbeIndexes_.count(i))
        setSelectedProbeIndexes({i});
}

void MCMovieTracker::selectProbe(const MCMovieProbe* probe) {
    for (size_t i = 0; i < probes_.size(); ++i)
        if (probes_[i].get() == probe)
            return selectProbeAtIndex(i);
}

void MCMovieTracker::deselectProbeAtIndex(size_t i) {
    if (!selectedProbeIndexes_.count(i))
        return;
    // Works on a copy, since setSelectedProbeIndexes compares with the current set and would see
    // no change, and send no signal, if that set were edited in place.
    std::set<size_t> rest = selectedProbeIndexes_;
    rest.erase(i);
    setSelectedProbeIndexes(rest);
}

void MCMovieTracker::deselectProbe(const MCMovieProbe* probe) {
    for (size_t i = 0; i < probes_.size(); ++i)
        if (probes_[i].get() == probe)
            return deselectProbeAtIndex(i);
}

void MCMovieTracker::deselectAllProbes() {
    if (!selectedProbeIndexes_.empty())
        setSelectedProbeIndexes({});
}

// The set is sorted, so this is the selected probe with the lowest index, not the one selected
// first.
std::shared_ptr<MCMovieProbe> MCMovieTracker::firstSelectedProbe() const {
    for (size_t i : selectedProbeIndexes_)
        if (i < probes_.size())
            return probes_[i];
    return nullptr;
}

std::vector<std::shared_ptr<MCMovieProbe>> MCMovieTracker::selectedProbes() const {
    std::vector<std::shared_ptr<MCMovieProbe>> out;
    for (size_t i : selectedProbeIndexes_)
        if (i < probes_.size())
            out.push_back(probes_[i]);
    return out;
}

bool MCMovieTracker::selectionContainsProbe(const MCMovieProbe* probe) const {
    for (size_t i : selectedProbeIndexes_)
        if (i < probes_.size() && probes_[i].get() == probe)
            return true;
    return false;
}

void MCMovieTracker::setEditingMask(bool on) {
    if (on == editingMask_)
        return;
    editingMask_ = on;
    emit editingMaskChanged();
}

void MCMovieTracker::setDualWay(bool on) {
    if (on == dualWay_)
        return;
    dualWay_ = on;
    emit dualWayChanged();
}

// --- archiving

void MCMovieTracker::encodeWithCoder(plat::KeyedArchiver& coder) const {
    plat::ArchiveArray probes;
    for (const auto& probe : probes_)
        probes.emplace_back(plat::CodablePtr(probe));
    coder.encodeObject(std::move(probes), "EX_probes");
    auto m = movie();
    // The alias is made from the open movie's path when it has one. Otherwise the decoded record
    // is written back, so saving while the movie is not found does not lose track of it.
    std::shared_ptr<plat::KZAlias> alias;
    if (m && !m->path().empty())
        alias = plat::KZAlias::aliasWithPath(m->path(), documentRootPath_);
    else if (movieAlias_)
        alias = movieAlias_;
    else
        alias = plat::KZAlias::aliasWithPath(aliasMoviePath_, documentRootPath_);
    coder.encodeObject(alias, "EX_movieAlias");
    coder.encodeInt32(pathSource_, "EX_pathSource");
    coder.encodeObject(ex_archiveValueOfString(relativeMoviePath_), "EX_relativeMoviePath");
    coder.encodeBool(dualWay_, "EX_dualWay");
    // Falls back to the decoded timebase when no movie is set, so the next opening can still check
    // its movie against it.
    coder.encodeObject(movieTimebase(), "EX_movieTimebase");
    coder.encodeConditionalObject(sceneBreaks_, "EX_sceneBreaks");
}

void MCMovieTracker::initWithCoder(plat::KeyedUnarchiver& coder) {
    // The timebase and the scene breaks first: probes size their records by the timebase and
    // build their active zones from the scene breaks while they are decoded.
    pathSource_ = coder.decodeInt32("EX_pathSource");
    relativeMoviePath_ = ex_decodeSharedString(coder, "EX_relativeMoviePath");
    loadedTimebase_ = coder.decodeObjectOf<EXTimebase>("EX_movieTimebase");
    sceneBreaks_ = coder.decodeObjectOf<EXTimedBoolean>("EX_sceneBreaks");
    probes_.clear();
    plat::ArchiveValue probes = coder.decodeObject("EX_probes");
    // Items that are not probes are skipped. Probes join the list directly, without
    // insertObject_inProbesAtIndex, so loading registers no undo and sends no signals.
    if (const plat::ArchiveArray* array = probes.array())
        for (const plat::ArchiveValue& value : *array)
            if (auto probe = value.objectAs<MCMovieProbe>()) {
                probe->setTracker(this);
                probes_.push_back(std::move(probe));
            }
    movieAlias_ = coder.decodeObjectOf<plat::KZAlias>("EX_movieAlias");
    // Resolved here without the document's folder; savedMoviePath resolves the record again with
    // it.
    aliasMoviePath_ = movieAlias_ ? movieAlias_->resolvedPath() : std::string();
    // Archives without this key read as tracking both ways.
    dualWay_ = coder.containsValueForKey("EX_dualWay") ? coder.decodeBool("EX_dualWay") : true;
}
