// The core suite's entry.  One application object exists before the first test, as in the
// application, so that work the core posts to the main thread waits for the main thread's
// event loop instead of running at once on the worker that posts it.  A GUI application on
// the offscreen platform: the effects' text inputs need fonts.
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Kept until the process ends: tests hold Qt objects in statics that outlive main.
    static int applicationArgc = argc;
    new QGuiApplication(applicationArgc, argv);
    return RUN_ALL_TESTS();
}
