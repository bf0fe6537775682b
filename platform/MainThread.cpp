#include "platform/MainThread.h"

#include "platform/Log.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace plat {

namespace {
std::atomic<bool> inlineMode{false};

bool hasApplication() { return QCoreApplication::instance() != nullptr; }

// ThreadSanitizer cannot see a call cross Qt's event queue (Qt is not built with it): the hop
// marks the hand-over itself, so that what the calling thread did before the call is known to
// happen before it, and what the call did before the waiting thread goes on.
#if defined(__SANITIZE_THREAD__)
#define TARVIX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVIX_TSAN 1
#endif
#endif
#ifdef TARVIX_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handOver(const void* p) { __tsan_release(const_cast<void*>(p)); }
void takeOver(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
#else
void handOver(const void*) {}
void takeOver(const void*) {}
#endif

// Held while a call is put on Qt's event queue: Qt's own lock of the queue is as invisible to
// ThreadSanitizer as the queue, so that two threads posting at once would seem to race.
std::mutex postingMutex;

void runGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        plat::log("main-thread call failed: %s", e.what());
    } catch (...) {
        plat::log("main-thread call failed with an unknown exception");
    }
}

// A posted call: made whole on the posting thread and handed to Qt's event queue, which deletes
// it on the main thread once it has run.
class PostedCall : public QEvent {
public:
    explicit PostedCall(std::function<void()> fn) : QEvent(kind()), fn_(std::move(fn)) {}
    static QEvent::Type kind() {
        static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
        return type;
    }
    void run() const { runGuarded(fn_); }

private:
    std::function<void()> fn_;
};

// Runs the posted calls; lives on the main thread.
class PostedCallRunner : public QObject {
public:
    bool event(QEvent* event) override {
        takeOver(event);  // before its first read
        if (event->type() != PostedCall::kind()) return QObject::event(event);
        static_cast<PostedCall*>(event)->run();
        return true;
    }
};

// The runner of posted calls, made on first use; null while there is no application.  It is
// kept until the process ends; the calls still queued for it when the application goes are
// dropped while the application still exists, outside Qt's lock of its event queue (Qt would
// otherwise delete them under that lock, where whatever they hold must not post an event).
QObject* postedCallRunner() {
    static std::mutex mutex;
    static PostedCallRunner* runner = nullptr;
    static QCoreApplication* cleansUp = nullptr;  // the application that drops the runner's calls
    std::lock_guard lock(mutex);
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return nullptr;
    if (!runner) {
        runner = new PostedCallRunner;
        runner->moveToThread(application->thread());
    }
    if (cleansUp != application) {  // Qt forgets a post routine once it has run
        cleansUp = application;
        qAddPostRoutine([] { QCoreApplication::removePostedEvents(runner); });
    }
    return runner;
}
}  // namespace

bool MainThread::isMainThread() {
    if (!hasApplication()) return true;
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

void MainThread::setInline(bool on) { inlineMode = on; }
bool MainThread::isInline() { return inlineMode || !hasApplication(); }

void MainThread::runSync(const std::function<void()>& fn) {
    if (isInline() || isMainThread()) {
        fn();
        return;
    }
    handOver(&fn);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&fn] {
            takeOver(&fn);
            runGuarded(fn);
            handOver(&fn);
        },
        Qt::BlockingQueuedConnection);
    takeOver(&fn);
}

void MainThread::post(std::function<void()> fn) {
    QObject* runner = isInline() ? nullptr : postedCallRunner();
    if (!runner) {
        fn();
        return;
    }
    auto* call = new PostedCall(std::move(fn));
    handOver(call);
    std::lock_guard lock(postingMutex);
    QCoreApplication::postEvent(runner, call);
}

// ---------------------------------------------------------------------------------------------
// MainThreadChannel

struct MainThreadChannel::State {
    struct Call {
        const std::function<void()>* fn;
        bool done = false;
    };
    std::mutex mutex;
    std::condition_variable changed;  // a call queued or done
    std::deque<Call*> calls;          // each lives on its caller's stack until done

    // Runs the queued calls (main thread); true when there were any.
    bool runQueued() {
        std::unique_lock lock(mutex);
        if (calls.empty()) return false;
        while (!calls.empty()) {
            Call* call = calls.front();
            calls.pop_front();
            lock.unlock();
            runGuarded(*call->fn);
            lock.lock();
            call->done = true;
        }
        changed.notify_all();
        return true;
    }
};

MainThreadChannel::MainThreadChannel() : state_(std::make_shared<State>()) {}
MainThreadChannel::~MainThreadChannel() = default;

void MainThreadChannel::call(const std::function<void()>& fn) {
    if (MainThread::isInline() || MainThread::isMainThread()) {
        fn();
        return;
    }
    State::Call call{&fn};
    {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back(&call);
    }
    state_->changed.notify_all();
    // The event loop serves it in the normal case; the state outlives the channel for this.
    MainThread::post([state = state_] { state->runQueued(); });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return call.done; });
}

void MainThreadChannel::serve(int ms) {
    if (state_->runQueued()) return;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !state_->calls.empty(); });
    lock.unlock();
    state_->runQueued();
}

}  // namespace plat
