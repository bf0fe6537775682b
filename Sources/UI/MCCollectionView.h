// MCCollectionView: the grid of the effect library window.  Each item of its content is a map
// with "name" (the effect's type name), "stringValue" (the text a drag carries), "badge" (the
// picture shown and dragged) and "localizedName" (the title under the badge).
//
// A click selects one item, Ctrl-click toggles one, Shift-click extends the selection; a click
// on empty space clears it.  A second click of a double click is first told to the delegate,
// then handled like any press.  A press that moves far enough becomes a drag of the selected
// items, which the delegate may refuse and fills with its data.
//
// Main thread only.
#pragma once

#include <QImage>
#include <QList>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QDrag;
class QMimeData;
class MCCollectionView;

class MCCollectionViewDelegate {
public:
    virtual ~MCCollectionViewDelegate() = default;
    virtual void doubleClick(QMouseEvent* event) = 0;
    virtual bool canDragItems(MCCollectionView* view, const QList<int>& indexes, QMouseEvent* event) = 0;
    // Fills `data` for a drag; false refuses the drag.
    virtual bool writeItems(MCCollectionView* view, const QList<int>& indexes, QMimeData* data) = 0;
    virtual QImage draggingImage(MCCollectionView* view, const QList<int>& indexes, QMouseEvent* event) = 0;
};

class MCCollectionView : public QWidget {
    Q_OBJECT

public:
    explicit MCCollectionView(QWidget* parent = nullptr);

    void setContent(const QList<QVariantMap>& content);
    const QList<QVariantMap>& content() const { return content_; }
    void setDelegate(MCCollectionViewDelegate* delegate) { delegate_ = delegate; }

    // Selected item indexes, ascending.
    QList<int> selectionIndexes() const { return selection_; }
    void setSelectionIndexes(QList<int> indexes);

    // Room for a badge of 100 x 64 points above its title.
    static QSize itemSize() { return {112, 100}; }
    int columnCount() const;
    QRect itemFrame(int index) const;
    // Where the item's badge is drawn: centred above its title at its own size in points (its
    // pixels one for one with the device's), its corner on a whole device pixel; smaller, in
    // proportion, only where the item has no room for it.  Empty without a badge.
    QRectF badgeFrame(int index) const;
    int indexAt(QPoint p) const;  // -1 outside every item
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // Tests replace the system drag with their own runner.
    void setDragRunner(std::function<void(QDrag*)> run) { dragRunner_ = std::move(run); }

signals:
    void selectionChanged();

protected:
    bool event(QEvent* event) override;  // an item's "message" as its tool tip
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void press(QMouseEvent* event);

    QList<QVariantMap> content_;
    QList<int> selection_;
    MCCollectionViewDelegate* delegate_ = nullptr;
    std::optional<QPoint> downPoint_;  // the press a drag may start from
    int pressedIndex_ = -1;
    bool pressedSinceRelease_ = false;
    std::function<void(QDrag*)> dragRunner_;
};
