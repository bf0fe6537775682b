// The tool windows (inspector, speed curve, effect library) around a document window on a
// 1920x1080 screen and on a 1280x800 one: none covers another, the document's menu bar or tool
// bar, or its display with the play button and the time, once the document window is shown,
// turned to portrait, moved, or replaced by an example opened from the start-up window.
#include "UITestSupport.h"

#include "Sources/MCExampleMaker.h"
#include "Sources/UI/MCCompositionLibraryController.h"
#include "Sources/UI/MCInspectorController.h"
#include "Sources/UI/MCSpeedEditorController.h"

#include <QAbstractButton>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QToolBar>

using namespace ui_test;

namespace {

// 1920x1080 test pattern, 25 fps, 10 frames.
std::string movie1080() {
    return tarvix_test::ffmpegFixture("ui_1920x1080_25.mov",
                                      "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 10 -c:v libx264 -g 5 -pix_fmt yuv420p");
}

QRect globalFrame(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

// What the shown tool windows cover of each other and of `window`'s bars and display; empty
// when they cover nothing.
QStringList coverings(const MCDocumentWindow* window) {
    QList<std::pair<QString, QRect>> tools;
    const char* names[] = {"inspector", "speed curve", "library"};
    for (int kind = 0; kind < MCSharedWindowsUI::KindCount; ++kind)
        if (const QWidget* w = MCSharedWindowsUI::instance().window(MCSharedWindowsUI::Kind(kind)); w && w->isVisible())
            tools << std::pair(QString::fromLatin1(names[kind]), w->frameGeometry());
    QList<std::pair<QString, QRect>> controls{{QStringLiteral("menu bar"), globalFrame(window->menuBar())}};
    for (const QToolBar* bar : window->findChildren<QToolBar*>())
        if (bar->isVisible()) controls << std::pair(QStringLiteral("tool bar"), globalFrame(bar));
    if (const QWidget* hud = window->canvas()->hudView(); hud && hud->isVisible())
        controls << std::pair(QStringLiteral("display"), globalFrame(hud));
    const QRect screen = window->screen()->availableGeometry();
    QStringList found;
    auto text = [](const QRect& r) { return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); };
    for (int i = 0; i < tools.size(); ++i) {
        const auto& [name, frame] = tools[i];
        for (int j = i + 1; j < tools.size(); ++j)
            if (frame.intersects(tools[j].second)) found << name + text(frame) + " covers " + tools[j].first + text(tools[j].second);
        for (const auto& [what, r] : controls)
            if (frame.intersects(r)) found << name + text(frame) + " covers the " + what + text(r);
        if (!screen.contains(frame)) found << name + text(frame) + " leaves the screen" + text(screen);
    }
    return found;
}

// Runs the event loop until the tool windows cover nothing (at most 3 s); what they still cover.
QStringList settledCoverings(const MCDocumentWindow* window) {
    settle(3000, [&] { return coverings(window).isEmpty(); });
    settle(20);  // no placement is left to move them again
    return coverings(window);
}

class ToolWindows : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { app(); }
    void TearDown() override {
        MCSharedWindowsUI::instance().closeInspector();
        MCSharedWindowsUI::instance().closeLibrary();
        MCSharedWindowsUI::instance().closeSpeedEditor();
        closeAll();
    }
    // The screen of the test: the 1920x1080 one or the 1280x800 one beside it.
    static QScreen* screen() {
        const QList<QScreen*> screens = QGuiApplication::screens();
        const QSize wanted = GetParam() == 0 ? QSize(1920, 1080) : QSize(1280, 800);
        for (QScreen* s : screens)
            if (s->geometry().size() == wanted) return s;
        return nullptr;
    }
};

}  // namespace

// A document window sized for a 1080p movie with all three tool windows, then turned to
// portrait, then moved.
TEST_P(ToolWindows, CoverNothingAfterShowRotateAndMove) {
    QScreen* s = screen();
    ASSERT_NE(s, nullptr) << "the test platform has no screen of that size";
    Opened o = openDocument(movie1080());
    o.window->move(s->availableGeometry().topLeft());
    o.window->setWindowSizeFromContent();  // as large as that screen lets it be
    settle(50);
    ASSERT_EQ(o.window->screen(), s);
    MCApplicationController::sharedAppController().setCurrentDocument(o.document);
    o.document->setMode(MCComposeMode);  // the inspector and the library
    MCSharedWindowsUI::instance().showInspector();
    MCSpeedEditorController::sharedSpeedEditorController().showWindow();
    settle(2000, [] { return MCCompositionLibraryController::exists() && MCCompositionLibraryController::sharedLibraryController().isVisible(); });
    ASSERT_TRUE(MCCompositionLibraryController::sharedLibraryController().isVisible());
    ASSERT_TRUE(MCInspectorController::sharedInspectorController().isVisible());
    EXPECT_EQ(settledCoverings(o.window), QStringList()) << "shown";

    // Rotate Right: the window becomes portrait (and the display moves with its bottom).
    const QSize landscape = o.window->size();
    o.window->activateWindow();
    o.window->validateActions();
    o.window->action(QStringLiteral("rotateRight:"))->trigger();
    settle(3000, [&] { return o.window->size() != landscape; });
    ASSERT_LT(o.window->width(), landscape.width());
    EXPECT_EQ(settledCoverings(o.window), QStringList()) << "rotated";

    // Moved under where the tool windows stand.
    o.window->move(o.window->pos() + QPoint(s->availableGeometry().width() / 3, 0));
    EXPECT_EQ(settledCoverings(o.window), QStringList()) << "moved";
}

// Help > Examples from the start-up window: the example's window opens where the inspector,
// placed for the untitled window, stood; the inspector moves off its bars.
TEST_P(ToolWindows, CoverNothingOnTheExampleOpenedFromTheStartUpWindow) {
    QScreen* s = screen();
    ASSERT_NE(s, nullptr);
    Opened o = openDocument();
    o.window->move(s->availableGeometry().topLeft());
    settle(50);
    MCApplicationController::sharedAppController().setCurrentDocument(o.document);
    MCSharedWindowsUI::instance().showInspector();
    settle(50);
    QPointer<QWidget> startup = mc_showStartupWindow();  // it closes itself once the example opens
    ASSERT_NE(startup, nullptr);
    startup->move(s->availableGeometry().center() - startup->rect().center());
    auto* example = startup->findChild<QAbstractButton*>(QStringLiteral("openExampleButton"));
    ASSERT_NE(example, nullptr);
    // The example takes the place of the untitled empty document.
    auto& documents = MCApplicationController::sharedAppController().documentController();
    const MCDocument* untitled = o.document;
    auto example_ = [&]() -> MCDocument* {
        for (MCDocument* d : documents.documents())
            if (d != untitled && mc_windowForDocument(d) && mc_windowForDocument(d)->isVisible()) return d;
        return nullptr;
    };
    example->click();
    settle(20000, [&] { return example_() != nullptr; });
    MCDocument* opened = example_();
    ASSERT_NE(opened, nullptr);
    MCDocumentWindow* window = mc_windowForDocument(opened);
    settle(5000, [&] { return opened->hasMovie(); });
    window->activateWindow();
    EXPECT_EQ(settledCoverings(window), QStringList()) << "example";
    if (startup) startup->close();
}

INSTANTIATE_TEST_SUITE_P(Screens, ToolWindows, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == 0 ? "At1920x1080" : "At1280x800"; });
