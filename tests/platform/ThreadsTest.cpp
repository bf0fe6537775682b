#include "platform/Threads.h"

#include "EventWait.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using tarvix_test::blockingWait;
using tarvix_test::waitFor;

// Takes one of the semaphore's permits once there is one; false (the test failed) when none
// comes.
template <class Semaphore>
bool take(Semaphore& semaphore, const std::string& awaited, const std::source_location& where = std::source_location::current()) {
    return waitFor(awaited, [&] { return semaphore.try_acquire(); }, [] { return std::string("no permit"); }, tarvix_test::kStateWait, {},
                   where);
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
        ASSERT_TRUE(waitFor(
            "the submitter to stop at the bound",
            [&] {
                return (running.load() == int(bound) && submitted.load() == int(bound)) || running.load() > int(bound) ||
                       submitted.load() > int(bound);
            },
            [&] { return std::to_string(running.load()) + " jobs running, " + std::to_string(submitted.load()) + " submitted"; }));
        EXPECT_EQ(running.load(), int(bound));
        EXPECT_EQ(submitted.load(), int(bound));
        opener.open();
        blockingWait("the submitter to end", [&] { submitter.join(); });
        blockingWait("the pool's jobs to finish", [&] { pool.wait(); }, [&] { return std::to_string(finished.load()) + " of 12 finished"; });
        EXPECT_EQ(finished.load(), 12);
        EXPECT_LE(most.load(), int(bound));
    }
    // A job that throws is logged; the pool goes on and counts it finished.
    plat::JobPool pool(2, 1);
    std::atomic<int> ran{0};
    pool.submit([] { throw std::runtime_error("job failed"); });
    pool.submit([&] { ++ran; });
    blockingWait("the pool's jobs to finish", [&] { pool.wait(); });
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
    ASSERT_TRUE(waitFor("every pool thread's loop of loops to end", [&] { return loopsDone.load() == threads; },
                        [&] { return std::to_string(loopsDone.load()) + " of " + std::to_string(threads) + " ended"; }));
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
    const auto count = [&] { return std::to_string(finished.load()) + " jobs finished"; };
    {
        std::optional<plat::TaskGroup> group(std::in_place);
        for (int i = 0; i < 3; ++i)
            group->run([&, i] {
                if (i == 0) {  // hands a value to its owner and waits for it to be taken
                    produced.release();
                    taken.acquire();
                }
                ++finished;
            });
        group->run([] { throw std::runtime_error("task failed"); });
        EXPECT_TRUE(take(produced, "the job's value"));  // taken or not, the job is let go
        taken.release();
        blockingWait("the group's jobs to finish", [&] { group->wait(); }, count);
        EXPECT_EQ(finished.load(), 3);
        EXPECT_FALSE(otherDone.load());
        group->run([&] { ++finished; });
        blockingWait("the group's end to wait for its job", [&] { group.reset(); }, count);  // the end waits too
    }
    EXPECT_EQ(finished.load(), 4);
    opener.open();
    EXPECT_TRUE(waitFor("the job held at the gate to end", [&] { return otherDone.load(); }, [] { return std::string("it still runs"); }));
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
    const auto join = [&](const std::source_location& where = std::source_location::current()) {
        blockingWait("the worker's body to end", [&] { worker.join(); }, [&] { return std::to_string(steps.load()) + " steps"; },
                     tarvix_test::kStateWait, where);
    };
    ASSERT_TRUE(worker.start(body));
    ASSERT_TRUE(take(started, "the body to start"));
    EXPECT_TRUE(worker.isRunning());
    EXPECT_FALSE(worker.start([] {}));  // one body at a time
    worker.requestStop();
    join();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_TRUE(worker.stopRequested());  // kept until cleared
    // A request made before the start counts; cleared, the body runs until asked again.
    steps = 0;
    ASSERT_TRUE(worker.start(body));
    ASSERT_TRUE(take(started, "the body to start"));
    join();
    EXPECT_EQ(steps.load(), 0);
    const int before = steps.load();
    worker.clearStopRequest();
    ASSERT_TRUE(worker.start(body));
    ASSERT_TRUE(take(started, "the body to start"));
    ASSERT_TRUE(waitFor("the body to take 100 steps", [&] { return steps.load() > before + 100; },
                        [&] { return std::to_string(steps.load() - before) + " steps"; }));
    EXPECT_FALSE(worker.stopRequested());
    worker.requestStop();
    join();

    // Destroyed while its body runs: asked to stop, and joined.
    std::atomic<bool> returned{false};
    {
        std::optional<plat::CancellableWorker> running(std::in_place);
        running->start([&] {
            started.release();
            while (!running->stopRequested()) std::this_thread::yield();
            returned = true;
        });
        ASSERT_TRUE(take(started, "the body to start"));
        blockingWait("the destroyed worker's body to end", [&] { running.reset(); });
    }
    EXPECT_TRUE(returned.load());

    // A body that throws has it logged; the worker counts as finished.
    plat::CancellableWorker failing;
    failing.start([] { throw std::runtime_error("step failed"); });
    blockingWait("the failing body to end", [&] { failing.join(); });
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
    const auto calls = [&] { return std::to_string(onMain.load()) + " calls run on the main thread"; };
    ASSERT_TRUE(tarvix_test::waitForEvents("the worker's calls to run through the event loop", [&] { return !worker.isRunning(); }, calls));
    EXPECT_EQ(onMain.load(), 3);

    // No event loop: the main thread serves the calls itself while it waits.
    worker.start([&] {
        for (int i = 0; i < 3; ++i)
            channel.call([&] {
                if (QThread::currentThread() == mainThread) ++onMain;
            });
    });
    ASSERT_TRUE(waitFor("the worker's calls to be served", [&] { return !worker.isRunning(); }, calls, tarvix_test::kStateWait,
                        [&] { channel.serve(10); }));
    blockingWait("the worker to end", [&] { worker.join(); });
    EXPECT_EQ(onMain.load(), 6);
    // The hops the event loop was sent for find nothing left to do.
    QCoreApplication::processEvents();
    EXPECT_EQ(onMain.load(), 6);
}
