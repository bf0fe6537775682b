/*
 * Decodes a movie's sound track to planar float samples and encodes planar float samples to
 * compressed packets, with a fifo between the blocks a codec works in and the blocks a caller asks
 * for. On the reading side, packets go through the decoder, a converter and the fifo, and
 * extract() pulls that chain just far enough to fill each request. On the writing side, encode()
 * queues samples and sends on whole codec frames, and finish() must come last to push out what the
 * resampler, the fifo and the encoder still hold. Both directions share the same converter helpers
 * and channel limit. Changing the channel count or rewinding rebuilds the whole reading chain from
 * the file.
 */
#include "platform/Sound.h"

#include "platform/FFmpegUtil.h"
#include "platform/Log.h"
#include "platform/SettingsText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace plat {

namespace {

// swr_free() takes the address of the pointer because it also nulls it; here that is the deleter's
// own parameter.
struct SwrDeleter { void operator()(SwrContext* s) const { swr_free(&s); } };
struct FifoDeleter { void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); } };
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoDeleter>;

// Upper bound for a track's own channel count, for the count asked of an extraction and for an
// encoder's input.
constexpr int kMaxChannels = 64;

// A converter to planar float with `channels` channels (FFmpeg's default layout of that count)
// at `outRate`.  Null when FFmpeg refuses the conversion.
SwrPtr makeToPlanarFloat(const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate,
                         int channels, int outRate) {
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, channels);
    SwrContext* raw = nullptr;
    AVChannelLayout in{};
    av_channel_layout_copy(&in, &inLayout);
    int rc = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLTP, outRate, &in, inFormat,
                                 inRate, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&outLayout);
    // Owned before rc is looked at, so a context that was allocated but cannot be initialised is
    // freed on the way out.
    SwrPtr swr(raw);
    if (rc < 0 || !swr || swr_init(swr.get()) < 0) return nullptr;
    return swr;
}

// Converts `frames` input frames (or, with null input, what the converter still holds) and
// appends the result to `fifo`, through `scratch` (one buffer per channel, grown as needed).
bool convertInto(SwrContext* swr, const uint8_t* const* input, int frames, AVAudioFifo* fifo,
                 std::vector<std::vector<float>>& scratch) {
    // An upper bound on the output for this input, counting what the converter has buffered from
    // earlier calls; a null input with 0 frames asks for the buffered rest alone.
    int room = swr_get_out_samples(swr, frames);
    if (room < 0) return false;
    room += 16;
    // scratch.size() stands for the channel count, so it must equal the converter's output
    // channels and the fifo's channels. The pointers are collected anew in each call because a
    // resize may move a buffer.
    std::vector<uint8_t*> out(scratch.size());
    for (size_t c = 0; c < scratch.size(); ++c) {
        if (scratch[c].size() < size_t(room)) scratch[c].resize(size_t(room));
        out[c] = reinterpret_cast<uint8_t*>(scratch[c].data());
    }
    int made = swr_convert(swr, out.data(), room, const_cast<const uint8_t**>(input), frames);
    if (made < 0) return false;
    // The fifo grows by itself when it is full, so a short write means a failure and not a lack of
    // room.
    if (made > 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(out.data()), made) < made)
        return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Extraction

struct SoundExtraction::Impl {
    std::string path;
    ff::FormatInputPtr format;
    // Index of the chosen track in the container, compared with each packet's stream_index.
    int stream = -1;
    ff::CodecContextPtr decoder;
    ff::PacketPtr packet;
    ff::FramePtr frame;
    SwrPtr swr;
    AVChannelLayout swrLayout{};  // the input layout the converter was made for
    // Together with swrLayout, the input the current converter expects; pushFrame() makes a new
    // converter when a frame differs in one of the three.
    int swrFormat = -1, swrRate = 0;
    FifoPtr fifo;
    std::vector<std::vector<float>> scratch;
    // The decoder's rate at opening, and the rate delivered throughout: frames that arrive at
    // another rate are resampled to it.
    int rate = 0;
    int sourceChannels = 0;
    // 0 until the first start(), which then takes the track's own count; later starts keep the
    // value, so a chosen count survives a rewind.
    int channels = 0;
    double duration = 0;
    int64_t movieStart = 0;      // the container's start, in samples
    bool sawFirstFrame = false;
    int64_t dropFrames = 0;      // samples before the movie's start still to drop
    int64_t silenceFrames = 0;   // silence before a late start still to deliver
    // The end is reached in three steps: the file has no more packets (demuxEnded), the decoder
    // has no more frames (decoderDrained), and the fifo has been emptied by the caller (complete).
    bool demuxEnded = false;
    bool decoderDrained = false;
    bool complete = false;
    // Set by extract() and cleared by rewind(), not by start(); while it is set the channel count
    // is fixed.
    bool delivered = false;

