// The ways work is handed to other threads, and results back to the main thread.  Every
// worker of the application is built from these three, each a short, fixed contract:
//
// - MainThreadChannel (MainThread.h): a worker's line to the main thread.  call() runs a step on
//   the main thread and waits for it; a main thread that must wait for that worker (its owner
//   being destroyed) serves the waiting steps with serve() instead of running its event loop.
//   For one-way hops (progress, an end block) MainThread::post.
// - CancellableWorker: one thread running one body, with a stop request the body reads between
//   its steps.  Starting again joins the finished run first; destroying it asks the body to stop
//   and joins it.  The owner clears the request when a new run begins (it may be set before
//   the thread starts, and then counts).
// - JobPool: a fixed set of threads taking jobs from one queue, in submission order, with an
//   optional bound on the jobs submitted and not yet finished (submit waits for room): work
//   in flight, and so memory, stays bounded however fast the submitter is.
// - sharedPool(): the process's pool of one thread per processor, for short computing work that
//   never waits for anything but its own pieces.  parallelFor splits a loop over it, the calling
//   thread taking pieces too; a TaskGroup runs a few jobs on it beside its owner and waits for
//   just those.
//
// Rules for all three: no exception crosses a thread (a body or a job that throws has it
// logged and dropped: return a status instead); a thread that waits for the main thread holds
// no lock the main thread needs; and the main thread never blocks on a worker that may be
// waiting for it, except through MainThreadChannel::serve.
//
// Threads that are not ours stay with their libraries: OpenCV's pool runs OpenCV's own functions
// (resizing, warps, blurs, corner detection, optical flow) and the short per-row loops that run
// many times a frame (filter images, grey and premultiplied bitmaps, corners, morph textures,
// the renderer's read-back), where its workers, which spin between loops, measured faster than
// the shared pool's, which sleep.  A loop that runs once a picture beside a decoder goes the
// other way (the movie reader's conversion parts and byte reordering, on the shared pool: its
// sleeping workers leave the processors to the decoder's threads, and a 1080p 4:2:2 reading
// measured as fast or faster than with OpenCV's pool).  FFmpeg's decoder and encoder threads,
// Mesa's renderer threads, OpenBLAS's under UMFPACK and Qt's own are theirs too.
#pragma once

#include "platform/MainThread.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <exception>
#include <thread>
#include <vector>

namespace plat {

class CancellableWorker {
public:
    CancellableWorker() = default;
    // Asks a running body to stop and joins it.
    ~CancellableWorker();
    CancellableWorker(const CancellableWorker&) = delete;
    CancellableWorker& operator=(const CancellableWorker&) = delete;

    // Runs `body` on a new thread, after joining a finished earlier run; the stop request is
    // left as it is.  False (and nothing happens) while an earlier body still runs.
    bool start(std::function<void()> body);
    // Any thread: the body sees it at its next check; it stays until cleared.
    void requestStop() { stop_.store(true); }
    bool stopRequested() const { return stop_.load(); }
    // Clears the stop request (the owner beginning a run, or having used it up).
    void clearStopRequest() { stop_.store(false); }
    // Whether a started body has not returned yet.
    bool isRunning() const { return running_.load(); }
    // Waits for the body to return (at once when none runs).  Never call it on the main thread
    // while the body may be waiting for the main thread.
    void join();

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class JobPool {
public:
    // `threads` threads (at least one); at most `maxInFlight` jobs submitted and not finished
    // (0: no bound).
    explicit JobPool(unsigned threads, size_t maxInFlight = 0);
    // Runs the jobs already queued, then joins the threads.
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // Queues a job; with a bound, first waits until fewer than that many are in flight.
    void submit(std::function<void()> job);
    // Waits until every job submitted so far has finished.
    void wait();
    unsigned threadCount() const { return unsigned(threads_.size()); }
    // The processors of the machine (at least one).
    static unsigned processorCount();

private:
    void loop();

    const size_t maxInFlight_;
    std::mutex mutex_;
    std::condition_variable wake_;     // a job queued, or quitting
    std::condition_variable changed_;  // a job finished
    std::deque<std::function<void()>> jobs_;
    size_t inFlight_ = 0;  // submitted and not finished
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

// The process's pool: one thread per processor, made at its first use and never ended.  Its jobs
// compute and never wait for another job or for the main thread (a job that did could hold
// every thread while the job it waits for is queued).
JobPool& sharedPool();

// Runs body(from, to) over pieces covering [begin, end), each piece at least `grain` long, on
// the calling thread and the shared pool's threads, and returns when every piece has run.  The
// caller runs pieces itself and never waits for a piece that no thread has started, so a loop
// inside a pool job, or inside another loop, cannot deadlock on a busy pool; with no thread free
// it runs the whole loop alone.  The pieces are the caller's work: the first exception a piece
// throws is thrown again on the calling thread once every started piece has finished (the
// pieces not started yet are skipped).
void parallelFor(size_t begin, size_t end, const std::function<void(size_t from, size_t to)>& body,
                 size_t grain = 1);

// Jobs run on the shared pool beside their owner, which waits for them (and only them) with
// wait() or at its destruction.  For a few long jobs that must run at once with the owner (one
// per sound channel, the owner taking what they make).  A job that throws has it logged and
// counts as finished.
class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { wait(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void run(std::function<void()> job);
    // Waits until every job run so far has finished.
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    size_t running_ = 0;  // run and not finished
};

}  // namespace plat
