// Shared set-up of the window tests: one QApplication on the offscreen platform (screens side by
// side: 1920x1080, then the small ones of laptops: 1280x800, 1280x720, 1366x768, 1024x768, an
// 800x800 one, and a 1920x1080 one at twice the scale, 960x540 points) with the windows
// installed, generated movies, and helpers that drive widgets like a user.
#pragma once

#include "Sources/MCApplicationController.h"
#include "Sources/MCDocument.h"
#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCEditorView2.h"

#include "TestSupport.h"
#include "WidgetTestApplication.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace ui_test {

// The user defaults and folders live in Qt's test folder of a home of this process's own, from
// before the first test runs (a test may read the defaults before it makes the application), so
// that no test sees what another one beside it changed, and the user's own are never touched.
inline const bool kUserFoldersOfThisProcess = [] {
    tarvix_test::homeOfThisProcess();
    QStandardPaths::setTestModeEnabled(true);
    return true;
}();

inline QApplication& app() {
    static QApplication* instance = [] {
        // Screens as users have them, the first the primary one.
        if (qgetenv("QT_QPA_PLATFORM").isEmpty() || qgetenv("QT_QPA_PLATFORM") == "offscreen") {
            const std::string config = tarvix_test::scratchDir() + "/ui-test-screens.json";
            if (FILE* f = std::fopen(config.c_str(), "w")) {
                std::fputs(R"({"screens": [)"
                           R"({"name": "wide", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},)"
                           R"({"name": "laptop", "x": 1920, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},)"
                           R"({"name": "hd", "x": 3200, "y": 0, "width": 1280, "height": 720, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},)"
                           R"({"name": "wxga", "x": 4480, "y": 0, "width": 1366, "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},)"
                           R"({"name": "xga", "x": 5846, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},)"
                           R"({"name": "square", "x": 6870, "y": 0, "width": 800, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},)"
                           R"({"name": "hidpi", "x": 7670, "y": 0, "width": 960, "height": 540, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 2}]})",
                           f);
                std::fclose(f);
                qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.c_str());
            }
        }
        QApplication* a = &tarvix_test::widgetApplication();
        QApplication::setQuitOnLastWindowClosed(false);
        mc_installWindows();
        return a;
    }();
    return *instance;
}

// 320x240 test pattern, 25 fps, 50 frames.
inline std::string movie320() {
    return tarvix_test::ffmpegFixture("ui_320x240_25.mov",
                                      "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -c:v libx264 -g 10 -pix_fmt yuv420p");
}

// A flat mid-grey picture, 320x240, 25 fps, 50 frames.
inline std::string grey320() {
    return tarvix_test::ffmpegFixture("ui_grey_320x240_25.mov",
                                      "-f lavfi -i color=c=0x808080:size=320x240:rate=25 -frames:v 50 -c:v libx264 -g 10 -pix_fmt yuv420p");
}

// The visible window of class T named `name`; null when none shows.
template <class T> T* findTop(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->objectName() == name && t->isVisible()) return t;
    return nullptr;
}


using tarvix_test::modalWait;
using tarvix_test::shownWindows;
using tarvix_test::waitForEvents;

// tarvix_test::kStateWait in milliseconds.
constexpr int kStateWaitMs = int(std::chrono::milliseconds(tarvix_test::kStateWait).count());

// Runs the event loop for `ms` (for a state that has no sign of its own; a state that has one is
// waited for with waitForEvents).
inline void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) tarvix_test::eventTurn();
}

// Runs the event loop until the canvas shows the document as it is now: no redraw waits and
// its last picture is painted.  False (the test failed, saying which waits) when it never
// settled.
inline bool settlePicture(const MCEditorView2* canvas, const std::source_location& where = std::source_location::current()) {
    return waitForEvents(
        "the canvas to show the document as it is", [canvas] { return !canvas->hasPendingRedraw() && !canvas->hasPendingPicture(); },
        [canvas] {
            return std::string(canvas->hasPendingRedraw() ? "a redraw waits" : "no redraw waits") +
                   (canvas->hasPendingPicture() ? ", a picture waits" : ", no picture waits");
        },
        tarvix_test::kStateWait, where);
}

// A new document of the application (its window made by the installed window layer), with the
// movie when one is given; the window is shown and laid out.
struct Opened {
    MCDocument* document = nullptr;
    MCDocumentWindow* window = nullptr;
    MCEditorView2* canvas = nullptr;
};

inline Opened openDocument(const std::string& movie = {}) {
    app();
    Opened o;
    o.document = MCApplicationController::sharedAppController().documentController().newDocument();
    o.window = mc_windowForDocument(o.document);
    if (!movie.empty()) {
        QString error;
        EXPECT_TRUE(o.document->setMovieWithFilename(QString::fromStdString(movie), &error)) << error.toStdString();
    }
    o.canvas = o.window->canvas();
    o.window->show();
    // The offscreen platform activates every window it shows, tool windows too; a desktop's
    // window manager keeps the document window active.
    o.window->activateWindow();
    settle(50);
    o.canvas->hideHelpMessage();
    o.canvas->setFocus();
    return o;
}

// The entry `name` of the window's Open Recent menu, as the menu shows it; null when absent.
inline QAction* openRecentEntry(MCDocumentWindow* w, const QString& name) {
    auto* recent = w->findChild<QMenu*>("openRecentMenu");
    if (!recent) return nullptr;
    emit recent->aboutToShow();
    for (QAction* a : recent->actions())
        if (a->text() == name) return a;
    return nullptr;
}

// Answers the question of closing a changed document while it lives (no sheet shows).
class SaveAnswer {
public:
    explicit SaveAnswer(MCDocumentWindow::SaveChoice choice) : previous_(MCDocumentWindow::saveChoiceHook) {
        MCDocumentWindow::saveChoiceHook = [this, choice](MCDocumentWindow*) {
            ++asked;
            return choice;
        };
    }
    ~SaveAnswer() { MCDocumentWindow::saveChoiceHook = previous_; }
    SaveAnswer(const SaveAnswer&) = delete;
    SaveAnswer& operator=(const SaveAnswer&) = delete;
    int asked = 0;

private:
    std::function<MCDocumentWindow::SaveChoice(MCDocumentWindow*)> previous_;
};

// Closes every document window (and with them their documents), giving up their changes.
inline void closeAll() {
    SaveAnswer dontSave(MCDocumentWindow::SaveChoice::DontSave);
    for (MCDocument* d : std::vector<MCDocument*>(MCApplicationController::sharedAppController().documentController().documents()))
        if (MCDocumentWindow* w = mc_windowForDocument(d)) w->close();
    auto& documents = MCApplicationController::sharedAppController().documentController();
    waitForEvents("every document to close", [&] { return documents.documents().empty(); },
                  [&] { return std::to_string(documents.documents().size()) + " documents open"; });
    settle(10);
}

}  // namespace ui_test
