/*
 * Draws the movie's time line and turns mouse drags on it into output times. Watched signals of
 * the document, its tracker and its stabilizer only ask for a repaint; zones, dots and the knob's
 * place are worked out again on each paint, so no cached geometry can go stale. Horizontal places
 * are in output seconds, and marks stored in input time are converted by the document first.
 * Without a usable duration only the bare track is drawn.
 */
#include "Sources/UI/MCTimeLine2.h"

#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimeRange.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Ostrel/Views/EXImageBackground.h"
#include "Sources/MCComposition.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "platform/Bundle.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

QImage resourceImage(const char* name) { return plat::Bundle::mainBundle()->imageForResource(name); }

// The track picture, its height and the knob: made once per process.
struct TimelineArt {
    std::unique_ptr<EXImageBackground> track;
    int trackHeight = 0;
    QImage knob;
};

// The pictures are loaded on the first call rather than at program start, and every time line
// shares them.
const TimelineArt& art() {
    static const TimelineArt shared = [] {
        TimelineArt a;
        QImage track = resourceImage("timeline_track");
        a.track = std::make_unique<EXImageBackground>(track, std::array<int, 4>{6, 7, 5, 6}, true);
        a.trackHeight = track.height();
        a.knob = resourceImage("knob");
        return a;
    }();
    return shared;
}

double seconds(EXTimeValue t) { return ex_time_value_to_seconds(t); }

}  // namespace

MCTimeLine2::MCTimeLine2(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MCTimeLine2"));
    // A click here leaves the keyboard focus with the widget that had it.
    setFocusPolicy(Qt::NoFocus);
    setMinimumHeight(20);
}

// Drops the connections while the members they rely on still exist.
MCTimeLine2::~MCTimeLine2() { setDocument(nullptr); }

void MCTimeLine2::setDocument(MCDocument* document) {
    if (document == document_) return;
    // The handles are kept so that exactly these connections can be cut, whichever of the three
    // objects sent the signal.
    for (const auto& c : connections_) disconnect(c);
    connections_.clear();
    // A drag in progress holds a start time of the old document, which means nothing in the new
    // one.
    scrubbing_ = false;
    document_ = document;
    if (document) {
        // update() only schedules a paint, so several signals in a row cost one repaint.
        auto repaint = [this] { update(); };
        connections_ << connect(document, &MCDocument::modeChanged, this, repaint);
        connections_ << connect(document, &MCDocument::outputDurationChanged, this, repaint);
        connections_ << connect(document, &MCDocument::outputTimeChanged, this, repaint);
        connections_ << connect(document, &MCDocument::hasMovieChanged, this, repaint);
        connections_ << connect(document, &MCDocument::actionTypeChanged, this, repaint);
        connections_ << connect(document, &MCDocument::MCProbeMovedNotification, this, repaint);
        connections_ << connect(document, &MCDocument::stabilizedChanged, this, repaint);
        connections_ << connect(document, &MCDocument::compositionsChanged, this, repaint);
        connections_ << connect(document, &MCDocument::selectedCompositionIndexesChanged, this, repaint);
        connections_ << connect(document, &MCDocument::sceneBreaksChanged, this, repaint);
        // The stabilizer may be missing, but the tracker is used without a test here and in the
        // zone code, so a document has to have one.
        if (MCMovieStabilizer* stabilizer = document->stabilizer()) {
            connections_ << connect(stabilizer, &MCMovieStabilizer::stabilizationModeChanged, this, repaint);
            connections_ << connect(stabilizer, &MCMovieStabilizer::trackedZonesChanged, this, repaint);
        }
        connections_ << connect(document->tracker(), &MCMovieTracker::selectedProbeIndexesChanged, this, repaint);
        connections_ << connect(document->tracker(), &MCMovieTracker::probesChanged, this, repaint);
    }
    update();
}

// ---------------------------------------------------------------------------------------------
// Geometry

