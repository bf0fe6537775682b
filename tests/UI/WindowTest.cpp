// The document window as a whole: menus and their enabling, the timeline bar's zones and
// scrubbing, the heads-up display's place, the window's size, drops, closing, and the
// application's other windows and Help actions.
#include "UITestSupport.h"

#include "Ostrel/EXKeyFramedChannel.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Ostrel/Views/EXLogFilterWindowController.h"
#include "Sources/MCCaptureController.h"
#include "Sources/MCComposition.h"
#include "Sources/MCExampleMaker.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/UI/MCCaptureWindow.h"
#include "Sources/UI/MCHUDView.h"
#include "Sources/UI/MCHelpWindow.h"
#include "Sources/UI/MCInspectorController.h"
#include "Sources/UI/MCTimeLine2.h"
#include "platform/Bundle.h"
#include "platform/Movie.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QComboBox>
#include <QDir>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QLayout>
#include <QToolBar>
#include <QToolButton>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <utility>

using namespace ui_test;

namespace {

class Window : public ::testing::Test {
protected:
    void TearDown() override { closeAll(); }
};

int threadCount() { return int(tarvix_test::threadsOfThisProcess()); }

}  // namespace

TEST_F(Window, EveryActionIsEnabledExactlyWhenItsCommandCanRun) {
    Opened empty = openDocument();
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    // Commands and the states in which they can run: no movie, a movie (focus mode), track mode
    // with a selected probe, and while tracking runs.
    struct Row {
        const char* command;
        bool noMovie, movie, selectedProbe, running;
    } rows[] = {
        {"openMovie:", true, false, false, false},
        {"newDocument:", true, true, true, true},
        {"rotateLeft:", false, true, true, false},
        {"flipVertically:", false, true, true, false},
        {"toggleCrop:", false, true, true, false},
        {"play:", false, true, true, false},
        {"nextFrame:", false, true, true, false},
        {"gotoPreviousKey:", false, true, true, false},
        {"trackProbes:", false, false, true, false},
        {"createKeyframe:", false, false, true, false},
        {"delete:", false, false, true, false},
        {"stabilizeMovie:", false, true, true, false},
        {"toggleSceneBreak:", false, true, true, false},
        {"trackMode:", false, true, true, true},
        {"undo:", false, false, true, false},
        {"showHelp:", true, true, true, true},
        {"zoomIn:", false, true, true, false},
    };
    auto check = [&](MCDocumentWindow* w, int column) {
        w->validateActions();
        for (const Row& r : rows) {
            const bool expected = column == 0 ? r.noMovie : column == 1 ? r.movie : column == 2 ? r.selectedProbe : r.running;
            ASSERT_NE(w->action(QString::fromLatin1(r.command)), nullptr) << r.command;
            EXPECT_EQ(w->action(QString::fromLatin1(r.command))->isEnabled(), expected) << r.command << " in state " << column;
        }
    };
    check(empty.window, 0);
    d->undoManager()->removeAllActions();
    check(o.window, 1);
    d->setMode(MCTrackMode);
    QTest::mouseDClick(o.canvas, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    settle(5);
    check(o.window, 2);
    d->setActionType(MCActionTracking);
    check(o.window, 3);
    d->setActionType(MCActionIdle);

    // The menu routes to this window's document: Edit ▸ Delete removes the probe, Undo says
    // what it undoes, Movie ▸ Rotate Left turns the picture, View ▸ Focus changes the mode.
    o.window->action(QStringLiteral("delete:"))->trigger();
    EXPECT_EQ(d->tracker()->probeCount(), 0);
    settle(5);
    o.window->validateActions();
    EXPECT_TRUE(o.window->action(QStringLiteral("undo:"))->text().startsWith(QStringLiteral("&Undo ")));
    o.window->action(QStringLiteral("rotateLeft:"))->trigger();
    EXPECT_EQ(d->rotation(), 1);
    o.window->action(QStringLiteral("focusMode:"))->trigger();
    EXPECT_EQ(d->mode(), MCFocusMode);
    EXPECT_TRUE(o.window->action(QStringLiteral("focusMode:"))->isChecked());
    EXPECT_EQ(empty.document->rotation(), 0);
    // View > Zoom In and Fit to Window scale the picture about the canvas's centre.
    o.window->action(QStringLiteral("zoomIn:"))->trigger();
    EXPECT_DOUBLE_EQ(o.canvas->zoom(), 1.25);
    o.window->action(QStringLiteral("zoomToFit:"))->trigger();
    EXPECT_DOUBLE_EQ(o.canvas->zoom(), 1.0);
}

TEST_F(Window, TimelineDrawsTheZonesOfTheModeWhereTheirTimesMap) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    MCTimeLine2* bar = o.window->timeLine();
    const double W = bar->width();
    const double D = ex_time_value_to_seconds(d->outputDuration());  // 1.96 s
    auto x = [&](double t) { return std::round(5 + t * (W - 11) / D); };
    EXPECT_EQ(bar->coordinateFromSeconds(0), 5);
    EXPECT_NEAR(bar->coordinateFromSeconds(D), W - 6, 1e-9);

    // A probe with a reference at frame 20 (0.8 s): backward zone before it, forward after.
    d->setMode(MCTrackMode);
    d->setTime(0.8);
    auto probe = d->tracker()->addProbe(MCPoint{100, 100}, d->snappedInputTime());
    auto bars = bar->zoneBars();
    ASSERT_EQ(bars.size(), 2u);
    // Forward-only first (magenta), from the frame after the key to the end, widened 2 points
    // at the end.
    EXPECT_EQ(bars[0].x0, x(0.84));
    EXPECT_EQ(bars[0].x1, x(D) + 2);
    EXPECT_GT(bars[0].color.redF(), bars[0].color.greenF());
    // Backward-only (cyan) from the start, widened 2 points at the start.
    EXPECT_EQ(bars[1].x0, x(0) - 2);
    EXPECT_EQ(bars[1].x1, x(0.8));
    EXPECT_GT(bars[1].color.greenF(), bars[1].color.redF());
    // The keyframe dot sits at the key's time.
    auto dots = bar->keyframeDots();
    ASSERT_EQ(dots.size(), 1u);
    EXPECT_EQ(dots[0].first, x(0.8));
    // The grab shows the colours on their sides of the key.
    const QImage shot = bar->grab().toImage();
    const int y = bar->height() / 2;
    const QColor before = shot.pixelColor(int(x(0.4)), y), after = shot.pixelColor(int(x(1.4)), y);
    EXPECT_GT(before.green(), before.red());
    EXPECT_GT(after.red(), after.green());

    // Scene breaks in every mode, at least 2 points wide; the focus mode draws no zones.
    d->setMode(MCFocusMode);
    d->setTime(1.2);
    ASSERT_TRUE(d->toggleSceneBreak());
    EXPECT_TRUE(bar->zoneBars().empty());
    auto breaks = bar->sceneBreakBars();
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_EQ(breaks[0].x0, x(1.2) - 1);
    EXPECT_GE(breaks[0].x1 - breaks[0].x0, 2);
    EXPECT_TRUE(bar->keyframeDots().empty());
    (void)probe;
}

