// The File menu's panels and the locate sheet, driven like a user.
#include "UITestSupport.h"
#include "NotFiles.h"

#include "Sources/MCMovieTracker.h"
#include "Sources/UI/MCOpenPanel.h"
#include "platform/UserDefaults.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QListView>
#include <QTreeView>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

#include <sys/stat.h>

using namespace ui_test;

// Window positions in failure messages.
static void PrintTo(const QPoint& p, std::ostream* os) { *os << "(" << p.x() << "," << p.y() << ")"; }

namespace {

struct DocumentFile : ::testing::Test {
    void SetUp() override { app(); }
    void TearDown() override { closeAll(); }
};

// The visible top-level window `name` once it shows, waiting up to `ms`; null (the test failed,
// saying what was shown) when it does not.
template <class T> T* waitForTop(const QString& name, int ms,
                                 const std::source_location& where = std::source_location::current()) {
    T* found = nullptr;
    waitForEvents("the window " + name.toStdString(), [&] { return (found = findTop<T>(name)) != nullptr; }, shownWindows,
                  std::chrono::milliseconds(ms), where);
    return found;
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
    auto* panel = waitForTop<QFileDialog>("savePanel", ui_test::kStateWaitMs);
    ASSERT_TRUE(panel);
    auto* keep = panel->findChild<QCheckBox*>("keepMovieCopy");
    ASSERT_TRUE(keep);
    EXPECT_FALSE(keep->isChecked());
    panel->grab().save(dir + "/save-panel.png");
    QTest::mouseClick(keep, Qt::LeftButton, {}, QPoint(8, keep->height() / 2));
    EXPECT_TRUE(keep->isChecked());
    panel->selectFile(dir + "/edit");
    QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
    ASSERT_TRUE(waitForEvents("the document to be saved", [&] { return !o.document->filePath().isEmpty(); }, shownWindows));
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
    EXPECT_TRUE(waitForEvents("the document to be saved again", [&] { return !o.document->isDocumentEdited(); }, shownWindows));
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
        QPointer<MCDocument> closing(o.document);
        o.window->close();
        ASSERT_TRUE(waitForEvents("the document to close", [&] { return closing.isNull(); }, shownWindows));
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
        auto* sheet = waitForTop<QMessageBox>("locateSheet", ui_test::kStateWaitMs);
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->text(), "The movie of this document cannot be found.");
        // The sheet has the window to itself: no invitation to drop a movie behind it.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        ASSERT_TRUE(mc_windowForDocument(document));
        EXPECT_FALSE(mc_windowForDocument(document)->canvas()->isWelcomeVisible());
        if (!locate) {
            const auto& open = controller.documentController().documents();
            auto isOpen = [&] { return std::find(open.begin(), open.end(), document) != open.end(); };
            QTest::mouseClick(sheet->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
            EXPECT_TRUE(waitForEvents("the document to close", [&] { return !isOpen(); }, shownWindows));
            continue;
        }
        QTest::mouseClick(sheet->findChild<QPushButton*>("locateButton"), Qt::LeftButton);
        auto* panel = waitForTop<QFileDialog>("openMoviePanel", ui_test::kStateWaitMs);
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->directory().absolutePath(), dir);  // beside the document
        // The user types the movie's path into the panel's name field and presses Return.
        auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(name);
        name->setText(dir + "/elsewhere/moved.mov");
        QTest::keyClick(name, Qt::Key_Return);
        EXPECT_TRUE(waitForEvents("the located movie to open", [&] { return document->hasMovie(); }, shownWindows));
        EXPECT_FALSE(document->movieLoadingFailed());
        EXPECT_EQ(document->cropFrame(), QRectF(20, 30, 100, 80));
    }
}

namespace {

// The row of `name` in the panel's list once the folder has been read.
QModelIndex rowOf(QAbstractItemView* view, const QString& name) {
    QModelIndex found;
    QStringList listed;
    waitForEvents(
        "the panel to list " + name.toStdString(),
        [&] {
            QAbstractItemModel* model = view->model();
            listed.clear();
            if (!model) return false;  // the panel has not set up its list yet
            for (int r = 0; r < model->rowCount(view->rootIndex()); ++r) {
                QModelIndex index = model->index(r, 0, view->rootIndex());
                listed << index.data().toString();
                if (index.data().toString() == name) found = index;
            }
            return found.isValid();
        },
        [&] { return "listed: " + listed.join(", ").toStdString(); });
    return found;
}

// A double click as the view receives it: a press and release, then the second press.
void doubleClick(QAbstractItemView* view, const QModelIndex& index) {
    const QPoint at = view->visualRect(index).center();
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
}

MCDocument* documentAt(const QString& path) {
    for (MCDocument* d : MCApplicationController::sharedAppController().documentController().documents())
        if (d->filePath() == path) return d;
    return nullptr;
}

// Saves a document on the movie (the 320x240 test movie by default) as the package `path`.
bool writePackage(const QString& path, const QString& movie = QString::fromStdString(movie320())) {
    MCDocument saved;
    return saved.setMovieWithFilename(movie) && saved.writeToPath(path);
}

}  // namespace