    // The layout is a plain C struct that can own memory for a custom channel map, so it has to be
    // released by hand.
    ~Impl() { av_channel_layout_uninit(&swrLayout); }
    bool start(std::string* error);
    bool pushFrame(const AVFrame* f);
    int decodeMore();  // 1 more samples may be in the fifo, 0 at the end, -1 on failure
};

// Opens the file and builds the chain from scratch, and is also how rewind() and setChannelCount()
// get back to time 0. Whatever an earlier run left behind is reset here, except the path, the
// channel count and the delivered flag. The converter is left empty, since the first decoded frame
// decides its input format.
bool SoundExtraction::Impl::start(std::string* error) {
    auto fail = [&](const std::string& text) {
        std::string message = "Could not read the sound of \"" + path + "\": " + text;
        log("%s", message.c_str());
        if (error) *error = message;
        return false;
    };
    ff::initLogging();
    format.reset();
    decoder.reset();
    swr.reset();
    av_channel_layout_uninit(&swrLayout);
    swrFormat = -1;
    swrRate = 0;
    AVFormatContext* raw = nullptr;
    std::string refused;
    int rc = ff::openLocalInput(&raw, path, nullptr, &refused);
    if (rc < 0) return fail(refused.empty() ? ff::errorString(rc) : refused);
    format.reset(raw);
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) return fail(ff::errorString(rc));
    const AVCodec* codec = nullptr;
    stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) return fail("the movie has no sound track");
    AVStream* st = raw->streams[stream];
    // Lets the demuxer leave out the packets of the other streams, pictures above all, instead of
    // handing them over to be thrown away.
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        if (int(i) != stream) raw->streams[i]->discard = AVDISCARD_ALL;
    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder) return fail("out of memory");
    rc = avcodec_parameters_to_context(decoder.get(), st->codecpar);
    if (rc >= 0) {
        // The decoder needs the unit of the packet timestamps to work out the timestamps of its
        // frames.
        decoder->pkt_timebase = st->time_base;
        rc = avcodec_open2(decoder.get(), codec, nullptr);
    }
    if (rc < 0) return fail(ff::errorString(rc));
    rate = decoder->sample_rate;
    sourceChannels = decoder->ch_layout.nb_channels;
    // The later code divides time by rate and sizes its buffers by channel count, so zero and
    // excessive values stop here.
    if (rate <= 0 || sourceChannels <= 0 || sourceChannels > kMaxChannels)
        return fail("unsupported sound format");
    if (channels == 0) channels = sourceChannels;
    // The track's own duration comes first, in its time base: 441000 ticks of 1/44100 give 10
    // seconds. The container's duration, in units of AV_TIME_BASE, is the fallback.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        duration = double(st->duration) * av_q2d(st->time_base);
    else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
        duration = double(raw->duration) / AV_TIME_BASE;
    else
        duration = 0;
    // From AV_TIME_BASE units (microseconds) to samples: a start_time of 500000 at 48000 Hz
    // becomes 24000.
    movieStart = raw->start_time != AV_NOPTS_VALUE ? av_rescale(raw->start_time, rate, AV_TIME_BASE) : 0;
    packet.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    // 4096 samples per channel is only the initial room; writes enlarge it as needed.
    fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 4096));
    if (!packet || !frame || !fifo) return fail("out of memory");
    scratch.assign(size_t(channels), {});
    sawFirstFrame = false;
    dropFrames = silenceFrames = 0;
    demuxEnded = decoderDrained = complete = false;
    return true;
}

