// MCTimeLine2: the bar of the heads-up display that shows the output movie from 0 to its
// duration: the track, the zones of the current mode (still to track and the probes' key
// frames in track mode, the effects' zones in compose mode), the scene breaks and the knob at
// the current output time.  A press and drag scrubs the output time; it changes nothing else.
//
// Geometry: x = 5 + t (W - 11) / D for the output second t, the bar W points wide and the
// output D seconds long (both ways 0 without a usable duration).  Drawing is y-up inside the
// bar, as the rest of the views.  Main thread only.
#pragma once

#include "Ostrel/EXTimeValue.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class EXImageBackground;
class EXTimeRange;
class MCDocument;

class MCTimeLine2 : public QWidget {
    Q_OBJECT
public:
    explicit MCTimeLine2(QWidget* parent = nullptr);
    ~MCTimeLine2() override;

    void setDocument(MCDocument* document);
    MCDocument* document() const { return document_; }

    double coordinateFromSeconds(double seconds) const;
    double secondsFromCoordinate(double x) const;
    double currentTimeCoordinate() const;
    // The output duration in seconds; NaN when unusable (no document, undefined, zero).
    double durationSeconds() const;

    // One filled range bar as drawn: its x extent on the bar (for tests and drawing).
    struct Bar {
        double x0, x1;
        QColor color;
    };
    // The bars of the current mode and the scene breaks, in drawing order.
    std::vector<Bar> zoneBars() const;
    std::vector<Bar> sceneBreakBars() const;
    // x of the keyframe dots: unselected probes first, then selected ones.
    std::vector<std::pair<double, QColor>> keyframeDots() const;
    bool isScrubbing() const { return scrubbing_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void rangeBars(const std::vector<std::shared_ptr<EXTimeRange>>& ranges, const QColor& color, std::vector<Bar>& out) const;
    int trackY() const;

    QPointer<MCDocument> document_;
    QList<QMetaObject::Connection> connections_;
    bool scrubbing_ = false;
    struct {
        double x = 0;
        EXTimeValue time{};
    } down_;
};