// In the Open panel a package is one item: double-clicking it or choosing it with Open opens the
// document, and the panel never walks into it; an ordinary folder is still entered.  The
// document's window sits below and right of the window whose panel opened it, though another
// document window was activated while the panel was up.
TEST_F(DocumentFile, OpenPanelOpensAPackageAsOneItem) {
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    const QString package = dir + "/pick.magnet";
    ASSERT_TRUE(writePackage(package));
    QDir().mkpath(dir + "/folder");
    for (bool byButton : {false, true}) {
        SCOPED_TRACE(byButton ? "Open button" : "double-click");
        Opened o = openDocument();  // an empty document, which the package's opening closes
        const QPoint from = o.window->pos();
        Opened other = openDocument(movie320());
        other.window->move(from + QPoint(960, 0));
        o.window->activateWindow();
        ASSERT_TRUE(waitForEvents("the first window to be active", [&] { return o.window->isActiveWindow(); }, shownWindows));
        action(o.window, "openDocument:")->trigger();
        auto* panel = waitForTop<QFileDialog>("openPanel", ui_test::kStateWaitMs);
        ASSERT_TRUE(panel);
        ASSERT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
        QApplication::setActiveWindow(other.window);  // the user looks at the other window meanwhile
        panel->setDirectory(dir);
        // The panel shows its list or its detail view, whichever is chosen.
        QAbstractItemView* view = panel->findChild<QListView*>("listView");
        if (!view || !view->isVisible()) view = panel->findChild<QTreeView*>("treeView");
        ASSERT_TRUE(view && view->isVisible());
        if (!byButton) {
            // An ordinary folder is entered, and the panel goes back up.
            const QModelIndex folder = rowOf(view, "folder");
            ASSERT_TRUE(folder.isValid());
            doubleClick(view, folder);
            EXPECT_TRUE(waitForEvents("the panel to enter the folder", [&] { return panel->directory().absolutePath() == dir + "/folder"; },
                                      [&] { return "the panel shows " + panel->directory().absolutePath().toStdString(); }));
            panel->setDirectory(dir);
        }
        const QModelIndex item = rowOf(view, "pick.magnet");
        ASSERT_TRUE(item.isValid());
        const QPoint at = view->visualRect(item).center();
        if (byButton) {
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
            auto* box = panel->findChild<QDialogButtonBox*>("buttonBox");
            ASSERT_TRUE(box);
            QPushButton* open = box->button(QDialogButtonBox::Open);
            ASSERT_TRUE(open && open->isEnabled());
            QTest::mouseClick(open, Qt::LeftButton);
        } else {
            panel->grab().save(dir + "/open-panel.png");
            doubleClick(view, item);
        }
        ASSERT_TRUE(waitForEvents("the package to open", [&] { return documentAt(package) != nullptr; }, shownWindows));
        MCDocument* opened = documentAt(package);
        EXPECT_FALSE(findTop<QFileDialog>("openPanel"));
        EXPECT_FALSE(findTop<QMessageBox>("errorAlert"));
        EXPECT_EQ(mc_windowForDocument(opened)->pos(), from + QPoint(24, 24));
        closeAll();
    }
}

// The file panels start where the user's files are, never in the program's working folder:
// beside the document's movie, else in the folder last chosen in a panel, else in the Videos
// folder (the home folder when there is none).
TEST_F(DocumentFile, PanelsStartBesideTheMovieOrTheLastChoice) {
    auto& defaults = plat::UserDefaults::standard();
    auto& controller = MCApplicationController::sharedAppController();
    controller.clearRecentDocuments();
    defaults.removeValue("lastPanelFolder");
    const QString chosen = QString::fromStdString(tarvix_test::scratchDir()) + "/chosen";
    ASSERT_TRUE(QDir().mkpath(chosen));
    auto startOf = [](MCDocumentWindow* window, const char* command, const char* panelName) {
        action(window, command)->trigger();
        auto* panel = waitForTop<QFileDialog>(panelName, ui_test::kStateWaitMs);
        if (!panel) return QString("no panel");
        const QString folder = panel->directory().absolutePath();
        panel->reject();
        waitForEvents(std::string("the panel ") + panelName + " to close", [&] { return !findTop<QFileDialog>(panelName); }, shownWindows);
        return folder;
    };
    Opened empty = openDocument();
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    const QString fallback = QFileInfo(videos).isDir() ? videos : QDir::homePath();
    EXPECT_EQ(startOf(empty.window, "openDocument:", "openPanel"), fallback);
    EXPECT_EQ(startOf(empty.window, "openMovie:", "openMoviePanel"), fallback);
    mc_notePanelChoice(chosen + "/picked.mov");
    EXPECT_EQ(startOf(empty.window, "openDocument:", "openPanel"), chosen);
    EXPECT_EQ(startOf(empty.window, "openMovie:", "openMoviePanel"), chosen);
    Opened withMovie = openDocument(movie320());
    EXPECT_EQ(startOf(withMovie.window, "saveDocumentAs:", "savePanel"), QFileInfo(QString::fromStdString(movie320())).absolutePath());
    EXPECT_NE(QDir::currentPath(), chosen);
    defaults.removeValue("lastPanelFolder");
}

