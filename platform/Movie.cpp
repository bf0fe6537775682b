#include "platform/Movie.h"

#include "platform/FFmpegUtil.h"
#include "platform/Log.h"
#include "platform/ScaledRows.h"
#include "platform/Threads.h"

#include <opencv2/core.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdarg>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <atomic>
#include <condition_variable>
#include <mutex>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace plat {

namespace {

// One packet of the video stream as listed at open.
struct PacketInfo {
    int64_t pts;       // presentation time (decoding time when the packet has none), stream units
    int64_t dts;       // decoding time, AV_NOPTS_VALUE when unknown
    int64_t duration;  // stream units, 0 when unknown
    bool key;
};

// B,G,R,A to A,R,G,B: the four bytes of each of `count` pixels reversed, from `src` to `dst`
// (the same row, or another of the same width).
#if defined(__x86_64__)
__attribute__((target("ssse3"))) void reverseBytes32SSSE3(const uint8_t* src, uint8_t* dst, int count) {
    const __m128i order = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    int x = 0;
    for (; x + 4 <= count; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_shuffle_epi8(v, order));
    }
    for (; x < count; ++x) {
        uint32_t p;
        std::memcpy(&p, src + 4 * x, 4);
        p = __builtin_bswap32(p);
        std::memcpy(dst + 4 * x, &p, 4);
    }
}
#endif

void reverseBytes32(const uint8_t* src, uint8_t* dst, int count) {
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) return reverseBytes32SSSE3(src, dst, count);
#endif
    for (int x = 0; x < count; ++x) {
        uint32_t p;
        std::memcpy(&p, src + 4 * x, 4);
        p = __builtin_bswap32(p);
        std::memcpy(dst + 4 * x, &p, 4);
    }
}



// FFmpeg's error messages of this thread while an opening collects them (FFmpeg prints
// nothing below the fatal level): a failure it returns only as a code says more there.
thread_local std::string* collectedErrors = nullptr;

void collectingLog(void* object, int level, const char* format, va_list arguments) {
    if (collectedErrors && level <= AV_LOG_ERROR) {
        char line[1024];
        int prefix = 1;
        va_list copy;
        va_copy(copy, arguments);
        av_log_format_line2(object, level, format, copy, line, sizeof line, &prefix);
        va_end(copy);
        collectedErrors->append(line);
    }
    av_log_default_callback(object, level, format, arguments);
}

struct CollectedErrors {
    std::string text;
    std::string* outer = collectedErrors;
    CollectedErrors() {
        static std::once_flag once;
        std::call_once(once, [] { av_log_set_callback(collectingLog); });
        collectedErrors = &text;
    }
    ~CollectedErrors() { collectedErrors = outer; }
    CollectedErrors(const CollectedErrors&) = delete;
    CollectedErrors& operator=(const CollectedErrors&) = delete;
};

// FFmpeg's limit of streams in one file, which it reports as running out of memory.
constexpr int kMaxStreams = 1000;

std::string openingError(int rc, const CollectedErrors& errors) {
    if (rc == AVERROR(ENOMEM) && errors.text.find("max_streams") != std::string::npos)
        return "it has more than " + std::to_string(kMaxStreams) + " streams, more than a movie may hold";
    return ff::errorString(rc);
}

// The memory of decoded pictures, shared by a movie's decoders (FFmpeg's get_buffer2): a
// picture's buffer goes back to the pool when its last reference goes (the cache let it go, a
// caller dropped it) and is given to the next picture decoded, by either decoder.  So the
// pool's memory is the most ever held at once: the cache's budget, the decoders' pictures in
// flight and those callers hold.  Each buffer holds all the planes of one picture, in the
// layout FFmpeg's own buffers have (line sizes widened to the decoder's alignment, each plane
// 64-byte aligned and padded).  Any thread.
class FramePool {
public:
    FramePool() : counter_(std::make_shared<std::atomic<size_t>>(0)) {}
    ~FramePool() {
        if (pool_) av_buffer_pool_uninit(&pool_);
    }
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A buffer of at least `size` bytes; null when out of memory.  A larger size than before
    // (the pictures grew) starts a new pool; the old one goes when its buffers come back.
    AVBufferRef* get(size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pool_ || size > size_) {
            if (pool_) av_buffer_pool_uninit(&pool_);
            auto* opaque = new std::shared_ptr<std::atomic<size_t>>(counter_);
            pool_ = av_buffer_pool_init2(size, opaque, &FramePool::allocate, &FramePool::release);
            if (!pool_) {
                delete opaque;
                return nullptr;
            }
            size_ = size;
        }
        return av_buffer_pool_get(pool_);
    }
    // Lets go of the buffers not in use now (and of the others as they come back).
    void trim() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pool_) av_buffer_pool_uninit(&pool_);
    }
    // Bytes of the buffers made and not freed (in use or waiting in the pool).
    size_t bytes() const { return counter_->load(); }

private:
    // Each buffer's size sits in a header before it (the free callback gets the data only).
    static constexpr size_t kHeader = 64;
    static AVBufferRef* allocate(void* opaque, size_t size) {
        uint8_t* block = static_cast<uint8_t*>(av_malloc(size + kHeader));
        if (!block) return nullptr;
        std::memcpy(block, &size, sizeof size);
        AVBufferRef* buffer = av_buffer_create(block + kHeader, size, &FramePool::freeBuffer, opaque, 0);
        if (!buffer) {
            av_free(block);
            return nullptr;
        }
        **static_cast<std::shared_ptr<std::atomic<size_t>>*>(opaque) += size;
        return buffer;
    }
    // The pool frees its buffers before it calls release(): the counter is still there.
    static void freeBuffer(void* opaque, uint8_t* data) {
        size_t size;
        std::memcpy(&size, data - kHeader, sizeof size);
        **static_cast<std::shared_ptr<std::atomic<size_t>>*>(opaque) -= size;
        av_free(data - kHeader);
    }
    static void release(void* opaque) { delete static_cast<std::shared_ptr<std::atomic<size_t>>*>(opaque); }

    std::mutex mutex_;
    AVBufferPool* pool_ = nullptr;
    size_t size_ = 0;
    std::shared_ptr<std::atomic<size_t>> counter_;
};

}  // namespace

struct Movie::Impl {
    // --- Set at open, read anywhere.
    std::string path;
    Options options;
    int32_t timeScale = 0;
    std::vector<int64_t> frameTimes;   // timeScale units, first 0
    std::vector<int64_t> rawPts;       // stream time-base units, same order as frameTimes
    std::vector<bool> keyFrames;
    std::vector<size_t> keyIndexes;    // indexes of key frames, increasing
    int64_t lastDuration = 0;          // timeScale units
    int codedWidth = 0, codedHeight = 0;
    int displayWidth = 0, displayHeight = 0;  // aspect applied, before rotation
    int rotation = 0;
    AVColorSpace matrix = AVCOL_SPC_BT709;
    AVColorRange streamRange = AVCOL_RANGE_UNSPECIFIED;  // full where the stream's layout is
    std::string codecName;
    bool hasAudio = false;
    int64_t firstDts = AV_NOPTS_VALUE;  // earliest decoding time of the stream
    // Opened with FFmpeg's generated presentation times; some packets of the listing had
    // only a decoding time while others had both.
    bool generatedPts = false;
    bool ptsPartlyMissing = false;
    // No packet has a presentation time and the codec reorders pictures (H.264 in AVI): a
    // picture's timestamp would be the decoding time of the packet that went in as it came out,
    // frames later.  Pictures are counted instead, in their order of output from a key frame
    // (rawPts then holds decoding times, in decoding order).  Packets go to the decoder with
    // their decoding time as presentation time, so each picture names its own packet.
    bool labelByOrder = false;
    const AVCodec* codec = nullptr;

    // --- Lock order: convertMutex, then decodeMutex, then cacheMutex.  cacheMutex is held
    // briefly and never while taking another lock, so a request whose frame is cached never
    // waits for the decoder.
    // Guarded by convertMutex: the conversion to ARGB and the last delivered picture (one
    // caller converts at a time).
    mutable std::mutex convertMutex;
    std::shared_ptr<PixelBufferPool> pool;  // set at open
    ff::SwsPtr sws;
    int swsWidth = 0, swsHeight = 0, swsFormat = -1;
    bool swsFullRange = false;
    bool swsSwapsBytes = false;  // the converter writes B,G,R,A
    bool keepsNativeOrder = false;
    std::shared_ptr<PixelBufferPool> nativePool;  // those rows, made at the first conversion
    PixelBufferRef rotateScratch;
    // A 4:2:0 picture is converted in this many parts at once.  The one-pass conversion costs
    // about 1 ms at 1080p on one core (its rows written past the caches): two parts keep it
    // well inside a frame's decoding time, and each further part is one more thread woken per
    // picture, taken from the decoder's threads.  A processor without the converter's vector
    // code takes many times longer per pixel, and more parts.
    static constexpr int kParts = 2, kPlainParts = 4;
    // Pictures below this many pixels are converted on the caller's thread alone.
    static constexpr int64_t kSmallPicture = 640 * 480;
    long deliveredIndex = -1;
    PixelBufferRef delivered;
    // Written under convertMutex; read without it by DecodedFrame::readRows.
    std::atomic<bool> deinterlace{false};

