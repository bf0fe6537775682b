#include "Sources/MCCaptureController.h"

#include "platform/FFmpegUtil.h"
#include "platform/LocalFile.h"
#include "platform/PixelBuffer.h"
#include "platform/WritableMovie.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryFile>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {
// The recording's time scale (units a second): whole units for every common frame rate.
constexpr int32_t kTimeScale = 90000;

// Turns the device's packets into pictures.
class PacketDecoder {
public:
    explicit PacketDecoder(const AVCodecParameters* parameters) {
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        context_.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
        if (context_ && (avcodec_parameters_to_context(context_.get(), parameters) < 0 || avcodec_open2(context_.get(), codec, nullptr) < 0))
            context_.reset();
    }
    bool isOpen() const { return bool(context_); }
    AVColorRange streamRange() const { return context_ ? context_->color_range : AVCOL_RANGE_UNSPECIFIED; }
    // Sends one packet; `take` receives each picture it completes.  False when `take` refused one.
    bool decode(const AVPacket* packet, const std::function<bool(AVFrame*)>& take) {
        // A damaged packet is left out; the recording goes on.
        if (!context_ || !frame_ || avcodec_send_packet(context_.get(), packet) < 0) return true;
        bool ok = true;
        while (ok && avcodec_receive_frame(context_.get(), frame_.get()) >= 0) {
            ok = take(frame_.get());
            av_frame_unref(frame_.get());
        }
        return ok;
    }

private:
    plat::ff::CodecContextPtr context_;
    plat::ff::FramePtr frame_{av_frame_alloc()};
};

// Converts a device picture to 32-bit RGB of a fixed size with the picture's colour matrix
// and range, keeping the converter while the pictures keep their layout.
class PictureConverter {
public:
    PictureConverter(int width, int height, AVPixelFormat target) : width_(width), height_(height), target_(target) {}
    bool convert(const AVFrame* frame, AVColorRange streamRange, uint8_t* pixels, int bytesPerRow) {
        const AVPixelFormat format = AVPixelFormat(frame->format);
        const AVColorSpace matrix = plat::ff::pictureMatrix(frame->colorspace, frame->height);
        const bool fullRange = plat::ff::isFullRange(frame->color_range, streamRange, format);
        const Layout layout{frame->width, frame->height, format, matrix, fullRange};
        if (!scaler_ || layout_ != layout) {
            scaler_ = plat::ff::makeToRGB32(frame->width, frame->height, format, width_, height_, target_, matrix, fullRange, 1);
            layout_ = layout;
        }
        if (!scaler_) return false;
        uint8_t* planes[4] = {pixels, nullptr, nullptr, nullptr};
        int strides[4] = {bytesPerRow, 0, 0, 0};
        return sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) > 0;
    }

private:
    struct Layout {
        int width = 0, height = 0;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
        bool fullRange = false;
        bool operator==(const Layout&) const = default;
    };
    const int width_, height_;
    const AVPixelFormat target_;
    plat::ff::SwsPtr scaler_;
    Layout layout_;  // what scaler_ converts
};

// Encodes the recorded pictures as H.264.  A picture lasts until the next one's time, so it
// is encoded once the next arrives; the last lasts as long as the one before it.
class RecordingEncoder {
public:
    // `frameDuration`: how long a lone picture lasts (1/kTimeScale s).
    RecordingEncoder(const std::string& path, int width, int height, int64_t frameDuration)
        : path_(path), width_(width), height_(height), lastDuration_(frameDuration) {}

    // The picture shown from `time` (1/kTimeScale s from the first); later than the last.
    bool add(const AVFrame* frame, AVColorRange streamRange, int64_t time) {
        if (!pictures_[0] && !start()) return false;
        std::shared_ptr<plat::PixelBuffer>& next = pictures_[hasPending_ ? 1 : 0];
        if (!converter_.convert(frame, streamRange, next->baseAddress(), int(next->bytesPerRow())))
            return fail("the camera's pictures cannot be converted");
        if (hasPending_) {
            const int64_t duration = time - pendingTime_;
            if (!encodePending(duration)) return false;
            lastDuration_ = duration;
            std::swap(pictures_[0], pictures_[1]);
        }
        pendingTime_ = time;
        hasPending_ = true;
        return true;
    }
    // Encodes the last picture and completes the file.
    bool finish() {
        if (hasPending_ && !encodePending(lastDuration_)) return false;
        if (!encoder_ || !encoder_->finish()) return fail("the recording could not be encoded");
        std::string why;
        if (!movie_->finish(&why) || !written_) return fail(why.empty() ? path_ + ": the recording could not be written" : why);
        return true;
    }
    int pictures() const { return picturesWritten_; }
    const std::string& error() const { return error_; }

private:
    bool fail(const std::string& why) {
        if (error_.empty()) error_ = why;
        return false;
    }
    bool start() {
        plat::VideoCompressionSettings settings;
        settings.quality = 23;
        settings.preset = "veryfast";  // keeps up with a camera on a busy machine
        settings.keyFrameInterval = 50;
        std::string why;
        encoder_ = plat::VideoEncoder::create(width_, height_, kTimeScale, settings, plat::VideoEncoder::Pass::Single,
                                              height_ >= 720 ? plat::VideoEncoder::Colour::HD : plat::VideoEncoder::Colour::SD, {}, &why);
        if (encoder_) movie_ = plat::WritableMovie::create(path_, &why);
        pictures_[0] = plat::PixelBuffer::create(width_, height_);
        pictures_[1] = plat::PixelBuffer::create(width_, height_);
        if (!encoder_ || !movie_ || !pictures_[0] || !pictures_[1]) return fail(why.empty() ? "out of memory" : why);
        return true;
    }
    bool encodePending(int64_t duration) {
        if (track_ < 0) {  // the track is known once the codec opens with the first frame's rate
            if (!encoder_->open(duration) || (track_ = movie_->addTrack(encoder_->context())) < 0)
                return fail("the recording's encoder could not be set up");
            encoder_->setPacketHandler([this](AVPacket* packet) { written_ = movie_->writePacket(track_, packet) && written_; });
        }
        if (!encoder_->encode(*pictures_[0], pendingTime_, duration)) return fail("the recording could not be encoded");
        hasPending_ = false;
        ++picturesWritten_;
        return true;
    }

