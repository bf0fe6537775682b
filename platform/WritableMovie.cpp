#include "platform/WritableMovie.h"

#include "platform/FFmpegUtil.h"
#include "platform/Log.h"
#include "platform/SettingsText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <sstream>
#include <unistd.h>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

namespace fs = std::filesystem;

namespace plat {

// ---------------------------------------------------------------------------------------------
// Settings

std::optional<VideoCompressionSettings> VideoCompressionSettings::parse(const std::string& text,
                                                                        std::string* error) {
    VideoCompressionSettings s;
    bool ok = readSettingsLines(text, "compression settings", [&s](const std::string& key, const std::string& value) -> std::string {
        size_t used = 0;
        if (key == "codec") {
            if (value != "h264") return "unsupported codec \"" + value + "\"";
            s.codec = value;
        } else if (key == "passes") {
            s.passes = std::stoi(value, &used);
            if (used != value.size() || (s.passes != 1 && s.passes != 2)) return "passes must be 1 or 2";
        } else if (key == "bitrate") {
            s.bitRate = std::stoll(value, &used);
            if (used != value.size() || s.bitRate < 0) return "bad bitrate";
        } else if (key == "quality") {
            s.quality = std::stod(value, &used);
            if (used != value.size() || !(s.quality >= 0 && s.quality <= 51)) return "quality must lie in 0-51";
        } else if (key == "preset") {
            if (value.empty()) return "empty preset";
            s.preset = value;
        } else if (key == "keyint") {
            s.keyFrameInterval = std::stoi(value, &used);
            if (used != value.size() || s.keyFrameInterval < 1) return "bad keyint";
        }
        return {};
    }, error);
    if (!ok) return std::nullopt;
    if (s.passes == 2 && s.bitRate <= 0) {
        if (error) *error = "compression settings line 0: two passes need a positive bitrate";
        return std::nullopt;
    }
    return s;
}

std::string VideoCompressionSettings::serialize() const {
    std::ostringstream out;
    out << "codec = " << codec << "\npasses = " << passes << "\nbitrate = " << bitRate
        << "\nquality = " << quality << "\npreset = " << preset
        << "\nkeyint = " << keyFrameInterval << "\n";
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Encoder

struct VideoEncoder::Impl {
    int width = 0, height = 0;      // of the pictures handed in
    int codedWidth = 0, codedHeight = 0;  // rounded up to even for 4:2:0
    int32_t timeScale = 0;
    VideoCompressionSettings settings;
    Pass pass = Pass::Single;
    Colour colour = Colour::SD;
    std::string statsPath;
    ff::CodecContextPtr codec;
    ff::FramePtr yuv;
    ff::PacketPtr packet;
    ff::SwsPtr sws;
    std::function<void(AVPacket*)> handler;
    std::map<int64_t, int64_t> durations;  // display time -> duration, for the packets
    bool failed = false;
    // Decoding times of reordered frames (see drain): the longest duration handed in so far,
    // the first packet's decoding time (set when it comes out) and the sum of the durations
    // of the packets out since.
    int64_t longestDuration = 0;
    bool firstOut = false;
    int64_t firstDts = 0;
    int64_t decodedSpan = 0;
    int64_t lastDts = 0;

    bool drain();
};

VideoEncoder::VideoEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoEncoder::~VideoEncoder() = default;

std::unique_ptr<VideoEncoder> VideoEncoder::create(int width, int height, int32_t timeScale,
                                                   const VideoCompressionSettings& settings,
                                                   Pass pass, Colour colour,
                                                   const std::string& statsPath,
                                                   std::string* error) {
    ff::initLogging();
    auto fail = [&](const std::string& message) -> std::unique_ptr<VideoEncoder> {
        if (error) *error = message;
        log("%s", message.c_str());
        return nullptr;
    };
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return fail("video encoder: bad picture size " + std::to_string(width) + "x" +
                    std::to_string(height));
    if (timeScale <= 0) return fail("video encoder: bad time scale");
    if (pass != Pass::Single && statsPath.empty())
        return fail("video encoder: a pass of two needs a statistics file");
    if (!avcodec_find_encoder_by_name("libx264")) return fail("video encoder: libx264 is missing");
    auto impl = std::make_unique<Impl>();
    impl->width = width;
    impl->height = height;
    impl->codedWidth = (width + 1) & ~1;
    impl->codedHeight = (height + 1) & ~1;
    impl->timeScale = timeScale;
    impl->settings = settings;
    impl->pass = pass;
    impl->colour = colour;
    impl->statsPath = statsPath;
    impl->packet.reset(av_packet_alloc());
    if (!impl->packet) return fail("video encoder: out of memory");
    return std::unique_ptr<VideoEncoder>(new VideoEncoder(std::move(impl)));
}

void VideoEncoder::setPacketHandler(std::function<void(AVPacket*)> handler) {
    impl_->handler = std::move(handler);
}

const AVCodecContext* VideoEncoder::context() const { return impl_->codec.get(); }
int VideoEncoder::width() const { return impl_->width; }
int VideoEncoder::height() const { return impl_->height; }
int32_t VideoEncoder::timeScale() const { return impl_->timeScale; }
VideoEncoder::Pass VideoEncoder::pass() const { return impl_->pass; }

bool VideoEncoder::open(int64_t frameDuration) {
    Impl& d = *impl_;
    if (d.codec) return true;
    if (d.failed) return false;
    d.failed = true;  // until the end of this function
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    d.codec.reset(x264 ? avcodec_alloc_context3(x264) : nullptr);
    if (!d.codec) {
        log("video encoder: libx264 cannot be set up");
        return false;
    }
    AVCodecContext* c = d.codec.get();
    c->width = d.codedWidth;
    c->height = d.codedHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, d.timeScale};
    // The rate control budgets bits per frame from this rate; the real durations are the
    // packets' own.
    if (frameDuration > 0) {
        av_reduce(&c->framerate.num, &c->framerate.den, d.timeScale, frameDuration, INT32_MAX);
    }
    c->gop_size = d.settings.keyFrameInterval;
    // B-frames as the preset chooses them (frames are reordered); drain gives the packets
    // decoding times under which each frame keeps its exact duration.
    c->max_b_frames = -1;
    c->field_order = AV_FIELD_PROGRESSIVE;
    c->color_range = AVCOL_RANGE_MPEG;
    if (d.colour == Colour::SD) {
        c->color_primaries = AVCOL_PRI_SMPTE170M;  // 6
        c->color_trc = AVCOL_TRC_BT709;            // 1
        c->colorspace = AVCOL_SPC_SMPTE170M;       // 6
    } else {
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->colorspace = AVCOL_SPC_BT709;
    }
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // MOV keeps SPS/PPS in the sample entry
    av_opt_set(c->priv_data, "preset", d.settings.preset.c_str(), 0);
    if (d.settings.bitRate > 0) {
        c->bit_rate = d.settings.bitRate;
    } else {
        av_opt_set_double(c->priv_data, "crf", d.settings.quality, 0);
    }
    if (d.pass != Pass::Single) {
        c->flags |= d.pass == Pass::First ? AV_CODEC_FLAG_PASS1 : AV_CODEC_FLAG_PASS2;
        av_opt_set(c->priv_data, "stats", d.statsPath.c_str(), 0);
    }
    int rc = avcodec_open2(c, x264, nullptr);
    if (rc < 0) {
        log("video encoder: libx264 refused its settings: %s", ff::errorString(rc).c_str());
        d.codec.reset();
        return false;
    }
    d.yuv.reset(av_frame_alloc());
    if (!d.yuv) return false;
    d.yuv->format = AV_PIX_FMT_YUV420P;
    d.yuv->width = d.codedWidth;
    d.yuv->height = d.codedHeight;
    if (av_frame_get_buffer(d.yuv.get(), 0) < 0) return false;
    d.sws = ff::makeFromARGB(d.width, d.height, AV_PIX_FMT_YUV420P,
                             d.colour == Colour::SD ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709);
    if (!d.sws) {
        log("video encoder: no conversion from ARGB");
        return false;
    }
    d.failed = false;
    return true;
}

bool VideoEncoder::Impl::drain() {
    for (;;) {
        int rc = avcodec_receive_packet(codec.get(), packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            log("video encoder: encoding failed: %s", ff::errorString(rc).c_str());
            return false;
        }
        // Every packet goes on, whatever its duration; the duration is the frame's own.
        auto it = durations.find(packet->pts);
        if (it != durations.end()) {
            packet->duration = it->second;
            durations.erase(it);
        }
        // A container gives each sample the time from its decoding time to the next one's.
        // So that this is the frame's own duration with frames reordered, the decoding times
        // are the first one plus the durations of the packets before, in decoding order.  A
        // decoding time may not come after its display time: the first one lies early enough
        // for every frame decoded ahead of frames it is shown after (at most the codec's
        // reorder depth of them), each lasting up to the longest duration seen before the
        // first packet came out (the encoder's look-ahead) and at least a second.  Should a
        // later frame last longer still, that packet's decoding time is its display time.
        if (!firstOut) {
            firstOut = true;
            const int64_t longest = std::max<int64_t>(longestDuration, timeScale);
            firstDts = codec->has_b_frames == 0
                           ? packet->pts
                           : std::min<int64_t>(packet->pts, 0) - int64_t(codec->has_b_frames) * longest;
            lastDts = firstDts - 1;
        }
        int64_t dts = std::min(firstDts + decodedSpan, packet->pts);
        dts = std::max(dts, lastDts + 1);
        packet->dts = dts;
        lastDts = dts;
        decodedSpan += std::max<int64_t>(1, packet->duration);
        if (handler) handler(packet.get());
        av_packet_unref(packet.get());
    }
}

bool VideoEncoder::encode(const PixelBuffer& picture, int64_t displayTime, int64_t duration) {
    Impl& d = *impl_;
    if (picture.pixelFormat() != kPixelFormat32ARGB || picture.width() != d.width ||
        picture.height() != d.height) {
        log("video encoder: a picture of %dx%d (format %u) does not fit the movie's %dx%d",
            picture.width(), picture.height(), picture.pixelFormat(), d.width, d.height);
        return false;
    }
    if (!open(duration)) return false;
    if (av_frame_make_writable(d.yuv.get()) < 0) return false;
    const uint8_t* src[4] = {picture.baseAddress(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {int(picture.bytesPerRow()), 0, 0, 0};
    sws_scale(d.sws.get(), src, srcStride, 0, d.height, d.yuv->data, d.yuv->linesize);
    // Odd sizes: the extra luma column and row repeat the picture's last ones (chroma already
    // covers them).
    if (d.codedWidth != d.width)
        for (int y = 0; y < d.height; ++y) {
            uint8_t* row = d.yuv->data[0] + size_t(y) * d.yuv->linesize[0];
            row[d.width] = row[d.width - 1];
        }
    if (d.codedHeight != d.height)
        std::memcpy(d.yuv->data[0] + size_t(d.height) * d.yuv->linesize[0],
                    d.yuv->data[0] + size_t(d.height - 1) * d.yuv->linesize[0], d.codedWidth);
    d.yuv->pts = displayTime;
    d.durations[displayTime] = duration;
    d.longestDuration = std::max<int64_t>(d.longestDuration, duration);
    int rc = avcodec_send_frame(d.codec.get(), d.yuv.get());
    if (rc < 0) {
        d.durations.erase(displayTime);
        log("video encoder: the frame at %lld was refused: %s", (long long)displayTime,
            ff::errorString(rc).c_str());
        return false;
    }
    return d.drain();
}

bool VideoEncoder::finish() {
    Impl& d = *impl_;
    if (!d.codec) return true;
    int rc = avcodec_send_frame(d.codec.get(), nullptr);
    if (rc < 0 && rc != AVERROR_EOF) {
        log("video encoder: finishing failed: %s", ff::errorString(rc).c_str());
        return false;
    }
    return d.drain();
}

// ---------------------------------------------------------------------------------------------
// Container

namespace {
struct OutputDeleter {
    void operator()(AVFormatContext* c) const {
        if (!c) return;
        if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputDeleter>;

// MOV when the name has no extension FFmpeg knows.
const AVOutputFormat* formatForName(const std::string& path) {
    const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
    return format ? format : av_guess_format("mov", nullptr, nullptr);
}

bool isMovFamily(const AVOutputFormat* f) {
    std::string name = f->name;
    return name == "mov" || name == "mp4" || name == "ipod" || name == "ismv" || name == "3gp";
}

// The movie's own time scale, in which the container states each track's edit (the part of the
// track that plays: a sound without its encoder's priming, ending on its last sample): the
// smallest that holds every track's time scale exactly, so that a sound ends to the sample
// (the muxer's 1000 cuts it to the millisecond); the finest track's where that does not fit.
int64_t movieTimeScale(const std::vector<int64_t>& trackScales) {
    int64_t common = 1, finest = 1;
    for (int64_t scale : trackScales) {
        if (scale <= 0) continue;
        finest = std::max(finest, scale);
        if (common > 0) {
            const int64_t next = common / std::gcd(common, scale) * scale;
            common = next <= INT32_MAX ? next : 0;  // 0: too large
        }
    }
    return common > 1 ? common : finest > 1 ? finest : 1000;
}

// The muxer options of a movie whose tracks count in `trackScales`, and whose video tracks, when
// `videoTimeScale` is not 0, in that.
void setMovieOptions(AVDictionary** options, const AVOutputFormat* format, int64_t videoTimeScale,
                     const std::vector<int64_t>& trackScales) {
    if (!isMovFamily(format)) return;
    if (videoTimeScale > 0) av_dict_set_int(options, "video_track_timescale", videoTimeScale, 0);
    av_dict_set_int(options, "movie_timescale", movieTimeScale(trackScales), 0);
}

OutputPtr createOutput(const std::string& path, std::string* message) {
    ff::initLogging();
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, formatForName(path), nullptr, path.c_str());
    if (rc < 0 || !raw) {
        *message = ff::errorString(rc);
        return nullptr;
    }
    OutputPtr out(raw);
    std::string refused;
    rc = ff::openLocalOutput(&out->pb, path, &refused);
    if (rc < 0) {
        *message = refused.empty() ? ff::errorString(rc) : refused;
        return nullptr;
    }
    return out;
}
}  // namespace

struct WritableMovie::Impl {
    std::string path;
    OutputPtr output;
    std::vector<AVRational> trackTimeBases;  // of the packets handed in
    int videoTimeScale = 0;
    bool headerWritten = false;
    bool headerFailed = false;
    bool finished = false;
    bool finishResult = false;
    std::string finishError;
    std::string writeError;  // the first packet that could not be written

    bool writeHeader();
};

WritableMovie::WritableMovie(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WritableMovie::~WritableMovie() {
    if (impl_->output && !impl_->finished) finish();
}

std::unique_ptr<WritableMovie> WritableMovie::create(const std::string& path, std::string* error) {
    std::string message;
    OutputPtr output = createOutput(path, &message);
    if (!output) {
        std::string text = "Could not create movie \"" + path + "\": " + message;
        log("%s", text.c_str());
        if (error) *error = text;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->output = std::move(output);
    return std::unique_ptr<WritableMovie>(new WritableMovie(std::move(impl)));
}

const std::string& WritableMovie::path() const { return impl_->path; }

bool WritableMovie::acceptsTracks() const { return !impl_->headerWritten && !impl_->finished; }

int WritableMovie::addTrack(const AVCodecContext* encoder) {
    Impl& d = *impl_;
    if (!encoder || d.headerWritten || d.finished) {
        log("Movie \"%s\": a track can only be added before the first frame is written",
            d.path.c_str());
        return -1;
    }
    AVStream* st = avformat_new_stream(d.output.get(), nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, encoder) < 0) {
        log("Movie \"%s\": could not add a track", d.path.c_str());
        return -1;
    }
    st->time_base = encoder->time_base;
    if (encoder->codec_type == AVMEDIA_TYPE_VIDEO && d.videoTimeScale == 0)
        d.videoTimeScale = encoder->time_base.den;
    d.trackTimeBases.push_back(encoder->time_base);
    return st->index;
}

bool WritableMovie::Impl::writeHeader() {
    if (headerWritten) return true;
    if (headerFailed) return false;
    AVDictionary* options = nullptr;
    std::vector<int64_t> scales;
    for (const AVRational& base : trackTimeBases) scales.push_back(base.num == 1 ? base.den : 0);
    setMovieOptions(&options, output->oformat, videoTimeScale, scales);
    int rc = avformat_write_header(output.get(), &options);
    av_dict_free(&options);
    if (rc < 0) {
        headerFailed = true;
        finishError = "Could not write movie \"" + path + "\": " + ff::errorString(rc);
        log("%s", finishError.c_str());
        return false;
    }
    headerWritten = true;
    return true;
}

bool WritableMovie::writePacket(int track, AVPacket* packet) {
    Impl& d = *impl_;
    if (d.finished || track < 0 || size_t(track) >= d.trackTimeBases.size() || !packet) {
        log("Movie \"%s\": a packet for track %d was refused", d.path.c_str(), track);
        return false;
    }
    if (!d.writeHeader()) return false;
    AVStream* st = d.output->streams[track];
    packet->stream_index = track;
    av_packet_rescale_ts(packet, d.trackTimeBases[size_t(track)], st->time_base);
    int rc = av_interleaved_write_frame(d.output.get(), packet);
    if (rc < 0) {
        log("Movie \"%s\": a packet could not be written: %s", d.path.c_str(),
            ff::errorString(rc).c_str());
        if (d.writeError.empty())
            d.writeError = "Could not write movie \"" + d.path + "\": " + ff::errorString(rc);
        return false;
    }
    return true;
}

std::string WritableMovie::writeError() const {
    const Impl& d = *impl_;
    if (d.headerFailed || (d.finished && !d.finishResult)) return d.finishError;
    if (!d.writeError.empty()) return d.writeError;
    if (!d.finished && d.output && d.output->pb && d.output->pb->error < 0)
        return "Could not write movie \"" + d.path + "\": " + ff::errorString(d.output->pb->error);
    return {};
}

bool WritableMovie::finish(std::string* error) {
    Impl& d = *impl_;
    if (!d.finished) {
        d.finished = true;
        bool ok = d.writeHeader();
        if (ok) {
            int rc = av_write_trailer(d.output.get());
            if (rc < 0) {
                ok = false;
                d.finishError = "Could not complete movie \"" + d.path + "\": " + ff::errorString(rc);
            }
        }
        if (d.output->pb) {
            if (d.output->pb->error < 0 && ok) {
                ok = false;
                d.finishError = "Could not write movie \"" + d.path + "\": " +
                                ff::errorString(d.output->pb->error);
            }
            avio_closep(&d.output->pb);
        }
        d.finishResult = ok;
        if (!ok && !d.headerFailed) log("%s", d.finishError.c_str());  // header failures logged
    }
    if (!d.finishResult && error) *error = d.finishError;
    return d.finishResult;
}

// ---------------------------------------------------------------------------------------------
// Flattening

namespace {

// One flattening: the tracks of the input files copied packet by packet into one new file.
struct Flattening {
    struct Input {
        ff::FormatInputPtr format;
        std::vector<int> map;  // input stream -> output stream, -1 for skipped
        ff::PacketPtr next;    // the packet read ahead, null at the end
    };
    // Reordered video: FFmpeg reads such packets with durations of one tick at small time
    // scales, and the container takes the last one's for the last frame.  Each packet is held
    // until the next one of its track gives its duration (the time to the next decoding time);
    // the last one lasts to the end of the track.
    struct Held {
        ff::PacketPtr packet;
        int64_t firstDts = AV_NOPTS_VALUE;
        int64_t end = AV_NOPTS_VALUE;  // the track's end in decoding time
    };

    std::vector<Input> inputs;
    OutputPtr out;
    std::vector<Held> held;
    std::string message;  // why a step failed

    bool openInputs(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            AVFormatContext* raw = nullptr;
            std::string refused;
            int rc = ff::openLocalInput(&raw, p, nullptr, &refused);
            if (rc < 0) return failed("cannot read \"" + p + "\": " + (refused.empty() ? ff::errorString(rc) : refused));
            Input in;
            in.format.reset(raw);
            rc = avformat_find_stream_info(raw, nullptr);
            if (rc < 0) return failed("cannot read \"" + p + "\": " + ff::errorString(rc));
            inputs.push_back(std::move(in));
        }
        return true;
    }

    bool createFile(const std::string& path) {
        out = createOutput(path, &message);
        return out != nullptr;
    }

    // An output track for every video and sound track of the inputs, and the header.
    bool writeHeader() {
        int videoTimeScale = 0;
        for (Input& in : inputs)
            for (unsigned i = 0; i < in.format->nb_streams; ++i) {
                AVStream* is = in.format->streams[i];
                AVMediaType type = is->codecpar->codec_type;
                if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
                    in.map.push_back(-1);
                    is->discard = AVDISCARD_ALL;
                    continue;
                }
                AVStream* os = avformat_new_stream(out.get(), nullptr);
                if (!os || avcodec_parameters_copy(os->codecpar, is->codecpar) < 0) return failed("out of memory");
                os->codecpar->codec_tag = 0;
                os->time_base = is->time_base;
                for (int s = 0; s < is->nb_side_data; ++s) {
                    uint8_t* data = av_stream_new_side_data(os, is->side_data[s].type, is->side_data[s].size);
                    if (data) std::memcpy(data, is->side_data[s].data, is->side_data[s].size);
                }
                if (type == AVMEDIA_TYPE_VIDEO && videoTimeScale == 0) videoTimeScale = is->time_base.den;
                in.map.push_back(os->index);
            }
        // Each track's time scale in the file: a sound's is its sample rate, a video's the one
        // all video tracks get.
        std::vector<int64_t> scales;
        for (unsigned i = 0; i < out->nb_streams; ++i) {
            const AVStream* os = out->streams[i];
            scales.push_back(os->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? os->codecpar->sample_rate
                             : videoTimeScale > 0                           ? videoTimeScale
                             : os->time_base.num == 1                       ? os->time_base.den
                                                                            : 0);
        }
        AVDictionary* options = nullptr;
        setMovieOptions(&options, out->oformat, videoTimeScale, scales);
        if (isMovFamily(out->oformat)) av_dict_set(&options, "movflags", "+faststart", 0);
        int rc = avformat_write_header(out.get(), &options);
        av_dict_free(&options);
        held.resize(out->nb_streams);
        return rc >= 0 || failed(ff::errorString(rc));
    }

    static void readNext(Input& in) {
        if (!in.next) in.next.reset(av_packet_alloc());
        while (true) {
            int r = av_read_frame(in.format.get(), in.next.get());
            if (r < 0) {
                in.next.reset();
                return;
            }
            if (in.map[size_t(in.next->stream_index)] >= 0) return;
            av_packet_unref(in.next.get());
        }
    }

    // The input whose next packet comes first in decoding time; null when all are read.
    Input* earliestInput() {
        Input* pick = nullptr;
        for (Input& in : inputs) {
            if (!in.next) continue;
            if (!pick) {
                pick = &in;
                continue;
            }
            AVStream* a = in.format->streams[in.next->stream_index];
            AVStream* b = pick->format->streams[pick->next->stream_index];
            int64_t ta = in.next->dts != AV_NOPTS_VALUE ? in.next->dts : in.next->pts;
            int64_t tb = pick->next->dts != AV_NOPTS_VALUE ? pick->next->dts : pick->next->pts;
            if (av_compare_ts(ta, a->time_base, tb, b->time_base) < 0) pick = &in;
        }
        return pick;
    }

    // The input's next packet into its output track (held first where the track reorders).
    bool writeNext(Input& in) {
        AVPacket* p = in.next.get();
        AVStream* is = in.format->streams[p->stream_index];
        int target = in.map[size_t(p->stream_index)];
        p->stream_index = target;
        p->pos = -1;
        AVRational outBase = out->streams[target]->time_base;
        av_packet_rescale_ts(p, is->time_base, outBase);
        Held& h = held[size_t(target)];
        int rc = 0;
        if (is->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && is->codecpar->video_delay > 0 &&
            p->dts != AV_NOPTS_VALUE) {
            if (h.firstDts == AV_NOPTS_VALUE) {
                h.firstDts = p->dts;
                if (is->duration > 0) h.end = p->dts + av_rescale_q(is->duration, is->time_base, outBase);
            }
            if (h.packet) {
                h.packet->duration = p->dts - h.packet->dts;
                rc = av_interleaved_write_frame(out.get(), h.packet.get());
            } else {
                h.packet.reset(av_packet_alloc());
                rc = h.packet ? 0 : AVERROR(ENOMEM);
            }
            if (rc >= 0) av_packet_move_ref(h.packet.get(), p);
        } else {
            rc = av_interleaved_write_frame(out.get(), p);
        }
        return rc >= 0 || failed(ff::errorString(rc));
    }

    // Tracks of several files are merged by decoding time so the muxer never holds a whole
    // track in memory.
    bool copyPackets() {
        for (Input& in : inputs) readNext(in);
        bool ok = true;
        while (ok) {
            Input* pick = earliestInput();
            if (!pick) break;
            ok = writeNext(*pick);
            readNext(*pick);
        }
        return ok;
    }

    // The packets still held and the trailer.
    bool finish() {
        for (Held& h : held) {
            if (!h.packet) continue;
            if (h.end != AV_NOPTS_VALUE && h.end > h.packet->dts) h.packet->duration = h.end - h.packet->dts;
            const int rc = av_interleaved_write_frame(out.get(), h.packet.get());
            if (rc < 0) return failed(ff::errorString(rc));
        }
        const int rc = av_write_trailer(out.get());
        if (rc < 0) return failed(ff::errorString(rc));
        if (out->pb && out->pb->error < 0) return failed(ff::errorString(out->pb->error));
        return true;
    }

    bool failed(const std::string& text) {
        message = text;
        return false;
    }
};

}  // namespace

bool WritableMovie::flatten(const std::string& source, const std::string& destination,
                            const std::vector<std::string>& extraTracks, std::string* error) {
    ff::initLogging();
    Flattening flattening;
    auto fail = [&](const std::string& text) {
        const std::string message = "Could not flatten movie \"" + source + "\" into \"" + destination + "\": " + text;
        log("%s", message.c_str());
        if (error) *error = message;
        return false;
    };
    std::vector<std::string> paths{source};
    paths.insert(paths.end(), extraTracks.begin(), extraTracks.end());
    if (!flattening.openInputs(paths)) return fail(flattening.message);

    // The temporary file sits beside the destination (same file system for the rename) and
    // carries its extension so the container is the destination's.
    fs::path dest(destination);
    fs::path temp = dest.parent_path() /
                    (".tmp-" + std::to_string(::getpid()) + "-" + dest.filename().string());
    if (!flattening.createFile(temp.string())) return fail(flattening.message);
    const bool ok = flattening.writeHeader() && flattening.copyPackets() && flattening.finish();
    flattening.out.reset();  // closes the file
    if (!ok) {
        fs::remove(temp);
        return fail(flattening.message);
    }
    std::error_code ec;
    fs::rename(temp, dest, ec);
    if (ec) {
        fs::remove(temp);
        return fail(ec.message());
    }
    return true;
}

}  // namespace plat
