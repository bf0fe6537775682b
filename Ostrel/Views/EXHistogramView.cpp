#include "Ostrel/Views/EXHistogramView.h"

#include <QPainter>

void EXHistogramView::setHistogram(std::shared_ptr<EXHistogram> histogram) {
    histogram_ = std::move(histogram);
    update();
}

void EXHistogramView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::darkGray);
    if (!histogram_) return;
    // The histogram draws with y up from the bottom edge.
    painter.translate(0, height());
    painter.scale(1, -1);
    histogram_->drawInRect(painter, QRectF(rect()).adjusted(10, 10, -10, -10), false);
}