    // --- Guarded by bandMutex (held only to take or give back the converter): rows of planar
    // 4:2:0 frames are converted in one pass, scaled across when the pixels are not square
    // (the rows only scale across: the natural height is the stored one).  Each pair of rows
    // takes its chroma from its own chroma row, so a band of rows converts on its own exactly
    // as within the whole picture; one converter serves every thread.
    std::mutex bandMutex;
    std::shared_ptr<const ff::ScaledRows> rowScaler;
    static constexpr int kBandRows = 16;  // 120 KB of 1080p ARGB: stays in the core's cache
    using BandBuffer = std::unique_ptr<uint8_t, decltype(&std::free)>;
    static BandBuffer bandBuffer(size_t stride) {
        return BandBuffer(static_cast<uint8_t*>(std::aligned_alloc(64, stride * kBandRows)), &std::free);
    }

    // A demuxer and decoder with the place they stand in the movie.  `main` serves the
    // requests and the read-ahead (guarded by decodeMutex); the worker's backward decoding has
    // one of its own (`behind`, touched by the worker only), so a request never waits for it
    // nor loses its place to it.
    struct Decoder {
        ff::FormatInputPtr format;
        ff::CodecContextPtr decoder;
        ff::PacketPtr packet;
        ff::FramePtr frame;
        // The decoder continues forward from here: the index of the last picture it gave, -1
        // at the start of the movie; `forwardValid` is false after the end or a failed seek.
        long decoderPosition = -1;
        bool forwardValid = true;
        // Frames with an index below this came out of a seek before its key frame (open GOP
        // leftovers) and are never kept.
        size_t trustedFrom = 0;
        // labelByOrder: the key frame sought last while its own picture has not come out (-1
        // after); the GOP (its key frame's index) of the last picture out and how many
        // pictures of that GOP came out in a row, that one included.
        long awaitedKey = -1;
        long runGop = -1;
        long runLength = 0;
        bool streaming = false;  // reading on in order (no seek for this request)
    };
    int stream = -1;  // the video stream's index, set at open
    // Its parameters and time base as the opening found them: every decoder of the movie is
    // made from these.
    struct CodecParametersDeleter {
        void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
    };
    std::unique_ptr<AVCodecParameters, CodecParametersDeleter> codecParameters;
    AVRational streamTimeBase{1, 90000};
    std::mutex decodeMutex;
    FramePool framePool;  // before the decoders: their pictures go back to it
    Decoder main;
    std::unique_ptr<Decoder> behind;

    // --- Guarded by cacheMutex: decoded frames and the worker's plan.
    // Decoded frames by index, within the byte budget (options.cacheBytes).  Frames met while
    // reading in order are `streamed`: those of the GOP being read and of the one before stay,
    // earlier ones are dropped when a key frame is passed (a playback keeps what a step back
    // needs without holding the budget for frames nobody returns to).  Frames decoded after a
    // seek stay until the budget pushes them out; the budget takes first the frames behind the
    // direction of travel (evictionVictim).  Their memory comes from framePool: a frame the
    // cache lets go is the memory of a frame decoded next, so a reading that fills the budget
    // goes on in memory it already has, however fast it asks.
    struct CachedFrame {
        ff::FramePtr frame;
        bool streamed = false;
    };
    mutable std::mutex cacheMutex;
    std::condition_variable arrived;  // a frame was cached or the worker's backward pass moved
    std::map<size_t, CachedFrame> cache;
    size_t cacheUsed = 0;
    size_t frameBytes = 0;  // decoder memory of one frame
    // A worker thread decodes ahead of the caller:
    //  - reading in order (two requests for consecutive frames): up to kReadAhead frames
    //    beyond the last request, with the requests' decoder, while the caller converts;
    //  - stepping backward (two requests each one frame before the last): with a decoder of
    //    its own, the frames below the cached ones, from the key frame of the GOP of the
    //    highest missing one (backfillFrom) up to it (backfillTo).  When the whole GOP does not
    //    fit, its tail stays (the budget drops the lowest frames first), and the next pass
    //    fills in below as the steps free room.  A request for a frame of the pass under way
    //    waits for it instead of decoding the GOP a second time.
    // Any other request stops both (readAheadTo = backfillTo = -1).  The worker sleeps while
    // idleGeneration equals requestGeneration (counted up by every request that plans work).
    static constexpr long kReadAhead = 4;
    // The worker's second reader for stepping backward: its decoder (threads and pictures in
    // flight) goes as soon as the worker has no backward pass to make, the reader as a whole
    // (the opened file) at the first request that is not a step back (closeBehindFile).
    long lastRequested = -2;
    int inOrderRun = 0;
    int backwardRun = 0;
    long readAheadTo = -1;
    long backfillFrom = -1, backfillTo = -1;  // frames to have cached, both included
    // The worker's backward pass: the key frame it started from (-1 before the first), the
    // last frame its decoder gave, and whether it stopped before the top of the range.
    long behindKey = -1, behindPosition = -1;
    bool behindStopped = false;
    bool behindFailed = false;  // its decoder could not be opened: the requests decode
    uint64_t behindSoughtIn = ~uint64_t(0);  // the worker's: the request generation of its last seek
    // The key frame of the last backfill whose seek landed after it (a container that seeks by
    // decoding times): the requests decode that GOP themselves.
    long lateBackfillKey = -1;
    uint64_t requestGeneration = 0, idleGeneration = 0;
    bool closeBehindFile = false;
    bool behindOpen = false;  // the worker has a second reader (its file at least)
    bool stopWorker = false;
    std::condition_variable wakeWorker;
    CancellableWorker worker;  // runs readAheadLoop from the first request that plans work

    // --- Counters, any thread.
    std::atomic<uint64_t> seeks{0}, framesDecoded{0}, cacheHits{0}, streamProbes{0};

    ~Impl();
    // With cacheMutex held.
    void noteRequest(size_t index);
    void planBackfill(size_t index);
    bool behindCovers(size_t index) const;
    size_t evictionVictim() const;
    void evict(size_t index);
    void evictStreamedBelow(size_t index);  // the frames read in order below `index`
    // Take cacheMutex themselves.
    bool remember(size_t index, const AVFrame* f, bool streamed);
    ff::FramePtr cachedCopy(size_t index);
    bool isCached(size_t index) const;
    // The worker's.
    void readAheadLoop();
    bool openBehind();
    void closeBehind(bool file);
    void startWorker();
    bool backfillStep(long from, long to, uint64_t generation);
    // With the decoder's lock held (decodeMutex for `main`).
    bool openInput(Decoder& d, std::string* error);
    bool openFile(std::string* error);
    bool openDecoder(Decoder& d, int threads, std::string* error);
    static int getBuffer(AVCodecContext* c, AVFrame* f, int flags);
    bool listPackets(std::string* error);
    bool decodesAPicture(std::string* error);
    bool seekToKey(Decoder& d, size_t keyIndex);
    long indexOfFrame(const Decoder& d, const AVFrame* f) const;
    static constexpr long kSeekFurtherBack = -2;
    long countInOrder(Decoder& d, const AVFrame* f, size_t target);
    size_t keyAtOrBefore(size_t index) const;
    bool decodeForward(Decoder& d, size_t target, ff::FramePtr* fallback, long* fallbackIndex);
    bool decode(size_t target, bool inOrder, ff::FramePtr* fallback, long* fallbackIndex);
    // Takes cacheMutex and decodeMutex themselves (never convertMutex).  The decoded frame k
    // (or the closest earlier picture when k is damaged; its index in *shown), null after
    // logging when nothing could be decoded.
    ff::FramePtr sourceFrame(size_t index, long* shown);
    // With convertMutex held.
    PixelBufferRef convert(const AVFrame* f);
    void convertAllBands(const AVFrame* f, bool fullRange, PixelBuffer& target, PixelBuffer* native);
    bool prepareSws(const AVFrame* f, bool fullRange);
    bool convertWithSws(const AVFrame* f, PixelBuffer& target, PixelBuffer* native);
    void blendFields(PixelBuffer& picture);
    // Any thread, no lock held.
    bool isFullRange(const AVFrame* f) const;
    bool convertsByRows(const AVFrame* f) const;
    bool convertsInBands(const AVFrame* f) const;
    void convertBand(const AVFrame* f, bool fullRange, int first, int rows, uint8_t* dst, size_t stride,
                     uint8_t* bgra = nullptr, bool intoPicture = false);
};

struct Movie::DecodedFrame::Data {
    std::shared_ptr<Movie> movie;
    ff::FramePtr frame;
};

// ---------------------------------------------------------------------------------------------
// Opening

namespace {
std::atomic<size_t> defaultBudget{Movie::kDefaultCacheBytes};
}

void Movie::setDefaultCacheBytes(size_t bytes) { defaultBudget = bytes; }
size_t Movie::defaultCacheBytes() { return defaultBudget; }

