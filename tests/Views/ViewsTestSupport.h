// Helpers of the view tests: the application object, mouse gestures and screenshots.
#pragma once

#include "TestSupport.h"
#include "WidgetTestApplication.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include <cstdlib>
#include <string>

namespace views_test {

// The one QApplication of the test process (offscreen platform unless told otherwise).
inline QApplication* app() { return &tarvix_test::widgetApplication(); }

// Left-button press, drag step and release at a point of the widget (fractions of a point kept,
// which QTest's integer positions would round away).
inline void press(QWidget* w, QPointF p, Qt::KeyboardModifiers m = {}) {
    QMouseEvent e(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, m);
    QApplication::sendEvent(w, &e);
}
inline void moveTo(QWidget* w, QPointF p, Qt::KeyboardModifiers m = {}) {
    QMouseEvent e(QEvent::MouseMove, p, w->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, m);
    QApplication::sendEvent(w, &e);
}
inline void release(QWidget* w, QPointF p, Qt::KeyboardModifiers m = {}) {
    QMouseEvent e(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, m);
    QApplication::sendEvent(w, &e);
}

// Writes the picture into the test's scratch folder (and into $TARVIX_SHOTS when set), so that
// it can be looked at.
inline std::string saveShot(const QImage& image, const std::string& name) {
    const std::string path = tarvix_test::scratchDir() + "/" + name;
    image.save(QString::fromStdString(path));
    if (const char* dir = std::getenv("TARVIX_SHOTS"))
        image.save(QString::fromStdString(std::string(dir) + "/" + name));
    return path;
}

}  // namespace views_test
