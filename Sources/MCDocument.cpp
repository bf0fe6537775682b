/*
 * Ties one movie to the workers that track, stabilise, retime and export it, and keeps the
 * position, scenes, crop and orientation shown in its window. The position is an output time:
 * applyOutputTime maps it to an input time, moves the tracker's parser there and picks the current
 * scene, and playback, frame steps and key jumps all go that way. A long operation moves the same
 * parser, so setActionType holds a picture while it runs and restores the position afterwards.
 * Workers are replaced between unconnectWorkers and connectWorkers. The edited mark joins the undo
 * state with a flag for changes that have no undo.
 */
#include "Sources/MCDocument.h"

#include <QCoreApplication>

#include "Ostrel/EXStringCategories.h"
#include "Ostrel/EXTimeRange.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCApplicationController.h"
#include "Sources/MCComposition.h"
#include "Sources/MCInterface.h"
#include "Sources/MCMovieOpening.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCSceneSegment.h"
#include "Sources/MCRenderSheetController.h"
#include "Sources/MCRenderer.h"
#include "Sources/MCStabilizerPreviewLayers.h"
#include "platform/Bundle.h"
#include "platform/EXException.h"
#include "platform/Log.h"
#include "platform/Movie.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// A steady clock does not jump when the system time is set, and playback only uses differences
// between its readings.
double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

MCDocument::MCDocument(QObject* parent)
    : QObject(parent),
      undoManager_(std::make_unique<plat::UndoManager>()),
      outputTime_(ex_time_value_zero()),
      savedInputTime_(ex_time_value_zero()),
      clock_(monotonicSeconds) {
    // The value is true on a break and false elsewhere, so the runs of false are the scenes;
    // without a break the whole movie is one. The object must exist before connectWorkers, which
    // hands it to the tracker, stabiliser and retimer.
    sceneBreaks_ = EXTimedBoolean::timedBooleanWithValue(false);
    tracker_ = std::make_shared<MCMovieTracker>();
    speedWarper_ = std::make_shared<MCMovieSpeedWarper>();
    stabilizer_ = std::make_shared<MCMovieStabilizer>();
    renderSheetController_ = std::make_unique<MCRenderSheetController>();
    renderSheetController_->setDocument(this);
    retimer_ = std::make_shared<MCMovieRetimer>();
    connectWorkers();
    // The state of the fresh undo manager counts as saved, so a new document starts unedited.
    savedUndoState_ = undoManager_->stateToken();
    // Every undoable change, undo and redo moves the edited mark.
    connect(undoManager_.get(), &plat::UndoManager::stateTokenChanged, this, &MCDocument::updateEdited);
    // A probe dragged or keyed on the canvas (null: only a repaint is asked for) and a scene's
    // correction have no undo.
    connect(this, &MCDocument::MCProbeMovedNotification, this, [this](QObject* probe) {
        if (probe) updateChangeCountDone();
    });
    connect(this, &MCDocument::MCSceneSegmentTransformDidChangeNotification, this, &MCDocument::updateChangeCountDone);
    // Each tick arms the next one itself, so a run ends when a tick returns without doing so. The
    // 40 ms are one frame at 25 per second.
    tickTimer_.setSingleShot(true);
    tickTimer_.setTimerType(Qt::PreciseTimer);
    tickTimer_.setInterval(40);
    connect(&tickTimer_, &QTimer::timeout, this, &MCDocument::incrementGlobalTime);
    updateSceneSegments();
}

MCDocument::~MCDocument() {
    // A tracking run ends while the document is still whole: its last steps and its end reach
    // the document, never a half-destroyed one.
    tracker_->stopAndJoin();
    renderSheetController_.reset();  // a running export ends before the workers go
    tickTimer_.stop();
    currentSceneSegment_.reset();
    detachCompositions();
    unconnectWorkers();
    // An analysis under way stops here (its threads joined unless someone else still holds
    // the stabiliser); its completion does not reach this document.
    stabilizer_->setShouldStopProcessing(true);
    stabilizer_.reset();
    // Segments are shared and may live longer than the document. Their signals are cut here, while
    // the members still exist, instead of being left to the QObject destructor.
    for (const auto& segment : sceneSegments_) releaseSceneSegment(*segment);
    if (MCApplicationController::exists() &&
        MCApplicationController::sharedAppController().currentDocument() == this)
        MCApplicationController::sharedAppController().setCurrentDocument(nullptr);
    // Queued calls to the document (a worker's end) die with it.
    QCoreApplication::removePostedEvents(this);
}

std::shared_ptr<MCMovieParser> MCDocument::movieParser() const { return tracker_->movieParser(); }

// Every worker link of the document is made here and undone in unconnectWorkers.
void MCDocument::connectWorkers() {
    // The tracker comes first because it supplies the movie parser that the stabiliser, speed
    // warper and retimer all read; they therefore agree on the movie and its current frame.
    tracker_->setOwner(this);
    tracker_->setDelegate(this);
    tracker_->setSceneBreaks(sceneBreaks_);
    connect(tracker_.get(), &MCMovieTracker::movieChanged, this, &MCDocument::hasMovieChanged);
    connect(tracker_.get(), &MCMovieTracker::probesChanged, this, &MCDocument::canTrackProbesChanged);

    stabilizer_->setOwner(this);
    stabilizer_->setUndoManager(undoManager_.get());
    stabilizer_->setMovieParser(tracker_->movieParser());
    stabilizer_->setSceneBreaks(sceneBreaks_);
    stabilizer_->setTracker(tracker_);
    // Links from the stabiliser and the speed warper are kept in a list, so that unconnectWorkers
    // can cut exactly these. A new link to either belongs in this list too, or it would be doubled
    // at the next reconnection.
    workerConnections_ << connect(stabilizer_.get(), &MCMovieStabilizer::progressChanged, this,
                                  [this] { setProgress(stabilizer_->progress()); });
    workerConnections_ << connect(stabilizer_.get(), &MCMovieStabilizer::stabilizationModeChanged, this,
                                  &MCDocument::stabilizationModeDidChange);
    workerConnections_ << connect(stabilizer_.get(), &MCMovieStabilizer::stabilizedChanged, this,
                                  &MCDocument::stabilizedChanged);
    workerConnections_ << connect(stabilizer_.get(), &MCMovieStabilizer::preprocessedChanged, this,
                                  &MCDocument::analysisTextChanged);
    workerConnections_ << connect(stabilizer_.get(), &MCMovieStabilizer::preprocessingCompleteChanged, this,
                                  &MCDocument::analysisTextChanged);

    speedWarper_->setMovieParser(tracker_->movieParser());
    speedWarper_->setUndoManager(undoManager_.get());
    workerConnections_ << connect(speedWarper_.get(), &MCMovieSpeedWarper::outputDurationAboutToChange,
                                  this, &MCDocument::outputDurationWillChange);
    workerConnections_ << connect(speedWarper_.get(), &MCMovieSpeedWarper::outputDurationChanged, this,
                                  &MCDocument::outputDurationDidChange);

    retimer_->setMovieParser(tracker_->movieParser());
    retimer_->setSceneBreaks(sceneBreaks_);
    // The compositor's GL context is the parent of the retimer's (the compositor is made when
    // first needed, and hands its context over then).
    retimer_->setParentContext(renderer_ ? renderer_->context() : nullptr);
    emit workersChanged();
}

