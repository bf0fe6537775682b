#include "Ostrel/EXDurationPredictor.h"
#include "Ostrel/EXFoundationCategories.h"
#include "Ostrel/EXGPUCapabilities.h"
#include "Ostrel/EXHistogram.h"
#include "Ostrel/EXOpticsDescriptor.h"
#include "platform/Bitmap.h"

#include "ExifFixture.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

TEST(DurationPredictor, EstimatesFromTheProgressMadeSinceTheStart) {
    double now = 100;
    EXDurationPredictor p([&now] { return now; });
    EXPECT_EQ(p.timeToCompletion(), 0);

    // From 0: 0.5 after 10 s, asked 12 s after the start.
    p.setProgress(0);
    now = 110;
    p.setProgress(0.5f);
    now = 112;
    EXPECT_NEAR(p.timeToCompletion(), 8, 1e-9);

    // Measured from part-way: 0.5 at the start, 0.75 after 10 s: 10 s to go.
    p.reset();
    EXPECT_EQ(p.timeToCompletion(), 0);
    now = 200;
    p.setProgress(0.5f);
    now = 210;
    p.setProgress(0.75f);
    EXPECT_NEAR(p.timeToCompletion(), 10, 1e-9);

    // Changing speed: the estimate follows the mean rate since the start.
    now = 212;
    p.setProgress(0.875f);
    EXPECT_NEAR(p.timeToCompletion(), 12 * 0.5 / 0.375 - 12, 1e-6);

    // Going back restarts at the lower value; nothing to estimate until a further report.
    p.setProgress(0.1f);
    EXPECT_EQ(p.initialProgress(), p.lastProgress());
    EXPECT_EQ(p.timeToCompletion(), 0);

    // Out-of-range and NaN reports.
    p.setProgress(1.5f);
    EXPECT_EQ(p.lastProgress(), 1.0f);
    p.setProgress(NAN);
    EXPECT_EQ(p.lastProgress(), 1.0f);
    p.setProgress(-3);
    EXPECT_EQ(p.initialProgress(), 0.0f);
}

TEST(Histogram, BinsLargestMeanAndReverseCumulative) {
    // 6 x 5 plane of 7s, padded rows: the padding is not counted.
    auto bitmap = plat::Bitmap::create(plat::BitmapLayout::grey8(6, 5, 16));
    ASSERT_TRUE(bitmap);
    for (int y = 0; y < 5; ++y) {
        std::memset(bitmap->row(y), 7, 6);
        std::memset(bitmap->row(y) + 6, 200, 10);
    }
    EXHistogram h(bitmap.get());
    EXPECT_EQ(h.binAtIndex(7), 30u);
    EXPECT_EQ(h.binAtIndex(200), 0u);
    EXPECT_EQ(h.maxVal(), 7);
    EXPECT_EQ(h.maxCount(), 30u);
    EXPECT_EQ(h.meanValue(), 7);
    auto cumulative = h.cumulativeHistogram();
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(cumulative->binAtIndex(uint8_t(i)), i <= 7 ? 30u : 0u) << i;

    // Ties: the lower index wins; the mean uses integer division.
    EXHistogram::Bins bins{};
    bins[10] = 5;
    bins[20] = 5;
    bins[3] = 1;
    h.setBins(bins);
    EXPECT_EQ(h.maxVal(), 10);
    EXPECT_EQ(h.maxCount(), 5u);
    EXPECT_EQ(h.meanValue(), (3 + 50 + 100) / 11);

    // An all-zero total resets the statistics instead of keeping stale ones.
    h.setBins(EXHistogram::Bins{});
    EXPECT_EQ(h.maxCount(), 0u);
    EXPECT_EQ(h.maxVal(), 0);
    EXPECT_EQ(h.meanValue(), 0);
}

