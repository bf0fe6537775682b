// The one QApplication of a widget test process, shared by the suites that drive windows.
#pragma once

#include "EventWait.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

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

// The windows shown, for a wait's failure: each one's class and name, a message box's text too,
// the modal one marked.
inline std::string shownWindows() {
    QStringList shown;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        QString what = QString::fromLatin1(w->metaObject()->className()) + " \"" + w->objectName() + "\"";
        if (auto* box = qobject_cast<QMessageBox*>(w)) what += " saying \"" + box->text() + "\"";
        if (w == QApplication::activeModalWidget()) what += " (modal)";
        shown << what;
    }
    return shown.isEmpty() ? "no window shown" : "shown: " + shown.join(", ").toStdString();
}

// Runs `call`, which shows a modal window whose own event loop runs until the test's steps (its
// timers) end it.  Past `limit` the running test fails with "waited N s for <awaited>; saw:
// <seen()>" (`seen` runs on the main thread, inside the modal loop) and the modal windows (or,
// with none, the active window, for a loop of its own) are closed, which ends their loops.
// That closing is a state too, and a busy machine may be slow to turn the loop that does it:
// only should the call still not return kStateWait after `limit`, whatever `limit` is, the
// process ends as blockingWait's does.
inline void modalWait(const std::string& awaited, const std::function<void()>& call, const Seen& seen = shownWindows,
                      std::chrono::milliseconds limit = kStateWait,
                      const std::source_location& where = std::source_location::current()) {
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        failWait(awaited, limit, seen, where);
        if (!QApplication::activeModalWidget() && QApplication::activeWindow()) QApplication::activeWindow()->close();
        for (int k = 0; k < 8 && QApplication::activeModalWidget(); ++k) QApplication::activeModalWidget()->close();
    });
    deadline.start(limit);
    blockingWait(awaited + ", then the end of its modal window", call, {}, limit + kStateWait, where);
}

}  // namespace tarvix_test