void MCDocument::unconnectWorkers() {
    // Must run while the members still point to the old workers: it clears the pointers they hold
    // to the document, its undo manager and its scene breaks, any of which a worker kept alive
    // elsewhere could outlast.
    for (const auto& c : workerConnections_) disconnect(c);
    workerConnections_.clear();
    if (tracker_) {
        // Cuts everything that goes from the tracker to this document, which is why connectWorkers
        // does not record its two tracker links.
        disconnect(tracker_.get(), nullptr, this, nullptr);
        tracker_->setOwner(nullptr);
        tracker_->setDelegate(nullptr);
        tracker_->setSceneBreaks(nullptr);
    }
    if (stabilizer_) {
        stabilizer_->setOwner(nullptr);
        stabilizer_->setUndoManager(nullptr);
        stabilizer_->setMovieParser(nullptr);
        stabilizer_->setSceneBreaks(nullptr);
        stabilizer_->setTracker(nullptr);
    }
    if (speedWarper_) {
        speedWarper_->setMovieParser(nullptr);
        speedWarper_->setUndoManager(nullptr);
    }
    if (renderer_) renderer_->setDocument(nullptr);
    if (retimer_) {
        retimer_->setParentContext(nullptr);
        retimer_->setMovieParser(nullptr);
        retimer_->setSceneBreaks(nullptr);
    }
}

void MCDocument::setRetimer(std::unique_ptr<MCMovieRetimer> retimer) {
    if (!retimer) return;
    // The old retimer has to give up its parser, scene breaks and parent context before it is
    // released. All workers are relinked, not just the new one, because connectWorkers works on
    // the whole set.
    unconnectWorkers();
    retimer_ = std::move(retimer);
    connectWorkers();
}

void MCDocument::stabilizationModeDidChange() {
    if (stabilizer_->stabilizationMode() == MCStabilizationManual && tracker_->probeCount() == 0 && views_)
        views_->showTemporaryHelpMessage(plat::localizedText("help_manual_stabilization"));
}

// The speed curve is being edited: keep the picture on the same source frame.  The curve's
// edits are undoable (the warper owns the curve with the document's undo manager), so the undo
// state marks the document.
void MCDocument::outputDurationWillChange() {
    // The input time has to be read before the curve changes; afterwards the same output time
    // would lead to another source frame.
    if (usesRetiming_) savedInputTime_ = inputTime();
}

void MCDocument::outputDurationDidChange() {
    // The way back goes through the new curve. A frame at source second 4, shown at output second
    // 4 at normal speed, moves to output second 8 when the whole curve drops to half speed.
    // Without retiming the position does not depend on the curve and stays.
    if (usesRetiming_) setOutputTime(outputTimeForInputTime(savedInputTime_));
    emit outputDurationChanged();
    emit timeStringsChanged();
}

// ---------------------------------------------------------------------------------------------
// Window

void MCDocument::windowDidLoad() {
    if (views_) {
        views_->setDocument(this);
        views_->setTimeLineDocument(this);
    }
    if (movieLoadingFailed_) showLocateSheet();
    setTime();
    // A zero timer runs the load from the event loop, after this call has returned, so that
    // opening a movie does not hold up the window's own loading.
    QTimer::singleShot(0, this, &MCDocument::loadPendingMovieIfNeeded);
}

void MCDocument::loadPendingMovieIfNeeded() {
    if (!pendingMoviePath_.isEmpty()) {
        QString error;
        const QString path = pendingMoviePath_;
        // The pending path stays set during this call on purpose: setMovie reads it as the sign
        // that the document's own movie is being loaded, and then neither resets the crop frame
        // nor marks the document as changed.
        const bool opened = setMovieWithFilename(path, &error);
        // Both caches are refreshed whether or not the movie opened, and before the pending path
        // is cleared, because clearing it announces that the pending load is over.
        stabilizer_->updateCachedTrackedZone();
        speedWarper_->updateSpeedWarp();
        setPendingMoviePath(QString());
        if (!opened) {
            // The package's movie is at its path but not usable (other frame times, damaged):
            // the locate sheet says why, and is the only alert.
            movieLoadingFailed_ = true;
            refuseLocatedMovie(&error);
        }
    } else if (views_) {
        views_->showWelcomeAnimation();
    }
}

void MCDocument::refuseLocatedMovie(QString* why) {
    // Only the first line of the message becomes the reason on the sheet; for the text made in
    // setMovie that drops the advice to choose another movie. The caller's string is then emptied,
    // so that the same failure is not reported a second time.
    missingMovieReason_ = why ? why->section(QLatin1Char('\n'), 0, 0) : QString();
    if (why) why->clear();
    showLocateSheet();
}

void MCDocument::windowDidBecomeMain() { MCApplicationController::sharedAppController().setCurrentDocument(this); }

void MCDocument::windowWillClose() {
    // Playback and analysis are told to stop before the views are let go, since both can still
    // lead to calls on them.
    stopPlayback();
    stabilizer_->setShouldStopProcessing(true);
    MCSharedWindows::shared().closeLibrary();
    renderSheetController_->prepareForDeallocation();
    renderSheetController_->unsetDocument();
    speedWarper_->prepareForDeallocation();
    if (views_) {
        views_->setDocument(nullptr);
        views_->setTimeLineDocument(nullptr);
        // From here on the checks of views_ in the other methods skip all work on the window; the
        // document itself can live on for a while.
        views_ = nullptr;
    }
    tracker_->setOwner(nullptr);
    detachCompositions();
    auto& app = MCApplicationController::sharedAppController();
    if (app.currentDocument() == this) app.setCurrentDocument(nullptr);
    // With no more than one document in the list nobody else needs the shared inspector and speed
    // editor, so they close with this window. With two or more they stay open for the others.
    if (app.documentController().documents().size() <= 1) {
        MCSharedWindows::shared().closeInspector();
        MCSharedWindows::shared().closeSpeedEditor();
    }
}

