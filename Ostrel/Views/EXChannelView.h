// EXChannelView: the curve editor.  It draws one animation channel (the primary channel) as a
// curve over a time/value grid, optionally with further channels behind it, and for a key-framed
// primary channel every visible key as a small square handle (EXKeyCell).  On top come the time
// cursor, an optional read-out of the dragged key and, during a rubber band, the selection
// rectangle.
//
// Coordinates: the view's own space has its origin at the bottom left and y upwards (x from 0 to
// width, y from 0 to height); Qt's event positions are converted once, at the edge, by
// viewPointFromWidget.  Times are seconds; values are in the channel's user unit (the channel
// stores them in its internal unit).
//
// Mouse (one gesture at a time, decided at the press): editing mode 0 selects (click, shift-click,
// rubber band) and drags the selected keys; mode 1 adds a key at every press and drags it; mode 2
// scrolls (with Shift: zooms) the visible ranges.  In mode 0 (away from the handles) and in modes
// other than 0 to 2, a press within 5 points of the time cursor drags the cursor, announcing each
// new time with currentTimeChanged.  A key drag keeps the dragged keys between their unselected neighbours (and,
// with clampsValues, inside the grid's time limits), snaps with snaps() on, posts one channel
// change per mouse step and is one undo step of the channel.
//
// The key selection only ever holds times of existing keys: keys that a delete, an undo or a paste
// takes away leave it.
//
// Main thread only.
#pragma once

#include "Ostrel/EXKeyFramedChannel.h"

#include <QColor>
#include <QMetaObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class EXChannelView;
class QBoxLayout;
class QButtonGroup;

// The MIME type of a key-framed channel on the clipboard: a keyed archive (root key "root") of
// the channel.
inline constexpr const char* EXKeyframedChannelPBoardType = "application/x-ex-keyframed-channel";

// The grid step chooser: the power of ten at or above (max - min) / wanted, or its half or fifth,
// whichever gives a step count nearest `wanted` (ties to the finer step).  mode 1: only powers of
// ten; 2: also halves; 3: also fifths; any other mode 1.0.
float ex_grid_step_for_range(float min, float max, int mode, uint32_t wanted);
// v on the nearest multiple of `step` (ties to even), as dragged and clicked keys snap.
inline float ex_snapped(float v, float step) { return step * float(int32_t(std::nearbyint(v / step))); }
// (a - b) * (e / c) + d, and b * ceil(a / b).
float ex_axis_map(float a, float b, float c, float d, float e);
float ex_round_up_to_multiple(float a, float b);

// Three exclusive checkable tool buttons "Select", "Add" and "Hand" (their ids are the editing
// modes 0, 1, 2; "Select" checked) appended to `row`; a click sets the view's editing mode and
// its cursor.  The group belongs to `parent`.
QButtonGroup* ex_editingModeButtons(EXChannelView* view, QBoxLayout* row, QObject* parent);

// What the view asks of its delegate; every answer is optional.
class EXChannelViewDelegate {
public:
    virtual ~EXChannelViewDelegate() = default;
    // The key selection changed (by a click on a key, a rubber band, a new primary channel, or
    // keys that left the channel).
    virtual void selectionDidChange(EXChannelView* view) { (void)view; }
    // The two halves of the read-out (seconds; value in the user unit); used only when both answer.
    virtual std::optional<QString> timeStringForTime(double seconds) { (void)seconds; return std::nullopt; }
    virtual std::optional<QString> valueStringForValue(double value) { (void)value; return std::nullopt; }
    // The colour of a secondary channel's curve (drawn at alpha 0.5).
    virtual std::optional<QColor> colorForChannel(const EXChannel& channel) { (void)channel; return std::nullopt; }
};

// One key handle: the key's time, its value in the user unit, the handle's frame in view
// coordinates (y up) and whether it is selected.
class EXKeyCell {
public:
    EXKeyCell() : time_(EXTime::zeroTime()) {}

