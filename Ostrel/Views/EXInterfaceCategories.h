// Small additions to the toolkit's widgets: the move cursor, split-view divider positions,
// cursor areas, the acknowledgments window, a window toggle, colour conversion, and a table and
// a tree view that delete their selection with the Delete key.
#pragma once

#include <QColor>
#include <QCursor>
#include <QRect>
#include <QTableView>
#include <QTreeView>

#include <functional>

namespace plat {
class Layer;
}
class QDialog;
class QSplitter;
class QTextBrowser;
class QWidget;

// The "move" cursor (OstrelResources "translate.png", hot spot (7, 7)), made once per process.
const QCursor& ex_translateCursor();

// The position of the divider after widget `index`: x + width (horizontal splitter) or
// y + height (vertical), plus the handle width.  Throws EXException(NSRangeException) for an
// index past the last widget.
float ex_positionOfDividerAtIndex(const QSplitter* splitter, int index);

// Shows `cursor` while the pointer is over `rect` of the widget (the widget keeps the area).
void ex_addTrackingRect(QWidget* view, const QRect& rect, const QCursor& cursor);

// The acknowledgments window, made on first call and kept; it shows the main bundle's
// "Acknowledgments" (html, else rtf/txt) when there is one.  Every call brings it to the front.
QWidget* ex_showAcknowledgments();

// Shows `sheet` window-modal on `window` (the sheet becomes its child) and returns at once;
// `didEnd` (may be empty) gets the sheet's result code when it ends, once.
void ex_beginSheet(QDialog* sheet, QWidget* window, std::function<void(int returnCode)> didEnd);

// Hides a visible window, shows a hidden one.
void ex_toggleWindow(QWidget* window);

// A description of a layer for debugging: its address, position, bounds, anchor point, and the
// translation (x, y, z), rotation and scale of its transform and of its sublayer transform.
QString ex_description(const plat::Layer& layer);

// The colour in the RGB colour model with the same red, green, blue and alpha.
QColor ex_createCGColor(const QColor& color);

// Table and tree views whose Delete and Backspace keys remove the selected rows from the model
// (when the model removes them); any other key, or a model that refuses, gets the view's
// ordinary handling.
class EXTableViewDeleteKey : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class EXOutlineViewDeleteKey : public QTreeView {
    Q_OBJECT
public:
    using QTreeView::QTreeView;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
