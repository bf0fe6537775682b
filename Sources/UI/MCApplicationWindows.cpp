#include "Sources/UI/MCApplicationWindows.h"

#include "Ostrel/EXStringCategories.h"
#include "Ostrel/Views/EXInterfaceCategories.h"
#include "Sources/MCApplicationController.h"
#include "Sources/MCDocument.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCRenderSheet.h"
#include "Sources/UI/MCSpeedEditorController.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

QString resourcePath(const char* name, const char* type) {
    return QString::fromStdString(plat::Bundle::mainBundle()->pathForResource(name, type));
}

std::function<bool(const QUrl&)>& urlOpener() {
    static std::function<bool(const QUrl&)> opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return opener;
}

bool openUrl(const QUrl& url) { return url.isValid() && !url.isEmpty() && urlOpener()(url); }

bool openResource(const char* name, const char* type) {
    // A missing resource opens nothing and reports nothing.
    const QString path = resourcePath(name, type);
    return !path.isEmpty() && openUrl(QUrl::fromLocalFile(path));
}

QHash<const MCDocument*, QPointer<MCDocumentWindow>>& windows() {
    static QHash<const MCDocument*, QPointer<MCDocumentWindow>> map;
    return map;
}

void centreOnScreen(QWidget* window) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}

void makeWindow(MCDocument* document) {
    if (windows().value(document)) return;
    auto* window = new MCDocumentWindow(document);
    // A new window sits a little below and right of the frontmost one.
    if (QWidget* active = QApplication::activeWindow(); active && active != window)
        window->move(active->pos() + QPoint(24, 24));
    windows().insert(document, window);
    window->show();
    window->raise();
    window->activateWindow();
}

const char* const kSupportAddress = "support@tarvix.org";

}  // namespace

// ---------------------------------------------------------------------------------------------

void mc_installWindows() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    MCSharedWindows::install(&MCSharedWindowsUI::instance());
    // The export command shows its sheet on the document's window.
    mc_installRenderSheet([](MCDocument* document) -> QWidget* { return mc_windowForDocument(document); });
    auto& controller = MCApplicationController::sharedAppController().documentController();
    for (MCDocument* document : controller.documents()) makeWindow(document);
    QObject::connect(&controller, &MCDocumentController::documentAdded, qApp, &makeWindow);
    QObject::connect(&controller, &MCDocumentController::documentRemoved, qApp, [](MCDocument* document) {
        QPointer<MCDocumentWindow> window = windows().take(document);
        if (window) window->close();
    });
}

MCDocumentWindow* mc_windowForDocument(const MCDocument* document) { return windows().value(document); }

// ---------------------------------------------------------------------------------------------
// Help

void mc_setUrlOpener(std::function<bool(const QUrl&)> opener) { urlOpener() = std::move(opener); }

bool mc_showHelp() { return openResource("QuickRef", "html"); }

bool mc_showReleaseNotes() { return openResource("ReleaseNotes", "html"); }

bool mc_showFAQs() {
    const QString text = plat::localizedText("faq_url");
    QUrl url(text);
    if (url.isRelative()) {
        // An address inside our resources ("QuickRef.html#questions").
        const QString file = text.section(QLatin1Char('#'), 0, 0);
        const QString path = QString::fromStdString(plat::Bundle::mainBundle()->pathForResource(file.toStdString(), ""));
        if (path.isEmpty()) return false;
        url = QUrl::fromLocalFile(path);
        url.setFragment(text.section(QLatin1Char('#'), 1));
    }
    return openUrl(url);
}

QUrl mc_feedbackUrl() {
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) version = QStringLiteral("0.1");
    const QString subject = plat::localizedText("feedback_mail_title").arg(version);
    const std::string encoded = ex_urlEncodedValue(subject.toStdString());
    return QUrl(QStringLiteral("mailto:%1?subject=%2").arg(QLatin1String(kSupportAddress), QString::fromStdString(encoded)),
                QUrl::StrictMode);
}

