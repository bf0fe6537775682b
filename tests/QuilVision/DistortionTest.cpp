/*
 * Checks the lens distortion model and the image filter driven by it. Points go through distort
 * and undistort, models are rescaled, saved to a property list and compared, and rectangles are
 * mapped to the area their distorted points cover. The filter tests then take the same model as
 * the reference: an output pixel must show the input at the position distort gives, and the region
 * requested for rendering must equal the model's own distorted bounds.
 */
#include <gtest/gtest.h>

#include "QuilVision/EXCameraDistortion.h"
#include "QuilVision/EXUndistortFilter.h"
#include "VisionTestSupport.h"
#include "platform/EXException.h"

using namespace plat;

TEST(CameraDistortion, UndistortInvertsDistort) {
    struct Case {
        const char* name;
        EXCameraDistortion model;
        // Largest error per axis, in pixels, after distorting and undistorting. Even the model
        // with zero coefficients gets a small allowance rather than exact equality, because the
        // mapping rounds in float.
        double tolerance;
    } cases[] = {
        {"none", EXCameraDistortion(0, 0, 0, 0, 320, 240, 500, 500, 640, 480), 1e-4},
        {"barrel", EXCameraDistortion(-0.2, 0, 0, 0, 320, 240, 500, 500, 640, 480), 0.01},
        {"pincushion", EXCameraDistortion(0.15, 0.05, 0, 0, 320, 240, 520, 520, 640, 480), 0.01},
        {"tangential", EXCameraDistortion(-0.1, 0.02, 0.002, -0.003, 300, 250, 480, 500, 640, 480), 0.01},
    };
    for (const Case& c : cases) {
        for (Point p : {Point{600, 400}, Point{10, 15}, Point{320, 240}, Point{639, 1}, Point{200, 470}}) {
            Point d = c.model.distort(p), back = c.model.undistort(d);
            EXPECT_NEAR(back.x, p.x, c.tolerance) << c.name << " " << p.x << "," << p.y;
            EXPECT_NEAR(back.y, p.y, c.tolerance) << c.name << " " << p.x << "," << p.y;
        }
    }
    // Barrel distortion pulls the corner towards the centre.
    Point d = cases[1].model.distort({600, 400});
    // The round trip alone would also pass if both directions did nothing or were exchanged, so
    // the direction of the shift is checked separately.
    EXPECT_LT(d.x, 600);
    EXPECT_LT(d.y, 400);
    // A focal length of 0 leaves points where they are.
    EXCameraDistortion flat(-0.2, 0, 0, 0, 320, 240, 0, 500, 640, 480);
    // One zero focal length is enough to switch the mapping off in both axes: fy is still 500
    // here.
    EXPECT_EQ(flat.distort({600, 400}), (Point{600, 400}));
    EXPECT_EQ(flat.undistort({600, 400}), (Point{600, 400}));
}

TEST(CameraDistortion, RescalingFollowsSizeAndOrientation) {
    EXCameraDistortion identity = EXCameraDistortion::identityDistortionForImageSize({640, 480});
    EXPECT_EQ(identity.cx(), 320);
    EXPECT_EQ(identity.cy(), 240);
    // Compared exactly, so the focal length has to come back in full double precision although
    // points are mapped in float.
    EXPECT_EQ(identity.fx(), 2953.2203389830506);
    EXPECT_EQ(identity.fy(), 2953.2203389830506);
    EXPECT_EQ(identity.sx(), 640);
    EXPECT_EQ(identity.sy(), 480);

    EXCameraDistortion m(-0.2, 0.01, 0.001, 0.002, 330, 250, 510, 520, 640, 480);
    m.setAttribute(7.5, EXCameraDistortionScoreKey);
    auto doubled = m.distortionForImageSize({1280, 960});
    ASSERT_TRUE(doubled);
    // Centre and focal lengths scale with the picture, 330 x 1280 / 640 = 660, while the
    // coefficients and attributes carry over unchanged.
    EXPECT_EQ(doubled->cx(), 660);
    EXPECT_EQ(doubled->cy(), 500);
    EXPECT_EQ(doubled->fx(), 1020);
    EXPECT_EQ(doubled->fy(), 1040);
    EXPECT_EQ(doubled->k1(), -0.2);
    EXPECT_EQ(doubled->p2(), 0.002);
    EXPECT_EQ(doubled->attributeForKey(EXCameraDistortionScoreKey).toDouble(), 7.5);

    // Swapping the sides counts as a quarter turn, not as a stretch: the x and y values of centre
    // and focal length change places, so cx becomes the old cy, 250.
    auto turned = m.distortionForImageSize({480, 640});
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->cx(), 250);
    EXPECT_EQ(turned->cy(), 330);
    EXPECT_EQ(turned->fx(), 520);
    EXPECT_EQ(turned->fy(), 510);
    EXPECT_EQ(turned->sx(), 480);
    EXPECT_EQ(turned->sy(), 640);

    // A size with a zero or negative side yields no model, so callers must test the result before
    // using it.
    EXPECT_FALSE(m.distortionForImageSize({0, 480}));
    EXPECT_FALSE(m.distortionForImageSize({640, -1}));
}

