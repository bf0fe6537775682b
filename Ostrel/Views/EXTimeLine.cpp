/*
 * Draws a horizontal time ruler and turns presses and drags in its top band into times for a
 * model. Values arrive through three bindings: wire stores the connections of one, and unbind
 * drops them with its callbacks. Mouse input never moves the cursor directly: setTimeFromX hands
 * the time to the write callback, and the cursor follows once the container signals and the time
 * is read again. Painting, sizing and mouse handling share one zoom conversion.
 */
#include "Ostrel/Views/EXTimeLine.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
float secondsOf(const EXTimePtr& t) { return t ? t->seconds() : 0.0f; }
int nearest(double v) { return int(std::lround(v)); }  // halves away from zero
}  // namespace

EXTimeLine::EXTimeLine(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    watchParent();
}

void EXTimeLine::watchParent() {
    // The filter must leave the old parent first, or its resizes would still reach this ruler.
    if (watchedParent_)
        watchedParent_->removeEventFilter(this);
    watchedParent_ = parentWidget();
    if (watchedParent_)
        watchedParent_->installEventFilter(this);
}

bool EXTimeLine::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        watchParent();  // e.g. placed into a scroll area after it was made
        updateSize();
    }
    return QWidget::event(event);
}

EXTimeLine::~EXTimeLine() {
    // The connected lambdas use the read callbacks, and these members are destroyed before
    // QObject's own destructor would drop the connections, so they are cut here.
    for (Binding* b : {&time_, &durationB_, &enabledB_}) {
        disconnect(b->changed);
        disconnect(b->destroyed);
    }
}

void EXTimeLine::wire(Binding& b, QObject* container, QMetaObject::Connection changed, const QString& name) {
    b.container = container;
    b.changed = changed;
    b.destroyed = connect(container, &QObject::destroyed, this, [this, name] { unbind(name); });
}

void EXTimeLine::unbind(const QString& name) {
    Binding* b = name == "currentTime" ? &time_ : name == "duration" ? &durationB_ : name == "enabled" ? &enabledB_ : nullptr;
    if (!b)
        return;
    // The connections go before the callbacks are cleared, since a later changed signal would call
    // an empty std::function. The last value read stays in place and is still drawn.
    disconnect(b->changed);
    disconnect(b->destroyed);
    b->container = nullptr;
    if (b == &time_) {
        readTime_ = nullptr;
        writeTime_ = nullptr;
    } else if (b == &durationB_) {
        readDuration_ = nullptr;
    } else {
        readEnabled_ = nullptr;
    }
    update();
}

void EXTimeLine::setCurrentTime(EXTimePtr time) {
    currentTime_ = std::move(time);
    update();
}

void EXTimeLine::setZoom(float zoom) {
    // std::clamp would let a NaN through, because its comparisons with both limits are false.
    if (std::isnan(zoom))
        return;
    zoom_ = std::clamp(zoom, kMinZoom, kMaxZoom);
    updateSize();
}

void EXTimeLine::setDrawsBackground(bool on) {
    drawsBackground_ = on;
    // The attribute promises Qt that painting covers the whole widget, which holds only while the
    // background is filled.
    setAttribute(Qt::WA_OpaquePaintEvent, on);
    update();
}

void EXTimeLine::updateSize() {
    const double visible = parentWidget() ? parentWidget()->width() : width();
    // At zoom 30 a duration of 60 s wants 1800 pixels; 10 s wants 300, so a parent 500 wide makes
    // it 500. The cap is applied to the double, which keeps the conversion to int in range.
    const double wanted = std::max(visible, double(zoom_) * std::max(0.0f, secondsOf(duration_)));
    const int w = int(std::min(wanted, 16777215.0));
    if (w != width())
        resize(w, height());
    update();
}

bool EXTimeLine::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedParent_ && event->type() == QEvent::Resize)
        updateSize();
    return QWidget::eventFilter(watched, event);
}

int EXTimeLine::labelStep() const {
    const float z = coordinateFromSeconds(1.0f);
    return z > 80 ? 1 : z < 6 ? 10 : 5;
}