bool mc_sendFeedback() { return openUrl(mc_feedbackUrl()); }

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
    static QPointer<QWidget> window;
    if (!window) {
        window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("preferencesWindow"));
        window->setWindowTitle(QObject::tr("Tarvix Preferences"));
        auto& controller = MCApplicationController::sharedAppController();
        auto& defaults = plat::UserDefaults::standard();
        auto* form = new QFormLayout(window);
        form->setContentsMargins(20, 20, 20, 20);
        form->setSpacing(12);

        auto* colour = new QPushButton(window);
        colour->setObjectName(QStringLiteral("selectionColorButton"));
        colour->setFixedSize(64, 24);
        auto paintSwatch = [colour] {
            const QColor c = MCApplicationController::sharedAppController().selectionColor();
            colour->setStyleSheet(QStringLiteral("background-color: %1; border: 1px solid #555; border-radius: 3px;").arg(c.name()));
        };
        paintSwatch();
        QObject::connect(colour, &QPushButton::clicked, window, [colour, paintSwatch] {
            auto& c = MCApplicationController::sharedAppController();
            QColor chosen = QColorDialog::getColor(c.selectionColor(), colour->window(), QObject::tr("Selection Colour"));
            if (chosen.isValid()) c.setSelectionColor(chosen);
            paintSwatch();
        });
        QObject::connect(&defaults, &plat::UserDefaults::valueChanged, colour, [paintSwatch](const QString& key) {
            if (key == QLatin1String("selectionColor")) paintSwatch();
        });
        form->addRow(QObject::tr("Selection colour:"), colour);

        auto* folder = new QComboBox(window);
        folder->setObjectName(QStringLiteral("outputFolderChoice"));
        folder->addItem(QObject::tr("The Tarvix folder in Videos"), 1);
        folder->addItem(QObject::tr("The folder of the last export"), 2);
        folder->addItem(QObject::tr("Beside the source movie"), 0);
        const int current = folder->findData(int(controller.outputFolderChoice()));
        folder->setCurrentIndex(current >= 0 ? current : 2);
        QObject::connect(folder, &QComboBox::currentIndexChanged, window, [folder](int index) {
            plat::UserDefaults::standard().setValue(QStringLiteral("outputFolderChoice"), folder->itemData(index).toInt());
        });
        form->addRow(QObject::tr("Export new movies to:"), folder);

        auto* updates = new QCheckBox(QObject::tr("Check for updates automatically"), window);
        updates->setObjectName(QStringLiteral("automaticUpdateChecks"));
        updates->setChecked(defaults.boolean(QString::fromLatin1(MCApplicationController::kAutomaticChecksKey)));
        QObject::connect(updates, &QCheckBox::toggled, window, [](bool on) {
            plat::UserDefaults::standard().setValue(QString::fromLatin1(MCApplicationController::kAutomaticChecksKey), on);
        });
        form->addRow(QString(), updates);
        window->adjustSize();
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
    static QPointer<QWidget> window;
    if (!window) {
        window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("startupWindow"));
        window->setWindowTitle(QObject::tr("Welcome to Tarvix"));
        window->setAutoFillBackground(true);
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, QColor::fromRgbF(0.9f, 0.9f, 0.9f, 1.0f));
        palette.setColor(QPalette::WindowText, QColor(30, 30, 30));
        window->setPalette(palette);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(28, 24, 28, 20);
        layout->setSpacing(10);
        auto* icon = new QLabel(window);
        icon->setPixmap(QPixmap(resourcePath("tarvix", "png")));
        icon->setAlignment(Qt::AlignHCenter);
        layout->addWidget(icon);
        auto* title = new QLabel(plat::localizedText("welcome_message"), window);
        QFont big = title->font();
        big.setPointSizeF(big.pointSizeF() * 1.5);
        big.setBold(true);
        title->setFont(big);
        title->setAlignment(Qt::AlignHCenter);
        title->setWordWrap(true);
        layout->addWidget(title);
        auto* text = new QLabel(plat::localizedText("welcome_description"), window);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignHCenter);
        layout->addWidget(text);
        layout->addSpacing(8);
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
            if (!document || document->hasMovie() || document->pendingMovieRead()) document = controller.newDocument();
            if (MCDocumentWindow* w = mc_windowForDocument(document)) {
                w->raise();
                w->activateWindow();
                w->openMovie();
            }
            if (window) window->close();
        });
        open->setDefault(true);
        addButton(QStringLiteral("newDocumentButton"), QObject::tr("New Empty Document"), [] {
            MCApplicationController::sharedAppController().documentController().newDocument();
            if (window) window->close();
        });
        addButton(QStringLiteral("quickReferenceButton"), QObject::tr("Read the Quick Reference"), [] { mc_showHelp(); });
        window->setFixedWidth(400);
        window->adjustSize();
        centreOnScreen(window);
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

int MCSharedWindowsUI::runAlert(const QString& title, const QString& message, const QStringList& buttons) {
    QWidget* parent = windows_[Library] && windows_[Library]->isVisible() ? windows_[Library].data() : QApplication::activeWindow();
    QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("alert"));
    box.setInformativeText(message);
    QList<QAbstractButton*> added;
    for (const QString& text : buttons) added << box.addButton(text, QMessageBox::AcceptRole);
    if (!added.isEmpty()) {
        box.setDefaultButton(qobject_cast<QPushButton*>(added.first()));
        box.setEscapeButton(added.last());
    }
    box.exec();
    return int(added.indexOf(box.clickedButton()));
}

void MCSharedWindowsUI::showError(const QString& message, const QString& informative) {
    QWidget* parent = QApplication::activeWindow();
    auto* box = new QMessageBox(QMessageBox::Warning, QObject::tr("Tarvix"), message, QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("errorAlert"));
    box->setInformativeText(informative);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
}
