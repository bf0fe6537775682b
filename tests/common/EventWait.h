// Waits for states that come through the Qt event loop (TestSupport.h's waitFor, with the
// main thread's events handled between looks).
#pragma once

#include "TestSupport.h"

#include <QCoreApplication>

#include <thread>

namespace tarvix_test {

// One turn between looks: the events that have come, then a short sleep.
inline void eventTurn() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// waitFor() with the event loop turning between looks: true once `reached` answers true; past
// `limit` the running test fails with what `seen` says, and it returns false.  The loop turns
// once before the first look, so that what the step before posted (a queued call, a window's
// closing) has been handled.
inline bool waitForEvents(const std::string& awaited, const std::function<bool()>& reached, const Seen& seen = {},
                          std::chrono::milliseconds limit = kStateWait,
                          const std::source_location& where = std::source_location::current()) {
    eventTurn();
    return waitFor(awaited, reached, seen, limit, eventTurn, where);
}

}  // namespace tarvix_test