// A saved document dropped on a window opens in its own window, as File ▸ Open opens it: on an
// empty document (which then closes), on a document with a movie (which stays as it was), and
// as a folder address ending in "/" as file managers drag it.  Its window sits below and right
// of the one it was dropped on, as any new document window does, though the file manager is the
// active application during the drop and another document window may have been used since.
TEST_F(DocumentFile, ADroppedDocumentOpensAsFileOpenOpensIt) {
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    const QString package = dir + "/dropped.magnet";
    ASSERT_TRUE(writePackage(package));
    auto& controller = MCApplicationController::sharedAppController();
    struct Case {
        const char* name;
        bool withMovie;
        QString url;
        bool otherUsedLast;  // another document window was activated after the target
    } cases[] = {{"on an empty document, another used last", false, package, true},
                 {"on a document with a movie, another used last", true, package, true},
                 {"as a folder address", false, package + "/", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o = openDocument(c.withMovie ? movie320() : std::string());
        QPointer<MCDocument> target(o.document);
        const QPoint targetAt = o.window->pos();
        if (c.otherUsedLast) openDocument(movie320()).window->move(targetAt + QPoint(960, 0));
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(c.url)});
        EXPECT_EQ(o.canvas->dropActionForData(&data), Qt::LinkAction);  // the drag is offered the drop
        // The drag comes from the file manager, which is the active application meanwhile; it
        // enters the canvas (which the application then routes the drop to) and drops there.
        QApplication::setActiveWindow(nullptr);
        QDragEnterEvent enter(QPoint(50, 50), Qt::LinkAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(o.canvas, &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(50, 50), Qt::LinkAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(o.canvas, &drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_TRUE(waitForEvents(
            c.withMovie ? "the dropped package to open with its movie" : "the dropped package to open with its movie, in place of the empty document",
            [&] { return documentAt(package) && documentAt(package)->hasMovie() && (c.withMovie || !target); },
            [&] {
                return std::string(documentAt(package) ? (documentAt(package)->hasMovie() ? "the package open with its movie" : "the package open without a movie")
                                                       : "the package not open") +
                       (target ? ", the document dropped on open" : ", the document dropped on closed");
            }));
        MCDocument* opened = documentAt(package);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->hasMovie());
        EXPECT_NE(opened, target.data());
        ASSERT_TRUE(mc_windowForDocument(opened));
        // Placed as any new document window is: below and right of the one it was dropped on.
        EXPECT_EQ(mc_windowForDocument(opened)->pos(), targetAt + QPoint(24, 24));
        EXPECT_FALSE(findTop<QMessageBox>("errorAlert"));
        // The empty document gives way; one with a movie stays as it was.
        EXPECT_EQ(target.isNull(), !c.withMovie);
        if (c.withMovie) {
            EXPECT_EQ(controller.documentController().documents().size(), c.otherUsedLast ? 3u : 2u);
        }
        closeAll();
    }
}

// A file that cannot be opened, by any way of opening it, is said in a window that names the file
// and the reason, and leaves no new document behind.  Among them, things that are no files (a
// named pipe that nobody writes to, a socket, a device, a folder, and links to them) named as a
// movie, or standing in a document's place of its data: each is said for what it is, at once.
TEST_F(DocumentFile, EveryWayOfOpeningSaysWhyAFileDidNotOpen) {
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    const QString cut = dir + "/cut.mov", text = dir + "/notes.mov", damaged = dir + "/damaged.magnet";
    const QString hollow = dir + "/hollow.magnet";  // an empty folder named as a document
    ASSERT_TRUE(QDir().mkpath(hollow));
    struct Case {
        QString path;
        QString says;  // what the message must call it, when it is no file
        bool folder;   // a file panel enters it rather than opening it
    };
    std::vector<Case> cases = {{cut, {}, false}, {text, {}, false}, {damaged, {}, false}, {hollow, {}, false}};
    tarvix_test::NotFileMaker maker;
    int row = 0;
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
        const QString name = dir + "/" + QString::number(++row) + " " + what.name;
        const bool folder = std::string(what.says) == "folder";
        if (tarvix_test::makeNotAFile(maker, what, (name + ".mov").toStdString()))
            cases.push_back({name + ".mov", what.says, folder});
        ASSERT_TRUE(QDir().mkpath(name + ".magnet/Contents"));
        if (tarvix_test::makeNotAFile(maker, what, (name + ".magnet/Contents/data.plist").toStdString()))
            cases.push_back({name + ".magnet", QString(what.says) + ", not a file", false});
    }
    {
        auto bytes = tarvix_test::readFile(movie320());
        QFile f(cut);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(bytes.data()), 3000);
        QFile t(text);
        ASSERT_TRUE(t.open(QIODevice::WriteOnly));
        t.write("not a movie at all\n");
        MCDocument saved;
        ASSERT_TRUE(saved.writeToPath(damaged));
        QFile plist(damaged + "/Contents/data.plist");
        ASSERT_TRUE(plist.open(QIODevice::WriteOnly | QIODevice::Truncate));
        plist.write("bplist00\x62\x00\x61\x00\x00", 13);  // a string holding U+0000, cut short
    }
    auto& controller = MCApplicationController::sharedAppController();
    Opened o = openDocument(movie320());  // a document with a movie: opening a movie needs a new one
    size_t documents = controller.documentController().documents().size();
    // Waits for the alert, checks that it names the file (and says a folder named as a document
    // is a damaged document, not a movie), and closes it.
    auto expectAlert = [&](const QString& name, const QString& says) {
        QMessageBox* alert = nullptr;
        waitForEvents("an alert", [&] { return (alert = findTop<QMessageBox>("errorAlert")) || (alert = findTop<QMessageBox>("errorSheet")); }, shownWindows);
        ASSERT_TRUE(alert) << name.toStdString();
        const QString said = alert->text() + " " + alert->informativeText();
        EXPECT_TRUE(said.contains(name)) << said.toStdString();
        EXPECT_TRUE(said.contains(says)) << said.toStdString();
        if (name.endsWith(".magnet")) {
            EXPECT_TRUE(said.contains("The document \u201c" + name + "\u201d")) << said.toStdString();
            EXPECT_FALSE(said.contains("not a movie") || said.contains("directory")) << said.toStdString();
        }
        EXPECT_GT(alert->informativeText().size() + alert->text().size(), name.size() + 30) << "no reason given";
        alert->done(0);
        settle(50);
        EXPECT_EQ(controller.documentController().documents().size(), documents);
    };

    for (const Case& c : cases) {
        const QString& path = c.path;
        const QString name = QFileInfo(path).fileName();
        SCOPED_TRACE(name.toStdString());
        // File ▸ Open…
        if (!c.folder) {
            action(o.window, "openDocument:")->trigger();
            auto* panel = waitForTop<QFileDialog>("openPanel", ui_test::kStateWaitMs);
            ASSERT_TRUE(panel);
            auto* field = panel->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_TRUE(field);
            field->setText(path);
            QTest::keyClick(field, Qt::Key_Return);
            expectAlert(name, c.says);
        }
        // Open Recent
        controller.noteNewRecentDocument(path);
        QAction* entry = openRecentEntry(o.window, name);
        ASSERT_TRUE(entry);
        entry->trigger();
        expectAlert(name, c.says);
        // The command line and the desktop's "Open with" go through the same report.
        QString error;
        ASSERT_FALSE(controller.openFile(path, &error));
        mc_showOpenError(name, error);
        expectAlert(name, c.says);
        // A drop on the window of a movie (a movie dropped there becomes an effect).
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QDropEvent drop(QPointF(50, 50), Qt::LinkAction, &data, Qt::LeftButton, {});
        static_cast<QObject*>(o.canvas)->event(&drop);
        expectAlert(name, c.says);
        EXPECT_TRUE(o.document->compositions().empty());
    }
    // A drop on the canvas of an empty document, and Open Movie: the document stays empty.
    Opened empty = openDocument();
    const size_t withEmpty = documents = controller.documentController().documents().size();
    for (const Case& c : cases) {
        const QString& path = c.path;
        const QString name = QFileInfo(path).fileName();
        SCOPED_TRACE(name.toStdString());
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QDropEvent drop(QPointF(50, 50), Qt::LinkAction, &data, Qt::LeftButton, {});
        static_cast<QObject*>(empty.canvas)->event(&drop);  // routed by the application only in a real drag
        expectAlert(name, c.says);
        EXPECT_FALSE(empty.document->hasMovie());
        if (path.endsWith(".magnet") || c.folder) continue;  // a folder: the movie panel enters it
        action(empty.window, "openMovie:")->trigger();
        auto* panel = waitForTop<QFileDialog>("openMoviePanel", ui_test::kStateWaitMs);
        ASSERT_TRUE(panel);
        auto* field = panel->findChild<QLineEdit*>("fileNameEdit");
        field->setText(path);
        QTest::keyClick(field, Qt::Key_Return);
        expectAlert(name, c.says);
        EXPECT_FALSE(empty.document->hasMovie());
        EXPECT_EQ(controller.documentController().documents().size(), withEmpty);
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "a pipe was opened";
}

