/*
 * Runs a modal dialog that records on a worker thread while the GUI thread stays responsive.
 * Record starts the worker, which calls the given recording function and then raises done_; a
 * timer polls for pictures, elapsed time and that flag. Stop merely sets stopFlag_, and a later
 * tick joins the worker and asks the controller whether there is a movie. Closing during a
 * recording takes a shorter path that joins directly.
 */
#include "Sources/UI/MCCaptureWindow.h"

#include "Sources/MCCaptureController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Turns null by itself when the dialog is destroyed, so current() does not keep pointing at a
// window that has closed.
QPointer<MCCaptureWindow> currentWindow;
}

MCCaptureWindow* MCCaptureWindow::current() { return currentWindow; }

MCCaptureWindow::MCCaptureWindow(VellicapController* controller, Recording record, QWidget* parent)
    : QDialog(parent), controller_(controller), recording_(std::move(record)) {
    setObjectName(QStringLiteral("captureWindow"));
    setWindowTitle(tr("Record Movie"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);
    const QString device = QString::fromStdString(controller->device());
    // Taking the sections from index 1 drops what stands before the first colon: "a:b:c" shows as
    // "b:c".
    device_ = new QLabel(controller->isVirtualDevice() ? tr("Source: generated pictures (%1)").arg(device.section(QLatin1Char(':'), 1))
                                                        : tr("Camera: %1").arg(device),
                         this);
    device_->setObjectName(QStringLiteral("captureDevice"));
    device_->setWordWrap(true);
    device_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(device_);
    preview_ = new QLabel(this);
    preview_->setObjectName(QStringLiteral("capturePreview"));
    preview_->setFixedSize(320, 240);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setStyleSheet(QStringLiteral("background: black; color: #888;"));
    preview_->setText(tr("The camera's picture shows here while it records."));
    preview_->setWordWrap(true);
    layout->addWidget(preview_, 0, Qt::AlignHCenter);
    status_ = new QLabel(tr("Press Record to start, Stop to end the recording."), this);
    status_->setObjectName(QStringLiteral("captureStatus"));
    status_->setWordWrap(true);
    status_->setMinimumWidth(340);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);
    auto* buttons = new QHBoxLayout();
    record_ = new QPushButton(tr("Record"), this);
    record_->setObjectName(QStringLiteral("captureRecord"));
    stop_ = new QPushButton(tr("Stop"), this);
    stop_->setObjectName(QStringLiteral("captureStop"));
    stop_->setEnabled(false);
    close_ = new QPushButton(tr("Close"), this);
    close_->setObjectName(QStringLiteral("captureClose"));
    buttons->addWidget(record_);
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    buttons->addWidget(close_);
    layout->addLayout(buttons);
    record_->setDefault(true);
    connect(record_, &QPushButton::clicked, this, &MCCaptureWindow::startRecording);
    // The worker is not joined here, which would freeze the window until the recording function
    // returns; poll() notices the end.
    connect(stop_, &QPushButton::clicked, this, [this] {
        stopFlag_ = true;
        stop_->setEnabled(false);
        status_->setText(tr("Stopping…"));
    });
    connect(close_, &QPushButton::clicked, this, &MCCaptureWindow::reject);
    poll_.setInterval(50);
    connect(&poll_, &QTimer::timeout, this, &MCCaptureWindow::poll);
    // A camera that is not there is said at once; the window stays so the user can read it.
    if (const std::string why = VellicapController::whyNotACamera(controller->device()); !why.empty())
        showProblem(noCameraText(controller->device(), why));
    currentWindow = this;
}

// The worker's function uses members of this object, so it must end first. The flag is raised
// before the join, which would otherwise wait for a recording that nobody has told to stop.
MCCaptureWindow::~MCCaptureWindow() {
    stopFlag_ = true;
    worker_.join();
}

