// The curve editors in ui_bench: the figure curve_drag_ms and the pictures of the speed-curve
// window and of the channel editor panel.
//   curve_drag_ms   median of 100 drag steps of 10 selected keys on a 1,000-key curve in an
//                   800 x 300 curve editor, each timed from the mouse move to the end of the
//                   editor's repaint (the drag rebuilds the keys and the curve is drawn again)
#pragma once

#include "Ostrel/EXConstantChannel.h"
#include "Ostrel/EXKeyFramedChannel.h"
#include "Ostrel/Views/EXChannelEditorController.h"
#include "Ostrel/Views/EXChannelView.h"
#include "Sources/MCApplicationController.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/UI/MCChannelView.h"
#include "Sources/UI/MCSpeedEditorController.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace curves_bench {

// Counts the paint events a widget receives.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

inline void send(QWidget* w, QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, p, w->mapToGlobal(p), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Prints curve_drag_ms.
inline void curveDrag() {
    auto channel = std::make_shared<EXKeyFramedChannel>("bench");
    for (int i = 0; i < 1000; ++i)
        channel->setValue_forKeyframe(std::sin(i * 0.05f), EXTime(ex_time_value_from_seconds(1000, i * 0.1)));
    EXChannelView view;
    view.resize(800, 300);
    view.setShowsGrid(true);
    view.setPrimaryChannel(channel);
    view.setDisplayedBounds({0, -2, 100, 4});
    std::vector<EXTimePtr> selected;
    for (int i = 500; i < 510; ++i)
        selected.push_back(channel->allKeyframes()[size_t(i)]);
    view.setSelectedKeys(selected);
    PaintCounter counter;
    view.installEventFilter(&counter);
    view.show();
    QApplication::processEvents();
    view.repaint();
    const EXTimePtr first = selected.front();
    QPointF p = view.widgetPointFromView({view.xForTime(first->time()), view.yForValue(channel->valueForKeyframe(*first))});
    send(&view, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    std::vector<double> steps;
    for (int i = 0; i < 100; ++i) {
        p += QPointF(i % 2 ? -1.0 : 1.0, i % 3 ? 1.0 : -1.0);  // small moves: the keys stay between their neighbours
        QElapsedTimer t;
        t.start();
        send(&view, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton);
        view.repaint();
        steps.push_back(t.nsecsElapsed() / 1e6);
    }
    send(&view, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    std::sort(steps.begin(), steps.end());
    if (counter.paints < 100)
        std::fprintf(stderr, "ui_bench: the curve editor painted %d times for 100 steps\n", counter.paints);
    std::printf("curve_drag_ms: %.2f ms\n", steps[steps.size() / 2]);
}

// Saves speed-editor.png (the document's curve with keys, a key being dragged),
// speed-editor-idle.png and channel-editor.png.
inline void shots(MCDocument* document, const std::function<void(QWidget*, const char*)>& save) {
    MCApplicationController::sharedAppController().setCurrentDocument(document);
    auto curve = document->speedWarper()->logSpeedChannel();
    const double d = ex_time_value_to_seconds(document->inputDuration());
    const float keys[][2] = {{0.1f, 0}, {0.3f, -1}, {0.55f, -1}, {0.7f, 1.5f}, {0.9f, 0}};
    for (auto k : keys)
        curve->setValue_forKeyframe(k[1], EXTime(ex_time_value_from_seconds(1000, k[0] * d)));
    auto& speed = MCSpeedEditorController::sharedSpeedEditorController();
    speed.updateChannelView();
    speed.showWindow();
    speed.window()->resize(720, 320);
    QApplication::processEvents();
    MCChannelView* v = speed.channelView();
    const EXTimePtr key = curve->allKeyframes()[3];
    const QPointF p = v->widgetPointFromView({v->xForTime(key->time()), v->yForValue(curve->valueForKeyframe(*key))});
    send(v, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    send(v, QEvent::MouseMove, p + QPointF(0, -12), Qt::NoButton, Qt::LeftButton);
    save(speed.window(), "speed-editor.png");
    send(v, QEvent::MouseButtonRelease, p + QPointF(0, -12), Qt::LeftButton, Qt::NoButton);
    save(speed.window(), "speed-editor-idle.png");
    speed.close();

    // The channel editor panel over a small scene.
    EXChannelEditorController panel;
    auto array = std::make_shared<EXChannelArray>();
    array->addGroupWithName("position");
    auto x = std::make_shared<EXKeyFramedChannel>("x");
    for (int i = 0; i < 6; ++i)
        x->setValue_forKeyframe(float(std::sin(i)), EXTime(ex_time_value_from_seconds(1000, i * 1.5)));
    x->setChannelColorIndex(2);
    auto y = std::make_shared<EXConstantChannel>("y");
    y->setValue_forTime(0.5f, EXTime());
    array->addChannel(x, 0);
    array->addChannel(y, 0);
    panel.setElements({{"box", array}});
    panel.showChannelEditor();
    panel.selectChannel(x.get());
    panel.channelView()->setSelectedKeys({x->allKeyframes()[2]});
    panel.selectionDidChange(panel.channelView());
    panel.channelView()->fitChannel();
    save(panel.panel(), "channel-editor.png");
    panel.panel()->close();
}

}  // namespace curves_bench
