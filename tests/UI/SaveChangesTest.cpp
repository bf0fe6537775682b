// A user's edit survives closing the window: edits mark the document (undo back to the saved
// state clears the mark), and closing or quitting with changes asks whether to save them.
#include "UITestSupport.h"

#include "Ostrel/EXKeyFramedChannel.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCSceneSegment.h"
#include "platform/UndoManager.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QWindow>

using namespace ui_test;
using Choice = MCDocumentWindow::SaveChoice;

namespace {

struct SaveChanges : ::testing::Test {
    void SetUp() override { app(); }
    void TearDown() override { closeAll(); }
};

void trigger(MCDocumentWindow* w, const char* command) {
    QAction* a = w->action(QLatin1String(command));
    ASSERT_TRUE(a) << command;
    ASSERT_TRUE(a->isEnabled()) << command;
    a->trigger();
    settle(5);  // the event's undo group closes
}

// A document with a movie saved at `name` in a fresh folder: unchanged, with a file.
Opened openSaved(const QString& name = QStringLiteral("doc.magnet")) {
    Opened o = openDocument(movie320());
    const QString path = QString::fromStdString(tarvix_test::scratchDir()) + "/" + name;
    QString error;
    EXPECT_TRUE(o.document->saveDocumentAs(path, false, &error)) << error.toStdString();
    settle(5);
    EXPECT_FALSE(o.document->isDocumentEdited());
    EXPECT_FALSE(o.window->isWindowModified());
    return o;
}

bool isOpen(const QPointer<MCDocument>& d) {
    const auto& open = MCApplicationController::sharedAppController().documentController().documents();
    return d && std::find(open.begin(), open.end(), d.data()) != open.end();
}

}  // namespace