void MCDocument::updateChangeCountDone() {
    // This flag is separate from the undo state: undoing every step does not clear it, only
    // updateChangeCountCleared does.
    changedWithoutUndo_ = true;
    updateEdited();
}

void MCDocument::updateChangeCountCleared() {
    changedWithoutUndo_ = false;
    // The present undo state becomes the one to compare with, so later edits are measured from
    // here.
    savedUndoState_ = undoManager_->stateToken();
    updateEdited();
}

void MCDocument::updateEdited() {
    // Either source alone makes the document edited. The result is compared with the last one so
    // that the signal goes out only when the mark really flips, not on each undo step.
    const bool edited = changedWithoutUndo_ || undoManager_->stateToken() != savedUndoState_;
    if (edited == edited_) return;
    edited_ = edited;
    emit documentEditedChanged();
}

// ---------------------------------------------------------------------------------------------
// Movie

bool MCDocument::hasMovie() const { return tracker_->movie() != nullptr; }

bool MCDocument::hasSoundTrack() const {
    auto movie = tracker_->movie();
    return movie && movie->hasAudio();
}

bool MCDocument::canTrackProbes() const { return tracker_->probeCount() > 0; }

bool MCDocument::trackProbes(std::function<void(const QString& message)> reportFailure) {
    // Only the flag is set here. A tick still waiting on the timer finds it, ends the run and
    // announces the end of playback.
    playData_.mustStop = true;
    return mc_trackProbes(this, [reportFailure](const std::string& message) {
        if (reportFailure) reportFailure(QString::fromStdString(message));
    });
}

void MCDocument::stopProgress() {
    // These are requests, not waits. For a stabilisation the return to idle is left to the
    // completion given to processMovie in stabilizeMovie.
    if (actionType_ == MCActionTracking) mc_stopTracking(this);
    if (actionType_ == MCActionStabilizing) stabilizer_->setShouldStopProcessing(true);
}

// ---------------------------------------------------------------------------------------------
// Stabilisation and scenes

bool MCDocument::stabilized() const { return stabilizer_->stabilized(); }

void MCDocument::setStabilized(bool stabilized) { stabilizer_->setStabilized(stabilized); }

QString MCDocument::analysisText() const {
    if (!stabilizer_->preprocessed()) return plat::localizedText("analyse_intro");
    return plat::localizedText(stabilizer_->preprocessingComplete() ? "analyse_done" : "analyse_partial");
}

bool MCDocument::stabilizeMovie(std::function<void()> finished) {
    if (isRunningLongOperation() || !hasMovie()) return false;
    // The type is set before the analysis starts, so that playback has stopped and the current
    // picture is held by the time the frame source begins to move.
    setActionType(MCActionStabilizing);
    try {
        // The guarded pointer turns null when the document is destroyed, and the completion then
        // does nothing. Otherwise the document is idle before the caller's function runs, which
        // may therefore start the next long operation.
        stabilizer_->processMovie([document = QPointer<MCDocument>(this), finished = std::move(finished)] {
            if (!document) return;
            document->setActionType(MCActionIdle);
            if (finished) finished();
        });
    } catch (const EXException&) {
        // When the start fails with this exception, the document is put back to idle and the
        // caller's function is not called; the return value tells the caller.
        setActionType(MCActionIdle);
        return false;
    }
    updateChangeCountDone();
    return true;
}

void MCDocument::setStabilizer(std::shared_ptr<MCMovieStabilizer> stabilizer) {
    // A null or identical stabiliser changes nothing, and a running operation blocks the exchange,
    // because relinking would take the parser and scene breaks away from workers in use.
    if (!stabilizer || stabilizer == stabilizer_ || isRunningLongOperation()) return;
    unconnectWorkers();
    stabilizer_ = std::move(stabilizer);
    connectWorkers();
    // The cached zone can only be computed once the new stabiliser has been given its tracker,
    // parser and scene breaks.
    stabilizer_->updateCachedTrackedZone();
    emit stabilizedChanged();
    emit analysisTextChanged();
}

void MCDocument::setSceneSegments(std::vector<std::shared_ptr<MCSceneSegment>> segments) {
    // The old segments are released before the new ones are adopted. The other way round, a
    // segment that is in both lists would end up without its connection.
    for (const auto& old : sceneSegments_) releaseSceneSegment(*old);
    sceneSegments_ = std::move(segments);
    for (const auto& segment : sceneSegments_) adoptSceneSegment(*segment);
    emit sceneSegmentsChanged();
    // The current scene is looked up again because the old one may not be in the new list. When no
    // scene holds the current time it becomes null.
    setCurrentSceneSegment(sceneSegmentForInputTime(inputTime()));
}

void MCDocument::setCurrentSceneSegment(std::shared_ptr<MCSceneSegment> segment) {
    if (segment == currentSceneSegment_) return;
    currentSceneSegment_ = std::move(segment);
    emit currentSceneSegmentChanged();
}

void MCDocument::adoptSceneSegment(MCSceneSegment& segment) {
    // Releasing first makes adoption repeatable: a segment adopted twice still has one connection
    // and sends one notification for each change.
    releaseSceneSegment(segment);
    connect(&segment, &MCSceneSegment::transformChanged, this,
            [this, changed = &segment] { emit MCSceneSegmentTransformDidChangeNotification(changed); });
}

void MCDocument::releaseSceneSegment(MCSceneSegment& segment) {
    disconnect(&segment, &MCSceneSegment::transformChanged, this, nullptr);
}

std::shared_ptr<MCSceneSegment> MCDocument::sceneSegmentForInputTime(EXTimeValue t) const {
    // The first scene whose range holds the time wins, and segments without a range are passed
    // over. Null is a normal result that callers must expect.
    for (const auto& segment : sceneSegments_)
        if (segment->timeRange() && segment->timeRange()->containsTimeValue(t)) return segment;
    return nullptr;
}

