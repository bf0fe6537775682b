#include "Sources/MCCaptureController.h"

#include "platform/FFmpegUtil.h"

#include <QDateTime>
#include <QDir>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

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
    const std::string path =
        QDir(QDir::tempPath())
            .filePath(QStringLiteral("Capture %1.mov").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss"))))
            .toStdString();
    auto run = [&](std::atomic<bool>& stop) {
        std::string error;
        didRecord_ = record(device_, path, stop, window_ ? 3600.0 : defaultSeconds_, &error);
        lastError_ = error;
    };
    if (window_) {
        window_(run);
    } else {
        std::atomic<bool> stop{false};
        run(stop);
    }
    if (didRecord_) moviePath_ = path;
}

bool VellicapController::record(const std::string& device, const std::string& path, std::atomic<bool>& stop,
                                double maxSeconds, std::string* error) {
    static std::once_flag registered;
    std::call_once(registered, [] { avdevice_register_all(); });
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        std::remove(path.c_str());
        return false;
    };
    const AVInputFormat* v4l2 = av_find_input_format("video4linux2");
    if (!v4l2) return fail("this FFmpeg has no video4linux2 input");
    AVFormatContext* input = nullptr;
    int rc = avformat_open_input(&input, device.c_str(), v4l2, nullptr);
    if (rc < 0) return fail(device + ": " + plat::ff::errorString(rc));
    auto closeInput = [](AVFormatContext* c) { avformat_close_input(&c); };
    std::unique_ptr<AVFormatContext, decltype(closeInput)> in(input, closeInput);
    if ((rc = avformat_find_stream_info(input, nullptr)) < 0) return fail(device + ": " + plat::ff::errorString(rc));
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return fail(device + ": no picture stream");
    const AVStream* source = input->streams[video];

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
