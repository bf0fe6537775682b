// The one QApplication of a widget test process, shared by the suites that drive windows.
#pragma once

#include <QApplication>

#include <cstdlib>

namespace tarvix_test {

// Made on first use, on the offscreen platform unless QT_QPA_PLATFORM says otherwise, and never
// destroyed: tearing the application down at exit, after the input devices that the test events
// created, crashes inside Qt.  An application made before (by the caller) is taken as it is.
inline QApplication& widgetApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tarvix_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

}  // namespace tarvix_test