QString MCCaptureWindow::noCameraText(const std::string& device, const std::string& why) {
    const QString said = tr("No camera was found: %1.").arg(QString::fromStdString(why));
    const QString variable = QString::fromLatin1(VellicapController::kDeviceVariable);
    const QString fallback = QString::fromLatin1(VellicapController::kDefaultDevice);
    switch (VellicapController::deviceOrigin(device)) {
    case VellicapController::DeviceOrigin::Environment:
        // The arg() with several strings replaces all places in one pass, so a "%3" inside the
        // device's name stays as it is.
        return said + QLatin1Char(' ') +
               tr("The environment setting %1 names %2: set it to your camera's device, or remove it to use %3, then "
                  "start Tarvix again.")
                   .arg(variable, QString::fromStdString(device), fallback);
    case VellicapController::DeviceOrigin::Default:
        return said + QLatin1Char(' ') +
               tr("%1 is where a camera is looked for when the environment setting %2 is not set: connect a camera "
                  "there and open this window again, or set %2 to your camera's device and start Tarvix again.")
                   .arg(fallback, variable);
    case VellicapController::DeviceOrigin::Program:
        break;
    }
    return said;
}

void MCCaptureWindow::showProblem(const QString& text) {
    status_->setText(text);
    status_->setStyleSheet(QStringLiteral("color: #b00000;"));
    record_->setEnabled(false);
    record_->setDefault(false);
    close_->setDefault(true);
}

void MCCaptureWindow::startRecording() {
    if (recordingRuns_) return;
    // Both flags are reset before the worker starts: a stop left from the previous run would reach
    // the new recording, and a leftover done_ would make the first tick finish it.
    stopFlag_ = false;
    done_ = false;
    status_->setStyleSheet(QString());
    status_->setText(tr("Recording…"));
    record_->setEnabled(false);
    stop_->setEnabled(true);
    recordingRuns_ = worker_.start([this] {
        recording_(stopFlag_);
        done_ = true;
    });
    if (recordingRuns_) poll_.start();
}

void MCCaptureWindow::poll() {
    const QImage picture = controller_->latestPicture();
    // The picture is fitted inside the 320x240 label: 640x360 becomes 320x180. A null picture
    // leaves the label as it was.
    if (!picture.isNull())
        preview_->setPixmap(QPixmap::fromImage(picture.scaled(preview_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    if (done_) return finishRecording();
    // The whole seconds recorded, by the camera's clock: from its first picture on, so that what
    // the count says is in the movie.
    const double recorded = controller_->recordedSeconds();
    // The fraction is cut off, so 2.9 seconds shows as 2. A negative value shows no count, and
    // after Stop the "Stopping…" text must not be overwritten.
    if (!stopFlag_ && recorded >= 0) status_->setText(tr("Recording… %1 s").arg(int(recorded)));
}

void MCCaptureWindow::finishRecording() {
    poll_.stop();
    // Setting done_ is the last step of the worker's function, so this join is short. It comes
    // before the controller is asked for the result.
    worker_.join();
    recordingRuns_ = false;
    stop_->setEnabled(false);
    if (controller_->didRecordMovie()) {
        accept();  // a movie was recorded: capturing is over
        return;
    }
    showProblem(tr("Nothing was recorded: %1").arg(QString::fromStdString(controller_->lastError())));
    // Must follow showProblem, which disables the button; Close stays the default.
    record_->setEnabled(true);  // the camera may come back
}

void MCCaptureWindow::reject() {
    if (recordingRuns_) {
        // Closing while recording keeps what was recorded, as Stop does.
        stopFlag_ = true;
        // Blocks the GUI thread until the recording function returns, so no tick can run
        // finishRecording meanwhile. The timer is then stopped and done_ cleared, because the end
        // is handled here.
        worker_.join();
        recordingRuns_ = false;
        done_ = false;
        poll_.stop();
        if (controller_->didRecordMovie()) return accept();
    }
    QDialog::reject();
}

void mc_installCaptureWindow() {
    VellicapController* controller = VellicapController::sharedController();
    controller->setCaptureWindow([controller](const MCCaptureWindow::Recording& record) {
        // The dialog lives on the stack and exec() blocks until it closes, so when this function
        // returns the destructor has already joined the worker.
        MCCaptureWindow window(controller, record, QApplication::activeWindow());
        window.exec();
    });
}
