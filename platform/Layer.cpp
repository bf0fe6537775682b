/*
 * Links layers into a tree, maps points between their coordinate spaces, finds the layer under a
 * point and paints the tree. Parents hold their sublayers by shared reference while a sublayer
 * points back with a raw pointer, so the code that changes the tree keeps both sides in step.
 * transformToSuperlayer is the common base: frames, conversions, hit tests and painting go through
 * it. Painting runs from paintTree down through paint, which carries the accumulated opacity, and
 * hitTest walks the same z order backwards.
 */
#include "platform/Layer.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace plat {

Layer::~Layer() {
    // Others may still hold references to the sublayers, so their raw back pointers must not
    // outlive this layer.
    for (auto& s : sublayers_) s->superlayer_ = nullptr;
}

void Layer::addSublayer(const LayerRef& layer) { insertSublayer(layer, sublayers_.size()); }

void Layer::insertSublayer(const LayerRef& layer, size_t index) {
    if (!layer) return;
    // Walking up from this layer finds `layer` if it is this layer itself or an ancestor;
    // inserting it would close a loop that rootLayer could not leave.
    for (Layer* l = this; l; l = l->superlayer_)
        if (l == layer.get()) return;
    // `layer` may refer to the very element of the old parent's list that the removal erases, so a
    // second reference keeps the object alive.
    LayerRef keep = layer;
    keep->removeFromSuperlayer();
    // Clamped after the removal, which may have shortened this same list: with [A, B, C],
    // addSublayer(A) passes 3, the list becomes [B, C], and A goes in at 2.
    index = std::min(index, sublayers_.size());
    sublayers_.insert(sublayers_.begin() + long(index), keep);
    keep->superlayer_ = this;
}

void Layer::removeFromSuperlayer() {
    Layer* parent = superlayer_;
    if (!parent) return;
    auto& subs = parent->sublayers_;
    auto it = std::find_if(subs.begin(), subs.end(), [this](const LayerRef& l) { return l.get() == this; });
    superlayer_ = nullptr;
    if (it != subs.end()) subs.erase(it);  // may destroy this layer: nothing after this line
}

void Layer::removeAllSublayers() {
    // The list is moved out first, so layers destroyed when `subs` goes out of scope find this
    // layer already without sublayers.
    auto subs = std::move(sublayers_);
    sublayers_.clear();
    for (auto& s : subs) s->superlayer_ = nullptr;
}

Layer* Layer::rootLayer() {
    Layer* l = this;
    while (l->superlayer_) l = l->superlayer_;
    return l;
}

