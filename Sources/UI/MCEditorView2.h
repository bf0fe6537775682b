// MCEditorView2: the canvas of the document window.
//
// It shows the picture of the document's mode (track, compose and retiming: the current frame;
// focus and stabilise: the frame as the stabiliser's source preview) turned, mirrored and
// scaled to fill the canvas's height, and over it the editing marks: the probe markers (track
// mode), the crop mask with its hole and edge handles (focus mode), the inset of the picture as
// filmed while the picture is stabilised (focus and stabilise modes), the help box, and the
// welcome picture with its "+" button while the document has no movie.  Everything is painted
// with QPainter from the document's state on every paint, so the marks always sit on the
// picture whatever turned, zoomed or changed mode.
//
// The mouse edits the document by mode: track mode adds probes (double click, Shift-click or
// the insert tool) and drags them; focus mode drags the crop frame's edges or the whole frame
// (one undo step per drag).  Delete removes the selected probe, space toggles playback, the
// left and right arrows step frames, Home and End go to the first and last frame.  Nothing that
// moves the frame source runs while the document runs a long operation (tracking, stabilisation
// analysis).
//
// Drops: one movie file (a document without a movie takes it; otherwise it becomes a movie
// effect), a picture (an image effect), an effect of the library, or a saved document (it opens
// in its own window, as File ▸ Open opens it).
//
// Main thread only.
#pragma once

#include "Sources/UI/MCCanvasGeometry.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <array>
#include <vector>
#include <memory>

class EXCompositionRenderer;
class MCComposition;
class MCMaskView;
class MCDocument;
class MCMovieProbe;
class QMimeData;
namespace plat {
class FilterImage;
class Layer;
class PixelBuffer;
}

// The crop frame after dragging `handle` (0 bottom, 1 right, 2 top, 3 left edge, 4 the whole
// frame) by `offset` movie pixels from `pressFrame`, in a source of size `source`: edges keep
// at least 10 pixels, a moved frame stays inside the source, and the result is cut to it.
QRectF mc_cropFrameForDrag(const QRectF& pressFrame, int handle, QPointF offset, QSizeF source);

// Sets the crop frame as one undoable change (its undo restores `previous`).
void mc_setCropFrameUndoably(MCDocument* document, const QRectF& frame, const QRectF& previous);

class MCEditorView2 : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int tool READ tool WRITE setTool NOTIFY toolChanged)
    Q_PROPERTY(bool toolSelect READ toolSelect WRITE setToolSelect NOTIFY toolChanged)
    Q_PROPERTY(bool toolInsert READ toolInsert WRITE setToolInsert NOTIFY toolChanged)
    Q_PROPERTY(double zoom READ zoom WRITE setZoom)
