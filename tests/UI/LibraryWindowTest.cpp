// The effect library window: a double click adds the effect, a drag carries only the effect's
// type name as text (and the canvas turns it into an effect), the import action with its name
// clash choices, and where the window first appears.
#include "UITestSupport.h"
#include "NotFiles.h"

#include "Sources/MCComposition.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/UI/MCCompositionLibraryController.h"
#include "Sources/UI/MCToolWindowPlacement.h"

#include <QAction>
#include <QDir>
#include <QDrag>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QPointer>
#include <QTimer>

#include <memory>

using namespace ui_test;

namespace {

class LibraryWindow : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        // This process's own user folder, emptied, so imports start from a known library.
        const QString data = QString::fromStdString(tarvix_test::scratchDir()) + "/library-window-data";
        QDir(data).removeRecursively();
        MCCompositionLibrary::setDataFolders({data});
        MCCompositionLibrary::sharedCompositionLibrary().reloadCompositions();
    }
    void TearDown() override {
        closeAll();
        MCCompositionLibrary::setDataFolders({});
        MCCompositionLibrary::sharedCompositionLibrary().reloadCompositions();
    }

    static MCCompositionLibraryController& library() { return MCCompositionLibraryController::sharedLibraryController(); }
    static int indexOf(const QString& name) {
        const auto& content = library().collectionView()->content();
        for (int i = 0; i < content.size(); ++i)
            if (content[i].value("name").toString() == name) return i;
        return -1;
    }
    // Runs the event loop until the library window is shown (or hidden); false (the test
    // failed, saying what was shown) when it never was.
    static bool libraryShown(bool shown = true, const std::source_location& where = std::source_location::current()) {
        return waitForEvents(shown ? "the library window to show" : "the library window to hide",
                             [shown] { return MCCompositionLibraryController::exists() && library().isVisible() == shown; },
                             shownWindows, tarvix_test::kStateWait, where);
    }
    static QPoint centreOf(int index) { return library().collectionView()->itemFrame(index).center(); }
    static QStringList names() {
        QStringList n;
        for (const auto& e : MCCompositionLibrary::sharedCompositionLibrary().compositionEntries()) n << e.name;
        return n;
    }

    // Presses on `from` and moves far enough to start a drag; the drag (if any) is kept.
    static std::unique_ptr<QMimeData> dragFrom(QPoint from, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        MCCollectionView* grid = library().collectionView();
        std::unique_ptr<QMimeData> carried;
        grid->setDragRunner([&](QDrag* drag) {
            carried.reset(new QMimeData);
            for (const QString& f : drag->mimeData()->formats()) carried->setData(f, drag->mimeData()->data(f));
            drag->deleteLater();
        });
        QTest::mousePress(grid, Qt::LeftButton, modifiers, from);
        for (int step = 1; step <= 3; ++step) {
            QPointF at = QPointF(from) + QPointF(12.0 * step, 6.0 * step);
            QMouseEvent move(QEvent::MouseMove, at, grid->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, modifiers);
            QApplication::sendEvent(grid, &move);
        }
        QTest::mouseRelease(grid, Qt::LeftButton, modifiers, from + QPoint(36, 18));
        grid->setDragRunner({});
        return carried;
    }

    // Answers the next alert with the button titled `answer`; records the buttons offered.  An
    // alert that does not come fails the test (an alert left unanswered is ended by the wait
    // for its modal loop, in importThroughPanel).
    static void answerAlert(const QString& answer, QStringList* offered) {
        auto* look = new QTimer(qApp);
        auto deadline = std::make_shared<QElapsedTimer>();
        deadline->start();
        QObject::connect(look, &QTimer::timeout, look, [look, deadline, answer, offered] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box && deadline->elapsed() < kStateWaitMs) return;
            look->deleteLater();
            look->stop();
            if (!box) return tarvix_test::failWait("an alert to answer with " + answer.toStdString(), tarvix_test::kStateWait, shownWindows);
            for (QAbstractButton* b : box->buttons()) {
                *offered << b->text();
                if (b->text() == answer) b->click();
            }
        });
        look->start(20);
    }

    // Runs the import panel from the window's button and ends it with `file` (cancels when empty).
    static void importThroughPanel(const QString& file) {
        QTest::mouseClick(library().importButton(), Qt::LeftButton);
        QPointer<QFileDialog> panel = library().findChild<QFileDialog*>(QStringLiteral("importPanel"));
        ASSERT_TRUE(panel);
        if (file.isEmpty()) {
            panel->reject();
        } else {
            panel->selectFile(file);
            // QFileDialog's own accept() checks the choice; an alert may ask about the import.
            modalWait("the import to end", [&] { static_cast<QDialog*>(panel.data())->accept(); });
        }
        // The import (and its alert) is done when the panel has gone.
        ASSERT_TRUE(waitForEvents("the import panel to go", [&] { return panel.isNull(); }, shownWindows));
    }

    // A composition file of our own outside the library (a copy of the built-in "Color").
    static QString ownComposition(const QString& name) {
        const QString folder = QString::fromStdString(tarvix_test::scratchDir()) + "/library-window-import";
        QDir().mkpath(folder);
        const QString path = folder + "/" + name + ".qtz";
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(MCCompositionLibrary::builtInFolder() + "/Color.qtz", path));
        return path;
    }
};

}  // namespace

