// MCComposition: the overlay layers the canvas shows over the picture.

#include "Sources/MCComposition.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QStandardPaths>

#include <GL/gl.h>

#include <cfloat>
#include <cmath>

#include "Ostrel/EXGeometry.h"
#include "Ostrel/EXMovieBuilder2.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCApplicationController.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCRenderer.h"
#include "platform/Bundle.h"
#include "platform/CompositionRenderer.h"
#include "platform/EXException.h"
#include "platform/Image.h"
#include "platform/Log.h"
#include "platform/UndoManager.h"


// ---------------------------------------------------------------------------------------------
// Overlay layers

plat::LayerRef MCComposition::overlayLayer() {
    // The layers are made on the first call and shared by all later ones, so they are built even
    // before their place or the picture's size is known; the sizes set here are placeholders until
    // updateOverlayLayerAnimate runs.
    if (overlayLayer_) return overlayLayer_;
    overlayLayer_ = plat::Layer::create();
    overlayLayer_->setName("effect frame");
    overlayLayer_->setPosition({0, 0});
    overlayLayer_->setAnchorPoint({0.5, 0.5});
    overlayLayer_->setBounds({0, 0, 128, 128});
    overlayLayer_->setOpacity(1);
    overlayLayer_->setBorderColor(Qt::white);
    overlayLayer_->setBorderWidth(1);
    QRectF b = overlayLayer_->bounds();
    // Top left, top right, bottom right, bottom left, centre. This order ties three things
    // together: the names from handleAtIndex, the positions given again on each update, and the
    // index that pickWithPoint turns back into a handle. Change it in all of them or in none.
    QPointF at[5] = {b.topLeft(), {b.right(), b.top()}, b.bottomRight(), {b.left(), b.bottom()}, b.center()};
    for (int i = 0; i < 5; ++i) {
        auto handle = plat::Layer::create();
        handle->setName(handleAtIndex(i));
        handle->setPosition(at[i]);
        handle->setAnchorPoint({0.5, 0.5});
        handle->setBounds({0, 0, 8, 8});
        handle->setOpacity(1);
        handle->setBorderColor(Qt::white);
        handle->setBorderWidth(0);
        handle->setCornerRadius(4);
        handle->setBackgroundColor(Qt::white);
        handle->setNeedsDisplay();
        overlayLayer_->addSublayer(handle);
        handleLayers_.push_back(handle);
    }
    return overlayLayer_;
}

void MCComposition::updateOverlayLayerAnimate(bool) {
    // Done before the test for a layer, so the reference frame follows the time even while no
    // overlay has been built.
    EXTimeValue t = document_ ? document_->inputTime() : ex_time_value_zero();
    updateReferenceFrameForTime(t);
    if (!overlayLayer_) return;
    plat::Layer& square = *overlayLayer_;
    plat::Layer* super = square.superlayer();
    plat::Layer* superSuper = super ? super->superlayer() : nullptr;
    QSizeF size = sourceSize();
    double W = size.width(), H = size.height();
    bool selected = document_ && document_->selectionContainsComposition(this);

    // One screen unit in the square's units.
    QPointF a = square.convertPointToLayer({0, 0}, superSuper), b = square.convertPointToLayer({1, 0}, superSuper);
    // d is the length that one unit of the square has two layers further up. Dividing by it keeps
    // lines and handles the same size on screen under zoom: with d = 2 the border is 0.5 units
    // wide and a handle 4, which show as 1 and 8.
    double d = std::hypot(b.x() - a.x(), b.y() - a.y());
    // Written as a negation so that NaN is caught too; the divisions by d below need a finite
    // value above zero.
    if (!(d > 0) || !std::isfinite(d)) d = 1;
    square.setBorderWidth(1 / d);
    square.setOpacity(activeAtTime(t) ? 1 : 0);

    const MCAffineTransform& R = trackedFrame_;
    const MCAffineTransform& F = frameTransform_;
    // Translations count in half picture widths from the picture's centre, on both axes. The
    // effect's own offset is turned and scaled by the tracked frame before the tracked offset is
    // added. With no offsets in a 1920 x 1080 picture, cx is 1 * 960 = 960 and cy is 0.5625 * 960
    // = 540, the middle.
    double cx = ((F.translation[0] * std::cos(R.rotation) - F.translation[1] * std::sin(R.rotation)) * R.scale + R.translation[0] + 1) * W / 2;
    double cy = ((F.translation[0] * std::sin(R.rotation) + F.translation[1] * std::cos(R.rotation)) * R.scale + R.translation[1] + (W > 0 ? H / W : 0)) * W / 2;
    auto toSuper = [&](QPointF p) {
        if (!super) return p;
        return imageLayer_ ? super->convertPointFromLayer(p, imageLayer_) : p;
    };
    QPointF centre = toSuper({cx, cy});
    square.setPosition({std::round(centre.x()), std::round(centre.y())});
    square.setRotationZ(R.rotation + F.rotation);
    // The side is measured between two converted points, so it includes the zoom of the picture's
    // layer. Scales of 0.5 and 0.5 on a width of 1920 give 480 picture units before conversion.
    QPointF s0 = toSuper({0, 0}), s1 = toSuper({F.scale * R.scale * W, 0});
    double side = std::hypot(s1.x() - s0.x(), s1.y() - s0.y());
    square.setBounds({0, 0, side, side});

    QColor selection = MCApplicationController::exists() ? MCApplicationController::sharedAppController().selectionColor()
                                                         : QColor(Qt::magenta);
    if (selected) {
        square.setBorderColor(selection);
        QColor fill = selection;
        fill.setAlphaF(0.15f);
        square.setBackgroundColor(fill);
    } else {
        square.setBorderColor(Qt::white);
        square.setBackgroundColor(Qt::transparent);
    }
    QRectF bounds = square.bounds();
    QPointF at[5] = {bounds.topLeft(), {bounds.right(), bounds.top()}, bounds.bottomRight(),
                     {bounds.left(), bounds.bottom()}, bounds.center()};
    for (size_t i = 0; i < handleLayers_.size(); ++i) {
        plat::Layer& h = *handleLayers_[i];
        h.setPosition(at[i]);
        h.setBackgroundColor(selected ? selection : QColor(Qt::white));
        h.setBounds({0, 0, 8 / d, 8 / d});
        h.setCornerRadius(4 / d);
    }
}

bool MCComposition::pickWithPoint(QPointF p, MCFrameHandle* handle) {
    if (handle) handle->clear();
    if (!overlayLayer_) return false;
    QPointF inSquare = overlayLayer_->convertPointFromLayer(p, overlayLayer_->superlayer());
    // A square without a superlayer has nothing to convert from, so its own transform is inverted
    // instead.
    if (!overlayLayer_->superlayer()) inSquare = overlayLayer_->transformToSuperlayer().inverted().map(p);
    // Only the handles can be hit, not the square's inside. Where handles overlap on a small frame
    // the lowest index wins, so a corner goes before the centre.
    for (size_t i = 0; i < handleLayers_.size(); ++i) {
        QPointF inHandle = handleLayers_[i]->convertPointFromLayer(inSquare, overlayLayer_.get());
        if (handleLayers_[i]->containsPoint(inHandle)) {
            if (handle) *handle = handleAtIndex(int(i));
            return true;
        }
    }
    return false;
}
