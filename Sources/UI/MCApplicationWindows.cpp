/*
 * Creates the application's windows and alerts and decides which window an alert is shown on.
 * mc_installWindows has to run first: it starts the tracking of the acting window, registers the
 * shared windows and the export hooks, and ties document windows to the document controller's
 * added and removed signals. From then on a map from document to window answers lookups, and
 * ActingWindow remembers where the user last worked, which places new windows and error alerts.
 * Addresses and exported movies go through one replaceable opener, whose false result becomes an
 * explanatory alert. Errors pass through showError or mc_showOpenError, which pick a parent, to
 * showErrorOn, which builds the box.
 */
#include "Sources/UI/MCApplicationWindows.h"

#include "Ostrel/EXStringCategories.h"
#include "Ostrel/Views/EXDisplayText.h"
#include "Ostrel/Views/EXInterfaceCategories.h"
#include "Sources/MCApplicationController.h"
#include "Sources/MCDocument.h"
#include "Sources/MCExampleMaker.h"
#include "Sources/MCRenderSheetController.h"
#include "Sources/UI/MCCaptureWindow.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCHelpWindow.h"
#include "Sources/UI/MCRenderSheet.h"
#include "Sources/UI/MCSpeedEditorController.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"

#include <QAction>
#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QDialog>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

// Returned by reference so that mc_setUrlOpener can replace it. Its bool result matters: callers
// show their own alert when it is false, so a replacement must report failure rather than swallow
// it.
std::function<bool(const QUrl&)>& urlOpener() {
    static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return opener;
}

// The values are guarded pointers: a window deleted while its document lives leaves a null entry,
// which readers must test for and makeWindow treats as no window. The document pointer serves as a
// key and is not dereferenced through the map.
QHash<const MCDocument*, QPointer<MCDocumentWindow>>& windows() {
    static QHash<const MCDocument*, QPointer<MCDocumentWindow>> map;
    return map;
}

// Needs the window's final size, so callers adjust the size first. With 1920 x 1040 available at
// the origin and a 340 x 400 window, the centres are (959, 519) and (169, 199), and the window
// moves to (790, 320).
void centreOnScreen(QWidget* window) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}

// The document window a widget belongs to: its own window or, for a panel, a sheet or a menu,
// the window it opened from.  Null for the windows of no document (start-up, tool windows).
MCDocumentWindow* documentWindowOf(QWidget* widget) {
    // Climbs from window to parent window until a document window turns up or a window has no
    // parent. A null widget skips the loop and gives null.
    for (QWidget* w = widget ? widget->window() : nullptr; w; w = w->parentWidget() ? w->parentWidget()->window() : nullptr)
        if (auto* window = qobject_cast<MCDocumentWindow*>(w)) return window;
    return nullptr;
}

// An alert saying that something failed ("errorAlert"), window-modal on `parent` (on its own
// without one).
void showErrorOn(QWidget* parent, const QString& message, const QString& informative);

// Follows the document window the user acted in last: the one activated last, or one that took
// a click, a key or a drop since.  A drop comes while the file manager is the active
// application, so no activation tells of it; a panel's or a menu's click tells of the window it
// opened from, whichever window was activated meanwhile.
class ActingWindow : public QObject {
public:
    using QObject::QObject;
    // Built on the first call, which must come after the QApplication exists: the object is its
    // child and filters the events of the whole application.
    static ActingWindow& instance() {
        static ActingWindow* tracker = [] {
            auto* t = new ActingWindow(qApp);
            qApp->installEventFilter(t);
            return t;
        }();
        return *tracker;
    }
    // Null while the remembered window is hidden or after it is deleted. A hidden window is not
    // forgotten, so it counts again once it is shown.
    MCDocumentWindow* window() const { return window_ && window_->isVisible() ? window_.data() : nullptr; }

protected:
    // Merely observes. An event in a window that belongs to no document leaves the previous answer
    // in place, so a click in a tool window does not lose the document the user came from.
    bool eventFilter(QObject* object, QEvent* event) override {
        switch (event->type()) {
        case QEvent::WindowActivate:
        case QEvent::MouseButtonPress:
        case QEvent::KeyPress:
        case QEvent::Drop:
            // An application-wide filter also sees events for objects that are not widgets, such
            // as native window handles; this test is what makes the static_cast valid.
            if (object->isWidgetType())
                if (MCDocumentWindow* w = documentWindowOf(static_cast<QWidget*>(object))) window_ = w;
            break;
        default:
            break;
        }
        // False lets the event travel on to its receiver; true would swallow clicks and keys
        // throughout the application.
        return false;
    }

private:
    QPointer<MCDocumentWindow> window_;
};