TEST_F(LibraryWindow, ComposeModeShowsItAndADoubleClickAddsOneEffect) {
    Opened o = openDocument(grey320());
    o.document->setMode(MCComposeMode);
    ASSERT_TRUE(libraryShown());
    // The first show keeps the window inside the screen's available area.
    if (QScreen* screen = library().screen()) {
        EXPECT_TRUE(screen->availableGeometry().contains(library().frameGeometry())) << library().frameGeometry().y();
    }

    const int color = indexOf(QStringLiteral("Color"));
    ASSERT_GE(color, 0);
    const size_t before = o.document->compositions().size();
    // The first click selects the item, the second (the double click) adds the effect.
    QTest::mouseClick(library().collectionView(), Qt::LeftButton, Qt::NoModifier, centreOf(color));
    EXPECT_EQ(o.document->compositions().size(), before);
    QTest::mouseDClick(library().collectionView(), Qt::LeftButton, Qt::NoModifier, centreOf(color));
    ASSERT_TRUE(waitForEvents("the effect to be added", [&] { return o.document->compositions().size() > before; },
                              [&] { return std::to_string(o.document->compositions().size()) + " effects"; }));
    ASSERT_EQ(o.document->compositions().size(), before + 1);
    EXPECT_EQ(o.document->compositions().back()->typeName(), QStringLiteral("Color"));
    EXPECT_EQ(library().collectionView()->selectionIndexes(), QList<int>{color});

    // Two items selected: a double click adds nothing.
    const int other = color == 0 ? 1 : 0;
    QTest::mouseClick(library().collectionView(), Qt::LeftButton, Qt::ControlModifier, centreOf(other));
    library().doubleClick(nullptr);
    EXPECT_EQ(o.document->compositions().size(), before + 1);

    o.document->setMode(MCFocusMode);
    EXPECT_TRUE(libraryShown(false));
    // Window ▸ Effect Library shows it in any mode.
    auto* menuEntry = o.window->findChild<QAction*>(QStringLiteral("showLibrary:"));
    ASSERT_TRUE(menuEntry);
    menuEntry->trigger();
    EXPECT_TRUE(libraryShown());
    library().close();
    o.document->setMode(MCComposeMode);
    EXPECT_TRUE(libraryShown());
    closeAll();
    EXPECT_FALSE(library().isVisible());
}

