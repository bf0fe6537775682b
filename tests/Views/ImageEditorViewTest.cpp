#include "ViewsTestSupport.h"

#include "Ostrel/Views/EXGLShapes.h"
#include "Ostrel/Views/EXImageEditorView.h"
#include "Ostrel/Views/EXImageViewGeometry.h"
#include "Ostrel/Views/EXPicking.h"
#include "platform/EXException.h"
#include "platform/GLContext.h"
#include "platform/Movie.h"

#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>

namespace {

EXImageViewGeometry geometryOf(float W, float H, float vw, float vh, double zoom = 1) {
    EXImageViewGeometry g;
    g.imageSize = {W, H};
    g.viewSize = {vw, vh};
    g.setZoomPercent(100 * zoom);
    return g;
}

// The image matrices a render of `g` stores: viewport of the view, identity model-view, the
// orthographic image projection.
void storeMatrices(EXImageViewGeometry& g) {
    const EXRenderBounds b = g.imageProjectionBounds(g.imageSize);
    g.imageMat.viewport = {0, 0, GLint(g.viewSize.width), GLint(g.viewSize.height)};
    g.imageMat.modelview = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    auto& p = g.imageMat.projection;
    p = {};
    p[0] = 2 / (b.right - b.left), p[12] = -(b.right + b.left) / (b.right - b.left);
    p[5] = 2 / (b.top - b.bottom), p[13] = -(b.top + b.bottom) / (b.top - b.bottom);
    p[10] = -2 / 3.0, p[14] = -(1 + -2) / 3.0, p[15] = 1;
}

}  // namespace

TEST(ImageViewGeometry, BoundsZoomAndNavigationFrame) {
    // A 400 x 200 image in a 200 x 200 view: fit scale 0.5.
    EXImageViewGeometry g = geometryOf(400, 200, 200, 200);
    EXRenderBounds b = g.renderBounds();
    EXPECT_DOUBLE_EQ(b.left, 0); EXPECT_DOUBLE_EQ(b.right, 400); EXPECT_DOUBLE_EQ(b.bottom, -100); EXPECT_DOUBLE_EQ(b.top, 300);
    EXPECT_FALSE(g.isNavFrameVisible());
    g.setZoomPercent(200);
    b = g.renderBounds();
    EXPECT_DOUBLE_EQ(b.left, 100); EXPECT_DOUBLE_EQ(b.right, 300); EXPECT_DOUBLE_EQ(b.bottom, 0); EXPECT_DOUBLE_EQ(b.top, 200);
    const EXRectF f = g.navFrame();
    EXPECT_FLOAT_EQ(f.x, 130); EXPECT_FLOAT_EQ(f.y, 10); EXPECT_FLOAT_EQ(f.width, 60); EXPECT_FLOAT_EQ(f.height, 30);
    EXPECT_TRUE(g.isNavFrameVisible());

    // Panning at zoom 2 keeps the offsets in [0.25, 0.75].
    for (int i = 0; i < 100; ++i) g.scrollWheel(false, 10, -10);
    EXPECT_DOUBLE_EQ(g.zoomOffset[0], 0.25);
    EXPECT_DOUBLE_EQ(g.zoomOffset[1], 0.75);
    // 150 % keeps a panned offset, 50 % centres it.
    g.setZoomPercent(150);
    EXPECT_DOUBLE_EQ(g.zoomOffset[0], 0.25);
    g.setZoomPercent(50);
    EXPECT_DOUBLE_EQ(g.zoomOffset[0], 0.5); EXPECT_DOUBLE_EQ(g.zoomOffset[1], 0.5);

    // The zoom value: 5 is 100 %; Shift-scrolling stops at 0 and 10.
    g.setZoomValue(10);
    EXPECT_DOUBLE_EQ(g.zoomPercent(), 3200);
    g.scrollWheel(true, 0, 1);
    EXPECT_DOUBLE_EQ(g.zoomValue(), 10);
    g.setZoomValue(0);
    g.scrollWheel(true, 0, -1);
    EXPECT_DOUBLE_EQ(g.zoomValue(), 0);
    EXPECT_DOUBLE_EQ(g.zoomPercent(), 3.125);
    g.resetZoom();
    EXPECT_DOUBLE_EQ(g.zoom, 1);

    // The navigation frame: its centre centres the view, its top-left corner gives (lo, lo).
    g.setZoomPercent(200);
    g.setZoomOffsetFromNavPoint(160, 25);
    EXPECT_DOUBLE_EQ(g.zoomOffset[0], 0.5); EXPECT_DOUBLE_EQ(g.zoomOffset[1], 0.5);
    g.setZoomOffsetFromNavPoint(130, 40);
    EXPECT_DOUBLE_EQ(g.zoomOffset[0], 0.25); EXPECT_DOUBLE_EQ(g.zoomOffset[1], 0.25);
    EXPECT_TRUE(g.isPointInNavFrame(130, 10));
    EXPECT_FALSE(g.isPointInNavFrame(190, 20));  // right edge
    EXPECT_FALSE(g.isPointInNavFrame(150, 40));  // top edge
}

