// The tracking run of MCMovieTracker: the worker's loop and its three main-thread steps.
#include "Sources/MCMovieTracker.h"

#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "QuilVision/QVImageTracker.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/Movie.h"

#include <QMetaObject>
#include <QPointer>

#include <opencv2/core.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Probes are kept this many pixels inside the picture, so the point tracker's search window
// (10 pixels around the point) stays on the picture.
constexpr float kBorder = 10.0f;
// Progress reaches the document every this many steps.
constexpr int kProgressEvery = 15;

#if defined(__x86_64__)
// 16 pixels at a time: each pixel's bytes times (0, 30, 59, 11) summed in pairs, the pairs
// added (at most 25500: 16 bits), then x / 100 as (x * 5243) >> 19, exact up to 25500.
__attribute__((target("ssse3"))) int greyRowSSSE3(const uint8_t* argb, uint8_t* grey, int count) {
    const __m128i weights = _mm_setr_epi8(0, 30, 59, 11, 0, 30, 59, 11, 0, 30, 59, 11, 0, 30, 59, 11);
    const __m128i reciprocal = _mm_set1_epi16(5243);
    int x = 0;
    for (; x + 16 <= count; x += 16) {
        const __m128i* p = reinterpret_cast<const __m128i*>(argb + 4 * size_t(x));
        __m128i a = _mm_maddubs_epi16(_mm_loadu_si128(p), weights);
        __m128i b = _mm_maddubs_epi16(_mm_loadu_si128(p + 1), weights);
        __m128i c = _mm_maddubs_epi16(_mm_loadu_si128(p + 2), weights);
        __m128i d = _mm_maddubs_epi16(_mm_loadu_si128(p + 3), weights);
        __m128i low = _mm_srli_epi16(_mm_mulhi_epu16(_mm_hadd_epi16(a, b), reciprocal), 3);
        __m128i high = _mm_srli_epi16(_mm_mulhi_epu16(_mm_hadd_epi16(c, d), reciprocal), 3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + x), _mm_packus_epi16(low, high));
    }
    return x;
}
#endif

}  // namespace

void MCMovieTracker::greyRow(const uint8_t* argb, uint8_t* grey, int count) {
    int x = 0;
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3)
        x = greyRowSSSE3(argb, grey, count);
#endif
    for (; x < count; ++x) {
        const uint8_t* p = argb + 4 * size_t(x);
        const uint32_t sum = 30u * p[1] + 59u * p[2] + 11u * p[3];
        grey[x] = uint8_t((sum * 5243u) >> 19);
    }
}

std::shared_ptr<plat::Bitmap> MCMovieTracker::greyImage(const plat::PixelBuffer& frame,
                                                        std::shared_ptr<plat::Bitmap> into) {
    if (frame.pixelFormat() != plat::kPixelFormat32ARGB)
        return nullptr;
    int w = frame.width(), h = frame.height();
    if (!into || into->pixelsWide() != w || into->pixelsHigh() != h || into->bytesPerRow() != size_t(w))
        into = plat::Bitmap::create(plat::BitmapLayout::grey8(w, h, size_t(w)));
    if (!into)
        return nullptr;
    for (int y = 0; y < h; ++y)
        greyRow(frame.row(y), into->row(y), w);
    return into;
}

bool MCMovieTracker::greyOfDecodedFrame(const plat::Movie::DecodedFrame& frame, uint8_t* grey, size_t bytesPerRow) {
    const int width = frame.width();
    return frame.readRows([&](const uint8_t* rows, size_t stride, int first, int count) {
        for (int y = 0; y < count; ++y)
            greyRow(rows + size_t(y) * stride, grey + size_t(first + y) * bytesPerRow, width);
    });
}