// A thumbnail is decoded and drawn at the device pixels it is shown at, its badge at its own
// size (not squeezed to the cell) and on whole device pixels: a thumbnail of one-pixel checks,
// of as many pixels as its 90 x 54 points take on the screen, is shown with every check on a
// device pixel of its own, on a screen of one device pixel per point and, once the window is
// moved there, on one of two.
TEST_F(LibraryWindow, ThumbnailsAreDrawnAtTheDevicePixelsShown) {
    auto& shared = MCCompositionLibrary::sharedCompositionLibrary();
    const QString folder = MCCompositionLibrary::userFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::copy(MCCompositionLibrary::builtInFolder() + "/Color.qtz", folder + "/Checks.qtz"));
    bool first = true;
    for (QScreen* screen : QGuiApplication::screens()) {
        const qreal ratio = screen->devicePixelRatio();
        if (!first && ratio == 1) continue;  // one screen of each ratio
        SCOPED_TRACE(screen->name().toStdString());
        QImage checks(int(90 * ratio), int(54 * ratio), QImage::Format_RGB32);
        for (int y = 0; y < checks.height(); ++y)
            for (int x = 0; x < checks.width(); ++x) checks.setPixel(x, y, (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        QFile::remove(folder + "/Checks.png");
        ASSERT_TRUE(checks.save(folder + "/Checks.png", "PNG"));
        if (first) shared.reloadCompositions();  // the ratio may be this screen's already
        first = false;
        library().showWindow();
        ASSERT_TRUE(libraryShown());
        // On that screen, the badges made again for it (moved again should the platform place
        // the window elsewhere first).
        ASSERT_TRUE(waitForEvents(
            "the library on the screen " + screen->name().toStdString(),
            [&] {
                if (library().screen() != screen) library().move(screen->availableGeometry().topLeft());
                return library().screen() == screen && shared.devicePixelRatio() == ratio;
            },
            [&] { return "on " + library().screen()->name().toStdString() + ", badges at " + std::to_string(shared.devicePixelRatio()); }));
        const int index = indexOf(QStringLiteral("Checks"));
        ASSERT_GE(index, 0);
        MCCollectionView* grid = library().collectionView();
        const QImage shot = grid->grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shot.devicePixelRatio(), ratio);
        const QRectF badge = grid->badgeFrame(index);
        EXPECT_EQ(badge.size(), QSizeF(100, 64)) << "the badge is drawn at another size than its own";
        // The thumbnail's device pixels, 90 x 54 points centred in the badge, less a margin of
        // 3 of them for its edges: each differs from the next one across and down, as its
        // checks do.
        const QRect thumbnail =
            QRectF(badge.center() * ratio - QPointF(45, 27) * ratio, QSizeF(90, 54) * ratio).toRect().adjusted(3, 3, -3, -3);
        ASSERT_TRUE(shot.rect().contains(thumbnail));
        int pairs = 0, checked = 0;
        for (int y = thumbnail.top(); y < thumbnail.bottom(); ++y)
            for (int x = thumbnail.left(); x < thumbnail.right(); ++x) {
                const int here = qGray(shot.pixel(x, y));
                pairs += 2;
                checked += (std::abs(here - qGray(shot.pixel(x + 1, y))) > 100) + (std::abs(here - qGray(shot.pixel(x, y + 1))) > 100);
            }
        EXPECT_GT(checked, pairs * 98 / 100) << checked << " of " << pairs << " neighbours differ as the checks do";
    }
    QFile::remove(folder + "/Checks.qtz");
    QFile::remove(folder + "/Checks.png");
}

