// A small tree of layers, in place of the platform's animation layers: the canvas and the
// application core's overlays (effect frames, the stabiliser's preview) are built from it and
// painted with QPainter.
//
// Geometry (as on the platform):
// - Every layer has its own coordinate space, given by its `bounds` (origin and size); y grows
//   upward.
// - The layer's `anchorPoint` (unit coordinates of the bounds, (0.5, 0.5) = the centre) sits at
//   `position` in the superlayer's space; `transform` (rotation, scale, ...) turns the layer
//   about that point; the superlayer's `sublayerTransform` applies to all its sublayers about
//   the superlayer's anchor point.
// - So a point p of the layer lands in the superlayer at
//       sub(position + transform(p − a)),   a = bounds.origin + anchorPoint × bounds.size,
//   where sub is the superlayer's sublayerTransform about its own anchor point.
//
// Painting: `paintTree` draws a root layer and its tree with a QPainter whose space is the
// root's superlayer space flipped to y-down inside a view of the given height (a host widget
// passes its height).  Per layer, in this order: background colour (rounded by the corner
// radius), contents image (placed by its gravity, upright), text, the draw hook, sublayers in
// z order (zPosition, then insertion order), border.  Hidden layers and their trees are
// skipped; opacity multiplies down the tree.  `masksToBounds` clips the sublayers and contents
// to the bounds.
//
// Hit testing: `hitTest` gives the deepest visible layer whose bounds contain the point,
// topmost first (reverse painting order).  `containsPoint` tests the layer's own bounds.
//
// Implicit animations do not exist here: every change takes effect at once, so the platform's
// "transactions with actions disabled" need nothing.  `needsDisplay`/`setNeedsDisplay` only mark
// a layer; a host may poll `treeNeedsDisplay` and repaint.
//
// Threads: a tree belongs to one thread (the main thread) at a time.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTransform>

#include <functional>
#include <memory>
#include <vector>

class QPainter;

namespace plat {

class Layer;
using LayerRef = std::shared_ptr<Layer>;

// Where the contents image goes inside the bounds.
enum class LayerGravity {
    Resize,            // stretched over the bounds (the default)
    ResizeAspect,      // fitted inside, aspect kept, centred
    ResizeAspectFill,  // filling the bounds, aspect kept, centred (cut by masksToBounds)
    Center,            // natural size (one pixel = one unit), centred
    BottomLeft,        // natural size at the bounds' origin
};

enum class LayerTextAlignment { Left, Center, Right };

class Layer : public std::enable_shared_from_this<Layer> {
public:
    static LayerRef create() { return LayerRef(new Layer); }
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // --- name (for finding layers and debugging)
    const QString& name() const { return name_; }
    void setName(const QString& name) { name_ = name; }

    // --- tree
    Layer* superlayer() const { return superlayer_; }
    const std::vector<LayerRef>& sublayers() const { return sublayers_; }
    // Appends `layer`, first removing it from its former superlayer.  Adding a layer to itself
    // or to one of its own descendants does nothing.
    void addSublayer(const LayerRef& layer);
    void insertSublayer(const LayerRef& layer, size_t index);
    void removeFromSuperlayer();
    void removeAllSublayers();
    // The topmost ancestor (this layer when it has no superlayer).
    Layer* rootLayer();
    // The first layer of this tree (this layer included, depth first) with that name, or null.
    Layer* layerNamed(const QString& name);

    // --- geometry
    QRectF bounds() const { return bounds_; }
    void setBounds(const QRectF& bounds) { bounds_ = bounds; }
    QPointF position() const { return position_; }
    void setPosition(const QPointF& position) { position_ = position; }
    QPointF anchorPoint() const { return anchorPoint_; }
    void setAnchorPoint(const QPointF& anchor) { anchorPoint_ = anchor; }
    double zPosition() const { return zPosition_; }
    void setZPosition(double z) { zPosition_ = z; }
    // The layer's affine transform about its anchor point (identity by default).
    QTransform transform() const { return transform_; }
    void setTransform(const QTransform& t);
    // The key paths "transform.rotation.z" (radians, counter-clockwise) and "transform.scale":
    // each keeps the other part and rebuilds the transform as scale then rotation.  Reading
    // gives the values last set this way (0 and 1 after setTransform).
    double rotationZ() const { return rotationZ_; }
    void setRotationZ(double radians);
    double transformScale() const { return scale_; }
    void setTransformScale(double scale);
    QTransform sublayerTransform() const { return sublayerTransform_; }
    void setSublayerTransform(const QTransform& t) { sublayerTransform_ = t; }
    // The rectangle the layer covers in its superlayer's space (the bounding box of its
    // transformed bounds).
    QRectF frame() const;