    const std::string path_;
    const int width_, height_;
    PictureConverter converter_{width_, height_, AV_PIX_FMT_ARGB};
    std::unique_ptr<plat::VideoEncoder> encoder_;
    std::unique_ptr<plat::WritableMovie> movie_;
    int track_ = -1;
    bool written_ = true;
    std::shared_ptr<plat::PixelBuffer> pictures_[2];  // [0] the pending picture, [1] the next
    bool hasPending_ = false;
    int64_t pendingTime_ = 0;
    int64_t lastDuration_;
    int picturesWritten_ = 0;
    std::string error_;
};

}  // namespace

std::string VellicapController::whyNotACamera(const std::string& device) {
    if (isVirtualDevice(device)) return {};
    // Video devices have this major number on Linux.  Anything else is told by its kind:
    // opening it to ask would wait for a named pipe's writer, and opening some devices acts.
    // Links are followed (stat, not lstat): the system names each camera by a stable link
    // ("/dev/v4l/by-id/...") to its node, and what stands at the link's end is judged.
    constexpr unsigned kVideoDeviceMajor = 81;
    struct stat st {};
    if (!device.empty() && ::stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && ::major(st.st_rdev) == kVideoDeviceMajor)
        return {};
    const std::string kind = plat::kindOfThingAt(device);
    if (kind.empty()) return device + " does not exist";
    if (kind == "a device") return device + " is not a camera: it is a device other than a video device";
    return device + " is not a camera: it is " + kind;
}

VellicapController* VellicapController::sharedController() {
    static VellicapController* controller = new VellicapController();
    return controller;
}

VellicapController::VellicapController() {
    const char* device = std::getenv(kDeviceVariable);
    device_ = device && *device ? device : kDefaultDevice;
}

VellicapController::DeviceOrigin VellicapController::deviceOrigin(const std::string& device) {
    const char* named = std::getenv(kDeviceVariable);
    if (named && *named) return device == named ? DeviceOrigin::Environment : DeviceOrigin::Program;
    return device == kDefaultDevice ? DeviceOrigin::Default : DeviceOrigin::Program;
}

void VellicapController::showCaptureWindow() {
    didRecord_ = false;
    didStart_ = false;
    recordedPictures_ = 0;
    lastError_.clear();
    // A name of its own: a recording never overwrites an earlier one (it may be a document's
    // movie by now).
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss"));
    QTemporaryFile reserved(QDir(QDir::tempPath()).filePath(QStringLiteral("Capture %1 XXXXXX.mov").arg(stamp)));
    reserved.setAutoRemove(false);  // created here, so no other recording can take the name
    if (!reserved.open()) {
        lastError_ = "the folder " + QDir::tempPath().toStdString() + " cannot take a recording";
        return;
    }
    const std::string path = reserved.fileName().toStdString();
    reserved.close();
    {
        std::lock_guard lock(pictureMutex_);
        picture_ = QImage();
        pictureSeconds_ = -1;
    }
    auto run = [&](std::atomic<bool>& stop) {
        didStart_ = true;
        std::string error;
        int pictures = 0;
        didRecord_ = record(device_, path, stop, window_ ? 3600.0 : defaultSeconds_, &error, [this](const QImage& picture, double seconds) {
            std::lock_guard lock(pictureMutex_);
            picture_ = picture;
            pictureSeconds_ = seconds;
        }, &pictures);
        recordedPictures_ = didRecord_ ? pictures : 0;
        lastError_ = error;
    };
    if (window_) {
        window_(run);
    } else {
        std::atomic<bool> stop{false};
        run(stop);
    }
    if (didRecord_) moviePath_ = path;
    else std::remove(path.c_str());  // the name reserved for nothing
}

QImage VellicapController::latestPicture() const {
    std::lock_guard lock(pictureMutex_);
    return picture_;
}