TEST(ImageViewGeometry, ConversionsRoundTrip) {
    EXImageViewGeometry g = geometryOf(400, 200, 200, 200);
    // Before the first render the view-image conversions give (0, 0).
    double p[2] = {50, 60};
    g.view2image(p, p);
    EXPECT_EQ(p[0], 0); EXPECT_EQ(p[1], 0);
    double q[2] = {50, 60};
    g.image2view(q, q);
    EXPECT_EQ(q[0], 0); EXPECT_EQ(q[1], 0);

    struct { double in[2]; double normalized[2]; } cases[] = {{{400, 100}, {1, 0}}, {{200, 200}, {0, 0.5}}, {{0, 0}, {-1, -0.5}}};
    for (auto& c : cases) {
        double n[2];
        g.image2normalized(c.in, n);
        EXPECT_DOUBLE_EQ(n[0], c.normalized[0]); EXPECT_DOUBLE_EQ(n[1], c.normalized[1]);
        g.normalized2image(n, n);
        EXPECT_DOUBLE_EQ(n[0], c.in[0]); EXPECT_DOUBLE_EQ(n[1], c.in[1]);
    }
    double a[2] = {399, 199};
    g.image2amplitude(a, a);
    EXPECT_DOUBLE_EQ(a[0], 1); EXPECT_DOUBLE_EQ(a[1], 1);

    // After a render at zoom 2: the view's centre is the image's centre, one view point is one
    // image pixel (fit scale 0.5, zoom 2), and every pair of conversions round-trips.
    g.setZoomPercent(200);
    storeMatrices(g);
    double v[2] = {100, 100}, i[2];
    g.view2image(v, i);
    EXPECT_NEAR(i[0], 200, 1e-9); EXPECT_NEAR(i[1], 100, 1e-9);
    double d[2] = {10, -4};
    g.viewDelta2image(d, d);
    EXPECT_NEAR(d[0], 10, 1e-9); EXPECT_NEAR(d[1], -4, 1e-9);
    double n[2];
    g.view2normalized(v, n);
    EXPECT_NEAR(n[0], 0, 1e-9); EXPECT_NEAR(n[1], 0, 1e-9);
    using Conversion = void (EXImageViewGeometry::*)(const double*, double*) const;
    struct { const char* name; Conversion there, back; } pairs[] = {
        {"image", &EXImageViewGeometry::view2image, &EXImageViewGeometry::image2view},
        {"image delta", &EXImageViewGeometry::viewDelta2image, &EXImageViewGeometry::imageDelta2view},
        {"normalized", &EXImageViewGeometry::view2normalized, &EXImageViewGeometry::normalized2view},
        {"amplitude", &EXImageViewGeometry::view2amplitude, &EXImageViewGeometry::amplitude2view},
        {"amplitude delta", &EXImageViewGeometry::viewDelta2amplitude, &EXImageViewGeometry::amplitudeDelta2view},
    };
    for (auto& c : pairs) {
        double x[2] = {37.5, 161.25};
        (g.*c.there)(x, x);  // in place
        (g.*c.back)(x, x);
        EXPECT_NEAR(x[0], 37.5, 1e-9) << c.name;
        EXPECT_NEAR(x[1], 161.25, 1e-9) << c.name;
    }
}