std::vector<EXTimeLine::Tick> EXTimeLine::ticksBetween(double x0, double x1) const {
    std::vector<Tick> ticks;
    // Whole seconds counted with an integer: the loop ends whatever the zoom.
    const double s0 = std::floor(secondsFromCoordinate(float(x0))), s1 = secondsFromCoordinate(float(x1));
    if (!std::isfinite(s0) || !std::isfinite(s1) || s1 < s0)
        return ticks;
    const int step = labelStep();
    // The start was rounded down, so the tick just left of x0 is included. At zoom 30, x from 100
    // to 201 gives seconds 3 to 6 at 90, 120, 150 and 180, with only 5 labelled. The limits keep
    // the seconds within int.
    const int64_t first = int64_t(std::max(s0, -2e9)), last = int64_t(std::min(s1, 2e9));
    for (int64_t n = first; n <= last; ++n)
        ticks.push_back({int(n), nearest(coordinateFromSeconds(float(n))), n % step == 0});
    return ticks;
}

void EXTimeLine::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const QRect r = event->rect();
    const int bw = width(), bh = height();
    const QRect band(0, 0, bw, kBandHeight);  // the top edge (y down here)
    const QRect inBand = band.intersected(r);
    if (drawsBackground_) {
        p.fillRect(r, QColor::fromRgbF(0.9f, 0.9f, 0.9f));
        p.fillRect(inBand, QColor::fromRgbF(0.95f, 0.95f, 0.95f));
    }
    if (drawsSeparator_)
        p.fillRect(QRect(inBand.x(), kBandHeight, inBand.width(), 1), QColor::fromRgbF(0.7f, 0.7f, 0.7f));
    const QColor marks = QColor::fromRgbF(0.35f, 0.35f, 0.35f);
    if (enabled_) {
        QFont font = this->font();
        font.setPointSizeF(9);
        p.setFont(font);
        const QFontMetrics fm(font);
        for (const Tick& t : ticksBetween(r.left(), r.right() + 1)) {
            const int length = t.labelled ? 6 : 4;
            if (t.labelled) {
                const QString label = QString::number(t.second);
                const int w = fm.horizontalAdvance(label);
                // The label of 0 starts at its tick, as centring would push half of it off the
                // left edge.
                const int x = t.second == 0 ? t.x : t.x - w / 2;
                p.setPen(marks);
                p.drawText(QRect(x, 0, w + 2, kBandHeight), Qt::AlignLeft | Qt::AlignBottom, label);
            }
            p.fillRect(QRect(t.x, 0, 1, length), marks);
        }
    }
    const int end = nearest(coordinateFromSeconds(std::max(0.0f, secondsOf(duration_))));
    p.fillRect(QRect(0, kBandHeight + 1, end, bh - kBandHeight - 1), QColor::fromRgbF(0.6f, 0.6f, 0.6f, 0.3f));
    p.fillRect(QRect(end, kBandHeight + 1, 1, bh - kBandHeight - 1), QColor::fromRgbF(0.7f, 0.7f, 0.7f));
    const int cx = nearest(coordinateFromSeconds(secondsOf(currentTime_)));
    p.fillRect(QRect(cx, 0, 1, bh), marks);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(marks);
    const QPointF tri[] = {{cx + 0.5 - 7, 0}, {cx + 0.5 + 7, 0}, {cx + 0.5, 7}};
    p.drawPolygon(tri, 3);
}

void EXTimeLine::setTimeFromX(double x) {
    auto t = EXTime::timeWithSeconds(secondsFromCoordinate(float(x)));
    // At zoom 30, x = 300 is 10 s; with a duration of 8 s, a copy of the duration is written
    // instead.
    if (duration_ && t->compare(duration_.get()) == 1)
        t = duration_->copy();
    if (writeTime_)
        writeTime_(t);
}

void EXTimeLine::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!enabled_ || event->button() != Qt::LeftButton)
        return;
    const QPointF p = event->position();
    // Only the press has to lie in the band: the drag that follows is checked by mouseState_ alone
    // and may leave it.
    if (p.y() >= 0 && p.y() < kBandHeight && p.x() >= 0 && p.x() < width()) {
        mouseState_ = 1;
        setTimeFromX(p.x());
    }
}

void EXTimeLine::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (mouseState_ == 1)
        setTimeFromX(event->position().x());
}

void EXTimeLine::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    mouseState_ = 0;
}

// Accepting keeps keys from going on to the parent, such as a scroll area that would scroll on
// them.
void EXTimeLine::keyPressEvent(QKeyEvent* event) { event->accept(); }
