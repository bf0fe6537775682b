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

// Closes an input, and the file of ours it reads when it was opened by openLocalInput.
void closeInput(AVFormatContext* context);

struct FormatInputDeleter { void operator()(AVFormatContext* c) const { closeInput(c); } };
struct CodecContextDeleter { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct FrameDeleter { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct PacketDeleter { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct SwsDeleter { void operator()(SwsContext* s) const { sws_freeContext(s); } };

using FormatInputPtr = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

// Movies are local files.  FFmpeg reads URLs as well ("http://...", "pipe:0", "tcp:..."), and
// files that name other files (playlists, lists of files to join) make it open those too; an
// editor opens one file of this computer.  "file:" before a path is taken off; any other
// protocol is refused, as is anything that is not a regular file (see LocalFile.h).  The local
// path of `name`, or "" with why not in *why.
std::string localPathOf(const std::string& name, std::string* why);

// avformat_open_input of the local movie file `name` (see localPathOf).  The file is opened
// here, as LocalFile.h opens files (so it never waits, and what FFmpeg reads is the regular file
// that was looked at), and FFmpeg reads it through that descriptor and opens nothing else: no
// file, no address that the movie names.  Close it with closeInput (FormatInputPtr does).
// FFmpeg's code; a refusal of ours is AVERROR(EINVAL) with its reason in *why (left alone
// otherwise).  *context must be null or a context of avformat_alloc_context; it is freed on
// failure.  `options` may be null: no options of the caller's.
int openLocalInput(AVFormatContext** context, const std::string& name, AVDictionary** options, std::string* why);

// avio_open of the local file `name` to write (a new file, or a regular file replaced): a
// named pipe, a device or a folder in its place is refused, and FFmpeg opens nothing else.
int openLocalOutput(AVIOContext** io, const std::string& name, std::string* why);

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
