// MCCompositionLayer: a layer that shows a composition of the application's resources running
// (the canvas's welcome animation, "MCWelcome"): each display() renders it at the layer's
// current time into its contents, at the layer's size.
//
// Main thread only.
#pragma once

#include "Ostrel/EXCompositionRenderer.h"
#include "platform/Layer.h"

#include <QString>

#include <memory>

class MCCompositionLayer : public plat::Layer {
public:
    // A layer of the composition file `name`.qtz of the application's resources; without such a
    // file (or with one that does not work) the layer stays empty.
    static std::shared_ptr<MCCompositionLayer> create(const QString& name);

    const QString& compositionPath() const { return path_; }
    // Seconds into the animation; a new time marks the layer for drawing.
    double time() const { return time_; }
    void setTime(double seconds);

    void display() override;

private:
    MCCompositionLayer() = default;
    QString path_;
    double time_ = 0;
    std::unique_ptr<EXCompositionRenderer> renderer_;
    QSize rendererSize_;
};
