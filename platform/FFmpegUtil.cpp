/*
 * Opens movie files for FFmpeg under rules of its own and sets up swscale converters between YUV
 * and RGB. For input, the name is checked, the file is opened as a descriptor, and FFmpeg gets an
 * AVIOContext whose callbacks read and seek on it; closeInput later takes both apart. Output goes
 * through FFmpeg's own file protocol after a similar check. The colour helpers choose a matrix and
 * range from a picture's tags, and the two converter makers hand such choices to swscale.
 */
#include "platform/FFmpegUtil.h"

#include "platform/LocalFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace plat::ff {

std::string errorString(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    // av_strerror is negative for a code it has no text for, so the number is shown instead.
    if (av_strerror(code, text, sizeof text) < 0) return "FFmpeg error " + std::to_string(code);
    return text;
}

void initLogging() {
    // The log level is global to FFmpeg, so setting it once serves every thread.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

namespace {

// `name` without a "file:" before it.
std::string withoutFileScheme(const std::string& name) { return name.rfind("file:", 0) == 0 ? name.substr(5) : name; }

}  // namespace

std::string localPathOf(const std::string& name, std::string* why) {
    // The empty string is the sign of refusal, so each way out with an error goes through here to
    // fill in the reason as well.
    auto refuse = [&](std::string text) {
        if (why) *why = std::move(text);
        return std::string();
    };
    std::string path = withoutFileScheme(name);
    if (path.empty()) return refuse("no file is named");
    // "http:", "pipe:", "tcp:", ...: a protocol, unless a file of that name is there.
    const size_t colon = path.find(':');
    const bool protocol = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                          std::all_of(path.begin(), path.begin() + ptrdiff_t(colon), [](char c) {
                              return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                          });
    if (protocol && kindOfThingAt(path).empty()) return refuse("it is not a file on this computer");
    if (std::string reason = whyNotAFile(path); !reason.empty()) return refuse(reason);
    return path;
}

namespace {

// A local file read by FFmpeg through our descriptor.
struct LocalInput {
    // Owned by this struct once the AVIOContext exists; freeLocalIO closes it.
    int fd;
};

constexpr int kInputBufferBytes = 64 << 10;

int readLocal(void* opaque, uint8_t* buffer, int size) {
    const int fd = static_cast<LocalInput*>(opaque)->fd;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size_t(size));
        // A signal that interrupts the read is no error, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        // FFmpeg expects AVERROR_EOF at the end of the data, not a count of 0.
        return n == 0 ? AVERROR_EOF : int(n);
    }
}

int64_t seekLocal(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<LocalInput*>(opaque)->fd;
    // With this flag FFmpeg asks for the file's size and the position must not move.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a flag of FFmpeg's own mixed into whence; lseek would refuse the value with
    // it set.
    const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

void freeLocalIO(AVIOContext* io) {
    // The read callback marks the contexts made here, so a custom AVIOContext that somebody else
    // attached is left to its owner.
    if (!io || io->read_packet != readLocal) return;
    auto* input = static_cast<LocalInput*>(io->opaque);
    // The buffer is freed through the context because FFmpeg may have replaced the one allocated
    // at opening. The opaque pointer was fetched above, as the context is gone after the next
    // line.
    av_freep(&io->buffer);
    avio_context_free(&io);
    ::close(input->fd);
    delete input;
}

}  // namespace

void closeInput(AVFormatContext* context) {
    if (!context) return;
    // Must be read before the close, which frees the context. With the custom flag set FFmpeg
    // leaves pb alone, so it still has to be released afterwards.
    AVIOContext* io = (context->flags & AVFMT_FLAG_CUSTOM_IO) ? context->pb : nullptr;
    avformat_close_input(&context);
    freeLocalIO(io);
}