std::shared_ptr<Movie> Movie::open(const std::string& path, std::string* error) {
    Options options;
    options.cacheBytes = defaultBudget;
    return open(path, options, error);
}

std::shared_ptr<Movie> Movie::open(const std::string& path, const Options& options,
                                   std::string* error) {
    ff::initLogging();
    std::string message;
    auto refuse = [&] {
        std::string text = "Could not open movie \"" + path + "\": " + message;
        log("%s", text.c_str());
        if (error) *error = text;
        return nullptr;
    };
    // FFmpeg would wait forever on a named pipe nobody writes to, read a device endlessly, or
    // go on the network: a movie is a file of this computer.  A path that does not exist is
    // left to FFmpeg, which says so.
    const std::string local = ff::localPathOf(path, &message);
    if (local.empty()) return refuse();
    auto impl = std::make_unique<Impl>();
    impl->path = local;
    impl->options = options;
    for (;;) {
        if (!impl->openFile(&message) || !impl->listPackets(&message)) return refuse();
        if (!impl->ptsPartlyMissing || impl->generatedPts) break;
        // Containers that give only the reference frames a presentation time (MPEG-4 in AVI,
        // MPEG program streams): a decoding time stands in for the others, which is the time of
        // another frame once B-frames are reordered.  FFmpeg fills them in from the frames that
        // follow; the file is listed again with them.
        impl = std::make_unique<Impl>();
        impl->path = local;
        impl->options = options;
        impl->generatedPts = true;
    }
    if (!impl->decodesAPicture(&message)) return refuse();
    return std::shared_ptr<Movie>(new Movie(std::move(impl)));
}

Movie::Movie(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Movie::~Movie() = default;

// Opens the file for `d` and reads its streams: the first time (stream < 0) the video stream is
// chosen; the file's other streams are left unread.  Then the packet and frame of `d`.
bool Movie::Impl::openInput(Decoder& d, std::string* error) {
    AVFormatContext* raw = nullptr;
    AVDictionary* openOptions = nullptr;
    if (generatedPts) av_dict_set(&openOptions, "fflags", "+genpts", 0);
    av_dict_set_int(&openOptions, "max_streams", kMaxStreams, 0);
    CollectedErrors errors;
    std::string refused;
    int rc = ff::openLocalInput(&raw, path, &openOptions, &refused);
    av_dict_free(&openOptions);
    if (rc < 0) {
        *error = refused.empty() ? openingError(rc, errors) : refused;
        return false;
    }
    d.format.reset(raw);
    // A second opening (the reader for stepping backward) takes the stream found by the first
    // and its parameters, when the container's header lists it as it did then.
    const bool known = stream >= 0 && !(d.format->ctx_flags & AVFMTCTX_NOHEADER) &&
                       stream < int(d.format->nb_streams) &&
                       d.format->streams[stream]->codecpar->codec_id == codecParameters->codec_id;
    if (!known) {
        ++streamProbes;
        rc = avformat_find_stream_info(d.format.get(), nullptr);
        if (rc < 0) {
            *error = openingError(rc, errors);
            return false;
        }
    }
    if (stream < 0) {
        stream = av_find_best_stream(d.format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream < 0) {
            *error = stream == AVERROR_DECODER_NOT_FOUND ? "no decoder for its video" : "it has no video track";
            return false;
        }
        codecParameters.reset(avcodec_parameters_alloc());
        if (!codecParameters || avcodec_parameters_copy(codecParameters.get(), d.format->streams[stream]->codecpar) < 0) {
            *error = "out of memory";
            return false;
        }
        streamTimeBase = d.format->streams[stream]->time_base;
    } else if (stream >= int(d.format->nb_streams)) {
        *error = "its video track is gone";
        return false;
    }
    for (unsigned i = 0; i < d.format->nb_streams; ++i)
        if (int(i) != stream) d.format->streams[i]->discard = AVDISCARD_ALL;
    d.packet.reset(av_packet_alloc());
    d.frame.reset(av_frame_alloc());
    if (!d.packet || !d.frame) {
        *error = "out of memory";
        return false;
    }
    return true;
}

bool Movie::Impl::openFile(std::string* error) {
    Decoder& d = main;
    if (!openInput(d, error)) return false;
    for (unsigned i = 0; i < d.format->nb_streams; ++i)
        if (d.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) hasAudio = true;
    AVStream* st = d.format->streams[stream];
    const AVCodecParameters* par = st->codecpar;
    if (par->width <= 0 || par->height <= 0) {
        *error = "its video has no picture size";
        return false;
    }
    codecName = avcodec_get_name(par->codec_id);
    codedWidth = par->width;
    codedHeight = par->height;

    AVRational sar = av_guess_sample_aspect_ratio(d.format.get(), st, nullptr);
    displayWidth = codedWidth;
    displayHeight = codedHeight;
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den)
        displayWidth = std::max(1, int(std::lround(double(codedWidth) * sar.num / sar.den)));

    size_t matrixSize = 0;
    const uint8_t* displayMatrix =
        av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
    if (displayMatrix && matrixSize >= 9 * sizeof(int32_t)) {
        const auto* m = reinterpret_cast<const int32_t*>(displayMatrix);
        // The 2x2 part in 16.16: a turn by a multiple of 90 degrees has entries 0 and +-1
        // and a positive determinant; anything else would need resampling or mirroring.
        double a = m[0] / 65536.0, b = m[1] / 65536.0, c = m[3] / 65536.0, d = m[4] / 65536.0;
        double det = a * d - b * c;
        double angle = -av_display_rotation_get(m);  // clockwise degrees
        double turns = angle / 90.0;
        if (det <= 0 || std::fabs(turns - std::round(turns)) > 1e-3 ||
            std::fabs(std::fabs(det) - 1.0) > 1e-3) {
            *error = "its display matrix mirrors or turns the picture by other than a multiple "
                     "of 90 degrees, which is not supported";
            return false;
        }
        rotation = ((int(std::lround(turns)) % 4 + 4) % 4) * 90;
    }

    matrix = ff::pictureMatrix(par->color_space, codedHeight);
    streamRange = ff::isFullRange(par->color_range, AVCOL_RANGE_UNSPECIFIED, par->format) ? AVCOL_RANGE_JPEG
                                                                                        : par->color_range;

    return openDecoder(d, options.threads, error);
}

bool Movie::Impl::openDecoder(Decoder& d, int threads, std::string* error) {
    if (!codec) {
        *error = "no decoder for its video";
        return false;
    }
    d.decoder.reset(avcodec_alloc_context3(codec));
    if (!d.decoder || avcodec_parameters_to_context(d.decoder.get(), codecParameters.get()) < 0) {
        *error = "could not set up its decoder";
        return false;
    }
    d.decoder->thread_count = threads;
    d.decoder->opaque = this;
    d.decoder->get_buffer2 = &Impl::getBuffer;
    d.decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    d.decoder->pkt_timebase = streamTimeBase;
    // Counting pictures after a seek needs every one of them, the leading pictures of an open
    // GOP included (H.264 drops them otherwise, as their references lie before the seek).
    if (labelByOrder) d.decoder->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    int rc = avcodec_open2(d.decoder.get(), codec, nullptr);
    if (rc < 0) {
        *error = "could not open its decoder: " + ff::errorString(rc);
        return false;
    }
    return true;
}

// A picture's memory from the frame pool, laid out as FFmpeg's own: the width widened until every
// line size is a multiple of the decoder's alignment, the height aligned as it asks, each
// plane starting 64-byte aligned with 16 + 64 bytes of padding after it.  Hardware, palette
// and bit-stream formats and decoders that cannot take outside memory get FFmpeg's buffers.
int Movie::Impl::getBuffer(AVCodecContext* c, AVFrame* f, int flags) {
    Impl* impl = static_cast<Impl*>(c->opaque);
    const AVPixelFormat format = AVPixelFormat(f->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!impl || !c->codec || !(c->codec->capabilities & AV_CODEC_CAP_DR1) || !desc ||
        (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)) ||
        f->width <= 0 || f->height <= 0)
        return avcodec_default_get_buffer2(c, f, flags);
    int w = f->width, h = f->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(c, &w, &h, align);
    int linesizes[4];
    bool unaligned;
    do {
        if (av_image_fill_linesizes(linesizes, format, w) < 0) return avcodec_default_get_buffer2(c, f, flags);
        w += w & ~(w - 1);
        unaligned = false;
        for (int i = 0; i < 4; ++i) unaligned = unaligned || (align[i] > 0 && linesizes[i] % align[i] != 0);
    } while (unaligned);
    const ptrdiff_t strides[4] = {linesizes[0], linesizes[1], linesizes[2], linesizes[3]};
    size_t sizes[4];
    if (av_image_fill_plane_sizes(sizes, format, h, strides) < 0) return avcodec_default_get_buffer2(c, f, flags);
    constexpr size_t kAlign = 64;
    size_t offsets[4], total = 0;
    for (int i = 0; i < 4; ++i) {
        offsets[i] = total;
        if (sizes[i]) total += (sizes[i] + 16 + kAlign - 1) / kAlign * kAlign;
    }
    AVBufferRef* buffer = impl->framePool.get(total + kAlign);
    if (!buffer) return AVERROR(ENOMEM);
    uint8_t* base = buffer->data + (kAlign - reinterpret_cast<uintptr_t>(buffer->data) % kAlign) % kAlign;
    std::memset(f->data, 0, sizeof f->data);
    std::memset(f->linesize, 0, sizeof f->linesize);
    for (int i = 0; i < 4; ++i) {
        if (!sizes[i]) continue;
        f->data[i] = base + offsets[i];
        f->linesize[i] = linesizes[i];
    }
    f->buf[0] = buffer;
    f->extended_data = f->data;
    return 0;
}

