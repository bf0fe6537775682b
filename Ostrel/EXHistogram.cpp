/*
 * Counts byte values into 256 bins, derives the mean and the peak from them, and draws or prints
 * the result. Image data flows through updateFromPlane into setBins, which refreshes the
 * statistics along with the bins. A cumulative copy can be made and then searched for the level at
 * which a given count is reached.
 */
#include "Ostrel/EXHistogram.h"

#include "platform/Bitmap.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>

EXHistogram::EXHistogram(const plat::Bitmap* rep) {
    if (rep)
        updateFromRep(*rep);
}

void EXHistogram::updateFromRep(const plat::Bitmap& rep) {
    updateFromPlane(rep.bitmapData(), int(rep.pixelsWide()), int(rep.pixelsHigh()), int(rep.bytesPerRow()));
}

void EXHistogram::updateFromPlane(const uint8_t* data, int width, int height, int bytesPerRow) {
    Bins counts{};
    // Unusable input still goes on to setBins with all counts zero, which clears the earlier
    // result. One byte is read per pixel, and bytes beyond width in a row are skipped as padding.
    if (data && width > 0 && height > 0 && bytesPerRow >= width) {
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = data + size_t(y) * size_t(bytesPerRow);
            for (int x = 0; x < width; ++x)
                ++counts[row[x]];
        }
    }
    setBins(counts);
}

void EXHistogram::setBins(const Bins& bins) {
    bins_ = bins;
    updateStatistics();
}

void EXHistogram::updateStatistics() {
    uint64_t total = 0, weighted = 0, largest = 0;
    int largestIndex = 0;
    for (int i = 0; i < 256; ++i) {
        total += bins_[i];
        weighted += uint64_t(i) * bins_[i];
        if (bins_[i] > largest) {  // the first bin holding the largest count
            largest = bins_[i];
            largestIndex = i;
        }
    }
    // The mean is rounded down: one sample each at 10 and 13 gives 23 / 2 = 11.
    const uint8_t mean = total ? uint8_t(int64_t(weighted) / int64_t(total)) : 0;
    maxCount_ = largest;
    maxVal_ = uint8_t(largestIndex);
    // The peak is stored before the signal, so a directly connected slot sees matching values. New
    // bins with the same mean send no signal.
    if (mean != meanValue_) {
        meanValue_ = mean;
        emit meanValueChanged();
    }
}

std::unique_ptr<EXHistogram> EXHistogram::cumulativeHistogram() const {
    auto result = std::make_unique<EXHistogram>();
    uint64_t sum = 0;
    // Summed from the top, so bin i holds the number of samples with value i or more, and bin 0
    // the total.
    for (int i = 255; i >= 0; --i) {
        sum += bins_[i];
        result->bins_[i] = sum;
    }
    return result;
}

// Expects bins that do not shrink from 255 down to 0, as cumulativeHistogram makes them. With 4 in
// bin 255, 10 in bin 254 and target 7, bin 254 matches and f = 3 / 6, giving 254.5. Target 0 can
// give 256; a target no bin exceeds gives 0.
double EXHistogram::monotonicReverseSearch(uint64_t target) const {
    for (int k = 255; k >= 0; --k) {
        const uint64_t prev = k == 255 ? 0 : bins_[k + 1];
        const uint64_t cur = bins_[k];
        if (prev <= target && target < cur) {
            const double f = double(target - prev) / double(cur - prev);
            return double(k + 1) - f;
        }
    }
    return 0;
}

void EXHistogram::drawInRect(QPainter& painter, const QRectF& rect, bool useLog, const QColor& stroke,
                             const QColor& fill) const {
    // The offset makes a count of 0 map to 0 in the logarithmic scale too; 9000 maps to 1.
    auto scaled = [useLog](double v) { return useLog ? std::log10(v + 1000.0) - 3.0 : v; };
    const double top = scaled(double(maxCount_));
    if (!(top > 0))
        return;
    const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    // Half-pixel offsets put the points on pixel centres. The baseline is at rect.y() and counts
    // extend towards larger y, so the painter's transform decides which way is up.
    QPainterPath path(QPointF(std::floor(x) + 0.5, std::floor(y) + 0.5));
    for (int i = 0; i < 256; ++i)
        path.lineTo(std::floor(x + i * w / 256) + 0.5, std::floor(scaled(double(bins_[i])) * h / top + y) + 0.5);
    path.lineTo(std::floor(x + w) + 0.5, std::floor(y) + 0.5);
    path.closeSubpath();
    if (fill.isValid())
        painter.fillPath(path, fill);
    if (stroke.isValid()) {
        painter.setPen(stroke);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
}

std::string EXHistogram::description() const {
    char line[64];
    std::snprintf(line, sizeof line, "EXHistogram %p\n", static_cast<const void*>(this));
    std::string text = line;
    for (int i = 0; i < 256; ++i) {
        std::snprintf(line, sizeof line, "bin[%d] = %llu\n", i, static_cast<unsigned long long>(bins_[i]));
        text += line;
    }
    return text;
}
