#include "platform/Threads.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <semaphore>
#include <stdexcept>

namespace {

// Waits for `done` by polling (a state, with a generous limit for a loaded machine).
template <class F>
bool eventually(F&& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// Never more jobs in flight than the bound, the submitter held back until there is room, every
// job run once; wait() returns only when all have finished.
TEST(JobPool, BoundsTheJobsInFlightAndWaitsForAll) {
    for (size_t bound : {size_t(1), size_t(3)}) {
        SCOPED_TRACE(bound);
        plat::JobPool pool(4, bound);
        EXPECT_EQ(pool.threadCount(), 4u);
        std::atomic<int> running{0}, most{0}, finished{0};
        std::counting_semaphore<> gate(0);
        std::atomic<int> submitted{0};
        std::jthread submitter([&] {
            for (int i = 0; i < 12; ++i) {
                pool.submit([&] {
                    const int now = ++running;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                    gate.acquire();
                    --running;
                    ++finished;
                });
                ++submitted;
            }
        });
        // The submitter stops at the bound while the jobs are held at the gate.
        ASSERT_TRUE(eventually([&] { return running.load() == int(bound) && submitted.load() == int(bound); }));
        gate.release(12);
        submitter.join();
        pool.wait();
        EXPECT_EQ(finished.load(), 12);
        EXPECT_LE(most.load(), int(bound));
    }
    // A job that throws is logged; the pool goes on and counts it finished.
    plat::JobPool pool(2, 1);
    std::atomic<int> ran{0};
    pool.submit([] { throw std::runtime_error("job failed"); });
    pool.submit([&] { ++ran; });
    pool.wait();
    EXPECT_EQ(ran.load(), 1);
}

// Jobs are taken in submission order; the pool's end runs what is queued.
TEST(JobPool, TakesJobsInOrderAndRunsTheQueueBeforeItEnds) {
    std::vector<int> order;
    {
        plat::JobPool serial(1);
        for (int i = 0; i < 50; ++i) serial.submit([&order, i] { order.push_back(i); });
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(CancellableWorker, StopsOnRequestRestartsAndJoinsWhenDestroyed) {
    plat::CancellableWorker worker;
    EXPECT_FALSE(worker.isRunning());
    std::atomic<int> steps{0};
    std::binary_semaphore started(0);
    auto body = [&] {
        started.release();
        while (!worker.stopRequested()) ++steps;
    };
    ASSERT_TRUE(worker.start(body));
    started.acquire();
    EXPECT_TRUE(worker.isRunning());
    EXPECT_FALSE(worker.start([] {}));  // one body at a time
    worker.requestStop();
    worker.join();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_TRUE(worker.stopRequested());  // kept until cleared
    // A request made before the start counts; cleared, the body runs until asked again.
    steps = 0;
    ASSERT_TRUE(worker.start(body));
    started.acquire();
    worker.join();
    EXPECT_EQ(steps.load(), 0);
    const int before = steps.load();
    worker.clearStopRequest();
    ASSERT_TRUE(worker.start(body));
    started.acquire();
    ASSERT_TRUE(eventually([&] { return steps.load() > before + 100; }));
    EXPECT_FALSE(worker.stopRequested());
    worker.requestStop();
    worker.join();

    // Destroyed while its body runs: asked to stop, and joined.
    std::atomic<bool> returned{false};
    {
        plat::CancellableWorker running;
        running.start([&] {
            started.release();
            while (!running.stopRequested()) std::this_thread::yield();
            returned = true;
        });
        started.acquire();
    }
    EXPECT_TRUE(returned.load());

    // A body that throws has it logged; the worker counts as finished.
    plat::CancellableWorker failing;
    failing.start([] { throw std::runtime_error("step failed"); });
    failing.join();
    EXPECT_FALSE(failing.isRunning());
}

// The worker's steps run on the main thread, through its event loop or, when the main thread
// waits for the worker, through serve().
TEST(MainThreadChannel, StepsRunOnTheMainThreadThroughTheLoopOrServe) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QThread* mainThread = QThread::currentThread();
    plat::MainThreadChannel channel;
    std::atomic<int> onMain{0};
    plat::CancellableWorker worker;
    worker.start([&] {
        for (int i = 0; i < 3; ++i)
            channel.call([&] {
                if (QThread::currentThread() == mainThread) ++onMain;
            });
    });
    while (worker.isRunning()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(onMain.load(), 3);

    // No event loop: the main thread serves the calls itself while it waits.
    worker.start([&] {
        for (int i = 0; i < 3; ++i)
            channel.call([&] {
                if (QThread::currentThread() == mainThread) ++onMain;
            });
    });
    while (worker.isRunning()) channel.serve(10);
    worker.join();
    EXPECT_EQ(onMain.load(), 6);
    // The hops the event loop was sent for find nothing left to do.
    QCoreApplication::processEvents();
    EXPECT_EQ(onMain.load(), 6);
}
