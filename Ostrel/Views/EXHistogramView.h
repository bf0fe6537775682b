// A view that shows one histogram: its bounds filled dark grey and the histogram drawn as a
// filled curve (linear scale) 10 points inside them.
//
// Main thread only.
#pragma once

#include <QWidget>

#include <memory>

#include "Ostrel/EXHistogram.h"

class EXHistogramView : public QWidget {
    Q_OBJECT
public:
    explicit EXHistogramView(QWidget* parent = nullptr) : QWidget(parent) {}

    // Keeps the histogram and redraws; null shows the background alone.
    void setHistogram(std::shared_ptr<EXHistogram> histogram);
    const std::shared_ptr<EXHistogram>& histogram() const { return histogram_; }

    QSize sizeHint() const override { return {276, 120}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<EXHistogram> histogram_;
};