public:
    explicit MCEditorView2(QWidget* parent = nullptr);
    ~MCEditorView2() override;

    // --- the document (not owned); nullptr detaches.  The same document again does nothing.
    void setDocument(MCDocument* document);
    MCDocument* document() const { return document_; }

    // --- the heads-up display: the view floats over the canvas's bottom edge, centred, 16
    // points above it; hidden until a movie is shown.  nullptr takes it out.
    void setHUDView(QWidget* view);
    QWidget* hudView() const { return hudView_; }

    // --- layout and redraw (also called by the document)
    void updateLayersAnimate(bool animate);
    void redrawContent();
    void changedMovie();

    // --- help box and welcome picture
    void showPermanentHelpMessage(const QString& text);  // empty keeps the previous text
    void showTemporaryHelpMessage(const QString& text);  // hidden again after 4 s
    void hideHelpMessage();
    void showWelcomeAnimation();
    bool isHelpVisible() const { return helpVisible_; }
    QRectF helpBoxRect() const;  // widget coordinates
    QString helpText() const { return helpText_; }
    bool hasWelcome() const { return welcomeExists_; }
    bool isWelcomeVisible() const { return welcomeExists_ && welcomeVisible_; }
    // The last picture of the welcome animation (null before the first or without GL).
    const QImage& welcomeFrame() const { return welcomeFrame_; }
    // The "+" button in view space.
    QRectF plusButtonRect() const { return QRectF(-4, -4, 50, 50); }
    // The welcome picture's big plus sign in its ring, centred, in view space: a press inside
    // the ring opens a movie, as the "+" button does.
    QPointF welcomePlusCentre() const { return QPointF(width() / 2.0, height() / 2.0); }
    double welcomePlusRadius() const { return 0.3 * std::min(width(), height()); }
    bool isOnWelcomeButton(const QPointF& viewPoint) const;

    // --- the mask view: shown beside the first selected probe while the tracker edits the
    // probes' selection masks in track mode; null until first needed.
    MCMaskView* maskView() const { return maskView_; }
    void updateMaskView();

    // --- geometry
    double zoom() const { return zoom_; }
    void setZoom(double zoom);
    MCCanvasGeometry canvasGeometry() const;
    QPointF viewFromWidget(const QPointF& p) const { return QPointF(p.x(), height() - p.y()); }
    QPointF widgetFromView(const QPointF& p) const { return QPointF(p.x(), height() - p.y()); }
    QPointF imageFromView(const QPointF& p) const { return canvasGeometry().imageFromView(p); }
    QPointF viewFromImage(const QPointF& p) const { return canvasGeometry().viewFromImage(p); }
    // The 8 x 8 crop handles in view space (bottom, right, top, left edge).
    std::array<QRectF, 4> cropHandleRects() const;
    bool cropMaskVisible() const;
    bool cropHandlesVisible() const;
    // Compose mode: the effect and handle under a view point; false when none.
    bool pickCompositionFrameWithPoint(const QPointF& viewPoint, std::shared_ptr<MCComposition>* composition,
                                       QString* handle) const;
    // The layers of the effects' overlays: the canvas's root (view space), the container that
    // turns, mirrors and scales (the background), and the picture in source pixels.
    plat::Layer* overlayRootLayer() const { return rootLayer_.get(); }
    plat::Layer* imageLayer() const { return imageLayer_.get(); }
    void updateCompositionLayersAnimate(bool animate);
    // The probe whose marker (20 x 20 points) holds the view point; nullptr when none.
    MCMovieProbe* pickProbeWithPoint(const QPointF& viewPoint) const;
    // Marker centre of a probe in view space.
    QPointF markerCentre(const MCMovieProbe* probe) const;

    // --- track-mode tool: 0 select, 1 insert
    int tool() const { return tool_; }
    void setTool(int tool);
    bool toolSelect() const { return tool_ == 0; }
    void setToolSelect(bool) { setTool(0); }
    bool toolInsert() const { return tool_ == 1; }
    void setToolInsert(bool) { setTool(1); }

    // --- drops (also used by tests): the operation a drag of `data` would get, and the drop
    // itself at a view point.
    Qt::DropAction dropActionForData(const QMimeData* data) const;
    bool performDrop(const QMimeData* data, const QPointF& viewPoint);

    // --- for benches and tests: pictures painted, distinct by frame
    const QImage& picture() const { return picture_; }
    // Stabilise or focus mode with the picture stabilised: where the inset of the picture as filmed
    // lies (its transform from picture pixels into the canvas's picture space, y up) and the
    // window the stabilised picture shows of it (in the filmed picture's pixels).  False when
    // no inset is shown.
    bool stabilizerInsetGeometry(QTransform& insetFromImage, QPolygonF& window) const;
    qint64 paintedPictureCount() const { return paintedPictures_; }
    bool hasPendingPicture() const { return pendingPicture_; }
    // A model change waits for its picture to be made (queued, or at the next paint).
    bool hasPendingRedraw() const { return redrawPending_; }

    // What the current press drags.
    enum class Gesture { None, Probe, Handle, Crop };
    Gesture gesture() const { return state_; }