// The grey images and point-tracking pyramids of a run's visits, prepared ahead of the steps.
// The walk of a run is known when it starts (the zones are fixed then), so the list of frames
// whose pictures the steps will need is too.  A worker (plat::CancellableWorker) decodes them in
// that order (the movie reader is shared and locks itself) without converting them, and hands
// each decoded visit to a small job pool (plat::JobPool), whose jobs turn the frame into its
// grey image, read in bands of rows that stay in the cache, straight into a buffer with the
// border a pyramid needs, and build the pyramid's smaller levels; the main thread takes the
// results in order.
//
// A frame visited again (the turn at the last frame, the whole backward pass) reuses the grey
// image of its earlier visit when that was kept: the plan says which frames come again, and
// their grey images are kept, in the order they are decoded, within `retainBytes`.  The turn's
// frame (visited twice in a row) is always reused.  The pool takes its jobs in the order they
// were handed over, so the job of an earlier visit has started before a later visit's job
// waits for its grey image.
//
// No exception leaves a thread: a frame that cannot be decoded or converted (or a step that
// throws) becomes a visit with an error, which the step that takes it reports.
//
// Memory: the kept grey images (at most retainBytes, about 2.2 MB each at 1080p), plus at most
// kAhead visits in flight beyond the one taken last, each holding a decoded frame (about 3 MB
// at 1080p 4:2:0, shared with the movie's cache), a grey image and a pyramid's smaller levels
// (0.8 MB), plus the movie reader's own cache.
class MCMovieTracker::FramePipeline {
public:
    struct Item {
        uint32_t index = 0;
        std::shared_ptr<plat::Bitmap> grey;  // a view of the pyramid's level 0
        std::shared_ptr<QVImageTracker::Pyramid> pyramid;
        std::string error;  // non-empty: the frame could not be decoded
    };

    FramePipeline(std::shared_ptr<plat::Movie> movie, std::vector<uint32_t> visits, size_t retainBytes,
                  const QVImageTracker& tracker)
        : movie_(std::move(movie)), visits_(std::move(visits)), retainBytes_(retainBytes), tracker_(tracker),
          width_(movie_->naturalWidth()), height_(movie_->naturalHeight()), slots_(visits_.size()),
          builders_(std::min(4u, std::max(2u, plat::JobPool::processorCount()) - 1)) {
        // Frames that come again later: only those are worth keeping.
        std::unordered_map<uint32_t, size_t> last;
        for (size_t v = 0; v < visits_.size(); ++v)
            last[visits_[v]] = v;
        for (size_t v = 0; v < visits_.size(); ++v)
            slots_[v].visitedAgain = last[visits_[v]] > v;
        decoder_.start([this] { decodeLoop(); });
    }

    ~FramePipeline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        decoder_.requestStop();
        decoder_.join();   // hands over no more jobs
        builders_.wait();  // the jobs left see the stop and return
    }

    size_t size() const { return visits_.size(); }
    uint32_t indexOfVisit(size_t v) const { return visits_[v]; }

    // Waits for visit v (taken in increasing order) and hands it over.
    Item take(size_t v) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return slots_[v].state == Ready; });
        Item item = std::move(slots_[v].item);
        slots_[v] = Slot{};
        taken_ = v + 1;
        lock.unlock();
        changed_.notify_all();
        return item;
    }