Layer* Layer::layerNamed(const QString& name) {
    if (name_ == name) return this;
    for (auto& s : sublayers_)
        if (Layer* found = s->layerNamed(name)) return found;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Geometry

static QTransform scaleThenRotate(double scale, double radians) {
    QTransform s = QTransform::fromScale(scale, scale);
    double c = std::cos(radians), si = std::sin(radians);
    // Row-vector form of the counter-clockwise rotation (x, y) -> (x c − y s, x s + y c).
    QTransform r(c, si, -si, c, 0, 0);
    // With row vectors the left factor acts first: scale 2 and a quarter turn take (1, 0) to (2,
    // 0), then to (0, 2).
    return s * r;
}

void Layer::setTransform(const QTransform& t) {
    transform_ = t;
    // The matrix is not taken apart, so a later setRotationZ or setTransformScale starts from
    // these values and replaces `t` entirely, its translation included.
    rotationZ_ = 0;
    scale_ = 1;
}

void Layer::setRotationZ(double radians) {
    rotationZ_ = radians;
    transform_ = scaleThenRotate(scale_, rotationZ_);
}

void Layer::setTransformScale(double scale) {
    scale_ = scale;
    transform_ = scaleThenRotate(scale_, rotationZ_);
}

QTransform Layer::sublayerMatrix() const {
    if (sublayerTransform_.isIdentity()) return {};
    // The anchor in this layer's own space; moving it to the origin and back makes the sublayer
    // transform turn about it.
    QPointF a(bounds_.x() + anchorPoint_.x() * bounds_.width(), bounds_.y() + anchorPoint_.y() * bounds_.height());
    return QTransform::fromTranslate(-a.x(), -a.y()) * sublayerTransform_ * QTransform::fromTranslate(a.x(), a.y());
}

QTransform Layer::transformToSuperlayer() const {
    QPointF a(bounds_.x() + anchorPoint_.x() * bounds_.width(), bounds_.y() + anchorPoint_.y() * bounds_.height());
    // With bounds (0, 0, 100, 50), a centred anchor, position (200, 100) and no transform, the
    // corner (0, 0) goes to (-50, -25) and lands at (150, 75).
    QTransform m = QTransform::fromTranslate(-a.x(), -a.y()) * transform_ *
                   QTransform::fromTranslate(position_.x(), position_.y());
    if (superlayer_) m = m * superlayer_->sublayerMatrix();
    return m;
}

QTransform Layer::transformToRootSpace() const {
    QTransform m;
    // Each parent's matrix is multiplied on the right, as it acts after those of the layers below
    // it; the root's own transform is included.
    for (const Layer* l = this; l; l = l->superlayer_) m = m * l->transformToSuperlayer();
    return m;
}

QRectF Layer::frame() const { return transformToSuperlayer().mapRect(bounds_); }

QPointF Layer::convertPointFromLayer(const QPointF& p, const Layer* from) const {
    QPointF root = from ? from->transformToRootSpace().map(p) : p;
    return transformToRootSpace().inverted().map(root);
}

QPointF Layer::convertPointToLayer(const QPointF& p, const Layer* to) const {
    QPointF root = transformToRootSpace().map(p);
    return to ? to->transformToRootSpace().inverted().map(root) : root;
}

QRectF Layer::convertRectFromLayer(const QRectF& r, const Layer* from) const {
    // Both steps are joined into one matrix so that the bounding box is taken once; boxing in root
    // space first could enlarge a rotated rectangle.
    QTransform m = (from ? from->transformToRootSpace() : QTransform()) * transformToRootSpace().inverted();
    return m.mapRect(r);
}

// ---------------------------------------------------------------------------------------------
// Hit testing

std::vector<Layer*> Layer::sublayersInPaintOrder() const {
    std::vector<Layer*> order;
    order.reserve(sublayers_.size());
    for (auto& s : sublayers_) order.push_back(s.get());
    // A stable sort keeps insertion order among equal z: A, B, C with z 1, 0, 1 gives B, A, C.
    std::stable_sort(order.begin(), order.end(), [](Layer* a, Layer* b) { return a->zPosition_ < b->zPosition_; });
    return order;
}

Layer* Layer::hitTest(const QPointF& p) {
    if (hidden_) return nullptr;
    bool invertible = false;
    QPointF local = transformToSuperlayer().inverted(&invertible).map(p);
    // A layer squashed flat, by a scale of 0 for instance, has no inverse and cannot be hit, nor
    // can its sublayers.
    if (!invertible) return nullptr;
    // Without masking, the search goes on outside the bounds, since sublayers may stick out and
    // still be hit there.
    if (masksToBounds_ && !containsPoint(local)) return nullptr;
    auto order = sublayersInPaintOrder();
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        if (Layer* hit = (*it)->hitTest(local)) return hit;
    return containsPoint(local) ? this : nullptr;
}

bool Layer::treeNeedsDisplay() const {
    if (needsDisplay_) return true;
    return std::any_of(sublayers_.begin(), sublayers_.end(), [](const LayerRef& s) { return s->treeNeedsDisplay(); });
}

// ---------------------------------------------------------------------------------------------
// Painting

void Layer::paintTree(QPainter& painter, Layer& root, double viewHeight) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Together with the scale below this maps y to viewHeight - y: in a view of 600, y = 0 lands
    // at the bottom edge, 600.
    painter.translate(0, viewHeight);
    painter.scale(1, -1);
    root.paint(painter, 1.0);
    painter.restore();
}

// Draws with the painter's y axis turned back down inside `r`, so pictures and text come out
// upright in a y-up space.
static void withUprightRect(QPainter& painter, const QRectF& r, const std::function<void(const QRectF&)>& draw) {
    painter.save();
    // Mirrors y about the middle of `r`, so the rectangle covers itself: for y from 10 to 30, 10
    // becomes 30 and 30 becomes 10.
    painter.translate(0, r.top() + r.bottom());
    painter.scale(1, -1);
    draw(r);
    painter.restore();
}

