// The widget helpers: the move cursor, divider positions, the delete-key views and the
// acknowledgments window.
#include "Ostrel/Views/EXInterfaceCategories.h"
#include "platform/EXException.h"
#include "platform/Layer.h"

#include "ViewsTestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// A model whose rows cannot be removed.
class FixedModel : public QStringListModel {
public:
    using QStringListModel::QStringListModel;
    // Reports failure without touching the rows, so a delete key that reaches this model leaves
    // the list as it was.
    bool removeRows(int, int, const QModelIndex& = QModelIndex()) override { return false; }
};

}  // namespace

TEST(InterfaceCategories, TranslateCursorIsMadeOnce) {
    views_test::app();
    const QCursor& a = ex_translateCursor();
    // Comparing addresses, not values, shows that both calls hand out one shared cursor.
    EXPECT_EQ(&a, &ex_translateCursor());
    EXPECT_EQ(a.hotSpot(), QPoint(7, 7));
    EXPECT_FALSE(a.pixmap().isNull());
}

TEST(InterfaceCategories, DividerPositions) {
    views_test::app();
    QSplitter splitter(Qt::Vertical);
    splitter.setHandleWidth(9);
    auto* top = new QWidget;
    splitter.addWidget(top);
    splitter.addWidget(new QWidget);
    splitter.resize(100, 200);
    splitter.show();
    // Set after show(), because showing the splitter lays out its panes and would replace this
    // height. The divider position is the pane's far edge plus the handle: 40 + 9 = 49.
    top->setGeometry(0, 0, 100, 40);
    EXPECT_EQ(ex_positionOfDividerAtIndex(&splitter, 0), 49.0f);
    try {
        // The splitter has panes 0 and 1, so index 2 is out of range and must throw; a normal
        // return reaches ADD_FAILURE.
        ex_positionOfDividerAtIndex(&splitter, 2);
        ADD_FAILURE() << "no exception";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSRangeException);
    }
}

TEST(InterfaceCategories, DeleteKeyRemovesTheSelectedRowsWhenTheModelCan) {
    views_test::app();
    QStringListModel model({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    EXTableViewDeleteKey table;
    table.setModel(&model);
    table.show();
    // The key acts on the selection, so selecting row 1 makes "b" the one row that goes.
    table.selectionModel()->select(model.index(1, 0), QItemSelectionModel::Select);
    QTest::keyClick(&table, Qt::Key_Delete);
    EXPECT_EQ(model.stringList(), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    QTest::keyClick(&table, Qt::Key_X);  // any other key: the view's own handling
    EXPECT_EQ(model.rowCount(), 2);

    FixedModel fixed({QStringLiteral("x"), QStringLiteral("y")});
    EXOutlineViewDeleteKey tree;
    tree.setModel(&fixed);
    tree.show();
    tree.selectionModel()->select(fixed.index(0, 0), QItemSelectionModel::Select);
    QTest::keyClick(&tree, Qt::Key_Backspace);
    // The model refuses the removal, so the selected row stays and the count is still 2.
    EXPECT_EQ(fixed.rowCount(), 2);
}

TEST(InterfaceCategories, AcknowledgmentsWindowIsMadeOnceAndToggles) {
    views_test::app();
    QWidget* first = ex_showAcknowledgments();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ex_showAcknowledgments(), first);
    EXPECT_TRUE(first->isVisible());
    ex_toggleWindow(first);
    EXPECT_FALSE(first->isVisible());
    ex_toggleWindow(first);
    EXPECT_TRUE(first->isVisible());
    first->close();
    // Hue 0.5 is 180 degrees, which is cyan: red 0, green 1, blue 1, with the alpha of 0.25 kept.
    // QColor equality also compares the colour model, so the result has to be RGB, not HSV.
    EXPECT_EQ(ex_createCGColor(QColor::fromHsvF(0.5, 1, 1, 0.25)), QColor::fromRgbF(0, 1, 1, 0.25));
}

TEST(InterfaceCategories, LayerDescription) {
    auto layer = plat::Layer::create();
    layer->setPosition(QPointF(10, 20));
    layer->setBounds(QRectF(0, 0, 30, 40));
    QTransform t;
    // A quarter turn and a uniform scale of 2 can be read back separately from one matrix: pi / 2
    // prints as 1.570796 and the scale as 2.000000.
    t.rotateRadians(M_PI / 2);
    t.scale(2, 2);
    layer->setTransform(t);
    const QStringList lines = ex_description(*layer).split(QLatin1Char('\n'));
    // Only the start is compared, since the address after it differs from run to run.
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("<Layer 0x")));
    EXPECT_EQ(lines[1], QStringLiteral("position: 10.000000, 20.000000"));
    EXPECT_EQ(lines[2], QStringLiteral("bounds: 0.000000, 0.000000, 30.000000, 40.000000"));
    EXPECT_EQ(lines[3], QStringLiteral("anchorPoint: 0.500000, 0.500000"));
    EXPECT_EQ(lines[8], QStringLiteral("1.570796"));  // rotation
    EXPECT_EQ(lines[9], QStringLiteral("2.000000"));  // scale
    EXPECT_EQ(lines[15], QStringLiteral("1.000000"));  // the sublayer transform's scale
}

TEST(InterfaceCategories, SheetCallsItsBlockOnceWithTheReturnCode) {
    views_test::app();
    QWidget window;
    window.show();
    auto* sheet = new QDialog;
    std::vector<int> codes;
    ex_beginSheet(sheet, &window, [&](int code) { codes.push_back(code); });
    EXPECT_EQ(sheet->parentWidget(), &window);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->isVisible());
    // The block must run before done() returns, as no event loop runs before codes is compared.
    // The dialog must also outlive this call, because the next line uses it again.
    sheet->done(QDialog::Accepted);
    sheet->done(QDialog::Rejected);  // a second end calls nothing
    EXPECT_EQ(codes, std::vector<int>{QDialog::Accepted});
}