TEST(CameraDistortion, PropertyListRoundTripAndMissingKeys) {
    EXCameraDistortion m(-0.2, 0.01, 0.001, 0.002, 330, 250, 510, 520, 640, 480);
    m.setAttribute(0.42, EXCameraDistortionPixelErrorKey);
    EXCameraDistortion back(m.propertyList());
    EXPECT_EQ(back.propertyList(), m.propertyList());
    EXPECT_EQ(back.attributeForKey(EXCameraDistortionPixelErrorKey).toDouble(), 0.42);

    QVariantMap partial = m.propertyList();
    partial.remove("attributes");
    partial.remove("fx");
    EXCameraDistortion missing(partial);
    EXPECT_TRUE(missing.attributes().isEmpty());
    // A missing key reads as 0, and for fx that turns the model into one that leaves points in
    // place; keys still present, such as cy, keep their values.
    EXPECT_EQ(missing.fx(), 0);
    EXPECT_EQ(missing.distort({600, 400}), (Point{600, 400}));
    EXPECT_EQ(missing.cy(), 250);
}

TEST(CameraDistortion, DistortedBoundsAndOrdering) {
    EXCameraDistortion none(0, 0, 0, 0, 320, 240, 500, 500, 640, 480);
    // The model works in float: each side is exact to a few float ulps of the picture's size.
    const Rect grown = none.distortRect({0, 0, 100, 50});
    // Without distortion the box still grows by 5% of its size on each side: 100 wide gives 5 left
    // and right, hence 110, and 50 high gives 2.5, hence 55.
    const Rect expected{-5, -2.5, 110, 55};
    EXPECT_NEAR(grown.x, expected.x, 1e-4);
    EXPECT_NEAR(grown.y, expected.y, 1e-4);
    EXPECT_NEAR(grown.width, expected.width, 1e-4);
    EXPECT_NEAR(grown.height, expected.height, 1e-4);
    // Barrel distortion: the box holds the distorted corners and edge midpoints.
    EXCameraDistortion barrel(-0.2, 0, 0, 0, 320, 240, 500, 500, 640, 480);
    Rect box = barrel.distortRect({0, 0, 640, 480});
    for (Point p : {Point{0, 0}, Point{640, 480}, Point{320, 0}, Point{0, 240}}) {
        Point d = barrel.distort(p);
        EXPECT_TRUE(box.containsPoint(d)) << d.x << "," << d.y;
    }

    EXCameraDistortion a, b;
    a.setAttribute(3.0, EXCameraDistortionScoreKey);
    EXPECT_EQ(a.compareByScore(b), 1);  // b has none: 0
    EXPECT_EQ(b.compareByScore(a), -1);
    // Neither model has a pixel error, so both count as 0 and tie.
    EXPECT_EQ(a.compareByPixelError(b), 0);
    EXPECT_NE(a.description().find("EXCameraDistortion 0x"), std::string::npos);
    EXPECT_NE(a.description().find("(k1=0.000000 k2=0.000000 p1=0.000000 p2=0.000000 fx=3000.000000"),
              std::string::npos);
}

TEST(UndistortFilter, ReadsTheInputAtTheDistortedPosition) {
    PositionPicture picture(160, 120);
    EXUndistortFilter filter;
    EXPECT_EQ(filter.cx(), 1500);
    EXPECT_EQ(filter.fy(), 3000);
    // With no input set, the output is a null image rather than an error.
    EXPECT_TRUE(filter.outputImage().isNull());

    EXCameraDistortion model(-0.25, 0.05, 0.001, -0.002, 82, 58, 120, 120, 160, 120);
    filter.setParametersFromCameraDistortion(model);
    EXCameraDistortion kept = filter.cameraDistortion();
    EXPECT_EQ(kept.k2(), 0.05);
    EXPECT_EQ(kept.fx(), 120);
    EXPECT_EQ(kept.sx(), 3000);  // the reference size is not the filter's

    filter.setInputImage(picture.image());
    FilterImage out = filter.outputImage();
    EXPECT_EQ(out.extent(), picture.image().extent());
    for (Point p : {Point{5.5, 7.5}, Point{80.5, 60.5}, Point{150.5, 110.5}, Point{30.5, 100.5}}) {
        // Undistorting an image pulls pixels: the output at p is fetched from distort(p), so the
        // filter needs the forward mapping, not undistort.
        Point want = model.distort(p);
        Point got = picture.decode(floatPixel(out, p.x, p.y));
        EXPECT_NEAR(got.x, want.x, 1e-3) << p.x << "," << p.y;
        EXPECT_NEAR(got.y, want.y, 1e-3) << p.x << "," << p.y;
    }

    // Rendering a part reads only its distorted bounds.
    Rect dest{10, 10, 20, 20};
    EXPECT_EQ(EXUndistortFilter::regionOf(0, dest, &model), model.distortRect(dest));
    // Only input 0 goes through the model; another index gets its rectangle back untouched, which
    // is why a null model is accepted here but refused for input 0.
    EXPECT_EQ(EXUndistortFilter::regionOf(1, dest, nullptr), dest);
    expectRefused([&] { EXUndistortFilter::regionOf(0, dest, nullptr); }, "bad user info for EXUndistortFilter",
                  "no model");
}