// Whether an MPEG-4 Visual packet holds two pictures (two VOP start codes 00 00 01 B6).
static bool holdsTwoPictures(const AVPacket* packet) {
    int pictures = 0;
    for (int i = 0; i + 3 < packet->size; ++i) {
        const uint8_t* p = packet->data + i;
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB6 && ++pictures == 2) return true;
    }
    return false;
}

bool Movie::Impl::listPackets(std::string* error) {
    Decoder& d = main;
    AVStream* st = d.format->streams[stream];
    std::vector<PacketInfo> packets;
    size_t withPts = 0, dtsOnly = 0, ptsIsDts = 0;
    bool packed = false;  // MPEG-4 Visual packing a B-frame into the packet before it
    int rc;
    while ((rc = av_read_frame(d.format.get(), d.packet.get())) >= 0) {
        if (d.packet->stream_index == stream) {
            int64_t t = d.packet->pts != AV_NOPTS_VALUE ? d.packet->pts : d.packet->dts;
            if (d.packet->pts != AV_NOPTS_VALUE) ++withPts;
            else if (d.packet->dts != AV_NOPTS_VALUE) ++dtsOnly;
            if (d.packet->pts != AV_NOPTS_VALUE && d.packet->pts == d.packet->dts) ++ptsIsDts;
            if (!packed && st->codecpar->codec_id == AV_CODEC_ID_MPEG4) packed = holdsTwoPictures(d.packet.get());
            if (d.packet->dts != AV_NOPTS_VALUE &&
                (firstDts == AV_NOPTS_VALUE || d.packet->dts < firstDts))
                firstDts = d.packet->dts;
            if (t != AV_NOPTS_VALUE && !(d.packet->flags & AV_PKT_FLAG_DISCARD))
                packets.push_back({t, d.packet->dts, d.packet->duration,
                                   (d.packet->flags & AV_PKT_FLAG_KEY) != 0});
        }
        av_packet_unref(d.packet.get());
    }
    if (rc != AVERROR_EOF) {
        // A damaged file ends the listing early; what was read stays usable.
        log("Movie \"%s\": packet listing stopped early: %s", path.c_str(),
            ff::errorString(rc).c_str());
    }
    ptsPartlyMissing = withPts > 0 && dtsOnly > 0;
    // Packets whose presentation times are only their decoding times (an MP4 written from a
    // stream without timestamps) say nothing of the order of output either: FFmpeg's
    // best-effort timestamp would switch to the lagging decoding times after enough reordered
    // pictures, and its counters survive a flush, so a picture would depend on what was read
    // before it.  They are counted like timestamp-less AVIs.
    const bool onlyDecodingTimes = dtsOnly > 0 ? withPts == 0 : withPts > 0 && ptsIsDts == withPts;
    labelByOrder = onlyDecodingTimes && (st->codecpar->video_delay > 0 || d.decoder->has_b_frames > 0);
    // Packed B-frames (a "DivX packed" AVI): each packet's time is when a picture is shown, and
    // the decoder gives the pictures out in that order, the last one only when it is drained
    // at the end.  They are counted as they come out, not labelled by the times FFmpeg guesses
    // for them (which collide, so a picture was taken for a repeat).  A key frame's own place
    // in that count is not known from its packet (its leading B-frame may be packed before or
    // after it, and is dropped after a seek), so counting always starts at the first frame:
    // exact, at the price of decoding from the start for a seek backward.
    if (packed) {
        labelByOrder = true;
        ptsPartlyMissing = false;
    }
    if (labelByOrder && !openDecoder(d, options.threads, error)) return false;
    if (packets.empty()) {
        *error = "its video track has no frames";
        return false;
    }
    std::stable_sort(packets.begin(), packets.end(),
                     [](const PacketInfo& a, const PacketInfo& b) { return a.pts < b.pts; });

    // Time scale: the stream's time base num/den gives values in 1/den units (pts * num).
    // An FFmpeg time base always fits 32 bits; only a broken one (zero or negative) is
    // replaced, by 90000.
    AVRational tb = st->time_base;
    const bool rescale = tb.num <= 0 || tb.den <= 0;
    if (rescale) tb = AVRational{1, 90000};
    timeScale = tb.den;
    auto toScale = [&](int64_t units) -> int64_t {
        return units * tb.num;
    };

    const int64_t first = packets.front().pts;
    for (const PacketInfo& p : packets) {
        int64_t t = toScale(p.pts - first);
        if (!frameTimes.empty() && t <= frameTimes.back()) {
            // A duplicate presentation time (or one that collapses after rescaling): one frame.
            if (p.key) keyFrames.back() = true;
            continue;
        }
        frameTimes.push_back(t);
        rawPts.push_back(p.pts);
        keyFrames.push_back(p.key);
        lastDuration = p.duration > 0 ? toScale(p.duration) : 0;
    }
    // The last frame lasts until the stream's end when the container gives one (an MP4 or
    // MOV file with B-frames keeps one-tick sample durations), else its packet's
    // duration, else the mean spacing.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : first;
        int64_t end = toScale(start + st->duration - first);
        if (end > frameTimes.back()) lastDuration = end - frameTimes.back();
    }
    if (lastDuration <= 0) {
        lastDuration = frameTimes.size() > 1
                           ? std::max<int64_t>(1, frameTimes.back() / int64_t(frameTimes.size() - 1))
                           : timeScale;
    }
    for (size_t i = 0; i < keyFrames.size(); ++i)
        if (keyFrames[i]) keyIndexes.push_back(i);
    if (keyIndexes.empty() || keyIndexes.front() != 0) keyIndexes.insert(keyIndexes.begin(), 0);
    if (packed) keyIndexes.assign(1, 0);

    pool = PixelBufferPool::create(rotation % 180 ? displayHeight : displayWidth,
                                   rotation % 180 ? displayWidth : displayHeight);
    if (!pool) {
        *error = "its picture size is invalid";
        return false;
    }
    if (!seekToKey(d, 0)) {
        *error = "it cannot be read again from its start";
        return false;
    }
    return true;
}

// Decodes from the start until a picture comes out (the first frame's, kept in the cache for
// the first request): a file none of whose frames decode (a header that claims pictures its
// data does not hold) is refused instead of opening without a picture.
bool Movie::Impl::decodesAPicture(std::string* error) {
    const uint64_t before = framesDecoded;
    ff::FramePtr fallback;
    long fallbackIndex = -1;
    std::lock_guard<std::mutex> lock(decodeMutex);
    if (decodeForward(main, 0, &fallback, &fallbackIndex) || framesDecoded > before) return true;
    *error = "its frames cannot be decoded";
    return false;
}

// ---------------------------------------------------------------------------------------------
// Fixed facts

const std::string& Movie::path() const { return impl_->path; }
int32_t Movie::timeScale() const { return impl_->timeScale; }
const std::vector<int64_t>& Movie::frameTimes() const { return impl_->frameTimes; }
int64_t Movie::duration() const { return impl_->frameTimes.back() + impl_->lastDuration; }
int Movie::codedWidth() const { return impl_->codedWidth; }
int Movie::codedHeight() const { return impl_->codedHeight; }
int Movie::naturalWidth() const { return impl_->pool->width(); }
int Movie::naturalHeight() const { return impl_->pool->height(); }
int Movie::rotation() const { return impl_->rotation; }
std::string Movie::codecName() const { return impl_->codecName; }
bool Movie::hasAudio() const { return impl_->hasAudio; }

int64_t Movie::frameDuration(size_t index) const {
    const auto& t = impl_->frameTimes;
    if (index >= t.size()) return 0;
    return index + 1 < t.size() ? t[index + 1] - t[index] : impl_->lastDuration;
}

long Movie::frameIndexAtTime(int64_t value, int32_t scale) const {
    if (scale <= 0) return -1;
    // value/scale in this movie's units, rounded down (a time just before a frame start shows
    // the previous frame).
    __int128 scaled = (__int128)value * impl_->timeScale;
    __int128 q = scaled / scale;
    if (scaled % scale != 0 && scaled < 0) --q;
    const auto& t = impl_->frameTimes;
    if (q < 0) return -1;
    int64_t units = q > INT64_MAX ? INT64_MAX : int64_t(q);
    auto it = std::upper_bound(t.begin(), t.end(), units);
    return long(it - t.begin()) - 1;
}