private:
    static constexpr size_t kAhead = 12;
    // Empty, then Decoded (a frame to turn grey) or Reused (the grey image of an earlier visit
    // of the frame), then Building (a job owns it), then Ready; a frame that failed goes
    // straight to Ready.
    enum State { Empty, Decoded, Reused, Building, Ready };
    struct Slot {
        State state = Empty;
        bool visitedAgain = false;
        Item item;
        std::shared_ptr<const plat::Movie::DecodedFrame> frame;
    };
    // A grey image in its bordered buffer, kept for later visits of its frame.
    struct Grey {
        std::shared_ptr<plat::Bitmap> bitmap;  // null: it could not be made
        bool done = false;
    };

    size_t greyBytes() const {
        const size_t border = size_t(2 * tracker_.windowSide());
        return (size_t(width_) + border) * (size_t(height_) + border);
    }

    static std::string frameError(uint32_t index, const char* what) {
        return "Frame " + std::to_string(index) + " of the movie could not be " + what + ".";
    }

    // The worker: decodes the visits in order, at most kAhead beyond the one taken last, and
    // hands each to the pool.
    void decodeLoop() {
        for (size_t v = 0; v < visits_.size(); ++v) {
            const uint32_t index = visits_[v];
            bool reuse;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || v < taken_ + kAhead; });
                if (stop_)
                    return;
                reuse = kept_.count(index) != 0;
                // Decided here, in the order of the walk, so the plan of what is kept does not
                // depend on which job finishes first.
                if (!reuse && slots_[v].visitedAgain) {
                    const bool next = v + 1 < visits_.size() && visits_[v + 1] == index;
                    if (next || keptBytes_ + greyBytes() <= retainBytes_) {
                        kept_.emplace(index, Grey{});
                        if (!next)
                            keptBytes_ += greyBytes();
                    }
                }
            }
            Item item;
            item.index = index;
            std::shared_ptr<const plat::Movie::DecodedFrame> frame;
            if (!reuse) {
                try {
                    frame = movie_->decodedFrameAtIndex(index);
                } catch (const std::exception& e) {
                    plat::log("Tracking: decoding frame %u failed: %s", unsigned(index), e.what());
                }
                if (!frame)
                    item.error = frameError(index, "decoded");
            }
            const bool failed = !item.error.empty();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slots_[v].item = std::move(item);
                slots_[v].frame = std::move(frame);
                slots_[v].state = failed ? Ready : reuse ? Reused : Decoded;
                if (failed)
                    if (auto it = kept_.find(index); it != kept_.end() && !it->second.done)
                        it->second.done = true;  // later visits fail too, without waiting
            }
            changed_.notify_all();
            if (!failed)
                builders_.submit([this, v] { build(v); });
        }
    }

    // A job: the grey image and pyramid of visit v.
    void build(size_t v) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
            slots_[v].state = Building;
        }
        // Building owns the slot's frame, grey image and pyramid: nobody else touches them.
        Slot& slot = slots_[v];
        Item& item = slot.item;
        bool borderFilled = false;
        std::shared_ptr<QVImageTracker::Pyramid> pyramid;
        try {
            if (slot.frame) {
                item.grey = makeGrey(*slot.frame);
                slot.frame.reset();
                if (!item.grey)
                    item.error = frameError(item.index, "converted");
            } else {
                // The earlier visit was handed to the pool before this one and is being built
                // or was: wait for its grey image, border filled.
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || kept_.at(item.index).done; });
                if (stop_)
                    return;
                item.grey = kept_.at(item.index).bitmap;
                borderFilled = true;
                if (!item.grey)
                    item.error = frameError(item.index, "converted");
            }
            if (item.grey)
                pyramid = pyramidOf(*item.grey, borderFilled);
        } catch (const std::exception& e) {
            plat::log("Tracking: preparing frame %u failed: %s", unsigned(item.index), e.what());
            item.error = frameError(item.index, "converted");
            item.grey.reset();
            pyramid.reset();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            item.pyramid = std::move(pyramid);
            slot.state = Ready;
            // Kept for later visits once its border is filled: from here on it is only read.
            if (!borderFilled)
                if (auto it = kept_.find(item.index); it != kept_.end() && !it->second.done)
                    it->second = Grey{item.grey, true};
        }
        changed_.notify_all();
    }

    // The pyramid of a grey image made by makeGrey, a view inside its bordered buffer: the
    // pyramid's level 0 is that view, found there with its border.
    std::shared_ptr<QVImageTracker::Pyramid> pyramidOf(const plat::Bitmap& grey, bool borderFilled) {
        std::shared_ptr<QVImageTracker::Pyramid> pyramid = recycledPyramid();
        const int b = tracker_.windowSide();
        const size_t step = grey.bytesPerRow();
        cv::Mat whole(grey.pixelsHigh() + 2 * b, grey.pixelsWide() + 2 * b, CV_8UC1,
                      const_cast<uint8_t*>(grey.bitmapData()) - size_t(b) * step - size_t(b), step);
        tracker_.buildPyramid(whole(cv::Rect(b, b, grey.pixelsWide(), grey.pixelsHigh())), *pyramid, borderFilled);
        return pyramid;
    }

    // The grey image of a decoded frame inside a new bordered buffer; null when it cannot be
    // converted.
    std::shared_ptr<plat::Bitmap> makeGrey(const plat::Movie::DecodedFrame& frame) const {
        auto storage = std::make_shared<cv::Mat>();
        cv::Mat view = tracker_.borderedImage(width_, height_, *storage);
        if (!greyOfDecodedFrame(frame, view.data, view.step))
            return nullptr;
        return plat::Bitmap::wrap(view.data, plat::BitmapLayout::grey8(width_, height_, view.step), storage);
    }

    // A pyramid nobody uses any more (its smaller levels' buffers are reused: fresh memory
    // costs a page fault per page), or a new one.
    std::shared_ptr<QVImageTracker::Pyramid> recycledPyramid() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& p : pool_)
            if (p.use_count() == 1)
                return p;
        pool_.push_back(std::make_shared<QVImageTracker::Pyramid>());
        return pool_.back();
    }

    // --- set at construction
    const std::shared_ptr<plat::Movie> movie_;
    const std::vector<uint32_t> visits_;
    const size_t retainBytes_;
    const QVImageTracker tracker_;
    const int width_, height_;
    // --- guarded by mutex_ (a slot in state Building belongs to the job building it)
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    size_t taken_ = 0;  // visits handed to the main thread
    bool stop_ = false;
    std::vector<std::shared_ptr<QVImageTracker::Pyramid>> pool_;  // every pyramid made
    // Grey images kept for later visits, by frame index (entries are made when the earlier
    // visit is decoded, filled when its grey image is made); their bytes within retainBytes_.
    std::unordered_map<uint32_t, Grey> kept_;
    size_t keptBytes_ = 0;
    // --- the threads (joined by the destructor, before the members above go)
    plat::JobPool builders_;
    plat::CancellableWorker decoder_;
};

