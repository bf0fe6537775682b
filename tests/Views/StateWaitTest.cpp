// The waits of the tests themselves (tests/common): a state that comes ends the wait; one that
// never comes fails the test within the wait's limit, saying what was awaited and what was
// seen; a modal window nothing ends is closed; a call that stays blocked ends the process.
// Here, as this suite has the widget application the modal wait needs.
#include "TestSupport.h"
#include "WidgetTestApplication.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tarvix_test::kStateWait;

// The limit of the waits whose state never comes.
constexpr std::chrono::milliseconds kShort = 50ms;

// The waits under test cannot be trusted to end: each case runs under a bound of its own, kept
// by a thread that uses none of them.  A case still running past kStateWait (far past the
// limits of its waits, and well before the suite's timeout) fails the test with its name, and,
// as the case would never return, the process ends.
class CaseBound {
public:
    explicit CaseBound(std::string what, std::chrono::milliseconds limit = kStateWait)
        : what_(std::move(what)), watch_([this, limit] {
              std::unique_lock lock(mutex_);
              if (ended_.wait_for(lock, limit, [this] { return done_; })) return;
              const std::string failure =
                  "the case \"" + what_ + "\" did not end within " + std::to_string(limit.count() / 1000) + " s";
              ADD_FAILURE() << failure;
              std::fprintf(stderr, "%s; the process ends, as the case would never return\n", failure.c_str());
              std::fflush(stdout);
              std::fflush(stderr);
              std::_Exit(2);
          }) {}
    ~CaseBound() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        watch_.join();
    }
    CaseBound(const CaseBound&) = delete;
    CaseBound& operator=(const CaseBound&) = delete;

private:
    const std::string what_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watch_;  // last: starts once the rest is made
};

TEST(StateWait, EndsWhenTheStateComesOrFailsSayingWhatItSaw) {
    tarvix_test::widgetApplication();
    const std::string nothing = "nothing came";
    const auto saw = [&] { return nothing; };
    struct Case {
        const char* what;
        std::function<bool()> wait;  // true when the wait ended as it should
        const char* failure;          // empty when the state comes
    } cases[] = {
        {"a state that comes",
         [] {
             int looks = 0;
             return tarvix_test::waitFor("the third look", [&] { return ++looks == 3; });
         },
         ""},
        {"a state that never comes", [&] { return !tarvix_test::waitFor("the flag to rise", [] { return false; }, saw, kShort); },
         "waited 0.05 s for the flag to rise; saw: nothing came"},
        {"a state the event loop brings",
         [] {
             bool posted = false;
             QTimer::singleShot(0, [&] { posted = true; });
             return tarvix_test::waitForEvents("the posted call", [&] { return posted; });
         },
         ""},
        {"a state of the event loop that never comes",
         [&] { return !tarvix_test::waitForEvents("the window to show", [] { return false; }, saw, kShort); },
         "waited 0.05 s for the window to show; saw: nothing came"},
        {"a modal window its step ends",
         [] {
             QDialog dialog;
             QTimer::singleShot(0, &dialog, &QDialog::accept);
             tarvix_test::modalWait("the dialog to end", [&] { dialog.exec(); });
             return true;
         },
         ""},
        // However late the busy machine turns the modal loop, the window nothing ends is closed
        // and the wait reports it: the short limit decides when the wait gives up, not how long
        // the closing may take.
        {"a modal window nothing ends",
         [&] {
             QDialog dialog;
             tarvix_test::modalWait("the answer", [&] { dialog.exec(); }, saw, kShort);
             return !dialog.isVisible();  // closed
         },
         "waited 0.05 s for the answer; saw: nothing came"},
        {"a modal window nothing ends, its loop turned late",
         [&] {
             QDialog dialog;
             // The main thread held up past several limits, as a loaded machine does.
             QTimer::singleShot(0, &dialog, [] { std::this_thread::sleep_for(4 * kShort); });
             tarvix_test::modalWait("the answer", [&] { dialog.exec(); }, saw, kShort);
             return !dialog.isVisible();
         },
         "waited 0.05 s for the answer; saw: nothing came"},
        {"a blocking call that returns",
         [] {
             std::thread quick([] {});
             tarvix_test::blockingWait("the thread to end", [&] { quick.join(); });
             return true;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TestPartResultArray failures;
        bool answer = false;
        QElapsedTimer clock;
        clock.start();
        {
            const CaseBound bound(c.what);
            testing::ScopedFakeTestPartResultReporter reporter(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                              &failures);
            answer = c.wait();
        }
        EXPECT_TRUE(answer);
        if (!*c.failure) {
            EXPECT_EQ(failures.size(), 0);
            continue;
        }
        ASSERT_EQ(failures.size(), 1);
        EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
        EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(c.failure), std::string::npos)
            << failures.GetTestPartResult(0).message();
        EXPECT_NE(std::string(failures.GetTestPartResult(0).file_name()).find("StateWaitTest.cpp"), std::string::npos)
            << "the failure names the wait's own line";
        EXPECT_GE(clock.elapsed(), kShort.count());
        EXPECT_LT(clock.elapsed(), std::chrono::milliseconds(kStateWait).count()) << "past its own limit";
    }
}

// A call that never returns cannot be given up: the process ends, saying what it waited for.
TEST(StateWaitDeathTest, ABlockedCallEndsTheProcessSayingWhatItAwaited) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const CaseBound bound("the blocked call");  // in the child, which ends sooner if all is well
            std::binary_semaphore gate(0);
            tarvix_test::blockingWait("the gate to open", [&] { gate.acquire(); }, [] { return std::string("it closed"); }, kShort);
        },
        testing::ExitedWithCode(1), "waited 0.05 s for the gate to open; saw: it closed");
}

}  // namespace
