// MCHUDView: the heads-up display of a document window: a nine-slice dark glass background
// holding play/pause, the current time, the timeline bar and the time left.  It floats over the
// canvas's bottom edge and never takes the keyboard focus; a drag on its background moves the
// window.
#pragma once

#include "Ostrel/Views/EXBackgroundView.h"

#include <QPointer>

class MCDocument;
class MCTimeLine2;
class QLabel;
class QToolButton;

class MCHUDView : public EXBackgroundView {
    Q_OBJECT
public:
    explicit MCHUDView(QWidget* parent = nullptr);

    void setDocument(MCDocument* document);
    MCTimeLine2* timeLine() const { return timeLine_; }
    QToolButton* playButton() const { return playButton_; }
    QLabel* startLabel() const { return startLabel_; }
    QLabel* endLabel() const { return endLabel_; }

    static constexpr int kPreferredWidth = 600;
    static constexpr int kHeight = 48;

private:
    void updateTimes();
    void updatePlayButton();

    QPointer<MCDocument> document_;
    QList<QMetaObject::Connection> connections_;
    MCTimeLine2* timeLine_;
    QToolButton* playButton_;
    QLabel* startLabel_;
    QLabel* endLabel_;
};