void MCDocument::updateSceneSegments() {
    // Existing scenes are carried over so that they keep their corrections. When a break splits a
    // single scene, the first part takes the old segment and the second gets a new one. When the
    // break is removed, the joined range takes the first segment and the second is dropped.
    std::vector<std::shared_ptr<MCSceneSegment>> pool = sceneSegments_;
    std::vector<std::shared_ptr<MCSceneSegment>> segments;
    for (const EXTimeRangePtr& range : sceneBreaks_->timeRangesForValue(false)) {
        // A scene that ends before the movie starts (a break on the first frame) is none.
        if (ex_time_value_compare(range->end(), ex_time_value_zero()) <= 0) continue;
        auto found = std::find_if(pool.begin(), pool.end(), [&](const std::shared_ptr<MCSceneSegment>& s) {
            return range->intersectsTimeRange(s->timeRange().get());
        });
        std::shared_ptr<MCSceneSegment> segment;
        if (found != pool.end()) {
            segment = *found;
            // The match goes, and so does everything before it: those scenes did not touch this
            // range and, with both lists in time order, cannot fit a later one. It also means that
            // no segment is used for two ranges.
            pool.erase(pool.begin(), found + 1);
        } else {
            segment = std::make_shared<MCSceneSegment>();
            adoptSceneSegment(*segment);
        }
        // The range changes only after the segment has left the pool, so the remaining comparisons
        // still see the old ranges.
        segment->setTimeRange(range);
        segments.push_back(segment);
    }
    // Scenes that found no range are no longer part of the document, so their changes must stop
    // marking it as edited.
    for (const auto& dropped : sceneSegments_)
        if (std::find(segments.begin(), segments.end(), dropped) == segments.end()) releaseSceneSegment(*dropped);
    sceneSegments_ = std::move(segments);
    emit sceneSegmentsChanged();
}

bool MCDocument::hasSceneBreakAtCurrentTime() const {
    // The movie test has to come first, because snappedInputTime throws when there is no timebase.
    return hasMovie() && sceneBreaks_->valueAtTime(snappedInputTime());
}

QString MCDocument::toggleSceneBreakLabel() const {
    return plat::localizedText(hasSceneBreakAtCurrentTime() ? "label_remove_scenebreak" : "label_define_scenebreak");
}

bool MCDocument::setSceneBreakAtCurrentTime(bool value) {
    if (!hasMovie() || isRunningLongOperation()) return false;
    auto timebase = tracker_->movieTimebase();
    EXTimeValue t = snappedInputTime();
    EXTimeValue next;
    // The last frame starts no scene, and the first one starts the first scene already.
    if (!timebase->getTime_after(next, t)) return false;
    // Only setting a break is refused on the first frame; clearing one there is allowed.
    if (value && timebase->indexOfTime(t) == 0) return false;
    // A break covers one frame, from its time to the next frame's. In a movie of 25 frames per
    // second a break at 0.40 s runs to 0.44 s.
    sceneBreaks_->setValue_from_to(value, t, next);
    updateChangeCountDone();
    // Probe zones and scenes are both derived from the breaks, so they are updated after the
    // change and before any signal tells others to read them.
    tracker_->updateProbeActiveZones();
    updateSceneSegments();
    // The rebuild may have dropped or split the scene that was current, so it is looked up again;
    // otherwise currentSceneSegment_ could keep naming a scene that is no longer in the list.
    if (auto segment = sceneSegmentForInputTime(inputTime()); segment != currentSceneSegment_)
        setCurrentSceneSegment(segment);
    if (views_) views_->setTimeLineNeedsDisplay();
    emit sceneBreaksChanged();
    emit outputTimeChanged();  // the toggle's label follows
    return true;
}

bool MCDocument::defineSceneBreak() { return setSceneBreakAtCurrentTime(true); }

bool MCDocument::removeSceneBreak() { return setSceneBreakAtCurrentTime(false); }

bool MCDocument::toggleSceneBreak() {
    return hasSceneBreakAtCurrentTime() ? removeSceneBreak() : defineSceneBreak();
}

bool MCDocument::resetTracking() {
    if (!hasMovie() || isRunningLongOperation()) return false;
    tracker_->resetTracking();
    // The reset is not recorded here as an undo step, so the document is marked through the flag.
    updateChangeCountDone();
    if (views_) views_->setTimeLineNeedsDisplay();
    return true;
}

bool MCDocument::validateCommand(const QString& action) const {
    // Both conditions are read once. The scene break tests come after them in each expression, so
    // they are not reached without a movie. An action that is not named below is allowed.
    const bool movie = hasMovie();
    const bool idle = !isRunningLongOperation();
    if (action == QLatin1String("openMovie:") || action == QLatin1String("captureVideo:")) return !movie;
    if (action == QLatin1String("stabilizeMovie:") || action == QLatin1String("resetTracking:") ||
        action == QLatin1String("toggleSceneBreak:"))
        return movie && idle;
    if (action == QLatin1String("defineSceneBreak:")) return movie && idle && !hasSceneBreakAtCurrentTime();
    if (action == QLatin1String("removeSceneBreak:")) return movie && idle && hasSceneBreakAtCurrentTime();
    if (action == QLatin1String("trackProbes:")) return movie && idle && canTrackProbes();
    if (action == QLatin1String("stopProgress:")) return !idle;
    if (action == QLatin1String("createKeyframe:") || action == QLatin1String("removeKeyframe:"))
        return movie && idle && mode_ == MCTrackMode && tracker_->selectedProbeCount() > 0;
    // Nothing changes the document or its file under a running long operation; only a document
    // with a file has a saved version to go back to.
    if (action == QLatin1String("revertDocumentToSaved:")) return movie && idle && !filePath_.isEmpty();
    if (action == QLatin1String("saveDocument:") || action == QLatin1String("saveDocumentAs:") ||
        action == QLatin1String("rotateLeft:") ||
        action == QLatin1String("rotateRight:") || action == QLatin1String("rotate:") ||
        action == QLatin1String("flipHorizontally:") || action == QLatin1String("flipVertically:") ||
        action == QLatin1String("flip:"))
        return movie && idle;
    if (action == QLatin1String("previousFrame:") || action == QLatin1String("nextFrame:") ||
        action == QLatin1String("gotoNextKey:") || action == QLatin1String("gotoPreviousKey:"))
        return movie && idle;
    // These two need a movie but not an idle document, so they stay available during a long
    // operation.
    if (action == QLatin1String("showRenderSheet:") || action == QLatin1String("changeMode:")) return movie;
    return true;
}

QString MCDocument::inputMoviePath() const {
    auto movie = tracker_->movie();
    return movie ? QString::fromStdString(movie->path()) : QString();
}

void MCDocument::setPendingMoviePath(const QString& path) {
    if (pendingMoviePath_ == path) return;
    pendingMoviePath_ = path;
    emit pendingMovieReadChanged();
}

bool MCDocument::setMovieWithFilename(const QString& path, QString* error) {
    // A file that does not open leaves the document as it was.
    auto movie = mc_openMovie(path, error);
    return movie && setMovie(movie, error);
}

