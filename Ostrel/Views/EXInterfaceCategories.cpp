/*
 * Small, mostly independent helpers around Qt widgets, plus two item views that share one routine
 * for deleting rows. The move cursor and the acknowledgments window are built on first use and
 * kept in function-local statics, so their first call must come after the application object
 * exists. Cursor areas live in an event filter that is a child of the widget it watches and dies
 * with it. The two key handlers try to remove the selection first and fall back to the base class
 * when no row was removed.
 */
#include "Ostrel/Views/EXInterfaceCategories.h"

#include "platform/Bundle.h"
#include "platform/EXException.h"
#include "platform/Layer.h"

#include <QAbstractItemModel>
#include <QDialog>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSplitter>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>

// A missing bundle or picture leaves the pixmap null, and the standard size-all cursor stands in,
// so callers get a usable cursor either way. That choice is made at the first call and lasts for
// the process.
const QCursor& ex_translateCursor() {
    static const QCursor cursor = [] {
        auto bundle = plat::Bundle::bundleWithPath(plat::Bundle::mainBundle()->bundlePath() + "/OstrelResources.bundle");
        QPixmap pixmap;
        if (bundle) pixmap = QPixmap::fromImage(bundle->imageForResource("translate"));
        return pixmap.isNull() ? QCursor(Qt::SizeAllCursor) : QCursor(pixmap, 7, 7);
    }();
    return cursor;
}

// The result is the far edge of the handle: a first widget 200 wide with a handle of 5 gives 205.
// A negative index throws as well.
float ex_positionOfDividerAtIndex(const QSplitter* splitter, int index) {
    if (index < 0 || index >= splitter->count()) throw EXException(NSRangeException, "divider index beyond the last view");
    const QRect frame = splitter->widget(index)->geometry();
    const int thickness = splitter->handleWidth();
    return splitter->orientation() == Qt::Horizontal ? float(frame.x() + frame.width() + thickness)
                                                     : float(frame.y() + frame.height() + thickness);
}

namespace {
// The cursor areas of one widget.
class TrackingAreas : public QObject {
public:
    explicit TrackingAreas(QWidget* view) : QObject(view), view_(view) {
        // Without tracking, Qt sends move events only while a button is held, and the cursor would
        // not follow a plain hover.
        view->setMouseTracking(true);
        view->installEventFilter(this);
    }
    void add(const QRect& rect, const QCursor& cursor) { areas_.push_back({rect, cursor}); }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Enter is handled too, so the cursor is right even before the first move inside the
        // widget.
        if (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter) {
            QPointF p = event->type() == QEvent::MouseMove ? static_cast<QMouseEvent*>(event)->position()
                                                           : static_cast<QEnterEvent*>(event)->position();
            update(p.toPoint());
        } else if (event->type() == QEvent::Leave && inside_) {
            view_->unsetCursor();
            inside_ = false;
        }
        // The filter only watches: returning false lets the widget receive each event as usual.
        return false;
    }

private:
    // Areas are tested in the order they were added, so where two overlap the earlier one wins.
    void update(const QPoint& p) {
        for (const auto& area : areas_)
            if (area.first.contains(p)) {
                view_->setCursor(area.second);
                inside_ = true;
                return;
            }
        if (inside_) view_->unsetCursor();
        inside_ = false;
    }
    QWidget* view_;
    std::vector<std::pair<QRect, QCursor>> areas_;
    // True while the cursor shown was set from an area; it keeps the filter from unsetting a
    // cursor that the widget was given elsewhere when the pointer has not been over an area.
    bool inside_ = false;
};
}  // namespace

void ex_addTrackingRect(QWidget* view, const QRect& rect, const QCursor& cursor) {
    auto* areas = view->findChild<TrackingAreas*>(QString(), Qt::FindDirectChildrenOnly);
    if (!areas) areas = new TrackingAreas(view);
    areas->add(rect, cursor);
}