// A document made by opening a movie holds nothing to save until it is edited: it closes without
// asking; once edited, closing asks.
TEST_F(DocumentFile, AMovieJustOpenedClosesWithoutAsking) {
    auto& controller = MCApplicationController::sharedAppController();
    QString error;
    ASSERT_TRUE(controller.openFile(QString::fromStdString(movie320()), &error)) << error.toStdString();
    MCDocument* document = controller.documentController().documents().back();
    ASSERT_TRUE(document->hasMovie());
    EXPECT_FALSE(document->isDocumentEdited());
    QPointer<MCDocument> alive(document);
    {
        SaveAnswer answer(MCDocumentWindow::SaveChoice::Cancel);
        mc_windowForDocument(document)->close();
        EXPECT_TRUE(waitForEvents("the document to close", [&] { return alive.isNull(); }, shownWindows));
        EXPECT_EQ(answer.asked, 0);
    }
    ASSERT_TRUE(controller.openFile(QString::fromStdString(movie320()), &error));
    document = controller.documentController().documents().back();
    document->setRotation(1);
    EXPECT_TRUE(document->isDocumentEdited());
    SaveAnswer answer(MCDocumentWindow::SaveChoice::Cancel);
    mc_windowForDocument(document)->close();
    EXPECT_TRUE(waitForEvents("the question to save", [&] { return answer.asked > 0; }, shownWindows));
    EXPECT_EQ(answer.asked, 1);
}

