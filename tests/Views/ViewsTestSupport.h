// Helpers of the view tests: the application object, mouse gestures and screenshots.
#pragma once

#include "TestSupport.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include <cstdlib>
#include <string>

namespace views_test {

// The one QApplication of the test process (offscreen platform unless told otherwise).
inline QApplication* app() {
    if (auto* a = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return a;
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "views_tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing the application down at exit, after the input devices that the
    // test events created, crashes inside Qt.
    static QApplication* application = new QApplication(argc, argv);
    return application;
}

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
