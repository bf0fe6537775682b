/*
 * Paints a time/value graph of one observed channel with further channels behind it, and keeps the
 * visible ranges, the key selection and the bindings that feed it. State changes are stored in
 * members and most end in redraw(); paintEvent then turns the ranges into pixels through xForTime
 * and yForValue, which the grid, curves, key handles and read-out share. The channel's change
 * signal comes back through primaryChannelChanged, which prunes the selection before redrawing.
 * Replacing the channel ends the running gesture and drops the old connections before the new
 * channel is stored. The painter works with y upwards, so text leaves that space while it is
 * drawn.
 */
#include "Ostrel/Views/EXChannelView.h"

#include "Ostrel/EXChannelDeepCopy.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

struct KeyCellColors {
    QColor border = Qt::black;
    QColor interior = Qt::white;
    QColor selectedInterior = Qt::white;
};

// The function-local static is built at first use, and the reference lets the static setters of
// EXKeyCell write the same object that the getters read.
KeyCellColors& keyCellColors() {
    static KeyCellColors colors;
    return colors;
}

// Moves a coordinate to the middle of its pixel, for instance 12.3 to 12.5, so that a one-pixel
// line fills one row or column instead of straddling two.
double pixelAligned(double c) { return std::floor(c) + 0.5; }

// "%.4g" of a grid line's position; the rounding left by accumulating steps near zero reads 0.
QString legend(double position, const std::vector<EXChannelView::GridLine>& lines) {
    // The tolerance comes from the spacing of the first two lines: with a step of 0.2, a position
    // below 0.0002 prints as 0 rather than as something like 3e-08. A single line gives step 0,
    // and its position is printed unchanged.
    const double step = lines.size() > 1 ? std::fabs(lines[1].position - lines[0].position) : 0.0;
    if (std::fabs(position) < step * 1e-3)
        position = 0.0;
    return QString::asprintf("%.4g", position);
}


}  // namespace

// --- helpers

bool EXChannelView::containsKey(const std::vector<EXTimePtr>& list, const EXTime& key) {
    // Compares times by value, not by pointer, because the selection holds copies of key times.
    // Entries must not be null.
    return std::any_of(list.begin(), list.end(), [&](const EXTimePtr& k) { return k->isEqualTo(&key); });
}

// For 0 to 10 with 42 wanted, the power of ten is 1; steps 1, 0.5 and 0.2 give 10, 20 and 50
// intervals, which miss by 32, 22 and 8, so mode 3 returns 0.2.
float ex_grid_step_for_range(float min, float max, int mode, uint32_t wanted) {
    const float r = max - min;
    // The negated comparison also catches NaN. An empty or reversed range, or zero wanted lines,
    // gives step 1 before the division and the logarithm are reached.
    if (!(r > 0.0f) || !std::isfinite(r) || wanted == 0)
        return 1.0f;
    const float s = float(std::exp(std::ceil(std::log10(double(r / float(wanted)))) * 2.302585092994046));
    // Counts how far k times the coarse interval count lies from the wanted count. Truncation
    // makes misses of less than one equal, and the strict comparisons below send such ties to the
    // finer step.
    auto miss = [&](int k) { return std::llabs((long long)std::trunc(double(k) * r / s - double(wanted))); };
    const long long m1 = miss(1), m2 = miss(2), m5 = miss(5);
    switch (mode) {
    case 1: return s;
    case 2: return m2 > m1 ? s : s / 2;
    case 3:
        if (m2 > m1)
            return m5 > m1 ? s : s / 5;
        return m5 > m2 ? s / 2 : s / 5;
    default: return 1.0f;
    }
}

// Maps a from the range starting at b with length c to the range starting at d with length e: 5 in
// 0 to 10, mapped to start 100 and length 50, gives 125. The length c must not be zero.
float ex_axis_map(float a, float b, float c, float d, float e) { return (a - b) * (e / c) + d; }

// Rounds towards positive infinity, also below zero: with b = 5, 7 becomes 10 and -7 becomes -5.
// The multiple b must not be zero.
float ex_round_up_to_multiple(float a, float b) { return b * std::ceil(a / b); }

// --- EXKeyCell