bool Movie::isKeyFrame(size_t index) const {
    return index < impl_->keyFrames.size() && impl_->keyFrames[index];
}

Movie::Stats Movie::stats() const {
    Stats s;
    s.seeks = impl_->seeks;
    s.framesDecoded = impl_->framesDecoded;
    s.cacheHits = impl_->cacheHits;
    s.streamProbes = impl_->streamProbes;
    std::lock_guard<std::mutex> lock(impl_->cacheMutex);
    s.cachedBytes = impl_->cacheUsed;
    s.pictureMemoryBytes = impl_->framePool.bytes();
    return s;
}

void Movie::purgeCache() {
    std::lock_guard<std::mutex> convertLock(impl_->convertMutex);
    impl_->deliveredIndex = -1;
    impl_->delivered.reset();
    std::lock_guard<std::mutex> lock(impl_->cacheMutex);
    impl_->cache.clear();
    impl_->cacheUsed = 0;
    impl_->framePool.trim();
}

// ---------------------------------------------------------------------------------------------
// Decoding

size_t Movie::Impl::keyAtOrBefore(size_t index) const {
    auto it = std::upper_bound(keyIndexes.begin(), keyIndexes.end(), index);
    return it == keyIndexes.begin() ? 0 : *(it - 1);
}

bool Movie::Impl::seekToKey(Decoder& d, size_t keyIndex) {
    ++seeks;
    int rc = -1;
    if (keyIndex == 0) {
        int64_t ts = firstDts != AV_NOPTS_VALUE ? std::min(firstDts, rawPts.front()) : rawPts.front();
        rc = avformat_seek_file(d.format.get(), stream, INT64_MIN, ts, ts, 0);
        if (rc < 0) rc = av_seek_frame(d.format.get(), stream, ts, AVSEEK_FLAG_BACKWARD);
        if (rc < 0) rc = av_seek_frame(d.format.get(), -1, 0, AVSEEK_FLAG_BYTE);
    } else {
        // By the key frame's presentation time: MP4 and MOV files with an edit list
        // index shifted decoding times, on which the key packet's own decoding time lands one
        // GOP early.  A container that lands late is sent further back by the caller.
        int64_t ts = rawPts[keyIndex];
        rc = avformat_seek_file(d.format.get(), stream, INT64_MIN, ts, ts, 0);
        if (rc < 0) rc = av_seek_frame(d.format.get(), stream, ts, AVSEEK_FLAG_BACKWARD);
    }
    avcodec_flush_buffers(d.decoder.get());
    if (rc < 0) {
        d.forwardValid = false;
        return false;
    }
    d.decoderPosition = long(keyIndex) - 1;
    d.trustedFrom = keyIndex;
    d.forwardValid = true;
    if (labelByOrder) {
        d.awaitedKey = long(keyIndex);
        d.runGop = -1;
        d.runLength = 0;
    }
    return true;
}

long Movie::Impl::countInOrder(Decoder& d, const AVFrame* f, size_t target) {
    // The packet that coded the picture (its decoding time came in as presentation time) and
    // the key frame of its GOP.
    auto it = std::lower_bound(rawPts.begin(), rawPts.end(), f->pts);
    const long coded = it != rawPts.end() && *it == f->pts ? long(it - rawPts.begin()) : -1;
    const long gop = coded < 0 ? -1 : long(keyAtOrBefore(size_t(coded)));
    d.runLength = gop == d.runGop ? d.runLength + 1 : 1;
    d.runGop = gop;
    // A key frame's picture comes after the leading pictures of its GOP (an open GOP's, which
    // are decoded after it and shown before it), and those after every picture of the GOPs
    // before.  So its index is known whatever came out before, and counting starts again
    // from it: a picture lost to damaged data shifts the pictures after it in its GOP only.
    const long keyPicture = coded >= 0 && coded == gop ? coded + d.runLength - 1 : -1;
    if (d.awaitedKey < 0) return keyPicture >= 0 ? keyPicture : d.decoderPosition + 1;
    // Just after a seek: the leading pictures of the key frame sought, damaged as their
    // references lie before the seek, then its own picture.  Anything else means the seek did
    // not land on the key frame; a leading picture asked for needs the GOP before.
    if (coded == d.awaitedKey) {
        d.awaitedKey = -1;
        return keyPicture;
    }
    if (gop == d.awaitedKey && d.awaitedKey + d.runLength - 1 < long(target)) return -1;
    return kSeekFurtherBack;
}

long Movie::Impl::indexOfFrame(const Decoder& d, const AVFrame* f) const {
    int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = f->pts;
    if (pts == AV_NOPTS_VALUE) return d.decoderPosition + 1;
    auto it = std::upper_bound(rawPts.begin(), rawPts.end(), pts);
    return long(it - rawPts.begin()) - 1;
}

// The cached frame least likely to be asked for next: one of the two ends of the cache, the
// one behind the direction of travel (above the last request when stepping backward, below it
// when reading on), else the one farther from the last request.
size_t Movie::Impl::evictionVictim() const {
    const long low = long(cache.begin()->first), high = long(cache.rbegin()->first);
    const long at = lastRequested;
    bool high_ = backwardRun >= 1   ? high > at
                 : inOrderRun >= 1 ? low >= at
                                   : high - at > at - low;
    return size_t(high_ ? high : low);
}

// Keeps a reference to the decoded frame; false when the cache keeps nothing.
bool Movie::Impl::remember(size_t index, const AVFrame* f, bool streamed) {
    if (options.cacheBytes == 0) return false;
    bool kept;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (cache.count(index)) return true;
        ff::FramePtr ref = ff::cloneFrame(f);
        if (!ref) return false;
        size_t bytes = size_t(std::max(0, av_image_get_buffer_size(AVPixelFormat(f->format), f->width,
                                                                   f->height, 1)));
        cache[index] = CachedFrame{std::move(ref), streamed};
        cacheUsed += bytes;
        frameBytes = bytes;
        // Reading on past a key frame: the streamed frames before the GOP just finished go.
        if (streamed && index > 0 && keyAtOrBefore(index) == index) evictStreamedBelow(keyAtOrBefore(index - 1));
        while (cacheUsed > options.cacheBytes && cache.size() > 1) evict(evictionVictim());
        kept = cache.count(index) != 0;
    }
    arrived.notify_all();
    return kept;
}

void Movie::Impl::evictStreamedBelow(size_t index) {
    std::vector<size_t> old;
    for (auto it = cache.begin(); it != cache.end() && it->first < index; ++it)
        if (it->second.streamed) old.push_back(it->first);
    for (size_t k : old) evict(k);
}

void Movie::Impl::evict(size_t index) {
    auto it = cache.find(index);
    if (it == cache.end()) return;
    const AVFrame* f = it->second.frame.get();
    cacheUsed -= std::min(cacheUsed, size_t(std::max(0, av_image_get_buffer_size(
                                         AVPixelFormat(f->format), f->width, f->height, 1))));
    cache.erase(it);
}

ff::FramePtr Movie::Impl::cachedCopy(size_t index) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    auto it = cache.find(index);
    return it == cache.end() ? nullptr : ff::cloneFrame(it->second.frame.get());
}

bool Movie::Impl::isCached(size_t index) const {
    std::lock_guard<std::mutex> lock(cacheMutex);
    return cache.count(index) != 0;
}

// Decodes forward from the current position until `target` comes out.  True when it did (it is
// then in the cache, or in *fallback when the cache keeps nothing); false at the end of the
// data or when pictures after the target came out first.  *fallback keeps the latest picture
// before the target seen on the way.
bool Movie::Impl::decodeForward(Decoder& d, size_t target, ff::FramePtr* fallback, long* fallbackIndex) {
    bool draining = false;
    for (;;) {
        int rc = avcodec_receive_frame(d.decoder.get(), d.frame.get());
        if (rc == 0) {
            ++framesDecoded;
            long index = labelByOrder ? countInOrder(d, d.frame.get(), target) : indexOfFrame(d, d.frame.get());
            if (index == kSeekFurtherBack) {
                av_frame_unref(d.frame.get());
                d.forwardValid = false;
                return false;
            }
            bool discard = (d.frame->flags & AV_FRAME_FLAG_DISCARD) != 0;
            if (!discard && index >= 0 && size_t(index) >= d.trustedFrom && index > d.decoderPosition) {
                d.decoderPosition = index;
                if (size_t(index) == target) {
                    if (!remember(target, d.frame.get(), d.streaming)) {
                        *fallback = ff::cloneFrame(d.frame.get());
                        *fallbackIndex = index;
                    }
                    av_frame_unref(d.frame.get());
                    return true;
                }
                if (size_t(index) > target) {
                    av_frame_unref(d.frame.get());
                    return false;
                }
                remember(size_t(index), d.frame.get(), d.streaming);
                *fallback = ff::cloneFrame(d.frame.get());
                *fallbackIndex = index;
            }
            av_frame_unref(d.frame.get());
            continue;
        }
        if (rc == AVERROR_EOF) {
            d.forwardValid = false;
            return false;
        }
        if (rc != AVERROR(EAGAIN)) {
            log("Movie \"%s\": decoding failed near frame %ld: %s", path.c_str(),
                d.decoderPosition + 1, ff::errorString(rc).c_str());
            continue;
        }
        if (draining) {  // the decoder wants input after the end: nothing more will come
            d.forwardValid = false;
            return false;
        }
        rc = av_read_frame(d.format.get(), d.packet.get());
        if (rc < 0) {
            if (rc != AVERROR_EOF)
                log("Movie \"%s\": reading stopped: %s", path.c_str(), ff::errorString(rc).c_str());
            avcodec_send_packet(d.decoder.get(), nullptr);
            draining = true;
            continue;
        }
        if (d.packet->stream_index == stream) {
            if (labelByOrder) d.packet->pts = d.packet->dts;
            rc = avcodec_send_packet(d.decoder.get(), d.packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN))
                log("Movie \"%s\": a damaged packet near frame %ld was skipped: %s", path.c_str(),
                    d.decoderPosition + 1, ff::errorString(rc).c_str());
        }
        av_packet_unref(d.packet.get());
    }
}

