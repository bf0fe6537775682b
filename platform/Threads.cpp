#include "platform/Threads.h"

#include "platform/Log.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace plat {

namespace {

void runLogged(const std::function<void()>& fn, const char* what) {
    try {
        fn();
    } catch (const std::exception& e) {
        plat::log("%s failed: %s", what, e.what());
    } catch (...) {
        plat::log("%s failed with an unknown exception", what);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CancellableWorker

CancellableWorker::~CancellableWorker() {
    requestStop();
    join();
}

bool CancellableWorker::start(std::function<void()> body) {
    if (running_.load())
        return false;
    join();  // a finished run: returns at once
    running_.store(true);
    thread_ = std::thread([this, body = std::move(body)] {
        runLogged(body, "worker");
        running_.store(false);
    });
    return true;
}

void CancellableWorker::join() {
    if (thread_.joinable())
        thread_.join();
}

// ---------------------------------------------------------------------------------------------
// JobPool

unsigned JobPool::processorCount() { return std::max(1u, std::thread::hardware_concurrency()); }

JobPool::JobPool(unsigned threads, size_t maxInFlight) : maxInFlight_(maxInFlight) {
    threads = std::max(1u, threads);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { loop(); });
}

JobPool::~JobPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void JobPool::submit(std::function<void()> job) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (maxInFlight_ > 0)
            changed_.wait(lock, [&] { return inFlight_ < maxInFlight_; });
        ++inFlight_;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void JobPool::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return inFlight_ == 0; });
}

void JobPool::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        runLogged(job, "job");
        job = nullptr;  // what the job holds goes before it counts as finished
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --inFlight_;
        }
        changed_.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// The shared pool and what runs on it

JobPool& sharedPool() {
    static JobPool* pool = new JobPool(JobPool::processorCount());  // threads live until exit
    return *pool;
}

namespace {

// One parallelFor: pieces are claimed by number from `next`; helpers that start after the last
// piece was claimed return at once without touching the body (the caller may be gone).
struct Loop {
    size_t begin = 0, size = 0, pieces = 0;
    const std::function<void(size_t, size_t)>* body = nullptr;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable changed;
    size_t done = 0;  // pieces finished (guarded by mutex)
    std::exception_ptr error;  // the first piece's exception (guarded by mutex)

    // Runs pieces until none is left; true when it ran the last one to finish.
    void work() {
        for (size_t i; (i = next.fetch_add(1)) < pieces;) {
            std::exception_ptr thrown;
            if (!failed.load()) {
                try {
                    (*body)(begin + size * i / pieces, begin + size * (i + 1) / pieces);
                } catch (...) {
                    thrown = std::current_exception();
                    failed.store(true);
                }
            }
            bool all;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (thrown && !error) error = thrown;
                all = ++done == pieces;
            }
            if (all) changed.notify_all();
        }
    }
};

}  // namespace

void parallelFor(size_t begin, size_t end, const std::function<void(size_t, size_t)>& body, size_t grain) {
    if (end <= begin) return;
    const size_t size = end - begin;
    JobPool& pool = sharedPool();
    const size_t threads = pool.threadCount() + 1;
    // A few pieces per thread evens out pieces of unequal cost.
    const size_t pieces = std::min(size / std::max<size_t>(grain, 1), 4 * threads);
    if (pieces <= 1) {
        body(begin, end);
        return;
    }
    auto loop = std::make_shared<Loop>();
    loop->begin = begin;
    loop->size = size;
    loop->pieces = pieces;
    loop->body = &body;
    for (size_t i = 1; i < std::min(pieces, threads); ++i) pool.submit([loop] { loop->work(); });
    loop->work();
    std::unique_lock<std::mutex> lock(loop->mutex);
    loop->changed.wait(lock, [&] { return loop->done == loop->pieces; });
    if (loop->error) std::rethrow_exception(loop->error);
}

void TaskGroup::run(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
    }
    sharedPool().submit([this, job = std::move(job)]() mutable {
        runLogged(job, "task");
        job = nullptr;  // what the job holds goes before it counts as finished
        std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) finished_.notify_all();
    });
}

void TaskGroup::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace plat