    // Shared by every cell of the process (the view sets them before each draw).
    static void setBorderColor(const QColor& c);
    static void setInteriorColor(const QColor& c);
    static void setSelectedInteriorColor(const QColor& c);
    static QColor borderColor();
    static QColor interiorColor();
    static QColor selectedInteriorColor();

    const EXTimePtr& time() const { return time_; }
    void setTime(const EXTime& t) { time_ = t.copy(); }
    float value() const { return value_; }
    void setValue(float v) { value_ = v; }
    QRectF controlPointFrame() const { return frame_; }
    void setControlPointFrame(const QRectF& r) { frame_ = r; }
    bool isSelected() const { return selected_; }
    void setSelected(bool s) { selected_ = s; }

    // Fills the frame (selected or plain interior) and frames it with a 0.5 line in the border
    // colour.  The painter's space is the view's (y up).
    void drawWithFrame(QPainter& painter, const QRectF& frame) const;

private:
    EXTimePtr time_;
    float value_ = 0.0f;
    QRectF frame_;
    bool selected_ = false;
};

class EXChannelView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(float vStep READ vStep WRITE setVStep)
    Q_PROPERTY(float tStep READ tStep WRITE setTStep)
    Q_PROPERTY(int gridMode READ gridMode WRITE setGridMode)