signals:
    void toolChanged();
    void openMovieRequested();
    // The picture of the current time has been painted.
    void picturePainted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void attachToDocument();
    void detachFromDocument();
    void observeWorkers();
    // A model change alters the picture: it is made again once, after the change (queued) or
    // at the next paint, whichever comes first.
    void setNeedsRedraw();
    // update() unless the paint in progress is the one that will show the change.
    void requestPaint() {
        if (!painting_) update();
    }
    void press(const QPointF& viewPoint, int clickCount, Qt::KeyboardModifiers modifiers);
    void endGesture();
    void modeChanged();
    void placeHUD();
    bool canChangeTime() const;
    void paintPicture(QPainter& painter, const MCCanvasGeometry& geometry);
    void paintProbeMarkers(QPainter& painter, const MCCanvasGeometry& geometry);
    void paintStabilizerInset(QPainter& painter, const MCCanvasGeometry& geometry);
    static void copyArgbPicture(const plat::PixelBuffer& buffer, QImage& picture);
    static QImage argbPicture(const plat::PixelBuffer& buffer);
    void paintCropMask(QPainter& painter, const MCCanvasGeometry& geometry);
    void paintCropHandles(QPainter& painter);
    void paintWelcome(QPainter& painter);
    void paintHelp(QPainter& painter);
    void setPicture(const std::shared_ptr<plat::PixelBuffer>& buffer);
    // The picture rendered from a filter image of the frame's size; false when it cannot be.
    bool setRenderedPicture(const plat::FilterImage& image, const std::shared_ptr<plat::PixelBuffer>& buffer);

    // --- main thread only
    QPointer<MCDocument> document_;
    QList<QMetaObject::Connection> connections_;
    QList<QMetaObject::Connection> workerConnections_;
    bool redrawPending_ = false;  // a queued redraw waits
    bool redrawing_ = false;      // inside redrawContent
    bool painting_ = false;       // inside paintEvent
    QPointer<QWidget> hudView_;
    MCMaskView* maskView_ = nullptr;
    double hudCentre_ = 0.5;  // the display's centre as a fraction of the width
    int hudBottomGap_ = 16;   // points between the display and the bottom edge
    QImage picture_;
    QImage insetPicture_;  // the picture as filmed, for the inset of a stabilised picture (else null)
    const plat::PixelBuffer* pictureSource_ = nullptr;  // identity of the shown frame only
    std::shared_ptr<plat::PixelBuffer> pictureBuffer_;
    bool pendingPicture_ = false;
    qint64 paintedPictures_ = 0;
    std::shared_ptr<plat::Layer> rootLayer_, backgroundLayer_, imageLayer_, composeRootLayer_;
    std::vector<std::shared_ptr<MCComposition>> displayedCompositions_;
    void layoutLayers();
    void paintCompositionOverlays(QPainter& painter);
    quint64 pictureSerial_ = 0;  // counts the pictures made
    quint64 lastPaintedSerial_ = 0;
    double zoom_ = 1.0;
    int tool_ = 0;
    bool welcomeExists_ = true;
    bool welcomeVisible_ = false;
    bool helpVisible_ = false;
    QString helpText_;
    QTimer helpTimer_;
    QImage plusImage_;
    // The welcome animation: the "MCWelcome" composition rendered offscreen at half the
    // canvas's size, 15 times a second while it is shown.
    std::unique_ptr<EXCompositionRenderer> welcomeRenderer_;
    QSize welcomeRenderSize_;
    QTimer welcomeTimer_;
    QElapsedTimer welcomeClock_;
    QImage welcomeFrame_;
    bool welcomeUnavailable_ = false;  // the composition could not be rendered: text only
    void renderWelcomeFrame();
    void endWelcome();

    Gesture state_ = Gesture::None;
    struct Down {
        QPointF image;                        // the press in image space
        std::shared_ptr<MCMovieProbe> probe;  // the probe being dragged
        std::shared_ptr<MCComposition> composition;  // the effect whose handle is dragged
        QString handle;
        QRectF cropFrame;                     // the crop frame at the press
        int cropHandleIndex = 0;              // 0..3 edges, 4 inside
    } down_;
};
