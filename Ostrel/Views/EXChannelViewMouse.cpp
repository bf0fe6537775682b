// EXChannelView: mouse gestures, key dragging with snapping, keys and the clipboard.
#include "Ostrel/Views/EXChannelView.h"

#include "Ostrel/EXChannelDeepCopy.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace {

// A key-framed channel read from the clipboard that remembers whether its archived lists agreed
// (as many values and Hermite blocks as keys, every key a time).
class CheckedKeyFramedChannel : public EXKeyFramedChannel {
public:
    // Stays false until initWithCoder has checked the lists; paste() refuses a channel whose flag
    // is not set.
    bool wellFormed = false;
    // Looks at the three lists first and then lets the base class decode the same coder, so the
    // check changes nothing about how the channel is read. Three empty lists count as well formed.
    void initWithCoder(plat::KeyedUnarchiver& coder) override {
        const plat::ArchiveValue keys = coder.decodeObject("keys");
        const plat::ArchiveValue values = coder.decodeObject("values");
        const plat::ArchiveValue blocks = coder.decodeObject("hermiteValues");
        const auto* k = keys.array();
        const auto* v = values.array();
        const auto* b = blocks.array();
        // The pointer tests come first because array() may yield null, and the sizes are read only
        // after all three have passed. Three keys with two values fail here.
        wellFormed = k && v && b && k->size() == v->size() && k->size() == b->size() &&
                     std::all_of(k->begin(), k->end(), [](const plat::ArchiveValue& e) { return bool(e.objectAs<EXTime>()); });
        EXKeyFramedChannel::initWithCoder(coder);
    }
};

}  // namespace

// --- press, drag, release

int EXChannelView::findKeyCellForMouseLocation(const QPointF& p) const {
    // Where handles overlap, the cell with the lowest index wins.
    for (size_t i = 0; i < keyCells_.size(); ++i)
        if (keyCells_[i].controlPointFrame().contains(p))
            return int(i);
    return -1;
}

// Gives the time step and the value step, the latter in the user's unit. A subdivision count of 0
// is read as 1 to avoid dividing by zero; a grid step of 1 with 4 subdivisions snaps every 0.25.
std::pair<float, float> EXChannelView::snapSteps() const {
    const float n = float(snapSubdivs_ ? snapSubdivs_ : 1);
    return {ex_grid_step_for_range(tMin_, tMax_, stepMode_, xGridWanted_) / n,
            ex_grid_step_for_range(vMin_, vMax_, stepMode_, yGridWanted_) / n};
}

// Snaps in the user's unit and converts to the stored unit only when writing the value. The time
// is returned even if there is no key-framed channel to write to, so callers check for one first.
EXTimePtr EXChannelView::createKeyForMouseLocation(const QPointF& p) {
    float t = float(timeForX(p.x())), v = float(valueForY(p.y()));
    // With snapping on, a key made by a click lands on the grid a drag would put it on.
    if (snap_) {
        const auto [qt, qv] = snapSteps();
        // A step of zero or less leaves its axis unsnapped.
        if (qt > 0)
            t = ex_snapped(t, qt);
        if (qv > 0)
            v = ex_snapped(v, qv);
    }
    const auto key = EXTime::timeWithSeconds(t);
    if (EXKeyFramedChannel* kf = keyFramedChannel())
        kf->setValue_forKeyframe(kf->convertValueFromUserUnit(v), *key);
    return key;
}

