#include "platform/Threads.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <semaphore>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Waits for `done` by polling (a state, with a generous limit for a loaded machine).
template <class F>
bool eventually(F&& done) {
    const auto limit = std::chrono::steady_clock::now() + tarvix_test::kStateWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// Releases the gate's held jobs however the test ends: a failed check must not leave a pool
// whose end waits for jobs that wait for the gate.
struct GateOpener {
    std::counting_semaphore<>& gate;
    int permits;
    void open() { gate.release(std::exchange(permits, 0)); }
    ~GateOpener() { open(); }
};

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
        GateOpener opener{gate, 12};  // ends first: the submitter and the pool can end after it
        // The submitter stops at the bound while the jobs are held at the gate; a job or a
        // submission past the bound ends the wait at once.
        ASSERT_TRUE(eventually([&] {
            return (running.load() == int(bound) && submitted.load() == int(bound)) || running.load() > int(bound) ||
                   submitted.load() > int(bound);
        }));
        EXPECT_EQ(running.load(), int(bound));
        EXPECT_EQ(submitted.load(), int(bound));
        opener.open();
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

// Every index once, whatever the grain; loops inside the pool's own jobs, with every thread of
// the pool taken, still end (the callers run the pieces); a piece's exception reaches the
// caller after the other pieces.
TEST(ParallelFor, RunsEveryIndexOnceNestsOnABusyPoolAndHandsBackAnException) {
    for (size_t grain : {size_t(1), size_t(7), size_t(5000)}) {
        for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(1000)}) {
            std::vector<std::atomic<int>> seen(n);
            plat::parallelFor(10, 10 + n, [&](size_t from, size_t to) {
                EXPECT_LE(from, to);
                if (to - from < grain) {
                    EXPECT_EQ(to - from, n) << "a piece under the grain";
                }
                for (size_t i = from; i < to; ++i) ++seen[i - 10];
            }, grain);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i << " of " << n;
        }
    }
    // Every thread of the shared pool runs a loop of loops.
    const unsigned threads = plat::sharedPool().threadCount();
    std::atomic<int> total{0};
    std::atomic<unsigned> loopsDone{0};
    for (unsigned t = 0; t < threads; ++t)
        plat::sharedPool().submit([&] {
            plat::parallelFor(0, 20, [&](size_t a, size_t b) {
                for (size_t i = a; i < b; ++i)
                    plat::parallelFor(0, 50, [&](size_t c, size_t d) { total += int(d - c); });
            });
            ++loopsDone;
        });
    ASSERT_TRUE(eventually([&] { return loopsDone.load() == threads; }));
    EXPECT_EQ(total.load(), int(threads) * 20 * 50);

    std::atomic<int> ran{0};
    EXPECT_THROW(plat::parallelFor(0, 64, [&](size_t from, size_t) {
                     ++ran;
                     if (from == 0) throw std::runtime_error("piece failed");
                 }),
                 std::runtime_error);
    EXPECT_GE(ran.load(), 1);
    std::atomic<int> after{0};
    plat::parallelFor(0, 64, [&](size_t from, size_t to) { after += int(to - from); });
    EXPECT_EQ(after.load(), 64);
}

// A group's jobs run beside their owner (a job the owner waits for is not run by the owner),
// and wait() waits for the group's jobs only, not for other work on the pool.
TEST(TaskGroup, RunsBesideItsOwnerAndWaitsForItsOwnJobs) {
    if (plat::sharedPool().threadCount() < 2) GTEST_SKIP() << "one processor: no thread beside the one held at the gate";
    std::counting_semaphore<> gate(0);
    GateOpener opener{gate, 1};
    std::atomic<bool> otherDone{false};
    plat::sharedPool().submit([&] {
        gate.acquire();
        otherDone = true;
    });
    std::binary_semaphore produced(0), taken(0);
    std::atomic<int> finished{0};
    {
        plat::TaskGroup group;
        for (int i = 0; i < 3; ++i)
            group.run([&, i] {
                if (i == 0) {  // hands a value to its owner and waits for it to be taken
                    produced.release();
                    taken.acquire();
                }
                ++finished;
            });
        group.run([] { throw std::runtime_error("task failed"); });
        produced.acquire();
        taken.release();
        group.wait();
        EXPECT_EQ(finished.load(), 3);
        EXPECT_FALSE(otherDone.load());
        group.run([&] { ++finished; });
    }  // the end waits too
    EXPECT_EQ(finished.load(), 4);
    opener.open();
    EXPECT_TRUE(eventually([&] { return otherDone.load(); }));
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