int openLocalInput(AVFormatContext** context, const std::string& name, AVDictionary** options, std::string* why) {
    // Frees a context the caller passed in, too, so that a refusal leaves *context null just as a
    // failure of avformat_open_input does.
    auto refuse = [&](std::string reason, int code) {
        if (why) *why = std::move(reason);
        avformat_free_context(*context);
        *context = nullptr;
        return code;
    };
    std::string reason;
    const std::string path = localPathOf(name, &reason);
    if (path.empty()) return refuse(reason, AVERROR(EINVAL));
    const int fd = openLocalFile(path, &reason);
    if (fd < 0) return refuse(reason, AVERROR(EINVAL));
    auto* input = new LocalInput{fd};
    auto* buffer = static_cast<uint8_t*>(av_malloc(kInputBufferBytes));
    AVIOContext* io = buffer ? avio_alloc_context(buffer, kInputBufferBytes, 0, input, readLocal, nullptr, seekLocal) : nullptr;
    // A context the caller prepared is used as it is; a new one is made only when there is none.
    AVFormatContext* ctx = io ? (*context ? *context : avformat_alloc_context()) : nullptr;
    if (!ctx) {
        // Once the AVIOContext exists it leads to the buffer, the descriptor and the input, and
        // freeLocalIO releases them together. Before that, each is released on its own.
        if (io) {
            freeLocalIO(io);
        } else {
            av_free(buffer);
            ::close(fd);
            delete input;
        }
        return refuse("out of memory", AVERROR(ENOMEM));
    }
    ctx->pb = io;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Whatever the file names (other files to join, a playlist's parts, references to other
    // movies) stays closed: no protocol is let through.
    AVDictionary* none = nullptr;
    // Without a dictionary from the caller a local one carries the option. Otherwise the entry is
    // added to the caller's dictionary, none stays null and freeing it below does nothing.
    if (!options) options = &none;
    av_dict_set(options, "protocol_whitelist", "none", 0);
    *context = ctx;
    // The path serves as the name, for instance when the format is guessed from its extension; the
    // bytes come through pb.
    const int rc = avformat_open_input(context, path.c_str(), nullptr, options);  // frees the context on failure
    av_dict_free(&none);
    // FFmpeg has freed the format context by now but not the custom pb.
    if (rc < 0) freeLocalIO(io);
    return rc;
}

int openLocalOutput(AVIOContext** io, const std::string& name, std::string* why) {
    // A new file, or a regular one replaced: a named pipe or a device is no place for a movie.
    const std::string path = withoutFileScheme(name);
    std::string reason = path.empty() ? "no file is named" : whyNotAFile(path);
    if (!reason.empty()) {
        if (why) *why = reason;
        return AVERROR(EINVAL);
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The explicit prefix makes FFmpeg take the rest as a path, so "take:1.mov" is not read as a
    // protocol named "take".
    const int rc = avio_open2(io, ("file:" + path).c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    return rc;
}

FramePtr cloneFrame(const AVFrame* frame) { return FramePtr(av_frame_clone(frame)); }

AVColorSpace pictureMatrix(AVColorSpace tagged, int height) {
    if (tagged != AVCOL_SPC_UNSPECIFIED && tagged != AVCOL_SPC_RESERVED) return tagged;
    // An untagged picture of 576 rows gets BT470BG, one of 720 rows BT709.
    return height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
}

bool isFullRange(AVColorRange frame, AVColorRange stream, int format) {
    // These layouts mean full range by definition, so they win even over a frame tagged as
    // limited.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return true;
    default: break;
    }
    // The stream's tag counts only while the frame is silent: a frame tagged limited stays limited
    // in a full-range stream.
    return frame == AVCOL_RANGE_JPEG || (frame == AVCOL_RANGE_UNSPECIFIED && stream == AVCOL_RANGE_JPEG);
}

int swsColorspace(AVColorSpace matrix) {
    switch (matrix) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    // Takes in BT470BG, which pictureMatrix gives to small untagged pictures.
    default: return SWS_CS_ITU601;
    }
}

namespace {
// swscale refuses threads on old versions; the option is set only when it exists.
SwsPtr allocate(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df, int flags,
                int threads) {
    // Only sets options: sws_init_context reads them, so the caller has to run it before the
    // converter can be used.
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
    // Reads the current settings so that brightness, contrast and saturation go back unchanged
    // while matrix and ranges are replaced. When swscale has no such details for this conversion,
    // its defaults stay. The destination range is 1 because RGB is full range.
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
    // Source range 1 is full-range RGB, destination range 0 is limited YUV. Contrast and
    // saturation are 16.16 fixed point, so 1 << 16 is 1.0 and, with brightness 0, leaves the
    // picture's levels alone.
    sws_setColorspaceDetails(sws.get(), coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    return sws;
}

}  // namespace plat::ff