void EXKeyCell::setBorderColor(const QColor& c) { keyCellColors().border = c; }
void EXKeyCell::setInteriorColor(const QColor& c) { keyCellColors().interior = c; }
void EXKeyCell::setSelectedInteriorColor(const QColor& c) { keyCellColors().selectedInterior = c; }
QColor EXKeyCell::borderColor() { return keyCellColors().border; }
QColor EXKeyCell::interiorColor() { return keyCellColors().interior; }
QColor EXKeyCell::selectedInteriorColor() { return keyCellColors().selectedInterior; }

void EXKeyCell::drawWithFrame(QPainter& painter, const QRectF& frame) const {
    painter.fillRect(frame, selected_ ? selectedInteriorColor() : interiorColor());
    painter.setPen(QPen(borderColor(), 0.5));
    // drawRect also fills with the current brush, so the brush is cleared to keep the interior
    // just painted.
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(frame);
}

// --- EXChannelView: set-up, channels, ranges

EXChannelView::EXChannelView(QWidget* parent) : QWidget(parent) {
    // Strong focus lets a click or the Tab key give the view the keyboard. With mouse tracking
    // off, move events arrive while a button is held.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setMouseTracking(false);
}

EXChannelView::~EXChannelView() {
    // The gesture ends first, while the primary channel and all members still exist. The
    // connections are cut by hand because QObject would drop them after this class's members are
    // gone, and their lambdas use those members.
    endGesture();
    disconnect(changeObservation_);
    disconnect(validObservation_);
    for (Binding* b : {&channelBinding_, &timeBinding_}) {
        disconnect(b->changed);
        disconnect(b->destroyed);
    }
}

void EXChannelView::redraw() { update(); }

// The cast gives null both for no channel and for a channel of another kind, so callers need one
// test to cover the two cases.
EXKeyFramedChannel* EXChannelView::keyFramedChannel() const { return dynamic_cast<EXKeyFramedChannel*>(primary_.get()); }

void EXChannelView::setPrimaryChannel(EXChannelPtr channel) {
    if (channel != primary_) {
        // Ending the gesture has to come before primary_ is replaced, so that it still meets the
        // channel it started on.
        endGesture();
        disconnect(validObservation_);
        disconnect(changeObservation_);
        primary_ = std::move(channel);
        if (primary_) {
            // The raw pointer serves as an identity for the check in primaryChannelChanged. The
            // connection that carries it is cut before primary_ lets go of the channel.
            EXChannel* shown = primary_.get();
            validObservation_ = connect(shown, &EXChannel::validChanged, this, [this] { redraw(); });
            // The shown channel's own changes only: an edit made here comes straight back.
            changeObservation_ = connect(shown, &EXChannel::changed, this, [this, shown] { primaryChannelChanged(shown); });
        }
    }
    selectedKeys_.clear();
    notifySelectionChanged();
    redraw();
}

void EXChannelView::addSecondaryChannel(const EXChannelPtr& channel) {
    // Null and already listed channels are ignored. The list order is the painting order, and
    // changing the list does not itself request a redraw.
    if (channel && !isSecondaryChannel(channel.get()))
        secondary_.push_back(channel);
}

void EXChannelView::removeSecondaryChannel(const EXChannel* channel) {
    std::erase_if(secondary_, [&](const EXChannelPtr& c) { return c.get() == channel; });
}

bool EXChannelView::isSecondaryChannel(const EXChannel* channel) const {
    return std::any_of(secondary_.begin(), secondary_.end(), [&](const EXChannelPtr& c) { return c.get() == channel; });
}

// Edges are stored as floats, not as origin and size, so displayedBounds recomputes the size from
// them. The mappings divide by the difference of the edges, so width and height should not be
// zero.
void EXChannelView::setDisplayedBounds(const EXRect& r) {
    tMin_ = float(r.x);
    tMax_ = float(r.x + r.width);
    vMin_ = float(r.y);
    vMax_ = float(r.y + r.height);
    redraw();
}

EXRect EXChannelView::displayedBounds() const { return {tMin_, vMin_, double(tMax_) - tMin_, double(vMax_) - vMin_}; }

