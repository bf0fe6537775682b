// MCSpeedEditorController: the speed-curve window, one per process, a tool window that follows
// the application's current document.  It shows the document's speed curve (log2 of the playback
// speed over input seconds: 0 normal, 1 twice as fast, -1 half as fast) in an MCChannelView with a
// fixed grid (a line every second and every speed step, main lines every minute and every 5
// steps), snapping keys and keeping them inside the movie.  The editor's time cursor follows the
// document's output time (shown at its input time), and dragging it sets the document's output
// time.  While keys are dragged the read-out shows the time and the speed factor.
//
// Main thread only.
#pragma once

#include "Ostrel/Views/EXChannelView.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

class MCChannelView;
class MCDocument;
class QAbstractButton;
class QButtonGroup;

class MCSpeedEditorController : public QObject, public EXChannelViewDelegate {
    Q_OBJECT

public:
    // The one controller of the process, made on first use (its window is made with it).
    static MCSpeedEditorController& sharedSpeedEditorController();
    static bool exists();

    QWidget* window() const { return window_; }
    MCChannelView* channelView() const { return channelView_; }
    // Shows the window and brings it to the front; placed beside the current document's window
    // on the first show with one, and again whenever it would cover that window's controls.
    void showWindow();
    void close();
    // Shows the current document's speed curve; without a current document nothing changes.
    // A movie with a positive input duration d sets the time range to -0.05 d .. 1.05 d and
    // the grid's (and the drags') time limit to d.
    void updateChannelView();

    // Read-out texts: "legend_time" with the seconds; "legend_speed_mul" with 2^v for v >= 0,
    // else "legend_speed_div" with 2^-v.
    std::optional<QString> timeStringForTime(double seconds) override;
    std::optional<QString> valueStringForValue(double value) override;

    // The tool buttons of the window: editing modes 0 select, 1 add, 2 hand.
    QAbstractButton* toolButton(int mode) const;

private:
    MCSpeedEditorController();
    ~MCSpeedEditorController() override;
    void windowDidLoad();
    void currentDocumentChanged();
    void documentTimeChanged();
    void cursorMoved(float seconds);

    // --- main thread only
    QPointer<QWidget> window_;
    MCChannelView* channelView_ = nullptr;
    QButtonGroup* tools_ = nullptr;
    bool firstShow_ = true;  // until placed beside a document window
    QPointer<MCDocument> document_;  // the document whose time is observed
    QMetaObject::Connection documentTime_;
};

// A format from the string table applied to one double: the first conversion of the kind
// %[flags][width][.precision](f|g|e) takes the number, "%%" is a percent sign, anything else is
// copied as it is (a malformed table can never read beyond its one argument).
QString mc_formatWithDouble(const QString& format, double value);