// Things that are no files in the user's compositions folder, where an effect, its settings or
// its thumbnail should be: Window ▸ Effect Library comes up at once with each effect flagged with
// what stands in the way, and importing one says why it cannot be imported.
TEST_F(LibraryWindow, WhatIsNoFileIsFlaggedAndItsImportSaysWhy) {
    Opened o = openDocument();
    tarvix_test::NotFileMaker maker;
    const QString folder = MCCompositionLibrary::userFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    std::vector<std::pair<QString, QString>> flagged;  // effect, what its message must say
    int row = 0;
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
        ++row;
        for (const char* extension : {".qtz", ".config", ".png"}) {
            const QString name = QStringLiteral("Row%1%2").arg(row).arg(QString(extension).mid(1));
            if (QLatin1String(extension) != QLatin1String(".qtz")) {
                ASSERT_TRUE(QFile::copy(MCCompositionLibrary::builtInFolder() + "/Color.qtz", folder + "/" + name + ".qtz"));
            }
            if (tarvix_test::makeNotAFile(maker, what, (folder + "/" + name + extension).toStdString()))
                flagged.emplace_back(name, QString(what.says) + ",");
        }
    }
    MCCompositionLibrary::sharedCompositionLibrary().reloadCompositions();
    auto* menuEntry = o.window->findChild<QAction*>(QStringLiteral("showLibrary:"));
    ASSERT_TRUE(menuEntry);
    menuEntry->trigger();
    ASSERT_TRUE(libraryShown());
    for (const auto& [name, says] : flagged) {
        SCOPED_TRACE(name.toStdString());
        const int index = indexOf(name);
        ASSERT_GE(index, 0);
        const QString message = library().collectionView()->content().at(index).value("message").toString();
        EXPECT_TRUE(message.contains(says)) << message.toStdString();
    }
    EXPECT_TRUE(library().collectionView()->content().at(indexOf("Color")).value("message").toString().isEmpty());

    row = 0;
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
        SCOPED_TRACE(what.name);
        const QString path = QString::fromStdString(tarvix_test::scratchDir()) + QStringLiteral("/import%1/Imported.qtz").arg(++row);
        if (!tarvix_test::makeNotAFile(maker, what, path.toStdString())) continue;
        library().importPanelEnded(QDialog::Accepted, {path});
        QMessageBox* alert = nullptr;
        ASSERT_TRUE(waitForEvents("the import's alert", [&] { return (alert = findTop<QMessageBox>("errorAlert")) != nullptr; },
                                  shownWindows));
        const QString said = alert->text() + " " + alert->informativeText();
        EXPECT_TRUE(said.contains("Imported.qtz") && said.contains(QString(what.says) + ",")) << said.toStdString();
        alert->done(0);
        ASSERT_TRUE(waitForEvents("the alert to close", [&] { return !findTop<QMessageBox>("errorAlert"); }, shownWindows));
        EXPECT_LT(indexOf("Imported"), 0);
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "the library opened a pipe";
}

TEST_F(LibraryWindow, ADragCarriesOnlyTheTypeNameWhichTheCanvasTurnsIntoAnEffect) {
    Opened o = openDocument(grey320());
    o.document->setMode(MCComposeMode);
    ASSERT_TRUE(libraryShown());
    const int blur = indexOf(QStringLiteral("Blur")), color = indexOf(QStringLiteral("Color"));
    ASSERT_GE(blur, 0);
    ASSERT_GE(color, 0);

    library().collectionView()->setSelectionIndexes({});
    auto carried = dragFrom(centreOf(blur));
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->formats(), QStringList{QStringLiteral("text/plain")});
    EXPECT_EQ(carried->text(), QStringLiteral("Blur"));
    // Dropped on the canvas, it becomes that effect.
    const size_t before = o.document->compositions().size();
    EXPECT_TRUE(o.canvas->performDrop(carried.get(), o.canvas->viewFromWidget(QPointF(o.canvas->rect().center()))));
    ASSERT_EQ(o.document->compositions().size(), before + 1);
    EXPECT_EQ(o.document->compositions().back()->typeName(), QStringLiteral("Blur"));

    // With two items selected nothing is dragged.
    library().collectionView()->setSelectionIndexes({blur, color});
    EXPECT_FALSE(dragFrom(centreOf(color)));
    EXPECT_EQ(library().collectionView()->selectionIndexes().size(), 2);
}

TEST_F(LibraryWindow, ImportOffersTheClashChoicesRenameGivesAUniqueNameAndCancelChangesNothing) {
    Opened o = openDocument();
    o.document->setMode(MCComposeMode);
    ASSERT_TRUE(libraryShown());
    const QString file = ownComposition(QStringLiteral("Glow"));
    const QStringList builtIn = names();

    importThroughPanel({});  // cancelled panel
    EXPECT_EQ(names(), builtIn);

    importThroughPanel(file);
    EXPECT_TRUE(names().contains(QStringLiteral("Glow")));
    EXPECT_GE(indexOf(QStringLiteral("Glow")), 0);  // the grid follows the library

    // The same file again: the clash is asked about; Cancel keeps the library as it was.
    const QStringList once = names();
    QStringList offered;
    answerAlert(QStringLiteral("Cancel"), &offered);
    importThroughPanel(file);
    EXPECT_EQ(offered, (QStringList{"Overwrite", "Rename", "Cancel"}));
    EXPECT_EQ(names(), once);

    answerAlert(QStringLiteral("Rename"), &offered);
    importThroughPanel(file);
    EXPECT_TRUE(names().contains(QStringLiteral("Glow 1")));
    answerAlert(QStringLiteral("Rename"), &offered);
    importThroughPanel(file);
    EXPECT_TRUE(names().contains(QStringLiteral("Glow 2")));
    EXPECT_EQ(names().size(), once.size() + 2);

    // More than one chosen file imports nothing.
    library().importPanelEnded(QDialog::Accepted, {file, file});
    EXPECT_EQ(names().size(), once.size() + 2);
}