// `inOrder`: the request is not part of a backward walk.  Frames decoded on the way are kept
// as streamed only then: a backward walk that catches up with the worker's backfill of the
// GOP before continues that backfill, whose frames it is about to ask for.
bool Movie::Impl::decode(size_t target, bool inOrder, ff::FramePtr* fallback, long* fallbackIndex) {
    Decoder& d = main;
    // Forward from where the decoder stands when that costs no more than a seek would.
    size_t key = keyAtOrBefore(target);
    if (d.forwardValid && long(target) > d.decoderPosition &&
        long(target) - d.decoderPosition <= long(target - key) + 2) {
        d.streaming = inOrder;
        bool found = decodeForward(d, target, fallback, fallbackIndex);
        d.streaming = false;
        if (found) return true;
    }
    // Seek to the key frame before the target; a container that lands after it (its index is
    // coarser than ours) is sent one key frame further back each time.  Landing late shows as
    // no picture before the target coming out; pictures before it and then one after it mean
    // the target itself cannot be decoded, which no further seek mends.
    size_t keyPosition = size_t(std::upper_bound(keyIndexes.begin(), keyIndexes.end(), target) -
                                keyIndexes.begin()) - 1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!seekToKey(d, keyIndexes[keyPosition])) {
            if (keyPosition == 0) break;
            keyPosition = 0;
            continue;
        }
        ff::FramePtr earlier = std::move(*fallback);
        const long earlierIndex = *fallbackIndex;
        *fallbackIndex = -1;
        if (decodeForward(d, target, fallback, fallbackIndex)) return true;
        const bool landedLate = *fallbackIndex < 0;
        if (landedLate) {
            *fallback = std::move(earlier);
            *fallbackIndex = earlierIndex;
        }
        if (!landedLate || keyPosition == 0) break;
        keyPosition = attempt >= 2 ? 0 : keyPosition - 1;
    }
    return false;
}

bool Movie::Impl::isFullRange(const AVFrame* f) const {
    return ff::isFullRange(f->color_range, streamRange, f->format);
}

// Planar 4:2:0 at the display height (before rotation; an odd last row takes the last chroma
// row): converted by the one-pass converter.  Non-square pixels are scaled across band by band.
bool Movie::Impl::convertsByRows(const AVFrame* f) const {
    return (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) && f->height == displayHeight;
}

// Those pictures, upright: the bands of rows are rows of the picture delivered.
bool Movie::Impl::convertsInBands(const AVFrame* f) const { return convertsByRows(f) && rotation == 0; }

// Rows first..first+rows-1 (first even) of `f` as A,R,G,B into `dst` (row `first` at dst),
// `stride` bytes apart, and with `bgra` the same pixels as B,G,R,A there (same stride),
// through ff::ScaledRows, which writes nothing outside those rows (`intoPicture`: rows read
// later, written past the processor's caches).
void Movie::Impl::convertBand(const AVFrame* f, bool fullRange, int first, int rows, uint8_t* dst, size_t stride,
                              uint8_t* bgra, bool intoPicture) {
    std::shared_ptr<const ff::ScaledRows> scaler;
    {
        std::lock_guard<std::mutex> lock(bandMutex);
        if (!rowScaler || rowScaler->inWidth() != f->width || rowScaler->fullRange() != fullRange)
            rowScaler = ff::ScaledRows::make(f->width, displayWidth, matrix, fullRange);
        scaler = rowScaler;
    }
    const uint8_t* const planes[3] = {f->data[0], f->data[1], f->data[2]};
    const int strides[3] = {f->linesize[0], f->linesize[1], f->linesize[2]};
    scaler->convert(planes, strides, first, rows, dst, stride, bgra, stride, intoPicture);
}

// A whole picture of the one-pass converter into `target` (and `native`, its B,G,R,A rows,
// when not null): up to kParts (kPlainParts) parts at once (the caller's thread and the
// shared pool's), each a run of bands; never more parts than processors, and one for a small
// picture (waking the helpers would cost more than its conversion).  No band writes outside
// its own rows.
void Movie::Impl::convertAllBands(const AVFrame* f, bool fullRange, PixelBuffer& target, PixelBuffer* native) {
    const int bands = (f->height + kBandRows - 1) / kBandRows;
    int parts = std::min({ff::ScaledRows::hasVectorCode() ? kParts : kPlainParts, bands,
                          int(JobPool::processorCount())});
    if (int64_t(f->width) * f->height < kSmallPicture) parts = 1;
    auto convertPart = [&](int part) {
        const int firstBand = bands * part / parts, endBand = bands * (part + 1) / parts;
        for (int b = firstBand; b < endBand; ++b) {
            const int y = b * kBandRows, rows = std::min(kBandRows, f->height - y);
            convertBand(f, fullRange, y, rows, target.row(y), target.bytesPerRow(), native ? native->row(y) : nullptr,
                        true);
        }
    };
    // The shared pool's threads sleep between pictures: they take no time from the decoder's.
    parallelFor(0, size_t(parts), [&](size_t from, size_t to) {
        for (size_t part = from; part < to; ++part) convertPart(int(part));
    });
}

// The converter of swscale for the pictures the one-pass converter does not take, made again
// when the frames change.  Null (logged) when swscale cannot convert them.
bool Movie::Impl::prepareSws(const AVFrame* f, bool fullRange) {
    if (sws && swsWidth == f->width && swsHeight == f->height && swsFormat == f->format &&
        swsFullRange == fullRange)
        return true;
    // Scaling to the display size (non-square pixels) costs more than the decoding: it gets
    // a slice per processor, up to 8; a plain conversion two (more only take cores from
    // the decoder's threads).
    const bool scales = f->width != displayWidth || f->height != displayHeight;
    int threads = scales ? std::clamp(int(JobPool::processorCount()), 2, 8) : 2;
    if (int64_t(f->width) * f->height < kSmallPicture) threads = 1;
    // swscale has SIMD code from planar 4:2:0 to B,G,R,A but not to A,R,G,B: those frames
    // go to B,G,R,A and have each pixel's bytes reversed afterwards (twice as fast).
    swsSwapsBytes = (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) &&
                    f->width == displayWidth && f->height == displayHeight;
    sws = ff::makeToRGB32(f->width, f->height, AVPixelFormat(f->format), displayWidth, displayHeight,
                          swsSwapsBytes ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB, matrix, fullRange, threads);
    if (!sws) {
        log("Movie \"%s\": its pixel format %s cannot be converted", path.c_str(),
            av_get_pix_fmt_name(AVPixelFormat(f->format)));
        return false;
    }
    swsWidth = f->width;
    swsHeight = f->height;
    swsFormat = f->format;
    swsFullRange = fullRange;
    return true;
}

// The whole picture through swscale into `target` (display size, before rotation), as
// A,R,G,B, and its B,G,R,A rows into `native` when given: swscale writes one order (B,G,R,A
// when swsSwapsBytes, into `native` when given) and the other gets its rows reversed.
bool Movie::Impl::convertWithSws(const AVFrame* f, PixelBuffer& target, PixelBuffer* native) {
    PixelBuffer& written = swsSwapsBytes && native ? *native : target;
    AVFrame* dst = av_frame_alloc();
    if (!dst) return false;
    dst->format = AV_PIX_FMT_ARGB;
    dst->width = displayWidth;
    dst->height = displayHeight;
    dst->data[0] = written.baseAddress();
    dst->linesize[0] = int(written.bytesPerRow());
    // swscale writes into a frame's own memory only when the frame holds a buffer reference;
    // this one borrows the pixel buffer's memory and frees nothing.
    dst->buf[0] = av_buffer_create(written.baseAddress(), int(written.dataSize()), [](void*, uint8_t*) {}, nullptr, 0);
    if (!dst->buf[0]) {
        av_frame_free(&dst);
        return false;
    }
    int rc = sws_scale_frame(sws.get(), dst, f);
    av_frame_free(&dst);
    if (rc < 0) {
        log("Movie \"%s\": converting a picture failed: %s", path.c_str(), ff::errorString(rc).c_str());
        return false;
    }
    // The other order's rows, from the ones written.
    PixelBuffer* other = swsSwapsBytes ? &target : native;
    if (other) {
        // Once a picture, in four parts: a job of the shared pool each.
        parallelFor(0, size_t(displayHeight), [&](size_t from, size_t to) {
            for (size_t y = from; y < to; ++y) reverseBytes32(written.row(int(y)), other->row(int(y)), displayWidth);
        }, size_t(std::max(1, (displayHeight + 3) / 4)));
    }
    return true;
}