// Does nothing when the document already has a live window, so it can be called for existing
// documents and again from the added signal without making a second one.
void makeWindow(MCDocument* document) {
    if (windows().value(document)) return;
    auto* window = new MCDocumentWindow(document);
    // A new window sits a little below and right of the document window the user acted in (a
    // drop, a menu, a panel), else of the current document's, and never exactly over another
    // document's window.
    QWidget* front = ActingWindow::instance().window();
    if (!front) front = mc_windowForDocument(MCApplicationController::sharedAppController().currentDocument());
    if (!front) front = QApplication::activeWindow();
    if (front && front != window) {
        // Compares exact positions of visible windows. The new window is not in the map yet, so it
        // cannot be found in its own way.
        auto taken = [](const QPoint& at) {
            for (const QPointer<MCDocumentWindow>& w : std::as_const(windows()))
                if (w && w->isVisible() && w->pos() == at) return true;
            return false;
        };
        QPoint at = front->pos() + QPoint(24, 24);
        // With front at (100, 100) the first try is (124, 124), then (148, 148) and so on. The
        // bound is enough: n windows can cover at most n of the n + 1 places tried, so the place
        // reached is free and the loop cannot run on.
        for (qsizetype n = windows().size(); n > 0 && taken(at); --n) at += QPoint(24, 24);
        window->move(at);
    }
    // Entered before the window is shown, so code that runs during showing or activation already
    // finds it by its document.
    windows().insert(document, window);
    window->show();
    window->raise();
    window->activateWindow();
}

// Closes the window it watches on an Escape that reaches the window itself.
class EscapeCloses : public QObject {
public:
    using QObject::QObject;

protected:
    // Installed on the window itself, so it sees keys sent to the window and those its child
    // widgets ignored and passed up. Escape with a modifier is left alone, and true is returned
    // after closing so the key goes no further.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) return false;
        static_cast<QWidget*>(object)->close();
        return true;
    }
};

const char* const kSupportAddress = "support@tarvix.org";

}  // namespace

// ---------------------------------------------------------------------------------------------

void mc_installWindows() {
    static bool installed = false;
    // A second call would connect the controller's signals twice, so it returns here.
    if (installed) return;
    installed = true;
    // Started before the first document window is made, so that window's activation is already
    // noticed.
    ActingWindow::instance();
    MCSharedWindows::install(&MCSharedWindowsUI::instance());
    mc_installCaptureWindow();
    // The export command shows its sheet on the document's window.
    mc_installRenderSheet([](MCDocument* document) -> QWidget* { return mc_windowForDocument(document); });
    MCRenderSheetController::installResultOpener([](const QString& path) { mc_openExportedMovie(path); });
    auto& controller = MCApplicationController::sharedAppController().documentController();
    // Documents opened before this call sent their added signal to nobody here, so they get their
    // windows now; the connections below serve later ones.
    for (MCDocument* document : controller.documents()) makeWindow(document);
    QObject::connect(&controller, &MCDocumentController::documentAdded, qApp, &makeWindow);
    QObject::connect(&controller, &MCDocumentController::documentRemoved, qApp, [](MCDocument* document) {
        // Taken out of the map before closing, so a lookup during the close no longer finds a
        // window for this document. The pointer is null if the window has already been deleted.
        QPointer<MCDocumentWindow> window = windows().take(document);
        if (window) window->close();
    });
}

// Null for a document without a window, including a null document, so callers check the result.
MCDocumentWindow* mc_windowForDocument(const MCDocument* document) { return windows().value(document); }