public:
    enum EditingMode { SelectMode = 0, AddMode = 1, HandMode = 2 };
    enum ScrollMode { ScrollBoth = 0, HoldValueAxis = 1, HoldTimeAxis = 2 };

    explicit EXChannelView(QWidget* parent = nullptr);
    ~EXChannelView() override;

    // --- channels
    // A different channel is observed instead of the old one; in every case (the same channel
    // too) the selection empties, the delegate hears of it and the view redraws.
    void setPrimaryChannel(EXChannelPtr channel);
    const EXChannelPtr& primaryChannel() const { return primary_; }
    // The primary channel when it is key-framed, else null.
    EXKeyFramedChannel* keyFramedChannel() const;
    void addSecondaryChannel(const EXChannelPtr& channel);
    void removeSecondaryChannel(const EXChannel* channel);
    bool isSecondaryChannel(const EXChannel* channel) const;
    void removeAllSecondaryChannels() { secondary_.clear(); }
    const std::vector<EXChannelPtr>& secondaryChannels() const { return secondary_; }

    // --- visible ranges (x, width: time; y, height: value in the user unit) and time
    void setDisplayedBounds(const EXRect& r);
    EXRect displayedBounds() const;
    // Key-framed primary channel only: its keys' bounding rectangle widened by a tenth each side.
    void fitChannel();
    void setAnchor();
    float currentTime() const { return currentTime_; }
    // Stores and redraws only when the time differs (a NaN always differs).
    void setCurrentTime(float t);

    // --- mappings between the view's space (y up) and time/value
    double timeFromCoord(double x) const;
    double coordFromTime(double t) const;
    double xForTime(double t) const;
    double yForValue(double v) const;
    double timeForX(double x) const;
    double valueForY(double y) const;
    // A widget position (Qt, y down) in the view's space.
    QPointF viewPointFromWidget(const QPointF& p) const { return {p.x(), double(height()) - p.y()}; }
    QPointF widgetPointFromView(const QPointF& p) const { return {p.x(), double(height()) - p.y()}; }

    // --- grid and appearance
    int gridMode() const { return gridMode_; }
    void setGridMode(int m) { gridMode_ = m; redraw(); }
    float tStep() const { return tStep_; }
    void setTStep(float s) { tStep_ = s; redraw(); }
    float vStep() const { return vStep_; }
    void setVStep(float s) { vStep_ = s; redraw(); }
    uint32_t tSubCount() const { return tSubCount_; }
    void setTSubCount(uint32_t n) { tSubCount_ = n; redraw(); }
    uint32_t vSubCount() const { return vSubCount_; }
    void setVSubCount(uint32_t n) { vSubCount_ = n; redraw(); }
    float tGridMin() const { return tGridMin_; }
    void setTGridMin(float v) { tGridMin_ = v; }
    float tGridMax() const { return tGridMax_; }
    void setTGridMax(float v) { tGridMax_ = v; }
    float vGridMin() const { return vGridMin_; }
    void setVGridMin(float v) { vGridMin_ = v; }
    float vGridMax() const { return vGridMax_; }
    void setVGridMax(float v) { vGridMax_ = v; }
    void setXGridCount(int n) { xGridWanted_ = uint32_t(n); redraw(); }
    void setYGridCount(int n) { yGridWanted_ = uint32_t(n); redraw(); }
    // The wanted automatic count becomes trunc(r * 40 + 1).
    void setXGridResolution(float r);
    void setYGridResolution(float r);
    void setGridResolution(float r) { setXGridResolution(r); setYGridResolution(r); }
    uint32_t xGridCount() const { return xGridWanted_; }
    uint32_t yGridCount() const { return yGridWanted_; }
    int stepMode() const { return stepMode_; }
    float gridLineWidth() const { return gridLineWidth_; }
    void setGridLineWidth(float w) { gridLineWidth_ = w; }
    void setShowsGrid(bool on) { showsGrid_ = on; }
    bool showsGrid() const { return showsGrid_; }
    void setShowsLegend(bool on) { showsLegend_ = on; }
    void setShowsTwoLevelGrid(bool on) { showsTwoLevelGrid_ = on; }
    bool drawsBorders() const { return drawsBorders_; }
    void setDrawsBorders(bool on) { drawsBorders_ = on; }
    // An opaque colour makes the view opaque (Qt paints nothing behind it).
    void setBackgroundColor(const QColor& c);
    QColor backgroundColor() const { return backgroundColor_; }
    void setGridColor(const QColor& c) { gridColor_ = c; }
    QColor subGridColor() const { return subGridColor_; }
    void setSubGridColor(const QColor& c) { subGridColor_ = c; }
    QColor primaryColor() const { return primaryColor_; }
    void setPrimaryColor(const QColor& c) { primaryColor_ = c; }
    QColor secondaryColor() const { return secondaryColor_; }
    void setSecondaryColor(const QColor& c) { secondaryColor_ = c; }
    bool forcesChannelColor() const { return forcesChannelColor_; }
    void setForcesChannelColor(bool on) { forcesChannelColor_ = on; }

    // --- editing options
    int editingMode() const { return editingMode_; }
    // Does not change the mouse cursor: call resetCursorRects afterwards.
    void setEditingMode(int m) { editingMode_ = m; }
    // The cursor of the editing mode: arrow, arrow with plus, open hand, none.
    void resetCursorRects();
    int scrollMode() const { return scrollMode_; }
    void setScrollMode(int m) { scrollMode_ = m; }
    bool snaps() const { return snap_; }
    void setSnaps(bool on) { snap_ = on; }
    uint32_t snapSubdivs() const { return snapSubdivs_; }
    void setSnapSubdivs(uint32_t n) { snapSubdivs_ = n; }
    bool clampsValues() const { return clampsValues_; }
    void setClampsValues(bool on) { clampsValues_ = on; }
    void setLiveUpdate(bool on) { liveUpdate_ = on; }
    bool liveUpdate() const { return liveUpdate_; }
    void setShowsPointCoordinates(bool on) { showPointCoords_ = on; }
    bool showsPointCoordinates() const { return showPointCoords_; }
    void setShowsTransientPointCoordinates(bool on) { showTransient_ = on; }
    // Time and stored value shown by the read-out.
    void setPointTime(float t, float storedValue) { spTime_ = t; spValue_ = storedValue; }
    EXChannelViewDelegate* delegate() const { return delegate_; }
    // Not owned: the delegate outlives the view or is reset first.
    void setDelegate(EXChannelViewDelegate* d) { delegate_ = d; }
    // The selected keys (copies of key times of the primary channel), existing keys only.
    const std::vector<EXTimePtr>& selectedKeys();
    // Replaces the selection by the keys of the primary channel equal to `keys` (others dropped).
    void setSelectedKeys(const std::vector<EXTimePtr>& keys);
    // The key handles of the last draw, in key order.
    const std::vector<EXKeyCell>& keyCells() const { return keyCells_; }
    // Text of the read-out as drawn now.
    QString pointCoordsText() const;
    bool isSelecting() const { return gesture_ == Gesture::Selecting; }
    QRectF selectionRect() const { return selectionRect_; }

    // --- edit commands
    // Writes the curve's value at the time cursor back there: on a key-framed channel a key that
    // keeps the curve.
    void addKeyAtCurrentTime();
    void deleteKeyForTime(const EXTime& time);
    void removeSelectedKeys();
    // Key-framed primary channel only: puts its archive on the clipboard.
    void copy();
    // Key-framed primary channel only: when the clipboard holds a well-formed archive of a
    // key-framed channel, the primary channel takes its keys, values and Hermite blocks (one
    // undoable change); anything else changes nothing.
    void paste();
    bool pasteboardHasKeyframedChannel() const;
    bool canCopy() const { return keyFramedChannel() != nullptr; }
    bool canPaste() const { return keyFramedChannel() && pasteboardHasKeyframedChannel(); }

    // --- bindings: the view shows what `read` answers, again at every `changed` of `container`.
    // Binding again unbinds first.  A container that goes away unbinds itself.  The view never
    // writes a bound value back.
    template <class Object, class Signal>
    void bindChannel(Object* container, Signal changed, std::function<EXChannelPtr()> read) {
        unbind("channel");
        channelBinding_.container = container;
        channelBinding_.changed = connect(container, changed, this, [this] { channelBindingChanged(); });
        channelBinding_.destroyed = connect(container, &QObject::destroyed, this, [this] { unbind("channel"); });
        readChannel_ = std::move(read);
        channelBindingChanged();
    }
    template <class Object, class Signal>
    void bindCurrentTime(Object* container, Signal changed, std::function<float()> read) {
        unbind("currentTime");
        timeBinding_.container = container;
        timeBinding_.changed = connect(container, changed, this, [this] { timeBindingChanged(); });
        timeBinding_.destroyed = connect(container, &QObject::destroyed, this, [this] { unbind("currentTime"); });
        readTime_ = std::move(read);
        timeBindingChanged();
    }
    // "channel": the primary channel becomes null and the observation ends; "currentTime": the
    // observation ends.  Other names: nothing.
    void unbind(const QString& name);
    bool isBound(const QString& name) const;

    // --- the grid's lines (what drawGrid draws), for the fixed and the automatic grid
    struct GridLine {
        double position;  // time or value
        bool main;        // main (or labelled) line; sub line otherwise
        bool labelled;    // automatic grid: the legend is drawn at this line
    };
    std::vector<GridLine> timeGridLines() const;
    std::vector<GridLine> valueGridLines() const;