void EXChannelView::fitChannel() {
    const EXKeyFramedChannel* kf = keyFramedChannel();
    if (!kf)
        return;
    const EXRect r = kf->boundingRectInUserUnit();
    // The tenth is taken of the full size and added on both sides: keys from 0 to 10 show as -1 to
    // 11.
    tMin_ = float(r.x - r.width / 10);
    tMax_ = float(r.x + r.width + r.width / 10);
    vMin_ = float(r.y - r.height / 10);
    vMax_ = float(r.y + r.height + r.height / 10);
    redraw();
}

void EXChannelView::setAnchor() {
    tMinAnchor_ = tMin_;
    tMaxAnchor_ = tMax_;
    vMinAnchor_ = vMin_;
    vMaxAnchor_ = vMax_;
}

void EXChannelView::setCurrentTime(float t) {
    if (t == currentTime_)
        return;
    // currentTimeChanged is not emitted here, so a listener may call this from its slot without
    // starting a loop.
    currentTime_ = t;
    redraw();
}

void EXChannelView::setBackgroundColor(const QColor& c) {
    backgroundColor_ = c;
    // With a translucent colour Qt has to paint what lies behind the view first, because the fill
    // in paintEvent then blends with it.
    setAttribute(Qt::WA_OpaquePaintEvent, c.alphaF() >= 1.0f);
    redraw();
}

void EXChannelView::setXGridResolution(float r) {
    // A resolution of 0.5 asks for 21 lines and 1 asks for 41. The clamp stops a negative result
    // before the unsigned conversion, and NaN ends as 0 too; a count of 0 makes the step chooser
    // return 1.
    xGridWanted_ = uint32_t(std::max(0.0, std::trunc(double(r) * 40.0 + 1.0)));
    redraw();
}

void EXChannelView::setYGridResolution(float r) {
    yGridWanted_ = uint32_t(std::max(0.0, std::trunc(double(r) * 40.0 + 1.0)));
    redraw();
}

// --- mappings (bounds: x from 0 to width, y from 0 to height)

double EXChannelView::timeFromCoord(double x) const { return tMin_ + (double(tMax_) - tMin_) * x / std::max(1, width()); }
// The width counts as at least 1 so that the inverse mapping never divides by zero in an empty
// widget. At width 200 with times 0 to 10, time 2.5 lands on x = 50.
double EXChannelView::coordFromTime(double t) const { return std::max(1, width()) * (t - tMin_) / (double(tMax_) - tMin_); }
double EXChannelView::xForTime(double t) const { return coordFromTime(t); }
double EXChannelView::yForValue(double v) const { return (v - vMin_) * std::max(1, height()) / (double(vMax_) - vMin_); }
double EXChannelView::timeForX(double x) const { return timeFromCoord(x); }
// Inverse of yForValue: at height 100 with values -2 to 2, y = 75 gives 1.
double EXChannelView::valueForY(double y) const { return vMin_ + y * (double(vMax_) - vMin_) / std::max(1, height()); }

// --- selection

const std::vector<EXTimePtr>& EXChannelView::selectedKeys() {
    // During a key drag the list is returned as it stands; layoutKeyCells and
    // primaryChannelChanged make the same exception. Pruning here does not tell the delegate. The
    // returned reference shows later changes, and its elements do not survive the next prune.
    if (gesture_ != Gesture::MovingKeys)
        pruneSelection();
    return selectedKeys_;
}

void EXChannelView::setSelectedKeys(const std::vector<EXTimePtr>& keys) {
    selectedKeys_ = tdDeepCopy(keys);
    pruneSelection();
    redraw();
}

bool EXChannelView::pruneSelection() {
    const EXKeyFramedChannel* kf = keyFramedChannel();
    const size_t before = selectedKeys_.size();
    // The null test comes first because isKeyframe needs a real time. Without a key-framed channel
    // every entry leaves.
    std::erase_if(selectedKeys_, [&](const EXTimePtr& k) { return !k || !kf || !kf->isKeyframe(*k); });
    // One entry per key.
    std::vector<EXTimePtr> unique;
    for (const auto& k : selectedKeys_)
        if (!containsKey(unique, *k))
            unique.push_back(k);
    selectedKeys_ = std::move(unique);
    // Removed duplicates count as a change as well, since just the sizes are compared.
    return selectedKeys_.size() != before;
}