// Gives a window the platform's close shortcuts plus Ctrl+W and, if asked, Escape through a
// separate event filter. The action and the filter are children of the window and are deleted with
// it.
void mc_addCloseKeys(QWidget* window, bool withEscape) {
    auto* closing = new QAction(QObject::tr("Close"), window);
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Close);
    // Some platforms already bind Close to Ctrl+W; the test keeps it from being listed twice.
    if (!keys.contains(QKeySequence(Qt::CTRL | Qt::Key_W))) keys << QKeySequence(Qt::CTRL | Qt::Key_W);
    // Escape is no shortcut: an open list closes on it before shortcuts are looked up, and the
    // window would close with it.  The window closes on an Escape that comes to it, as a dialog
    // does; one that an open list takes never does.
    if (withEscape) window->installEventFilter(new EscapeCloses(window));
    closing->setShortcuts(keys);
    closing->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(closing, &QAction::triggered, window, &QWidget::close);
    // A shortcut works once its action belongs to a widget; being a child object of the window is
    // not enough.
    window->addAction(closing);
}

// ---------------------------------------------------------------------------------------------
// Help

void mc_setUrlOpener(std::function<bool(const QUrl&)> opener) { urlOpener() = std::move(opener); }

// Returns true when the opener accepted the address. Otherwise it puts up an alert and returns
// false at once, without waiting for the user. An invalid or empty address goes straight to the
// alert and never reaches the opener.
bool mc_openExternalUrl(const QUrl& url, QWidget* parent) {
    if (url.isValid() && !url.isEmpty() && urlOpener()(url)) return true;
    if (!parent) parent = QApplication::activeWindow();
    const bool mail = url.scheme() == QLatin1String("mailto");
    // For a mailto address the path is the recipient alone, without the subject query, which is
    // what the user has to copy.
    const QString address = mail ? url.path() : url.toString();
    auto* box = new QMessageBox(QMessageBox::Information, QObject::tr("Tarvix"),
                                mail ? QObject::tr("No mail program could be opened for “%1”.").arg(address)
                                     : QObject::tr("“%1” could not be opened.").arg(address),
                                QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("urlNotOpenedAlert"));
    if (mail) {
        // Full decoding turns sequences such as %20 back into spaces, so the suggested subject
        // reads as plain words.
        const QString subject = QUrlQuery(url).queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded);
        box->setInformativeText(QObject::tr("Write to %1 with your mail program; a subject such as “%2” helps us.").arg(address, subject));
    } else {
        box->setInformativeText(QObject::tr("No program on this computer opens web addresses. Copy the address into a web browser."));
    }
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal needs a window to block; without a parent the alert blocks the application
    // instead.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
    return false;
}

// A false result says that no program opened the file, not that the export failed; the alert
// therefore confirms the export and names the folder.
bool mc_openExportedMovie(const QString& path) {
    if (urlOpener()(QUrl::fromLocalFile(path))) return true;
    MCDocument* document = MCApplicationController::sharedAppController().currentDocument();
    QWidget* parent = document ? mc_windowForDocument(document) : nullptr;
    // An alert attached to a hidden window would have nothing visible to sit on, so it stands on
    // its own instead.
    if (parent && !parent->isVisible()) parent = nullptr;
    const QFileInfo movie(path);
    auto* box = new QMessageBox(QMessageBox::Information, QObject::tr("Tarvix"),
                                QObject::tr("The movie “%1” is exported.").arg(movie.fileName()), QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("exportedMovieAlert"));
    box->setInformativeText(QObject::tr("No program on this computer could open it. It is in the folder “%1”.")
                                .arg(QDir::toNativeSeparators(movie.absolutePath())));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
    return false;
}

bool mc_showHelp() { return MCHelpWindow::shared().showDocument(QStringLiteral("QuickRef.html")); }

bool mc_showManual() { return MCHelpWindow::shared().showDocument(QStringLiteral("UserGuide.html")); }

bool mc_showReleaseNotes() { return MCHelpWindow::shared().showDocument(QStringLiteral("ReleaseNotes.html")); }