// The picture of `f` as A,R,G,B at the natural size, upright, deinterlaced when asked, with
// its rows in B,G,R,A order beside it while the movie keeps them (the canvas draws those
// without reordering bytes).
PixelBufferRef Movie::Impl::convert(const AVFrame* f) {
    const bool fullRange = isFullRange(f);
    if (keepsNativeOrder && !nativePool)
        nativePool = PixelBufferPool::create(pool->width(), pool->height(), kPixelFormat32BGRA);
    if (!keepsNativeOrder) nativePool.reset();
    const bool byRows = convertsByRows(f);
    if (!byRows && !prepareSws(f, fullRange)) return nullptr;
    PixelBufferRef out = pool->createPixelBuffer();
    PixelBufferRef native = nativePool ? nativePool->createPixelBuffer() : nullptr;
    if (!out || (nativePool && !native)) return nullptr;
    // The converters write the B,G,R,A rows as they go when nothing changes the picture
    // afterwards; a turned or deinterlaced picture gets them from its final rows.
    const bool blends = deinterlace && f->interlaced_frame;
    const bool finalRows = rotation == 0 && !blends;
    PixelBufferRef target = out;
    if (rotation != 0) {
        if (!rotateScratch || rotateScratch.use_count() > 1)
            rotateScratch = PixelBuffer::create(displayWidth, displayHeight);
        target = rotateScratch;
        if (!target) return nullptr;
    }
    PixelBuffer* nativeWritten = finalRows ? native.get() : nullptr;
    if (byRows) convertAllBands(f, fullRange, *target, nativeWritten);
    else if (!convertWithSws(f, *target, nativeWritten)) return nullptr;
    if (blends) blendFields(*target);
    if (rotation != 0) {
        cv::Mat src(displayHeight, displayWidth, CV_8UC4, target->baseAddress(), target->bytesPerRow());
        cv::Mat dstMat(out->height(), out->width(), CV_8UC4, out->baseAddress(), out->bytesPerRow());
        int code = rotation == 90 ? cv::ROTATE_90_CLOCKWISE
                   : rotation == 180 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE;
        cv::rotate(src, dstMat, code);
    }
    if (native && !finalRows) {
        for (int y = 0; y < out->height(); ++y) reverseBytes32(out->row(y), native->row(y), out->width());
    }
    if (native) out->setNativeOrder(std::move(native));
    return out;
}

Movie::Impl::~Impl() {
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        stopWorker = true;
    }
    wakeWorker.notify_all();
    arrived.notify_all();
    worker.join();
}

// With cacheMutex held: the worker runs from the first request that plans work on, until the
// movie goes.
void Movie::Impl::startWorker() {
    if (!worker.isRunning()) worker.start([this] { readAheadLoop(); });
    wakeWorker.notify_one();
}

void Movie::Impl::noteRequest(size_t index) {
    inOrderRun = long(index) == lastRequested + 1 ? inOrderRun + 1 : 0;
    backwardRun = long(index) == lastRequested - 1 ? backwardRun + 1 : 0;
    lastRequested = long(index);
    // Stepping back has stopped: the second reader goes (the worker closes it).
    if (backwardRun == 0 && behindOpen) {
        closeBehindFile = true;
        ++requestGeneration;
        startWorker();
    }
    readAheadTo = -1;
    backfillTo = -1;
    if (options.cacheBytes == 0) return;
    if (inOrderRun >= 2)
        readAheadTo = std::min(long(frameTimes.size()) - 1, long(index) + kReadAhead);
    else if (backwardRun >= 2)
        planBackfill(index);
    if (readAheadTo < 0 && backfillTo < 0) return;
    ++requestGeneration;
    startWorker();
}

// From the key frame of the highest frame at or below `index` that is not cached, up to it.
// A pass for a frame below the one asked starts only when there is room for a good part of
// it (frames above the request make room as the steps go down), so the worker does not decode
// GOPs whose frames the budget would drop at once.
void Movie::Impl::planBackfill(size_t index) {
    long missing = long(index);
    while (missing >= 0 && cache.count(size_t(missing))) --missing;
    if (missing < 0 || frameBytes == 0 || behindFailed) return;
    const long key = long(keyAtOrBefore(size_t(missing)));
    if (key == lateBackfillKey) return;
    const bool underWay = behindKey == key && !behindStopped && behindPosition < missing;
    if (missing < long(index) && !underWay) {
        const size_t budgetFrames = options.cacheBytes / frameBytes;
        size_t kept = 0;  // frames at or below the request: the ones still to be shown
        for (auto it = cache.begin(); it != cache.end() && it->first <= index; ++it) ++kept;
        const size_t room = budgetFrames > kept ? budgetFrames - kept : 0;
        const size_t wanted = std::min<size_t>(size_t(missing - key + 1), std::max<size_t>(1, budgetFrames / 8));
        if (room < wanted) return;
    }
    if (!underWay) {
        // A new pass, even over the GOP of the last one (whose frames the budget dropped): the
        // worker seeks first, and until then a request for its frames waits for it instead of
        // decoding the GOP beside it.
        behindKey = behindPosition = -1;
        behindStopped = false;
    }
    backfillFrom = key;
    backfillTo = missing;
}

// Whether the worker's pass under way will give frame `index` (not cached): a request then
// waits for it.
bool Movie::Impl::behindCovers(size_t index) const {
    if (stopWorker || behindFailed || backfillTo < long(index) || backfillFrom > long(index)) return false;
    if (backfillFrom == lateBackfillKey) return false;
    // Until the worker starts this range it is on its way to it.
    if (behindKey != backfillFrom) return true;
    return !behindStopped && behindPosition < long(index);
}

// The worker's second reader for stepping backward, on as many threads as the requests' one:
// a step that catches up with its pass waits for it, and that wait is no longer than one
// decoding of the GOP by a decoder as fast as the first.  The file's opening is not repeated:
// the stream found at open and its codec parameters serve it; only a container that states
// its streams nowhere but in its packets (an MPEG program stream) is probed again.
bool Movie::Impl::openBehind() {
    if (behind && behind->decoder) return true;
    std::string error;
    std::unique_ptr<Decoder> d = behind ? std::move(behind) : std::make_unique<Decoder>();
    if ((d->format || openInput(*d, &error)) && openDecoder(*d, options.threads, &error)) {
        d->forwardValid = false;  // a new decoder starts with a seek
        behind = std::move(d);
        std::lock_guard<std::mutex> lock(cacheMutex);
        behindOpen = true;
        return true;
    }
    log("Movie \"%s\": no second reader for stepping backward (%s); steps decode for themselves",
        path.c_str(), error.c_str());
    return false;
}

// Frees the worker's decoder for stepping backward (its pass is over): its pictures in flight
// and its threads go until the next pass; with `file` the opened file too (the walk is over).
void Movie::Impl::closeBehind(bool file) {
    if (!behind) return;
    behind->decoder.reset();
    av_packet_unref(behind->packet.get());
    av_frame_unref(behind->frame.get());
    behind->forwardValid = false;
    if (file) behind.reset();
    std::lock_guard<std::mutex> lock(cacheMutex);
    behindKey = behindPosition = -1;
    behindStopped = false;
    behindSoughtIn = ~uint64_t(0);
    if (file) behindOpen = false;
}

// One frame of the backward pass over frames from..to, with the worker's own decoder, seeking
// first when it is not inside them.  false when there is nothing (more) to do.
bool Movie::Impl::backfillStep(long from, long to, uint64_t generation) {
    Decoder& d = *behind;
    while (to >= from && isCached(size_t(to))) --to;
    if (to < from) return false;
    long next = d.decoderPosition + 1;
    const bool seek = !d.forwardValid || next < from || next > to;
    if (seek) {
        // One pass per request: a pass whose frames the budget dropped again is not repeated
        // until a step has made room.
        if (behindSoughtIn == generation) return false;
        behindSoughtIn = generation;
        const bool sought = seekToKey(d, size_t(from));
        {
            std::lock_guard<std::mutex> lock(cacheMutex);
            behindKey = from;
            behindPosition = d.decoderPosition;
            behindStopped = !sought;
        }
        arrived.notify_all();
        if (!sought) return false;
        next = d.decoderPosition + 1;
    }
    ff::FramePtr fallback;
    long fallbackIndex = -1;
    bool found = decodeForward(d, size_t(next), &fallback, &fallbackIndex);
    bool more = found;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        behindPosition = d.decoderPosition;
        if (!found) {
            // The end of the data or damage: give up, the requests decode for themselves.  So
            // too when the seek landed after the key frame (nothing of the range came out):
            // seeking there again would land there again, step after step.
            if (seek && fallbackIndex < 0) lateBackfillKey = from;
            more = !(seek && fallbackIndex < 0) && d.decoderPosition >= next;
            behindStopped = !more;
        }
    }
    arrived.notify_all();
    return more;
}

