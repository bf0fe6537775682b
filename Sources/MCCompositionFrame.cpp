// MCComposition: the effect frame, its handles and its transform matrices.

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

#include "Sources/MCCompositionMatrices.h"

using mc_composition_matrices::identity;
using mc_composition_matrices::multiply;

// ---------------------------------------------------------------------------------------------
// The frame

QPointF MCComposition::normalisedFromPixels(QPointF p) const {
    // Both axes are divided by the width, so shapes keep their proportions: at 1920 x 1080 the
    // pixel (1920, 1080) becomes (1, 0.5625). A width of zero counts as 1 to avoid dividing by it.
    QSizeF size = sourceSize();
    double w = size.width() > 0 ? size.width() : 1, h = size.height();
    return QPointF((p.x() - w / 2) / w * 2, (p.y() - h / 2) / w * 2);
}

// Inverse of normalisedFromPixels() for a picture that has a width; without one the result is (0,
// 0).
QPointF MCComposition::pixelsFromNormalised(QPointF n) const {
    QSizeF size = sourceSize();
    double w = size.width(), h = size.height();
    return QPointF((n.x() + 1) * w / 2, (n.y() + (w > 0 ? h / w : 0)) * w / 2);
}

// The frame that tracking starts from is a square around the enabled anchors at time index 0.
// Disabled anchors get their position refreshed too, but do not widen the box.
void MCComposition::updateInitialReferenceFrame() {
    if (!document_) return;
    QSizeF size = sourceSize();
    double W = size.width(), H = size.height();
    if (int(anchors_.size()) != document_->tracker()->probeCount()) updateAnchorsFromProbes();
    float minX = FLT_MAX, maxX = -FLT_MAX, minY = FLT_MAX, maxY = -FLT_MAX;
    for (const auto& anchor : anchors_) {
        const auto& probe = anchor->probe();
        MCPoint p = probe && probe->recordCount() ? probe->trackedPositionAtTimeIndex(0) : MCPoint{};
        QPointF n = normalisedFromPixels(QPointF(p.x, p.y));
        anchor->setPosition({float(n.x()), float(n.y())});
        if (!anchor->isEnabled()) continue;
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    initialFrame_.rotation = 0;
    if (W <= 0) {
        initialFrame_.translation[0] = initialFrame_.translation[1] = 0;
        initialFrame_.scale = 1.0;
        return;
    }
    auto norm = [&](double v, double half) { return float((v - half) / W * 2); };
    float nx0 = norm(minX, W / 2), nx1 = norm(maxX, W / 2), ny0 = norm(minY, H / 2), ny1 = norm(maxY, H / 2);
    initialFrame_.translation[0] = (double(nx0) + nx1) / 2;
    initialFrame_.translation[1] = (double(ny0) + ny1) / 2;
    // Half the longer side of the box plus a margin of 32 pixels in all. With W = 1920 and anchors
    // from x = 480 to 1440 on one row, this is (0.0333 + 1.0) / 2 = 0.517. The margin also gives a
    // single anchor a frame with a size.
    initialFrame_.scale = (64 / W + std::max(double(nx1) - nx0, double(ny1) - ny0)) / 2;
    // With no anchor enabled the limits are still at plus and minus FLT_MAX, so the scale comes
    // out huge and falls back to 1.
    if (std::fabs(initialFrame_.scale) > 100 || !std::isfinite(initialFrame_.scale)) initialFrame_.scale = 1.0;
    if (!std::isfinite(initialFrame_.translation[0]) || !std::isfinite(initialFrame_.translation[1]))
        initialFrame_.translation[0] = initialFrame_.translation[1] = 0;
}

// Moves the initial frame by the motion fitted to the anchors at time t, then rebuilds the
// matrices. False means that no fit was made and the tracked frame equals the initial one.
bool MCComposition::updateReferenceFrameForTime(EXTimeValue t) {
    QSizeF size = sourceSize();
    MCAffineTransform result;
    mc_affine_transform_init(&result);
    if (needsInitialFrame_) {
        updateInitialReferenceFrame();
        needsInitialFrame_ = false;
    }
    trackedFrame_ = initialFrame_;
    bool fitted = document_ && size.width() > 0 &&
                  mc_fit_anchor_frame(anchors_, &result, float(size.width()), float(size.height()), t, 0);
    // A part that is not tracked becomes neutral (0 for the sums, 1 for the product) before the
    // result is folded in, so it keeps its initial value.
    if (!tracksTranslation_) result.translation[0] = result.translation[1] = 0;
    if (!tracksRotation_) result.rotation = 0;
    if (!tracksScale_) result.scale = 1;
    if (fitted) {
        trackedFrame_.translation[0] += result.translation[0];
        trackedFrame_.translation[1] += result.translation[1];
        trackedFrame_.rotation += result.rotation;
        trackedFrame_.scale *= result.scale;
        std::copy(std::begin(result.bbox), std::end(result.bbox), std::begin(trackedFrame_.bbox));
    }
    // The matrices follow the frame also when no fit could be made, so that a drag lands where
    // the frame is shown.
    mc_affine_transform_to_matrix(normFromTracked_.data(), &trackedFrame_);
    // A frame without an inverse, such as one of scale 0, gets the identity, so moveFrameHandle()
    // still has a matrix to use.
    if (!ex_mat3_inverse(trackedFromNorm_.data(), normFromTracked_.data())) identity(trackedFromNorm_);
    updateTransfromMatrices();
    return fitted;
}

// Each matrix maps from the space named last to the one named first, so the product takes the
// user's frame through the tracked frame to normalised coordinates. It has to be redone whenever
// either factor changes.
void MCComposition::updateTransfromMatrices() {
    mc_affine_transform_to_matrix(trackedFromTrans_.data(), &frameTransform_);
    multiply(normFromTrans_, normFromTracked_, trackedFromTrans_);
}

void MCComposition::setFrameTx(double tx, double ty, double r, double s) {
    // During a drag no undo step is registered; stopManipulating() registers one for the whole
    // drag. An undo comes back through this method and so registers its own reversal.
    if (!isManipulating_) {
        MCAffineTransform old = frameTransform_;
        registerUndo([old](MCComposition& c) {
            c.setFrameTx(old.translation[0], old.translation[1], old.rotation, old.scale);
        });
    }
    frameTransform_.translation[0] = tx;
    frameTransform_.translation[1] = ty;
    frameTransform_.rotation = r;
    frameTransform_.scale = s;
    updateTransfromMatrices();
    emit frameTransformChanged();
    didChange();
    notifyTransformChanged();
}

void MCComposition::setTransX(double v) {
    double old = frameTransform_.translation[0];
    // The undo step calls the same setter, which registers the replaced value in turn; the next
    // three setters work alike.
    registerUndo([old](MCComposition& c) { c.setTransX(old); });
    frameTransform_.translation[0] = v;
    updateOverlayLayerAnimate(false);
    emit frameTransformChanged();
    notifyTransformChanged();
}

void MCComposition::setTransY(double v) {
    double old = frameTransform_.translation[1];
    registerUndo([old](MCComposition& c) { c.setTransY(old); });
    frameTransform_.translation[1] = v;
    updateOverlayLayerAnimate(false);
    emit frameTransformChanged();
    notifyTransformChanged();
}

void MCComposition::setRotation(double v) {
    double old = frameTransform_.rotation;
    registerUndo([old](MCComposition& c) { c.setRotation(old); });
    frameTransform_.rotation = v;
    updateOverlayLayerAnimate(false);
    emit frameTransformChanged();
    notifyTransformChanged();
}

void MCComposition::setScale(double v) {
    double old = frameTransform_.scale;
    registerUndo([old](MCComposition& c) { c.setScale(old); });
    frameTransform_.scale = v;
    updateOverlayLayerAnimate(false);
    emit frameTransformChanged();
    notifyTransformChanged();
}

void MCComposition::setTracksTranslation(bool on) {
    // The flag acts in updateReferenceFrameForTime(), which drops the fitted part that is switched
    // off; the user's own transform stays as it is.
    if (on == tracksTranslation_) return;
    tracksTranslation_ = on;
    updateOverlayLayerAnimate(false);
    emit trackingChanged();
    notifyTransformChanged();
}

void MCComposition::setTracksRotation(bool on) {
    if (on == tracksRotation_) return;
    tracksRotation_ = on;
    updateOverlayLayerAnimate(false);
    emit trackingChanged();
    notifyTransformChanged();
}

void MCComposition::setTracksScale(bool on) {
    if (on == tracksScale_) return;
    tracksScale_ = on;
    updateOverlayLayerAnimate(false);
    emit trackingChanged();
    notifyTransformChanged();
}

MCFrameHandle MCComposition::handleAtIndex(int index) {
    switch (index) {
    case 0: return MCFrameHandleSW;
    case 1: return MCFrameHandleSE;
    case 2: return MCFrameHandleNE;
    case 3: return MCFrameHandleNW;
    case 4: return MCFrameHandleCenter;
    default: return {};
    }
}

// Takes p in normalised coordinates and brings it into the tracked frame, where frameTransform_ is
// expressed. The centre handle changes only the translation; a corner turns and scales the frame
// about its fixed centre.
void MCComposition::moveFrameHandle(const MCFrameHandle& handle, MCPoint p) {
    const auto& m = trackedFromNorm_;
    double qx = m[0] * p.x + m[1] * p.y + m[2], qy = m[3] * p.x + m[4] * p.y + m[5];
    const MCAffineTransform F = frameTransform_;
    if (handle == MCFrameHandleCenter) {
        setFrameTx(qx, qy, F.rotation, F.scale);
        return;
    }
    double base;
    if (handle == MCFrameHandleNE) base = M_PI / 4;
    else if (handle == MCFrameHandleNW) base = 3 * M_PI / 4;
    else if (handle == MCFrameHandleSW) base = 5 * M_PI / 4;
    else if (handle == MCFrameHandleSE) base = 7 * M_PI / 4;
    else return;
    // Corner angles are those of an unrotated square, so the difference is the turn. Dragging NE
    // to (0, 2) from a centre at (0, 0) gives pi/2 - pi/4 = pi/4 and a scale of 2 / sqrt(2) =
    // 1.414.
    double v[2] = {qx - F.translation[0], qy - F.translation[1]};
    double unit[2] = {1, 0};
    double a = ex_vec2_signed_angle(unit, v) - base;
    double k = a >= 0 ? std::floor((a + M_PI) / (2 * M_PI)) : std::floor((a - M_PI) / (2 * M_PI));
    double rotation = a - 2 * M_PI * k;
    // A corner lies sqrt(2) times the scale from the centre, as the scale is half a side. The
    // lower limit keeps a corner dragged onto the centre from collapsing the frame.
    double scale = std::max(0.01, std::hypot(v[0], v[1]) / std::sqrt(2.0));
    setFrameTx(F.translation[0], F.translation[1], rotation, scale);
}

void MCComposition::startManipulating() {
    savedFrameTransform_ = frameTransform_;
    isManipulating_ = true;
}

void MCComposition::stopManipulating() {
    MCAffineTransform now = frameTransform_;
    // The state from before the drag is put back and the flag cleared first, so that setFrameTx()
    // records that state as the one to undo to. startManipulating() must have saved it.
    frameTransform_ = savedFrameTransform_;
    isManipulating_ = false;
    setFrameTx(now.translation[0], now.translation[1], now.rotation, now.scale);
}

// The third column of the row-major matrix is where the frame's own origin lands.
MCPoint MCComposition::getNormCenter() const { return {float(normFromTrans_[2]), float(normFromTrans_[5])}; }

QPointF MCComposition::frameCenter() const {
    // Works from the transforms instead of the matrices, so it does not depend on
    // updateTransfromMatrices() having run. With R at (0.5, 0), turned by pi/2 and scaled by 2, an
    // F translation of (0.1, 0) gives (0.5, 0.2).
    const MCAffineTransform& R = trackedFrame_;
    const MCAffineTransform& F = frameTransform_;
    return QPointF(R.translation[0] + (F.translation[0] * std::cos(R.rotation) - F.translation[1] * std::sin(R.rotation)) * R.scale,
                   R.translation[1] + (F.translation[1] * std::cos(R.rotation) + F.translation[0] * std::sin(R.rotation)) * R.scale);
}

// In normalised units, where the picture is 2 wide: scales of 1 and 0.5 give a side of 1, half the
// picture's width.
double MCComposition::frameSide() const { return 2 * frameTransform_.scale * trackedFrame_.scale; }
double MCComposition::frameAngle() const { return trackedFrame_.rotation + frameTransform_.rotation; }