bool MCDocument::setMovie(const std::shared_ptr<plat::Movie>& movie, QString* error) {
    // The document's pictures are shown: the reader keeps them in the canvas's byte order too.
    if (movie) movie->setKeepsNativeOrder(true);
    try {
        // The tracker refuses a movie by throwing. In that case everything below is skipped:
        // position, crop frame, output file and edited mark stay as they were, although
        // hasMovieChanged is still sent.
        tracker_->setMovie(movie);
    } catch (const EXException&) {
        emit hasMovieChanged();
        if (error)
            *error = tr("\u201c%1\u201d has other frame times than this document was made with: it is another "
                        "movie, or it was changed since.\nChoose the movie this document was made with.")
                         .arg(QFileInfo(QString::fromStdString(movie->path())).fileName());
        return false;
    }
    emit hasMovieChanged();

    // Back to the start, which also moves the parser of the new movie there and ends any playback.
    setTime();
    didChange();
    setCanRender(true);
    speedWarper_->updateSpeedWarp();
    movieNeedsResave_ = true;
    if (views_) {
        views_->updateLayersAnimate(false);
        views_->redrawContent();
        views_->setWindowSizeFromContent();
    }
    MCSharedWindows::shared().updateSpeedEditorChannelView();
    MCSharedWindows::shared().showInspector();
    chooseDefaultOutputFile();

    if (pendingMoviePath_.isEmpty() && movie) {
        // A new document that only shows a movie holds nothing to save yet: it closes without
        // asking.  Another movie for a saved or edited document is a change.
        if (!filePath_.isEmpty() || isDocumentEdited()) updateChangeCountDone();
        QSizeF size = sourceSize();
        // The frame starts 8 pixels inside each edge: for 1920 x 1080 it is 1904 x 1064 at (8, 8).
        setCropFrame(QRectF(8, 8, size.width() - 16, size.height() - 16));
    }
    emit outputDurationChanged();
    emit timeStringsChanged();
    return true;
}

// The default export file: "<movie name>_<suffix>.mov", in the folder the user's preference
// names.  A movie without a file leaves the current choice.
void MCDocument::chooseDefaultOutputFile() {
    QString moviePath = inputMoviePath();
    if (moviePath.isEmpty()) return;
    QFileInfo info(moviePath);
    // Only the last extension is removed, so "trip.day1.mov" keeps "trip.day1" in front of the
    // suffix.
    QString name = info.completeBaseName() + QStringLiteral("_%1.mov").arg(plat::localizedText("movie_suffix"));
    QString tarvixFolder =
        QDir(QString::fromStdString(ex_pathToMoviesFolder())).filePath(QStringLiteral("Tarvix"));
    auto& defaults = plat::UserDefaults::standard();
    qint64 choice = defaults.integer(QStringLiteral("outputFolderChoice"));
    if (choice == 1) {
        outputFilePath_ = QDir(tarvixFolder).filePath(name);
    } else if (choice == 2) {
        QString last = defaults.string(QStringLiteral("kMCDefaultLastOutputFolder"));
        QFileInfo lastInfo(last);
        // The last used folder may be gone by now; if it is empty or no folder, the "Tarvix"
        // folder among the user's movies takes its place.
        QString folder = !last.isEmpty() && lastInfo.isDir() ? last : tarvixFolder;
        outputFilePath_ = QDir(folder).filePath(name);
    } else if (filePath_.isEmpty() || !moviePath.contains(filePath_)) {
        // Any other choice means the folder of the movie itself. It does not apply when the
        // movie's path contains the document's own path, since an export would then land inside
        // the document; the earlier choice stays in that case.
        outputFilePath_ = QDir(info.absolutePath()).filePath(name);
    }
    if (!outputFilePath_.isEmpty()) renderSheetController_->setOutputFilePath(outputFilePath_);
}

void MCDocument::showRenderSheet() {
    if (canShowRenderSheet()) renderSheetController_->showRenderSheet();
}

bool MCDocument::isRendering() const { return renderSheetController_->isRendering(); }

// ---------------------------------------------------------------------------------------------
// Modes and long operations

void MCDocument::setMode(int mode) {
    // Choosing the present mode again does nothing, so the library is not reopened and no help
    // message appears twice.
    if (mode == mode_) return;
    mode_ = mode;
    emit modeChanged();
    auto& windows = MCSharedWindows::shared();
    if (mode == MCComposeMode) {
        windows.showLibrary();
        // The help tells how effects are added until the document has one.
        if (views_) {
            if (compositions_.empty())
                views_->showTemporaryHelpMessage(plat::localizedText("help_add_effects"));
            else
                views_->hideHelpMessage();
        }
    } else if (mode == MCTrackMode) {
        windows.closeLibrary();
        if (tracker_->probeCount() == 0 && views_)
            views_->showTemporaryHelpMessage(plat::localizedText("help_doubleclick_probes"));
    } else {
        windows.closeLibrary();
        if (views_) views_->hideHelpMessage();
    }
    didChange();
}

void MCDocument::setActionType(int type) {
    if (type == actionType_) return;
    // Read before the type changes, because the start and the end of a run are told apart by
    // comparing the states before and after. A switch from one operation straight to another is
    // neither, and keeps the held picture.
    const bool wasRunning = isRunningLongOperation();
    if (type != MCActionIdle && !wasRunning) {
        stopPlayback();
        // Taken before the operation moves the parser. fastRetimedImage returns this picture as
        // long as the run lasts, so the canvas does not flicker through the frames being worked
        // on.
        heldPicture_ = hasMovie() ? tracker_->movieParser()->currentPixelBuffer() : nullptr;
    }
    actionType_ = type;
    if (type == MCActionIdle && wasRunning) {
        heldPicture_.reset();
        // The operation moved the frame source: back to the picture of the output time.
        if (hasMovie()) {
            // The type is already idle here. The parser goes back to the frame of the output time,
            // which setOutputTime left unchanged during the run by refusing every request.
            applyOutputTime(outputTime_);
            emit outputTimeChanged();
        }
    }
    emit actionTypeChanged();
}

void MCDocument::stopPlayback() {
    playData_.mustStop = true;
    // With the timer stopped no further tick will come, so the end of playback has to be announced
    // here and cannot be left to incrementGlobalTime.
    tickTimer_.stop();
    if (isPlaying_) {
        isPlaying_ = false;
        emit isPlayingChanged();
    }
}

void MCDocument::trackerProbesMoved(MCMovieProbe* probe) { emit MCProbeMovedNotification(probe); }
void MCDocument::trackerProbeMaskChanged(MCMovieProbe* probe) { emit MCProbeMaskChangedNotification(probe); }

void MCDocument::setProgress(double progress) {
    progress_ = progress;
    emit progressChanged();
}

void MCDocument::setCanRender(bool canRender) {
    if (canRender == canRender_) return;
    canRender_ = canRender;
    emit canRenderChanged();
}

