// A vertical stack of collapsible sections for inspector-like panels.  Each section is a header
// row (a disclosure triangle and a bold title, with a separator line above every section but
// the first) and a content view, hidden while the section is collapsed.  The stack's height
// always fits its sections; its width follows its parent.
//
// Qt widgets are y-down, as this stack's own space: 0 at the top.  Main thread only.
#pragma once

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <memory>
#include <vector>

class EXStackedView;
class EXStackedItem;

// The header row of one section.
class EXStackedLabelView : public QWidget {
    Q_OBJECT

public:
    EXStackedLabelView(const QString& label, EXStackedItem* item, QWidget* parent = nullptr);

    QString label() const { return label_; }
    // The title's rectangle: 19 points in from the left, centred on the line height, lh + 4 high
    // (the height of every header row).
    QRectF frameForLabel() const;
    // The 9 x 9 triangle at the left.
    QRectF frameForTriangle() const;
    // The line height of the bold small system font.
    static int lineHeight();
    static QFont titleFont();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    EXStackedItem* item_;  // not owned: the item owns this view's life through the stack
    QString label_;
};

class EXStackedItem {
public:
    EXStackedItem(EXStackedView* stackedView, QWidget* contentView, const QString& label);
    ~EXStackedItem();
    EXStackedItem(const EXStackedItem&) = delete;
    EXStackedItem& operator=(const EXStackedItem&) = delete;

    // Lays the stack out again.
    void setCollapsed(bool collapsed);
    void toggleCollapsed() { setCollapsed(!collapsed_); }
    bool isCollapsed() const { return collapsed_; }
    void setDrawsSeparator(bool on) { drawsSeparator_ = on; }
    bool drawsSeparator() const { return drawsSeparator_; }
    QWidget* contentView() const { return contentView_; }
    EXStackedLabelView* labelView() const { return labelView_; }

private:
    EXStackedView* stackedView_;
    QPointer<QWidget> contentView_;  // a child of the stack while shown
    EXStackedLabelView* labelView_;  // a child of the stack
    bool collapsed_ = false;
    bool drawsSeparator_ = false;
};

class EXStackedView : public QWidget {
    Q_OBJECT

public:
    explicit EXStackedView(QWidget* parent = nullptr);
    ~EXStackedView() override;

    // One section, then a layout.
    void addView(QWidget* view, const QString& label);
    // One section per view with the label at the same index (missing labels are empty), then
    // one layout.
    void addViews(const QList<QWidget*>& views, const QStringList& labels);

    int viewCount() const { return int(items_.size()); }
    // Out-of-range indexes are ignored (false for the query).
    void toggleViewAtIndex(int index);
    bool isCollapsedAtIndex(int index) const;
    EXStackedItem* itemAtIndex(int index) const;

    // Headers and expanded contents top to bottom, each section followed by a gap of 4; the
    // stack's height becomes their sum.
    void updateLayout();
    // Every header and content view takes the stack's width.
    void resizeStackedViews();

    static constexpr int kSectionGap = 4;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addViewNoUpdate(QWidget* view, const QString& label);
    void followParentWidth();

    std::vector<std::unique_ptr<EXStackedItem>> items_;
};