// Picks the one gesture that later moves will carry on, by editing mode and by what lies under the
// pointer. A press during a running gesture goes to the base class, so gestures never overlap.
// Paths that return early leave gesture_ at None, and the moves that follow are then ignored.
void EXChannelView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || gesture_ != Gesture::None) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    setFocus(Qt::MouseFocusReason);
    const QPointF p = viewPointFromWidget(event->position());
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool nearCursor = std::fabs(p.x() - coordFromTime(currentTime_)) < 5;
    // scrollTo and zoomTo work from the anchor ranges and pressPoint_, so both must belong to this
    // press before a gesture begins.
    setAnchor();
    pressPoint_ = p;
    pressShift_ = shift;
    pruneSelection();
    layoutKeyCells();  // the handles where they are now, not where the last draw put them

    switch (editingMode_) {
    case SelectMode: {
        const int cell = findKeyCellForMouseLocation(p);
        // Handles are tested before the time cursor, so a key lying under the cursor can still be
        // grabbed.
        if (cell >= 0) {
            if (!keyFramedChannel())
                return;
            const EXTime& key = *keyCells_[size_t(cell)].time();
            // Pressing a key that is already selected keeps the whole selection, which is what
            // lets several keys be dragged together. An unselected key replaces the selection, or
            // joins it with shift.
            if (!containsKey(selectedKeys_, key)) {
                if (!shift)
                    selectedKeys_.clear();
                selectedKeys_.push_back(key.copy());
                notifySelectionChanged();
                redraw();
            }
            startMoving(p);
        } else if (nearCursor) {
            gesture_ = Gesture::MovingTime;
        } else {
            // Saved before the clear below, because a shift band adds its keys to this earlier
            // selection on every move. Listeners are told of the result once, in endGesture().
            previousSelection_ = tdDeepCopy(selectedKeys_);
            gesture_ = Gesture::Selecting;
            selectionRect_ = QRectF(p, QSizeF(0, 0));
            if (!shift)
                selectedKeys_.clear();
            redraw();
        }
        break;
    }
    case AddMode: {
        if (!keyFramedChannel())
            return;
        // The new key becomes the whole selection and goes straight into a drag, so one press and
        // pull both creates and places it.
        selectedKeys_ = {createKeyForMouseLocation(p)};
        redraw();
        startMoving(p);
        break;
    }
    case HandMode:
        if (shift) {
            // The pivot is kept as a time and a value, not as a point, because the ranges change
            // while zooming.
            zoomPivotT_ = float(timeForX(p.x()));
            zoomPivotV_ = float(valueForY(p.y()));
            gesture_ = Gesture::Zooming;
        } else {
            gesture_ = Gesture::Scrolling;
        }
        break;
    default:
        if (nearCursor)
            gesture_ = Gesture::MovingTime;
        break;
    }
}

void EXChannelView::mouseMoveEvent(QMouseEvent* event) {
    if (gesture_ == Gesture::None) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    const QPointF p = viewPointFromWidget(event->position());
    switch (gesture_) {
    case Gesture::MovingKeys: moveKeysTo(p); break;
    case Gesture::MovingTime:
        // The time follows the pointer without being limited to the visible range.
        currentTime_ = float(timeFromCoord(p.x()));
        emit currentTimeChanged(currentTime_);
        redraw();
        break;
    case Gesture::Scrolling: scrollTo(p); break;
    case Gesture::Zooming: zoomTo(p); break;
    case Gesture::Selecting: selectTo(p); break;
    case Gesture::None: break;
    }
}

void EXChannelView::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button does not end a gesture that the left button started.
    if (event->button() != Qt::LeftButton || gesture_ == Gesture::None) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    endGesture();
}

bool EXChannelView::event(QEvent* event) {
    if (event->type() == QEvent::UngrabMouse)
        endGesture();  // a lost grab ends the gesture like a release
    return QWidget::event(event);
}

// Safe to call twice: the second call finds None and does nothing. Scrolling, zooming and moving
// the time need no closing step, since each move has already applied its result.
void EXChannelView::endGesture() {
    const Gesture g = gesture_;
    gesture_ = Gesture::None;
    switch (g) {
    case Gesture::MovingKeys: {
        gesture_ = Gesture::MovingKeys;  // keeps the selection as placed until the channel is told
        stopMoving();
        gesture_ = Gesture::None;
        break;
    }
    case Gesture::Selecting:
        redraw();
        notifySelectionChanged();
        break;
    default: break;
    }
}

// --- scrolling, zooming, rubber band

void EXChannelView::scrollTo(const QPointF& p) {
    // The shift is measured from the press, not from the last move, so rounding does not add up.
    // With a range of 0 to 10 over a width of 500, dragging 50 to the right gives dt = 1 and a
    // range of -1 to 9. A held axis gets a shift of 0.
    const double dt = scrollMode_ == HoldTimeAxis ? 0.0 : (p.x() - pressPoint_.x()) * (double(tMax_) - tMin_) / std::max(1, width());
    tMin_ = float(tMinAnchor_ - dt);
    tMax_ = float(tMaxAnchor_ - dt);
    const double dv = scrollMode_ == HoldValueAxis ? 0.0 : (p.y() - pressPoint_.y()) * (double(vMax_) - vMin_) / std::max(1, height());
    vMin_ = float(vMinAnchor_ - dv);
    vMax_ = float(vMaxAnchor_ - dv);
    redraw();
}