TEST_F(Window, TimelineDragScrubsTheOutputTime) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    MCTimeLine2* bar = o.window->timeLine();
    const double D = ex_time_value_to_seconds(d->outputDuration());
    const double perPoint = D / (bar->width() - 11);
    d->setTime(0.4);
    const int y = bar->height() / 2;
    // A press 2 points beside the knob grabs it without a jump.
    const int knob = int(std::lround(bar->currentTimeCoordinate()));
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, QPoint(knob + 2, y));
    EXPECT_NEAR(ex_time_value_to_seconds(d->outputTime()), 0.4, 0.001);
    QMouseEvent drag(QEvent::MouseMove, QPointF(knob + 42, y), bar->mapToGlobal(QPointF(knob + 42, y)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &drag);
    // The drag is relative to the press: 40 points later, the frame at or nearest that time.
    EXPECT_NEAR(ex_time_value_to_seconds(d->outputTime()), 0.4 + 40 * perPoint, 0.04);
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, QPoint(knob + 42, y));
    EXPECT_FALSE(bar->isScrubbing());
    // A press far from the knob jumps there.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(int(bar->coordinateFromSeconds(1.6)), y));
    EXPECT_NEAR(ex_time_value_to_seconds(d->outputTime()), 1.6, 0.04);
    // The picture follows.
    settle(20);
    EXPECT_FALSE(o.canvas->picture().isNull());
}

TEST_F(Window, HeadsUpDisplayFollowsTheWindowAndNeverTakesTheFocus) {
    Opened o = openDocument(grey320());
    MCHUDView* hud = o.window->hudView();
    ASSERT_TRUE(hud->isVisible());
    EXPECT_EQ(hud->parentWidget(), o.canvas);
    auto place = [&] {
        return std::pair<double, int>((hud->x() + hud->width() / 2.0) / o.canvas->width(),
                                      o.canvas->height() - (hud->y() + hud->height()));
    };
    const auto start = place();
    EXPECT_NEAR(start.first, 0.5, 0.01);
    EXPECT_EQ(start.second, 16);
    for (QSize size : {QSize(900, 700), QSize(500, 420)}) {
        o.window->resize(size);
        settle(30);
        EXPECT_NEAR(place().first, 0.5, 0.01);
        EXPECT_EQ(place().second, 16);
        EXPECT_LE(hud->width(), o.canvas->width());
    }
    // Moving the window carries the display along (it is part of the window).
    const QPoint global = hud->mapToGlobal(QPoint(0, 0)) - o.window->mapToGlobal(QPoint(0, 0));
    o.window->move(o.window->pos() + QPoint(37, 21));
    settle(10);
    EXPECT_EQ(hud->mapToGlobal(QPoint(0, 0)) - o.window->mapToGlobal(QPoint(0, 0)), global);
    // Clicking play leaves the keyboard on the canvas.
    o.canvas->setFocus();
    EXPECT_EQ(hud->playButton()->focusPolicy(), Qt::NoFocus);
    QTest::mouseClick(hud->playButton(), Qt::LeftButton);
    EXPECT_TRUE(o.document->isPlaying());
    EXPECT_TRUE(o.canvas->hasFocus() || QApplication::focusWidget() == o.canvas);
    QTest::mouseClick(hud->playButton(), Qt::LeftButton);
    settle(60);
    EXPECT_FALSE(o.document->isPlaying());
    // The times read as the document gives them.
    EXPECT_EQ(hud->startLabel()->text(), o.document->startTimeString());
    // A document without a movie shows no display.
    Opened empty = openDocument();
    EXPECT_FALSE(empty.window->hudView()->isVisible());
}

TEST_F(Window, WindowSizesItselfToThePicture) {
    Opened o = openDocument(movie320());
    // 320x240 asks for at least 480 points of width: a 480x360 canvas.
    EXPECT_EQ(o.canvas->size(), QSize(480, 360));
    // Turned a quarter, the canvas takes the turned shape (limited by the 800x600 screen).
    o.document->setRotation(1);
    settle(20);
    const double aspect = double(o.canvas->width()) / o.canvas->height();
    EXPECT_NEAR(aspect, 240.0 / 320.0, 0.01);
    // A resize by the user keeps the picture's aspect.
    o.document->setRotation(0);
    settle(20);
    o.window->resize(o.window->width() + 100, o.window->height());
    settle(50);
    EXPECT_NEAR(double(o.canvas->width()) / o.canvas->height(), 320.0 / 240.0, 0.01);
    EXPECT_EQ(o.canvas->width(), 580);
}

TEST_F(Window, WindowOfADocumentThatAlreadyHasItsMovieShowsItAtOnce) {
    app();
    // The document gets its movie before it has a window.
    auto& controller = MCApplicationController::sharedAppController().documentController();
    MCDocument* d = controller.newDocument();
    MCDocumentWindow* w = mc_windowForDocument(d);
    w->close();
    settle(10);
    d = new MCDocument;
    ASSERT_TRUE(d->setMovieWithFilename(QString::fromStdString(grey320())));
    auto* window = new MCDocumentWindow(d);
    window->show();
    settle(30);
    EXPECT_FALSE(window->canvas()->hasWelcome());
    ASSERT_FALSE(window->canvas()->picture().isNull());
    EXPECT_EQ(window->canvas()->picture().size(), QSize(320, 240));
    const QImage shot = window->canvas()->grab().toImage();
    EXPECT_NEAR(shot.pixelColor(shot.width() / 2, shot.height() / 3).green(), 128, 10);
    EXPECT_TRUE(window->hudView()->isVisible());
    delete window;
    delete d;
}

