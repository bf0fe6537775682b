// EXEmbeddedChannelController: an outline of elements, channel groups and channels for embedding
// in another window, with each channel's current value in an editable "values" column.  A value
// typed there is set on the channel at the controller's current time.
//
// Main thread only.
#pragma once

#include "Ostrel/Views/EXChannelOutlineModel.h"

#include <QObject>
#include <QPointer>

class QTreeView;

class EXEmbeddedChannelController : public QObject {
    Q_OBJECT

public:
    explicit EXEmbeddedChannelController(QObject* parent = nullptr);
    ~EXEmbeddedChannelController() override;

    // The outline's enclosing widget, for the host to place (made on first use; the host owns it
    // once it is placed in a window).
    QWidget* channelOutlineView();
    QTreeView* outlineView() const { return outline_; }
    EXChannelOutlineModel* model() const { return model_; }

    // What the host gives the outline: the elements and the time at which typed values are set.
    void setElements(std::vector<EXChannelElement> elements);
    const std::vector<EXChannelElement>& elements() const { return model_->elements(); }
    void setCurrentTime(float seconds);
    float currentTime() const { return currentTime_; }

    // Reloads the outline, and expands every element (or, with one element, each of its groups).
    void update();
    void expandOutlineView();

private:
    EXChannelOutlineModel* model_ = nullptr;
    QPointer<QWidget> container_;
    QTreeView* outline_ = nullptr;
    float currentTime_ = 0.0f;
};
