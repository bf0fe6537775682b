// The document's track command around its tracker's run.
#include "Sources/MCDocument.h"

#include "Sources/MCMovieTracker.h"

#include <QObject>

// Returns true only once the tracker has started. The outcome comes later through the event loop,
// so reportFailure may be empty, and is called for just two of the end statuses.
bool mc_trackProbes(MCDocument* document, std::function<void(const std::string&)> reportFailure) {
    if (!document || document->actionType() != MCActionIdle)
        return false;
    MCMovieTracker* tracker = document->tracker();
    if (!tracker || !tracker->movie() || tracker->probeCount() == 0)
        return false;
    document->setActionType(MCActionTracking);
    // Queued: the tracker's end step runs while its worker waits; the document reacts after it.
    QMetaObject::Connection reaction = QObject::connect(
        tracker, &MCMovieTracker::trackingFinished, document,
        [document, tracker, reportFailure = std::move(reportFailure)](int status) {
            document->setActionType(MCActionIdle);
            if ((status == MCTrackingNoMovie || status == MCTrackingFailed) && reportFailure)
                reportFailure(tracker->trackingError());
        },
        Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    if (!tracker->startTracking()) {
        // A refused start must take its reaction with it: left connected, it would still be
        // waiting and would fire at the end of the next successful run.
        QObject::disconnect(reaction);
        document->setActionType(MCActionIdle);
        return false;
    }
    document->updateChangeCountDone();
    return true;
}

// This only asks for a stop. The action type stays at tracking until the queued reaction sets it
// to idle.
void mc_stopTracking(MCDocument* document) {
    if (document && document->actionType() == MCActionTracking && document->tracker())
        document->tracker()->setShouldStopTracking();
}