// Converts one decoded frame into the fifo. The first frame also fixes where the track lies
// relative to the movie's start, which sets either silenceFrames or dropFrames for the frames that
// follow.
bool SoundExtraction::Impl::pushFrame(const AVFrame* f) {
    if (f->nb_samples <= 0) return true;
    // Sample format, rate or layout can change in the middle of a stream, and a converter is bound
    // to the input it was made for.
    if (!swr || swrFormat != f->format || swrRate != f->sample_rate ||
        av_channel_layout_compare(&swrLayout, &f->ch_layout) != 0) {
        swr = makeToPlanarFloat(f->ch_layout, AVSampleFormat(f->format), f->sample_rate, channels, rate);
        if (!swr) return false;
        av_channel_layout_uninit(&swrLayout);
        av_channel_layout_copy(&swrLayout, &f->ch_layout);
        swrFormat = f->format;
        swrRate = f->sample_rate;
    }
    if (!sawFirstFrame) {
        // Place the track on the movie's time line: silence before a late start, nothing
        // before the movie's start.
        sawFirstFrame = true;
        int64_t pts = f->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE) {
            // Both times are brought to samples before subtracting. At 48000 Hz with movieStart 0,
            // a first frame at 0.25 s gives 12000 samples of silence, and one at -1024 samples
            // gives 1024 to drop.
            int64_t offset = av_rescale_q(pts, format->streams[stream]->time_base, AVRational{1, rate}) - movieStart;
            if (offset > 0) silenceFrames = offset;
            else dropFrames = -offset;
        }
    }
    int before = av_audio_fifo_size(fifo.get());
    if (!convertInto(swr.get(), f->extended_data, f->nb_samples, fifo.get(), scratch)) return false;
    // Draining takes from the front of the fifo, which is right because everything queued earlier
    // was dropped too while dropFrames was above 0. With 1500 to drop and frames of 1024, the
    // first frame goes entirely, then 476 of the second, and 548 remain.
    if (dropFrames > 0) {
        int drop = int(std::min<int64_t>(dropFrames, av_audio_fifo_size(fifo.get()) - before));
        av_audio_fifo_drain(fifo.get(), drop);
        dropFrames -= drop;
    }
    return true;
}

// Asks the decoder for a frame first and reads packets only while it wants more input, returning
// after one frame. A result of 1 does not promise new samples: the frame may have been dropped or
// may still sit in the converter, so the caller checks the fifo and calls again.
int SoundExtraction::Impl::decodeMore() {
    while (true) {
        int rc = avcodec_receive_frame(decoder.get(), frame.get());
        if (rc == 0) {
            bool ok = pushFrame(frame.get());
            av_frame_unref(frame.get());
            if (!ok) {
                log("Sound of \"%s\": the samples could not be converted", path.c_str());
                return -1;
            }
            return 1;
        }
        if (rc == AVERROR_EOF) {
            decoderDrained = true;
            return 0;
        }
        if (rc != AVERROR(EAGAIN)) {
            log("Sound of \"%s\" could not be decoded: %s", path.c_str(), ff::errorString(rc).c_str());
            return -1;
        }
        if (demuxEnded) {
            decoderDrained = true;  // a decoder that never reports its end
            return 0;
        }
        rc = av_read_frame(format.get(), packet.get());
        if (rc == AVERROR_EOF) {
            demuxEnded = true;
            // A null packet tells the decoder that no more input comes, so it gives out the frames
            // it has held back before reporting its end.
            avcodec_send_packet(decoder.get(), nullptr);
            continue;
        }
        if (rc < 0) {
            log("Sound of \"%s\" could not be read: %s", path.c_str(), ff::errorString(rc).c_str());
            return -1;
        }
        if (packet->stream_index == stream) {
            rc = avcodec_send_packet(decoder.get(), packet.get());
            // A damaged packet is skipped: the sound goes on with the next one.
            if (rc < 0 && rc != AVERROR(EAGAIN))
                log("Sound of \"%s\": a packet was skipped: %s", path.c_str(), ff::errorString(rc).c_str());
        }
        // Each packet that was read holds a reference, so it is released whether it belonged to
        // the chosen track or not.
        av_packet_unref(packet.get());
    }
}

SoundExtraction::SoundExtraction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
SoundExtraction::~SoundExtraction() = default;

std::unique_ptr<SoundExtraction> SoundExtraction::open(const std::string& path, std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    if (!impl->start(error)) return nullptr;
    // Plain new, because make_unique cannot reach the private constructor.
    return std::unique_ptr<SoundExtraction>(new SoundExtraction(std::move(impl)));
}

