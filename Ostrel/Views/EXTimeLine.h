// EXTimeLine: a horizontal time ruler at a fixed zoom (points per second): tick marks and second
// labels in a 16-point band along its top edge, a shaded area over the length of a duration, and
// a time cursor that the user sets by clicking or dragging in the band.  It gets its values
// through three bindings (current time, duration, enabled); a click writes the new current time
// through the "currentTime" binding and the cursor moves when the model answers.
//
// Meant to sit in a horizontal scroll area: its width follows the zoom and the duration (at
// least the width of its parent, the scroll area's viewport).  The zoom is kept between 0.1 and
// 10000 points per second.
//
// Main thread only.
#pragma once

#include "Ostrel/EXTime.h"

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class EXTimeLine : public QWidget {
    Q_OBJECT

public:
    static constexpr float kMinZoom = 0.1f, kMaxZoom = 10000.0f;
    static constexpr int kBandHeight = 16;

    explicit EXTimeLine(QWidget* parent = nullptr);
    ~EXTimeLine() override;

    float coordinateFromSeconds(float seconds) const { return zoom_ * seconds; }
    float secondsFromCoordinate(float x) const { return x / zoom_; }

    // Null reads as 0.
    const EXTimePtr& currentTime() const { return currentTime_; }
    void setCurrentTime(EXTimePtr time);
    const EXTimePtr& duration() const { return duration_; }
    bool isEnabledRuler() const { return enabled_; }
    float zoom() const { return zoom_; }
    // Clamped to [kMinZoom, kMaxZoom] (a NaN keeps the zoom); resizes the ruler.
    void setZoom(float zoom);
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool on);
    bool drawsSeparator() const { return drawsSeparator_; }
    void setDrawsSeparator(bool on) { drawsSeparator_ = on; update(); }
    // The width: the larger of the parent's width and zoom x duration.
    void updateSize();
    // Label every second above 80 points per second, every 10 s below 6, else every 5 s.
    int labelStep() const;

    // --- bindings: each reads its value again at every `changed` of `container`; binding again
    // replaces the old binding; a container that goes away unbinds.
    template <class Object, class Signal>
    void bindCurrentTime(Object* container, Signal changed, std::function<EXTimePtr()> read,
                         std::function<void(const EXTimePtr&)> write) {
        unbind("currentTime");
        readTime_ = std::move(read);
        writeTime_ = std::move(write);
        wire(time_, container, connect(container, changed, this, [this] { setCurrentTime(readTime_()); }), "currentTime");
        setCurrentTime(readTime_());
    }
    template <class Object, class Signal>
    void bindDuration(Object* container, Signal changed, std::function<EXTimePtr()> read) {
        unbind("duration");
        readDuration_ = std::move(read);
        wire(durationB_, container, connect(container, changed, this, [this] { duration_ = readDuration_(); update(); }),
             "duration");
        duration_ = readDuration_();
        update();
    }
    template <class Object, class Signal>
    void bindEnabled(Object* container, Signal changed, std::function<bool()> read) {
        unbind("enabled");
        readEnabled_ = std::move(read);
        wire(enabledB_, container, connect(container, changed, this, [this] { enabled_ = readEnabled_(); update(); }),
             "enabled");
        enabled_ = readEnabled_();
        update();
    }
    void unbind(const QString& name);

    // The tick marks drawn between two x positions: second, x and whether it is labelled.
    struct Tick {
        int second;
        int x;
        bool labelled;
    };
    std::vector<Tick> ticksBetween(double x0, double x1) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Binding {
        QPointer<QObject> container;
        QMetaObject::Connection changed, destroyed;
    };
    // Follows the size of the (new) parent.
    void watchParent();
    void wire(Binding& b, QObject* container, QMetaObject::Connection changed, const QString& name);
    // The time at x, limited to the duration, written through the binding.
    void setTimeFromX(double x);

    // --- main thread only
    EXTimePtr currentTime_;
    EXTimePtr duration_;
    bool enabled_ = true;
    bool drawsBackground_ = true;
    bool drawsSeparator_ = true;
    float zoom_ = 30.0f;
    int mouseState_ = 0;  // 1 while a press that began in the band is dragged
    Binding time_, durationB_, enabledB_;
    std::function<EXTimePtr()> readTime_, readDuration_;
    std::function<void(const EXTimePtr&)> writeTime_;
    std::function<bool()> readEnabled_;
    QPointer<QWidget> watchedParent_;
};
