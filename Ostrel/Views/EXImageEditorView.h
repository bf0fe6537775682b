// A view of one still image or of the current frame of one movie over a checkerboard that
// marks transparency, with zoom and pan (scroll wheel; Shift zooms), a navigation frame in the
// bottom-right corner while zoomed in (press and drag in it to move the visible part), and the
// machinery that views deriving from it build on: projections in view, image and amplitude
// coordinates, conversions between the spaces (EXImageViewGeometry.h) and object picking in
// OpenGL selection mode (EXPicking.h).
//
// The view draws with its own OpenGL context (made at the first paint, sharing the objects of
// the parent context when one is set) into an offscreen buffer of its size, and shows the
// picture read back from it.  Without a context it paints red.  A derived view adds its
// drawing in drawContent(), which runs in the image projection of every render, picks
// included.
//
// Main thread only.
#pragma once

#include <QImage>
#include <QWidget>

#include <cmath>
#include <memory>
#include <vector>

#include "Ostrel/Views/EXImageViewGeometry.h"
#include "Ostrel/Views/EXPicking.h"
#include "platform/FilterImage.h"

namespace plat {
class GLContext;
class GLOffscreenBuffer;
class GLPixelFormat;
class Movie;
}  // namespace plat

class EXImageEditorView : public QWidget, public EXPicking {
    Q_OBJECT
    Q_PROPERTY(double zoomPercent READ zoomPercent WRITE setZoomPercent NOTIFY zoomChanged)
    Q_PROPERTY(double zoomValue READ zoomValue WRITE setZoomValue NOTIFY zoomChanged)

public:
    explicit EXImageEditorView(QWidget* parent = nullptr);
    ~EXImageEditorView() override;

    // --- OpenGL
    // Set up with the accelerated pixel format (done by the first paint).
    void initializeOpenGL();
    // Makes the context from `format` (the default format when null); false when none could
    // be made: the view then stays red.
    bool initializeOpenGLWithPixelFormat(std::shared_ptr<const plat::GLPixelFormat> format);
    void terminateOpenGL();
    // The context whose objects the view's context shares; set it before the first paint.
    void setParentContext(plat::GLContext* parent) { parentContext_ = parent; }
    plat::GLContext* parentContext() const { return parentContext_; }
    plat::GLContext* context() const { return context_.get(); }
    // The checkerboard texture: 256 x 256 texels of 30 x 30 view points, light (255 / 200) or
    // dark (160 / 100) greys.
    void prepareTransparentTexture();
    // Takes effect at the next preparation of the checkerboard.
    void setHasDarkTransparentTexture(bool dark) { darkTexture_ = dark; }
    // The view's size changed: a new buffer and viewport, and a redisplay.
    void frameChanged();

    // --- the picture (at most one of image and movie is set)
    // Shows an image (a set movie goes); its extent gives the image size.  Null keeps the size.
    void setImage(const plat::FilterImage& image);
    const plat::FilterImage& image() const { return image_; }
    // Shows the movie at its first frame (a shown image goes); its natural size becomes the
    // image size.  A movie given before the OpenGL set-up is kept and attached by the set-up.
    void setMovie(std::shared_ptr<plat::Movie> movie);
    const std::shared_ptr<plat::Movie>& movie() const { return movie_; }
    EXSizeF imageSize() const { return geometry_.imageSize; }
    void setImageSize(EXSizeF size) { geometry_.imageSize = size; }

    // --- drawing (the GL calls go to the view's context, made current for them)
    void render();
    void renderWithPicking(bool picking, bool flush);
    void erase();
    void renderTransparencyGrid();
    void renderImage(const plat::FilterImage& image);
    void renderNavFrame();
    void renderFrame();        // a thin grey border inside the bounds
    void renderDndContours();  // the highlight of a drag over the view
    // Reads the buffer back into the picture the view shows.
    void flush();
    // The picture of the last flush (view size, top row first).
    const QImage& picture() const { return picture_; }
    bool needToRender() const { return needToRender_; }
    bool needToFlush() const { return needToFlush_; }

    // --- projections (near plane -2, far plane 1); push and pop are paired
    void pushViewProjection();
    void pushImageProjection();
    void pushAmplitudeProjection();
    void popProjection();
    void prepareProjectionForSize(EXSizeF size);
    void prepareProjection() { prepareProjectionForSize(geometry_.imageSize); }
    void prepareProjectionForImage(const plat::FilterImage& image);
    // Stores the current viewport and matrices for the conversions.
    void updateCoordinateSystems();

    // --- geometry, zoom and navigation
    const EXImageViewGeometry& geometry() const;
    EXRenderBounds renderBoundsForImageSize(EXSizeF image, EXSizeF view) const {
        return EXImageViewGeometry::renderBoundsForImageSize(image, view, geometry_.zoom, geometry_.zoomOffset);
    }
    double zoom() const { return geometry_.zoom; }
    double zoomPercent() const { return geometry_.zoomPercent(); }
    void setZoomPercent(double percent);
    double zoomValue() const { return geometry_.zoomValue(); }
    void setZoomValue(double value) { setZoomPercent(100 * std::exp2(value - 5)); }
    void resetZoom();
    const double* zoomOffset() const { return geometry_.zoomOffset; }
    void setZoomOffset(double x, double y);
    bool isNavFrameVisible() const { return geometry_.isNavFrameVisible(); }
    EXRectF navFrame() const { return geometry().navFrame(); }
    bool isPointInNavFrame(double x, double y) const { return geometry().isPointInNavFrame(x, y); }
    void setZoomOffsetFromNavPoint(double x, double y);

    // --- picking (a rectangle in view coordinates)
    void beginPicking(float x, float y, float w, float h);
    // The root entry (this view) with one chain per hit record.
    std::shared_ptr<EXPickEntry> endPicking();
    std::shared_ptr<EXPickEntry> pickInRect(float x, float y, float w, float h);
    std::shared_ptr<EXPickable> childObjectWithPickName(uint32_t name, int32_t index) override;
    bool isPicking() const { return picking_; }

    bool isOpaque() const { return true; }
    QSize sizeHint() const override { return {400, 300}; }

signals:
    void zoomChanged();

protected:
    // A derived view's drawing, in the image projection, in every render (picks included).
    virtual void drawContent(bool picking);

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void syncViewSize() const;
    void multiplyOrtho(double l, double r, double b, double t);
    void pushProjection(const EXRenderBounds& bounds);
    void attachMovie();
    void uploadPicture();

    std::shared_ptr<const plat::GLPixelFormat> openGLPixelFormat_;
    bool openGLTried_ = false;
    plat::GLContext* parentContext_ = nullptr;
    std::shared_ptr<plat::GLContext> context_;
    std::unique_ptr<plat::GLOffscreenBuffer> buffer_;
    GLuint transparencyGridTexture_ = 0;
    std::vector<GLuint> pickBuffer_;
    mutable EXImageViewGeometry geometry_;
    bool needToRender_ = true;
    bool needToFlush_ = false;
    bool darkTexture_ = false;
    bool picking_ = false;
    plat::FilterImage image_;
    std::shared_ptr<plat::Movie> movie_;
    bool movieAttached_ = false;
    GLuint pictureTexture_ = 0;     // the image's or the movie frame's pixels (rectangle texture)
    bool pictureChanged_ = false;
    int pictureWidth_ = 0, pictureHeight_ = 0;
    double pictureX_ = 0, pictureY_ = 0;  // where the image's extent starts
    QImage picture_;
    bool movingNavFrame_ = false;
};