static QRectF placeContents(const QSizeF& image, const QRectF& bounds, LayerGravity gravity) {
    switch (gravity) {
    case LayerGravity::Resize:
        return bounds;
    case LayerGravity::ResizeAspect:
    case LayerGravity::ResizeAspectFill: {
        if (image.isEmpty()) return {};
        double sx = bounds.width() / image.width(), sy = bounds.height() / image.height();
        // The smaller ratio fits, the larger fills: a 200 × 100 image in 100 × 100 bounds has
        // ratios 0.5 and 1, giving 100 × 50 or 200 × 100.
        double s = gravity == LayerGravity::ResizeAspect ? std::min(sx, sy) : std::max(sx, sy);
        QSizeF size = image * s;
        return QRectF(bounds.center() - QPointF(size.width() / 2, size.height() / 2), size);
    }
    case LayerGravity::Center:
        return QRectF(bounds.center() - QPointF(image.width() / 2, image.height() / 2), image);
    case LayerGravity::BottomLeft:
        // topLeft is the corner with the smallest y, which is the lower one in a y-up space.
        return QRectF(bounds.topLeft(), image);
    }
    return bounds;
}

void Layer::paint(QPainter& painter, double parentOpacity) {
    if (hidden_) return;
    // The mark is private and cleared by Layer::display, so an override must call the base version
    // or it will run again at each paint.
    if (needsDisplay_) display();
    // QPainter's opacity is absolute, not cumulative, so the product is passed down: 0.5 inside
    // 0.5 paints at 0.25.
    double opacity = parentOpacity * std::clamp(opacity_, 0.0, 1.0);
    if (opacity <= 0) return;

    painter.save();
    painter.setTransform(transformToSuperlayer() * painter.transform());
    painter.setOpacity(opacity);

    QPainterPath shape;
    if (cornerRadius_ > 0)
        shape.addRoundedRect(bounds_, cornerRadius_, cornerRadius_);
    else
        shape.addRect(bounds_);

    if (backgroundColor_.isValid() && backgroundColor_.alpha() > 0) painter.fillPath(shape, backgroundColor_);

    // This inner state holds the clip for contents, text, hook and sublayers; it is dropped before
    // the border, which is drawn unclipped and over them.
    painter.save();
    if (masksToBounds_) painter.setClipPath(shape, Qt::IntersectClip);
    if (!contents_.isNull()) {
        // Dividing by the pixel ratio gives the size in layer units: 200 pixels at ratio 2 count
        // as 100.
        QRectF target = placeContents(QSizeF(contents_.size()) / contents_.devicePixelRatio(), bounds_, gravity_);
        withUprightRect(painter, target, [&](const QRectF& r) { painter.drawImage(r, contents_); });
    }
    if (!string_.isEmpty()) {
        withUprightRect(painter, bounds_, [&](const QRectF& r) {
            QFont font = painter.font();
            font.setPixelSize(std::max(1, int(std::lround(fontSize_))));
            painter.setFont(font);
            painter.setPen(foregroundColor_);
            int flags = Qt::AlignTop | (alignment_ == LayerTextAlignment::Center  ? Qt::AlignHCenter
                                        : alignment_ == LayerTextAlignment::Right ? Qt::AlignRight
                                                                                  : Qt::AlignLeft);
            if (wrapped_) flags |= Qt::TextWordWrap;
            painter.drawText(r, flags, string_);
        });
    }
    if (drawHook_) {
        painter.save();
        drawHook_(painter);
        painter.restore();
    }
    for (Layer* s : sublayersInPaintOrder()) s->paint(painter, opacity);
    painter.restore();

    if (borderWidth_ > 0 && borderColor_.isValid() && borderColor_.alpha() > 0) {
        // A stroke is centred on its path, so insetting by half the width keeps it inside: bounds
        // 0 to 100 with width 4 give a path from 2 to 98. The radius shrinks by the same half, so
        // the outer edge keeps cornerRadius_.
        QRectF inner = bounds_.adjusted(borderWidth_ / 2, borderWidth_ / 2, -borderWidth_ / 2, -borderWidth_ / 2);
        QPainterPath border;
        double radius = std::max(0.0, cornerRadius_ - borderWidth_ / 2);
        if (radius > 0)
            border.addRoundedRect(inner, radius, radius);
        else
            border.addRect(inner);
        QPen pen(borderColor_, borderWidth_);
        // Qt's default bevel join would cut off the corners of a square border.
        pen.setJoinStyle(Qt::MiterJoin);
        painter.strokePath(border, pen);
    }
    painter.restore();
}

}  // namespace plat
