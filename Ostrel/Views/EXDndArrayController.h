// A list of row objects (property-list values: strings, numbers, booleans, lists, maps) shown
// by a table or list view, whose rows the user reorders by drag and drop.
//
// A drag carries two types: "MOVED_ROWS_TYPE", a keyed archive (root key "root") of the
// dragged row numbers in increasing order, and "COPIED_ROWS_TYPE", an XML property list of the
// dragged row objects in the same order.  A drop on the view from its own rows moves them to
// the gap it points at (before the row under the mouse, or after it in the row's lower half;
// after the last row below all rows) and selects them there.  Drops from anywhere else (other
// tables, files) are offered a copy while dragging but refused.
//
// Main thread only.
#pragma once

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QMimeData>
#include <QPointer>
#include <QVariantList>

#include <vector>

class QDropEvent;

inline constexpr const char* kEXMovedRowsType = "MOVED_ROWS_TYPE";
inline constexpr const char* kEXCopiedRowsType = "COPIED_ROWS_TYPE";

class EXDndArrayController : public QAbstractListModel {
    Q_OBJECT
public:
    explicit EXDndArrayController(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    void setArrangedObjects(const QVariantList& objects);
    const QVariantList& arrangedObjects() const { return objects_; }

    // The view that shows the rows (not owned).  awakeFromNib() makes it show this list and
    // take drags: several rows selectable, drags within the application and drops of rows.
    void setTableView(QAbstractItemView* view) { tableView_ = view; }
    QAbstractItemView* tableView() const { return tableView_; }
    void awakeFromNib();

    // Moves the rows `rows` (any order, no repeats) to the gap before row `destination` (counted
    // in the list as it is before the move), keeping their order; returns their new rows.
    std::vector<int> moveObjectsInArrangedObjectsFromIndexes(std::vector<int> rows, int destination);
    // The view's selected rows, in increasing order.
    std::vector<int> selectedRows() const;

    // The drop on the view at `position` (viewport coordinates): the gap's row, and whether a
    // drag of `data` would move (own rows) or copy (anything else).
    int dropRowAt(const QPoint& position) const;
    bool isOwnDrag(const QMimeData* data) const;
    // Performs a drop: false, and nothing changed, for a drag that is not from this list.
    bool acceptDrop(const QMimeData* data, int row);

    // --- the list model
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    // The drag of the rows of `indexes` (the two types above).
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction | Qt::MoveAction | Qt::LinkAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QVariantList objects_;
    QPointer<QAbstractItemView> tableView_;
};