TEST(Histogram, ReverseSearchInterpolates) {
    EXHistogram::Bins bins{};
    bins[0] = 100;
    bins[1] = 60;
    bins[2] = 20;  // values at or above each bin
    EXHistogram h;
    h.setBins(bins);
    struct Case { uint64_t target; double expected; };
    const Case cases[] = {
        {0, 3 - 0.0},       // 0 <= 0 < 20 at k = 2
        {10, 3 - 0.5},
        {20, 2 - 0.0},      // 20 <= 20 < 60 at k = 1
        {40, 2 - 0.5},
        {80, 1 - 0.5},
        {100, 0},           // at or above bin 0's count
        {500, 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(h.monotonicReverseSearch(c.target), c.expected) << c.target;
}

TEST(Histogram, DrawsAFilledCurveAndNothingWhenEmpty) {
    QImage image(276, 120, QImage::Format_ARGB32);
    image.fill(Qt::black);
    EXHistogram h;
    {
        QPainter painter(&image);
        h.drawInRect(painter, QRectF(10, 10, 256, 100), false);  // empty: nothing, no division
    }
    EXPECT_EQ(image.pixel(100, 50), qRgb(0, 0, 0));
    EXHistogram::Bins bins{};
    for (int i = 0; i < 256; ++i)
        bins[i] = 1000;
    h.setBins(bins);
    {
        QPainter painter(&image);
        h.drawInRect(painter, QRectF(10, 10, 256, 100), true, Qt::white, Qt::gray);
    }
    EXPECT_EQ(image.pixel(100, 50), QColor(Qt::gray).rgb());
    EXPECT_EQ(image.pixel(100, 115), qRgb(0, 0, 0));
    EXPECT_NE(h.description().find("bin[255] = 1000\n"), std::string::npos);
}

TEST(OpticsDescriptor, ReadsAJpegWithKnownExif) {
    using tarvix_test::jpegWithExif;
    using tarvix_test::TiffBuilder;
    auto d = EXOpticsDescriptor::opticsDescriptorWithImageData(jpegWithExif(TiffBuilder(true).build()));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->maker(), "Tarvix Optics");
    EXPECT_EQ(d->bodyModel(), "TX-1");
    EXPECT_EQ(d->lensModel(), "Zoom 18-55");
    EXPECT_EQ(d->lensId(), "");
    EXPECT_DOUBLE_EQ(d->focal(), 48.5);
    EXPECT_EQ(d->identifier().toStdString(), ex_base32MD5(std::string("SN 4242")));
    ASSERT_TRUE(d->valid());

    // The same body and lens with another serial number: same signature, other identifier.
    auto twin = EXOpticsDescriptor::fromPropertyList(d->propertyList());
    twin->updateIdentifier("another body");
    EXPECT_NE(twin->identifier(), d->identifier());
    EXPECT_EQ(twin->signature(), d->signature());
    EXPECT_TRUE(d->isEqual(*twin));
    EXPECT_EQ(d->hash(), twin->hash());
    twin->setFocal(50);
    EXPECT_FALSE(d->isEqual(*twin));

    const QVariantMap plist = d->propertyList();
    EXPECT_EQ(plist.value("lensId").toString(), "");  // present though empty
    EXPECT_TRUE(plist.contains("lensModel"));
    EXPECT_DOUBLE_EQ(plist.value("focal").toDouble(), 48.5);
    EXPECT_TRUE(d->description().startsWith("maker: Tarvix Optics bodyModel: TX-1, lensId: , lensModel: Zoom 18-55, focal: 48.500, signature: "));
}

TEST(OpticsDescriptor, WithoutAModelIsInvalidAndEqualsNothing) {
    EXOpticsDescriptor d(QVariantMap{{"{TIFF}", QVariantMap{{"Make", "Tarvix Optics"}}},
                                     {"{Exif}", QVariantMap{{"FocalLength", "35"}}}});  // wrong type
    EXPECT_FALSE(d.valid());
    EXPECT_FALSE(d.signature());
    EXPECT_FALSE(d.isEqual(d));
    EXPECT_EQ(d.hash(), 0u);
    EXPECT_DOUBLE_EQ(d.focal(), 18.0);
    EXPECT_FALSE(d.propertyList().contains("identifier"));
    EXPECT_FALSE(EXOpticsDescriptor::opticsDescriptorWithImageFile("/nonexistent/picture.jpg"));
}

TEST(Capabilities, ExtensionSetsAndVideoMemory) {
    EXGPUCapabilities caps("GL_ARB_texture_float  GL_EXT_foo");
    EXPECT_TRUE(caps.hasFloatTextures());
    EXPECT_EQ(caps.extensionStrings(), (QSet<QString>{"GL_ARB_texture_float", "", "GL_EXT_foo"}));
    EXPECT_FALSE(EXGPUCapabilities("GL_ARB_texture_float_x").hasFloatTextures());

    // The headless renderer of this machine: Mesa offers float textures.
    auto main = EXGPUCapabilities::mainScreenCapabilities();
    ASSERT_TRUE(main);
    EXPECT_EQ(main, EXGPUCapabilities::mainScreenCapabilities());
    EXPECT_TRUE(main->hasFloatTextures());

    EXPECT_EQ(EXGestalt::vramSizeMBFromByteCounts({}), 0u);
    EXPECT_EQ(EXGestalt::vramSizeMBFromByteCounts({int64_t(2048) << 20, int64_t(512) << 20}), 2048u);
    EXPECT_TRUE(EXGestalt::isLionOrGreater());
}