void EXChannelView::zoomTo(const QPointF& p) {
    // 100 points of travel double the scale and -50 halve it. The lower limit, reached at -99,
    // keeps the divisor positive however far the pointer goes.
    auto factor = [](double d) { return std::clamp(d / 100.0 + 1.0, 0.01, 3.4028235e38); };
    const double fv = scrollMode_ == HoldValueAxis ? 1.0 : factor(p.y() - pressPoint_.y());
    const double ft = scrollMode_ == HoldTimeAxis ? 1.0 : factor(p.x() - pressPoint_.x());
    // Scaling the distances to the pivot keeps the pressed point in place. With a pivot of 4,
    // anchors 0 and 10 and a factor of 2, the range becomes 2 to 7.
    tMin_ = float(zoomPivotT_ + (tMinAnchor_ - zoomPivotT_) / ft);
    tMax_ = float(zoomPivotT_ + (tMaxAnchor_ - zoomPivotT_) / ft);
    vMin_ = float(zoomPivotV_ + (vMinAnchor_ - zoomPivotV_) / fv);
    vMax_ = float(zoomPivotV_ + (vMaxAnchor_ - zoomPivotV_) / fv);
    redraw();
}

void EXChannelView::selectTo(const QPointF& p) {
    const QPointF p0 = pressPoint_;
    // Width and height go negative when the pointer is left of or below the press point in view
    // coordinates; the search rectangle further down is put in order separately.
    selectionRect_ = QRectF(p0.x(), p0.y(), p.x() - p0.x(), p.y() - p0.y());
    if (const EXKeyFramedChannel* kf = keyFramedChannel()) {
        const double kt = (double(tMax_) - tMin_) / std::max(1, width());
        const double kv = (double(vMax_) - vMin_) / std::max(1, height());
        const double t0 = tMin_ + std::min(p0.x(), p.x()) * kt;
        const double u0 = vMin_ + std::min(p0.y(), p.y()) * kv;
        const double u1 = u0 + kv * std::fabs(p.y() - p0.y());
        // The band is drawn in the user's unit; the channel compares stored values.
        const double s0 = kf->convertValueFromUserUnit(float(u0)), s1 = kf->convertValueFromUserUnit(float(u1));
        // Converting the unit may swap the two value edges, so the smaller one becomes the origin:
        // edges 5 and -3 give an origin of -3 and a height of 8.
        const EXRect rect{t0, std::min(s0, s1), kt * std::fabs(p.x() - p0.x()), std::fabs(s1 - s0)};
        const auto found = kf->keyframesForBoundingRect(rect);
        if (pressShift_) {
            // Rebuilt from the saved selection on every move, so keys the band no longer covers
            // drop out again. Keys selected before the press are skipped to avoid duplicates.
            selectedKeys_ = tdDeepCopy(previousSelection_);
            for (const auto& k : found)
                if (!containsKey(previousSelection_, *k))
                    selectedKeys_.push_back(k->copy());
        } else {
            selectedKeys_ = tdDeepCopy(found);
        }
    }
    redraw();
}

// --- key drag