double VellicapController::recordedSeconds() const {
    std::lock_guard lock(pictureMutex_);
    return pictureSeconds_;
}

bool VellicapController::record(const std::string& device, const std::string& path, std::atomic<bool>& stop,
                                double maxSeconds, std::string* error, const std::function<void(const QImage&, double)>& preview,
                                int* pictures) {
    static std::once_flag registered;
    std::call_once(registered, [] { avdevice_register_all(); });
    plat::ff::initLogging();
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        std::remove(path.c_str());
        return false;
    };
    // "lavfi:<graph>" is FFmpeg's virtual input of generated pictures; anything else a camera.
    const bool virtualInput = isVirtualDevice(device);
    if (const std::string why = whyNotACamera(device); !why.empty()) return fail(why);
    const char* formatName = virtualInput ? "lavfi" : "video4linux2";
    const std::string url = virtualInput ? device.substr(std::char_traits<char>::length(kVirtualDevicePrefix)) : device;
    const AVInputFormat* format = av_find_input_format(formatName);
    if (!format) return fail(std::string("this FFmpeg has no ") + formatName + " input");
    AVFormatContext* input = avformat_alloc_context();
    if (!input) return fail("out of memory");
    // A camera that sends nothing must not hold the recording past the stop request.
    input->interrupt_callback.callback = [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; };
    input->interrupt_callback.opaque = &stop;
    int rc = avformat_open_input(&input, url.c_str(), format, nullptr);  // frees the context on failure
    if (rc < 0) return fail(device + ": " + plat::ff::errorString(rc));
    plat::ff::FormatInputPtr in(input);
    if ((rc = avformat_find_stream_info(input, nullptr)) < 0) return fail(device + ": " + plat::ff::errorString(rc));
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return fail(device + ": no picture stream");
    const AVStream* source = input->streams[video];
    const AVCodecParameters* parameters = source->codecpar;
    PacketDecoder decoder(parameters);
    if (!decoder.isOpen() || parameters->width <= 0 || parameters->height <= 0)
        return fail(device + ": the pictures come in a form that cannot be read");
    const AVRational rate = source->avg_frame_rate.num > 0 ? source->avg_frame_rate : source->r_frame_rate;
    const int64_t frameDuration = rate.num > 0 ? std::max<int64_t>(1, av_rescale(kTimeScale, rate.den, rate.num)) : kTimeScale / 25;
    RecordingEncoder encoder(path, parameters->width, parameters->height, frameDuration);

    const int previewWidth = std::min(320, parameters->width);
    const int previewHeight = std::max(1, int(std::lround(double(parameters->height) * previewWidth / parameters->width)));
    PictureConverter previewConverter(previewWidth, previewHeight, AV_PIX_FMT_BGRA);  // QImage's RGB32 in memory
    auto lastPreview = std::chrono::steady_clock::now() - std::chrono::seconds(1);

    // Each picture's time is the device's: its first picture is at 0.  A virtual source makes
    // its pictures as fast as they are read, so they are taken no sooner than their time.
    const auto started = std::chrono::steady_clock::now();
    int64_t first = AV_NOPTS_VALUE, last = AV_NOPTS_VALUE;
    const int64_t maxTime = int64_t(std::llround(maxSeconds * kTimeScale));
    plat::ff::PacketPtr packet(av_packet_alloc());
    if (!packet) return fail("out of memory");
    auto take = [&](AVFrame* frame) {
        const int64_t stamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        if (stamp == AV_NOPTS_VALUE) return true;
        if (first == AV_NOPTS_VALUE) first = stamp;
        const int64_t time = av_rescale_q(stamp - first, source->time_base, AVRational{1, kTimeScale});
        if (last != AV_NOPTS_VALUE && time <= last) return true;  // times must increase
        if (time >= maxTime) {
            stop = true;
            return true;
        }
        if (virtualInput) {
            const auto due = started + std::chrono::microseconds(av_rescale(time, 1000000, kTimeScale));
            while (!stop.load() && std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_until(std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
            if (stop.load()) return true;
        }
        last = time;
        if (!encoder.add(frame, decoder.streamRange(), time)) return false;
        if (preview && std::chrono::steady_clock::now() - lastPreview >= std::chrono::milliseconds(100)) {
            lastPreview = std::chrono::steady_clock::now();
            QImage picture(previewWidth, previewHeight, QImage::Format_RGB32);
            if (previewConverter.convert(frame, decoder.streamRange(), picture.bits(), int(picture.bytesPerLine())))
                preview(picture, double(time) / kTimeScale);
        }
        return true;
    };
    bool ok = true;
    while (ok && !stop.load() && av_read_frame(input, packet.get()) >= 0) {
        if (packet->stream_index == video) ok = decoder.decode(packet.get(), take);
        av_packet_unref(packet.get());
    }
    if (!ok) return fail(path + ": " + encoder.error());
    if (last == AV_NOPTS_VALUE) return fail(device + ": the camera sent no picture");
    if (!encoder.finish()) return fail(path + ": " + encoder.error());
    if (pictures) *pictures = encoder.pictures();
    return true;
}
