#include "platform/Threads.h"

#include "platform/Log.h"

#include <algorithm>
#include <exception>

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

}  // namespace plat