TEST_F(Window, DropsOpenOneMovieAndRefuseEverythingElse) {
    Opened empty = openDocument();
    const QString movie = QString::fromStdString(grey320());
    // A file manager's drag carries the file and its text: the file decides.
    QMimeData fromFileManager;
    fromFileManager.setUrls({QUrl::fromLocalFile(movie)});
    fromFileManager.setText(movie);
    EXPECT_EQ(empty.canvas->dropActionForData(&fromFileManager), Qt::LinkAction);
    // Two files, plain text, and a file that is no movie are refused and change nothing.
    QMimeData two;
    two.setUrls({QUrl::fromLocalFile(movie), QUrl::fromLocalFile(movie)});
    QMimeData text;
    text.setText(QStringLiteral("no effect has this name"));
    const QString notAMovie = QString::fromStdString(tarvix_test::scratchDir()) + "/notes.mov";
    {
        QFile f(notAMovie);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("this is not a movie");
    }
    QMimeData bad;
    bad.setUrls({QUrl::fromLocalFile(notAMovie)});
    for (QMimeData* refused : {&two, &text}) {
        EXPECT_EQ(empty.canvas->dropActionForData(refused), Qt::IgnoreAction);
        EXPECT_FALSE(empty.canvas->performDrop(refused, QPointF(100, 100)));
    }
    // A file named as a movie is taken, so that its drop can say why it does not open.
    EXPECT_EQ(empty.canvas->dropActionForData(&bad), Qt::LinkAction);
    EXPECT_FALSE(empty.canvas->performDrop(&bad, QPointF(100, 100)));
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "errorAlert" && w->isVisible()) w->close();
    EXPECT_FALSE(empty.document->hasMovie());

    // Through a real drop event: the empty document takes the movie.
    QDropEvent drop(QPointF(200, 150), Qt::CopyAction | Qt::LinkAction, &fromFileManager, Qt::LeftButton, Qt::NoModifier);
    // (Delivered to the widget itself: the application routes drops only during a real drag.)
    static_cast<QObject*>(empty.canvas)->event(&drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_TRUE(empty.document->hasMovie());
    EXPECT_EQ(empty.document->inputMoviePath(), movie);

    // On a document with a movie it becomes a movie effect (compose mode).
    EXPECT_TRUE(empty.canvas->performDrop(&fromFileManager, QPointF(100, 100)));
    ASSERT_EQ(empty.document->compositions().size(), 1u);
    EXPECT_EQ(empty.document->compositions()[0]->rendererName(), QStringLiteral("Movie"));
    EXPECT_TRUE(empty.document->isInComposeMode());
}

TEST_F(Window, AMovieWithoutPicturesIsRefused) {
    Opened o = openDocument();
    const std::string sound = tarvix_test::ffmpegFixture("ui_sound_only.m4a", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac");
    QString error;
    EXPECT_FALSE(o.document->setMovieWithFilename(QString::fromStdString(sound), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(o.document->hasMovie());
    EXPECT_EQ(o.canvas->canvasGeometry().displayScale(), 1.0);
    o.canvas->grab();  // paints without a picture
}

TEST_F(Window, ClosingMidTrackingStopsTheRunAndLeavesNoThread) {
    Opened o = openDocument(movie320());
    settle(100);
    const int threadsBefore = threadCount();
    MCDocument* d = o.document;
    d->setMode(MCTrackMode);
    for (QPoint p : {QPoint(100, 100), QPoint(250, 200), QPoint(350, 120)}) {
        QTest::mouseDClick(o.canvas, Qt::LeftButton, Qt::NoModifier, p);
        settle(2);
    }
    QPointer<MCDocument> guard(d);
    o.window->action(QStringLiteral("trackProbes:"))->trigger();
    ASSERT_TRUE(d->isRunningLongOperation());
    settle(20);
    EXPECT_TRUE(o.window->progressSheet() && o.window->progressSheet()->isVisible());
    SaveAnswer dontSave(MCDocumentWindow::SaveChoice::DontSave);
    o.window->close();
    EXPECT_TRUE(waitForEvents("the document to close and its threads to end", [&] { return guard.isNull() && threadCount() <= threadsBefore; },
                              [&] {
                                  return std::string(guard ? "the document open, " : "the document closed, ") + std::to_string(threadCount()) +
                                         " threads, " + std::to_string(threadsBefore) + " before the run";
                              }));
}

TEST_F(Window, ClosingTheLastWindowClosesTheSharedWindows) {
    closeAll();
    Opened o = openDocument(movie320());
    QWidget& inspector = MCInspectorController::sharedInspectorController();
    MCSharedWindows::shared().showInspector();
    EXPECT_TRUE(inspector.isVisible());
    Opened second = openDocument();
    SaveAnswer dontSave(MCDocumentWindow::SaveChoice::DontSave);
    second.window->close();
    settle(10);
    EXPECT_TRUE(inspector.isVisible());  // one document is still open
    o.window->close();
    settle(10);
    EXPECT_FALSE(inspector.isVisible());
}

TEST_F(Window, HelpShowsOurDocumentsInItsOwnWindow) {
    app();
    // No desktop handler at all: our documents show anyway.
    std::vector<QUrl> handed;
    mc_setUrlOpener([&](const QUrl& url) {
        handed.push_back(url);
        return false;
    });
    MCHelpWindow& help = MCHelpWindow::shared();
    const struct {
        bool (*action)();
        const char* file;
        const char* text;
    } documents[] = {
        {mc_showHelp, "QuickRef.html", "Tarvix Quick Reference"},
        {mc_showManual, "UserGuide.html", "Selection masks"},
        {mc_showReleaseNotes, "ReleaseNotes.html", "Release Notes"},
        {mc_showFAQs, "QuickRef.html", "Questions"},
    };
    for (const auto& d : documents) {
        EXPECT_TRUE(d.action()) << d.file;
        EXPECT_TRUE(help.isVisible());
        EXPECT_EQ(help.currentDocument(), QString::fromLatin1(d.file));
        EXPECT_TRUE(help.browser()->toPlainText().contains(QString::fromUtf8(d.text))) << d.file;
        EXPECT_EQ(help.contents()->currentItem()->data(Qt::UserRole).toString(), QString::fromLatin1(d.file));
    }
    EXPECT_TRUE(handed.empty());
    // The quick reference lists Home and End; the release notes promise no update checks.
    ASSERT_TRUE(mc_showHelp());
    const QString keys = help.browser()->toPlainText();
    EXPECT_TRUE(keys.contains("Home") && keys.contains("End")) << keys.toStdString();
    ASSERT_TRUE(mc_showReleaseNotes());
    EXPECT_FALSE(help.browser()->toPlainText().contains("automatic update", Qt::CaseInsensitive));
    ASSERT_TRUE(mc_showHelp());
    // Links between our documents stay in the window, and Back returns.
    emit help.browser()->anchorClicked(QUrl(QStringLiteral("UserGuide.html#masks")));
    EXPECT_EQ(help.currentDocument(), QStringLiteral("UserGuide.html"));
    auto* back = help.findChild<QToolButton*>(QStringLiteral("helpBack"));
    ASSERT_TRUE(back && back->isEnabled());
    back->click();
    EXPECT_EQ(help.currentDocument(), QStringLiteral("QuickRef.html"));
    EXPECT_TRUE(handed.empty());

    // A web or mail address the desktop cannot open is named in a message.
    auto alertText = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == QStringLiteral("urlNotOpenedAlert") && box->isVisible()) {
                const QString text = box->text() + QLatin1Char('\n') + box->informativeText();
                box->close();
                return text;
            }
        return QString();
    };
    emit help.browser()->anchorClicked(QUrl(QStringLiteral("https://example.org/tarvix")));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(alertText().contains(QStringLiteral("https://example.org/tarvix")));
    EXPECT_EQ(help.currentDocument(), QStringLiteral("QuickRef.html"));  // the page stays
    EXPECT_FALSE(mc_sendFeedback());
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1].scheme(), QStringLiteral("mailto"));
    const QString mail = alertText();
    EXPECT_TRUE(mail.contains(QStringLiteral("support@tarvix.org"))) << mail.toStdString();
    EXPECT_TRUE(mail.contains(QStringLiteral("Tarvix "))) << mail.toStdString();  // the subject
    // A desktop that takes the address shows nothing more.
    mc_setUrlOpener([&](const QUrl& url) {
        handed.push_back(url);
        return true;
    });
    EXPECT_TRUE(mc_sendFeedback());
    EXPECT_TRUE(alertText().isEmpty());
    EXPECT_TRUE(handed.back().toString(QUrl::FullyEncoded).contains(QStringLiteral("subject=Tarvix%20")));
    // The acknowledgments window is made once and shows our text.
    QWidget* ack = mc_showAcknowledgments();
    EXPECT_EQ(mc_showAcknowledgments(), ack);
    ack->close();
    // Ctrl+W closes the help window, as it closes a document's.
    ASSERT_TRUE(mc_showHelp());
    QApplication::setActiveWindow(&help);
    ASSERT_TRUE(waitForEvents("the help window to be active", [&] { return help.isActiveWindow(); }, shownWindows));
    QTest::keyClick(help.browser(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(help.isVisible());
    help.close();
    mc_setUrlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); });
}

