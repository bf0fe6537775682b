#include "platform/MainThread.h"

#include "platform/Log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <exception>

namespace plat {

namespace {
std::atomic<bool> inlineMode{false};

bool hasApplication() { return QCoreApplication::instance() != nullptr; }

void runGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        plat::log("main-thread call failed: %s", e.what());
    } catch (...) {
        plat::log("main-thread call failed with an unknown exception");
    }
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
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&fn] { runGuarded(fn); },
                              Qt::BlockingQueuedConnection);
}

void MainThread::post(std::function<void()> fn) {
    if (isInline()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(),
                              [fn = std::move(fn)] { runGuarded(fn); }, Qt::QueuedConnection);
}

}  // namespace plat
