/*
 * Draws single frames of a composition into a layer: create() looks up the file, setTime() picks
 * the moment, and display() renders it with a renderer kept from one call to the next.
 */
#include "Sources/MCCompositionLayer.h"

#include "platform/Bundle.h"
#include "platform/Image.h"

std::shared_ptr<MCCompositionLayer> MCCompositionLayer::create(const QString& name) {
    std::shared_ptr<MCCompositionLayer> layer(new MCCompositionLayer);
    layer->setName(name);
    layer->path_ = QString::fromStdString(plat::Bundle::mainBundle()->pathForResource(name.toStdString(), "qtz"));
    layer->setNeedsDisplay();
    return layer;
}

void MCCompositionLayer::setTime(double seconds) {
    if (seconds == time_) return;
    time_ = seconds;
    setNeedsDisplay();
}

void MCCompositionLayer::display() {
    plat::Layer::display();
    QSize size(int(bounds().width()), int(bounds().height()));
    if (path_.isEmpty() || size.width() < 16 || size.height() < 16) {
        setContents(QImage());
        return;
    }
    // The renderer is made for one size, so a resize needs a new one. After a failed creation it
    // stays null and is tried again at the next display().
    if (!renderer_ || rendererSize_ != size) {
        renderer_ = EXCompositionRenderer::create(path_.toStdString(), uint32_t(size.width()), uint32_t(size.height()));
        rendererSize_ = size;
    }
    plat::BitmapRef bitmap = renderer_ ? renderer_->bitmapImageForTime(time_) : nullptr;
    setContents(bitmap ? plat::toQImage(plat::ImageRep{bitmap, {}}) : QImage());
}