namespace {

// A derived view that draws, with pick names, a filled rectangle (name 7), inside it a cross
// (name 9) and a circle (name 8), in image pixels of a 100 x 100 image.
struct Shape : virtual EXPickable {
    uint32_t name;
    int32_t index;
    Shape(uint32_t n, int32_t i) : name(n), index(i) {}
};
struct Rectangle : Shape, EXPicking {
    using Shape::Shape;
    std::shared_ptr<EXPickable> childObjectWithPickName(uint32_t n, int32_t i) override {
        return std::make_shared<Shape>(n, i);
    }
};

class ShapesView : public EXImageEditorView {
public:
    std::shared_ptr<Rectangle> rectangle = std::make_shared<Rectangle>(7, 2);
    std::shared_ptr<EXPickable> childObjectWithPickName(uint32_t name, int32_t index) override {
        return name == 7 && index == 2 ? std::shared_ptr<EXPickable>(rectangle) : nullptr;
    }

protected:
    void drawContent(bool) override {
        glColor4f(0.2f, 0.4f, 1, 1);
        glPushName(7), glPushName(2);
        ex_gl_fill_rect(*context(), 10, 10, 30, 20);
        glColor4f(1, 0, 0, 1);
        glPushName(9), glPushName(0);
        ex_gl_cross(*context(), 25, 20, 10, 2);
        glPopName(), glPopName();
        glPopName(), glPopName();
        glColor4f(0, 0.6f, 0, 1);
        glPushName(8), glPushName(5);
        ex_gl_circle(*context(), 70, 70, 15, 64);
        glPopName(), glPopName();
    }
};

std::vector<uint32_t> childNames(const EXPickEntry& e) {
    std::vector<uint32_t> names;
    for (const auto& c : e.children()) names.push_back(c->name());
    return names;
}

}  // namespace

TEST(Picking, HitRecordsBecomeATree) {
    auto view = std::make_shared<Rectangle>(kEXPickRootName, 0);
    // (4096, 0, 7, 2, 9, 0), then a bare root record, then (7, 2) pushed before the root.
    const GLuint buffer[] = {6, 0, 0, 4096, 0, 7, 2, 9, 0, 2, 0, 0, 4096, 0, 2, 0, 0, 7, 2};
    auto tree = EXPickEntry::treeFromHits(buffer, std::size(buffer), 3, view);
    ASSERT_EQ(tree->children().size(), 1u);
    const auto& first = tree->children()[0];
    EXPECT_EQ(first->name(), 7u); EXPECT_EQ(first->index(), 2);
    ASSERT_TRUE(first->object());
    ASSERT_EQ(first->children().size(), 1u);
    EXPECT_EQ(first->children()[0]->name(), 9u);
    // Asked of a plain shape (no EXPicking): no object.
    auto plain = EXPickEntry::treeFromHits(buffer, std::size(buffer), 1, std::make_shared<Shape>(0, 0));
    EXPECT_FALSE(plain->children()[0]->object());

    // An odd name count, an overflow, and a record reaching past the buffer.
    const GLuint odd[] = {3, 0, 0, 4096, 0, 7};
    try {
        EXPickEntry::treeFromHits(odd, std::size(odd), 1, view);
        ADD_FAILURE() << "no exception";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), "Picking names mismatch, they should be provided as 2-uple, first=name, second=index.");
        EXPECT_EQ(e.reason(), "");
    }
    EXPECT_TRUE(EXPickEntry::treeFromHits(buffer, std::size(buffer), -1, view)->children().empty());
    const GLuint cut[] = {200, 0, 0, 4096, 0};
    EXPECT_TRUE(EXPickEntry::treeFromHits(cut, std::size(cut), 1, view)->children().empty());
}

