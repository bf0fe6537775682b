#include "Sources/MCCaptureController.h"

#include "platform/FFmpegUtil.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryFile>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {
// The uncompressed picture layouts that a MOV file stores as they are.
bool movHoldsRawPictures(AVPixelFormat format) {
    switch (format) {
    case AV_PIX_FMT_YUYV422: case AV_PIX_FMT_UYVY422: case AV_PIX_FMT_RGB24: case AV_PIX_FMT_BGR24:
    case AV_PIX_FMT_ARGB: case AV_PIX_FMT_BGRA: case AV_PIX_FMT_RGBA: case AV_PIX_FMT_ABGR:
    case AV_PIX_FMT_RGB555BE: case AV_PIX_FMT_RGB565LE: case AV_PIX_FMT_RGB565BE: case AV_PIX_FMT_GRAY8:
        return true;
    default:
        return false;
    }
}
// Decodes the odd packet of the capture into a small picture for the capture window.  A
// picture that cannot be decoded gives no preview; the recording does not depend on it.
class PreviewDecoder {
public:
    explicit PreviewDecoder(const AVCodecParameters* parameters) {
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (context_ && (avcodec_parameters_to_context(context_, parameters) < 0 || avcodec_open2(context_, codec, nullptr) < 0))
            avcodec_free_context(&context_);
        frame_ = av_frame_alloc();
    }
    ~PreviewDecoder() {
        avcodec_free_context(&context_);
        av_frame_free(&frame_);
    }
    PreviewDecoder(const PreviewDecoder&) = delete;
    PreviewDecoder& operator=(const PreviewDecoder&) = delete;

    QImage decode(const AVPacket* packet) {
        if (!context_ || !frame_ || avcodec_send_packet(context_, packet) < 0) return {};
        QImage picture;
        while (avcodec_receive_frame(context_, frame_) >= 0) {
            const int w = std::min(320, frame_->width);
            const int h = std::max(1, int(std::lround(double(frame_->height) * w / std::max(1, frame_->width))));
            // The colours as the recorded movie will show them: its matrix and its range.
            const AVPixelFormat format = AVPixelFormat(frame_->format);
            const AVColorSpace matrix = plat::ff::pictureMatrix(frame_->colorspace, frame_->height);
            const bool fullRange = plat::ff::isFullRange(frame_->color_range, context_->color_range, format);
            const Conversion wanted{frame_->width, frame_->height, format, matrix, fullRange};
            if (!scaler_ || conversion_ != wanted) {
                scaler_ = plat::ff::makeToRGB32(frame_->width, frame_->height, format, w, h, AV_PIX_FMT_BGRA, matrix,
                                                fullRange, 1);
                conversion_ = wanted;
            }
            if (scaler_ && w > 0) {
                picture = QImage(w, h, QImage::Format_RGB32);  // bytes B,G,R,A in memory
                uint8_t* planes[4] = {picture.bits(), nullptr, nullptr, nullptr};
                int strides[4] = {int(picture.bytesPerLine()), 0, 0, 0};
                sws_scale(scaler_.get(), frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
            }
            av_frame_unref(frame_);
        }
        return picture;
    }

private:
    struct Conversion {
        int width = 0, height = 0;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
        bool fullRange = false;
        bool operator==(const Conversion&) const = default;
    };
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    plat::ff::SwsPtr scaler_;
    Conversion conversion_;  // what scaler_ converts
};

}  // namespace

VellicapController* VellicapController::sharedController() {
    static VellicapController* controller = new VellicapController();
    return controller;
}

VellicapController::VellicapController() {
    const char* device = std::getenv("TARVIX_CAPTURE_DEVICE");
    device_ = device && *device ? device : "/dev/video0";
}