// ---------------------------------------------------------------------------------------------
// Time

EXTimeValue MCDocument::outputDuration() const {
    // With retiming the length comes from the speed curve, otherwise from the movie. Whatever
    // compares with or subtracts from the duration follows this switch.
    if (usesRetiming_) return speedWarper_->outputDuration();
    return tracker_->movieParser()->duration();
}

EXTimeValue MCDocument::inputTimeForOutputTime(EXTimeValue t) const {
    return usesRetiming_ ? speedWarper_->inputTimeForOutputTime(t) : t;
}

EXTimeValue MCDocument::outputTimeForInputTime(EXTimeValue t) const {
    return usesRetiming_ ? speedWarper_->outputTimeForInputTime(t) : t;
}

EXTimeValue MCDocument::inputDuration() const {
    return hasMovie() ? tracker_->movieParser()->duration() : ex_time_value_zero();
}

EXTimeValue MCDocument::snappedInputTime() const {
    auto timebase = tracker_->movieTimebase();
    // Without a timebase there is no frame to snap to, so callers check hasMovie first.
    if (!timebase) throw EXException(NSInternalInconsistencyException);
    return timebase->timeNearestToTime(inputTime());
}

std::shared_ptr<EXTimebase> MCDocument::outputTimebase() const {
    // Retimed output has a regular grid that starts at zero with the retimer's frame duration.
    // Without retiming the movie's own frame times apply.
    if (usesRetiming_)
        return EXTimebase::timebaseWithPeriod(retimer_->frameDuration(), ex_time_value_zero(), outputDuration());
    return tracker_->movieTimebase();
}

EXTimeValue MCDocument::lastOutputFrameTime() const {
    auto timebase = outputTimebase();
    if (!timebase) return ex_time_value_zero();
    const EXTimeValue end = outputDuration();
    const EXTimeValue last = timebase->timeLowerThanOrEqualToTime(end);
    const EXTimeValue period = timebase->period();
    // The timebase's answer stands when it is a real frame, when the timebase counts frames of its
    // own, or when end or period is not a finite, positive fraction that the division below could
    // use.
    if (timebase->isInTimebase(last) || timebase->timeCount() > 0 || end.special != kEXTimeValueFinite ||
        end.timeScale <= 0 || period.special != kEXTimeValueFinite || period.timeScale <= 0 || period.timeValue <= 0)
        return last;
    // A periodic output whose period does not divide its duration ends between two frames: its
    // end is no frame, the last whole period before it is.
    const __int128 periods = (__int128(end.timeValue) * period.timeScale) / (__int128(end.timeScale) * period.timeValue);
    // For an end of 1 s and a period of 1001/30000 s the division gives 30000 / 1001 = 29 whole
    // periods, so the last frame is at 29029/30000 s, about 0.968 s. The products are formed in
    // 128 bits because long times in fine units could overflow 64.
    return ex_time_value_make(period.timeScale, int64_t(periods) * period.timeValue);
}

void MCDocument::applyOutputTime(EXTimeValue t) {
    // Any move of the position ends a playback run; setOutputTimeNoStop takes this back for the
    // ticks. There is no test for a long operation here, because setActionType needs this method
    // at the end of one.
    playData_.mustStop = true;
    EXTimeValue duration = outputDuration();
    // The end is applied first and zero second, so that a duration which is itself not usable, as
    // without a movie, still leaves the position at zero.
    if (ex_time_value_greater(t, duration)) t = duration;
    if (!ex_time_value_is_non_negative(t)) t = ex_time_value_zero();
    EXTimeValue input = inputTimeForOutputTime(t);
    auto parser = tracker_->movieParser();
    parser->setCurrentTime(input);
    // With retiming the exact time is kept, since pictures may lie between source frames. Without
    // it the parser has the last word, and the position becomes the time it reports.
    if (usesRetiming_)
        outputTime_ = t;
    else
        outputTime_ = parser->currentTime();
    // Done last, because the scene is looked up with the input time that belongs to the new
    // position.
    setCurrentSceneSegment(sceneSegmentForInputTime(inputTime()));
}

void MCDocument::setOutputTime(EXTimeValue t) {
    // The running operation owns the parser, so requests from sliders, keys or undo are dropped,
    // not queued.
    if (isRunningLongOperation()) return;
    applyOutputTime(t);
    emit outputTimeChanged();
    emit timeStringsChanged();
}

void MCDocument::setOutputTimeNoStop(EXTimeValue t) {
    // This test is not left to setOutputTime: without it a refused move would still clear the stop
    // flag below and let playback go on during the operation.
    if (isRunningLongOperation()) return;
    setOutputTime(t);
    playData_.mustStop = false;
}

void MCDocument::setTime(std::optional<double> seconds) {
    setOutputTime(ex_time_value_from_seconds(10000, seconds.value_or(0.0)));
}

QString MCDocument::formatTimeString(double seconds, bool remaining) {
    // For 75.25 s this gives 1 minute, 15 seconds and 250 milliseconds, shown as 01:15:250. The
    // minus sign for remaining time comes from the format, so the number passed in is positive.
    float s = float(seconds);
    float minutes = std::floor(s / 60.0f);
    float rest = s - 60.0f * minutes;
    float whole = std::floor(rest);
    long ms = std::lround((rest - whole) * 1000.0f);
    long m = long(minutes), k = long(whole);
    // Rounding can reach a whole second: carry it instead of showing 1000 milliseconds.
    if (ms >= 1000) {
        // At 59.9996 s the fraction rounds to 1000 ms: the milliseconds become 0, the seconds go
        // from 59 to 60 and then to 0, and the minutes to 1, which shows 01:00:000.
        ms -= 1000;
        if (++k >= 60) {
            k -= 60;
            ++m;
        }
    }
    return QString::asprintf(remaining ? "-%2.2ld:%2.2ld:%3.3ld" : "%2.2ld:%2.2ld:%3.3ld", m, k, ms);
}

QString MCDocument::startTimeString() const {
    if (!hasMovie()) return QString();
    return formatTimeString(ex_time_value_to_seconds(outputTime_), false);
}

QString MCDocument::endTimeString() const {
    if (!hasMovie()) return QString();
    return formatTimeString(ex_time_value_to_seconds(ex_time_value_subtract(outputDuration(), outputTime_)), true);
}