void EXChannelView::notifySelectionChanged() {
    if (delegate_)
        delegate_->selectionDidChange(this);
}

void EXChannelView::primaryChannelChanged(EXChannel* channel) {
    // A key drag posts a channel change at each mouse step; these are ignored here so that the
    // selection is not pruned halfway through the drag.
    if (!primary_ || channel != primary_.get() || gesture_ == Gesture::MovingKeys)
        return;
    if (pruneSelection())
        notifySelectionChanged();
    redraw();
}

// --- edit commands

void EXChannelView::addKeyAtCurrentTime() {
    if (!primary_)
        return;
    const auto t = EXTime::timeWithSeconds(currentTime_);
    // The value is read before it is written, and neither call converts it to the user unit.
    primary_->setValue_forTime(primary_->valueForTime(*t), *t);
    redraw();
}

void EXChannelView::deleteKeyForTime(const EXTime& time) {
    if (EXKeyFramedChannel* kf = keyFramedChannel()) {
        kf->removeValueForKeyframe(time);
        redraw();
    }
}

void EXChannelView::removeSelectedKeys() {
    // Works on a copy because a deletion can make the channel announce a change, and
    // primaryChannelChanged would then rebuild selectedKeys_ while the loop walks it.
    const auto keys = selectedKeys_;
    for (const auto& k : keys)
        deleteKeyForTime(*k);
    pruneSelection();
}

// --- bindings

void EXChannelView::unbind(const QString& name) {
    Binding* b = name == "channel" ? &channelBinding_ : name == "currentTime" ? &timeBinding_ : nullptr;
    if (!b)
        return;
    disconnect(b->changed);
    disconnect(b->destroyed);
    // Taken before anything is cleared. When the container is being destroyed its QPointer is
    // already null, so the stored reader is what still shows that a binding existed.
    const bool wasBound = !b->container.isNull() || (name == "channel" ? bool(readChannel_) : bool(readTime_));
    b->container = nullptr;
    if (name == "channel") {
        readChannel_ = nullptr;
        // A channel set directly, without a binding, stays in place when unbind is called, as
        // bindChannel does first. Unbinding the time keeps the last time shown.
        if (wasBound)
            setPrimaryChannel(nullptr);
    } else {
        readTime_ = nullptr;
    }
}

bool EXChannelView::isBound(const QString& name) const {
    return name == "channel" ? bool(readChannel_) : name == "currentTime" ? bool(readTime_) : false;
}

void EXChannelView::channelBindingChanged() {
    // Goes through setPrimaryChannel even if the reader answers the same channel, so each signal
    // of the container also empties the selection.
    if (readChannel_)
        setPrimaryChannel(readChannel_());
}

void EXChannelView::timeBindingChanged() {
    if (!readTime_)
        return;
    // Written directly rather than through setCurrentTime, so the view redraws even when the time
    // is unchanged.
    currentTime_ = readTime_();
    redraw();
}

// --- grid lines