void EXChannelView::startMoving(const QPointF& p) {
    // Records everything moveKeysTo needs to recompute the drag from its start.
    // startManipulating() is matched by stopManipulating() in stopMoving(), and gesture_ is set
    // last, once drag_ is complete.
    EXKeyFramedChannel* kf = keyFramedChannel();
    if (!kf || selectedKeys_.empty())
        return;
    kf->startManipulating();
    drag_ = KeyDrag{};
    std::tie(drag_.tSnap, drag_.vSnap) = snapSteps();
    showPointCoords_ = showTransient_;
    spTime_ = selectedKeys_.front()->seconds();
    spValue_ = kf->valueForKeyframe(*selectedKeys_.front());
    redraw();

    const TDKeyMoveRange range = kf->moveRangeForSelectedKeyframes(selectedKeys_);
    float rMin = range.minOffset, rMax = range.maxOffset;
    // Narrows the offsets so the whole group stays within the time grid. Keys at 2 and 5 on a grid
    // of 0 to 10 may move by -2 to 5 at most.
    if (clampsValues_) {
        float first = selectedKeys_.front()->time(), last = first;
        for (const auto& k : selectedKeys_) {
            first = std::min(first, k->time());
            last = std::max(last, k->time());
        }
        rMin = std::max(rMin, tGridMin_ - first);
        rMax = std::min(rMax, tGridMax_ - last);
    }
    const float q = float((double(tMax_) - tMin_) / std::max(1, width()));  // the time of one point
    // Stops one point short of each limit, and a side with no more room than that gets 0. So lo <=
    // 0 <= hi holds, which std::clamp in moveKeysTo relies on.
    drag_.lo = rMin < -q ? rMin + q : 0.0f;
    drag_.hi = rMax > q ? rMax - q : 0.0f;
    pressPoint_ = p;
    drag_.startKeys = tdDeepCopy(selectedKeys_);
    drag_.placedKeys = tdDeepCopy(selectedKeys_);
    // Values and Hermite blocks are indexed in step with startKeys; moveKeysTo pairs them by
    // position.
    drag_.startValues = kf->valuesForKeyframes(drag_.startKeys);
    drag_.startBlocks = kf->hermiteValuesForKeyframes(drag_.startKeys);
    gesture_ = Gesture::MovingKeys;
}

// Each move takes out the keys placed by the previous one and sets them again from the starting
// data plus the total offset, so neither rounding nor snapping builds up.
void EXChannelView::moveKeysTo(const QPointF& p) {
    EXKeyFramedChannel* kf = keyFramedChannel();
    if (!kf || drag_.startKeys.empty())
        return;
    const float dt = std::clamp(float((p.x() - pressPoint_.x()) * (double(tMax_) - tMin_) / std::max(1, width())),
                                drag_.lo, drag_.hi);
    const float dv = float((p.y() - pressPoint_.y()) * (double(vMax_) - vMin_) / std::max(1, height()));
    const float qt = drag_.tSnap, qv = drag_.vSnap;

    // One offset for every key: the first key snaps to the grid and the others keep their
    // distances, so two dragged keys never land on one time.  An offset that snapping pushes
    // outside the allowed range falls back to the nearest grid time inside, else to the
    // unsnapped offset.
    float offset = dt;
    if (snap_ && qt > 0) {
        const float t0 = drag_.startKeys.front()->time();
        const float target = ex_snapped(t0 + dt, qt);
        // The lower neighbour is tried before the upper one. With a first key at 1.3, hi at 0.6
        // and a step of 0.5, a target of 2.0 needs 0.7 and is refused; 0.2 fits, so the key lands
        // on 1.5.
        const float candidates[] = {target - t0, target - qt - t0, target + qt - t0};
        for (float c : candidates)
            if (drag_.lo <= c && c <= drag_.hi) {
                offset = c;
                break;
            }
    }

    // Notifications are held back so that listeners do not see the channel with the dragged keys
    // removed; didChange() then reports the finished move once.
    kf->setNotifiesChanges(false);
    kf->removeValuesForKeyframes(drag_.placedKeys);
    drag_.placedKeys = tdDeepCopy(drag_.startKeys);
    std::vector<float> values;
    values.reserve(drag_.startKeys.size());
    for (size_t i = 0; i < drag_.startKeys.size(); ++i) {
        const float t = drag_.startKeys[i]->time();
        // Unlike times, values snap key by key in the user's unit, so vertical distances can
        // change: with a step of 0.5, 1.2 and 1.6 become 1.0 and 1.5.
        float v = kf->convertValueToUserUnit(drag_.startValues[i]) + dv;
        if (snap_ && qv > 0)
            v = ex_snapped(v, qv);
        // With no offset the copied starting time is kept instead of being rebuilt from a float.
        if (offset != 0.0f)
            drag_.placedKeys[i] = EXTime::timeWithSeconds(t + offset);
        values.push_back(kf->convertValueFromUserUnit(v));
    }
    kf->setValues(values, drag_.startBlocks, drag_.placedKeys);
    kf->setNotifiesChanges(true);
    kf->didChange();

    // The selection must follow the keys to their new times, or it would still name the times they
    // left.
    selectedKeys_ = tdDeepCopy(drag_.placedKeys);
    spTime_ = selectedKeys_.front()->seconds();
    spValue_ = kf->valueForKeyframe(*selectedKeys_.front());
    redraw();
}