int SoundExtraction::sampleRate() const { return impl_->rate; }
int SoundExtraction::sourceChannelCount() const { return impl_->sourceChannels; }
double SoundExtraction::duration() const { return impl_->duration; }
int SoundExtraction::channelCount() const { return impl_->channels; }

bool SoundExtraction::setChannelCount(int channels) {
    Impl& d = *impl_;
    if (channels <= 0 || channels > kMaxChannels || d.delivered) return false;
    // The same count needs no work; a different one reopens the file, since the fifo, the scratch
    // buffers and the converter are all made for a channel count.
    if (channels == d.channels) return true;
    d.channels = channels;
    return d.start(nullptr);
}

// Decodes until the fifo can serve the request or the track ends, then delivers either silence or
// samples, not both in one call. A return below `frames` is therefore no sign of the end; 0 for a
// positive request is.
long SoundExtraction::extract(float* const* channels, long frames) {
    Impl& d = *impl_;
    if (d.complete || frames <= 0) return 0;
    d.delivered = true;
    // Runs even when silence comes first, because the length of the silence is known only after
    // the first frame was decoded.
    while (av_audio_fifo_size(d.fifo.get()) < frames && !d.decoderDrained) {
        if (d.decodeMore() < 0) return -1;
    }
    // 12000 samples of silence asked for in blocks of 4096 come as 4096, 4096 and 3808; decoded
    // samples start with the next call.
    if (d.silenceFrames > 0) {
        long n = long(std::min<int64_t>(frames, d.silenceFrames));
        for (int c = 0; c < d.channels; ++c) std::fill(channels[c], channels[c] + n, 0.f);
        d.silenceFrames -= n;
        return n;
    }
    if (d.decoderDrained && d.swr) {
        convertInto(d.swr.get(), nullptr, 0, d.fifo.get(), d.scratch);  // what the converter holds
        // Without a converter this branch is not entered again, so the held samples are flushed
        // once.
        d.swr.reset();
    }
    // The fifo counts in int, hence the cap on a long request. Fewer samples than asked for come
    // back when the track is running out.
    int n = av_audio_fifo_read(d.fifo.get(), reinterpret_cast<void**>(const_cast<float**>(channels)),
                               int(std::min<long>(frames, 1 << 30)));
    if (n < 0) return -1;
    // Set in the same call that hands out the last samples, so isComplete() can be true right
    // after a positive return.
    if (d.decoderDrained && av_audio_fifo_size(d.fifo.get()) == 0) d.complete = true;
    return n;
}

bool SoundExtraction::isComplete() const { return impl_->complete; }