void VellicapController::showCaptureWindow() {
    didRecord_ = false;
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
    }
    auto run = [&](std::atomic<bool>& stop) {
        std::string error;
        didRecord_ = record(device_, path, stop, window_ ? 3600.0 : defaultSeconds_, &error, [this](const QImage& picture) {
            std::lock_guard lock(pictureMutex_);
            picture_ = picture;
        });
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

bool VellicapController::record(const std::string& device, const std::string& path, std::atomic<bool>& stop,
                                double maxSeconds, std::string* error, const std::function<void(const QImage&)>& preview) {
    static std::once_flag registered;
    std::call_once(registered, [] { avdevice_register_all(); });
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        std::remove(path.c_str());
        return false;
    };
    // "lavfi:<graph>" is FFmpeg's virtual input of generated pictures; anything else a camera.
    const bool virtualInput = isVirtualDevice(device);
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
    auto closeInput = [](AVFormatContext* c) { avformat_close_input(&c); };
    std::unique_ptr<AVFormatContext, decltype(closeInput)> in(input, closeInput);
    if ((rc = avformat_find_stream_info(input, nullptr)) < 0) return fail(device + ": " + plat::ff::errorString(rc));
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return fail(device + ": no picture stream");
    const AVStream* source = input->streams[video];
    // Uncompressed pictures are stored as they come, which a MOV file can only hold in some
    // layouts; in any other the file would be unreadable.
    if (source->codecpar->codec_id == AV_CODEC_ID_RAWVIDEO && !movHoldsRawPictures(AVPixelFormat(source->codecpar->format))) {
        const char* name = av_get_pix_fmt_name(AVPixelFormat(source->codecpar->format));
        return fail(device + ": the pictures come as " + (name ? name : "an unknown layout") + ", which cannot be recorded");
    }

    AVFormatContext* output = nullptr;
    if ((rc = avformat_alloc_output_context2(&output, nullptr, "mov", path.c_str())) < 0) return fail(plat::ff::errorString(rc));
    auto closeOutput = [](AVFormatContext* c) {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    };
    std::unique_ptr<AVFormatContext, decltype(closeOutput)> out(output, closeOutput);
    AVStream* target = avformat_new_stream(output, nullptr);
    if (!target || avcodec_parameters_copy(target->codecpar, source->codecpar) < 0) return fail("the capture file could not be set up");
    target->codecpar->codec_tag = 0;
    target->time_base = source->time_base;
    if ((rc = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) return fail(path + ": " + plat::ff::errorString(rc));
    if ((rc = avformat_write_header(output, nullptr)) < 0) return fail(path + ": " + plat::ff::errorString(rc));

    std::unique_ptr<PreviewDecoder> previewDecoder;
    if (preview) previewDecoder = std::make_unique<PreviewDecoder>(source->codecpar);
    auto lastPreview = std::chrono::steady_clock::now() - std::chrono::seconds(1);

    AVPacket* packet = av_packet_alloc();
    int64_t first = AV_NOPTS_VALUE, last = AV_NOPTS_VALUE;
    int pictures = 0;
    while (!stop.load()) {
        if ((rc = av_read_frame(input, packet)) < 0) break;
        if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE) {
            if (first == AV_NOPTS_VALUE) first = packet->pts;
            if (last != AV_NOPTS_VALUE && packet->pts <= last) {  // times must increase
                av_packet_unref(packet);
                continue;
            }
            last = packet->pts;
            if (previewDecoder && std::chrono::steady_clock::now() - lastPreview >= std::chrono::milliseconds(100)) {
                lastPreview = std::chrono::steady_clock::now();
                QImage picture = previewDecoder->decode(packet);
                if (!picture.isNull()) preview(picture);
            }
            const double seconds = double(packet->pts - first) * av_q2d(source->time_base);
            packet->pts -= first;
            packet->dts = packet->pts;
            packet->stream_index = 0;
            av_packet_rescale_ts(packet, source->time_base, target->time_base);
            if (av_interleaved_write_frame(output, packet) >= 0) ++pictures;
            if (seconds >= maxSeconds) stop = true;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    if (pictures == 0) return fail(device + ": the camera sent no picture");
    if ((rc = av_write_trailer(output)) < 0) return fail(path + ": " + plat::ff::errorString(rc));
    return true;
}