void Movie::Impl::readAheadLoop() {
    for (;;) {
        uint64_t generation;
        long ahead, from, to;
        bool closeFile;
        {
            std::unique_lock<std::mutex> lock(cacheMutex);
            wakeWorker.wait(lock, [this] { return stopWorker || requestGeneration != idleGeneration; });
            if (stopWorker) return;
            generation = requestGeneration;
            ahead = readAheadTo;
            from = backfillFrom;
            to = backfillTo;
            closeFile = closeBehindFile;
            closeBehindFile = false;
        }
        if (closeFile) closeBehind(true);  // stepping back has stopped
        bool worked = false;
        if (ahead >= 0) {
            // One frame per turn, so a request that needs the decoder waits for one frame.
            std::lock_guard<std::mutex> lock(decodeMutex);
            if (main.forwardValid && main.decoderPosition < ahead) {
                ff::FramePtr fallback;
                long fallbackIndex = -1;
                main.streaming = true;
                decodeForward(main, size_t(main.decoderPosition + 1), &fallback, &fallbackIndex);
                main.streaming = false;
                worked = true;
            }
        } else if (to >= 0) {
            if (!openBehind()) {
                std::lock_guard<std::mutex> lock(cacheMutex);
                behindFailed = true;
            } else {
                worked = backfillStep(from, to, generation);
            }
            arrived.notify_all();
        }
        if (!worked) {
            // No backward pass to make now: its decoder goes until the next one.
            if (behind && behind->decoder) closeBehind(false);
            std::lock_guard<std::mutex> lock(cacheMutex);
            idleGeneration = generation;  // sleep until a later request plans work
        }
    }
}

// Linear-blend deinterlacing in place: row y becomes (y-1 + 2y + y+1) / 4, the first and last
// rows use themselves for the missing neighbour.  The source rows are read from a copy of
// the previous row kept as the loop walks down.
void Movie::Impl::blendFields(PixelBuffer& picture) {
    const int h = picture.height();
    const size_t rowBytes = size_t(picture.width()) * 4;
    if (h < 3) return;
    std::vector<uint8_t> previous(picture.row(0), picture.row(0) + rowBytes);
    std::vector<uint8_t> current(rowBytes);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = picture.row(y);
        std::memcpy(current.data(), row, rowBytes);
        const uint8_t* below = y + 1 < h ? picture.row(y + 1) : current.data();
        for (size_t i = 0; i < rowBytes; ++i)
            row[i] = uint8_t((previous[i] + 2 * current[i] + below[i] + 2) >> 2);
        previous.swap(current);
    }
}

void Movie::setDeinterlace(bool deinterlace) {
    std::lock_guard<std::mutex> lock(impl_->convertMutex);
    if (impl_->deinterlace == deinterlace) return;
    impl_->deinterlace = deinterlace;
    impl_->deliveredIndex = -1;
    impl_->delivered.reset();
}

bool Movie::deinterlace() const { return impl_->deinterlace; }

void Movie::setKeepsNativeOrder(bool keeps) {
    std::lock_guard<std::mutex> lock(impl_->convertMutex);
    if (impl_->keepsNativeOrder == keeps) return;
    impl_->keepsNativeOrder = keeps;
    impl_->deliveredIndex = -1;
    impl_->delivered.reset();
}

bool Movie::keepsNativeOrder() const {
    std::lock_guard<std::mutex> lock(impl_->convertMutex);
    return impl_->keepsNativeOrder;
}

ff::FramePtr Movie::Impl::sourceFrame(size_t index, long* shown) {
    *shown = long(index);
    // A reference of its own to the decoded frame, so the cache may drop it meanwhile.
    ff::FramePtr source;
    bool inOrder;
    {
        std::unique_lock<std::mutex> lock(cacheMutex);
        noteRequest(index);
        inOrder = backwardRun == 0;
        auto it = cache.find(index);
        if (it == cache.end() && behindCovers(index)) {
            // The worker is decoding this frame's GOP: wait for it rather than decode it twice.
            arrived.wait(lock, [&] { return cache.count(index) || !behindCovers(index); });
            it = cache.find(index);
        }
        if (it != cache.end()) source = ff::cloneFrame(it->second.frame.get());
    }
    if (source) {
        ++cacheHits;
        return source;
    }
    std::lock_guard<std::mutex> lock(decodeMutex);
    source = cachedCopy(index);  // the worker may have decoded it meanwhile
    ff::FramePtr fallback;
    long fallbackIndex = -1;
    if (source) {
        ++cacheHits;
    } else if (decode(index, inOrder, &fallback, &fallbackIndex)) {
        source = cachedCopy(index);
        if (!source) source = std::move(fallback);
    } else if (fallback) {
        // Damaged data: show the closest earlier picture met on the way.
        log("Movie \"%s\": frame %zu could not be decoded; showing frame %ld instead", path.c_str(), index,
            fallbackIndex);
        source = std::move(fallback);
        *shown = fallbackIndex;
    } else {
        log("Movie \"%s\": frame %zu could not be decoded", path.c_str(), index);
    }
    return source;
}

PixelBufferRef Movie::frameAtIndex(size_t index) {
    Impl& d = *impl_;
    if (index >= d.frameTimes.size()) return nullptr;
    std::lock_guard<std::mutex> convertLock(d.convertMutex);
    if (d.deliveredIndex == long(index) && d.delivered) {
        ++d.cacheHits;
        return d.delivered;
    }
    long shown;
    ff::FramePtr source = d.sourceFrame(index, &shown);
    if (!source) return nullptr;
    PixelBufferRef picture = d.convert(source.get());
    if (!picture) return nullptr;
    d.deliveredIndex = long(index);
    d.delivered = picture;
    return picture;
}

std::shared_ptr<const Movie::DecodedFrame> Movie::decodedFrameAtIndex(size_t index) {
    Impl& d = *impl_;
    if (index >= d.frameTimes.size()) return nullptr;
    long shown;
    ff::FramePtr source = d.sourceFrame(index, &shown);
    if (!source) return nullptr;
    auto data = std::make_unique<DecodedFrame::Data>();
    data->movie = shared_from_this();
    data->frame = std::move(source);
    return std::shared_ptr<const DecodedFrame>(new DecodedFrame(std::move(data), size_t(shown)));
}

Movie::DecodedFrame::DecodedFrame(std::unique_ptr<Data> data, size_t index) : data_(std::move(data)), index_(index) {}
Movie::DecodedFrame::~DecodedFrame() = default;
int Movie::DecodedFrame::width() const { return data_->movie->naturalWidth(); }
int Movie::DecodedFrame::height() const { return data_->movie->naturalHeight(); }

bool Movie::DecodedFrame::readRows(const RowConsumer& consume) const {
    return readRows(consume, 0, std::numeric_limits<int>::max());
}

bool Movie::DecodedFrame::convertsInBands() const {
    Impl& d = *data_->movie->impl_;
    const AVFrame* f = data_->frame.get();
    return d.convertsInBands(f) && !(d.deinterlace && f->interlaced_frame);
}

bool Movie::DecodedFrame::readRows(const RowConsumer& consume, int first, int count) const {
    Impl& d = *data_->movie->impl_;
    const AVFrame* f = data_->frame.get();
    // The rows of the picture delivered: a turned picture's height is the stored width.
    const int height = data_->movie->naturalHeight();
    first = std::max(0, first);
    const int end = count > height - first ? height : first + std::max(0, count);
    if (first >= end) return true;
    if (convertsInBands()) {
        const bool fullRange = d.isFullRange(f);
        const size_t stride = PixelBuffer::alignedRowBytes(d.displayWidth, kPixelFormat32ARGB);
        Impl::BandBuffer band = Impl::bandBuffer(stride);
        if (!band) return false;
        for (int y = first / Impl::kBandRows * Impl::kBandRows; y < end; y += Impl::kBandRows) {
            const int rows = std::min(Impl::kBandRows, f->height - y);
            d.convertBand(f, fullRange, y, rows, band.get(), stride);
            consume(band.get(), stride, y, rows);
        }
        return true;
    }
    PixelBufferRef picture;
    {
        std::lock_guard<std::mutex> lock(d.convertMutex);
        picture = d.convert(f);
    }
    if (!picture) return false;
    const int last = std::min(end, picture->height());
    if (first < last) consume(picture->row(first), picture->bytesPerRow(), first, last - first);
    return true;
}

PixelBufferRef Movie::frameAtTime(int64_t value, int32_t scale) {
    long index = frameIndexAtTime(value, scale);
    return frameAtIndex(size_t(std::max(0L, index)));
}

}  // namespace plat
