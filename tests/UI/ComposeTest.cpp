// Compose mode on the canvas: effects dropped by name and as pictures, their handles picked and
// dragged (one undo step per drag), deleted with the key, and their zones on the timeline.
#include "UITestSupport.h"

#include "Sources/UI/MCDocumentCommands.h"

#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCComposition.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/UI/MCInspectorController.h"
#include "Sources/UI/MCTimeLine2.h"
#include "platform/Bundle.h"
#include "platform/Layer.h"
#include "platform/UndoManager.h"

#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QUrl>

#include <cmath>

using namespace ui_test;

namespace {

class Compose : public ::testing::Test {
protected:
    void TearDown() override { closeAll(); }
};

QPoint rounded(QPointF p) { return QPoint(int(std::lround(p.x())), int(std::lround(p.y()))); }

// Where handle i of the effect is on the canvas, in widget coordinates.
QPoint handleOnCanvas(MCEditorView2* canvas, MCComposition* effect, int i) {
    const auto& h = effect->handleLayers()[size_t(i)];
    return rounded(canvas->widgetFromView(h->convertPointToLayer(h->bounds().center(), nullptr)));
}

void dragTo(MCEditorView2* canvas, QPoint from, QPoint to) {
    QTest::mousePress(canvas, Qt::LeftButton, Qt::NoModifier, from);
    for (int step = 1; step <= 4; ++step) {
        QPointF at = QPointF(from) + QPointF(to - from) * step / 4.0;
        QMouseEvent drag(QEvent::MouseMove, at, canvas->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(canvas, &drag);
    }
    QTest::mouseRelease(canvas, Qt::LeftButton, Qt::NoModifier, to);
}

// Opens a movie, drops the effect "Color" at the widget point and returns it.
std::shared_ptr<MCComposition> dropEffect(const Opened& o, QPoint at) {
    QMimeData name;
    name.setText(QStringLiteral("Color"));
    EXPECT_EQ(o.canvas->dropActionForData(&name), Qt::CopyAction);
    EXPECT_TRUE(o.canvas->performDrop(&name, o.canvas->viewFromWidget(QPointF(at))));
    settle(5);
    return o.document->compositions().empty() ? nullptr : o.document->compositions().back();
}

}  // namespace

TEST_F(Compose, DroppedEffectIsCentredWhereItFallsAndSwitchesToComposeMode) {
    Opened o = openDocument(grey320());
    o.document->setMode(MCTrackMode);
    const QPoint at(300, 120);
    auto effect = dropEffect(o, at);
    ASSERT_TRUE(effect);
    EXPECT_TRUE(o.document->isInComposeMode());
    EXPECT_TRUE(o.document->selectionContainsComposition(effect.get()));
    // The frame's centre is the dropped point, in source pixels.
    const QPointF wanted = o.canvas->imageFromView(o.canvas->viewFromWidget(QPointF(at)));
    const QPointF centre = effect->pixelsFromNormalised(effect->frameCenter());
    EXPECT_NEAR(centre.x(), wanted.x(), 1.0);
    EXPECT_NEAR(centre.y(), wanted.y(), 1.0);
    // The centre handle is drawn there.
    settle(20);
    EXPECT_LE((handleOnCanvas(o.canvas, effect.get(), 4) - at).manhattanLength(), 2);
}

TEST_F(Compose, HandlesArePickedAndDraggedWithOneUndoStepPerDrag) {
    Opened o = openDocument(grey320());
    auto effect = dropEffect(o, QPoint(240, 180));
    ASSERT_TRUE(effect);
    o.document->undoManager()->removeAllActions();
    settle(20);
    // A click on empty canvas clears the selection; a click on a handle picks its effect.
    QTest::mouseClick(o.canvas, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_FALSE(o.document->selectedComposition());
    QString handle;
    std::shared_ptr<MCComposition> picked;
    const QPoint corner = handleOnCanvas(o.canvas, effect.get(), 2);
    ASSERT_TRUE(o.canvas->pickCompositionFrameWithPoint(o.canvas->viewFromWidget(QPointF(corner)), &picked, &handle));
    EXPECT_EQ(picked, effect);
    EXPECT_NE(handle, MCFrameHandleCenter);

    // The centre: the frame moves with the mouse.
    const QPointF before = effect->pixelsFromNormalised(effect->frameCenter());
    const double beforeScale = effect->scale(), beforeRotation = effect->rotation();
    const QPoint centre = handleOnCanvas(o.canvas, effect.get(), 4);
    dragTo(o.canvas, centre, centre + QPoint(40, -30));
    EXPECT_TRUE(o.document->selectionContainsComposition(effect.get()));
    const double s = o.canvas->canvasGeometry().displayScale();
    const QPointF moved = effect->pixelsFromNormalised(effect->frameCenter());
    EXPECT_NEAR(moved.x() - before.x(), 40 / s, 1.0);
    EXPECT_NEAR(moved.y() - before.y(), 30 / s, 1.0);
    settle(5);
    o.document->undoManager()->undo();
    EXPECT_NEAR(effect->pixelsFromNormalised(effect->frameCenter()).x(), before.x(), 1e-6);
    EXPECT_FALSE(o.document->undoManager()->canUndo());  // one step for the whole drag

    // A corner turns and scales the frame: out and round by a quarter turn.
    settle(20);
    const QPoint c = handleOnCanvas(o.canvas, effect.get(), 4);
    const QPoint ne = handleOnCanvas(o.canvas, effect.get(), 2);
    const QPoint arm = ne - c;
    const QPoint turned = c + QPoint(arm.y() * 3 / 2, -arm.x() * 3 / 2);  // widget y points down
    dragTo(o.canvas, ne, turned);
    EXPECT_NEAR(effect->scale() / beforeScale, 1.5, 0.1);
    EXPECT_NEAR(std::remainder(effect->rotation() - beforeRotation - M_PI / 2, 2 * M_PI), 0, 0.1);
    settle(5);
    o.document->undoManager()->undo();
    EXPECT_NEAR(effect->scale(), beforeScale, 1e-9);
    EXPECT_NEAR(effect->rotation(), beforeRotation, 1e-9);
}

TEST_F(Compose, DeleteAndTheTimeline) {
    Opened o = openDocument(grey320());
    auto first = dropEffect(o, QPoint(150, 150));
    auto second = dropEffect(o, QPoint(300, 200));
    ASSERT_TRUE(first && second);
    // The effects' zones: the unselected in dark grey first, the selected in light grey on top.
    auto bars = o.window->timeLine()->zoneBars();
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_LT(bars[0].color.lightnessF(), bars[1].color.lightnessF());
    EXPECT_EQ(bars[1].x0, 3);
    o.window->validateActions();
    EXPECT_TRUE(o.window->action(QStringLiteral("delete:"))->isEnabled());
    EXPECT_TRUE(o.window->action(QStringLiteral("sendCompositionBackward:"))->isEnabled());
    EXPECT_FALSE(o.window->action(QStringLiteral("sendCompositionForward:"))->isEnabled());
    QTest::keyClick(o.canvas, Qt::Key_Delete);
    ASSERT_EQ(o.document->compositions().size(), 1u);
    EXPECT_EQ(o.document->compositions()[0], first);
}

TEST_F(Compose, PicturesDropAsImageEffectsAndUnreadableFilesChangeNothing) {
    Opened empty = openDocument();
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    const QString picture = dir + "/patch.png";
    QImage image(40, 30, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(picture));
    QMimeData file;
    file.setUrls({QUrl::fromLocalFile(picture)});
    file.setText(picture);
    // Without a movie a picture cannot be dropped.
    EXPECT_EQ(empty.canvas->dropActionForData(&file), Qt::IgnoreAction);

    Opened o = openDocument(grey320());
    EXPECT_EQ(o.canvas->dropActionForData(&file), Qt::CopyAction);
    EXPECT_TRUE(o.canvas->performDrop(&file, QPointF(200, 150)));
    ASSERT_EQ(o.document->compositions().size(), 1u);
    EXPECT_EQ(o.document->compositions()[0]->rendererName(), QStringLiteral("Image"));

    // A file named like a picture that holds none: refused, nothing added.
    const QString broken = dir + "/broken.png";
    QFile f(broken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\x89PNG\r\n\x1a\n broken");
    f.close();
    QMimeData bad;
    bad.setUrls({QUrl::fromLocalFile(broken)});
    o.canvas->performDrop(&bad, QPointF(200, 150));
    EXPECT_FALSE(o.canvas->performDrop(&bad, QPointF(200, 150)));
    EXPECT_EQ(o.document->compositions().size(), 1u);
}

TEST_F(Compose, AddEffectMenuListsTheLibrary) {
    Opened empty = openDocument();
    Opened o = openDocument(grey320());
    for (const Opened* w : {&empty, &o}) {
        auto* menu = w->window->findChild<QMenu*>(QStringLiteral("addEffectMenu"));
        ASSERT_NE(menu, nullptr);
        emit menu->aboutToShow();
        ASSERT_FALSE(menu->actions().isEmpty());
        EXPECT_EQ(menu->actions().front()->isEnabled(), w->document->hasMovie());
    }
    auto* menu = o.window->findChild<QMenu*>(QStringLiteral("addEffectMenu"));
    menu->actions().back()->trigger();
    EXPECT_EQ(o.document->compositions().size(), 1u);
    EXPECT_TRUE(o.document->isInComposeMode());
}

// Every edit of what the composed picture is made from shows in the very next paint, without
// waiting for the time to move: the picture then equals one made from scratch.
TEST_F(Compose, EditsOfTheEffectsRedrawThePictureAtOnce) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    MCMovieTracker* tracker = d->tracker();
    // Two probes far apart on the first frame; the effect's frame sits between them.
    tracker->addProbe(MCPoint{60, 120}, d->snappedInputTime());
    tracker->addProbe(MCPoint{260, 120}, d->snappedInputTime());
    auto effect = d->createCompositionWithTypeName(QStringLiteral("Color"));
    ASSERT_TRUE(effect);
    ASSERT_EQ(effect->anchors().size(), 2u);
    d->setMode(MCComposeMode);
    o.canvas->hideHelpMessage();
    auto& inspector = MCInspectorController::sharedInspectorController();
    inspector.showWindow();
    // The inspector shows the selected effect's anchors.
    QListWidget* anchors = nullptr;
    ASSERT_TRUE(waitForEvents(
        "the inspector to list the effect's two anchors",
        [&] {
            anchors = inspector.control<QListWidget>(QStringLiteral("effectAnchors"));
            return anchors && anchors->count() == 2;
        },
        [&] { return anchors ? std::to_string(anchors->count()) + " anchors listed" : std::string("no anchor list"); }));

    struct Case {
        const char* what;
        std::function<void()> edit;
    };
    const Case cases[] = {
        {"anchor unticked in the inspector", [&] { anchors->item(1)->setCheckState(Qt::Unchecked); }},
        {"anchor ticked again", [&] { anchors->item(1)->setCheckState(Qt::Checked); }},
        {"parameter", [&] { effect->setRendererParam(QStringLiteral("Color"), QColor(Qt::blue)); }},
        {"time limit ends before now", [&] {
             d->setTime(1.0);
             o.canvas->grab();
             effect->setTimeLimited(true);
             o.canvas->grab();
             effect->setEndTime(0.5);
         }},
        {"time limit off", [&] { effect->setTimeLimited(false); }},
        {"effect switched off", [&] { effect->setEnabled(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QImage before = o.canvas->grab().toImage();
        c.edit();
        const QImage shown = o.canvas->grab().toImage();  // no event loop turn in between
        o.canvas->redrawContent();
        const QImage fresh = o.canvas->grab().toImage();
        EXPECT_NE(shown, before);
        EXPECT_EQ(shown, fresh);
        ASSERT_TRUE(settlePicture(o.canvas));
    }
}

// A text effect reads the right way round on a flipped picture: the stem of an "L" stays on the
// left of its letter after Flip Horizontally (and the letter stays upright after Flip Vertically).
TEST_F(Compose, TextReadsTheRightWayRoundOnAFlippedPicture) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    auto effect = d->createCompositionWithTypeName(QStringLiteral("Text"));
    ASSERT_TRUE(effect);
    effect->setRendererParam(QStringLiteral("Text"), QStringLiteral("L"));
    effect->setRendererParam(QStringLiteral("Color"), QColor(Qt::green));
    d->setMode(MCComposeMode);
    o.canvas->hideHelpMessage();
    // The green pixels of the letter: how many lie in the left and in the top half of their box.
    auto letter = [&] {
        o.canvas->redrawContent();
        EXPECT_TRUE(settlePicture(o.canvas));
        const QImage shot = o.canvas->grab().toImage();
        std::vector<QPoint> green;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.green() > 180 && c.red() < 90 && c.blue() < 90) green.emplace_back(x, y);
            }
        QRect box;
        for (const QPoint& p : green) box |= QRect(p, QSize(1, 1));
        struct { double left = 0, top = 0; size_t count = 0; } share;
        for (const QPoint& p : green) {
            share.left += p.x() < box.center().x();
            share.top += p.y() < box.center().y();
        }
        share.count = green.size();
        if (share.count) share.left /= double(share.count), share.top /= double(share.count);
        return share;
    };
    const auto upright = letter();
    ASSERT_GT(upright.count, 50u);
    EXPECT_GT(upright.left, 0.6);  // the stem
    EXPECT_LT(upright.top, 0.6);   // the foot at the bottom
    mc_flipHorizontally(d);
    const auto flipped = letter();
    EXPECT_GT(flipped.left, 0.6);
    EXPECT_LT(flipped.top, 0.6);
    mc_flipHorizontally(d);
    mc_flipVertically(d);
    const auto turned = letter();
    EXPECT_GT(turned.left, 0.6);
    EXPECT_LT(turned.top, 0.6);
}

// Compose mode tells how to add effects only while the document has none.
TEST_F(Compose, TheAddEffectsHelpShowsOnlyWithoutEffects) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    d->setMode(MCComposeMode);
    EXPECT_TRUE(o.canvas->isHelpVisible());
    EXPECT_EQ(o.canvas->helpText(), plat::localizedText("help_add_effects"));
    d->setMode(MCTrackMode);  // shows how to place probes
    ASSERT_TRUE(d->createCompositionWithTypeName(QStringLiteral("Color")));
    d->setMode(MCComposeMode);
    EXPECT_FALSE(o.canvas->isHelpVisible());
}
