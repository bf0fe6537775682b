/*
 * Checks how the stabiliser preview places its layers over a canvas and which pictures they carry.
 * A test hangs the overlay layer on the canvas, changes the document or the preview, then asks for
 * an update and reads the layers back. updateOverlayLayer brings geometry and opacity up to date,
 * while updateOverlayContent hands the input image to the layers. The destination layer holds the
 * full picture and the source layer the small inset.
 */
#include <gtest/gtest.h>

#include "EffectTestSupport.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCRenderer.h"
#include "Sources/MCStabilizerPreviewLayers.h"
#include "platform/PixelBuffer.h"

using namespace effect_test;

namespace {

// Googletest builds a new fixture for each test, so a corner, mode or movie set in one does not
// reach the next.
struct PreviewFixture : ::testing::Test {
    void SetUp() override {
        setUp();
        // The canvas has the movie's size, so the positions expected below can be read as movie
        // pixels.
        canvas->setBounds({0, 0, 640, 480});
        canvas->setAnchorPoint({0, 0});
    }
    void openMovie() {
        QString error;
        ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640()), &error)) << error.toStdString();
    }
    MCDocument doc;
    plat::LayerRef canvas = plat::Layer::create();
};

}  // namespace

TEST_F(PreviewFixture, WithoutAMovieNothingIsLaidOut) {
    MCStabilizerPreviewLayers& preview = *doc.stabilizerPreview();
    canvas->addSublayer(preview.overlayLayer());
    preview.updateOverlayLayer();
    // The canvas is 640 x 480, so this size does not come from the superlayer.
    EXPECT_EQ(preview.overlayLayer()->bounds(), QRectF(0, 0, 512, 512));
    EXPECT_FALSE(preview.focusLayer());
    ASSERT_TRUE(preview.sourceLayer()->context());
    EXPECT_TRUE(preview.sourceLayer()->context()->sharesWith(*doc.renderer()->context()));
    EXPECT_EQ(preview.sourceLayer()->borderWidth(), 10);
}

// The inset sits near the chosen corner at a fifth of the size, visible only while the movie is
// shown stabilised; the full picture is then the stabilised one.
TEST_F(PreviewFixture, InsetCornersVisibilityAndPictures) {
    openMovie();
    MCStabilizerPreviewLayers& preview = *doc.stabilizerPreview();
    canvas->addSublayer(preview.overlayLayer());
    struct Case {
        int corner;
        QPointF centre;
    } cases[] = {{0, {96, 400}}, {1, {96, 80}}, {2, {544, 80}}, {3, {544, 400}}};
    // The inset is 640 * 0.2 = 128 by 480 * 0.2 = 96, and its centres leave a margin of 32 on both
    // sides: 96 - 64 = 32 at the left, 640 - (544 + 64) = 32 at the right, 80 - 48 = 32 and 480 -
    // (400 + 48) = 32 vertically.
    for (const auto& c : cases) {
        preview.setReferencePosition(c.corner);
        preview.updateOverlayLayer();
        EXPECT_EQ(preview.sourceLayer()->position(), c.centre) << c.corner;
    }
    EXPECT_EQ(preview.overlayLayer()->bounds(), QRectF(0, 0, 640, 480));
    EXPECT_EQ(preview.overlayLayer()->position(), QPointF(320, 240));
    EXPECT_EQ(preview.destinationLayer()->position(), QPointF(320, 240));
    EXPECT_EQ(preview.sourceLayer()->transformScale(), 0.2);
    EXPECT_EQ(preview.sourceLayer()->frame().width(), 128);
    EXPECT_EQ(preview.sourceLayer()->opacity(), 0.0);  // not stabilised

    auto frame = plat::FilterImage::fromPixelBuffer(doc.movieParser()->currentPixelBuffer());
    ASSERT_FALSE(frame.isNull());
    // Image and time go in before the content update, which passes them on.
    preview.setInputImage(frame);
    preview.setInputTime(doc.movieParser()->currentTime());
    preview.updateOverlayContent();
    EXPECT_EQ(preview.destinationLayer()->image(), frame);
    EXPECT_TRUE(preview.destinationLayer()->needsDisplay());
    // The update only marks the layer as needing display; drawing it here fills the contents
    // measured next.
    preview.destinationLayer()->display();
    EXPECT_EQ(preview.destinationLayer()->contents().size(), QSize(640, 480));

    doc.setStabilized(true);
    preview.updateOverlayContent();
    preview.updateOverlayLayer();
    EXPECT_EQ(preview.sourceLayer()->opacity(), 1.0);
    EXPECT_EQ(preview.sourceLayer()->image(), frame);
    EXPECT_FALSE(preview.destinationLayer()->image() == frame);
    EXPECT_EQ(preview.destinationLayer()->image().extent().width, 640);
}

// In automatic mode the focus square shows only on analysed frames; in manual mode always.
TEST_F(PreviewFixture, FocusSquareFollowsTheAnalysis) {
    openMovie();
    MCStabilizerPreviewLayers& preview = *doc.stabilizerPreview();
    canvas->addSublayer(preview.overlayLayer());
    preview.updateOverlayLayer();
    ASSERT_TRUE(preview.focusLayer());
    EXPECT_EQ(preview.focusLayer()->opacity(), 0.0);
    // As a child of the inset the square is placed in the inset's unscaled 640 x 480 coordinates,
    // so its position does not depend on the corner chosen.
    EXPECT_EQ(preview.focusLayer()->superlayer(), preview.sourceLayer().get());
    EXPECT_EQ(preview.focusMarker()->position(), QPointF(128, 220));
    // No analysis has run in this test, so only the change of mode can make the square appear.
    doc.stabilizer()->setStabilizationMode(MCStabilizationManual);
    preview.updateOverlayLayer();
    EXPECT_EQ(preview.focusLayer()->opacity(), 1.0);
    // Without motion the square sits at the inset's centre, unturned.
    EXPECT_EQ(preview.focusLayer()->position(), QPointF(320, 240));
    EXPECT_EQ(preview.focusLayer()->rotationZ(), 0.0);
}
