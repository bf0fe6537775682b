/*
 * Builds the about panel on first use, blocks in a nested event loop while it is up, and then
 * fades it out with a timer. A click, Escape or a close request reaches end(), which quits that
 * loop; control then returns into showWindow(), which starts the fade. The window is only hidden
 * at the end of the fade and is reused by the next showing. Two members steer this: loop_ is set
 * only while the nested loop runs, and alpha_ holds the fade's progress.
 */
#include "Ostrel/Views/EXAboutPanelController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <functional>
#include <QEventLoop>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "platform/Bundle.h"

namespace {

// The panel window: Escape and close requests ask the controller to end the panel (its modal
// loop, or a fade-out when none runs) instead of closing at once.
class AboutWindow : public QWidget {
public:
    AboutWindow(std::function<void()> end) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), end_(std::move(end)) {}

protected:
    // Ignoring the event keeps the window on screen, so there is still something to fade; the real
    // hiding happens in fade().
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        end_();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape)
            end_();
        else
            QWidget::keyPressEvent(event);
    }

private:
    std::function<void()> end_;
};

}  // namespace

void EXAboutIV::mousePressEvent(QMouseEvent*) { emit pressed(); }

// The window has no parent widget, so nothing else deletes it. The picture, version label and
// credits are its children and go with it.
EXAboutPanelController::~EXAboutPanelController() { delete window_; }

QString EXAboutPanelController::versionString() const {
    return QStringLiteral("%1 %2").arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion());
}

QUrl EXAboutPanelController::twitterPage() { return QUrl(QStringLiteral("https://twitter.com/tarvixapp")); }
QUrl EXAboutPanelController::facebookPage() { return QUrl(QStringLiteral("https://www.facebook.com/tarvixapp")); }
void EXAboutPanelController::showTwitterPage() { QDesktopServices::openUrl(twitterPage()); }
void EXAboutPanelController::showFacebookPage() { QDesktopServices::openUrl(facebookPage()); }

void EXAboutPanelController::load() {
    ++loads_;
    window_ = new AboutWindow([this] { end(); });
    window_->setObjectName(QStringLiteral("EXAboutPanel"));
    window_->setAttribute(Qt::WA_StyledBackground);
    window_->setWindowModality(Qt::ApplicationModal);
    window_->setFixedSize(420, 300);
    window_->setStyleSheet(QStringLiteral("QWidget#EXAboutPanel { background: #f4f4f4; border: 1px solid #b0b0b0; }"));

    // The application's icon, its name and version, the credits below.
    picture_ = new EXAboutIV(window_);
    QIcon icon = QApplication::windowIcon();
    // The bundle's image wins over the application's icon, and the style's desktop icon is used
    // only when both are missing.
    if (const QImage picture = plat::Bundle::mainBundle()->imageForResource("tarvix"); !picture.isNull())
        icon = QIcon(QPixmap::fromImage(picture));
    if (icon.isNull()) icon = window_->style()->standardIcon(QStyle::SP_DesktopIcon);
    picture_->setPixmap(icon.pixmap(96, 96));
    picture_->setFixedSize(96, 96);
    // An icon may deliver a pixmap smaller than the 96 asked for; scaling makes it fill the fixed
    // square anyway.
    picture_->setScaledContents(true);
    picture_->setCursor(Qt::PointingHandCursor);
    picture_->setToolTip(QObject::tr("Click to close"));
    connect(picture_, &EXAboutIV::pressed, this, &EXAboutPanelController::end);

    version_ = new QLabel(versionString(), window_);
    QFont big = version_->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    version_->setFont(big);

    credits_ = new QTextBrowser(window_);
    credits_->setOpenExternalLinks(true);
    credits_->setFrameShape(QFrame::NoFrame);
    // This text stays when neither credits resource exists, so the view is not left blank.
    credits_->setText(QCoreApplication::applicationName());
    auto bundle = plat::Bundle::mainBundle();
    for (const char* type : {"html", "rtf"}) {
        const std::optional<std::string> contents = bundle->contentsOfResource("Credits", type);
        if (!contents) continue;
        const QString text = QString::fromStdString(*contents);
        credits_->clear();
        if (QString(type) == "html")
            credits_->setHtml(text);
        else
            credits_->setPlainText(text);
        credits_->verticalScrollBar()->setValue(0);  // from the beginning
        break;
    }

    auto* top = new QHBoxLayout;
    top->addWidget(picture_);
    top->addSpacing(12);
    top->addWidget(version_, 1);
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addLayout(top);
    layout->addWidget(credits_, 1);

    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, &EXAboutPanelController::fade);
}

void EXAboutPanelController::showWindow() {
    if (!window_) load();
    // A fade left running from an earlier showing must not hide this one.
    timer_.stop();
    setAlpha(1);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    // The loop lives on the stack, so showWindow() does not return until end() quits it. loop_
    // must be cleared right after exec(), because end() uses it to choose between quitting a loop
    // and starting a fade.
    QEventLoop loop;
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
    startFade();
}

// The timer check keeps further clicks during a fade from adding extra steps; on a hidden or
// unbuilt panel the call does nothing.
void EXAboutPanelController::end() {
    if (loop_)
        loop_->quit();
    else if (window_ && window_->isVisible() && !timer_.isActive())
        startFade();
}

// The first step is taken at once, not after the first 50 ms interval.
void EXAboutPanelController::startFade() {
    timer_.stop();
    timer_.start();
    fade();
}

// From 1 the steps give about 0.8, 0.6, 0.4, 0.2 and 0, and hiding waits for the tick that finds
// alpha no longer above 0. Float rounding can leave a tiny remainder after the fifth step, which
// costs one more step and takes alpha_ below 0.
void EXAboutPanelController::fade() {
    if (!window_) return;
    if (alpha_ > 0) {
        setAlpha(alpha_ - 0.2f);
    } else {
        timer_.stop();
        window_->hide();
        setAlpha(1);
    }
}

// alpha_ keeps the raw value, while the window's opacity is held at 0 or above for the last fade
// step.
void EXAboutPanelController::setAlpha(float alpha) {
    alpha_ = alpha;
    if (window_) window_->setWindowOpacity(std::max(0.0f, alpha));
}