// A file that does not open says so on the window the user acted in: the window it was dropped
// on, or whose Open panel or Open Recent menu was used, though another document window was
// active (used last, or activated while the panel was up) or none was (the file manager is the
// active application during a drop).
TEST_F(DocumentFile, AFailedOpeningIsSaidOnTheWindowActedIn) {
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    const QString text = dir + "/notes.mov", damaged = dir + "/damaged.magnet", piped = dir + "/piped.mov";
    {
        QFile t(text);
        ASSERT_TRUE(t.open(QIODevice::WriteOnly));
        t.write("not a movie at all\n");
    }
    ASSERT_TRUE(QDir().mkpath(damaged + "/Contents"));
    tarvix_test::NotFileMaker maker;
    ASSERT_TRUE(tarvix_test::makeNotAFile(maker, tarvix_test::notFiles().front(), piped.toStdString()));
    enum class Way { DropRouted, DropDelivered, OpenPanel, OpenRecent };
    struct Case {
        const char* name;
        Way way;
        bool withMovie;   // the window acted in has a movie (a movie dropped there becomes an effect)
        bool noneActive;  // no window of the application is active
    } cases[] = {
        {"a drop routed by the application, the other window active", Way::DropRouted, true, false},
        {"a drop routed by the application, no window active", Way::DropRouted, true, true},
        {"a drop delivered to the canvas, the other window active", Way::DropDelivered, true, false},
        {"a drop on an empty document, the other window active", Way::DropDelivered, false, false},
        {"the Open panel, the other window activated meanwhile", Way::OpenPanel, true, false},
        {"Open Recent, the other window active", Way::OpenRecent, true, false},
    };
    auto& controller = MCApplicationController::sharedAppController();
    for (const Case& c : cases) {
        for (const QString& path : {text, damaged, piped}) {
            const QString name = QFileInfo(path).fileName();
            SCOPED_TRACE(std::string(c.name) + ": " + name.toStdString());
            Opened acted = openDocument(c.withMovie ? movie320() : std::string());
            Opened other = openDocument(movie320());  // opened last: the active window
            other.window->move(acted.window->pos() + QPoint(960, 0));
            ASSERT_TRUE(waitForEvents("the other window to be active", [&] { return other.window->isActiveWindow(); }, shownWindows));
            const size_t documents = controller.documentController().documents().size();
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(path)});
            switch (c.way) {
            case Way::DropRouted: {
                if (c.noneActive) QApplication::setActiveWindow(nullptr);
                QDragEnterEvent enter(QPoint(50, 50), Qt::LinkAction, &data, Qt::LeftButton, {});
                QApplication::sendEvent(acted.canvas, &enter);
                QDropEvent drop(QPointF(50, 50), Qt::LinkAction, &data, Qt::LeftButton, {});
                QApplication::sendEvent(acted.canvas, &drop);
                break;
            }
            case Way::DropDelivered: {
                QDropEvent drop(QPointF(50, 50), Qt::LinkAction, &data, Qt::LeftButton, {});
                static_cast<QObject*>(acted.canvas)->event(&drop);
                break;
            }
            case Way::OpenPanel: {
                action(acted.window, "openDocument:")->trigger();
                auto* panel = waitForTop<QFileDialog>("openPanel", ui_test::kStateWaitMs);
                ASSERT_TRUE(panel);
                QApplication::setActiveWindow(other.window);
                auto* field = panel->findChild<QLineEdit*>("fileNameEdit");
                ASSERT_TRUE(field);
                field->setText(path);
                QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
                break;
            }
            case Way::OpenRecent: {
                controller.noteNewRecentDocument(path);
                QAction* entry = openRecentEntry(acted.window, name);
                ASSERT_TRUE(entry);
                entry->trigger();
                break;
            }
            }
            QMessageBox* alert = nullptr;
            waitForEvents("the alert", [&] { return (alert = findTop<QMessageBox>("errorAlert")) != nullptr; }, shownWindows);
            ASSERT_TRUE(alert);
            EXPECT_TRUE((alert->text() + alert->informativeText()).contains(name));
            EXPECT_EQ(alert->parentWidget() ? alert->parentWidget()->window() : nullptr, static_cast<QWidget*>(acted.window))
                << "the alert is on " << (alert->parentWidget() ? alert->parentWidget()->window()->windowTitle().toStdString() : "no window");
            EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
            alert->done(0);
            EXPECT_EQ(controller.documentController().documents().size(), documents);
            closeAll();
        }
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "a pipe was opened";
}