TEST(Picking, ShapesAreHitAtTheirPixels) {
    views_test::app();
    ShapesView view;
    view.resize(100, 100);
    view.setImageSize({100, 100});
    view.initializeOpenGL();
    ASSERT_TRUE(view.context());
    view.render();
    views_test::saveShot(view.picture(), "picking_shapes.png");

    // View and image coincide: 100 x 100 at zoom 1.  Rectangles of 2 x 2 around a point.
    auto pick = [&](float x, float y) { return view.pickInRect(x - 1, y - 1, 2, 2); };
    auto rect = pick(15, 15);
    EXPECT_EQ(childNames(*rect), std::vector<uint32_t>{7});
    EXPECT_EQ(rect->children()[0]->object(), view.rectangle);
    // The cross's centre: the rectangle and, inside it, the cross, named by the rectangle.
    auto cross = pick(25, 20);
    ASSERT_EQ(childNames(*cross), std::vector<uint32_t>({7, 7}));  // one chain per record
    bool crossFound = false;
    for (const auto& c : cross->children())
        for (const auto& g : c->children()) {
            crossFound = crossFound || g->name() == 9;
            ASSERT_TRUE(g->object());
            EXPECT_EQ(dynamic_cast<Shape*>(g->object().get())->name, 9u);
        }
    EXPECT_TRUE(crossFound);
    EXPECT_EQ(childNames(*pick(85, 70)), std::vector<uint32_t>{8});  // on the circle
    EXPECT_EQ(view.pickInRect(84, 69, 2, 2)->children()[0]->index(), 5);
    EXPECT_TRUE(pick(70, 70)->children().empty());  // the circle's empty middle
    EXPECT_TRUE(pick(50, 90)->children().empty());  // nothing there
    EXPECT_FALSE(view.isPicking());

    // A pick stores no matrices: the conversions still describe the last render.
    view.setZoomPercent(400);
    pick(15, 15);
    double v[2] = {0, 0};
    view.geometry().view2image(v, v);
    EXPECT_NEAR(v[0], 0, 1e-9);
}

