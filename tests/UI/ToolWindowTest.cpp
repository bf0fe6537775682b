// The tool windows (inspector, speed curve, effect library) around a document window on a
// 1920x1080 screen and on a 1280x800 one: none covers another, the document's menu bar or tool
// bar, or its display with the play button and the time, once the document window is shown,
// turned to portrait, moved, or replaced by an example opened from the start-up window.  On the
// small screens of laptops they are made smaller to fit, with their controls still whole.
#include "UITestSupport.h"

#include "Sources/MCExampleMaker.h"
#include "Sources/UI/MCCompositionLibraryController.h"
#include "Sources/UI/MCInspectorController.h"
#include "Sources/UI/MCSpeedEditorController.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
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

// What of a tool window's controls does not show whole: a label, box or check box narrower or
// lower than its minimum, a button narrower than its title, or one reaching past the window's
// edges; a control in content that scrolls must lie within that content, which must not be cut
// at the side.
QStringList cutControls(const QWidget* tool, const QString& name) {
    QStringList found;
    if (const QSize least = tool->minimumSizeHint(); tool->width() < least.width() || tool->height() < least.height())
        found << QStringLiteral("%1 is %2x%3, less than its layout's %4x%5").arg(name).arg(tool->width()).arg(tool->height()).arg(least.width()).arg(least.height());
    for (const QScrollArea* scroll : tool->findChildren<QScrollArea*>())
        if (scroll->isVisibleTo(tool) && scroll->widget() && scroll->widget()->width() > scroll->viewport()->width())
            found << QStringLiteral("%1: its scrolled content is %2 wide, its view %3").arg(name).arg(scroll->widget()->width()).arg(scroll->viewport()->width());
    for (const QWidget* w : tool->findChildren<QWidget*>()) {
        const bool control = qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLabel*>(w) ||
                             qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w);
        if (!control || !w->isVisibleTo(tool)) continue;
        QString what = name + ": " + w->metaObject()->className();
        if (const auto* b = qobject_cast<const QAbstractButton*>(w)) what += " " + b->text();
        if (const auto* l = qobject_cast<const QLabel*>(w)) what += " " + l->text();
        QSize least = w->minimumSizeHint().expandedTo(w->minimumSize());
        // A push or tool button may be narrower than the style likes, not than its title.
        if (const auto* b = qobject_cast<const QAbstractButton*>(w); b && !b->inherits("QCheckBox") && !b->inherits("QRadioButton"))
            least.setWidth(b->fontMetrics().horizontalAdvance(QString(b->text()).remove(QLatin1Char('&'))) + 2);
        if (w->width() < least.width() || w->height() < least.height())
            found << QStringLiteral("%1 is %2x%3, less than %4x%5").arg(what).arg(w->width()).arg(w->height()).arg(least.width()).arg(least.height());
        // Within the window, or within the content it scrolls.
        const QWidget* frame = tool;
        for (const QWidget* p = w->parentWidget(); p && p != tool; p = p->parentWidget())
            if (qobject_cast<const QScrollArea*>(p)) {
                frame = static_cast<const QScrollArea*>(p)->widget();
                break;
            }
        const QRect r(w->mapTo(frame, QPoint(0, 0)), w->size());
        if (!frame->rect().contains(r))
            found << QStringLiteral("%1 at (%2,%3 %4x%5) reaches past its window").arg(what).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }
    return found;
}

QScreen* screenNamed(const char* name) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == QLatin1String(name)) return s;
    return nullptr;
}

// Moves `window` to the top left corner of `screen`.  A move off the screen at twice the scale
// lands on another one first: moved again until it is there.
void moveTo(QWidget* window, QScreen* screen) {
    waitForEvents(
        "the window to reach the screen " + screen->name().toStdString(),
        [&] {
            if (window->screen() != screen) window->move(screen->availableGeometry().topLeft());
            return window->screen() == screen;
        },
        [&] { return "the window on " + window->screen()->name().toStdString(); });
}

// Runs the event loop until `window` has no placement of the tool windows queued.
void settlePlacement(const MCDocumentWindow* window, const std::source_location& where = std::source_location::current()) {
    waitForEvents("the tool windows' placement to run", [&] { return !window->placesToolWindowsSoon(); },
                  [] { return std::string("a placement still queued"); }, tarvix_test::kStateWait, where);
}