// The locate sheet of a package whose movie is a named pipe says so, and still locates the movie.
TEST_F(DocumentFile, LocateSheetNamesWhatStandsInTheMoviesPlace) {
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    const QString moviePath = dir + "/clip.mov";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(movie320()), moviePath));
    ASSERT_TRUE(writePackage(dir + "/piped.magnet", moviePath));
    QDir().mkpath(dir + "/elsewhere");
    ASSERT_TRUE(QFile::rename(moviePath, dir + "/elsewhere/moved.mov"));
    tarvix_test::NotFileMaker maker;
    ASSERT_TRUE(tarvix_test::makeNotAFile(maker, tarvix_test::notFiles().front(), moviePath.toStdString()));
    auto& controller = MCApplicationController::sharedAppController();
    QString error;
    ASSERT_TRUE(controller.openFile(dir + "/piped.magnet", &error)) << error.toStdString();
    MCDocument* document = documentAt(dir + "/piped.magnet");
    ASSERT_TRUE(document);
    auto* sheet = waitForTop<QMessageBox>("locateSheet", ui_test::kStateWaitMs);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->text(), "The movie of this document cannot be used.");
    EXPECT_TRUE(sheet->informativeText().startsWith("\u201cclip.mov\u201d is a named pipe, not a movie file."))
        << sheet->informativeText().toStdString();
    EXPECT_EQ(sheet->parentWidget(), mc_windowForDocument(document));
    sheet->grab().save(dir + "/locate-sheet-pipe.png");
    QTest::mouseClick(sheet->findChild<QPushButton*>("locateButton"), Qt::LeftButton);
    auto* panel = waitForTop<QFileDialog>("openMoviePanel", ui_test::kStateWaitMs);
    ASSERT_TRUE(panel);
    auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(name);
    name->setText(dir + "/elsewhere/moved.mov");
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_TRUE(waitForEvents("the located movie to open", [&] { return document->hasMovie(); }, shownWindows));
    EXPECT_EQ(maker.pipeOpenings(), 0) << "the movie's pipe was opened";
}

namespace {

// The message boxes showing now, and what they say, for checks and failure messages.
QList<QMessageBox*> shownAlerts() {
    QList<QMessageBox*> shown;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) shown << box;
    return shown;
}

std::string saidBy(const QList<QMessageBox*>& alerts) {
    std::string said;
    for (QMessageBox* box : alerts) said += "[" + box->objectName().toStdString() + ": " + (box->text() + " | " + box->informativeText()).toStdString() + "] ";
    return said;
}

