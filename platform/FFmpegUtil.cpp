#include "platform/FFmpegUtil.h"

#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace plat::ff {

std::string errorString(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(code, text, sizeof text) < 0) return "FFmpeg error " + std::to_string(code);
    return text;
}

void initLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

FramePtr cloneFrame(const AVFrame* frame) { return FramePtr(av_frame_clone(frame)); }

AVColorSpace pictureMatrix(AVColorSpace tagged, int height) {
    if (tagged != AVCOL_SPC_UNSPECIFIED && tagged != AVCOL_SPC_RESERVED) return tagged;
    return height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
}

bool isFullRange(AVColorRange frame, AVColorRange stream, int format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return true;
    default: break;
    }
    return frame == AVCOL_RANGE_JPEG || (frame == AVCOL_RANGE_UNSPECIFIED && stream == AVCOL_RANGE_JPEG);
}

int swsColorspace(AVColorSpace matrix) {
    switch (matrix) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
    }
}

namespace {
// swscale refuses threads on old versions; the option is set only when it exists.
SwsPtr allocate(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df, int flags,
                int threads) {
    SwsPtr sws(sws_alloc_context());
    if (!sws) return nullptr;
    av_opt_set_int(sws.get(), "srcw", sw, 0);
    av_opt_set_int(sws.get(), "srch", sh, 0);
    av_opt_set_int(sws.get(), "src_format", sf, 0);
    av_opt_set_int(sws.get(), "dstw", dw, 0);
    av_opt_set_int(sws.get(), "dsth", dh, 0);
    av_opt_set_int(sws.get(), "dst_format", df, 0);
    av_opt_set_int(sws.get(), "sws_flags", flags, 0);
    if (threads > 1) av_opt_set_int(sws.get(), "threads", threads, 0);
    return sws;
}
}  // namespace

SwsPtr makeToRGB32(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth,
                   int dstHeight, AVPixelFormat dstFormat, AVColorSpace matrix, bool fullRange,
                   int threads) {
    if (!sws_isSupportedInput(srcFormat)) return nullptr;
    // Full-chroma interpolation costs a second pass; bilinear chroma is what players show.
    SwsPtr sws = allocate(srcWidth, srcHeight, srcFormat, dstWidth, dstHeight, dstFormat,
                          SWS_BILINEAR, threads);
    if (!sws) return nullptr;
    if (sws_init_context(sws.get(), nullptr, nullptr) < 0) return nullptr;
    const int* coefficients = sws_getCoefficients(swsColorspace(matrix));
    int* inv = nullptr;
    int* table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(sws.get(), &inv, &srcRange, &table, &dstRange, &brightness,
                                 &contrast, &saturation) >= 0) {
        sws_setColorspaceDetails(sws.get(), coefficients, fullRange ? 1 : 0, coefficients, 1,
                                 brightness, contrast, saturation);
    }
    return sws;
}

SwsPtr makeFromARGB(int width, int height, AVPixelFormat dstFormat, AVColorSpace matrix) {
    SwsPtr sws = allocate(width, height, AV_PIX_FMT_ARGB, width, height, dstFormat,
                          SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, 1);
    if (!sws) return nullptr;
    if (sws_init_context(sws.get(), nullptr, nullptr) < 0) return nullptr;
    const int* coefficients = sws_getCoefficients(swsColorspace(matrix));
    sws_setColorspaceDetails(sws.get(), coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    return sws;
}

}  // namespace plat::ff
