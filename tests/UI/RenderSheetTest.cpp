#include "Sources/UI/MCRenderSheet.h"

#include "Ostrel/EXMovieBuilder2.h"
#include "Sources/MCDocument.h"
#include "Sources/MCRenderSheetController.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCEditorView2.h"
#include "Sources/UI/MCTimeLine2.h"

#include "UITestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

namespace {

// 2 s of 25 fps pictures with a tone.
std::string movieWithSound() {
    return tarvix_test::ffmpegFixture(
        "sheet-movie.mov",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
        "-t 2 -c:v libx264 -pix_fmt yuv420p -g 10 -c:a aac");
}

// A document window with a movie whose export sheet was opened from the File menu.
struct SheetFixture {
    ui_test::Opened o;
    MCRenderSheet* sheet = nullptr;
    MCRenderSheetController* c = nullptr;
    QString output;
    int opened = 0;

    SheetFixture() {
        o = ui_test::openDocument(movieWithSound());
        c = o.document->renderSheetController();
        output = QDir(QString::fromStdString(tarvix_test::scratchDir())).filePath("sheet.mov");
        c->setOutputFilePath(output);
        c->setResultOpener([this](const QString&) { ++opened; });
        QAction* exportAction = o.window->action(QStringLiteral("showRenderSheet:"));
        EXPECT_TRUE(exportAction);
        o.window->validateActions();
        EXPECT_TRUE(exportAction && exportAction->isEnabled());
        if (exportAction) exportAction->trigger();
        sheet = o.window->findChild<MCRenderSheet*>();
    }
    ~SheetFixture() { ui_test::closeAll(); }

    void settle(int ms) { ui_test::settle(ms); }
    // The export's state, for a wait's failure.
    std::string exportState() const {
        return std::string(c->isRendering() ? "exporting" : "not exporting") + " at " + std::to_string(c->renderProgress()) +
               " %, " + (sheet && sheet->isVisible() ? "the sheet shown" : "the sheet hidden") + ", last message \"" +
               c->lastMessage().toStdString() + "\"";
    }
};

}  // namespace

