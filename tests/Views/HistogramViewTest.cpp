#include "ViewsTestSupport.h"

#include "Ostrel/Views/EXHistogramView.h"

#include <gtest/gtest.h>

TEST(HistogramView, DarkBackgroundAndTheCurveInsideTenPoints) {
    views_test::app();
    EXHistogramView view;
    view.resize(276, 120);
    QImage shot = view.grab().toImage();
    EXPECT_EQ(shot.pixel(100, 60), QColor(Qt::darkGray).rgb());  // no histogram: background only

    // Counts rising to the right: the curve fills the bottom right, and nothing is drawn in
    // the 10-point margin.
    auto histogram = std::make_shared<EXHistogram>();
    EXHistogram::Bins bins{};
    for (int i = 0; i < 256; ++i) bins[size_t(i)] = uint64_t(i);
    histogram->setBins(bins);
    view.setHistogram(histogram);
    EXPECT_EQ(view.histogram(), histogram);
    shot = view.grab().toImage();
    views_test::saveShot(shot, "histogram_view.png");
    EXPECT_NE(shot.pixel(250, 100), QColor(Qt::darkGray).rgb());  // under the curve, bottom right
    EXPECT_EQ(shot.pixel(30, 20), QColor(Qt::darkGray).rgb());    // above it, top left
    for (int x = 0; x < 276; x += 5) {
        EXPECT_EQ(shot.pixel(x, 3), QColor(Qt::darkGray).rgb()) << x;
        EXPECT_EQ(shot.pixel(x, 115), QColor(Qt::darkGray).rgb()) << x;
    }
}