// The address comes from the localized texts, so a translation can point elsewhere. A relative one
// is split into page and fragment for the help window; one with a scheme goes to the external
// opener.
bool mc_showFAQs() {
    const QString text = plat::localizedText("faq_url");
    const QUrl url(text);
    // An address inside our resources ("QuickRef.html#questions") shows in the help window.
    if (url.isRelative()) return MCHelpWindow::shared().showDocument(url.path(), url.fragment());
    return mc_openExternalUrl(url);
}

QUrl mc_feedbackUrl() {
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) version = QStringLiteral("0.1");
    const QString subject = plat::localizedText("feedback_mail_title").arg(version);
    // Encoded before it joins the address: a raw & or # in the subject would end the query value
    // early.
    const std::string encoded = ex_urlEncodedValue(subject.toStdString());
    // One arg call fills both places, so a %20 in the encoded subject is not taken for a place
    // marker. In strict mode a malformed address yields an invalid QUrl, which mc_openExternalUrl
    // answers with its alert.
    return QUrl(QStringLiteral("mailto:%1?subject=%2").arg(QLatin1String(kSupportAddress), QString::fromStdString(encoded)),
                QUrl::StrictMode);
}

bool mc_sendFeedback() { return mc_openExternalUrl(mc_feedbackUrl()); }

