// MCChannelView: the curve editor of the speed-curve window.  Return (or Enter) adds a key at
// the time cursor with the curve's value there (createKeyframe); every other key press is
// ignored, Delete included.
#pragma once

#include "Ostrel/Views/EXChannelView.h"

class MCChannelView : public EXChannelView {
    Q_OBJECT

public:
    explicit MCChannelView(QWidget* parent = nullptr) : EXChannelView(parent) {}

    void createKeyframe() { addKeyAtCurrentTime(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