    // The matrix from this layer's space to its superlayer's space (QTransform maps row
    // vectors: p_super = p × M).
    QTransform transformToSuperlayer() const;
    // The matrix from this layer's space to the space of its root's superlayer.
    QTransform transformToRootSpace() const;
    // Conversions between layers of one tree (or with null: the root's superlayer space).
    QPointF convertPointFromLayer(const QPointF& p, const Layer* from) const;
    QPointF convertPointToLayer(const QPointF& p, const Layer* to) const;
    QRectF convertRectFromLayer(const QRectF& r, const Layer* from) const;  // bounding box

    // --- appearance
    double opacity() const { return opacity_; }
    void setOpacity(double opacity) { opacity_ = opacity; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    QColor backgroundColor() const { return backgroundColor_; }  // invalid or transparent: none
    void setBackgroundColor(const QColor& c) { backgroundColor_ = c; }
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& c) { borderColor_ = c; }
    double borderWidth() const { return borderWidth_; }  // layer units, drawn inside the bounds
    void setBorderWidth(double w) { borderWidth_ = w; }
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double r) { cornerRadius_ = r; }
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool on) { masksToBounds_ = on; }
    // The contents picture, rows top-down as QImage holds them; drawn upright.
    const QImage& contents() const { return contents_; }
    void setContents(const QImage& image) { contents_ = image; }
    LayerGravity contentsGravity() const { return gravity_; }
    void setContentsGravity(LayerGravity g) { gravity_ = g; }

    // --- text layers: a layer with a non-empty string draws it inside its bounds, from the top
    const QString& string() const { return string_; }
    void setString(const QString& s) { string_ = s; }
    double fontSize() const { return fontSize_; }
    void setFontSize(double size) { fontSize_ = size; }
    QColor foregroundColor() const { return foregroundColor_; }
    void setForegroundColor(const QColor& c) { foregroundColor_ = c; }
    LayerTextAlignment alignmentMode() const { return alignment_; }
    void setAlignmentMode(LayerTextAlignment a) { alignment_ = a; }
    bool isWrapped() const { return wrapped_; }
    void setWrapped(bool on) { wrapped_ = on; }

    // A hook that draws the layer's own content after contents and text: the painter's space is
    // the layer's space (y up, as everywhere in the tree).
    void setDrawHook(std::function<void(QPainter&)> hook) { drawHook_ = std::move(hook); }

    // --- redraw marks
    bool needsDisplay() const { return needsDisplay_; }
    void setNeedsDisplay() { needsDisplay_ = true; }
    // Lets subclasses bring their contents up to date (called by paintTree for marked layers
    // before painting them; the default clears the mark).
    virtual void display() { needsDisplay_ = false; }
    bool treeNeedsDisplay() const;

    // --- hit testing (p in the superlayer's space; for a root, its superlayer space)
    bool containsPoint(const QPointF& p) const { return bounds_.contains(p); }
    Layer* hitTest(const QPointF& p);

    // --- painting
    // Paints `root` and its tree; the painter's current space is the root's superlayer space
    // with y down over a view of `viewHeight` (the flip is applied here).
    static void paintTree(QPainter& painter, Layer& root, double viewHeight);
    // Paints this layer with the painter already in the superlayer's (y-up) space.
    void paint(QPainter& painter, double parentOpacity = 1.0);

protected:
    Layer() = default;

private:
    QTransform sublayerMatrix() const;
    std::vector<Layer*> sublayersInPaintOrder() const;

    QString name_;
    Layer* superlayer_ = nullptr;
    std::vector<LayerRef> sublayers_;
    QRectF bounds_;
    QPointF position_;
    QPointF anchorPoint_{0.5, 0.5};
    double zPosition_ = 0;
    QTransform transform_;
    double rotationZ_ = 0, scale_ = 1;
    QTransform sublayerTransform_;
    double opacity_ = 1;
    bool hidden_ = false;
    QColor backgroundColor_;
    QColor borderColor_{Qt::black};
    double borderWidth_ = 0;
    double cornerRadius_ = 0;
    bool masksToBounds_ = false;
    QImage contents_;
    LayerGravity gravity_ = LayerGravity::Resize;
    QString string_;
    double fontSize_ = 36;
    QColor foregroundColor_{Qt::white};
    LayerTextAlignment alignment_ = LayerTextAlignment::Left;
    bool wrapped_ = false;
    std::function<void(QPainter&)> drawHook_;
    bool needsDisplay_ = false;
};

}  // namespace plat
