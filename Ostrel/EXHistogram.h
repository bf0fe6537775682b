// The 256-bin histogram of an 8-bit one-plane image: the largest bin, the mean value, the
// reverse cumulative histogram, interpolated positions in it, and drawing as a filled curve.
//
// One thread at a time.
#pragma once

#include <QColor>
#include <QObject>
#include <QRectF>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class QPainter;
namespace plat {
class Bitmap;
}

class EXHistogram : public QObject {
    Q_OBJECT
    Q_PROPERTY(int meanValue READ meanValue NOTIFY meanValueChanged)

public:
    using Bins = std::array<uint64_t, 256>;

    EXHistogram() = default;
    // Counts the bitmap's bytes when one is given (one 8-bit sample per pixel).
    explicit EXHistogram(const plat::Bitmap* rep);

    void updateFromRep(const plat::Bitmap& rep);
    // Counts an 8-bit plane of `width` x `height` bytes with `bytesPerRow` between rows.
    void updateFromPlane(const uint8_t* data, int width, int height, int bytesPerRow);
    void setBins(const Bins& bins);
    void getBins(Bins& out) const { out = bins_; }
    uint64_t binAtIndex(uint8_t index) const { return bins_[index]; }

    uint8_t meanValue() const { return meanValue_; }
    uint64_t maxCount() const { return maxCount_; }
    uint8_t maxVal() const { return maxVal_; }

    // Bin i holds the number of values at or above i (its statistics are not computed).
    std::unique_ptr<EXHistogram> cumulativeHistogram() const;
    // For a reverse cumulative histogram: the interpolated position k + 1 - f of the first k
    // from the top with count(k + 1) <= target < count(k); 0 when no bin qualifies.
    double monotonicReverseSearch(uint64_t target) const;

    // A filled curve over the rectangle (y up from its bottom edge as in the painter's space
    // given).  Nothing is drawn while every bin is empty.
    void drawInRect(QPainter& painter, const QRectF& rect, bool useLog,
                    const QColor& stroke = Qt::white, const QColor& fill = Qt::lightGray) const;

    std::string description() const;

signals:
    void meanValueChanged();

private:
    void updateStatistics();

    Bins bins_{};
    uint64_t maxCount_ = 0;
    uint8_t maxVal_ = 0;
    uint8_t meanValue_ = 0;
};
