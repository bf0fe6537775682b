#include "ViewsTestSupport.h"

#include "Ostrel/Views/EXDndArrayController.h"
#include "Ostrel/Views/EXLogFilterWindowController.h"
#include "Ostrel/Views/EXSmallControls.h"
#include "platform/KeyedArchive.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>

#include <gtest/gtest.h>

#include <memory>

TEST(SmallControls, CenteredCellAndSeparator) {
    views_test::app();
    EXPECT_EQ(EXCenteredTextFieldCell::centeredFrame(QRectF(4, 10, 80, 30), 17), QRectF(4, 16.5, 80, 17));

    // The separator over mid grey: a dark line (row 0) above a light one (row 1) in 5 points.
    QWidget back;
    back.setStyleSheet("background: rgb(128,128,128)");
    back.resize(100, 5);
    EXHudSeparator separator(&back);
    separator.setGeometry(0, 0, 100, 5);
    back.show();
    const QImage shot = back.grab().toImage();
    EXPECT_NEAR(qGray(shot.pixel(50, 0)), 83, 2);   // black at 0.35
    EXPECT_NEAR(qGray(shot.pixel(50, 1)), 147, 2);  // white at 0.15
    for (int y = 2; y < 5; ++y) EXPECT_EQ(qGray(shot.pixel(50, y)), 128) << y;

    // The delegate centres a row's text in a tall row.
    QStandardItemModel model(1, 1);
    model.setItem(0, 0, new QStandardItem("Centred"));
    QTableView table;
    table.setModel(&model);
    table.setItemDelegate(new EXCenteredTextFieldCell(&table));
    table.verticalHeader()->setDefaultSectionSize(40);
    table.resize(200, 120);
    table.show();
    views_test::saveShot(table.grab().toImage(), "centred_cell.png");
}

TEST(SmallControls, SliderTellsItsDelegate) {
    views_test::app();
    std::vector<std::string> told;
    EXSliderDelegate all{[&](EXSlider*) { told.push_back("start"); }, [&](EXSlider*) { told.push_back("stop"); },
                         [&](EXSlider*) { told.push_back("double"); }};
    EXSlider slider(Qt::Horizontal);
    slider.setRange(0, 100);
    slider.resize(200, 24);
    slider.setDelegate(&all);
    slider.show();

    // A press and drag: start, the knob moves, stop at the release.
    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(150, 12));
    EXPECT_EQ(told, std::vector<std::string>{"start"});
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(150, 12));
    EXPECT_EQ(told, (std::vector<std::string>{"start", "stop"}));
    EXPECT_GT(slider.value(), 0);

    // A double-click: the first press tracks; the second gives start, double, stop and does
    // not move the knob.
    auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(10, 12), slider.mapToGlobal(QPointF(10, 12)), Qt::LeftButton, buttons, {});
        QApplication::sendEvent(&slider, &e);
    };
    auto doubleClick = [&] {
        send(QEvent::MouseButtonPress, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, Qt::NoButton);
        send(QEvent::MouseButtonDblClick, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, Qt::NoButton);
    };
    told.clear();
    slider.setValue(50);
    doubleClick();
    EXPECT_EQ(told, (std::vector<std::string>{"start", "stop", "start", "double", "stop"}));
    const int afterFirst = slider.value();
    EXPECT_NE(afterFirst, 50);  // the first press tracked the knob towards the click
    slider.setValue(50);
    told.clear();
    send(QEvent::MouseButtonDblClick, Qt::LeftButton);  // the second press alone
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    EXPECT_EQ(slider.value(), 50);  // taken by the delegate: no tracking

    // Without the double-click message the second press is an ordinary one.
    told.clear();
    EXSliderDelegate some{[&](EXSlider*) { told.push_back("start"); }, [&](EXSlider*) { told.push_back("stop"); }, {}};
    slider.setDelegate(&some);
    doubleClick();
    EXPECT_EQ(told, (std::vector<std::string>{"start", "stop", "start", "stop"}));
    slider.setDelegate(nullptr);
    doubleClick();  // no delegate: no calls
    EXPECT_EQ(told.size(), 4u);
}

namespace {

// Dropping `data` at `at` on the view: the drag enters, then drops (as a window system would).
void dropOn(QAbstractItemView& view, const QPoint& at, QMimeData* data, QDropEvent** result = nullptr) {
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, {});
    QApplication::sendEvent(view.viewport(), &enter);
    static QDropEvent* last = nullptr;
    delete last;
    last = new QDropEvent(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, {});
    QApplication::sendEvent(view.viewport(), last);
    if (result) *result = last;
}

QVariantList letters() { return {"V", "W", "X", "Y", "Z"}; }
QStringList texts(const QVariantList& list) {
    QStringList out;
    for (const QVariant& v : list) out << v.toString();
    return out;
}

}  // namespace

