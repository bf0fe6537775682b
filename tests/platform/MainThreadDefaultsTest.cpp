/*
 * Runs calls from worker threads on the thread that holds the Qt application, then checks layered
 * settings and the report of absent FFmpeg parts. Each threading test builds its own
 * QCoreApplication, because what happens to a posted call depends on whether one exists. A worker
 * blocked on such a call continues only once the main thread handles events, so waiting and
 * joining have a fixed order.
 */
#include "platform/MainThread.h"
#include "platform/MediaToolkit.h"
#include "platform/UserDefaults.h"

#include "EventWait.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

TEST(MainThread, WorkerHopsRunOnTheMainThreadAndWait) {
    // QCoreApplication keeps references to argc and argv, so these locals must outlive it.
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QThread* mainThread = QThread::currentThread();

    std::atomic<bool> done{false};
    std::atomic<int> onMain{0};
    std::atomic<int> posted{0};
    std::jthread worker([&] {
        EXPECT_FALSE(plat::MainThread::isMainThread());
        for (int i = 0; i < 5; ++i) {
            // Only this worker's calls change onMain, one at a time, so the count must be exactly
            // one higher after each.
            int before = onMain;
            plat::MainThread::runSync([&] {
                if (QThread::currentThread() == mainThread) ++onMain;
            });
            EXPECT_EQ(onMain, before + 1);  // runSync waited for the call
        }
        // An exception that came back here would leave the thread's function and end the process
        // through std::terminate.
        plat::MainThread::runSync([] { throw std::runtime_error("step failed"); });  // logged, not rethrown
        plat::MainThread::post([&] { ++posted; });
        plat::MainThread::post([&] { done = true; });
    });
    // Events must be handled before the join: the worker may be blocked in runSync, and joining
    // first would leave both threads waiting.
    EXPECT_TRUE(tarvix_test::waitForEvents("the worker's last post", [&] { return done.load(); },
                                           [&] { return std::to_string(onMain) + " calls run on the main thread"; }));
    tarvix_test::blockingWait("the worker to end", [&] { worker.join(); });
    EXPECT_EQ(onMain, 5);
    EXPECT_EQ(posted, 1);

    // On the main thread runSync is immediate.
    bool ran = false;
    plat::MainThread::runSync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// Calls still queued when the application goes are dropped, unrun, while it still exists
// (Qt would otherwise delete them later under its lock of the event queue, where what they
// hold must not post an event).
TEST(MainThread, CallsLeftQueuedAreDroppedWhileTheApplicationExists) {
    struct Held {
        explicit Held(bool* flag) : applicationAtEnd(flag) {}
        bool* applicationAtEnd;
        // The flag starts false, so a Held destroyed after the application, or not at all, fails
        // the test.
        ~Held() { *applicationAtEnd = QCoreApplication::instance() != nullptr; }
    };
    bool applicationAtEnd = false;
    std::atomic<bool> ran{false};
    {
        int argc = 1;
        char name[] = "test";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        auto held = std::make_shared<Held>(&applicationAtEnd);
        std::jthread poster([&] { plat::MainThread::post([held, &ran] { ran = true; }); });
        tarvix_test::blockingWait("the posting thread to end", [&] { poster.join(); });
        // The queued call's copy is now the last owner, so ~Held runs exactly when that call is
        // dropped.
        held.reset();
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(applicationAtEnd);
    bool inlined = false;
    plat::MainThread::post([&] { inlined = true; });  // no application: runs at once
    EXPECT_TRUE(inlined);
}

TEST(UserDefaults, StoredValuesOverRegisteredDefaults) {
    QString path = QString::fromStdString(tarvix_test::scratchDir() + "/defaults.ini");
    {
        plat::UserDefaults d(path);
        d.registerDefaults({{"outputFolderChoice", 1}, {"automaticUpdateChecks", true}});
        EXPECT_EQ(d.integer("outputFolderChoice"), 1);
        EXPECT_TRUE(d.boolean("automaticUpdateChecks"));
        EXPECT_FALSE(d.value("kMCDefaultLastOutputFolder").isValid());

        int changes = 0;
        // Connected after the registration, so the count covers setValue alone.
        QObject::connect(&d, &plat::UserDefaults::valueChanged, [&](const QString&) { ++changes; });
        d.setValue("outputFolderChoice", 2);
        EXPECT_EQ(d.integer("outputFolderChoice"), 2);
        EXPECT_EQ(changes, 1);
        d.synchronize();
    }
    plat::UserDefaults reread(path);  // the stored value survives; the registration does not
    EXPECT_EQ(reread.integer("outputFolderChoice"), 2);
    EXPECT_FALSE(reread.value("automaticUpdateChecks").isValid());
    // With the stored 2 gone, the registered 1 shows through; a removal that failed would still
    // give 2.
    reread.removeValue("outputFolderChoice");
    reread.registerDefaults({{"outputFolderChoice", 1}});
    EXPECT_EQ(reread.integer("outputFolderChoice"), 1);
}

TEST(MediaToolkit, StartUpCheckNamesWhatIsMissing) {
    EXPECT_EQ(plat::mediaToolkitProblem(), "");  // this machine has everything the editor needs
    // One present and one absent name per kind, where possible, shows that h264 and libx264 stay
    // out of the message.
    plat::MediaRequirements needs{{"h264", "nosuchcodec"}, {"libx264", "nosuchencoder"}, {"nosuchmuxer"}};
    EXPECT_EQ(plat::mediaToolkitProblem(needs),
              "FFmpeg lacks: decoder nosuchcodec, encoder nosuchencoder, muxer nosuchmuxer");
}