// Asks before opening the guide's address and returns the open alert without waiting. The box
// deletes itself on closing, so a caller that keeps the pointer should guard it.
QWidget* mc_getUserGuide(QWidget* parent) {
    if (!parent) parent = QApplication::activeWindow();
    auto* box = new QMessageBox(QMessageBox::Information, QObject::tr("Tarvix"), plat::localizedText("userguide_alert_title"),
                                QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("userGuideAlert"));
    box->setInformativeText(plat::localizedText("userguide_alert_msg"));
    QPushButton* ok = box->addButton(plat::localizedText("OK"), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    QPushButton* cancel = box->addButton(plat::localizedText("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    box->setDefaultButton(ok);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // The parent may be deleted before the delayed call runs; the guarded pointer is then null and
    // mc_openExternalUrl falls back to the active window.
    QPointer<QWidget> owner(parent);
    QObject::connect(box, &QMessageBox::finished, box, [box, ok, owner] {
        // Cancel, Escape and closing the box end here; the address is opened for the OK button
        // alone.
        if (box->clickedButton() != ok) return;
        const QUrl url(plat::localizedText("userguide_url"));
        // After the alert has gone, so that a message about the address has the window to itself.
        QTimer::singleShot(0, qApp, [url, owner] { mc_openExternalUrl(url, owner); });
    });
    box->open();
    return box;
}

// Gets the example's package, opens it, then sets compose mode on open documents whose path equals
// the package's absolute path. On failure it shows the error itself and returns false, so callers
// need not report again.
bool mc_openExample(const QString& name) {
    QString error;
    QString package;
    {
        // Made once, in a few seconds; later openings read the package made then.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        package = mc_examplePackage(name, &error);
        // Override cursors stack, so the one set above needs its matching restore. It happens
        // before opening and before an error alert, which would otherwise show under the wait
        // cursor.
        QApplication::restoreOverrideCursor();
    }
    auto& controller = MCApplicationController::sharedAppController();
    // An empty package means making it failed, and openFile is not tried. Both steps write to the
    // same error text, so the alert shows the reason of the step that failed.
    if (package.isEmpty() || !controller.openFile(package, &error)) {
        MCSharedWindows::shared().showError(QObject::tr("The example “%1” could not be opened.").arg(name), error);
        return false;
    }
    // It opens on its effect, which compose mode shows.
    for (MCDocument* document : controller.documentController().documents())
        if (document->filePath() == QFileInfo(package).absoluteFilePath()) document->setMode(MCComposeMode);
    return true;
}

// Makes no network request; it shows a fixed notice and returns while the notice is open.
void mc_checkForUpdates(QWidget* parent) {
    auto* box = new QMessageBox(QMessageBox::Information, QObject::tr("Check for Updates"),
                                QObject::tr("Tarvix cannot look for updates."),
                                QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("updateSheet"));
    box->setInformativeText(QObject::tr("This build has no update feed. New versions come with your "
                                        "distribution's packages or from the project's source."));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
}

QWidget* mc_showAcknowledgments() { return ex_showAcknowledgments(); }

// ---------------------------------------------------------------------------------------------
// Preferences

QWidget* mc_showPreferences() {
    // Built on the first call and kept: without WA_DeleteOnClose, closing merely hides the window,
    // and later calls show the same one with its connections intact.
    static QPointer<QWidget> window;
    if (!window) {
        window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("preferencesWindow"));
        window->setWindowTitle(QObject::tr("Tarvix Preferences"));
        mc_addCloseKeys(window, true);
        auto& controller = MCApplicationController::sharedAppController();
        auto& defaults = plat::UserDefaults::standard();
        auto* form = new QFormLayout(window);
        form->setContentsMargins(20, 20, 20, 20);
        form->setSpacing(12);

        auto* colour = new QPushButton(window);
        colour->setObjectName(QStringLiteral("selectionColorButton"));
        colour->setFixedSize(64, 24);
        // Reads the colour from the controller on each call rather than taking it as an argument,
        // so the swatch shows what is stored.
        auto paintSwatch = [colour] {
            const QColor c = MCApplicationController::sharedAppController().selectionColor();
            colour->setStyleSheet(QStringLiteral("background-color: %1; border: 1px solid #555; border-radius: 3px;").arg(c.name()));
        };
        paintSwatch();
        QObject::connect(colour, &QPushButton::clicked, window, [colour, paintSwatch] {
            auto& c = MCApplicationController::sharedAppController();
            QColor chosen = QColorDialog::getColor(c.selectionColor(), colour->window(), QObject::tr("Selection Colour"));
            // A cancelled colour dialog returns an invalid colour, which must not overwrite the
            // stored one.
            if (chosen.isValid()) c.setSelectionColor(chosen);
            paintSwatch();
        });
        // Keeps the swatch right when the setting changes elsewhere. The button is the context
        // object, so the connection ends with it.
        QObject::connect(&defaults, &plat::UserDefaults::valueChanged, colour, [paintSwatch](const QString& key) {
            if (key == QLatin1String("selectionColor")) paintSwatch();
        });
        form->addRow(QObject::tr("Selection colour:"), colour);

        auto* folder = new QComboBox(window);
        folder->setObjectName(QStringLiteral("outputFolderChoice"));
        // The number beside each label is the stored value, and it differs from the row: rows 0, 1
        // and 2 hold 1, 2 and 0. Reordering the rows is harmless as long as the numbers stay with
        // their labels.
        folder->addItem(QObject::tr("The Tarvix folder in Videos"), 1);
        folder->addItem(QObject::tr("The folder of the last export"), 2);
        folder->addItem(QObject::tr("Beside the source movie"), 0);
        // Turns the stored value into a row: 2 gives row 1, 0 gives row 2. An unknown value gives
        // -1 and falls back to row 2, beside the source movie.
        const int current = folder->findData(int(controller.outputFolderChoice()));
        folder->setCurrentIndex(current >= 0 ? current : 2);
        // Connected after the initial row is set, so merely opening the preferences writes nothing
        // to the defaults.
        QObject::connect(folder, &QComboBox::currentIndexChanged, window, [folder](int index) {
            plat::UserDefaults::standard().setValue(QStringLiteral("outputFolderChoice"), folder->itemData(index).toInt());
        });
        form->addRow(QObject::tr("Export new movies to:"), folder);

        window->adjustSize();
        // At least 420 wide, with the height the form asks for: a hint of 360 x 110 becomes 420 x
        // 110. This precedes centring, which uses the size.
        window->setFixedSize(window->sizeHint().expandedTo(QSize(420, 0)));
        centreOnScreen(window);
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

// ---------------------------------------------------------------------------------------------
// Start-up window

QWidget* mc_showStartupWindow() {
    // Unlike the preferences, this window is deleted on closing; the pointer then becomes null and
    // the next call builds a new one, with the examples listed afresh.
    static QPointer<QWidget> window;
    if (!window) {
        // The empty document's canvas greets the user and says what to do; this window only
        // offers the ways to start, so the welcome is not read twice.
        window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("startupWindow"));
        window->setWindowTitle(QObject::tr("Get Started"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setAutoFillBackground(true);
        QPalette palette = window->palette();
        // Background and text colours are set together, so the text stays readable under a dark
        // desktop theme.
        palette.setColor(QPalette::Window, QColor::fromRgbF(0.9f, 0.9f, 0.9f, 1.0f));
        palette.setColor(QPalette::WindowText, QColor(30, 30, 30));
        window->setPalette(palette);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(24, 20, 24, 18);
        layout->setSpacing(10);
        auto* icon = new QLabel(window);
        icon->setPixmap(QPixmap::fromImage(plat::Bundle::mainBundle()->imageForResource("tarvix")).scaledToHeight(64, Qt::SmoothTransformation));
        icon->setAlignment(Qt::AlignHCenter);
        layout->addWidget(icon);
        layout->addSpacing(4);
        // The reference capture is used while the window is being built; the click handler owns
        // its copy of the action, which therefore lives as long as the connection.
        auto addButton = [&](const QString& name, const QString& label, std::function<void()> run) {
            auto* button = new QPushButton(label, window);
            button->setObjectName(name);
            button->setMinimumHeight(30);
            QObject::connect(button, &QPushButton::clicked, window, [run = std::move(run)] { run(); });
            layout->addWidget(button);
            return button;
        };
        auto* open = addButton(QStringLiteral("openMovieButton"), QObject::tr("Open a Movie…"), [] {
            auto& controller = MCApplicationController::sharedAppController().documentController();
            MCDocument* document = controller.currentDocument();
            // An empty current document is used for the movie. One that has a movie, or is still
            // reading one, is left alone and a new document is made.
            if (!document || document->hasMovie() || document->pendingMovieRead()) document = controller.newDocument();
            if (MCDocumentWindow* w = mc_windowForDocument(document)) {
                w->raise();
                w->activateWindow();
                w->openMovie();
            }
        });
        open->setDefault(true);
        const QStringList examples = mc_exampleNames();
        if (!examples.isEmpty())
            addButton(QStringLiteral("openExampleButton"), QObject::tr("Open the Example “%1”").arg(examples.first()),
                      [name = examples.first()] { mc_openExample(name); });
        addButton(QStringLiteral("userGuideButton"), QObject::tr("Read the User Guide"), [] { mc_showManual(); });
        window->setFixedWidth(340);
        window->adjustSize();
        centreOnScreen(window);

        // Any document opened by any path ends the choice: a new document, a document
        // package, or a movie taken by an open document.
        auto& controller = MCApplicationController::sharedAppController().documentController();
        // The start-up window is the context object, so these connections end when it is deleted.
        // The signal tells of a change in either direction, hence the hasMovie test.
        auto closeWhenOpened = [](MCDocument* document) {
            QObject::connect(document, &MCDocument::hasMovieChanged, window, [document] {
                if (window && document->hasMovie()) window->close();
            });
        };
        for (MCDocument* document : controller.documents()) closeWhenOpened(document);
        QObject::connect(&controller, &MCDocumentController::documentAdded, window, [closeWhenOpened](MCDocument* document) {
            closeWhenOpened(document);
            if (window) window->close();
        });
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

// ---------------------------------------------------------------------------------------------
// Shared windows

MCSharedWindowsUI& MCSharedWindowsUI::instance() {
    static MCSharedWindowsUI shared;
    return shared;
}

void MCSharedWindowsUI::updateSpeedEditorChannelView() {
    // Asks first, because fetching the shared controller just to refresh it could create an editor
    // nobody has opened.
    if (MCSpeedEditorController::exists())
        MCSpeedEditorController::sharedSpeedEditorController().updateChannelView();
}

void MCSharedWindowsUI::show(Kind kind) {
    if (QWidget* w = windows_[kind]) {
        w->show();
        w->raise();
    }
}

void MCSharedWindowsUI::close(Kind kind) {
    if (QWidget* w = windows_[kind]) w->close();
}

// Blocks until the user answers and returns the position of the chosen button in the list given.
// With an empty list QMessageBox supplies its own OK button, which is not in that list, and the
// result is -1.
int MCSharedWindowsUI::runAlert(const QString& title, const QString& message, const QStringList& buttons) {
    QWidget* parent = windows_[Library] && windows_[Library]->isVisible() ? windows_[Library].data() : QApplication::activeWindow();
    QMessageBox box(QMessageBox::Warning, title, ex_displayText(title), QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("alert"));
    box.setInformativeText(ex_displayText(message, kEXEditorTextChars));
    QList<QAbstractButton*> added;
    for (const QString& text : buttons) added << box.addButton(text, QMessageBox::AcceptRole);
    if (!added.isEmpty()) {
        // Return chooses the first button and Escape the last, so callers put the main action
        // first and the harmless one last. For Replace, Keep, Cancel these give 0 and 2; a single
        // button serves both keys.
        box.setDefaultButton(qobject_cast<QPushButton*>(added.first()));
        box.setEscapeButton(added.last());
    }
    box.exec();
    return int(added.indexOf(box.clickedButton()));
}

void mc_showOpenError(const QString& fileName, const QString& reason, QWidget* actedIn) {
    // A reason of two lines (a movie's, mc_movieOpeningFailure) names the file and the cause in
    // its first and says what to do in its second.
    const qsizetype headline = reason.indexOf(QLatin1Char('\n'));
    // Without a line break the reason has no headline of its own: a general sentence with the file
    // name becomes the message and the whole reason goes below it.
    const QString message = headline >= 0 ? reason.left(headline) : QObject::tr("\u201c%1\u201d could not be opened.").arg(ex_displayText(fileName));
    const QString informative = headline >= 0 ? reason.mid(headline + 1) : reason;
    // A visible document window behind the widget takes the alert directly; otherwise showError
    // chooses the window. A null widget is allowed and leads there too.
    MCDocumentWindow* window = documentWindowOf(actedIn);
    if (window && window->isVisible())
        showErrorOn(window, message, informative);
    else
        MCSharedWindows::shared().showError(message, informative);
}

void MCSharedWindowsUI::showError(const QString& message, const QString& informative) {
    // Never on a dialog (an open panel closing as it reports, a sheet): on the window it belongs
    // to.  A tool window (the effect library importing) keeps it; a document window gives way to
    // the document window the user acted in last (a drop makes no window active), else to the
    // current document's.
    QWidget* parent = QApplication::activeWindow();
    // Steps out through nested dialogs to the first window that is not one; a dialog without a
    // parent leaves null.
    while (parent && qobject_cast<QDialog*>(parent))
        parent = parent->parentWidget() ? parent->parentWidget()->window() : nullptr;
    // Also true for a panel opened from a document window, as documentWindowOf climbs its parents.
    // A tool window with no document behind it fails the test and keeps the alert.
    if (!parent || documentWindowOf(parent)) {
        QWidget* window = ActingWindow::instance().window();
        if (!window) {
            MCDocument* document = MCApplicationController::sharedAppController().currentDocument();
            window = document ? mc_windowForDocument(document) : nullptr;
        }
        // If no visible document window is found, the earlier choice stands; when that is null,
        // the alert becomes application-modal.
        if (window && window->isVisible()) parent = window;
    }
    showErrorOn(parent, message, informative);
}

namespace {

// Defines the function declared near the top; reopening the unnamed namespace continues the same
// one, so the callers above reach this body. The box does not block the caller and deletes itself
// when closed.
void showErrorOn(QWidget* parent, const QString& message, const QString& informative) {
    // What an alert names (a file, a document's value) shows shortened, as everywhere.
    auto* box = new QMessageBox(QMessageBox::Warning, QObject::tr("Tarvix"), ex_displayText(message, kEXEditorTextChars), QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("errorAlert"));
    box->setInformativeText(ex_displayText(informative, kEXEditorTextChars));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
}

}  // namespace
