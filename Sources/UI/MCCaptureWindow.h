// The capture window: records a movie from the camera through the process's capture controller
// (VellicapController).  It names the device, offers Record and Stop, shows what the camera
// sends while it records, counts the recorded seconds, and says why when nothing can be
// recorded (no camera, a camera that sends nothing or pictures that cannot be read).  The
// recording runs on a worker so that the window stays live; the window closes by itself once
// a movie was recorded.
//
// mc_installCaptureWindow() makes it the controller's capture window.  Main thread only.
#pragma once

#include "platform/Threads.h"

#include <QDialog>
#include <QTimer>

#include <atomic>
#include <functional>
#include <string>

class QLabel;
class QPushButton;
class VellicapController;

class MCCaptureWindow : public QDialog {
    Q_OBJECT
public:
    using Recording = std::function<void(std::atomic<bool>& stop)>;
    // A window for one capture of `controller`; `record` runs the recording until its stop
    // flag is set.
    MCCaptureWindow(VellicapController* controller, Recording record, QWidget* parent = nullptr);
    ~MCCaptureWindow() override;

    QPushButton* recordButton() const { return record_; }
    QPushButton* stopButton() const { return stop_; }
    QPushButton* closeButton() const { return close_; }
    QLabel* statusLabel() const { return status_; }
    // What the camera sees while it records (the controller's latest picture).
    QLabel* previewLabel() const { return preview_; }
    // From Record until the window has taken the recording's outcome.
    bool isRecording() const { return recordingRuns_; }

    // The window last shown (null when none is open): tests find it while it runs.
    static MCCaptureWindow* current();
    // What the window says when `device` is no camera (`why`, VellicapController::whyNotACamera):
    // that, and where the name came from (the environment setting, or the default) and how to
    // name another.
    static QString noCameraText(const std::string& device, const std::string& why);

protected:
    void reject() override;  // Escape and Close end a recording first

private:
    void startRecording();
    void poll();
    void finishRecording();
    void showProblem(const QString& text);

    VellicapController* controller_;
    Recording recording_;
    QLabel* device_;
    QLabel* preview_;
    QLabel* status_;
    QPushButton* record_;
    QPushButton* stop_;
    QPushButton* close_;
    QTimer poll_;
    std::atomic<bool> stopFlag_{false};
    std::atomic<bool> done_{false};
    // The recording blocks on the device: it runs beside the window's event loop.  It reads
    // stopFlag_, which the window sets before it joins.
    plat::CancellableWorker worker_;
    bool recordingRuns_ = false;
};

// Makes the capture window the one the controller shows (parented to the active window).
void mc_installCaptureWindow();
