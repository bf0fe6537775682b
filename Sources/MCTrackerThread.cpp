// The tracking run of MCMovieTracker: the worker's loop and its three main-thread steps.
#include "Sources/MCMovieTracker.h"

#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "QuilVision/QVImageTracker.h"
#include "Sources/MCDocument.h"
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
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

// Probes are kept this many pixels inside the picture, so the point tracker's search window
// (10 pixels around the point) stays on the picture.
constexpr float kBorder = 10.0f;
// The point tracker's settings (those of QVImageTracker): pyramid levels 0 to 3, at most 20
// iterations or a step below 0.03 pixels, a square window of 2 x windowSize + 1 pixels.  The
// tracker calls OpenCV with pyramids it builds once per visited frame: each frame's pyramid
// serves as the destination of one step and the source of the next, which halves the work of
// tracking a whole movie.
constexpr int kPyramidLevels = 3;
// Progress reaches the document every this many steps.
constexpr int kProgressEvery = 15;

// The 8-bit grey image of an ARGB frame, (30 R + 59 G + 11 B) / 100 in integers, rows of
// exactly width bytes, the buffer's first row first.  Reuses `into` when it has the frame's
// size.  Null for a frame that is not ARGB or when memory runs out.
std::shared_ptr<plat::Bitmap> luminance(const plat::PixelBuffer& frame, std::shared_ptr<plat::Bitmap> into) {
    if (frame.pixelFormat() != plat::kPixelFormat32ARGB)
        return nullptr;
    int w = frame.width(), h = frame.height();
    if (!into || into->pixelsWide() != w || into->pixelsHigh() != h || into->bytesPerRow() != size_t(w))
        into = plat::Bitmap::create(plat::BitmapLayout::grey8(w, h, size_t(w)));
    if (!into)
        return nullptr;
    plat::Bitmap* out = into.get();
    cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uint8_t* s = frame.row(y);
            uint8_t* d = out->row(y);
            // Whole pixels as 32-bit words (bytes A, R, G, B from the lowest), and x / 100 as
            // (x * 5243) >> 19, exact for every x up to 255 x 100: the loop vectorises.
            for (int x = 0; x < w; ++x) {
                uint32_t px;
                std::memcpy(&px, s + 4 * size_t(x), 4);
                uint32_t sum = 30u * ((px >> 8) & 255u) + 59u * ((px >> 16) & 255u) + 11u * (px >> 24);
                d[x] = uint8_t((sum * 5243u) >> 19);
            }
        }
    }, 8);  // a few bands of rows: one task per row costs more than the row
    return into;
}


}  // namespace

// The grey images and point-tracking pyramids of a run's visits, prepared ahead of the steps.
// The walk of a run is known when it starts (the zones are fixed then), so the list of frames
// whose pictures the steps will need is too.  One thread decodes them in that order (the
// movie reader is shared and locks itself); three threads turn them into grey images and
// build the pyramids; the main thread takes the results in order.  At most kAhead visits are
// prepared beyond the one taken last, and grey images of the forward pass are kept (within a
// byte budget) for the backward pass, which then decodes nothing.
class MCMovieTracker::FramePipeline {
public:
    struct Item {
        uint32_t index = 0;
        std::shared_ptr<plat::Bitmap> grey;
        std::shared_ptr<std::vector<cv::Mat>> pyramid;
        std::string error;  // non-empty: the frame could not be decoded
    };

    FramePipeline(std::shared_ptr<plat::Movie> movie, std::vector<uint32_t> visits, size_t retainBytes,
                  int window)
        : movie_(std::move(movie)), visits_(std::move(visits)), retainBytes_(retainBytes), window_(window),
          slots_(visits_.size()) {
        threads_.emplace_back([this] { decodeLoop(); });
        for (int i = 0; i < kPyramidThreads; ++i)
            threads_.emplace_back([this] { pyramidLoop(); });
    }