// Help ▸ User Guide on the Web asks first; OK hands the guide's address to the desktop, which
// names it in a message when it cannot open it; Cancel hands nothing over.
TEST_F(Window, UserGuideOnTheWebAsksThenHandsTheAddressOver) {
    Opened o = openDocument();
    const QUrl guide(plat::localizedText("userguide_url"));
    ASSERT_TRUE(guide.isValid() && guide.scheme() == "https") << guide.toString().toStdString();
    auto visibleBox = [](const char* name) -> QMessageBox* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == QLatin1String(name) && box->isVisible()) return box;
        return nullptr;
    };
    const struct {
        const char* button;
        bool desktopOpens;
        size_t handed;
        bool told;
    } cases[] = {{"okButton", true, 1, false}, {"cancelButton", true, 0, false}, {"okButton", false, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.button) + (c.desktopOpens ? " with a browser" : " without a browser"));
        std::vector<QUrl> handed;
        mc_setUrlOpener([&](const QUrl& url) {
            handed.push_back(url);
            return c.desktopOpens;
        });
        o.window->validateActions();
        QAction* get = o.window->action(QStringLiteral("getUserGuide:"));
        ASSERT_TRUE(get && get->isEnabled());
        get->trigger();
        QMessageBox* alert = nullptr;
        ASSERT_TRUE(waitForEvents("the alert asking first", [&] { return (alert = visibleBox("userGuideAlert")) != nullptr; }, shownWindows));
        EXPECT_EQ(alert->text(), plat::localizedText("userguide_alert_title"));
        EXPECT_EQ(alert->informativeText(), plat::localizedText("userguide_alert_msg"));
        EXPECT_EQ(alert->icon(), QMessageBox::Information);
        QTest::mouseClick(alert->findChild<QPushButton*>(c.button), Qt::LeftButton);
        EXPECT_TRUE(waitForEvents(c.told ? "the address handed over and the message that it did not open" : "the answer to be taken",
                                  [&] { return handed.size() == c.handed && (!c.told || visibleBox("urlNotOpenedAlert")); },
                                  [&] { return std::to_string(handed.size()) + " addresses handed over, " + shownWindows(); }));
        ASSERT_EQ(handed.size(), c.handed);
        if (c.handed) {
            EXPECT_EQ(handed.front(), guide);
        }
        QMessageBox* told = visibleBox("urlNotOpenedAlert");
        EXPECT_EQ(told != nullptr, c.told);
        if (told) {
            EXPECT_TRUE(told->text().contains(guide.toString())) << told->text().toStdString();
            told->done(0);
        }
    }
    mc_setUrlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); });
}