// Reopens the file instead of seeking, so decoder, converter and start alignment are exactly as
// after the first opening. It also allows setChannelCount() again.
bool SoundExtraction::rewind() {
    impl_->delivered = false;
    return impl_->start(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Settings

std::optional<SoundCompressionSettings> SoundCompressionSettings::parse(const std::string& text,
                                                                        std::string* error) {
    // Starts from the defaults, so a key missing from the text keeps its default value.
    SoundCompressionSettings s;
    bool ok = readSettingsLines(text, "sound settings", [&s](const std::string& key, const std::string& value) -> std::string {
        // How many characters the number took. std::stoll reads "128k" as 128 and stops, leaving
        // used at 3 against a size of 4, so the value is refused; text without a leading number
        // throws, and readSettingsLines turns that into a refusal.
        size_t used = 0;
        if (key == "codec") {
            if (value != "aac") return "unsupported codec \"" + value + "\"";
            s.codec = value;
        } else if (key == "bitrate") {
            s.bitRate = std::stoll(value, &used);
            if (used != value.size() || s.bitRate <= 0) return "bad bitrate";
        } else if (key == "channels") {
            s.channels = std::stoi(value, &used);
            if (used != value.size() || s.channels < 1 || s.channels > 8) return "channels must lie in 1-8";
        } else if (key == "samplerate") {
            // 0 is allowed here, unlike for the bitrate: it leaves the choice of the rate to
            // SoundEncoder::create().
            s.sampleRate = std::stoi(value, &used);
            if (used != value.size() || s.sampleRate < 0) return "bad samplerate";
        }
        return {};
    }, error);
    if (!ok) return std::nullopt;
    return s;
}

// Writes all four keys in the form parse() reads, so the text gives the same settings back.
std::string SoundCompressionSettings::serialize() const {
    std::ostringstream out;
    out << "codec = " << codec << "\nbitrate = " << bitRate << "\nchannels = " << channels
        << "\nsamplerate = " << sampleRate << "\n";
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Encoder

struct SoundEncoder::Impl {
    ff::CodecContextPtr codec;
    SwrPtr swr;  // only when the rates differ
    FifoPtr fifo;
    ff::FramePtr frame;
    ff::PacketPtr packet;
    std::vector<std::vector<float>> scratch;
    std::function<void(AVPacket*)> handler;
    // Timestamp of the next frame, counted in samples at the output rate.
    int64_t nextPts = 0;
    bool finished = false;

    bool queue(const float* const* channels, long frames);
    bool sendFrames(bool all);
    bool drain();
};

SoundEncoder::SoundEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SoundEncoder::~SoundEncoder() = default;

// Picks the output rate, opens the codec, and adds a resampler when the rates differ. The channel
// count is the caller's argument; settings.channels is not consulted.
std::unique_ptr<SoundEncoder> SoundEncoder::create(int inputRate, int channels,
                                                   const SoundCompressionSettings& settings,
                                                   std::string* error) {
    ff::initLogging();
    auto fail = [&](const std::string& text) -> std::unique_ptr<SoundEncoder> {
        std::string message = "Could not create the sound encoder: " + text;
        log("%s", message.c_str());
        if (error) *error = message;
        return nullptr;
    };
    if (inputRate <= 0 || channels <= 0 || channels > kMaxChannels) return fail("bad sound format");
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.codec.c_str());
    if (!codec) return fail("no encoder \"" + settings.codec + "\"");

    // A rate named in the settings is passed on as it is, and opening the codec decides whether it
    // will do.
    int rate = settings.sampleRate > 0 ? settings.sampleRate : inputRate;
    if (settings.sampleRate == 0 && codec->supported_samplerates) {
        int above = 0, below = 0;
        for (const int* r = codec->supported_samplerates; *r; ++r) {
            // Keeps the lowest supported rate at or above the input and the highest one below it.
            // From 32000, 44100 and 48000, an input of 37800 gives above = 44100 and below =
            // 32000, so 44100 is used; an exact match is its own `above`. The list ends with 0.
            if (*r >= inputRate && (above == 0 || *r < above)) above = *r;
            if (*r < inputRate && *r > below) below = *r;
        }
        rate = above ? above : below;
    }

    auto impl = std::make_unique<Impl>();
    impl->codec.reset(avcodec_alloc_context3(codec));
    if (!impl->codec) return fail("out of memory");
    AVCodecContext* c = impl->codec.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = rate;
    av_channel_layout_default(&c->ch_layout, channels);
    c->bit_rate = settings.bitRate;
    // One tick per sample, which is why sendFrames() can use a plain sample count as timestamp.
    c->time_base = AVRational{1, rate};
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // movie containers keep the decoder setup apart
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) return fail(ff::errorString(rc));
    if (rate != inputRate) {
        AVChannelLayout layout;
        av_channel_layout_default(&layout, channels);
        // The layout is the same on both sides, so this converter changes the rate and mixes
        // nothing.
        impl->swr = makeToPlanarFloat(layout, AV_SAMPLE_FMT_FLTP, inputRate, channels, rate);
        av_channel_layout_uninit(&layout);
        if (!impl->swr) return fail("no resampler from " + std::to_string(inputRate) + " Hz");
    }
    impl->fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 4096));
    impl->frame.reset(av_frame_alloc());
    impl->packet.reset(av_packet_alloc());
    if (!impl->fifo || !impl->frame || !impl->packet) return fail("out of memory");
    impl->scratch.assign(size_t(channels), {});
    return std::unique_ptr<SoundEncoder>(new SoundEncoder(std::move(impl)));
}

// To be set before the first encode(): packets that come out while there is no handler are
// discarded.
void SoundEncoder::setPacketHandler(std::function<void(AVPacket*)> handler) {
    impl_->handler = std::move(handler);
}

bool SoundEncoder::Impl::queue(const float* const* channels, long frames) {
    if (swr) {
        return convertInto(swr.get(), reinterpret_cast<const uint8_t* const*>(channels),
                           int(frames), fifo.get(), scratch);
    }
    // The casts only satisfy the C interface; the write reads the caller's samples and copies
    // them.
    return av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(const_cast<float**>(channels)),
                               int(frames)) == frames;
}