double MCTimeLine2::durationSeconds() const {
    // NaN stands for "no usable duration": no document, no movie, or a length that is zero or not
    // finite. Callers test it with isfinite before they divide by it or compare with it.
    if (!document_ || !document_->hasMovie()) return NAN;
    EXTimeValue d = document_->outputDuration();
    if (d.special != kEXTimeValueFinite || d.timeValue == 0) return NAN;
    return seconds(d);
}

double MCTimeLine2::coordinateFromSeconds(double t) const {
    const double D = durationSeconds();
    if (!std::isfinite(D) || D == 0) return 0;
    // The movie spans width - 11 pixels, starting at 5. In a widget 311 wide, a 10 s movie has 30
    // pixels per second: 0 s lies at 5, 2.5 s at 80 and the end at 305.
    return 5 + t * (width() - 11) / D;
}

double MCTimeLine2::secondsFromCoordinate(double x) const {
    const double D = durationSeconds();
    if (!std::isfinite(D) || D == 0) return 0;
    // The inverse of the mapping above. It does not clip, so a point left of pixel 5 gives a
    // negative time.
    return (x - 5) * D / (width() - 11);
}

double MCTimeLine2::currentTimeCoordinate() const {
    if (!document_) return 0;
    EXTimeValue t = document_->outputTime();
    // Zero has a special value of its own beside the finite ones, and it is a proper position; the
    // other special times have none and give 0.
    if (t.special != kEXTimeValueFinite && t.special != kEXTimeValueZero) return 0;
    return coordinateFromSeconds(seconds(t));
}

// The track's lower edge, measured upwards from the bottom of the widget. Rounding down keeps it
// on whole pixels: a track 16 high in a widget 25 high starts at 3.
int MCTimeLine2::trackY() const { return int(std::floor((height() - art().trackHeight) * 0.5)) - 1; }

// ---------------------------------------------------------------------------------------------
// Zones

void MCTimeLine2::rangeBars(const std::vector<std::shared_ptr<EXTimeRange>>& ranges, const QColor& color,
                            std::vector<Bar>& out) const {
    const double D = durationSeconds();
    for (const auto& range : ranges) {
        // Ranges come in input time, so both ends are converted and then cut to the movie. Bars
        // are added behind those already in the list, and later bars are painted over earlier
        // ones.
        double s = std::max(0.0, seconds(document_->outputTimeForInputTime(range->startTimeValue())));
        double e = std::min(D, seconds(document_->outputTimeForInputTime(range->endTimeValue())));
        // Drops ranges that are empty after the cut: 12 to 15 s in a 10 s movie becomes 12 to 10.
        if (!(s < e)) continue;
        // A zone that reaches either end covers the track's rounded end.
        double x0 = std::round(coordinateFromSeconds(s)) - (s <= 0.01 ? 2 : 0);
        double x1 = std::round(coordinateFromSeconds(e)) + (e >= D - 0.01 ? 2 : 0);
        out.push_back({x0, x1, color});
    }
}