TEST(ImageEditorView, CheckerboardPictureAndNavigationFrame) {
    views_test::app();
    EXImageEditorView view;
    view.resize(200, 300);
    // A half-transparent red image of 400 x 200.
    std::vector<uint8_t> rgba(400 * 200 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 128, rgba[i + 3] = 128;
    auto image = plat::FilterImage::fromCopy(rgba.data(), 400 * 4, 400, 200, plat::FilterPixelFormat::RGBA8);
    view.setImage(image);
    EXPECT_FLOAT_EQ(view.imageSize().width, 400);
    QImage shot = view.grab().toImage();
    views_test::saveShot(shot, "image_editor_zoom1.png");
    // Outside the image (the top rows): the checkerboard, whole 30-point squares from the top.
    EXPECT_EQ(qGray(shot.pixel(5, 5)), 255);
    EXPECT_EQ(qGray(shot.pixel(35, 5)), 200);
    EXPECT_EQ(qGray(shot.pixel(5, 35)), 200);
    EXPECT_EQ(qGray(shot.pixel(29, 29)), 255);
    // Inside: red over the checkerboard.
    const QRgb inside = shot.pixel(100, 150);
    EXPECT_GT(qRed(inside), 200);
    EXPECT_LT(qGreen(inside), 140);
    // No navigation frame at zoom 1, one at 1.01.
    const QRgb corner = shot.pixel(200 - 10 - 30, 300 - 15);
    view.setZoomPercent(101);
    shot = view.grab().toImage();
    EXPECT_NE(shot.pixel(200 - 10 - 30, 300 - 15), corner);

    // Zoomed in 2 x: a drag in the navigation frame moves the visible part.
    view.setZoomPercent(200);
    const EXRectF f = view.navFrame();
    views_test::press(&view, QPointF(f.x + 0.25 * f.width, 300 - (f.y + 0.5 * f.height)));
    EXPECT_NEAR(view.zoomOffset()[0], 0.25, 1e-6);
    views_test::moveTo(&view, QPointF(f.x + 0.7 * f.width, 300 - (f.y + 0.6 * f.height)));
    EXPECT_NEAR(view.zoomOffset()[0], 0.7, 1e-6);
    EXPECT_NEAR(view.zoomOffset()[1], 0.4, 1e-6);
    views_test::release(&view, QPointF(0, 0));
    views_test::moveTo(&view, QPointF(f.x + 0.5 * f.width, 300 - (f.y + 0.5 * f.height)));
    EXPECT_NEAR(view.zoomOffset()[0], 0.7, 1e-6);  // released: no more navigation
    // A press outside the frame starts nothing.
    views_test::press(&view, QPointF(20, 20));
    EXPECT_NEAR(view.zoomOffset()[0], 0.7, 1e-6);
    views_test::release(&view, QPointF(20, 20));
    shot = view.grab().toImage();
    views_test::saveShot(shot, "image_editor_zoom2.png");

    // The wheel: Shift zooms (signal), plain scrolling pans.
    int zoomSignals = 0;
    QObject::connect(&view, &EXImageEditorView::zoomChanged, [&] { ++zoomSignals; });
    const double before = view.zoomValue();
    QWheelEvent shiftWheel(QPointF(50, 50), QPointF(50, 50), {}, QPoint(0, 120), Qt::NoButton, Qt::ShiftModifier,
                           Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &shiftWheel);
    EXPECT_NEAR(view.zoomValue(), before + 0.05, 1e-9);
    EXPECT_EQ(zoomSignals, 1);
    QWheelEvent wheel(QPointF(50, 50), QPointF(50, 50), {}, QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    const double oy = view.zoomOffset()[1];
    QApplication::sendEvent(&view, &wheel);
    EXPECT_LT(view.zoomOffset()[1], oy);
    EXPECT_EQ(zoomSignals, 1);

    // Nil keeps the size.
    view.setImage({});
    EXPECT_FLOAT_EQ(view.imageSize().width, 400);

    // The dark checkerboard, chosen before the OpenGL set-up.
    EXImageEditorView dark;
    dark.resize(100, 100);
    dark.setHasDarkTransparentTexture(true);
    shot = dark.grab().toImage();
    EXPECT_EQ(qGray(shot.pixel(5, 5)), 160);
    EXPECT_EQ(qGray(shot.pixel(35, 5)), 100);
}

TEST(ImageEditorView, MovieSetBeforeTheFirstDrawIsShown) {
    views_test::app();
    const std::string path = tarvix_test::scratchDir() + "/editor_view.mov";
    const std::string command = "ffmpeg -v error -y -f lavfi -i color=c=0x00ff00:s=64x48:d=0.2:r=10 -c:v mpeg4 '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto movie = plat::Movie::open(path);
    ASSERT_TRUE(movie);

    EXImageEditorView view;
    view.resize(128, 96);
    std::vector<uint8_t> rgba(8 * 8 * 4, 255);
    view.setImage(plat::FilterImage::fromCopy(rgba.data(), 32, 8, 8, plat::FilterPixelFormat::RGBA8));
    view.setMovie(movie);  // before any OpenGL: kept, the image goes
    EXPECT_FALSE(view.image());
    EXPECT_EQ(view.movie(), movie);
    QImage shot = view.grab().toImage();
    views_test::saveShot(shot, "image_editor_movie.png");
    EXPECT_FLOAT_EQ(view.imageSize().width, 64);
    const QRgb centre = shot.pixel(64, 48);
    EXPECT_GT(qGreen(centre), 200);
    EXPECT_LT(qRed(centre), 60);
    // An image given now removes the movie.
    view.setImage(plat::FilterImage::fromCopy(rgba.data(), 32, 8, 8, plat::FilterPixelFormat::RGBA8));
    EXPECT_FALSE(view.movie());
    EXPECT_FLOAT_EQ(view.imageSize().width, 8);
}