std::vector<EXChannelView::GridLine> EXChannelView::timeGridLines() const {
    std::vector<GridLine> lines;
    const double pixels = std::max(1, width());
    if (gridMode_ == 1) {
        if (!(tStep_ > 0.0f) || !std::isfinite(tStep_))
            return lines;
        // Lines are numbered in sub steps from time 0, and multiples of S are main lines. Zero
        // subdivisions count as one, which makes every line a main line.
        const int64_t S = std::max<uint32_t>(tSubCount_, 1);
        const float sub = tStep_ / float(S);
        // The range is widened outwards to whole main steps: for 0.3 to 1.7 with step 0.5 and S =
        // 2, i0 is 0 and i1 is 8, so indexes 0 to 7 cover 0 to 1.75.
        const double i0 = std::floor(double(tMin_) / tStep_) * double(S);
        const double i1 = double(S) * std::ceil(double(tMax_) / tStep_);
        // Only the indexes inside the grid's limits can draw (one index of slack each side for
        // rounding): the loop never runs over the whole visible range of a zoomed-out view.
        const double lo = std::max(i0, std::floor(double(tGridMin_) / sub) - 1);
        const double hi = std::min(i1 - 1, std::ceil(double(tGridMax_) / sub) + 1);
        if (lo <= hi) {
            // Denser than the pixels: main lines only, or none.
            int64_t stride = 1;
            // The limit is two lines per pixel. At 200 pixels, 1000 sub steps with S = 10 exceed
            // 400, so just the main lines remain, 100 intervals; if those were still too dense,
            // none would be drawn.
            if ((hi - lo) > 2 * pixels)
                stride = S;
            if ((hi - lo) / double(stride) <= 2 * pixels) {
                int64_t first = int64_t(lo);
                // The start is rounded up to a multiple of S, otherwise the stride would step over
                // sub lines: from 13 with S = 10 it begins at 20.
                if (stride > 1)
                    first = int64_t(std::ceil(lo / double(S))) * S;
                for (int64_t i = first; double(i) <= hi; i += stride) {
                    // Each position is computed from its index instead of by repeated addition, so
                    // rounding errors do not build up along the grid.
                    const float w = float(i) * sub;
                    if (tGridMin_ <= w && w <= tGridMax_)
                        lines.push_back({w, i % S == 0, false});
                }
            }
        }
        if (tGridMin_ <= tGridMax_ && std::isfinite(i1))
            lines.push_back({tGridMax_, true, false});  // the last index draws at the limit
        return lines;
    }
    const float a = ex_grid_step_for_range(tMin_, tMax_, stepMode_, xGridWanted_);
    // First multiple of the step at or after the left edge: 0.4 for a left edge of 0.3 and step
    // 0.2.
    float d = std::ceil(tMin_ / a) * a;
    if (!(d < tMax_))
        return lines;
    int64_t k = int64_t(std::trunc(d / a));
    // Labels stand about a fifth of the range apart. For 0 to 10 with step 0.2 there are 50 steps,
    // so L is 10 and labels fall at 0, 2, 4, 6 and 8. Because k counts from time 0, labels keep
    // their times while the view scrolls.
    const int64_t L = std::max<int64_t>(1, int64_t(std::trunc((tMax_ - tMin_) / a / 5)));
    for (int n = 0; d < tMax_ && n < 100000; ++n, ++k) {
        lines.push_back({d, k % L == 0, k % L == 0});
        const float next = d + a;
        // Far from zero the step can be too small to change a float; without this exit the same
        // line would be repeated until the count limit.
        if (next == d)
            break;
        d = next;
    }
    return lines;
}

std::vector<EXChannelView::GridLine> EXChannelView::valueGridLines() const {
    std::vector<GridLine> lines;
    const double pixels = std::max(1, height());
    // Same scheme as the fixed time grid, except that no closing line is added at the upper limit.
    if (gridMode_ == 1) {
        if (!(vStep_ > 0.0f) || !std::isfinite(vStep_))
            return lines;
        const int64_t U = std::max<uint32_t>(vSubCount_, 1);
        const float sub = vStep_ / float(U);
        const double j0 = std::floor(double(vMin_) / vStep_) * double(U);
        const double j1 = double(U) * std::ceil(double(vMax_) / vStep_);
        const double lo = std::max(j0, std::floor(double(vGridMin_) / sub) - 1);
        const double hi = std::min(j1 - 1, std::ceil(double(vGridMax_) / sub) + 1);
        if (lo > hi)
            return lines;
        int64_t stride = 1;
        if ((hi - lo) > 2 * pixels)
            stride = U;
        if ((hi - lo) / double(stride) > 2 * pixels)
            return lines;
        int64_t first = int64_t(lo);
        if (stride > 1)
            first = int64_t(std::ceil(lo / double(U))) * U;
        for (int64_t j = first; double(j) <= hi; j += stride) {
            const float b = float(j) * sub;
            if (vGridMin_ <= b && b <= vGridMax_)
                lines.push_back({b, j % U == 0, false});
        }
        return lines;
    }
    const float b = ex_grid_step_for_range(vMin_, vMax_, stepMode_, yGridWanted_);
    float e = std::ceil(vMin_ / b) * b;
    if (!(e < vMax_))
        return lines;
    int64_t k = int64_t(std::trunc(e / b));
    // For -2 to 2 with step 0.2, k starts at -10 and L is 4, so labels fall at -1.6, -0.8, 0, 0.8
    // and 1.6. The remainder test works for negative k too, since multiples of L give 0.
    const int64_t L = std::max<int64_t>(1, int64_t(std::trunc((vMax_ - vMin_) / b / 5)));
    for (int n = 0; e < vMax_ && n < 100000; ++n, ++k) {
        const bool labelled = n > 0 && k % L == 0;  // the first line never carries a label
        lines.push_back({e, labelled, labelled});
        const float next = e + b;
        if (next == e)
            break;
        e = next;
    }
    return lines;
}

