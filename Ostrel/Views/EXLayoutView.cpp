/*
 * Arranges child widgets in columns of stacked panes and can paint a background behind them. The
 * setters only change the column and pane records; updateSubviewSizes turns these into offsets and
 * sizes, and paneFrame rounds them for the widgets' geometry. Adding panes does not run the
 * layout, so it has to be followed by a call that does.
 */
#include "Ostrel/Views/EXLayoutView.h"

#include "Ostrel/Views/EXImageBackground.h"

#include <QPainter>

#include <cmath>

EXLayoutView::EXLayoutView(QWidget* parent) : QWidget(parent) {}

void EXLayoutView::addColumn(float width, bool percent) {
    Column c;
    c.width = width;
    c.widthIsPercent = percent;
    columns_.push_back(std::move(c));
    updateSubviewSizes();
}

void EXLayoutView::addPane(QWidget* view, float height, bool percent, int column) {
    // A column that does not exist drops the call, and the widget is left untouched.
    if (column < 0 || column >= int(columns_.size()))
        return;
    Pane p;
    p.view = view;
    p.height = height;
    p.heightIsPercent = percent;
    if (view)
        view->hide();  // shown by the next layout
    columns_[size_t(column)].panes.push_back(std::move(p));
}

void EXLayoutView::setImageBackground(std::shared_ptr<EXImageBackground> background) {
    background_ = std::move(background);
    update();
}

// Pane -1 passes as the column itself, so code that indexes panes must rule it out separately.
bool EXLayoutView::validIndexes(int column, int pane) const {
    if (column < 0 || column >= int(columns_.size()))
        return false;
    return pane == -1 || (pane >= 0 && pane < int(columns_[size_t(column)].panes.size()));
}

void EXLayoutView::setVisible(bool visible, int column, int pane) {
    if (!validIndexes(column, pane))
        return;
    Column& c = columns_[size_t(column)];
    (pane == -1 ? c.visible : c.panes[size_t(pane)].visible) = visible;
    updateSubviewSizes();
    update();
}

bool EXLayoutView::isVisibleColumn(int column, int pane) const {
    if (!validIndexes(column, pane))
        return false;
    const Column& c = columns_[size_t(column)];
    return pane == -1 ? c.visible : c.panes[size_t(pane)].visible;
}

void EXLayoutView::toggleVisibleColumn(int column, int pane) {
    // For bad indexes the query gives false and setVisible then ignores the request, so nothing
    // changes.
    setVisible(!isVisibleColumn(column, pane), column, pane);
}

// Fixed sizes and gaps come off first, and weights share the rest. With W = 400, a gap of 10 and
// columns of 100 fixed and weights 1 and 3, 260 is left: the weighted columns get 65 and 195, and
// the last ends at 390. Heights fit in the first pass, but widths need a second, because the
// weight sum is known only after all columns.
void EXLayoutView::updateSubviewSizes() {
    const float W = float(width()), H = float(height()), g = float(gap_);
    float availW = W - g, pctW = 0;
    for (Column& c : columns_) {
        if (!c.visible)
            continue;
        if (c.widthIsPercent)
            pctW += c.width;
        else
            availW -= c.width;
        float availH = H - g, pctH = 0;
        for (const Pane& p : c.panes) {
            if (!p.visible)
                continue;
            if (p.heightIsPercent)
                pctH += p.height;
            else
                availH -= p.height;
            availH -= g;
        }
        availW -= g;
        float offset = 0;
        for (Pane& p : c.panes) {
            if (!p.visible)
                continue;
            offset += g;
            // With a weight sum of zero there is nothing to divide by, and the pane gets the whole
            // remaining height.
            const float h = p.heightIsPercent ? (pctH > 0 ? p.height * availH / pctH : availH) : p.height;
            p.actualOffset = offset;
            p.actualHeight = h;
            offset += h;
        }
    }
    float x = 0;
    for (Column& c : columns_) {
        if (!c.visible)
            continue;
        x += g;
        const float w = c.widthIsPercent ? (pctW > 0 ? c.width * availW / pctW : availW) : c.width;
        c.actualOffset = x;
        c.actualWidth = w;
        x += w;
    }
    // Hidden columns and panes are visited too, since their widgets have to be hidden here.
    for (int ci = 0; ci < int(columns_.size()); ++ci) {
        const Column& c = columns_[size_t(ci)];
        for (int pi = 0; pi < int(c.panes.size()); ++pi) {
            const Pane& p = c.panes[size_t(pi)];
            if (!p.view)
                continue;
            const QRectF f = paneFrame(ci, pi);
            // Qt's y runs down from the top edge.
            p.view->setGeometry(int(f.x()), int(H - f.y() - f.height()), int(f.width()), int(f.height()));
            if (c.visible && p.visible) {
                // setParent hides a widget, so show must come after it.
                if (p.view->parentWidget() != this)
                    p.view->setParent(this);
                p.view->show();
            } else if (p.view->parentWidget() == this) {
                p.view->hide();
            }
        }
    }
}

QRectF EXLayoutView::paneFrame(int column, int pane) const {
    if (!validIndexes(column, pane) || pane < 0)
        return {};
    const Column& c = columns_[size_t(column)];
    const Pane& p = c.panes[size_t(pane)];
    const float H = float(height());
    // Sizes and positions are rounded down to whole points. With H = 300, offset 10 and height
    // 95.5, h is 95 and y is 195, which the layout mirrors back to a Qt y of 10.
    const float h = std::floor(p.actualHeight);
    return QRectF(std::floor(c.actualOffset), std::floor(H - h - p.actualOffset), std::floor(c.actualWidth), h);
}

void EXLayoutView::paintEvent(QPaintEvent*) {
    if (!background_)
        return;
    QPainter painter(this);
    background_->drawInRect(painter, QRectF(0, 0, width(), height()), height());
}

void EXLayoutView::resizeEvent(QResizeEvent*) {
    updateSubviewSizes();
}