void MCDocument::play() {
    if (isRunningLongOperation()) return;
    // Calling play during a run pauses it. Only the flag is set, and the tick already waiting
    // clears isPlaying_ and sends the signal.
    if (!playData_.mustStop) {
        playData_.mustStop = true;
        playData_.playDate = 0;
        return;
    }
    // The start time and start position are kept for the whole run. Each tick computes its
    // position from them instead of adding a step to the last one, so timer errors do not add up.
    playData_.playDate = clock_();
    playData_.startPlayTime = float(ex_time_value_to_seconds(outputTime_));
    playData_.lastComputationTime = 0;
    playData_.mustStop = false;
    // Playing before the first tick, so that a tick that ends the run at once also ends it here.
    if (!isPlaying_) {
        isPlaying_ = true;
        emit isPlayingChanged();
    }
    incrementGlobalTime();
}

void MCDocument::incrementGlobalTime() {
    // Every way of pausing ends here: the tick announces the stop once and returns without arming
    // the timer.
    if (playData_.mustStop || isRunningLongOperation()) {
        if (isPlaying_) {
            isPlaying_ = false;
            emit isPlayingChanged();
        }
        return;
    }
    double tickStart = clock_();
    float duration = float(ex_time_value_to_seconds(outputDuration()));
    // A run begun at 2 s is at 2.5 s half a second later, however many ticks took place in
    // between. Slow decoding therefore skips frames and does not slow down the movie.
    float t = playData_.startPlayTime + float(tickStart - playData_.playDate);
    float current = float(ex_time_value_to_seconds(outputTime_));
    if (current > t) t = current;  // never move backwards
    // Past the end, or no end at all (no movie: the duration is undefined): back to 0, stopped.
    if (!(t <= duration)) {
        playData_.startPlayTime = 0;
        playData_.playDate = clock_();
        // This call also sets the stop flag through applyOutputTime, and the timer is not armed
        // again, so the run is over after the return to the start.
        setOutputTime(ex_time_value_from_seconds(1000, 0.0));
        if (isPlaying_) {
            isPlaying_ = false;
            emit isPlayingChanged();
        }
        return;
    }
    // Armed before the frame of this tick is decoded, on the 40 ms grid of the run: a late tick
    // shortens the wait for the next one instead of slowing the whole run down.
    const double sinceStart = (tickStart - playData_.playDate) * 1000.0;
    // A tick that comes 130 ms after the start is 10 ms past the grid point at 120, so the next
    // wait is 30 ms and aims at 160.
    const int late = sinceStart > 0 ? int(std::fmod(sinceStart, 40.0)) : 0;
    tickTimer_.start(std::max(1, 40 - late));
    // The variant without stop is needed here: setOutputTime alone would leave the flag set, and
    // the next tick would end the run.
    setOutputTimeNoStop(ex_time_value_from_seconds(1000, t));
    playData_.lastComputationTime = float(clock_() - tickStart);
}

void MCDocument::previousFrame() {
    auto timebase = outputTimebase();
    // The position is snapped to a frame first, because a retimed one can lie between two frames.
    // On the first frame there is nothing before, so the position stays.
    EXTimeValue t = timebase ? timebase->timeNearestToTime(outputTime_) : ex_time_value_zero();
    EXTimeValue before;
    if (timebase && timebase->getTime_before(before, t)) setOutputTime(before);
}

void MCDocument::nextFrame() {
    auto timebase = outputTimebase();
    // Works like previousFrame in the other direction, with no effect when the timebase has no
    // later frame.
    EXTimeValue t = timebase ? timebase->timeNearestToTime(outputTime_) : ex_time_value_zero();
    EXTimeValue after;
    if (timebase && timebase->getTime_after(after, t)) setOutputTime(after);
}

// Keys are kept in input time, so the result has to pass through the speed curve before it can be
// used as a position.
void MCDocument::gotoPreviousKey() { setOutputTime(outputTimeForInputTime(tracker_->previousKeyTime())); }

void MCDocument::gotoNextKey() { setOutputTime(outputTimeForInputTime(tracker_->nextKeyTime())); }

std::shared_ptr<plat::PixelBuffer> MCDocument::fastRetimedImage() const {
    // The parser is moved about by the running operation, so its current picture would be some
    // frame of that work. The held picture may be null if there was none at the start.
    if (isRunningLongOperation()) return heldPicture_;
    return tracker_->movieParser()->currentPixelBuffer();
}

// The picture of output time `output` whose input time is `input`, or null where the map is
// not slower than the movie (or the retimer fails, logged): then the source frame shows.
namespace {
// Both times are needed: the output time selects the speed, the input time the place between
// source frames. At half speed with 25 frames per second on both sides, the output frame at 0.12 s
// reads input 0.06 s, halfway between the frames at 0.04 s and 0.08 s.
std::shared_ptr<plat::PixelBuffer> inBetweenImage(const MCMovieSpeedWarper& warper, MCMovieRetimer& retimer,
                                                  EXTimeValue output, EXTimeValue input) {
    // The map that places the output frames decides: where it is slower than the movie, the
    // output frames fall between source frames (the curve's own value, linear in log2 of the
    // speed between keys, is still at or above 1 along part of a ramp from slow to fast).
    if (!(warper.mapSpeedAtOutputTime(output) < 1.0f)) return nullptr;
    // An exception ends here, so one frame that cannot be made does not break off a repaint or an
    // export.
    try {
        return retimer.retimedImageAtTime(input);
    } catch (const EXException& e) {
        plat::log("The in-between frame could not be made: %s", e.what());
    }
    return nullptr;
}
}  // namespace

std::shared_ptr<plat::PixelBuffer> MCDocument::retimedImage() const {
    if (usesRetiming_ && hasMovie())
        if (auto picture = inBetweenImage(*speedWarper_, *retimer_, outputTime_, inputTime())) return picture;
    return fastRetimedImage();
}

std::shared_ptr<plat::PixelBuffer> MCDocument::pictureAtOutputTime(EXTimeValue t) const {
    // During a long operation the requested time is ignored and the held picture returned.
    // Otherwise the picture is fetched for the given time without changing the document's
    // position.
    if (isRunningLongOperation() || !hasMovie()) return fastRetimedImage();
    const EXTimeValue input = inputTimeForOutputTime(t);
    if (usesRetiming_)
        if (auto picture = inBetweenImage(*speedWarper_, *retimer_, t, input)) return picture;
    return tracker_->movieParser()->pixelBufferAtTime(input);
}

// ---------------------------------------------------------------------------------------------
// Picture geometry

void MCDocument::registerUndo(std::function<void()> inverse) { undoManager_->registerUndo(this, std::move(inverse)); }

void MCDocument::setCropFrame(const QRectF& frame) {
    if (frame == cropFrame_) return;
    cropFrame_ = frame;
    emit cropFrameChanged();
}

