#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>

#include "EffectTestSupport.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCComposition.h"
#include "Sources/MCOpenGLLayer.h"
#include "Sources/MCRenderer.h"

using namespace effect_test;

namespace {

// The canvas: a root (the view), a container the window zooms and turns, holding the picture
// layer (source pixels) and the effect's overlay.
struct OverlayFixture : ::testing::Test {
    void SetUp() override {
        setUp();
        QString error;
        ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640()), &error)) << error.toStdString();
        for (QPointF p : {QPointF(100, 100), QPointF(300, 200)})
            addProbe(doc, [=](int) { return MCPoint{float(p.x()), float(p.y())}; });
        effect = doc.createCompositionWithTypeName("Color");
        root->setBounds({0, 0, 1000, 800});
        root->setPosition({500, 400});
        container->setBounds({0, 0, 1000, 800});
        container->setPosition({500, 400});
        image->setBounds({0, 0, 640, 480});
        image->setPosition({500, 400});
        root->addSublayer(container);
        container->addSublayer(image);
        container->addSublayer(effect->overlayLayer());
        effect->setImageLayer(image.get());
    }
    // Where the frame's own point (u, v) ([-1, 1]²) lands in the root's space.
    QPointF expected(double u, double v) {
        double a = effect->frameAngle(), h = effect->frameSide() / 2;
        QPointF c = effect->frameCenter();
        QPointF n(c.x() + h * (u * std::cos(a) - v * std::sin(a)), c.y() + h * (u * std::sin(a) + v * std::cos(a)));
        return image->convertPointToLayer(effect->pixelsFromNormalised(n), root.get());
    }
    QPointF handleInRoot(int i) {
        auto& h = effect->handleLayers()[size_t(i)];
        return h->convertPointToLayer(h->bounds().center(), root.get());
    }

    MCDocument doc;
    std::shared_ptr<MCComposition> effect;
    plat::LayerRef root = plat::Layer::create(), container = plat::Layer::create(), image = plat::Layer::create();
};

}  // namespace

// The five handles sit where the frame's corners and centre map, whatever the frame's turn and
// size and the window's zoom and turn; they stay 8 screen units wide and the outline 1.
TEST_F(OverlayFixture, HandlesSitOnTheFramesCornersAndCentre) {
    const double corners[5][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {0, 0}};  // SW, SE, NE, NW, Center
    for (double zoom : {0.5, 1.0, 2.0})
        for (double turn : {0.0, 0.7})
            for (double rotation : {0.0, 0.3, -1.2, 2.5})
                for (double scale : {1.0, 1.7}) {
                    container->setTransformScale(zoom);
                    container->setRotationZ(turn);
                    effect->setFrameTx(0.02, -0.03, rotation, scale);
                    effect->updateOverlayLayerAnimate(false);
                    for (int i = 0; i < 5; ++i) {
                        QPointF want = expected(corners[i][0], corners[i][1]), got = handleInRoot(i);
                        // The square's position is rounded to whole units of the container.
                        double tolerance = 0.71 * zoom + 1e-6;
                        EXPECT_NEAR(got.x(), want.x(), tolerance) << "handle " << i << " zoom " << zoom << " rotation " << rotation;
                        EXPECT_NEAR(got.y(), want.y(), tolerance) << "handle " << i << " zoom " << zoom << " rotation " << rotation;
                    }
                    auto& square = *effect->overlayLayer();
                    EXPECT_NEAR(square.borderWidth() * zoom, 1.0, 1e-9);
                    EXPECT_NEAR(effect->handleLayers()[0]->bounds().width() * zoom, 8.0, 1e-9);
                    EXPECT_NEAR(effect->handleLayers()[0]->cornerRadius() * zoom, 4.0, 1e-9);
                }
}