// Tool windows stand beside the document window where a side has room (the preferred one first,
// other tool windows avoided), else over the picture in a corner away from the play button and
// time, else in a corner of the screen; always on the screen's available area, and off the
// bars, the display and each other wherever the screen has room.  A window too large for that
// is made smaller down to its minimum; still too large, it covers the least of the display,
// then of the rest.
TEST(ToolWindowPlacement, BesideTheDocumentWindowOrOverThePictureAwayFromTheControls) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize library(300, 150), inspector(300, 400);
    struct Case {
        const char* what;
        QRect document;
        QSize size;
        MCToolWindowSide side;
        QList<QRect> others;
        QRect wanted;
        QSize minimum = {};  // none: the window is never made smaller
        int scrollBar = 0;
    } cases[] = {
        {"library under the window", QRect(100, 100, 800, 600), library, MCToolWindowSide::Below, {},
         QRect(QPoint(100, 716), library)},
        {"inspector right of it, 20 below its top", QRect(100, 200, 800, 600), inspector, MCToolWindowSide::Right, {},
         QRect(QPoint(916, 220), inspector)},
        {"no room right or below: left", QRect(1000, 100, 900, 800), inspector, MCToolWindowSide::Right, {},
         QRect(QPoint(684, 120), inspector)},
        {"another tool window below: right", QRect(100, 100, 800, 600), library, MCToolWindowSide::Below,
         {QRect(100, 716, 500, 200)}, QRect(QPoint(916, 120), library)},
        {"a window sized for a 1080p movie: over the picture, top right", QRect(0, 0, 1920, 1080), library,
         MCToolWindowSide::Below, {}, QRect(QPoint(1920 - 8 - 300, 60 + 8), library)},
        {"the top right taken: top left", QRect(0, 0, 1920, 1080), library, MCToolWindowSide::Below,
         {QRect(1500, 40, 420, 500)}, QRect(QPoint(8, 68), library)},
        {"every side taken or without room: down the preferred side past the other window", QRect(100, 100, 800, 900),
         library, MCToolWindowSide::Right, {QRect(916, 120, 300, 400)}, QRect(QPoint(916, 536), library)},
        {"both top corners taken: beside the inspector", QRect(0, 0, 1920, 1080), library, MCToolWindowSide::Below,
         {QRect(1612, 68, 300, 400), QRect(8, 68, 300, 700)}, QRect(QPoint(1612 - 8 - 300, 68), library)},
        {"too large to clear the display over the picture: a corner of the screen over the bars",
         QRect(0, 0, 1920, 1080), QSize(1000, 1000), MCToolWindowSide::Below, {}, QRect(920, 0, 1000, 1000)},
        {"too large, made smaller: as tall as clears the display, in steps of 8", QRect(0, 0, 1920, 1080),
         QSize(1000, 1000), MCToolWindowSide::Below, {}, QRect(912, 68, 1000, 936), QSize(300, 400)},
        {"taller than the picture, made shorter: wider by its scroll bar", QRect(0, 0, 1920, 1080), QSize(300, 1100),
         MCToolWindowSide::Right, {}, QRect(1920 - 8 - 315, 60, 315, 1020), QSize(300, 200), 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MCToolWindowPlace place;
        place.document = c.document;
        place.available = screen;
        // The canvas below a title, menu and tool bar of 60 points; the display centred 16
        // points above its bottom edge.
        place.picture = c.document.adjusted(0, 60, 0, 0);
        place.keepClear = QRect(place.picture.center().x() - 300, place.picture.bottom() - 16 - 54, 600, 54);
        place.bars = QRect(c.document.topLeft(), QSize(c.document.width(), 60));
        place.others = c.others;
        const QRect r = mc_toolWindowFrame(place, {c.size, c.minimum, c.scrollBar}, c.side);
        EXPECT_EQ(r, c.wanted);
        EXPECT_TRUE(screen.contains(r));
        EXPECT_FALSE(r.intersects(place.keepClear));
        for (const QRect& o : c.others) EXPECT_FALSE(r.intersects(o));
        if (c.size.height() < 1000 || c.minimum.isValid()) {
            EXPECT_FALSE(r.intersects(place.bars));
        }
    }
}