void MCDocument::setCropOriginX(std::optional<float> v) {
    // Moving the left edge keeps the width, so the whole frame shifts, whereas the two size
    // setters keep the origin. Unlike setCropFrame, these four announce a change even when the
    // value is the same.
    cropFrame_.moveLeft(v.value_or(0.0f));
    emit cropFrameChanged();
}

void MCDocument::setCropOriginY(std::optional<float> v) {
    cropFrame_.moveTop(v.value_or(0.0f));
    emit cropFrameChanged();
}

void MCDocument::setCropSizeWidth(std::optional<float> v) {
    // A missing value gives a width of 1, not 0, so that clearing the field does not leave an
    // empty frame.
    cropFrame_.setWidth(v.value_or(1.0f));
    emit cropFrameChanged();
}

void MCDocument::setCropSizeHeight(std::optional<float> v) {
    cropFrame_.setHeight(v.value_or(1.0f));
    emit cropFrameChanged();
}

// The undoable switches: nothing when the value does not change; otherwise the opposite call
// with the previous value goes on the undo manager, the value is stored and announced.
template <class T>
bool MCDocument::changeUndoably(T& field, T value, void (MCDocument::*setter)(T), void (MCDocument::*changed)()) {
    if (value == field) return false;
    T previous = field;
    // The inverse goes through the public setter, which registers its own inverse when it runs;
    // that makes redo work and refreshes the views as well. Going from 0 to 1 quarter turns
    // registers setRotation(0), and undoing that registers setRotation(1).
    registerUndo([this, setter, previous] { (this->*setter)(previous); });
    field = value;
    emit(this->*changed)();
    return true;
}

void MCDocument::setCropped(bool cropped) {
    changeUndoably(cropped_, cropped, &MCDocument::setCropped, &MCDocument::croppedChanged);
}

void MCDocument::setRotation(int quarterTurns) {
    // Any number of turns is brought into 0 to 3, negative ones too: -1 becomes 3 and 5 becomes 1.
    // targetFromSourceTranform uses the result as an array index and depends on this range. A full
    // turn changes nothing and leaves no undo step.
    if (!changeUndoably(rotation_, ((quarterTurns % 4) + 4) % 4, &MCDocument::setRotation, &MCDocument::rotationChanged))
        return;
    if (views_) {
        views_->updateLayersAnimate(true);
        views_->setWindowSizeFromContent();
    }
}

void MCDocument::setHorizontalFlip(bool flip) {
    if (changeUndoably(horizontalFlip_, flip, &MCDocument::setHorizontalFlip, &MCDocument::horizontalFlipChanged) && views_)
        views_->updateLayersAnimate(true);
}

void MCDocument::setVerticalFlip(bool flip) {
    if (changeUndoably(verticalFlip_, flip, &MCDocument::setVerticalFlip, &MCDocument::verticalFlipChanged) && views_)
        views_->updateLayersAnimate(true);
}

void MCDocument::setUsesRetiming(bool on) {
    if (!changeUndoably(usesRetiming_, on, &MCDocument::setUsesRetiming, &MCDocument::usesRetimingChanged)) return;
    // The same movie now has its length from another source, so everything that shows a duration
    // or remaining time must read it again.
    emit outputDurationChanged();
    emit timeStringsChanged();
}

QSizeF MCDocument::sourceSize() const {
    auto movie = tracker_->movie();
    return movie ? QSizeF(movie->naturalWidth(), movie->naturalHeight()) : QSizeF(0, 0);
}

QSizeF MCDocument::uncroppedRenderSize() const {
    QSizeF size = sourceSize();
    // An odd number of quarter turns swaps the sides: 1920 x 1080 becomes 1080 x 1920.
    return rotation_ % 2 ? size.transposed() : size;
}

QSizeF MCDocument::croppedRenderSize() const {
    if (!cropped_) return uncroppedRenderSize();
    QSizeF size = cropFrame_.size();
    // The crop frame is kept in the unrotated picture, so its size has to be swapped in the same
    // way.
    return rotation_ % 2 ? size.transposed() : size;
}

QTransform MCDocument::targetFromSourceTranform() const {
    QSizeF size = sourceSize();
    double w = size.width(), h = size.height();
    QTransform scale = QTransform::fromScale(horizontalFlip_ ? -1 : 1, verticalFlip_ ? -1 : 1);
    // Mirroring about the origin sends x to -x; adding the width brings the picture back to the
    // range from 0 to w. The same holds for y and the height.
    QTransform flipBack = QTransform::fromTranslate(horizontalFlip_ ? w : 0, verticalFlip_ ? h : 0);
    // Counter-clockwise in y-up coordinates: (x, y) -> (x cos - y sin, x sin + y cos).  Exact
    // values for quarter turns keep integer corners integer.
    static const int cosines[4] = {1, 0, -1, 0};
    static const int sines[4] = {0, 1, 0, -1};
    QTransform rotate(cosines[rotation_], sines[rotation_], -sines[rotation_], cosines[rotation_], 0, 0);
    // A turn about the origin leaves part of the picture at negative coordinates, and this offset
    // moves it back. With one quarter turn of 1920 x 1080 the corner (1920, 1080) goes to (-1080,
    // 1920), and the offset of 1080 makes it (0, 1920), inside the swapped size.
    double ox = rotation_ == 1 ? h : rotation_ == 2 ? w : 0;
    double oy = rotation_ == 2 ? h : rotation_ == 3 ? w : 0;
    QTransform back = QTransform::fromTranslate(ox, oy);
    // Qt composes left to right: the point goes through scale, flipBack, rotate, back.
    return scale * flipBack * rotate * back;
}

QSizeF MCDocument::fixedContentSizeForSize(QSizeF wanted, QSizeF screen) const {
    QSizeF picture = uncroppedRenderSize();
    // Without a movie there are no proportions to keep, and the divisions below would be by zero.
    if (picture.width() <= 0 || picture.height() <= 0) return QSizeF(0, 0);
    // A window on no screen (an empty screen size) is not limited: a limit of 0 would give a
    // negative size.
    const bool limited = screen.width() > 0 && screen.height() > 0;
    // Only the wanted width counts; the height follows from the picture. The minimum of 480 is
    // applied before the screen limits, so a tall picture can still end up narrower.
    double width = std::max(480.0, wanted.width());
    if (limited && width > screen.width()) width = screen.width() - 16;
    double height = picture.height() / picture.width() * width;
    if (limited && height > screen.height()) {
        // When the height is the tighter limit, the width is derived again from it. A 1080 x 1920
        // picture at width 600 would be about 1067 high; on a screen 900 high it becomes 880, and
        // the width 495.
        height = screen.height() - 20;
        width = picture.width() / picture.height() * height;
    }
    return QSizeF(width, height);
}
