// Small helpers shared by the movie reader and writer on FFmpeg.  Internal to platform/: the
// public movie headers keep FFmpeg's types out of everybody else's includes.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace plat::ff {

// The text of an FFmpeg error code ("Invalid data found when processing input"); av_err2str
// does not compile in C++.
std::string errorString(int code);

// Quietens FFmpeg's own logging (decoders report every damaged macroblock) once per process (the reader reports its own
// failures through plat::log).  Safe from any thread.
void initLogging();

struct FormatInputDeleter { void operator()(AVFormatContext* c) const { avformat_close_input(&c); } };
struct CodecContextDeleter { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct FrameDeleter { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct PacketDeleter { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct SwsDeleter { void operator()(SwsContext* s) const { sws_freeContext(s); } };

using FormatInputPtr = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

// A new reference to `frame` (null when out of memory).
FramePtr cloneFrame(const AVFrame* frame);

// The YUV matrix of a picture: the tagged one, or where it is untagged (unspecified or
// reserved) standard definition's up to 576 rows and high definition's above.
AVColorSpace pictureMatrix(AVColorSpace tagged, int height);

// Whether a picture's YUV values span the full 0-255 range: its frame says so, or the frame
// says nothing and its stream does, or its layout is one of the full-range (JPEG) layouts.
bool isFullRange(AVColorRange frame, AVColorRange stream, int format);

// swscale's name (SWS_CS_...) of a YUV matrix, BT.601's for those it has no table of.
int swsColorspace(AVColorSpace matrix);

// A converter from the source layout to 32-bit RGB (dstFormat ARGB, BGRA, ...) of the given
// size honouring the YUV matrix and range; `threads` slices the work (swscale's own threads).
// Null when the conversion is not supported.
SwsPtr makeToRGB32(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth,
                   int dstHeight, AVPixelFormat dstFormat, AVColorSpace matrix, bool fullRange,
                   int threads);

// A converter from ARGB to the given YUV layout with the given matrix, limited range.
SwsPtr makeFromARGB(int width, int height, AVPixelFormat dstFormat, AVColorSpace matrix);

}  // namespace plat::ff