// An exported movie goes to the desktop's program for movies; without one a message says that
// the movie is exported and where it is.
TEST_F(Window, AnExportedMovieWithNoProgramToOpenItIsNamedInAMessage) {
    Opened o = openDocument(grey320());
    const QString movie = QString::fromStdString(tarvix_test::scratchDir()) + "/exported.mov";
    for (bool desktopOpens : {true, false}) {
        SCOPED_TRACE(desktopOpens ? "with a player" : "without a player");
        std::vector<QUrl> handed;
        mc_setUrlOpener([&](const QUrl& url) {
            handed.push_back(url);
            return desktopOpens;
        });
        EXPECT_EQ(mc_openExportedMovie(movie), desktopOpens);
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed.front(), QUrl::fromLocalFile(movie));
        QMessageBox* told = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == "exportedMovieAlert" && box->isVisible()) told = box;
        EXPECT_EQ(told != nullptr, !desktopOpens);
        if (!told) continue;
        const QString said = told->text() + " " + told->informativeText();
        EXPECT_TRUE(said.contains("exported.mov") && said.contains(QFileInfo(movie).absolutePath())) << said.toStdString();
        EXPECT_EQ(told->parentWidget(), o.window);  // on the document's window, not lost behind it
        told->done(0);
    }
    mc_setUrlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); });
}

// A window 640 pixels wide shows every tool of every mode: nothing goes into the tool bar's
// overflow menu.
TEST_F(Window, ToolBarFitsA640PixelWindowInEveryMode) {
    Opened o = openDocument(movie320());
    o.window->resize(640, o.window->height());
    ASSERT_TRUE(waitForEvents("the window to be 640 pixels wide", [&] { return o.window->width() == 640; },
                              [&] { return "the window " + std::to_string(o.window->width()) + " wide"; }));
    auto* tools = o.window->findChild<QToolBar*>(QStringLiteral("modesToolBar"));
    ASSERT_TRUE(tools);
    for (int mode : {MCFocusMode, MCTrackMode, MCComposeMode, MCStabilizeMode, MCRetimingMode}) {
        SCOPED_TRACE(mode);
        o.document->setMode(mode);
        o.window->validateActions();
        tools->layout()->activate();
        settle(5);
        auto* more = tools->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
        EXPECT_TRUE(!more || !more->isVisible());
        for (QAction* a : tools->actions())
            if (a->isVisible() && !a->isSeparator()) {
                QWidget* button = tools->widgetForAction(a);
                EXPECT_TRUE(button && button->isVisible()) << a->text().toStdString();
            }
    }
}

// Every menu of the document window, and the start-up window's buttons, give each mnemonic
// letter once, whatever the menus show at the moment (undo titles, play or pause, submenus).
TEST_F(Window, MnemonicsAreUniqueInEveryMenu) {
    auto& defaults = plat::UserDefaults::standard();
    defaults.setValue(QLatin1String(MCDocumentWindow::kShowDebugMenuKey), true);
    Opened o = openDocument(movie320());
    defaults.removeValue(QLatin1String(MCDocumentWindow::kShowDebugMenuKey));
    o.document->setCropped(true);  // an undo title in the Edit menu
    auto mnemonic = [](const QString& text) -> QChar {
        for (qsizetype i = 0; i + 1 < text.size(); ++i) {
            if (text[i] != '&') continue;
            if (text[i + 1] == '&') {
                ++i;
                continue;
            }
            return text[i + 1].toLower();
        }
        return {};
    };
    auto expectUnique = [&](const QString& where, const QStringList& texts) {
        QHash<QChar, QString> seen;
        for (const QString& text : texts) {
            const QChar m = mnemonic(text);
            if (m.isNull()) continue;
            EXPECT_FALSE(seen.contains(m)) << where.toStdString() << ": \"" << text.toStdString() << "\" and \""
                                           << seen.value(m).toStdString() << "\" share " << QString(m).toStdString();
            seen.insert(m, text);
        }
    };
    std::function<void(QMenu*)> walk = [&](QMenu* menu) {
        emit menu->aboutToShow();  // fills the menus made as they open
        QStringList texts;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator() || !a->isVisible()) continue;
            texts << a->text();
            if (a->menu()) walk(a->menu());
        }
        EXPECT_FALSE(texts.isEmpty()) << menu->title().toStdString();
        expectUnique(menu->title(), texts);
    };
    for (bool playing : {false, true}) {
        if (playing) o.document->play();
        o.window->validateActions();
        QStringList titles;
        for (QAction* a : o.window->menuBar()->actions()) {
            titles << a->text();
            if (a->menu()) walk(a->menu());
        }
        EXPECT_TRUE(titles.contains("&Debug"));
        expectUnique("menu bar", titles);
    }
    if (o.document->isPlaying()) o.document->play();  // pauses
    // The scene-break command keeps its key whether it defines a break or removes one.
    o.document->nextFrame();
    for (bool defined : {false, true}) {
        ASSERT_EQ(o.document->hasSceneBreakAtCurrentTime(), defined);
        o.window->validateActions();
        const QString text = o.window->action(QStringLiteral("toggleSceneBreak:"))->text();
        EXPECT_EQ(mnemonic(text), QChar('b')) << text.toStdString();
        if (!defined) {
            ASSERT_TRUE(o.document->toggleSceneBreak());
        }
    }
    QWidget* startup = mc_showStartupWindow();
    QStringList buttons;
    for (QAbstractButton* b : startup->findChildren<QAbstractButton*>()) buttons << b->text();
    expectUnique("start-up window", buttons);
    startup->close();
}

