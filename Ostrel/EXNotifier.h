// The process-wide notifier: its signals are the notifications that are not tied to one
// document, named after the notification.  Signals are emitted on the posting thread and
// observers that connect with Qt::DirectConnection run inside the emission (synchronously).
//
// Main thread only: the one instance is created on first use without locking.
#pragma once

#include "Ostrel/EXChannel.h"

#include <QObject>

class EXNotifier : public QObject {
    Q_OBJECT

public:
    // The one notifier of the process.
    static EXNotifier& defaultCenter();

signals:
    // A channel's values changed (posted by EXChannel::didChange).
    void EXM_ChannelChanged(EXChannel* channel);

private:
    EXNotifier() = default;
};