void MCMovieTracker::FramePipelineDeleter::operator()(FramePipeline* pipeline) const { delete pipeline; }


bool MCMovieTracker::startTracking() {
    if (isTracking_)
        return false;
    // A worker past its end step has nothing left to ask of this thread: joining it returns at
    // once.
    worker_.join();
    isTracking_ = true;
    worker_.clearStopRequest();
    worker_.start([this] { trackProbes(); });
    return true;
}

void MCMovieTracker::trackProbes() {
    MCTrackingStatus status = MCTrackingSucceeded;
    bool more = false;
    steps_.call([&] {
        status = initTracking();
        more = trackData_.nextFrameOK;
    });
    while (status == MCTrackingSucceeded && more && !worker_.stopRequested())
        steps_.call([&] {
            status = stepTracking();
            more = trackData_.nextFrameOK;
        });
    if (status == MCTrackingSucceeded && more)
        status = MCTrackingStopped;
    steps_.call([&] { terminateTracking(status); });
}

MCTrackingStatus MCMovieTracker::fail(const std::string& message) {
    trackData_.nextFrameOK = false;
    trackingError_ = message;
    plat::log("Tracking failed: %s", message.c_str());
    return MCTrackingFailed;
}

MCTrackingStatus MCMovieTracker::initTracking() {
    trackingError_.clear();
    trackData_ = TrackData{};
    isTracking_ = true;
    auto timebase = movieParser_ ? movieParser_->movieTimebase() : nullptr;
    if (!movieParser_ || !movieParser_->movie() || !timebase || timebase->timeCount() == 0) {
        trackingError_ = "There is no movie to track.";
        return MCTrackingNoMovie;
    }
    for (const auto& probe : probes_)
        if (probe->recordCount() != timebase->timeCount())
            return fail("The probes do not describe the frames of this movie.");
    try {
        imageTracker_ = std::make_unique<QVImageTracker>();
        trackData_.forward = true;
        trackData_.nextFrameOK = true;
        movieParser_->gotoBeginning();
        trackData_.previousTime = movieParser_->currentTime();
        trackData_.forwardZone = computeForwardInvalidZone();
        trackData_.backwardZone = computeBackwardInvalidZone();
        const std::vector<EXTimeValue> times = timebase->getTimes();
        for (EXTimeValue t : times) {
            if (trackData_.forwardZone->valueAtTime(t))
                ++trackData_.n;
            if (dualWay_ && trackData_.backwardZone->valueAtTime(t))
                ++trackData_.n;
        }
        // The frames the steps will load, in the order of the walk (the first frame's picture
        // first: it is the starting image).  A step works where its zone holds at its frame or
        // at the next frame in the direction of travel.
        const uint32_t count = uint32_t(times.size());
        std::vector<uint32_t> visits{0};
        for (uint32_t k = 0; k < count; ++k)
            if (trackData_.forwardZone->valueAtTime(times[k]) ||
                (k + 1 < count && trackData_.forwardZone->valueAtTime(times[k + 1])))
                visits.push_back(k);
        if (dualWay_)
            for (uint32_t k = count; k-- > 0;)
                if (trackData_.backwardZone->valueAtTime(times[k]) ||
                    (k > 0 && trackData_.backwardZone->valueAtTime(times[k - 1])))
                    visits.push_back(k);
        pipeline_.reset(new FramePipeline(movieParser_->movie(), std::move(visits), dualWay_ ? greyCacheBytes_ : 0,
                                          *imageTracker_));
        nextVisit_ = 0;
        FramePipeline::Item first = pipeline_->take(nextVisit_++);
        if (!first.error.empty())
            return fail(first.error);
        currentLum_ = std::move(first.grey);
        currentLumSerial_ = ++lumSerial_;
        currentLumIndex_ = 0;
        currentPyramid_ = {currentLumSerial_, std::move(first.pyramid)};
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return MCTrackingSucceeded;
}

MCTrackingStatus MCMovieTracker::stepTracking() {
    try {
        return runStep();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

MCTrackingStatus MCMovieTracker::runStep() {
    auto timebase = movieParser_->movieTimebase();
    if (!timebase || !trackData_.forwardZone || !trackData_.backwardZone) {
        trackData_.nextFrameOK = false;
        trackingError_ = "There is no movie to track.";
        return MCTrackingNoMovie;
    }
    const EXTimeValue now = movieParser_->currentTime();
    const EXTimedBoolean& zone = trackData_.forward ? *trackData_.forwardZone : *trackData_.backwardZone;
    // Look one frame ahead: the frame just before a zone is loaded too, so the zone's first
    // frame is tracked from it.
    EXTimeValue neighbour;
    bool hasNeighbour = trackData_.forward ? timebase->getTime_after(neighbour, now)
                                           : timebase->getTime_before(neighbour, now);
    if (zone.valueAtTime(now) || (hasNeighbour && zone.valueAtTime(neighbour)))
        trackPointsAtCurrentFrame();
    if (trackData_.k % kProgressEvery == 0)
        postProgress();
    ++trackData_.k;
    trackData_.previousTime = movieParser_->currentTime();
    if (trackData_.forward) {
        // At the last frame the parser stays put; with two-way tracking the next step visits
        // that frame again, backward.
        if (!movieParser_->stepForward()) {
            if (dualWay_)
                trackData_.forward = false;
            else
                trackData_.nextFrameOK = false;
        }
    } else if (!movieParser_->stepBackward()) {
        trackData_.nextFrameOK = false;
    }
    return MCTrackingSucceeded;
}

void MCMovieTracker::trackPointsAtCurrentFrame() {
    const EXTimeValue now = movieParser_->currentTime();
    const bool forward = trackData_.forward;
    const uint32_t index = movieParser_->movieTimebase()->indexOfTime(now);
    std::swap(previousLum_, currentLum_);
    std::swap(previousLumSerial_, currentLumSerial_);
    std::swap(previousPyramid_, currentPyramid_);
    currentLumSerial_ = ++lumSerial_;
    // The picture of a frame visited again (the first frame, the turn at the last one) does
    // not change.  Every run does this by design, so it is counted, not logged.
    if (index == currentLumIndex_ && previousLum_) ++trackData_.dup;
    currentLumIndex_ = index;
    if (pipeline_ && (nextVisit_ >= pipeline_->size() || pipeline_->indexOfVisit(nextVisit_) != index))
        pipeline_.reset();  // somebody moved the frame source: load frames here from now on
    if (pipeline_) {
        FramePipeline::Item item = pipeline_->take(nextVisit_++);
        if (!item.error.empty())
            EXException::raise(NSInternalInconsistencyException, item.error);
        currentLum_ = std::move(item.grey);
        currentPyramid_ = {currentLumSerial_, std::move(item.pyramid)};
    } else {
        movieParser_->updateCurrentFrame();
        plat::PixelBufferRef frame = movieParser_->currentPixelBuffer();
        if (!frame)
            EXException::raise(NSInternalInconsistencyException, "no picture for the frame being tracked");
        // The old image is overwritten only when nobody else holds it.
        std::shared_ptr<plat::Bitmap> reuse = currentLum_.use_count() == 1 ? std::move(currentLum_) : nullptr;
        currentLum_ = greyImage(*frame, std::move(reuse));
        if (!currentLum_)
            EXException::raise(NSInternalInconsistencyException, "no grey image for the frame being tracked");
    }

    std::vector<cv::Point2f> src, dst;
    std::vector<MCMovieProbe*> tracked;
    for (const auto& probe : probes_) {
        const auto& probeZone = forward ? probe->forwardInvalidZone() : probe->backwardInvalidZone();
        if (!probeZone->valueAtTime(now) || probe->isReferencePositionAtTime(now))
            continue;
        const EXTimeValue from = trackData_.previousTime;
        if (!probe->isReferencePositionAtTime(from) && !probe->isTrackedPositionAtTime(from, forward)) {
            plat::log("probeNeedsTracking and previous track not available");
            continue;
        }
        MCPoint p = probe->trackedPositionAtTime(from, forward);
        src.emplace_back(p.x, p.y);
        tracked.push_back(probe.get());
    }
    if (!tracked.empty()) {
        if (previousLum_->pixelsWide() != currentLum_->pixelsWide() ||
            previousLum_->pixelsHigh() != currentLum_->pixelsHigh())
            EXException::raise(NSInvalidArgumentException, "images must be non-empty 8-bit grey of one size");
        preparePyramid(previousPyramid_, *previousLum_, previousLumSerial_);
        preparePyramid(currentPyramid_, *currentLum_, currentLumSerial_);
        // The status is not consulted: a lost point keeps the tracker's last estimate.
        const float top = float(currentLum_->pixelsHigh()) - 1.0f;  // picture y up <-> image rows
        for (cv::Point2f& p : src)
            p.y = top - p.y;
        if (!trackWorkspace_)
            trackWorkspace_ = std::make_unique<QVImageTracker::Workspace>();
        dst.resize(src.size());
        imageTracker_->trackSrcPoints(src.data(), dst.data(), nullptr, uint32_t(src.size()), *previousPyramid_.levels,
                                      *currentPyramid_.levels, false, *trackWorkspace_);
        for (cv::Point2f& p : dst)
            p.y = top - p.y;
        const float maxX = float(currentLum_->pixelsWide()) - kBorder;
        const float maxY = float(currentLum_->pixelsHigh()) - kBorder;
        for (size_t i = 0; i < tracked.size(); ++i) {
            MCPoint p{std::min(std::max(kBorder, dst[i].x), maxX), std::min(std::max(kBorder, dst[i].y), maxY)};
            tracked[i]->setTrackedPosition_atTime(p, now, forward);
            if (forward)
                tracked[i]->validateForwardTime(now);
            else
                tracked[i]->validateBackwardTime(now);
        }
        owner_->trackerProbesMoved(nullptr);
    }
    ++trackData_.t;
}

void MCMovieTracker::preparePyramid(Pyramid& pyramid, const plat::Bitmap& grey, uint64_t serial) const {
    if (pyramid.serial == serial && pyramid.levels)
        return;
    if (!pyramid.levels || pyramid.levels.use_count() > 1)
        pyramid.levels = std::make_shared<QVImageTracker::Pyramid>();
    cv::Mat image(grey.pixelsHigh(), grey.pixelsWide(), CV_8UC1, const_cast<uint8_t*>(grey.bitmapData()),
                  grey.bytesPerRow());
    imageTracker_->buildPyramid(image, *pyramid.levels);
    pyramid.serial = serial;
}

void MCMovieTracker::postProgress() {
    QPointer<MCMovieTracker> self(this);
    plat::MainThread::post([self] {
        if (!self)
            return;
        // t and n as they are when this runs; 0 when nothing was marked.
        const TrackData& d = self->trackData_;
        double progress = d.n > 0 ? std::min(1.0, double(d.t) / double(d.n)) : 0.0;
        self->owner_->trackerProgress(progress);
        emit self->trackingProgress(progress);
    });
}

void MCMovieTracker::terminateTracking(MCTrackingStatus status) {
    trackingStatus_ = status;
    if (auto* d = dynamic_cast<MCMovieTrackerDelegate*>(delegate_)) {
        d->trackerDidFinishTracking(this);
    } else if (delegate_) {
        const QMetaObject* meta = delegate_->metaObject();
        if (meta->indexOfMethod(QMetaObject::normalizedSignature("trackerDidFinishTracking(MCMovieTracker*)")) >= 0)
            QMetaObject::invokeMethod(delegate_, "trackerDidFinishTracking", Qt::DirectConnection,
                                      Q_ARG(MCMovieTracker*, this));
    }
    trackData_.forwardZone.reset();
    trackData_.backwardZone.reset();
    imageTracker_.reset();
    pipeline_.reset();
    trackWorkspace_.reset();
    isTracking_ = false;
    // A stop asked for before the first step counts; once the run has ended it is used up.
    worker_.clearStopRequest();
    emit trackingFinished(int(status));
}