TEST_F(Window, PreferencesApplyAtOnce) {
    app();
    auto& controller = MCApplicationController::sharedAppController();
    QWidget* prefs = mc_showPreferences();
    auto* folder = prefs->findChild<QComboBox*>(QStringLiteral("outputFolderChoice"));
    ASSERT_TRUE(folder);
    folder->setCurrentIndex(folder->findData(0));
    EXPECT_EQ(controller.outputFolderChoice(), 0);
    folder->setCurrentIndex(folder->findData(1));
    EXPECT_EQ(controller.outputFolderChoice(), 1);
    // This build never looks for updates: nothing offers to.
    for (QCheckBox* box : prefs->findChildren<QCheckBox*>()) EXPECT_FALSE(box->text().contains("update", Qt::CaseInsensitive));

    // A new selection colour shows on the selected probe at the next paint.
    Opened o = openDocument(grey320());
    o.document->setMode(MCTrackMode);
    o.canvas->hideHelpMessage();
    QTest::mouseDClick(o.canvas, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    controller.setSelectionColor(QColor(0, 255, 0));
    QColor fill = o.canvas->grab().toImage().pixelColor(200, 150);
    EXPECT_GT(fill.green(), 180);
    EXPECT_LT(fill.red(), 90);
    controller.setSelectionColor(QColor::fromRgbF(1, 0, 1, 1));
    // With one of its lists open, Escape closes the list only.
    for (QComboBox* list : prefs->findChildren<QComboBox*>()) {
        SCOPED_TRACE(list->objectName().toStdString());
        ASSERT_EQ(mc_showPreferences(), prefs);
        QApplication::setActiveWindow(prefs);
        ASSERT_TRUE(waitForEvents("Preferences to be active", [&] { return prefs->isActiveWindow(); }, shownWindows));
        QTest::mouseClick(list, Qt::LeftButton);
        ASSERT_TRUE(waitForEvents("the list to open", [&] { return list->view()->isVisible(); }, shownWindows));
        // The key goes where the desktop sends it: to the open list.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_TRUE(waitForEvents("the list to close", [&] { return !list->view()->isVisible(); }, shownWindows));
        EXPECT_TRUE(prefs->isVisible());
    }
    // Escape and Ctrl+W close it, as they close the desktop's other small windows.
    for (const QKeyCombination key : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W)}) {
        ASSERT_EQ(mc_showPreferences(), prefs);
        QApplication::setActiveWindow(prefs);
        ASSERT_TRUE(waitForEvents("the preferences window to be active", [&] { return prefs->isActiveWindow(); }, shownWindows));
        QTest::keyClick(folder, key.key(), key.keyboardModifiers());
        EXPECT_FALSE(prefs->isVisible()) << QKeySequence(key).toString().toStdString();
    }
    EXPECT_TRUE(o.window->isVisible());  // the document's window stays
    prefs->close();
}

// The empty document's canvas greets the user; the start-up window only offers ways to start,
// and goes away once a document is opened, whichever way.
TEST_F(Window, StartupWindowClosesOnceADocumentIsOpenedByAnyPath) {
    app();
    auto& controller = MCApplicationController::sharedAppController();
    const QString welcome = plat::localizedText("welcome_message");
    {
        Opened o = openDocument();  // the empty document of the start
        QPointer<QWidget> startup = mc_showStartupWindow();
        for (QLabel* label : startup->findChildren<QLabel*>()) EXPECT_NE(label->text(), welcome);
        EXPECT_NE(startup->windowTitle(), welcome);
        EXPECT_NE(startup->findChild<QPushButton*>(QStringLiteral("openMovieButton")), nullptr);
        EXPECT_NE(startup->findChild<QPushButton*>(QStringLiteral("userGuideButton")), nullptr);
        // A movie taken by the empty document, as from the command line or a drop.
        QString error;
        ASSERT_TRUE(controller.openFile(QString::fromStdString(grey320()), &error)) << error.toStdString();
        EXPECT_TRUE(o.document->hasMovie());
        EXPECT_TRUE(waitForEvents("the start-up window to go", [&] { return !startup || !startup->isVisible(); }, shownWindows));
    }
    // A saved document from File > Open Recent.
    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("recent.magnet"));
    {
        MCDocument saved;
        QString error;
        ASSERT_TRUE(saved.setMovieWithFilename(QString::fromStdString(grey320()), &error));
        ASSERT_TRUE(saved.saveDocumentAs(package, false, &error)) << error.toStdString();
    }
    controller.noteNewRecentDocument(package);
    Opened empty = openDocument();
    QPointer<QWidget> startup = mc_showStartupWindow();
    ASSERT_TRUE(startup && startup->isVisible());
    auto* recent = empty.window->findChild<QMenu*>(QStringLiteral("openRecentMenu"));
    ASSERT_NE(recent, nullptr);
    emit recent->aboutToShow();
    QAction* entry = nullptr;
    for (QAction* a : recent->actions())
        if (a->text() == QStringLiteral("recent.magnet")) entry = a;
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    EXPECT_TRUE(waitForEvents("the start-up window to go", [&] { return !startup || !startup->isVisible(); }, shownWindows));
    controller.clearRecentDocuments();
}

TEST_F(Window, TimelineMarksTheFramesNotAnalysedInStabiliseMode) {
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    MCTimeLine2* bar = o.window->timeLine();
    d->setMode(MCStabilizeMode);
    d->setStabilized(true);
    // Nothing analysed yet: one bar over the whole output, widened at both ends.
    auto bars = bar->zoneBars();
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].x0, 5 - 2);
    EXPECT_EQ(bars[0].x1, std::round(bar->width() - 6.0) + 2);
    // The analysis runs behind the progress sheet; afterwards no frame is left unmarked.
    bool finished = false;
    ASSERT_TRUE(d->stabilizeMovie([&] { finished = true; }));
    EXPECT_TRUE(d->isRunningLongOperation());
    ASSERT_TRUE(waitForEvents("the analysis to finish", [&] { return finished; }, [&] {
        return std::string(d->isRunningLongOperation() ? "the analysis runs, " : "the analysis not running, ") + shownWindows();
    }));
    EXPECT_TRUE(bar->zoneBars().empty());
    // The stabilised picture is shown.
    settle(20);
    EXPECT_FALSE(o.canvas->picture().isNull());
    // In manual mode nothing but the scene breaks and the knob.
    d->stabilizer()->setStabilizationMode(1);
    EXPECT_TRUE(bar->zoneBars().empty());
}

namespace {
// What the capture window shows, for a wait's failure.
std::string captureState() {
    MCCaptureWindow* w = MCCaptureWindow::current();
    if (!w || !w->isVisible()) return "no capture window shown";
    return "the status \"" + w->statusLabel()->text().toStdString() + "\", " + (w->isRecording() ? "recording" : "not recording") +
           ", Record " + (w->recordButton()->isEnabled() ? "on" : "off") + ", Stop " + (w->stopButton()->isEnabled() ? "on" : "off") +
           (w->previewLabel()->pixmap().isNull() ? ", no picture" : ", a picture");
}

// The whole seconds the capture window counts (-1 while it counts none).
int countedSeconds(const MCCaptureWindow* w) {
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("(\\d+) s$")).match(w->statusLabel()->text());
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Triggers `record` and runs `step` on the capture window, every 10 ms while it shows, until it
// has gone (it runs its own event loop meanwhile).  A window that stays past the wait limit
// fails the test, saying what it showed, and is closed.
void captureWith(QAction* record, const std::string& awaited, const std::function<void(MCCaptureWindow*)>& step) {
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&step] {
        if (MCCaptureWindow* w = MCCaptureWindow::current(); w && w->isVisible()) step(w);
    });
    look.start(10);
    modalWait(awaited, [record] { record->trigger(); }, captureState);
}