// Runs the event loop until the tool windows cover nothing and no placement is queued to move
// them again; false (the test failed, saying what they cover) when they never do.
bool coverNothing(const MCDocumentWindow* window, const std::string& when = {},
                  const std::source_location& where = std::source_location::current()) {
    const auto settled = [&] { return !window->placesToolWindowsSoon() && coverings(window).isEmpty(); };
    const auto seen = [&] {
        return coverings(window).join(QStringLiteral("; ")).toStdString() + (window->placesToolWindowsSoon() ? " (a placement queued)" : "");
    };
    const std::string awaited = "the tool windows to cover nothing" + (when.empty() ? "" : " once " + when);
    if (!waitForEvents(awaited, settled, seen, tarvix_test::kStateWait, where)) return false;
    settle(20);  // no placement is left to move them again
    return waitForEvents(awaited, settled, seen, tarvix_test::kStateWait, where);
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
    ASSERT_TRUE(waitForEvents("the library window to show",
                              [] { return MCCompositionLibraryController::exists() && MCCompositionLibraryController::sharedLibraryController().isVisible(); },
                              shownWindows));
    ASSERT_TRUE(MCInspectorController::sharedInspectorController().isVisible());
    EXPECT_TRUE(coverNothing(o.window, "shown"));

    // Rotate Right: the window becomes portrait (and the display moves with its bottom).
    const QSize landscape = o.window->size();
    o.window->activateWindow();
    o.window->validateActions();
    o.window->action(QStringLiteral("rotateRight:"))->trigger();
    ASSERT_TRUE(waitForEvents("the window to turn to portrait", [&] { return o.window->size() != landscape; },
                              [] { return std::string("the window as it was"); }));
    ASSERT_LT(o.window->width(), landscape.width());
    EXPECT_TRUE(coverNothing(o.window, "rotated"));

    // Moved under where the tool windows stand.
    o.window->move(o.window->pos() + QPoint(s->availableGeometry().width() / 3, 0));
    EXPECT_TRUE(coverNothing(o.window, "moved"));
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
    ASSERT_TRUE(waitForEvents("the example's window", [&] { return example_() != nullptr; }, shownWindows));
    MCDocument* opened = example_();
    MCDocumentWindow* window = mc_windowForDocument(opened);
    EXPECT_TRUE(waitForEvents("the example's movie", [&] { return opened->hasMovie(); }, shownWindows));
    window->activateWindow();
    EXPECT_TRUE(coverNothing(window, "the example opened"));
    if (startup) startup->close();
}