// The one alert shown once it shows; null (the test failed, saying what shows) when none shows
// or more than one does.
QMessageBox* theOnlyAlert(const std::source_location& where = std::source_location::current()) {
    waitForEvents("an alert", [] { return !shownAlerts().isEmpty(); }, shownWindows, tarvix_test::kStateWait, where);
    QCoreApplication::processEvents();
    const QList<QMessageBox*> shown = shownAlerts();
    EXPECT_EQ(shown.size(), 1) << "alerts stacked: " << saidBy(shown);
    return shown.size() == 1 ? shown.front() : nullptr;
}

}  // namespace

// A movie that does not open is said in one wording by every way of opening it (a drop on an
// empty window or on one with a movie, File ▸ Open…, File ▸ Open Movie…): the file's name and
// the cause in plain words, then what to do; none of FFmpeg's own words.  One alert, on the
// window acted in.
TEST_F(DocumentFile, AMovieThatDoesNotOpenIsSaidInOneWordingByEveryWay) {
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    const auto movie = tarvix_test::readFile(movie320());
    const auto sound = tarvix_test::readFile(tarvix_test::ffmpegFixture("ui_sound_only.mov", "-f lavfi -i sine=duration=1 -c:a aac"));
    struct Bad {
        QString name;
        QByteArray bytes;
        QString cause;  // after "could not be opened as a movie: "
    };
    const Bad bads[] = {
        {"notes.mov", "not a movie at all\n", "it is not a movie file"},
        {"cut.mov", QByteArray(reinterpret_cast<const char*>(movie.data()), 3000), "its data is damaged or cut short"},
        {"sound.mov", QByteArray(reinterpret_cast<const char*>(sound.data()), qsizetype(sound.size())),
         "it holds no video track, only sound or other data"},
        {"empty.mov", {}, "the file is empty"},
    };
    Opened withMovie = openDocument(movie320());
    Opened empty = openDocument();
    enum class Way { DropOnEmpty, DropOnMovie, OpenPanel, OpenMoviePanel };
    const std::pair<Way, const char*> ways[] = {{Way::DropOnEmpty, "a drop on the empty window"},
                                                {Way::DropOnMovie, "a drop on the window of a movie"},
                                                {Way::OpenPanel, "File > Open"},
                                                {Way::OpenMoviePanel, "File > Open Movie"}};
    auto choose = [](MCDocumentWindow* window, const char* command, const char* panelName, const QString& path) {
        action(window, command)->trigger();
        auto* panel = waitForTop<QFileDialog>(panelName, ui_test::kStateWaitMs);
        ASSERT_TRUE(panel);
        auto* field = panel->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(field);
        field->setText(path);
        QTest::keyClick(field, Qt::Key_Return);
    };
    for (const Bad& bad : bads) {
        const QString path = dir + "/" + bad.name;
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bad.bytes);
        }
        QString wording;  // the first way's, which every other gives too
        for (const auto& [way, wayName] : ways) {
            SCOPED_TRACE(bad.name.toStdString() + " by " + wayName);
            const Opened& acted = way == Way::DropOnMovie || way == Way::OpenPanel ? withMovie : empty;
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(path)});
            QDropEvent drop(QPointF(50, 50), Qt::LinkAction, &data, Qt::LeftButton, {});
            switch (way) {
            case Way::DropOnEmpty:
            case Way::DropOnMovie: static_cast<QObject*>(acted.canvas)->event(&drop); break;
            case Way::OpenPanel: choose(acted.window, "openDocument:", "openPanel", path); break;
            case Way::OpenMoviePanel: choose(acted.window, "openMovie:", "openMoviePanel", path); break;
            }
            QMessageBox* alert = theOnlyAlert();
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->text().toStdString(), ("\u201c" + bad.name + "\u201d could not be opened as a movie: " + bad.cause + ".").toStdString());
            const QString said = alert->text() + "\n" + alert->informativeText();
            EXPECT_TRUE(alert->informativeText().endsWith('.') && alert->informativeText().size() > 20) << "what to do: " << said.toStdString();
            for (const char* ffmpeg : {"Invalid data", "moov", "End of file", "Could not open movie"})
                EXPECT_FALSE(said.contains(ffmpeg)) << said.toStdString();
            if (wording.isEmpty()) {
                wording = said;
                alert->grab().save(dir + "/alert-" + bad.name + ".png");
            }
            EXPECT_EQ(said.toStdString(), wording.toStdString());
            EXPECT_EQ(alert->parentWidget() ? alert->parentWidget()->window() : nullptr, static_cast<QWidget*>(acted.window));
            alert->done(0);
            EXPECT_TRUE(waitForEvents("the alert to close", [] { return shownAlerts().isEmpty(); }, [] { return saidBy(shownAlerts()); }));
        }
        EXPECT_FALSE(empty.document->hasMovie());
        EXPECT_TRUE(withMovie.document->compositions().empty());
    }
}