std::vector<MCTimeLine2::Bar> MCTimeLine2::zoneBars() const {
    std::vector<Bar> bars;
    if (!std::isfinite(durationSeconds())) return bars;
    if (document_->isInTrackMode()) {
        MCMovieTracker* tracker = document_->tracker();
        auto forward = tracker->computeForwardInvalidZone();
        auto backward = tracker->computeBackwardInvalidZone();
        // The common part is taken out of both zones, so that no place gets two translucent
        // colours. Forward 0 to 4 s and backward 3 to 6 s give forward alone 0 to 3, both 3 to 4,
        // backward alone 4 to 6.
        auto both = EXTimedBoolean::andCombinationOf({forward, backward});
        rangeBars(forward->timeBooleanBySubtracting(both.get())->timeRangesForValue(true), QColor::fromRgbF(1, 0.5f, 1, 0.4f), bars);
        rangeBars(backward->timeBooleanBySubtracting(both.get())->timeRangesForValue(true), QColor::fromRgbF(0.5f, 1, 1, 0.4f), bars);
        rangeBars(both->timeRangesForValue(true), QColor::fromRgbF(1, 1, 1, 0.5f), bars);
    }
    // Asks for the ranges whose value is false, so the bars mark the stretches that are not
    // tracked.
    if (document_->isInStabilizeMode() && document_->stabilized() && document_->stabilizer() &&
        document_->stabilizer()->stabilizationMode() == 0 && document_->stabilizer()->trackedZones())
        rangeBars(document_->stabilizer()->trackedZones()->timeRangesForValue(false), QColor::fromRgbF(1, 1, 1, 0.4f), bars);
    if (document_->isInComposeMode()) {
        // The effects' zones, the selected one last (on top).
        const auto selected = document_->selectedComposition();
        for (const auto& effect : document_->compositions())
            if (effect != selected) rangeBars(effect->computeActiveZone()->timeRangesForValue(true), QColor::fromRgbF(0.3f, 0.3f, 0.3f, 1), bars);
        // These colours are opaque, so where two effects overlap only the later bar is seen.
        if (selected) rangeBars(selected->computeActiveZone()->timeRangesForValue(true), QColor::fromRgbF(0.85f, 0.85f, 0.85f, 1), bars);
    }
    return bars;
}

std::vector<MCTimeLine2::Bar> MCTimeLine2::sceneBreakBars() const {
    std::vector<Bar> bars;
    if (!std::isfinite(durationSeconds()) || !document_->sceneBreaks()) return bars;
    for (const auto& range : document_->sceneBreaks()->timeRangesForValue(true)) {
        double xs = std::round(coordinateFromSeconds(seconds(document_->outputTimeForInputTime(range->startTimeValue()))));
        double xe = std::round(coordinateFromSeconds(seconds(document_->outputTimeForInputTime(range->endTimeValue()))));
        // A break can be shorter than a pixel, so a bar is at least 2 wide: with both ends at 80
        // it runs from 79 to 81.
        double w = std::round(std::max(2.0, xe - xs));
        bars.push_back({xs - 1, xs - 1 + w, QColor::fromRgbF(1, 1, 1, 0.15f)});
    }
    return bars;
}

std::vector<std::pair<double, QColor>> MCTimeLine2::keyframeDots() const {
    std::vector<std::pair<double, QColor>> dots;
    if (!std::isfinite(durationSeconds()) || !document_->isInTrackMode()) return dots;
    MCMovieTracker* tracker = document_->tracker();
    // Unselected probes go first and selected ones second, so a selected dot is painted over an
    // unselected one at the same place.
    for (int pass = 0; pass < 2; ++pass) {
        const bool selected = pass == 1;
        // Rounded positions in a set: keys of several probes that fall on the same pixel give one
        // dot per pass.
        std::set<double> xs;
        for (const auto& probe : tracker->probes()) {
            if (tracker->selectionContainsProbe(probe.get()) != selected) continue;
            for (EXTimeValue t : probe->referenceTimeValues())
                xs.insert(std::round(float(coordinateFromSeconds(seconds(document_->outputTimeForInputTime(t))))));
        }
        const QColor colour = QColor::fromRgbF(selected ? 0.85f : 0.3f, selected ? 0.85f : 0.3f, selected ? 0.85f : 0.3f, 1);
        for (double x : xs) dots.push_back({x, colour});
    }
    return dots;
}

// ---------------------------------------------------------------------------------------------
// Drawing (y-up rectangles turned into the painter's y-down ones by `flip`)

