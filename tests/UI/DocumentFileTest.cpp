// The File menu's panels and the locate sheet, driven like a user.
#include "UITestSupport.h"

#include "Sources/MCMovieTracker.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

using namespace ui_test;

namespace {

struct DocumentFile : ::testing::Test {
    void SetUp() override { app(); }
    void TearDown() override { closeAll(); }
};

template <class T> T* findTop(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->objectName() == name && t->isVisible()) return t;
    return nullptr;
}

QAction* action(MCDocumentWindow* w, const char* name) { return w->findChild<QAction*>(QLatin1String(name)); }

}  // namespace

// Save with no file yet opens the save panel; its "keep a copy" choice puts the movie into the
// package, and the window's title becomes the document's name.
TEST_F(DocumentFile, SavePanelWritesThePackageWithItsMovieCopy) {
    Opened o = openDocument(movie320());
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    o.document->setRotation(1);
    ASSERT_TRUE(action(o.window, "saveDocument:")->isEnabled());
    // Never saved: there is nothing to revert to.
    o.window->validateActions();
    EXPECT_FALSE(action(o.window, "revertDocumentToSaved:")->isEnabled());
    action(o.window, "saveDocument:")->trigger();
    QFileDialog* panel = nullptr;
    settle(500, [&] { return (panel = findTop<QFileDialog>("savePanel")) != nullptr; });
    ASSERT_TRUE(panel);
    auto* keep = panel->findChild<QCheckBox*>("keepMovieCopy");
    ASSERT_TRUE(keep);
    EXPECT_FALSE(keep->isChecked());
    panel->grab().save(dir + "/save-panel.png");
    QTest::mouseClick(keep, Qt::LeftButton, {}, QPoint(8, keep->height() / 2));
    EXPECT_TRUE(keep->isChecked());
    panel->selectFile(dir + "/edit");
    QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
    settle(2000, [&] { return !o.document->filePath().isEmpty(); });
    EXPECT_EQ(o.document->filePath(), dir + "/edit.magnet");
    EXPECT_TRUE(QFileInfo(dir + "/edit.magnet/Contents/data.plist").isFile());
    EXPECT_TRUE(QFileInfo(dir + "/edit.magnet/Contents/ui_320x240_25.mov").isFile() ||
                !QDir(dir + "/edit.magnet/Contents").entryList({"*.mov"}).isEmpty());
    EXPECT_TRUE(o.window->windowTitle().startsWith("edit.magnet")) << o.window->windowTitle().toStdString();
    EXPECT_FALSE(o.document->isDocumentEdited());
    o.window->validateActions();
    EXPECT_TRUE(action(o.window, "revertDocumentToSaved:")->isEnabled());
    // Save again goes to the file without a panel.
    o.document->setRotation(2);
    action(o.window, "saveDocument:")->trigger();
    settle(100);
    EXPECT_FALSE(findTop<QFileDialog>("savePanel"));
}

// A package whose movie is gone opens with the locate sheet; locating the movie opens it, and
// "Close" closes the document.
TEST_F(DocumentFile, LocateSheetFindsTheMissingMovieOrClosesTheDocument) {
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    const QString moviePath = dir + "/clip.mov";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(movie320()), moviePath));
    {
        Opened o = openDocument(moviePath.toStdString());
        o.document->setCropFrame(QRectF(20, 30, 100, 80));
        ASSERT_TRUE(o.document->saveDocumentAs(dir + "/doc.magnet", false));
        o.window->close();
        settle(30);
    }
    // Out of its folder, where the alias record would find it by its identity.
    QDir().mkpath(dir + "/elsewhere");
    ASSERT_TRUE(QFile::rename(moviePath, dir + "/elsewhere/moved.mov"));
    auto& controller = MCApplicationController::sharedAppController();

    for (bool locate : {false, true}) {
        SCOPED_TRACE(locate ? "locate" : "close");
        QString error;
        ASSERT_TRUE(controller.openFile(dir + "/doc.magnet/Contents/data.plist", &error)) << error.toStdString();
        MCDocument* document = controller.documentController().documents().back();
        QMessageBox* sheet = nullptr;
        settle(1000, [&] { return (sheet = findTop<QMessageBox>("locateSheet")) != nullptr; });
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->text(), "The movie of this document cannot be found.");
        if (locate) sheet->grab().save(dir + "/locate-sheet.png");
        if (!locate) {
            QTest::mouseClick(sheet->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
            settle(300);
            const auto& open = controller.documentController().documents();
            EXPECT_EQ(std::find(open.begin(), open.end(), document), open.end());
            continue;
        }
        QTest::mouseClick(sheet->findChild<QPushButton*>("locateButton"), Qt::LeftButton);
        QFileDialog* panel = nullptr;
        settle(1000, [&] { return (panel = findTop<QFileDialog>("openMoviePanel")) != nullptr; });
        ASSERT_TRUE(panel);
        // The user types the movie's path into the panel's name field and presses Return.
        auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(name);
        name->setText(dir + "/elsewhere/moved.mov");
        QTest::keyClick(name, Qt::Key_Return);
        settle(1000, [&] { return document->hasMovie(); });
        EXPECT_TRUE(document->hasMovie());
        EXPECT_FALSE(document->movieLoadingFailed());
        EXPECT_EQ(document->cropFrame(), QRectF(20, 30, 100, 80));
    }
}