    ~FramePipeline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_)
            t.join();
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
    static constexpr size_t kAhead = 6;
    static constexpr int kPyramidThreads = 3;
    // Empty, then Decoded (a picture to turn grey) or Grey (a kept grey image), then Building
    // (a pyramid thread owns it), then Ready; a frame that failed goes straight to Ready.
    enum State { Empty, Decoded, Grey, Building, Ready };
    struct Slot {
        State state = Empty;
        Item item;
        plat::PixelBufferRef frame;
    };

    void decodeLoop() {
        plat::PixelBufferRef last;
        for (size_t v = 0; v < visits_.size(); ++v) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || v < taken_ + kAhead; });
                if (stop_)
                    return;
            }
            Item item;
            item.index = visits_[v];
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (auto found = kept_.find(item.index); found != kept_.end())
                    item.grey = found->second;
            }
            plat::PixelBufferRef frame;
            if (!item.grey) {
                // A frame visited twice in a row (the turn at the last frame) is not decoded again.
                frame = v > 0 && visits_[v - 1] == item.index && last ? last : movie_->frameAtIndex(item.index);
                if (!frame)
                    item.error = "Frame " + std::to_string(item.index) + " of the movie could not be decoded.";
            }
            last = frame;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slots_[v].item = std::move(item);
                slots_[v].frame = std::move(frame);
                slots_[v].state = !slots_[v].item.error.empty() ? Ready : slots_[v].frame ? Decoded : Grey;
            }
            changed_.notify_all();
        }
    }

    void pyramidLoop() {
        for (;;) {
            size_t v;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] {
                    while (nextBuild_ < slots_.size() && slots_[nextBuild_].state == Ready)
                        ++nextBuild_;  // nothing to build for a frame that failed
                    return stop_ || nextBuild_ >= slots_.size() || slots_[nextBuild_].state == Decoded ||
                           slots_[nextBuild_].state == Grey;
                });
                if (stop_ || nextBuild_ >= slots_.size())
                    return;
                v = nextBuild_++;
                slots_[v].state = Building;
            }
            // Building owns the slot's picture, grey image and pyramid: nobody else touches them.
            Slot& slot = slots_[v];
            Item& item = slot.item;
            if (slot.frame) {
                item.grey = luminance(*slot.frame, nullptr);
                slot.frame.reset();
                if (!item.grey)
                    item.error = "Frame " + std::to_string(item.index) + " of the movie is not an ARGB picture.";
            }
            std::shared_ptr<std::vector<cv::Mat>> pyramid;
            if (item.grey) {
                pyramid = recycledPyramid();
                const plat::Bitmap& grey = *item.grey;
                cv::Mat image(grey.pixelsHigh(), grey.pixelsWide(), CV_8UC1, const_cast<uint8_t*>(grey.bitmapData()),
                              grey.bytesPerRow());
                cv::buildOpticalFlowPyramid(image, *pyramid, cv::Size(window_, window_), kPyramidLevels, true);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                item.pyramid = std::move(pyramid);
                if (item.grey && !kept_.count(item.index) && keptBytes_ + item.grey->dataSize() <= retainBytes_) {
                    kept_.emplace(item.index, item.grey);
                    keptBytes_ += item.grey->dataSize();
                }
                slot.state = Ready;
            }
            changed_.notify_all();
        }
    }

    // A pyramid nobody uses any more (its buffers are reused: a 1080p pyramid with derivatives
    // is about 13 MB, and fresh memory costs a page fault per page), or a new one.
    std::shared_ptr<std::vector<cv::Mat>> recycledPyramid() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& p : pool_)
            if (p.use_count() == 1) {
                auto out = p;
                return out;
            }
        pool_.push_back(std::make_shared<std::vector<cv::Mat>>());
        return pool_.back();
    }

    // --- set at construction
    const std::shared_ptr<plat::Movie> movie_;
    const std::vector<uint32_t> visits_;
    const size_t retainBytes_;
    const int window_;
    // --- guarded by mutex_ (a slot in state Building belongs to the thread building it)
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    size_t taken_ = 0;      // visits handed to the main thread
    size_t nextBuild_ = 0;  // first visit whose pyramid nobody has claimed
    bool stop_ = false;
    std::vector<std::shared_ptr<std::vector<cv::Mat>>> pool_;  // every pyramid made
    // Grey images of earlier visits by frame index, within retainBytes_.
    std::unordered_map<uint32_t, std::shared_ptr<plat::Bitmap>> kept_;
    size_t keptBytes_ = 0;
    std::vector<std::thread> threads_;
};

void MCMovieTracker::FramePipelineDeleter::operator()(FramePipeline* pipeline) const { delete pipeline; }


bool MCMovieTracker::startTracking() {
    if (isTracking_)
        return false;
    // A finished worker has nothing left to ask of this thread: joining it returns at once.
    if (worker_.joinable())
        worker_.join();
    isTracking_ = true;
    shouldStopTracking_ = false;
    workerRunning_ = true;
    worker_ = std::jthread([this] {
        trackProbes();
        workerRunning_ = false;
    });
    return true;
}

void MCMovieTracker::trackProbes() {
    MCTrackingStatus status = MCTrackingSucceeded;
    bool more = false;
    plat::MainThread::runSync([&] {
        status = initTracking();
        more = trackData_.nextFrameOK;
    });
    while (status == MCTrackingSucceeded && more && !shouldStopTracking_.load())
        plat::MainThread::runSync([&] {
            status = stepTracking();
            more = trackData_.nextFrameOK;
        });
    if (status == MCTrackingSucceeded && more)
        status = MCTrackingStopped;
    plat::MainThread::runSync([&] { terminateTracking(status); });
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
                                          int(2 * imageTracker_->windowSize() + 1)));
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
    // not change.
    if (index == currentLumIndex_ && previousLum_) {
        plat::log("Duplicate image nr%d, time=%lld", trackData_.dup, (long long)now.timeValue);
        ++trackData_.dup;
    }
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
        currentLum_ = luminance(*frame, std::move(reuse));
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
        std::vector<uchar> found;
        const int window = int(2 * imageTracker_->windowSize() + 1);
        cv::calcOpticalFlowPyrLK(*previousPyramid_.levels, *currentPyramid_.levels, src, dst, found, cv::noArray(),
                                 cv::Size(window, window), kPyramidLevels,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, double(0.03f)));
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
        if (document_)
            emit document_->MCProbeMovedNotification(nullptr);
    }
    ++trackData_.t;
}

void MCMovieTracker::preparePyramid(Pyramid& pyramid, const plat::Bitmap& grey, uint64_t serial) const {
    if (pyramid.serial == serial && pyramid.levels)
        return;
    if (!pyramid.levels || pyramid.levels.use_count() > 1)
        pyramid.levels = std::make_shared<std::vector<cv::Mat>>();
    cv::Mat image(grey.pixelsHigh(), grey.pixelsWide(), CV_8UC1, const_cast<uint8_t*>(grey.bitmapData()),
                  grey.bytesPerRow());
    const int window = int(2 * imageTracker_->windowSize() + 1);
    cv::buildOpticalFlowPyramid(image, *pyramid.levels, cv::Size(window, window), kPyramidLevels, true);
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
        if (self->document_)
            self->document_->setProgress(progress);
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
    isTracking_ = false;
    // A stop asked for before the first step counts; once the run has ended it is used up.
    shouldStopTracking_ = false;
    emit trackingFinished(int(status));
}