void MCTimeLine2::paintEvent(QPaintEvent*) {
    if (!document_) return;
    QPainter painter(this);
    const double W = width(), H = height();
    // Mirrors a rectangle vertically. In a widget 24 high, the zone bars' y of 6 and height of 11
    // become a painter y of 7.
    auto flip = [H](const QRectF& r) { return QRectF(r.x(), H - r.y() - r.height(), r.width(), r.height()); };
    const TimelineArt& a = art();
    const int ty = trackY();
    a.track->drawInRect(painter, QRectF(0, ty, W, a.trackHeight), H);
    if (!std::isfinite(durationSeconds())) return;

    // Zones land only where the track has pixels (source-atop).
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    for (const Bar& bar : zoneBars()) painter.fillRect(flip(QRectF(bar.x0, 6, bar.x1 - bar.x0, H - 13)), bar.color);
    // Normal mixing has to be restored, or the dots along the bottom edge would be cut to the
    // track's pixels as well.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (const auto& [x, colour] : keyframeDots()) {
        painter.setBrush(colour);
        painter.drawEllipse(flip(QRectF(x - 1, 0, 3, 3)));
    }
    for (const Bar& bar : sceneBreakBars()) painter.fillRect(flip(QRectF(bar.x0, 4, bar.x1 - bar.x0, H - 9)), bar.color);

    const double cx = currentTimeCoordinate();
    if (!a.knob.isNull()) {
        // Centres the knob on the time's pixel: a knob 13 wide at 80 starts at 74, with six pixels
        // on either side.
        QRectF knob(std::round(cx - (a.knob.width() - 1) * 0.5), ty + 1, a.knob.width(), a.knob.height());
        painter.drawImage(flip(knob), a.knob);
    }
    auto breaks = document_->sceneBreaks();
    // A small dot on the knob tells that the current frame lies in a scene break. Breaks are
    // stored in input time, so the input time is looked up.
    if (breaks && breaks->valueAtTime(document_->inputTime())) {
        painter.setBrush(QColor(170, 170, 170));
        painter.drawEllipse(flip(QRectF(std::round(cx - 1), std::round(H * 0.5) - 2, 3, 3)));
    }
}

// ---------------------------------------------------------------------------------------------
// Scrubbing

void MCTimeLine2::mousePressEvent(QMouseEvent* event) {
    // The frame source belongs to a long operation while it runs.
    if (!document_ || event->button() != Qt::LeftButton || document_->isRunningLongOperation()) return;
    down_.x = event->position().x();
    down_.time = document_->outputTime();
    // A press within 3 pixels of the current time grabs the knob without moving it; farther away,
    // the time jumps to the pointer first. It is then read back, so that the drag starts from the
    // time the document really took.
    if (std::abs(down_.x - currentTimeCoordinate()) >= 3) {
        document_->setOutputTime(ex_time_value_from_seconds(10000, secondsFromCoordinate(down_.x)));
        down_.time = document_->outputTime();
    }
    scrubbing_ = true;
}

void MCTimeLine2::mouseMoveEvent(QMouseEvent* event) {
    // Tested again on each move, as a long operation may have started since the press.
    if (!scrubbing_ || !document_ || document_->isRunningLongOperation()) return;
    // Adds the distance moved to the start time, so the knob keeps its offset from the pointer.
    // With 30 pixels per second, grabbing a knob at 2.5 s (pixel 80) from pixel 82 and dragging to
    // 112 gives 3.5 s.
    const double t = seconds(down_.time) + secondsFromCoordinate(event->position().x()) - secondsFromCoordinate(down_.x);
    document_->setOutputTime(ex_time_value_from_seconds(10000, t));
}

void MCTimeLine2::mouseReleaseEvent(QMouseEvent*) { scrubbing_ = false; }

bool MCTimeLine2::event(QEvent* event) {
    // When the mouse grab is lost or the widget is hidden, the release may never arrive, and later
    // moves would go on scrubbing. The event is still passed on to QWidget.
    if (event->type() == QEvent::UngrabMouse || event->type() == QEvent::Hide) scrubbing_ = false;
    return QWidget::event(event);
}