// The inspector, the speed curve and the library over a document window that fills a small
// screen: placed one by one at their whole sizes the last has no free place even at its
// minimum; placed together, the first ones take less, and each has one, no smaller than its
// minimum.
TEST(ToolWindowPlacement, PlacedTogetherTheyShareASmallScreen) {
    MCToolWindowPlace place;
    place.available = place.document = QRect(0, 0, 960, 540);
    place.picture = place.document.adjusted(0, 50, 0, 0);
    place.bars = QRect(0, 0, 960, 50);
    place.keepClear = QRect(180, 460, 600, 54);
    const QList<std::pair<MCToolWindowSizes, MCToolWindowSide>> tools{
        {{QSize(300, 420), QSize(300, 200), 15}, MCToolWindowSide::Right},
        {{QSize(640, 300), QSize(360, 200)}, MCToolWindowSide::Below},
        {{QSize(430, 226), QSize(230, 140)}, MCToolWindowSide::Below},
    };
    MCToolWindowPlace oneByOne = place;
    for (const auto& [sizes, side] : tools) oneByOne.others << mc_toolWindowFrame(oneByOne, sizes, side);
    EXPECT_TRUE(oneByOne.others[2].intersects(oneByOne.others[0]) || oneByOne.others[2].intersects(oneByOne.others[1]))
        << "the screen leaves the last room: nothing to place together";

    const QList<QRect> frames = mc_toolWindowFrames(place, tools);
    ASSERT_EQ(frames.size(), tools.size());
    for (int i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const QRect& r = frames[i];
        EXPECT_TRUE(place.available.contains(r));
        EXPECT_FALSE(r.intersects(place.keepClear));
        EXPECT_FALSE(r.intersects(place.bars));
        for (int j = i + 1; j < frames.size(); ++j) EXPECT_FALSE(r.intersects(frames[j])) << j;
        const MCToolWindowSizes& t = tools[i].first;
        EXPECT_GE(r.width(), t.minimum.width());
        EXPECT_GE(r.height(), t.minimum.height());
        // Less tall than its content, the inspector is wider by its scroll bar.
        EXPECT_LE(r.width() - (r.height() < t.wanted.height() ? t.scrollBar : 0), t.wanted.width());
    }
    // The display leaves no place as tall as the inspector's minimum: nothing to place.
    place.keepClear = QRect(0, 150, 960, 250);
    EXPECT_EQ(mc_toolWindowFrames(place, tools), QList<QRect>());
}

// The library shown in compose mode for a document window that fills the screen (as one sized
// for a 1080p movie does) stays off the display's play button and time.
TEST_F(LibraryWindow, StaysOffTheDisplayOfAWindowThatFillsTheScreen) {
    Opened o = openDocument(grey320());
    const QRect available = o.window->screen()->availableGeometry();
    const QRect before = o.window->geometry();
    o.window->setGeometry(available);
    // The window takes its new size.
    ASSERT_TRUE(waitForEvents("the window to take its new size", [&] { return o.window->geometry() != before; },
                              [] { return std::string("the window as it was"); }));
    QWidget* hud = o.canvas->hudView();
    ASSERT_TRUE(hud && hud->isVisible());
    o.document->setMode(MCComposeMode);
    ASSERT_TRUE(libraryShown());
    // No room under the window: the library cannot hang there.
    ASSERT_GT(o.window->frameGeometry().bottom() + 16 + library().frameGeometry().height(), available.bottom());
    const QRect display(hud->mapToGlobal(QPoint(0, 0)), hud->size());
    EXPECT_FALSE(library().frameGeometry().intersects(display))
        << library().frameGeometry().y() << " " << display.y();
    EXPECT_TRUE(available.contains(library().frameGeometry()));
    // A library moved over the display comes off it at the next show.
    library().move(display.topLeft());
    o.document->setMode(MCTrackMode);
    o.document->setMode(MCComposeMode);
    ASSERT_TRUE(libraryShown());
    EXPECT_FALSE(library().frameGeometry().intersects(display));
}