// The sheet shows the controller's state, takes the user's choices, exports with Start and
// closes when the export has finished; the picture is looked at through a grab.
TEST(RenderSheet, ExportsWithStartAndCloses) {
    SheetFixture f;
    ASSERT_TRUE(f.sheet);
    EXPECT_TRUE(f.sheet->isVisible());
    EXPECT_EQ(f.sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(f.sheet->outputField()->text(), f.output);
    EXPECT_TRUE(f.sheet->imageBox()->isChecked());
    EXPECT_TRUE(f.sheet->soundBox()->isChecked());
    EXPECT_TRUE(f.sheet->soundBox()->isEnabled());
    EXPECT_FALSE(f.sheet->startField()->isEnabled());
    EXPECT_TRUE(f.sheet->startButton()->isEnabled());
    EXPECT_FALSE(f.sheet->stopButton()->isEnabled());

    // A partial range from 0.4 s to 1.0 s, typed in.
    QTest::mouseClick(f.sheet->partialBox(), Qt::LeftButton);
    EXPECT_EQ(f.c->partialRendering(), 1);
    EXPECT_TRUE(f.sheet->startField()->isEnabled());
    EXPECT_NEAR(f.sheet->stopField()->value(), f.c->movieDuration(), 1e-3);
    f.sheet->startField()->setValue(0.4);
    f.sheet->stopField()->setValue(1.0);
    EXPECT_FLOAT_EQ(f.c->startTime(), 0.4f);
    EXPECT_FLOAT_EQ(f.c->stopTime(), 1.0f);
    // Neither picture nor sound: Start is off.
    QTest::mouseClick(f.sheet->imageBox(), Qt::LeftButton);
    QTest::mouseClick(f.sheet->soundBox(), Qt::LeftButton);
    EXPECT_FALSE(f.sheet->startButton()->isEnabled());
    QTest::mouseClick(f.sheet->imageBox(), Qt::LeftButton);
    QTest::mouseClick(f.sheet->soundBox(), Qt::LeftButton);
    EXPECT_TRUE(f.c->exportsImage() && f.c->exportsSound());

    // The window shows the user's time, and only that, while the export runs and after it.
    f.o.document->setTime(1.5);
    ASSERT_TRUE(ui_test::settlePicture(f.o.canvas));
    f.settle(50);
    const EXTimeValue userTime = f.o.document->outputTime();
    const QImage shownPicture = f.o.canvas->picture();
    const QImage shownTimeLine = f.o.window->timeLine()->grab().toImage();
    int changedViews = 0;
    const auto views = [&] {
        changedViews += f.o.canvas->picture() != shownPicture || f.o.window->timeLine()->grab().toImage() != shownTimeLine;
    };

    QTest::mouseClick(f.sheet->startButton(), Qt::LeftButton);
    EXPECT_TRUE(f.c->isRendering());
    EXPECT_FALSE(f.sheet->startButton()->isEnabled());
    EXPECT_TRUE(f.sheet->stopButton()->isEnabled());
    EXPECT_FALSE(f.sheet->cancelButton()->isEnabled());
    bool sawPreview = false;
    const auto state = [&] { return f.exportState(); };
    EXPECT_TRUE(ui_test::waitForEvents(
        "the export to end",
        [&] {
            if (f.sheet->previewLabel()->pixmap().width() > 0 && !sawPreview && f.c->isRendering()) {
                sawPreview = true;
                f.sheet->grab().save(QString::fromStdString(tarvix_test::scratchDir()) + "/sheet-exporting.png");
            }
            views();
            return !f.c->isRendering();
        },
        state));
    EXPECT_TRUE(sawPreview);
    f.settle(50);
    views();
    EXPECT_EQ(changedViews, 0);
    EXPECT_EQ(ex_time_value_compare(f.o.document->outputTime(), userTime), 0);
    EXPECT_EQ(f.c->outcome(), MCRenderSheetController::Finished) << f.c->lastMessage().toStdString();
    EXPECT_TRUE(QFile::exists(f.output));
    EXPECT_EQ(f.opened, 1);
    EXPECT_TRUE(ui_test::waitForEvents("the finished export to close the sheet", [&] { return !f.sheet->isVisible(); }, state));
}

// Stop returns the sheet to idle with no file; an alert shows on the sheet; the save panel
// takes a new file and refuses the source movie.
TEST(RenderSheet, StopAlertAndSavePanel) {
    SheetFixture f;
    ASSERT_TRUE(f.sheet);
    QTest::mouseClick(f.sheet->startButton(), Qt::LeftButton);
    const auto state = [&] { return f.exportState(); };
    ASSERT_TRUE(ui_test::waitForEvents("the export to pass 20 %", [&] { return f.c->renderProgress() > 20; }, state));
    QTest::mouseClick(f.sheet->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(ui_test::waitForEvents("the stopped export to end", [&] { return !f.c->isRendering(); }, state));
    EXPECT_EQ(f.c->outcome(), MCRenderSheetController::Stopped);
    EXPECT_FALSE(QFile::exists(f.output));
    EXPECT_TRUE(f.sheet->isVisible());
    EXPECT_TRUE(f.sheet->startButton()->isEnabled());
    EXPECT_EQ(f.sheet->progressBar()->value(), 0);

    // The source movie chosen in the save panel is refused with a message.
    f.sheet->browseOutputFile();
    ASSERT_TRUE(f.sheet->savePanel());
    EXPECT_EQ(f.sheet->savePanel()->acceptMode(), QFileDialog::AcceptSave);
    emit f.sheet->savePanel()->fileSelected(QString::fromStdString(movieWithSound()));
    f.sheet->savePanel()->close();
    f.settle(50);
    EXPECT_EQ(f.c->outputFilePath(), f.output);
    auto boxes = f.sheet->findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    boxes[0]->accept();
    f.settle(50);

    // Another file is taken.
    f.sheet->browseOutputFile();
    const QString other = QDir(QString::fromStdString(tarvix_test::scratchDir())).filePath("other.mov");
    emit f.sheet->savePanel()->fileSelected(other);
    f.sheet->savePanel()->close();
    f.settle(50);
    EXPECT_EQ(f.sheet->outputField()->text(), other);

    // An export that cannot start shows its alert on the sheet.
    f.c->setOutputFilePath(QString::fromStdString(movieWithSound()));
    QTest::mouseClick(f.sheet->startButton(), Qt::LeftButton);
    f.settle(50);
    boxes = f.sheet->findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::Warning);
    EXPECT_TRUE(boxes[0]->text().contains("source")) << boxes[0]->text().toStdString();
    f.sheet->grab().save(QString::fromStdString(tarvix_test::scratchDir()) + "/sheet-alert.png");
    boxes[0]->accept();

    // Cancel closes the sheet.
    QTest::mouseClick(f.sheet->cancelButton(), Qt::LeftButton);
    f.settle(50);
    EXPECT_FALSE(f.sheet->isVisible());
}

// An export whose finished pictures and sound cannot be joined into the destination (a folder
// stands where the join writes) says so on the sheet in one alert: the destination named once,
// and the kept temporary files named with what they hold and that they may be removed.
TEST(RenderSheet, AFailedJoinSaysWhatTheKeptFilesAre) {
    SheetFixture f;
    ASSERT_TRUE(f.sheet);
    f.c->setPartialRendering(1);
    f.c->setStopTime(0.4f);
    const QString blocker = QDir(QFileInfo(f.output).absolutePath()).filePath(QStringLiteral(".tmp-%1-sheet.mov").arg(::getpid()));
    ASSERT_TRUE(QDir().mkpath(blocker));
    QTest::mouseClick(f.sheet->startButton(), Qt::LeftButton);
    const auto state = [&] { return f.exportState(); };
    ASSERT_TRUE(ui_test::waitForEvents("the export to fail", [&] { return f.c->outcome() == MCRenderSheetController::Failed && !f.c->isRendering(); }, state));
    QDir(blocker).removeRecursively();
    QList<QMessageBox*> boxes;
    ASSERT_TRUE(ui_test::waitForEvents("the alert on the sheet", [&] { return !(boxes = f.sheet->findChildren<QMessageBox*>()).isEmpty(); }, state));
    ASSERT_EQ(boxes.size(), 1);
    const QString said = boxes[0]->text();
    EXPECT_EQ(said.count(f.output + "\u201d"), 1) << said.toStdString();
    EXPECT_TRUE(said.contains("The pictures already made are kept in \u201c" + f.output + "-temp\u201d and the sound in \u201c" + f.output +
                              "-temp-sound\u201d"))
        << said.toStdString();
    EXPECT_TRUE(said.contains("remove them yourself once you no longer need them")) << said.toStdString();
    boxes[0]->grab().save(QString::fromStdString(tarvix_test::scratchDir()) + "/sheet-join-failed.png");
    boxes[0]->accept();
    QFile::remove(f.output + "-temp");
    QFile::remove(f.output + "-temp-sound");
}
