#include <gtest/gtest.h>

#include <QImage>
#include <QGuiApplication>
#include <QPainter>
#include <cmath>

#include "platform/Layer.h"

using namespace plat;

namespace {

void expectNear(QPointF a, QPointF b, double tol = 1e-9) {
    EXPECT_NEAR(a.x(), b.x(), tol) << "x";
    EXPECT_NEAR(a.y(), b.y(), tol) << "y";
}

LayerRef box(QRectF bounds, QPointF position) {
    auto l = Layer::create();
    l->setBounds(bounds);
    l->setPosition(position);
    return l;
}

QImage paint(Layer& root, int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    Layer::paintTree(p, root, h);
    return image;
}

}  // namespace

// Anchor point, position, transform and the superlayer's sublayer transform all take part.
TEST(Layer, ConvertsPointsThroughPositionAnchorTransformsAndSublayerTransform) {
    auto root = box({0, 0, 200, 100}, {100, 50});
    auto child = box({0, 0, 20, 10}, {50, 40});
    root->addSublayer(child);
    // The child's centre (anchor 0.5, 0.5) sits at its position.
    expectNear(child->convertPointToLayer({10, 5}, root.get()), {50, 40});
    expectNear(root->convertPointFromLayer({0, 0}, child.get()), {40, 35});

    // A quarter turn counter-clockwise about the anchor: the child's +x points up.
    child->setRotationZ(M_PI / 2);
    expectNear(child->convertPointToLayer({20, 5}, root.get()), {50, 50});
    child->setTransformScale(2);  // rotation kept
    expectNear(child->convertPointToLayer({20, 5}, root.get()), {50, 60});
    EXPECT_DOUBLE_EQ(child->rotationZ(), M_PI / 2);

    // Anchor at the bottom-left corner: that corner sits at the position.
    child->setTransform(QTransform());
    child->setAnchorPoint({0, 0});
    expectNear(child->convertPointToLayer({0, 0}, root.get()), {50, 40});
    // Bounds with an origin move the content, not the layer.
    child->setBounds({5, 5, 20, 10});
    expectNear(child->convertPointToLayer({5, 5}, root.get()), {50, 40});

    // The root's sublayer transform scales about the root's anchor (100, 50).
    root->setSublayerTransform(QTransform::fromScale(2, 2));
    expectNear(child->convertPointToLayer({5, 5}, root.get()), {0, 30});
    // Root space: the root's position (100, 50) holds its anchor.
    expectNear(root->convertPointToLayer({100, 50}, nullptr), {100, 50});
    // Round trip between two leaves.
    auto other = box({0, 0, 4, 4}, {150, 20});
    other->setRotationZ(0.3);
    root->addSublayer(other);
    QPointF p(1.5, 2.5);
    expectNear(child->convertPointFromLayer(child->convertPointToLayer(p, other.get()), other.get()), p, 1e-9);
    EXPECT_EQ(child->frame(), QRectF(0, 30, 40, 20));
}

TEST(Layer, TreeOperationsKeepOneSuperlayer) {
    auto a = Layer::create(), b = Layer::create(), c = Layer::create();
    a->addSublayer(b);
    b->addSublayer(c);
    c->addSublayer(a);  // a cycle is refused
    EXPECT_EQ(a->superlayer(), nullptr);
    a->addSublayer(c);  // moves c from b to a
    EXPECT_TRUE(b->sublayers().empty());
    EXPECT_EQ(c->superlayer(), a.get());
    EXPECT_EQ(c->rootLayer(), a.get());
    c->setName("marker");
    EXPECT_EQ(a->layerNamed("marker"), c.get());
    c->removeFromSuperlayer();
    EXPECT_EQ(a->sublayers().size(), 1u);
}

// The topmost layer by z position wins, hidden layers are skipped, and points are in the
// superlayer's space.
TEST(Layer, HitTestFindsTheTopmostVisibleLayer) {
    auto root = box({0, 0, 100, 100}, {50, 50});
    auto low = box({0, 0, 40, 40}, {50, 50});
    auto high = box({0, 0, 10, 10}, {50, 50});
    high->setZPosition(1);
    root->addSublayer(high);
    root->addSublayer(low);  // added later but below by z
    EXPECT_EQ(root->hitTest({50, 50}), high.get());
    EXPECT_EQ(root->hitTest({35, 50}), low.get());
    EXPECT_EQ(root->hitTest({5, 5}), root.get());
    EXPECT_EQ(root->hitTest({150, 50}), nullptr);
    high->setHidden(true);
    EXPECT_EQ(root->hitTest({50, 50}), low.get());
    // A turned layer is hit in its own space.
    low->setRotationZ(M_PI / 4);
    EXPECT_EQ(root->hitTest({50 + 27, 50}), low.get());  // inside the diamond's corner
    EXPECT_EQ(root->hitTest({50 + 19, 50 + 19}), root.get());  // outside the turned square
    EXPECT_TRUE(low->containsPoint({39, 39}));
    EXPECT_FALSE(low->containsPoint({41, 39}));
}