// --- drawing (the painter's space is the view's: y up)

void EXChannelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Moves the origin to the bottom left and turns y upwards; everything below relies on it.
    painter.translate(0, height());
    painter.scale(1, -1);
    // The cell colours are shared by all views of the process, so they are set again at each paint
    // before drawKeys uses them.
    EXKeyCell::setBorderColor(Qt::white);
    EXKeyCell::setInteriorColor(Qt::black);
    EXKeyCell::setSelectedInteriorColor(QColor::fromRgbF(0.7f, 0.0f, 0.0f, 1.0f));

    // Covers the whole widget, which the opaque-paint attribute promises to Qt. Later steps paint
    // over earlier ones, so this order is also the stacking order.
    painter.fillRect(QRectF(0, 0, width(), height()), backgroundColor_);
    if (showsGrid_)
        drawGrid(painter);
    drawTimeLine(painter);

    painter.setRenderHint(QPainter::Antialiasing, true);
    QColor secondary = QColor::fromRgbF(0.3f, 0.1f, 0.5f, 0.5f);
    for (const auto& c : secondary_) {
        QColor color = secondary;
        // The delegate's colour wins over the forced one and has its alpha replaced by 0.5; the
        // forced colour keeps its own alpha. The delegate is not asked about the primary channel.
        std::optional<QColor> asked = delegate_ ? delegate_->colorForChannel(*c) : std::nullopt;
        if (asked) {
            color = *asked;
            color.setAlphaF(0.5f);
        } else if (forcesChannelColor_) {
            color = secondaryColor_;
        }
        drawChannel(painter, *c, color, 1.5);
    }
    if (primary_)
        drawChannel(painter, *primary_, forcesChannelColor_ ? primaryColor_ : primary_->channelColor(), 2.5);
    painter.setRenderHint(QPainter::Antialiasing, false);

    if (keyFramedChannel())
        drawKeys(painter);
    if (showPointCoords_)
        drawPointCoords(painter);
    if (gesture_ == Gesture::Selecting) {
        // A rubber band pulled left or down has a negative size, which normalized() turns into a
        // proper rectangle.
        const QRectF r = selectionRect_.normalized();
        painter.fillRect(r, QColor::fromRgbF(0.7f, 0.7f, 0.9f, 0.2f));
        painter.setPen(QPen(QColor::fromRgbF(0.9f, 0.9f, 1.0f, 1.0f), 0.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(r);
    }
    if (drawsBorders_) {
        painter.setPen(QPen(Qt::gray, 1));
        painter.setBrush(Qt::NoBrush);
        // The half-pixel inset keeps the one-pixel border inside the widget: at width 100 it runs
        // from 0.5 to 99.5.
        painter.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
    }
}

void EXChannelView::drawGrid(QPainter& painter) const {
    const double w = width(), h = height();
    const auto timeLines = timeGridLines();
    const auto valueLines = valueGridLines();
    if (gridMode_ == 1) {
        // The default grid limits are huge, so the line ends are clamped to the view before they
        // reach the painter.
        const double y0 = std::max(0.0, yForValue(vGridMin_)), y1 = std::min(yForValue(vGridMax_), h);
        for (const GridLine& l : timeLines) {
            const double x = pixelAligned(xForTime(l.position));
            painter.setPen(QPen(l.main ? gridColor_ : subGridColor_, l.main ? gridLineWidth_ : 0.5 * gridLineWidth_));
            painter.drawLine(QPointF(x, pixelAligned(y0)), QPointF(x, pixelAligned(y1)));
        }
        const double x0 = std::max(0.0, xForTime(tGridMin_)), x1 = std::min(xForTime(tGridMax_), w);
        for (const GridLine& l : valueLines) {
            const double y = pixelAligned(yForValue(l.position));
            painter.setPen(QPen(l.main ? gridColor_ : subGridColor_, l.main ? gridLineWidth_ : 0.5 * gridLineWidth_));
            painter.drawLine(QPointF(pixelAligned(x0), y), QPointF(pixelAligned(x1), y));
        }
        return;
    }
    QFont font = this->font();
    font.setPointSizeF(10);
    const QColor labelColor = Qt::lightGray;
    for (const GridLine& l : timeLines) {
        const double x = pixelAligned(xForTime(l.position));
        const double lw = (l.main && showsTwoLevelGrid_ ? 0.75 : 0.25) * gridLineWidth_;
        if (l.labelled && showsLegend_)
            drawText(painter, QPointF(x, 0), legend(l.position, timeLines), font, labelColor);
        painter.setPen(QPen(gridColor_, lw));
        painter.drawLine(QPointF(x, pixelAligned(0)), QPointF(x, pixelAligned(h)));
    }
    for (const GridLine& l : valueLines) {
        const double y = pixelAligned(yForValue(l.position));
        const double lw = (l.main && showsTwoLevelGrid_ ? 0.75 : 0.25) * gridLineWidth_;
        if (l.labelled && showsLegend_)
            drawText(painter, QPointF(3, y), legend(l.position, valueLines), font, labelColor);
        painter.setPen(QPen(gridColor_, lw));
        painter.drawLine(QPointF(pixelAligned(0), y), QPointF(pixelAligned(w), y));
    }
    if (vMin_ <= 0 && 0 <= vMax_) {
        painter.setPen(QPen(QColor::fromRgbF(0.7f, 0.7f, 1.0f, 0.5f), 1.0));
        painter.drawLine(QPointF(0, yForValue(0)), QPointF(w, yForValue(0)));
    }
}

void EXChannelView::drawTimeLine(QPainter& painter) const {
    const double cx = coordFromTime(currentTime_);
    // An empty time range makes the coordinate infinite or NaN, which is caught here before it
    // reaches the painter.
    if (!std::isfinite(cx) || std::fabs(cx) > 1e6)
        return;  // far outside: nothing to see
    const double x = std::floor(cx) + 0.5;
    const double top = pixelAligned(height()), bottom = pixelAligned(0);
    const QColor color = QColor::fromRgbF(0.3f, 0.5f, 0.7f, 1.0f);
    painter.setPen(QPen(color, 1));
    painter.drawLine(QPointF(x, bottom), QPointF(x, top));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // With y upwards this triangle hangs from the top edge with its tip 8 units down; the lower
    // one points up from the bottom edge.
    const QPointF upper[] = {{x, top - 8}, {x - 8, top}, {x + 8, top}};
    const QPointF lower[] = {{x, bottom + 8}, {x - 8, bottom}, {x + 8, bottom}};
    painter.drawPolygon(upper, 3);
    painter.drawPolygon(lower, 3);
    painter.setBrush(Qt::NoBrush);
}

void EXChannelView::drawChannel(QPainter& painter, const EXChannel& channel, const QColor& color, double lineWidth) const {
    // One sample for every two pixels, and at least one interval: a width of 400 gives 200
    // intervals and 201 points.
    const int n = std::max(1, int(width() * 0.5));
    QPainterPath path;
    bool open = false;
    EXTime t;
    for (int i = 0; i <= n; ++i) {
        t.setTime(float(tMin_ + (double(tMax_) - tMin_) * i / n));
        const float v = channel.valueInUserUnitForTime(t);
        const QPointF p(double(width()) * i / n, yForValue(v));
        // A sample that is not finite or lies far off breaks the curve. Clearing open makes the
        // next usable sample start a new piece, so no line bridges the gap.
        if (!std::isfinite(v) || std::fabs(p.y()) > 1e7) {
            open = false;
            continue;
        }
        if (open)
            path.lineTo(p);
        else
            path.moveTo(p);
        open = true;
    }
    painter.setPen(QPen(color, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

void EXChannelView::layoutKeyCells() {
    keyCells_.clear();
    const EXKeyFramedChannel* kf = keyFramedChannel();
    if (!kf)
        return;
    if (gesture_ != Gesture::MovingKeys)
        pruneSelection();
    for (const auto& key : kf->keyframesBetween(*EXTime::timeWithSeconds(tMin_), *EXTime::timeWithSeconds(tMax_))) {
        EXKeyCell cell;
        cell.setTime(*key);
        cell.setValue(kf->convertValueToUserUnit(kf->valueForKeyframe(*key)));
        cell.setSelected(containsKey(selectedKeys_, *key));
        const double x = xForTime(key->time()), y = yForValue(cell.value());
        // The 7 by 7 frame sits on half pixels so its outline stays sharp: x = 50 gives 46.5 to
        // 53.5, and x = 50.4 gives the same frame.
        cell.setControlPointFrame(QRectF(std::floor(x - 3.5) + 0.5, std::floor(y - 3.5) + 0.5, 7, 7));
        keyCells_.push_back(std::move(cell));
    }
}

void EXChannelView::drawKeys(QPainter& painter) {
    // Laying out here keeps keyCells_ in step with what is on screen.
    layoutKeyCells();
    for (const EXKeyCell& cell : keyCells_)
        cell.drawWithFrame(painter, cell.controlPointFrame());
}

QString EXChannelView::pointCoordsText() const {
    // Without a primary channel there is no unit to convert to, so the stored number is shown as
    // it is.
    const float userValue = primary_ ? primary_->convertValueToUserUnit(spValue_) : spValue_;
    if (delegate_) {
        const auto t = delegate_->timeStringForTime(spTime_);
        const auto v = delegate_->valueStringForValue(userValue);
        if (t && v)
            return *t + "\n" + *v;
    }
    return QString::asprintf("Time: %g\nValue: %g", double(spTime_), double(userValue));
}

void EXChannelView::drawPointCoords(QPainter& painter) const {
    const QString text = pointCoordsText();
    const QFontMetricsF fm(font());
    const QSizeF size = fm.boundingRect(QRectF(0, 0, 1000, 1000), 0, text).size();
    const double W = width(), H = height();
    // The stored value is shown in the user unit, like the curve.
    const float userValue = primary_ ? primary_->convertValueToUserUnit(spValue_) : spValue_;
    // The text goes 16 units right of the key and 16 below it. At width 400 with text 80 wide, a
    // key at x = 350 would put it at 366, so it moves back to 320. The right-edge test comes last
    // and wins if the text is wider than the view.
    double px = xForTime(spTime_) + 16;
    if (px < 2)
        px = 2;
    if (px >= W - size.width())
        px = W - size.width();
    double py = yForValue(userValue) - (size.height() + 16);
    if (py < 2)
        py = 2;
    if (py >= H - size.height())
        py = H - size.height();
    // A dark plate under the text keeps it legible over the curve and the grid.
    painter.save();
    // The plate is drawn in widget coordinates like the text. Its size is measured with the same
    // rectangle and flags as in drawText, so the two match.
    painter.resetTransform();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 200));
    const QPointF topLeft = widgetPointFromView(QPointF(px, py + size.height()));
    painter.drawRoundedRect(QRectF(topLeft, size).adjusted(-4, -2, 4, 2), 3, 3);
    painter.restore();
    drawText(painter, QPointF(px, py), text, font(), QColor(220, 220, 220));
}

void EXChannelView::drawText(QPainter& painter, const QPointF& p, const QString& text, const QFont& font,
                             const QColor& c) const {
    const QFontMetricsF fm(font);
    const QSizeF size = fm.boundingRect(QRectF(0, 0, 1000, 1000), 0, text).size();
    painter.save();
    // Under the flipped transform the letters would come out upside down, so the text is drawn in
    // plain widget coordinates and the transform is restored afterwards.
    painter.resetTransform();
    painter.setFont(font);
    painter.setPen(c);
    // The top left corner in the view is p raised by the text height: in a view 300 high, p.y = 10
    // and text 15 high give widget y = 275, with the bottom at 290.
    const QPointF topLeft = widgetPointFromView(QPointF(p.x(), p.y() + size.height()));
    painter.drawText(QRectF(topLeft, size), Qt::AlignLeft | Qt::AlignTop, text);
    painter.restore();
}