signals:
    // The time cursor was dragged to currentTime().
    void currentTimeChanged(float seconds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

    void redraw();
    // A press in editing mode 1 makes a key at the pointer (on the snapping grid while snapping
    // is on) and returns its time.
    EXTimePtr createKeyForMouseLocation(const QPointF& p);
    // The first handle (in key order) whose frame holds the point; -1 for none.  The handles are
    // laid out again at each press.
    int findKeyCellForMouseLocation(const QPointF& p) const;

private:
    enum class Gesture { None, MovingKeys, MovingTime, Scrolling, Zooming, Selecting };
    struct Binding {
        QPointer<QObject> container;
        QMetaObject::Connection changed, destroyed;
    };
    // The state of a key drag, taken at the press.
    struct KeyDrag {
        float tSnap = 1, vSnap = 1;  // the snapping steps (snapSteps)
        float lo = 0, hi = 0;
        std::vector<EXTimePtr> startKeys, placedKeys;
        std::vector<float> startValues;
        std::vector<TDHermiteParam> startBlocks;
    };

    static bool containsKey(const std::vector<EXTimePtr>& list, const EXTime& key);
    // The snapping steps of time and value: the grid's steps over the subdivisions (0 where the
    // range gives no grid).
    std::pair<float, float> snapSteps() const;
    void channelBindingChanged();
    void timeBindingChanged();
    void primaryChannelChanged(EXChannel* channel);
    // Drops selected keys that the channel no longer has; true when any left.
    bool pruneSelection();
    void notifySelectionChanged();
    void endGesture();

    void startMoving(const QPointF& p);
    void moveKeysTo(const QPointF& p);
    void stopMoving();
    void selectTo(const QPointF& p);
    void scrollTo(const QPointF& p);
    void zoomTo(const QPointF& p);

    void drawGrid(QPainter& painter) const;
    void drawTimeLine(QPainter& painter) const;
    void drawChannel(QPainter& painter, const EXChannel& channel, const QColor& color, double width) const;
    // Fills keyCells_ with the visible keys' handles.
    void layoutKeyCells();
    void drawKeys(QPainter& painter);
    void drawPointCoords(QPainter& painter) const;
    // Draws text whose bottom left is at p (view space) upright.
    void drawText(QPainter& painter, const QPointF& p, const QString& text, const QFont& font, const QColor& c) const;

    // --- main thread only
    EXChannelPtr primary_;
    QMetaObject::Connection validObservation_, changeObservation_;
    std::vector<EXChannelPtr> secondary_;
    std::vector<EXKeyCell> keyCells_;
    float currentTime_ = 0;
    float vMin_ = -2, vMax_ = 2, vMinAnchor_ = 0, vMaxAnchor_ = 0;
    float tMin_ = 0, tMax_ = 10, tMinAnchor_ = 0, tMaxAnchor_ = 0;
    int gridMode_ = 0;
    int stepMode_ = 3;
    int scrollMode_ = 0;
    uint32_t xGridWanted_ = 42, yGridWanted_ = 21;
    uint32_t snapSubdivs_ = 2;
    float vStep_ = 0.5f, tStep_ = 0.5f;
    float vGridMin_ = -3.4028235e38f, vGridMax_ = 3.4028235e38f;
    float tGridMin_ = -3.4028235e38f, tGridMax_ = 3.4028235e38f;
    uint32_t vSubCount_ = 0, tSubCount_ = 0;
    QRectF selectionRect_;
    std::vector<EXTimePtr> selectedKeys_;
    float spTime_ = 0, spValue_ = 0;
    int editingMode_ = 0;
    bool snap_ = false;
    bool clampsValues_ = false;
    bool showPointCoords_ = false;
    bool showTransient_ = false;
    bool liveUpdate_ = false;
    bool showsLegend_ = false;
    bool showsGrid_ = false;
    bool showsTwoLevelGrid_ = true;
    bool drawsBorders_ = false;
    bool forcesChannelColor_ = false;
    Binding channelBinding_, timeBinding_;
    std::function<EXChannelPtr()> readChannel_;
    std::function<float()> readTime_;
    EXChannelViewDelegate* delegate_ = nullptr;
    QColor backgroundColor_ = QColor::fromRgbF(0.1f, 0.0f, 0.3f, 1.0f);
    QColor gridColor_ = QColor::fromRgbF(0.35f, 0.35f, 0.5f, 1.0f);
    QColor subGridColor_ = gridColor_;
    QColor primaryColor_ = Qt::white, secondaryColor_ = Qt::white;
    float gridLineWidth_ = 1.0f;

    // The gesture in progress and its press.
    Gesture gesture_ = Gesture::None;
    QPointF pressPoint_;
    bool pressShift_ = false;
    std::vector<EXTimePtr> previousSelection_;
    float zoomPivotT_ = 0, zoomPivotV_ = 0;
    KeyDrag drag_;
};