// y grows upward in the tree: a layer near the bottom of the root is painted at the bottom of
// the image, pictures come out upright, borders go over sublayers, opacity multiplies.
TEST(Layer, PaintsUprightWithBordersContentsAndOpacity) {
    auto root = box({0, 0, 40, 40}, {20, 20});
    root->setBackgroundColor(Qt::black);
    auto bottom = box({0, 0, 40, 10}, {20, 5});
    bottom->setBackgroundColor(Qt::red);
    root->addSublayer(bottom);

    QImage picture(20, 20, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::blue);
    QPainter(&picture).fillRect(0, 0, 20, 10, Qt::green);  // top half green
    auto pic = box({0, 0, 20, 20}, {20, 25});
    pic->setContents(picture);
    pic->setBorderColor(Qt::white);
    pic->setBorderWidth(2);
    root->addSublayer(pic);

    auto faint = box({0, 0, 4, 4}, {36, 36});
    faint->setBackgroundColor(Qt::white);
    faint->setOpacity(0.5);
    root->setOpacity(1.0);
    root->addSublayer(faint);

    QImage image = paint(*root, 40, 40);
    EXPECT_EQ(image.pixelColor(20, 37), QColor(Qt::red));   // y-down row 37 = y-up 2
    EXPECT_EQ(image.pixelColor(20, 2), QColor(Qt::black));  // the top of the root
    EXPECT_EQ(image.pixelColor(20, 10), QColor(Qt::green));  // top half of the picture
    EXPECT_EQ(image.pixelColor(20, 22), QColor(Qt::blue));
    EXPECT_EQ(image.pixelColor(10, 20), QColor(Qt::white));  // the border, inside the bounds
    EXPECT_EQ(image.pixelColor(13, 22), QColor(Qt::blue));   // inside the border
    QColor half = image.pixelColor(36, 4);
    EXPECT_NEAR(half.red(), 128, 2);
    EXPECT_EQ(half.alpha(), 255);

    // Hiding the root paints nothing; opacity 0 neither.
    root->setHidden(true);
    EXPECT_EQ(paint(*root, 40, 40).pixelColor(20, 20).alpha(), 0);
}

TEST(Layer, ContentsGravityAndTextAndMasking) {
    auto root = box({0, 0, 60, 20}, {30, 10});
    QImage square(10, 10, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::yellow);
    root->setContents(square);
    root->setContentsGravity(LayerGravity::ResizeAspect);  // 20 x 20 in the middle
    QImage image = paint(*root, 60, 20);
    EXPECT_EQ(image.pixelColor(30, 10), QColor(Qt::yellow));
    EXPECT_EQ(image.pixelColor(15, 10).alpha(), 0);

    // A sublayer that sticks out is cut by masksToBounds.
    auto out = box({0, 0, 10, 10}, {65, 10});
    out->setBackgroundColor(Qt::red);
    root->addSublayer(out);
    root->setMasksToBounds(true);
    EXPECT_EQ(paint(*root, 70, 20).pixelColor(65, 10).alpha(), 0);
    root->setMasksToBounds(false);
    EXPECT_EQ(paint(*root, 70, 20).pixelColor(65, 10), QColor(Qt::red));

    // Text layers draw (fonts need an application object) their string (white on nothing here): some pixels get ink.
    static int argc = 1;
    static char name[] = "layer_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication* app = QGuiApplication::instance() ? nullptr : new QGuiApplication(argc, argv);
    (void)app;
    auto text = box({0, 0, 60, 20}, {30, 10});
    text->setString("Hello");
    text->setFontSize(16);
    QImage t = paint(*text, 60, 20);
    int ink = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 60; ++x) ink += t.pixelColor(x, y).alpha() > 128;
    EXPECT_GT(ink, 20);
}