// Hands over each packet that is ready. Both "needs more input" and "at its end" count as success,
// so it serves after every frame and after the final flush alike.
bool SoundEncoder::Impl::drain() {
    while (true) {
        int rc = avcodec_receive_packet(codec.get(), packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            log("The sound encoder failed: %s", ff::errorString(rc).c_str());
            return false;
        }
        if (handler) handler(packet.get());
        av_packet_unref(packet.get());
    }
}

// Encodes whole packets from the fifo; with `all`, also the short rest (padded with silence
// when the encoder wants whole frames).
bool SoundEncoder::Impl::sendFrames(bool all) {
    // A frame_size of 0 means the encoder accepts frames of varying length; 1024 is then used, as
    // in frameSize().
    const int size = codec->frame_size > 0 ? codec->frame_size : 1024;
    const bool smallLast = codec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    // With frames of 1024 and 2500 samples queued, two frames go out and 452 samples wait for the
    // next call. With `all` they are sent too: as a frame of 452 if the encoder takes a short last
    // one, else followed by 572 samples of silence.
    while (av_audio_fifo_size(fifo.get()) >= size || (all && av_audio_fifo_size(fifo.get()) > 0)) {
        int n = std::min(size, av_audio_fifo_size(fifo.get()));
        // The encoder may still hold a reference to the previous buffer, so each pass lets go of
        // it and allocates a new one instead of writing over it.
        av_frame_unref(frame.get());
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = codec->sample_rate;
        frame->nb_samples = (n < size && !smallLast) ? size : n;
        if (av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) < 0 ||
            av_frame_get_buffer(frame.get(), 0) < 0) {
            log("The sound encoder ran out of memory");
            return false;
        }
        if (frame->nb_samples > n)
            av_samples_set_silence(frame->extended_data, n, frame->nb_samples - n,
                                   codec->ch_layout.nb_channels, AV_SAMPLE_FMT_FLTP);
        av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->extended_data), n);
        frame->pts = nextPts;
        // Advances by the real samples, without the padding.
        nextPts += n;
        int rc = avcodec_send_frame(codec.get(), frame.get());
        if (rc < 0) {
            log("The sound encoder refused samples: %s", ff::errorString(rc).c_str());
            return false;
        }
        // Emptying the encoder after each frame keeps it ready to accept the next one.
        if (!drain()) return false;
    }
    return true;
}

// Samples that do not fill a codec frame stay queued, so a call may produce no packet at all.
// After finish() nothing more is taken.
bool SoundEncoder::encode(const float* const* channels, long frames) {
    Impl& d = *impl_;
    if (d.finished) return false;
    if (frames <= 0) return true;
    if (!d.queue(channels, frames)) {
        log("The sound encoder could not take samples");
        return false;
    }
    return d.sendFrames(false);
}

// The order follows the samples: the resampler's rest goes into the fifo, the fifo's rest into the
// encoder, and only then does the encoder get its end signal.
bool SoundEncoder::finish() {
    Impl& d = *impl_;
    if (d.finished) return true;
    d.finished = true;
    if (d.swr && !convertInto(d.swr.get(), nullptr, 0, d.fifo.get(), d.scratch)) return false;
    if (!d.sendFrames(true)) return false;
    // A null frame starts the encoder's flush, and drain() then collects its delayed packets.
    // AVERROR_EOF means that it was already flushing.
    int rc = avcodec_send_frame(d.codec.get(), nullptr);
    if (rc < 0 && rc != AVERROR_EOF) {
        log("The sound encoder could not finish: %s", ff::errorString(rc).c_str());
        return false;
    }
    return d.drain();
}

// The encoder keeps ownership, so the pointer is valid only as long as this object.
const AVCodecContext* SoundEncoder::context() const { return impl_->codec.get(); }
// The output rate, which can differ from the inputRate given to create().
int SoundEncoder::sampleRate() const { return impl_->codec->sample_rate; }
int SoundEncoder::channels() const { return impl_->codec->ch_layout.nb_channels; }
int SoundEncoder::frameSize() const {
    return impl_->codec->frame_size > 0 ? impl_->codec->frame_size : 1024;
}

}  // namespace plat
