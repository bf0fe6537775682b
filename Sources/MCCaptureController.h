// VellicapController: the camera-capture controller of the process, on FFmpeg's libavdevice
// video4linux2 input.
//
// showCaptureWindow() runs one capture: the capture window (set by the window layer with
// setCaptureWindow) decides when to stop through the stop flag; without a window the capture
// stops after defaultSeconds().  The camera's packets (MJPEG or raw pictures, as the camera
// sends them) are copied into a MOV file in the temporary folder without re-encoding, with
// times counted from the first picture.  Afterwards didRecordMovie() says whether a movie with
// at least one picture was written and moviePath() where; with no camera (or a camera that
// sends nothing) nothing is recorded and lastError() says why.
//
// Threads: created and used on the main thread; a capture blocks its caller (the window layer
// runs its own event loop while it shows the capture window).
#pragma once

#include <QImage>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class VellicapController {
public:
    // The process's controller, created on first use.
    static VellicapController* sharedController();

    // The camera device ("/dev/video0" unless $TARVIX_CAPTURE_DEVICE names another).  A name
    // "lavfi:<filter graph>" records FFmpeg's virtual input of generated pictures instead.
    static constexpr const char* kVirtualDevicePrefix = "lavfi:";
    static bool isVirtualDevice(const std::string& device) { return device.rfind(kVirtualDevicePrefix, 0) == 0; }
    bool isVirtualDevice() const { return isVirtualDevice(device_); }
    const std::string& device() const { return device_; }
    void setDevice(const std::string& device) { device_ = device; }
    double defaultSeconds() const { return defaultSeconds_; }
    void setDefaultSeconds(double seconds) { defaultSeconds_ = seconds; }
    // The capture window: shown while `record` runs (it returns when capturing is over); it
    // sets `stop` when the user ends the recording.  Empty: record for defaultSeconds().
    using CaptureWindow = std::function<void(const std::function<void(std::atomic<bool>& stop)>& record)>;
    void setCaptureWindow(CaptureWindow window) { window_ = std::move(window); }

    // One capture; returns when capturing is over.
    void showCaptureWindow();
    bool didRecordMovie() const { return didRecord_; }
    const std::string& moviePath() const { return moviePath_; }
    const std::string& lastError() const { return lastError_; }
    // The latest picture of the capture under way (at most 320 pixels wide; null before the
    // first), for the capture window to show.  Any thread.
    QImage latestPicture() const;

    // Records from `device` into `path` until `stop` is set, the device ends, or `maxSeconds`
    // of pictures were taken.  False with *error when the device cannot be opened, gave no
    // picture, or sends uncompressed pictures in a layout a MOV file cannot hold.  `stop` also
    // ends a wait for a device that sends nothing.  `preview` (when given) receives a small
    // picture now and then, at most ten a second, on the recording's thread.
    static bool record(const std::string& device, const std::string& path, std::atomic<bool>& stop,
                       double maxSeconds, std::string* error,
                       const std::function<void(const QImage&)>& preview = {});

private:
    VellicapController();
    std::string device_;
    double defaultSeconds_ = 5.0;
    CaptureWindow window_;
    bool didRecord_ = false;
    std::string moviePath_;
    std::string lastError_;
    mutable std::mutex pictureMutex_;
    QImage picture_;
};