// Each undoable edit marks the document and its window; undoing back to the saved state clears
// the mark and redo sets it again.
TEST_F(SaveChanges, UndoableEditsMarkTheDocumentUntilUndoneBackToTheSave) {
    struct Case {
        const char* name;
        std::function<void(Opened&)> edit;
    };
    const Case cases[] = {
        {"rotate", [](Opened& o) { trigger(o.window, "rotateLeft:"); }},
        {"flip", [](Opened& o) { trigger(o.window, "flipHorizontally:"); }},
        {"crop", [](Opened& o) { trigger(o.window, "toggleCrop:"); }},
        {"add probe",
         [](Opened& o) {
             o.document->setMode(MCTrackMode);
             QTest::mouseDClick(o.canvas, Qt::LeftButton, Qt::NoModifier, QPoint(120, 100));
             settle(5);
             EXPECT_EQ(o.document->tracker()->probeCount(), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o = openSaved();
        EXPECT_EQ(o.window->windowHandle()->title(), "doc.magnet — Tarvix");
        c.edit(o);
        EXPECT_TRUE(o.document->isDocumentEdited());
        EXPECT_TRUE(o.window->isWindowModified());
        EXPECT_EQ(o.window->windowHandle()->title(), "doc.magnet* — Tarvix");  // what the title bar shows
        trigger(o.window, "undo:");
        EXPECT_FALSE(o.document->isDocumentEdited());
        EXPECT_FALSE(o.window->isWindowModified());
        trigger(o.window, "redo:");
        EXPECT_TRUE(o.document->isDocumentEdited());
        closeAll();
    }
}

// Undoing past the saved state and changing something else leaves the saved state behind: no
// later undo or redo shows the document as unchanged.
TEST_F(SaveChanges, ANewEditAfterUndoingPastTheSaveStaysMarked) {
    Opened o = openDocument(movie320());
    trigger(o.window, "rotateLeft:");
    ASSERT_TRUE(o.document->saveDocumentAs(QString::fromStdString(tarvix_test::scratchDir()) + "/past.magnet", false));
    EXPECT_FALSE(o.document->isDocumentEdited());
    trigger(o.window, "undo:");
    EXPECT_TRUE(o.document->isDocumentEdited());
    trigger(o.window, "flipHorizontally:");
    trigger(o.window, "undo:");
    EXPECT_TRUE(o.document->isDocumentEdited());
}

// Edits without undo (scene breaks and corrections, dragging a probe) keep the
// mark until the next save, whatever is undone.
TEST_F(SaveChanges, EditsWithoutUndoMarkUntilSaved) {
    struct Case {
        const char* name;
        std::function<void(Opened&)> edit;
    };
    const Case cases[] = {
        {"scene break",
         [](Opened& o) {
             o.document->nextFrame();
             o.document->nextFrame();
             trigger(o.window, "toggleSceneBreak:");
         }},
        {"scene correction",
         [](Opened& o) {
             ASSERT_FALSE(o.document->sceneSegments().empty());
             o.document->sceneSegments().front()->setTx(4.0f);
         }},
        {"probe drag",
         [](Opened& o) {
             o.document->setMode(MCTrackMode);
             QTest::mouseDClick(o.canvas, Qt::LeftButton, Qt::NoModifier, QPoint(120, 100));
             settle(5);
             ASSERT_TRUE(o.document->saveDocument());
             ASSERT_FALSE(o.document->isDocumentEdited());
             const QPoint from(120, 100), to(150, 120);
             QTest::mousePress(o.canvas, Qt::LeftButton, Qt::NoModifier, from);
             QMouseEvent drag(QEvent::MouseMove, QPointF(to), o.canvas->mapToGlobal(QPointF(to)), Qt::NoButton,
                              Qt::LeftButton, Qt::NoModifier);
             QApplication::sendEvent(o.canvas, &drag);
             QTest::mouseRelease(o.canvas, Qt::LeftButton, Qt::NoModifier, to);
             settle(5);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o = openSaved();
        c.edit(o);
        EXPECT_TRUE(o.document->isDocumentEdited());
        EXPECT_TRUE(o.window->isWindowModified());
        while (o.document->undoManager()->canUndo()) o.document->undoManager()->undo();
        EXPECT_TRUE(o.document->isDocumentEdited());
        ASSERT_TRUE(o.document->saveDocument());
        EXPECT_FALSE(o.document->isDocumentEdited());
        closeAll();
    }
}

// Closing a changed window asks; Cancel keeps the window and the document, Don't Save closes
// both and writes nothing.  An unchanged window closes without asking.
TEST_F(SaveChanges, ClosingAChangedWindowFollowsTheAnswer) {
    struct Case {
        const char* name;
        bool edited;
        Choice answer;
        bool closes;
    };
    const Case cases[] = {
        {"cancel", true, Choice::Cancel, false},
        {"don't save", true, Choice::DontSave, true},
        {"unchanged", false, Choice::Cancel, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o = openSaved();
        const QString path = o.document->filePath();
        const QDateTime written = QFileInfo(path + "/Contents/data.plist").lastModified();
        if (c.edited) trigger(o.window, "rotateRight:");
        QPointer<MCDocumentWindow> window(o.window);
        QPointer<MCDocument> document(o.document);
        {
            SaveAnswer answer(c.answer);
            window->close();
            if (c.closes) EXPECT_TRUE(waitForEvents("the window to close", [&] { return !window; }, shownWindows));
            else settle(200);  // it stays
            EXPECT_EQ(answer.asked, c.edited ? 1 : 0);
        }
        EXPECT_EQ(window.isNull(), c.closes);
        EXPECT_EQ(isOpen(document), !c.closes);
        if (window) {
            EXPECT_TRUE(window->isVisible());
        }
        if (document) {
            EXPECT_EQ(document->isDocumentEdited(), c.edited);
        }
        EXPECT_EQ(QFileInfo(path + "/Contents/data.plist").lastModified(), written);
        closeAll();
    }
}

// Save writes the edit to the document's file and closes; the package read back has it.
TEST_F(SaveChanges, SaveWritesThePackageAndCloses) {
    Opened o = openSaved("saved.magnet");
    const QString path = o.document->filePath();
    trigger(o.window, "rotateLeft:");
    ASSERT_EQ(o.document->rotation(), 1);
    QPointer<MCDocumentWindow> window(o.window);
    {
        SaveAnswer save(Choice::Save);
        window->close();
        EXPECT_TRUE(waitForEvents("the saved window to close", [&] { return !window; }, shownWindows));
    }
    MCDocument read;
    QString error;
    ASSERT_TRUE(read.readFromPath(path, &error)) << error.toStdString();
    EXPECT_EQ(read.rotation(), 1);
}

// A save that fails keeps the window, its changes and the error sheet.
TEST_F(SaveChanges, AFailedSaveKeepsTheWindowOpen) {
    Opened o = openSaved("failing.magnet");
    const QString path = o.document->filePath();
    trigger(o.window, "rotateLeft:");
    // A plain file where the package was: the package cannot go into place.
    ASSERT_TRUE(QDir(path).removeRecursively());
    {
        QFile blocker(path);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    QPointer<MCDocumentWindow> window(o.window);
    {
        SaveAnswer save(Choice::Save);
        window->close();
        settle(300);
        EXPECT_EQ(save.asked, 1);
    }
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(o.document->isDocumentEdited());
    auto* error = window->findChild<QMessageBox*>("errorSheet");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisible());
    error->accept();
}

// Save while a tracking run goes on stops the run first and saves what it tracked.
TEST_F(SaveChanges, SaveDuringTrackingSavesOnceTheRunHasStopped) {
    Opened o = openSaved("tracking.magnet");
    const QString path = o.document->filePath();
    o.document->setMode(MCTrackMode);
    for (QPoint p : {QPoint(100, 100), QPoint(250, 200)}) {
        QTest::mouseDClick(o.canvas, Qt::LeftButton, Qt::NoModifier, p);
        settle(2);
    }
    trigger(o.window, "trackProbes:");
    ASSERT_TRUE(o.document->isRunningLongOperation());
    QPointer<MCDocumentWindow> window(o.window);
    {
        SaveAnswer save(Choice::Save);
        window->close();
        ASSERT_TRUE(waitForEvents("the window to close once the run has stopped", [&] { return !window; },
                                  [&] { return shownWindows() + (o.document->isRunningLongOperation() ? "; the run goes on" : "; the run stopped"); }));
        EXPECT_EQ(save.asked, 1);
    }
    MCDocument read;
    QString error;
    ASSERT_TRUE(read.readFromPath(path, &error)) << error.toStdString();
    EXPECT_EQ(read.tracker()->probeCount(), 2u);
}

// Save on an untitled document goes through the save panel: cancelling it keeps the window
// and its changes; choosing a place saves there and closes.
TEST_F(SaveChanges, SaveOfAnUntitledDocumentGoesThroughTheSavePanel) {
    Opened o = openDocument(movie320());
    ASSERT_TRUE(o.document->filePath().isEmpty());
    EXPECT_FALSE(o.document->isDocumentEdited());  // a movie alone is nothing to save
    o.document->setRotation(1);
    ASSERT_TRUE(o.document->isDocumentEdited());
    QPointer<MCDocumentWindow> window(o.window);
    SaveAnswer save(Choice::Save);
    auto panel = [] {
        QFileDialog* found = nullptr;
        waitForEvents(
            "the save panel",
            [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->objectName() == "savePanel" && d->isVisible()) found = d;
                return found != nullptr;
            },
            shownWindows);
        return found;
    };

    window->close();
    QFileDialog* first = panel();
    ASSERT_TRUE(first);
    first->reject();
    settle(50);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(o.document->isDocumentEdited());

    window->close();
    QFileDialog* second = panel();
    ASSERT_TRUE(second);
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    second->setDirectory(dir);
    QMetaObject::invokeMethod(second, "accept", Qt::DirectConnection);
    EXPECT_TRUE(waitForEvents("the saved window to close", [&] { return !window; }, shownWindows));
    EXPECT_EQ(save.asked, 2);
    const QString written = MCApplicationController::sharedAppController().recentDocuments().value(0);
    EXPECT_TRUE(written.startsWith(dir)) << written.toStdString();
    EXPECT_TRUE(QFileInfo(written + "/Contents/data.plist").isFile());
}

// Quitting asks for every changed document; a Cancel stops the quit with every window open.
TEST_F(SaveChanges, QuitAsksForEachChangedDocumentAndCancelStopsIt) {
    Opened a = openSaved("a.magnet");
    Opened b = openSaved("b.magnet");
    Opened unchanged = openSaved("c.magnet");
    trigger(a.window, "rotateLeft:");
    trigger(b.window, "rotateLeft:");
    QPointer<MCDocumentWindow> windows[] = {a.window, b.window, unchanged.window};
    {
        SaveAnswer cancel(Choice::Cancel);
        trigger(a.window, "terminate:");
        settle(50);
        EXPECT_EQ(cancel.asked, 1);
    }
    for (const auto& w : windows) {
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->isVisible());
    }
    {
        SaveAnswer dontSave(Choice::DontSave);
        trigger(a.window, "terminate:");
        EXPECT_TRUE(waitForEvents("every window to close", [&] { return !windows[0] && !windows[1] && !windows[2]; }, shownWindows));
        EXPECT_EQ(dontSave.asked, 2);
    }
    for (const auto& w : windows) EXPECT_FALSE(w);
}

// The sheet itself: the document's name, the three answers, Cancel keeps the window, Don't
// Save closes it.  Its picture goes to the scratch folder.
TEST_F(SaveChanges, SheetAsksWithTheDocumentsName) {
    Opened o = openSaved("Holiday.magnet");
    trigger(o.window, "rotateLeft:");
    QPointer<MCDocumentWindow> window(o.window);
    for (const char* button : {"Cancel", "Don't Save"}) {
        SCOPED_TRACE(button);
        window->close();
        ASSERT_TRUE(waitForEvents("the sheet asking to save", [&] { return window->saveChangesSheet() != nullptr; }, shownWindows));
        auto* box = qobject_cast<QMessageBox*>(window->saveChangesSheet());
        ASSERT_TRUE(box);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), QString::fromUtf8("Do you want to save the changes made to the document “Holiday.magnet”?"));
        EXPECT_EQ(box->informativeText(), "Your changes will be lost if you don't save them.");
        QStringList texts;
        for (QAbstractButton* b : box->buttons()) texts << b->text().remove('&');
        EXPECT_TRUE(texts.contains("Save") && texts.contains("Don't Save") && texts.contains("Cancel")) << texts.join(",").toStdString();
        box->grab().save(QString::fromStdString(tarvix_test::scratchDir()) + "/save-changes-sheet.png");
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* b : box->buttons())
            if (b->text().remove('&') == button) chosen = b;
        ASSERT_TRUE(chosen);
        QTest::mouseClick(chosen, Qt::LeftButton);
        if (QString(button) == "Cancel") settle(100);  // it stays
        else EXPECT_TRUE(waitForEvents("the window to close", [&] { return !window; }, shownWindows));
        if (QString(button) == "Cancel") {
            ASSERT_TRUE(window);
            EXPECT_TRUE(window->isVisible());
            EXPECT_TRUE(o.document->isDocumentEdited());
        }
    }
    EXPECT_FALSE(window);
}
