#include "Sources/UI/MCHelpWindow.h"

#include "Sources/UI/MCApplicationWindows.h"
#include "platform/Bundle.h"
#include "platform/LocalFile.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
MCHelpWindow* helpWindow = nullptr;

QString resourcesFolder() {
    return QString::fromStdString(plat::Bundle::mainBundle()->bundlePath());
}

// The pages and their pictures are read as every file is read: a page or a picture that is no
// file (a named pipe would hold the window for good) shows as missing.
class HelpBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;

    QVariant loadResource(int type, const QUrl& name) override {
        (void)type;
        // As the browser finds them: beside the page shown, then in the search folders.
        QStringList candidates;
        if (name.isLocalFile() && !name.isRelative()) {
            candidates << name.toLocalFile();
        } else if (name.isRelative() && !name.path().isEmpty()) {
            const QUrl resolved = source().resolved(name);
            if (resolved.isLocalFile()) candidates << resolved.toLocalFile();
            for (const QString& folder : searchPaths()) candidates << QDir(folder).filePath(name.path());
        }
        // Never a null answer: the document would read the file on its own then.
        QByteArray bytes;
        for (const QString& path : candidates) {
            if (!QFileInfo::exists(path)) continue;
            plat::readLocalFile(path, kMaxPageBytes, &bytes);
            break;
        }
        return QVariant(bytes);  // empty for what is missing or no file, and for the network
    }

private:
    static constexpr size_t kMaxPageBytes = size_t(32) << 20;
};
}  // namespace

const std::vector<MCHelpWindow::Entry>& MCHelpWindow::entries() {
    static const std::vector<Entry> list = {
        {"UserGuide.html", QT_TR_NOOP("User Guide")},
        {"QuickRef.html", QT_TR_NOOP("Quick Reference")},
        {"ReleaseNotes.html", QT_TR_NOOP("Release Notes")},
    };
    return list;
}

MCHelpWindow& MCHelpWindow::shared() {
    if (!helpWindow) helpWindow = new MCHelpWindow();  // kept for the process
    return *helpWindow;
}

bool MCHelpWindow::exists() { return helpWindow != nullptr; }

MCHelpWindow::MCHelpWindow() : QWidget(nullptr, Qt::Window) {
    setObjectName(QStringLiteral("helpWindow"));
    setWindowTitle(tr("Tarvix Help"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    auto* bar = new QHBoxLayout();
    back_ = new QToolButton(this);
    back_->setObjectName(QStringLiteral("helpBack"));
    back_->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    back_->setToolTip(tr("Back"));
    forward_ = new QToolButton(this);
    forward_->setObjectName(QStringLiteral("helpForward"));
    forward_->setIcon(style()->standardIcon(QStyle::SP_ArrowForward));
    forward_->setToolTip(tr("Forward"));
    bar->addWidget(back_);
    bar->addWidget(forward_);
    bar->addStretch(1);
    layout->addLayout(bar);

    auto* split = new QSplitter(this);
    contents_ = new QListWidget(split);
    contents_->setObjectName(QStringLiteral("helpContents"));
    for (const Entry& e : entries()) {
        auto* item = new QListWidgetItem(tr(e.title), contents_);
        item->setData(Qt::UserRole, QString::fromLatin1(e.file));
    }
    contents_->setMinimumWidth(120);
    browser_ = new HelpBrowser(split);
    browser_->setObjectName(QStringLiteral("helpBrowser"));
    browser_->setOpenLinks(false);  // every link goes through followLink
    browser_->setSearchPaths({resourcesFolder()});
    // Our pages are written for a light page whatever the desktop's colours.
    QPalette page = browser_->palette();
    page.setColor(QPalette::Base, Qt::white);
    page.setColor(QPalette::Text, QColor(34, 34, 34));
    browser_->setPalette(page);
    split->addWidget(contents_);
    split->addWidget(browser_);
    split->setStretchFactor(1, 1);
    split->setSizes({160, 700});
    layout->addWidget(split, 1);

    connect(back_, &QToolButton::clicked, browser_, &QTextBrowser::backward);
    connect(forward_, &QToolButton::clicked, browser_, &QTextBrowser::forward);
    connect(browser_, &QTextBrowser::anchorClicked, this, &MCHelpWindow::followLink);
    connect(browser_, &QTextBrowser::sourceChanged, this, &MCHelpWindow::updateButtons);
    connect(browser_, &QTextBrowser::historyChanged, this, &MCHelpWindow::updateButtons);
    connect(contents_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        showDocument(item->data(Qt::UserRole).toString());
    });
    mc_addCloseKeys(this, false);
    resize(860, 640);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        resize(size().boundedTo(available.size() - QSize(40, 60)));
        move(available.center() - rect().center());
    }
    updateButtons();
}

bool MCHelpWindow::showDocument(const QString& file, const QString& fragment) {
    // Only a file of the bundle itself: no folder, no path leading out of it.
    const QString path = QString::fromStdString(plat::Bundle::mainBundle()->pathForResource(file.toStdString(), ""));
    if (path.isEmpty() || !QFileInfo(path).isFile()) return false;
    QUrl url = QUrl::fromLocalFile(path);
    if (!fragment.isEmpty()) url.setFragment(fragment);
    browser_->setSource(url);
    if (!fragment.isEmpty()) browser_->scrollToAnchor(fragment);
    show();
    raise();
    activateWindow();
    return true;
}

QString MCHelpWindow::currentDocument() const {
    const QUrl source = browser_->source();
    return source.isEmpty() ? QString() : QFileInfo(source.toLocalFile()).fileName();
}

void MCHelpWindow::followLink(const QUrl& url) {
    // A link inside the page, or to another of our documents, stays here.
    if (url.isRelative() || url.isLocalFile()) {
        const QUrl resolved = browser_->source().resolved(url);
        if (resolved.isLocalFile() && QFileInfo(resolved.toLocalFile()).isFile()) {
            browser_->setSource(resolved);
            if (resolved.hasFragment()) browser_->scrollToAnchor(resolved.fragment());
            return;
        }
    }
    mc_openExternalUrl(url, this);
}

void MCHelpWindow::updateButtons() {
    back_->setEnabled(browser_->isBackwardAvailable());
    forward_->setEnabled(browser_->isForwardAvailable());
    const QString file = currentDocument();
    for (int i = 0; i < contents_->count(); ++i)
        if (contents_->item(i)->data(Qt::UserRole).toString() == file) contents_->setCurrentRow(i);
    const QString title = browser_->documentTitle();
    setWindowTitle(title.isEmpty() ? tr("Tarvix Help") : title);
}