QWidget* ex_showAcknowledgments() {
    // A QPointer goes null if the window is destroyed, so the next call builds a new one instead
    // of using a dangling pointer.
    static QPointer<QWidget> window;
    if (!window) {
        window = new QWidget(nullptr, Qt::Window);
        // Closing must only hide the window, since later calls show the same one again.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setObjectName(QStringLiteral("EXAcknowledgments"));
        window->setWindowTitle(QObject::tr("Acknowledgments"));
        auto* layout = new QVBoxLayout(window);
        auto* text = new QTextBrowser(window);
        text->setObjectName(QStringLiteral("acknowledgmentsText"));
        text->setOpenExternalLinks(true);
        layout->addWidget(text);
        window->resize(520, 440);
        auto main = plat::Bundle::mainBundle();
        bool found = false;
        // The order is the preference: the loop stops at the first type with contents, so html
        // wins over the others.
        for (const char* type : {"html", "rtf", "txt"}) {
            const std::optional<std::string> contents = main->contentsOfResource("Acknowledgments", type);
            if (!contents) continue;
            const QString content = QString::fromStdString(*contents);
            if (QLatin1String(type) == QLatin1String("html")) text->setHtml(content);
            else text->setPlainText(content);
            found = true;
            break;
        }
        if (!found) text->setPlainText(QObject::tr("Tarvix"));
        // Puts the text cursor at the top so that the window opens on the first line.
        text->moveCursor(QTextCursor::Start);
        if (QScreen* screen = QGuiApplication::primaryScreen())
            window->move(screen->availableGeometry().center() - window->rect().center());
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void ex_beginSheet(QDialog* sheet, QWidget* window, std::function<void(int)> didEnd) {
    // Reparenting must pass the flags along: setParent with a parent alone clears the window
    // flags, and the dialog would be embedded in the window as an ordinary child.
    if (window && sheet->parentWidget() != window) sheet->setParent(window, sheet->windowFlags() | Qt::Sheet);
    sheet->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // The connection fires once, so a sheet that is reused does not call the callback of an
    // earlier run. The sheet is also its context: if it is destroyed without finishing, didEnd is
    // not called.
    if (didEnd)
        QObject::connect(sheet, &QDialog::finished, sheet, [didEnd = std::move(didEnd)](int code) { didEnd(code); },
                         Qt::SingleShotConnection);
    sheet->open();
}

void ex_toggleWindow(QWidget* window) {
    // A covered or minimised window still counts as visible to Qt, so toggling hides it instead of
    // bringing it forward.
    if (window->isVisible()) window->hide();
    else {
        window->show();
        window->raise();
    }
}

QString ex_description(const plat::Layer& layer) {
    // Translation, rotation (radians about z) and scale of an affine transform; z is always 0.
    auto parts = [](const QTransform& t) {
        // Scale and angle are taken from the image of the x unit vector alone, so a different
        // scale along y does not show. With m11 = 0 and m12 = 2 the scale is 2 and the rotation
        // 1.570796.
        const double scale = std::hypot(t.m11(), t.m12());
        return QString::asprintf("%f\n%f\n%f\n%f\n%f\n", t.dx(), t.dy(), 0.0, std::atan2(t.m12(), t.m11()), scale);
    };
    const QRectF b = layer.bounds();
    // The qPrintable buffer is a temporary that lives until the end of this statement; keeping its
    // pointer in a variable would leave it dangling.
    QString text = QString::asprintf("<Layer %p>%s\n", static_cast<const void*>(&layer),
                                     layer.name().isEmpty() ? "" : qPrintable(QStringLiteral(" \"%1\"").arg(layer.name())));
    text += QString::asprintf("position: %f, %f\n", layer.position().x(), layer.position().y());
    text += QString::asprintf("bounds: %f, %f, %f, %f\n", b.x(), b.y(), b.width(), b.height());
    text += QString::asprintf("anchorPoint: %f, %f\n", layer.anchorPoint().x(), layer.anchorPoint().y());
    text += QStringLiteral("transform:\n") + parts(layer.transform());
    text += QStringLiteral("sublayerTransform:\n") + parts(layer.sublayerTransform());
    return text;
}

QColor ex_createCGColor(const QColor& color) {
    QColor rgb = color.toRgb();
    return QColor::fromRgbF(rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF());
}

namespace {
// Removes the selected rows of the view's model, bottom first; false when there is nothing to
// remove or the model refuses.
bool removeSelectedRows(QAbstractItemView* view) {
    QAbstractItemModel* model = view->model();
    QItemSelectionModel* selection = view->selectionModel();
    if (!model || !selection) return false;
    std::map<QModelIndex, std::vector<int>> rowsByParent;
    // The selection holds one index per cell, so any selected cell marks its whole row. The rows
    // are gathered before the first removal because removing rows changes the selection.
    for (const QModelIndex& index : selection->selectedIndexes()) rowsByParent[index.parent()].push_back(index.row());
    if (rowsByParent.empty()) return false;
    bool removed = false;
    for (auto& [parent, rows] : rowsByParent) {
        std::sort(rows.begin(), rows.end());
        // A row with several selected cells occurs several times: 2, 0, 2 becomes 0, 2. Without
        // this, the second removal of 2 would take the row that had just moved up into its place.
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        // Going from the bottom keeps the smaller row numbers valid. One successful removal is
        // enough for true, even if the model refuses others.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) removed |= model->removeRows(*it, 1, parent);
    }
    return removed;
}

// Qt reports the main delete key of a Mac keyboard as Backspace, so both keys count.
bool isDeleteKey(const QKeyEvent* event) {
    return event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace;
}
}  // namespace

void EXTableViewDeleteKey::keyPressEvent(QKeyEvent* event) {
    if (isDeleteKey(event) && removeSelectedRows(this)) return;
    QTableView::keyPressEvent(event);
}

void EXOutlineViewDeleteKey::keyPressEvent(QKeyEvent* event) {
    if (isDeleteKey(event) && removeSelectedRows(this)) return;
    QTreeView::keyPressEvent(event);
}