TEST_F(OverlayFixture, PickingColoursAndActivity) {
    effect->setFrameTx(0, 0, 0.4, 1.3);
    effect->updateOverlayLayerAnimate(false);
    MCFrameHandle handle;
    QPointF centre = container->convertPointFromLayer(handleInRoot(4), root.get());
    EXPECT_TRUE(effect->pickWithPoint(centre, &handle));
    EXPECT_EQ(handle, MCFrameHandleCenter);
    QPointF ne = container->convertPointFromLayer(handleInRoot(2), root.get());
    EXPECT_TRUE(effect->pickWithPoint(ne + QPointF(2, -2), &handle));
    EXPECT_EQ(handle, MCFrameHandleNE);
    // Inside the square, on no handle.
    QPointF between = container->convertPointFromLayer((handleInRoot(4) + handleInRoot(2)) / 2, root.get());
    EXPECT_FALSE(effect->pickWithPoint(between, &handle));
    EXPECT_TRUE(handle.isEmpty());

    // Selected (the new effect is): magenta outline and handles, a faint magenta fill.
    auto& square = *effect->overlayLayer();
    EXPECT_EQ(square.borderColor(), QColor(Qt::magenta));
    EXPECT_EQ(effect->handleLayers()[0]->backgroundColor(), QColor(Qt::magenta));
    EXPECT_NEAR(square.backgroundColor().alphaF(), 0.15, 0.01);
    doc.selectComposition(nullptr);
    effect->updateOverlayLayerAnimate(false);
    EXPECT_EQ(square.borderColor(), QColor(Qt::white));
    EXPECT_EQ(effect->handleLayers()[0]->backgroundColor(), QColor(Qt::white));
    EXPECT_EQ(square.backgroundColor().alpha(), 0);
    EXPECT_EQ(square.opacity(), 1.0);

    // Inactive at the input time: laid out, but invisible.
    QPointF before = square.position();
    effect->anchors()[0]->probe()->activeZone()->setValue(false);
    effect->updateOverlayLayerAnimate(false);
    EXPECT_EQ(square.opacity(), 0.0);
    EXPECT_EQ(square.position(), before);

    // Painted, the outline shows where the layers say (a white pixel on the square's edge).
    QImage canvas(1000, 800, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::black);
    effect->anchors()[0]->probe()->activeZone()->setValue(true);
    effect->updateOverlayLayerAnimate(false);
    QPainter painter(&canvas);
    plat::Layer::paintTree(painter, *root, 800);
    painter.end();
    QPointF c = handleInRoot(4);
    EXPECT_EQ(canvas.pixelColor(int(c.x()), int(800 - c.y())), QColor(Qt::white));
}

// The picture layer draws its image through its own GL context, shared with the compositor's.
TEST_F(OverlayFixture, OpenGLLayerShowsItsImage) {
    auto layer = MCOpenGLLayer::create();
    layer->setupContextWithParentContext(doc.renderer()->context().get());
    ASSERT_TRUE(layer->context());
    EXPECT_TRUE(layer->context()->sharesWith(*doc.renderer()->context()));
    std::vector<uint8_t> argb(8 * 6 * 4);
    for (size_t i = 0; i < argb.size(); i += 4) {
        bool top = i < argb.size() / 2;
        argb[i] = 255, argb[i + 1] = top ? 255 : 0, argb[i + 2] = 0, argb[i + 3] = top ? 0 : 255;
    }
    layer->setImage(plat::FilterImage::fromCopy(argb.data(), 32, 8, 6, plat::FilterPixelFormat::ARGB8));
    EXPECT_TRUE(layer->needsDisplay());
    layer->display();
    ASSERT_EQ(layer->contents().size(), QSize(8, 6));
    EXPECT_EQ(layer->contents().pixelColor(2, 0), QColor(Qt::red));   // top row first
    EXPECT_EQ(layer->contents().pixelColor(2, 5), QColor(Qt::blue));
    layer->setImage({});
    layer->display();
    EXPECT_TRUE(layer->contents().isNull());
}