// Ends the capture window with a failure that says what it shows.
void failCapture(MCCaptureWindow* w, const std::string& what) {
    ADD_FAILURE() << what << ": " << captureState();
    w->closeButton()->click();
}
}  // namespace

// File > Record Movie: the capture window, its errors, and the question once a movie was
// recorded.  No camera here: a missing device, then FFmpeg's virtual input in its place.
TEST_F(Window, RecordMovieShowsTheCaptureWindowAndAsksOnceAMovieWasRecorded) {
    VellicapController* controller = VellicapController::sharedController();
    struct RestoreDevice {
        VellicapController* controller;
        const std::string device = controller->device();
        ~RestoreDevice() { controller->setDevice(device); }
    } restore{controller};
    Opened o = openDocument();
    QAction* record = o.window->action(QStringLiteral("captureVideo:"));
    ASSERT_NE(record, nullptr);
    o.window->validateActions();
    ASSERT_TRUE(record->isEnabled());

    // No camera where the environment setting points: the window says so at once, names the
    // setting as where the path came from, and cannot record; closing it changes nothing and
    // says nothing more, as no recording could start.
    const std::string noCamera = tarvix_test::scratchDir() + "/no-such-camera";
    struct RestoreVariable {
        const QByteArray value = qgetenv(VellicapController::kDeviceVariable);
        const bool set = qEnvironmentVariableIsSet(VellicapController::kDeviceVariable);
        ~RestoreVariable() {
            if (set) qputenv(VellicapController::kDeviceVariable, value);
            else qunsetenv(VellicapController::kDeviceVariable);
        }
    } restoreVariable;
    qputenv(VellicapController::kDeviceVariable, QByteArray::fromStdString(noCamera));
    controller->setDevice(noCamera);
    QString status;
    bool recordEnabled = true;
    captureWith(record, "the capture window to say there is no camera", [&](MCCaptureWindow* w) {
        status = w->statusLabel()->text();
        recordEnabled = w->recordButton()->isEnabled();
        w->closeButton()->click();
    });
    EXPECT_TRUE(status.startsWith(QString::fromStdString("No camera was found: " + noCamera + " does not exist. "))) << status.toStdString();
    EXPECT_TRUE(status.contains(QString::fromStdString("The environment setting TARVIX_CAPTURE_DEVICE names " + noCamera)))
        << status.toStdString();
    EXPECT_FALSE(status.contains("Connect a camera")) << status.toStdString();
    EXPECT_FALSE(recordEnabled);
    EXPECT_FALSE(o.document->hasMovie());
    EXPECT_FALSE(o.window->captureDoneSheet());
    EXPECT_FALSE(o.canvas->helpText().contains(plat::localizedText("capture_none_msg"))) << o.canvas->helpText().toStdString();
    // Without the setting, the default device is named as the default (its text only: no test
    // looks at the machine's devices).
    qunsetenv(VellicapController::kDeviceVariable);
    const QString byDefault = MCCaptureWindow::noCameraText(VellicapController::kDefaultDevice, "/dev/video0 does not exist");
    EXPECT_TRUE(byDefault.startsWith("No camera was found: /dev/video0 does not exist. /dev/video0 is where a camera is looked "
                                     "for when the environment setting TARVIX_CAPTURE_DEVICE is not set"))
        << byDefault.toStdString();

    // A source that cannot be opened: the window says why and offers Record again.
    controller->setDevice("lavfi:no_such_source");
    bool pressed = false;
    captureWith(record, "the capture window to offer Record again", [&](MCCaptureWindow* w) {
        if (!std::exchange(pressed, true)) return w->recordButton()->click();
        if (w->isRecording() || !w->recordButton()->isEnabled()) return;
        status = w->statusLabel()->text();
        w->closeButton()->click();
    });
    EXPECT_TRUE(status.contains(QStringLiteral("Nothing was recorded: lavfi:no_such_source"))) << status.toStdString();
    EXPECT_FALSE(o.document->hasMovie());
    EXPECT_FALSE(o.window->captureDoneSheet());
    EXPECT_TRUE(o.canvas->helpText().startsWith(plat::localizedText("capture_none_msg"))) << o.canvas->helpText().toStdString();

    // A live source: Record, then Stop once it has recorded a second, which the window counts
    // from the camera's first picture however long the busy machine takes to start it; the
    // window closes once the recording has ended with its movie, which holds at least the
    // seconds counted.  Declining the question leaves the document empty, accepting it makes the
    // recording the document's movie.
    controller->setDevice("lavfi:testsrc2=size=160x120:rate=25,format=yuyv422,realtime");
    for (const bool accept : {false, true}) {
        QImage preview;
        int counted = -1;  // the most the window counted
        enum { Start, Recording, Stopped } phase = Start;
        captureWith(record, "the capture window to count a second and close once stopped", [&](MCCaptureWindow* w) {
            switch (phase) {
            case Start:
                phase = Recording;
                return w->recordButton()->click();
            case Recording:
                if (!w->isRecording()) return failCapture(w, "the recording ended before Stop");
                counted = std::max(counted, countedSeconds(w));
                if (countedSeconds(w) >= 1 && w->stopButton()->isEnabled()) {
                    preview = w->previewLabel()->pixmap().toImage();  // what the camera sends
                    phase = Stopped;
                    w->stopButton()->click();
                }
                return;
            case Stopped:
                if (!w->isRecording()) return failCapture(w, "the recording ended without its movie");
            }
        });
        ASSERT_TRUE(controller->didRecordMovie()) << controller->lastError();
        {
            auto recorded = plat::Movie::open(controller->moviePath());
            ASSERT_TRUE(recorded);
            const double seconds = double(recorded->duration()) / recorded->timeScale();
            EXPECT_GE(counted, 1);
            EXPECT_GE(seconds, counted) << "the window counted " << counted << " s of a movie of " << seconds << " s";
        }
        ASSERT_FALSE(preview.isNull());
        EXPECT_GT(QColor(preview.pixel(preview.width() / 4, preview.height() / 4)).value(), 20);  // a picture, not the black box
        QPointer<QMessageBox> sheet = o.window->captureDoneSheet();
        ASSERT_TRUE(sheet && sheet->isVisible());
        EXPECT_EQ(sheet->text(), plat::localizedText("capture_done_title"));
        EXPECT_EQ(sheet->informativeText(), plat::localizedText("capture_done_msg"));
        sheet->button(accept ? QMessageBox::Ok : QMessageBox::Cancel)->click();
        EXPECT_TRUE(waitForEvents("the question to close", [&] { return !sheet; }, shownWindows));
        EXPECT_EQ(o.document->hasMovie(), accept);
        for (QWidget* w : QApplication::topLevelWidgets())  // says why, should opening the recording fail
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->objectName() != QStringLiteral("captureDoneSheet"))
                ADD_FAILURE() << box->text().toStdString() << " " << box->informativeText().toStdString();
        if (!accept) std::remove(controller->moviePath().c_str());
    }
    EXPECT_EQ(o.document->inputMoviePath().toStdString(), controller->moviePath());
    // The movie holds what was recorded, however long the busy machine took to stop it.
    EXPECT_GT(controller->recordedPictures(), 0);
    EXPECT_EQ(o.document->tracker()->movie()->frameCount(), uint32_t(controller->recordedPictures()));
    o.window->validateActions();
    EXPECT_FALSE(record->isEnabled());  // the document has its movie
    std::remove(controller->moviePath().c_str());
}

