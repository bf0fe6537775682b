// VellicapController: the camera-capture controller of the process, on FFmpeg's libavdevice
// video4linux2 input.
//
// showCaptureWindow() runs one capture: the capture window (set by the window layer with
// setCaptureWindow) decides when to stop through the stop flag; without a window the capture
// stops after defaultSeconds().  The camera's pictures (MJPEG or raw, as the camera sends them)
// are encoded as H.264 into a MOV file in the temporary folder, each at the time the device
// gave it, counted from the first picture; a virtual source (which makes its pictures as fast
// as they are read) is held to real time.  So a recording of N seconds is a movie of N
// seconds.  Afterwards didRecordMovie() says whether a movie with at least one picture was
// written and moviePath() where; with no camera (or a camera that sends nothing) nothing is
// recorded and lastError() says why.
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
    // Why `device` cannot be a camera, by what stands at its path without opening it: "<path>
    // does not exist", "<path> is not a camera: it is a named pipe" (a file, a folder, a socket,
    // a device other than a video device); "" for a video device or a virtual one.  A link is
    // judged by what stands at its end.
    static std::string whyNotACamera(const std::string& device);
    // Where a camera is looked for when the environment setting kDeviceVariable names none.
    static constexpr const char* kDefaultDevice = "/dev/video0";
    static constexpr const char* kDeviceVariable = "TARVIX_CAPTURE_DEVICE";
    // Where the name `device` came from, for messages that say how to name another: Environment
    // when kDeviceVariable names it, Default when it is kDefaultDevice and the setting is not
    // set, Program otherwise (setDevice).
    enum class DeviceOrigin { Environment, Default, Program };
    static DeviceOrigin deviceOrigin(const std::string& device);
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
    // Whether the last capture window started a recording at all (Record was pressed); false
    // when it was closed without one, as when there was no camera to record from.
    bool didStartRecording() const { return didStart_; }
    const std::string& moviePath() const { return moviePath_; }
    // The pictures of the movie recorded last (0 when none was).
    int recordedPictures() const { return recordedPictures_; }
    const std::string& lastError() const { return lastError_; }
    // The latest picture of the capture under way (at most 320 pixels wide; null before the
    // first), for the capture window to show.  Any thread.
    QImage latestPicture() const;
    // How much the capture under way has recorded: the time of that picture in the movie, by
    // the device's clock (negative before the first picture).  Any thread.
    double recordedSeconds() const;

    // Records from `device` into `path` until `stop` is set, the device ends, or `maxSeconds`
    // of pictures were taken (by the device's clock).  False with *error when the device
    // cannot be opened, gave no picture, sends pictures that cannot be read, or the movie
    // cannot be written.  `stop` also ends a wait for a device that sends nothing.  `preview`
    // (when given) receives a small picture now and then, at most ten a second, with its time
    // in the movie, on the recording's thread; the first picture recorded is one of them.
    // *pictures (when given) is the number of pictures of the movie.
    static bool record(const std::string& device, const std::string& path, std::atomic<bool>& stop,
                       double maxSeconds, std::string* error,
                       const std::function<void(const QImage&, double seconds)>& preview = {}, int* pictures = nullptr);

private:
    VellicapController();
    std::string device_;
    double defaultSeconds_ = 5.0;
    CaptureWindow window_;
    bool didRecord_ = false;
    bool didStart_ = false;
    int recordedPictures_ = 0;
    std::string moviePath_;
    std::string lastError_;
    mutable std::mutex pictureMutex_;
    QImage picture_;
    double pictureSeconds_ = -1;
};