void EXChannelView::stopMoving() {
    if (EXKeyFramedChannel* kf = keyFramedChannel())
        kf->stopManipulating();
    drag_ = KeyDrag{};
    showPointCoords_ = false;
    pruneSelection();
    redraw();
}

// --- keys and the clipboard

void EXChannelView::keyPressEvent(QKeyEvent* event) {
    event->accept();  // every key stops here
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        paste();
        return;
    }
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        if (EXKeyFramedChannel* kf = keyFramedChannel()) {
            pruneSelection();
            kf->removeValuesForKeyframes(selectedKeys_);
            selectedKeys_.clear();
            redraw();
        }
    }
}

// Archives the whole channel, not just the selected keys.
void EXChannelView::copy() {
    if (!keyFramedChannel())
        return;
    auto* data = new QMimeData;
    const auto bytes = plat::KeyedArchiver::archivedData(primary_);
    data->setData(EXKeyframedChannelPBoardType, QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    // The clipboard takes ownership of the mime data, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(data);
}

// Tests only that the format is present; paste() checks the content.
bool EXChannelView::pasteboardHasKeyframedChannel() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    return data && data->hasFormat(EXKeyframedChannelPBoardType);
}

void EXChannelView::paste() {
    EXKeyFramedChannel* kf = keyFramedChannel();
    if (!kf || !pasteboardHasKeyframedChannel())
        return;
    const QByteArray raw = QGuiApplication::clipboard()->mimeData()->data(EXKeyframedChannelPBoardType);
    std::shared_ptr<CheckedKeyFramedChannel> pasted;
    try {
        plat::KeyedUnarchiver unarchiver(std::vector<uint8_t>(raw.begin(), raw.end()));
        // Has the archived channel built as the checking subclass, so its lists are examined while
        // it is being decoded.
        unarchiver.setClass("EXKeyFramedChannel", [] { return std::make_shared<CheckedKeyFramedChannel>(); });
        pasted = unarchiver.decodeObjectOf<CheckedKeyFramedChannel>("root");
    } catch (const std::exception&) {
        return;  // not a keyed archive, or a damaged one
    }
    // Checked before the channel is touched, so a refused paste leaves it as it was.
    if (!pasted || !pasted->wellFormed)
        return;
    kf->setValuesFromKeyFramedChannel(pasted.get());
    if (pruneSelection())
        notifySelectionChanged();
    redraw();
}

void EXChannelView::resetCursorRects() {
    switch (editingMode_) {
    case SelectMode: setCursor(Qt::ArrowCursor); break;
    case AddMode: setCursor(Qt::DragCopyCursor); break;  // an arrow with a plus
    case HandMode: setCursor(Qt::OpenHandCursor); break;
    // Drops the view's own cursor, so the parent's shows again.
    default: unsetCursor(); break;
    }
}

namespace {

// A tool button whose chosen state is drawn in the highlight colour, not by a shade of grey.
class EditingModeButton : public QToolButton {
protected:
    // Unchecked buttons keep the style's look. The checked state is painted entirely here and
    // shows only the text, so an icon would not appear.
    void paintEvent(QPaintEvent* event) override {
        if (!isChecked()) {
            QToolButton::paintEvent(event);
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Highlight));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        painter.setPen(palette().color(QPalette::HighlightedText));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

// The button ids go straight to setEditingMode(), so the order of the names must match the mode
// values. The first button is checked before the signal is connected, so building the row does not
// call the view.
QButtonGroup* ex_editingModeButtons(EXChannelView* view, QBoxLayout* row, QObject* parent) {
    auto* group = new QButtonGroup(parent);
    group->setExclusive(true);

    const char* names[] = {QT_TRANSLATE_NOOP("EXChannelView", "Select"), QT_TRANSLATE_NOOP("EXChannelView", "Add"),
                           QT_TRANSLATE_NOOP("EXChannelView", "Hand")};
    for (int mode = 0; mode < 3; ++mode) {
        auto* b = new EditingModeButton;
        b->setText(EXChannelView::tr(names[mode]));
        b->setCheckable(true);
        group->addButton(b, mode);
        row->addWidget(b);
    }
    group->button(0)->setChecked(true);
    QPointer<EXChannelView> target(view);
    QObject::connect(group, &QButtonGroup::idClicked, view, [target](int mode) {
        if (!target)
            return;
        target->setEditingMode(mode);
        target->resetCursorRects();
    });
    return group;
}