// The debug menu is in the windows opened while its setting is on, with its commands in the
// order they belong; the examples of the Help menu are there.
TEST_F(Window, DebugMenuAndExamplesAreReachable) {
    auto& defaults = plat::UserDefaults::standard();
    {
        Opened plain = openDocument();
        EXPECT_EQ(plain.window->findChild<QMenu*>(QStringLiteral("debugMenu")), nullptr);
        EXPECT_EQ(plain.window->action(QStringLiteral("saveBadgesToDesktop:")), nullptr);
        plain.window->close();
    }
    defaults.setValue(QLatin1String(MCDocumentWindow::kShowDebugMenuKey), true);
    Opened o = openDocument();
    defaults.removeValue(QLatin1String(MCDocumentWindow::kShowDebugMenuKey));
    auto* debug = o.window->findChild<QMenu*>(QStringLiteral("debugMenu"));
    ASSERT_NE(debug, nullptr);
    QStringList titles;
    for (QAction* a : debug->actions()) titles << a->text().remove(QLatin1Char('&'));
    EXPECT_EQ(titles, QStringList({QStringLiteral("Save Badges to Desktop"), QStringLiteral("Show Log Filters")}));
    o.window->validateActions();
    o.window->action(QStringLiteral("showLogFilters:"))->trigger();
    EXPECT_TRUE(EXLogFilterWindowController::shared()->window()->isVisible());
    EXLogFilterWindowController::shared()->window()->close();
    EXPECT_TRUE(o.window->action(QStringLiteral("saveBadgesToDesktop:"))->isEnabled());

    auto* examples = o.window->findChild<QMenu*>(QStringLiteral("examplesMenu"));
    ASSERT_NE(examples, nullptr);
    ASSERT_EQ(examples->actions().size(), mc_exampleNames().size());
    // Made beside the user's compositions, the application's name not repeated.
    EXPECT_TRUE(mc_examplesFolder().endsWith(QStringLiteral("/Tarvix/Examples"))) << mc_examplesFolder().toStdString();
    EXPECT_FALSE(mc_examplesFolder().contains(QStringLiteral("Tarvix/Tarvix")));
    EXPECT_EQ(examples->actions().first()->text(), mc_exampleNames().first());
    // The help menu's own documents come first.
    EXPECT_NE(o.window->action(QStringLiteral("showManual:")), nullptr);
}

// The example made on first use opens with a probe tracked on its ball, a blur that follows the
// probe and a speed curve that slows the middle.
TEST_F(Window, ExampleIsMadeOnFirstUseAndOpensWithProbeEffectAndSpeedCurve) {
    app();
    QTemporaryDir folder;
    QString error;
    const QString name = mc_exampleNames().first();
    const QString package = mc_examplePackage(name, &error, folder.path());
    ASSERT_FALSE(package.isEmpty()) << error.toStdString();
    EXPECT_EQ(mc_examplePackage(name, &error, folder.path()), package);  // made once
    EXPECT_TRUE(mc_examplePackage(QStringLiteral("No such example"), &error, folder.path()).isEmpty());
    EXPECT_TRUE(error.contains(QStringLiteral("No such example")));

    auto& controller = MCApplicationController::sharedAppController();
    ASSERT_TRUE(controller.openFile(package, &error)) << error.toStdString();
    MCDocument* d = controller.documentController().documents().back();
    ASSERT_TRUE(waitForEvents("the example's movie", [&] { return d->hasMovie(); }, shownWindows));
    ASSERT_EQ(d->tracker()->probes().size(), 1u);
    const auto& probe = d->tracker()->probes().front();
    const auto timebase = d->tracker()->movieTimebase();
    ASSERT_EQ(timebase->timeCount(), 60u);
    // Tracked between its two key frames, on the ball's path (an arc over the picture).
    for (uint32_t k : {15u, 30u, 45u}) {
        const double s = k / 59.0;
        const MCPoint p = probe->trackedPositionAtTimeIndex(k);
        EXPECT_TRUE(probe->isTrackedPositionAtTime(timebase->timeAtIndex(k))) << k;
        EXPECT_NEAR(p.x, 60 + 200 * s, 3.0) << k;
        EXPECT_NEAR(p.y, 80 + 90 * std::sin(s * M_PI), 3.0) << k;
    }
    ASSERT_EQ(d->compositions().size(), 1u);
    EXPECT_EQ(d->compositions().front()->typeName(), QStringLiteral("Blur"));
    const auto linked = d->compositions().front()->linkedProbes();
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked.front(), probe);
    EXPECT_EQ(d->speedWarper()->logSpeedChannel()->keyframeCount(), 3u);
    EXPECT_GT(ex_time_value_to_seconds(d->outputDuration()), ex_time_value_to_seconds(d->inputDuration()) + 0.3);
}