// Every screen of the tests, with the document window sized for a 1080p movie (as large as the
// screen lets it be) or filling the screen, and each mix of tool windows: they fit beside each
// other and the document's display and bars, on the screen, each made no smaller than shows its
// controls whole; made smaller, one takes its whole size again once there is room, as all do
// back on a large screen, and a window its user placed and sized stays so (the inspector made
// shorter by its user shows its controls whole too).
TEST(ToolWindowsOnSmallScreens, FitWithTheirControlsWhole) {
    enum Shown { Inspector = 1, Speed = 2, Library = 4, All = 7 };
    struct Case {
        const char* screen;
        bool filling;  // the document window fills the screen
        int shown;
    };
    std::vector<Case> cases;
    for (const char* screen : {"wide", "laptop", "hd", "wxga", "xga", "square", "hidpi"}) {
        for (bool filling : {false, true}) cases.push_back({screen, filling, All});
        for (int shown : {Inspector | Library, Inspector | Speed, int(Speed)})
            cases.push_back({screen, true, shown});
    }
    Opened o = openDocument(movie1080());
    MCApplicationController::sharedAppController().setCurrentDocument(o.document);
    auto& shared = MCSharedWindowsUI::instance();
    auto& inspector = MCInspectorController::sharedInspectorController();
    auto& speed = MCSpeedEditorController::sharedSpeedEditorController();
    // Their sizes where there is room.
    const QSize wholeSpeed = speed.window()->size();
    const QSize wholeLibrary = MCCompositionLibraryController::sharedLibraryController().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("screen %1, the window %2, tool windows %3")
                         .arg(c.screen, c.filling ? "filling it" : "sized for the movie")
                         .arg(c.shown)
                         .toStdString());
        QScreen* s = screenNamed(c.screen);
        ASSERT_NE(s, nullptr) << "the test platform has no such screen";
        shared.closeInspector();
        shared.closeLibrary();
        shared.closeSpeedEditor();
        moveTo(o.window, s);
        if (c.filling) o.window->setGeometry(s->availableGeometry());
        else o.window->setWindowSizeFromContent();
        ASSERT_EQ(o.window->screen(), s);
        // Compose mode shows the library with the inspector; track mode the inspector alone.
        // The speed curve is shown last, once the others stand where they are placed.
        o.document->setMode(c.shown & Library ? MCComposeMode : MCTrackMode);
        if (c.shown & Inspector) inspector.showWindow();
        else if (c.shown & Library) shared.showLibrary();
        settlePlacement(o.window);
        if (c.shown & Speed) speed.showWindow();
        settlePlacement(o.window);
        ASSERT_EQ(inspector.isVisible(), bool(c.shown & Inspector));
        ASSERT_EQ(speed.window()->isVisible(), bool(c.shown & Speed));
        ASSERT_EQ(MCCompositionLibraryController::exists() && MCCompositionLibraryController::sharedLibraryController().isVisible(),
                  bool(c.shown & Library));
        EXPECT_TRUE(coverNothing(o.window));
        const char* names[] = {"inspector", "speed curve", "library"};
        for (int kind = 0; kind < MCSharedWindowsUI::KindCount; ++kind) {
            const QWidget* w = shared.window(MCSharedWindowsUI::Kind(kind));
            if (w && w->isVisible()) {
                EXPECT_EQ(cutControls(w, QString::fromLatin1(names[kind])).join(QLatin1Char('\n')).toStdString(), "");
            }
        }
    }

    // The speed curve, made smaller beside the inspector and the library on the 960x540 screen,
    // takes its whole size again once they are closed and the document window moves.
    QScreen* small = screenNamed("hidpi");
    ASSERT_NE(small, nullptr);
    {
        SCOPED_TRACE("the others closed");
        moveTo(o.window, small);
        o.window->setWindowSizeFromContent();
        o.document->setMode(MCComposeMode);
        inspector.showWindow();
        settlePlacement(o.window);
        speed.showWindow();
        settlePlacement(o.window);
        ASSERT_NE(speed.window()->size(), wholeSpeed) << "the screen leaves the speed curve room: nothing to grow back";
        shared.closeInspector();
        shared.closeLibrary();
        o.window->move(o.window->pos() + QPoint(4, 0));
        const auto speedSize = [&] {
            return "the speed curve " + std::to_string(speed.window()->width()) + "x" + std::to_string(speed.window()->height()) + ", whole " +
                   std::to_string(wholeSpeed.width()) + "x" + std::to_string(wholeSpeed.height());
        };
        EXPECT_TRUE(waitForEvents("the speed curve to take its whole size again", [&] { return speed.window()->size() == wholeSpeed; }, speedSize));
        EXPECT_TRUE(coverNothing(o.window));
        EXPECT_EQ(speed.window()->size(), wholeSpeed);
        shared.closeSpeedEditor();
    }

    // Back on the wide screen each takes its whole size again.
    SCOPED_TRACE("back on the wide screen");
    QScreen* wide = QGuiApplication::primaryScreen();
    moveTo(o.window, wide);
    o.window->setWindowSizeFromContent();
    ASSERT_EQ(o.window->screen(), wide);
    o.document->setMode(MCComposeMode);
    inspector.showWindow();
    speed.showWindow();
    settlePlacement(o.window);
    QWidget* speedWindow = speed.window();
    ASSERT_TRUE(MCCompositionLibraryController::exists() && MCCompositionLibraryController::sharedLibraryController().isVisible());
    EXPECT_TRUE(coverNothing(o.window));
    EXPECT_EQ(inspector.height(), inspector.modeView()->height() + inspector.viewForMode(MCComposeMode)->height());
    EXPECT_EQ(speedWindow->size(), wholeSpeed);
    EXPECT_EQ(MCCompositionLibraryController::sharedLibraryController().size(), wholeLibrary);
    // A window its user moved and made smaller, covering nothing, stays so when shown again.
    const QRect chosen(speedWindow->pos() + QPoint(8, 8), speedWindow->size() - QSize(40, 24));
    speedWindow->setGeometry(chosen);
    ASSERT_EQ(coverings(o.window), QStringList());
    speed.showWindow();
    settlePlacement(o.window);
    EXPECT_EQ(speedWindow->geometry(), chosen);
    // Its user makes the inspector shorter: its views scroll, the scroll bar beside them.
    const int wholeWidth = inspector.width();
    inspector.resize(inspector.width(), inspector.minimumHeight());
    EXPECT_TRUE(waitForEvents("the inspector to widen for its scroll bar", [&] { return inspector.width() > wholeWidth; },
                              [&] { return "the inspector " + std::to_string(inspector.width()) + " wide"; }));
    EXPECT_EQ(cutControls(&inspector, QStringLiteral("inspector")).join(QLatin1Char('\n')).toStdString(), "");

    shared.closeInspector();
    shared.closeLibrary();
    shared.closeSpeedEditor();
    closeAll();
}

INSTANTIATE_TEST_SUITE_P(Screens, ToolWindows, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == 0 ? "At1920x1080" : "At1280x800"; });