TEST(DndArrayController, MovesRowsToTheGap) {
    struct Case { std::vector<int> rows; int to; const char* order; std::vector<int> places; } cases[] = {
        {{1, 2}, 4, "VYWXZ", {2, 3}},
        {{3, 4}, 0, "YZVWX", {0, 1}},
        {{2}, 2, "VWXYZ", {2}},
        {{2}, 3, "VWXYZ", {2}},
        {{4, 0}, 5, "WXYVZ", {3, 4}},
    };
    for (const Case& c : cases) {
        EXDndArrayController controller;
        controller.setArrangedObjects(letters());
        EXPECT_EQ(controller.moveObjectsInArrangedObjectsFromIndexes(c.rows, c.to), c.places) << c.order;
        EXPECT_EQ(texts(controller.arrangedObjects()).join(""), c.order);
    }
}

TEST(DndArrayController, DropsOwnRowsAndRefusesOthers) {
    views_test::app();
    EXDndArrayController controller;
    controller.setArrangedObjects(letters());
    QListView view;
    view.resize(200, 200);
    controller.setTableView(&view);
    controller.awakeFromNib();
    view.show();
    EXPECT_EQ(view.model(), &controller);
    EXPECT_EQ(view.selectionMode(), QAbstractItemView::ExtendedSelection);

    // The drag of rows 1 and 2: their numbers archived, their objects as a property list.
    std::unique_ptr<QMimeData> drag(controller.mimeData({controller.index(2), controller.index(1)}));
    ASSERT_TRUE(drag->hasFormat(kEXMovedRowsType));
    const QByteArray archived = drag->data(kEXMovedRowsType);
    plat::KeyedUnarchiver reader(std::vector<uint8_t>(archived.begin(), archived.end()));
    const plat::ArchiveArray* rows = reader.decodeObject("root").array();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].integer(), 1);
    EXPECT_EQ((*rows)[1].integer(), 2);
    EXPECT_TRUE(drag->data(kEXCopiedRowsType).contains("<string>W</string>"));

    // Dropped in the upper half of row 4: before it.
    const QRect row4 = view.visualRect(controller.index(4));
    const QPoint at(row4.center().x(), row4.top() + 1);
    QDropEvent* drop = nullptr;
    dropOn(view, at, drag.get(), &drop);
    EXPECT_TRUE(drop->isAccepted());
    EXPECT_EQ(drop->dropAction(), Qt::CopyAction);  // the source removes nothing afterwards
    EXPECT_EQ(texts(controller.arrangedObjects()).join(""), "VYWXZ");
    EXPECT_EQ(controller.selectedRows(), (std::vector<int>{2, 3}));
    views_test::saveShot(view.grab().toImage(), "dnd_rows.png");

    // Files or rows of another list: offered a copy, refused at the drop.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/movies/a.mov")});  // only offered, never opened
    QDragMoveEvent over(at, Qt::CopyAction | Qt::MoveAction, &files, Qt::LeftButton, {});
    QApplication::sendEvent(view.viewport(), &over);
    EXPECT_EQ(over.dropAction(), Qt::CopyAction);
    EXDndArrayController other;
    other.setArrangedObjects(letters());
    std::unique_ptr<QMimeData> foreign(other.mimeData({other.index(0)}));
    for (QMimeData* data : {&files, foreign.get()}) {
        QDropEvent* refused = nullptr;
        dropOn(view, at, data, &refused);
        EXPECT_FALSE(refused->isAccepted());
    }
    EXPECT_EQ(texts(controller.arrangedObjects()).join(""), "VYWXZ");
    // Below every row: to the end.
    std::unique_ptr<QMimeData> first(controller.mimeData({controller.index(0)}));
    dropOn(view, QPoint(10, 190), first.get());
    EXPECT_EQ(texts(controller.arrangedObjects()).join(""), "YWXZV");
}

TEST(LogFilterWindow, ShowsAnInertFilterList) {
    views_test::app();
    EXLogFilterWindowController* controller = EXLogFilterWindowController::shared();
    EXPECT_EQ(controller, EXLogFilterWindowController::shared());
    controller->showWindow();
    ASSERT_TRUE(controller->window());
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(controller->window()->objectName(), "EXLogFilterWindow");
    QTest::mouseClick(controller->addButton(), Qt::LeftButton);
    QTest::mouseClick(controller->useFiltersBox(), Qt::LeftButton);
    EXPECT_EQ(controller->filterList()->count(), 0);
    EXPECT_FALSE(controller->useFiltersBox()->isChecked());
    EXPECT_TRUE(controller->filters().isEmpty());
    EXPECT_FALSE(controller->usesFilters());
    views_test::saveShot(controller->window()->grab().toImage(), "log_filters.png");
    controller->window()->hide();
}