// A package whose movie is at its path but has other frame times than the document was made
// with says so, in the locate sheet alone: not "cannot be found", and no alert behind or on it.
// Locating the same movie again says so again, alone; locating the right one opens it.
TEST_F(DocumentFile, AMovieOfOtherFrameTimesIsSaidInTheLocateSheetAlone) {
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    const QString moviePath = dir + "/clip.mov", right = dir + "/right.mov";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(movie320()), moviePath));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(movie320()), right));
    ASSERT_TRUE(writePackage(dir + "/doc.magnet", moviePath));
    // The same name and size at another rate: other frame times.
    const std::string other = tarvix_test::ffmpegFixture(
        "ui_320x240_30.mov", "-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 50 -c:v libx264 -g 10 -pix_fmt yuv420p");
    ASSERT_TRUE(QFile::remove(moviePath));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(other), moviePath));

    QString error;
    ASSERT_TRUE(MCApplicationController::sharedAppController().openFile(dir + "/doc.magnet", &error)) << error.toStdString();
    MCDocument* document = documentAt(dir + "/doc.magnet");
    ASSERT_TRUE(document);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "at opening" : "the same movie located");
        ASSERT_TRUE(waitForTop<QMessageBox>("locateSheet", ui_test::kStateWaitMs));
        QMessageBox* sheet = theOnlyAlert();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->objectName(), "locateSheet");
        EXPECT_EQ(sheet->parentWidget(), mc_windowForDocument(document));
        EXPECT_EQ(sheet->text(), "The movie of this document cannot be used.");
        EXPECT_TRUE(sheet->informativeText().startsWith("\u201cclip.mov\u201d has other frame times than this document was made with"))
            << sheet->informativeText().toStdString();
        EXPECT_FALSE(sheet->informativeText().contains("moved, renamed")) << sheet->informativeText().toStdString();
        if (attempt == 0) sheet->grab().save(dir + "/locate-sheet-frame-times.png");
        QTest::mouseClick(sheet->findChild<QPushButton*>("locateButton"), Qt::LeftButton);
        auto* panel = waitForTop<QFileDialog>("openMoviePanel", ui_test::kStateWaitMs);
        ASSERT_TRUE(panel);
        auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(name);
        name->setText(attempt == 0 ? moviePath : right);
        QTest::keyClick(name, Qt::Key_Return);
    }
    EXPECT_TRUE(waitForEvents("the right movie to open", [&] { return document->hasMovie(); }, shownWindows));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shownAlerts().isEmpty()) << saidBy(shownAlerts());
}

// A drop that fails on the empty start window leaves the inspector as the empty document has
// it: hidden when it was, else the same picture; never shown as an all-grey pane by the drop,
// and the document unchanged.
TEST_F(DocumentFile, AFailedDropOnTheEmptyWindowLeavesTheInspectorAsItWas) {
    const QString dir = QString::fromStdString(tarvix_test::scratchDir());
    const QString text = dir + "/notes.mov";
    {
        QFile t(text);
        ASSERT_TRUE(t.open(QIODevice::WriteOnly));
        t.write("not a movie at all\n");
    }
    MCSharedWindows::shared().closeInspector();
    Opened start = openDocument();
    QWidget* inspector = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "MCInspector") inspector = w;
    for (const bool shownBefore : {false, true}) {
        SCOPED_TRACE(shownBefore ? "the inspector shown" : "the inspector hidden");
        if (shownBefore) MCSharedWindows::shared().showInspector();
        if (!inspector)
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "MCInspector") inspector = w;
        settle(20);
        const bool visible = inspector && inspector->isVisible();
        EXPECT_EQ(visible, shownBefore);
        const QImage before = visible ? inspector->grab().toImage() : QImage();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(text)});
        QDragEnterEvent enter(QPoint(50, 50), Qt::LinkAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(start.canvas, &enter);
        QDropEvent drop(QPointF(50, 50), Qt::LinkAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(start.canvas, &drop);
        QMessageBox* alert = theOnlyAlert();
        ASSERT_TRUE(alert);
        EXPECT_TRUE(alert->text().contains("notes.mov")) << alert->text().toStdString();
        alert->done(0);
        settle(20);
        EXPECT_EQ(inspector && inspector->isVisible(), visible) << "the failed drop showed or hid the inspector";
        if (visible) {
            const QImage after = inspector->grab().toImage();
            inspector->grab().save(dir + "/inspector-after-failed-drop.png");
            EXPECT_EQ(after, before) << "the inspector changed: see " << (dir + "/inspector-after-failed-drop.png").toStdString();
        }
        EXPECT_FALSE(start.document->hasMovie());
        EXPECT_FALSE(start.document->isDocumentEdited());
    }
    MCSharedWindows::shared().closeInspector();
}
