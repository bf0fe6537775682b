/*
 * Keeps a canvas widget in step with its document and prepares the picture it shows, together with
 * the effects' overlays, a help text, a welcome animation and a floating display. Changes
 * signalled by the document and its workers lead to a plain repaint, to a direct redrawContent(),
 * or to setNeedsRedraw(), which queues one redraw for a burst of changes. redrawContent() chooses
 * the image by editing mode and hands it to setPicture() or setRenderedPicture(), which fill
 * picture_ and ask for a paint. The old document must be detached before a new one is attached,
 * because its effects hold a pointer to a layer of this view.
 */
#include "Sources/UI/MCEditorView2.h"
#include "Sources/UI/MCMaskView.h"
#include "Sources/UI/MCApplicationWindows.h"

#include "Sources/UI/MCDocumentCommands.h"

#include "Ostrel/EXCompositionRenderer.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCApplicationController.h"
#include "Sources/MCComposition.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCRenderSheetController.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCStabilizerPreviewLayers.h"
#include "Sources/MCMovieTracker.h"
#include "platform/Bundle.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageContext.h"
#include "platform/Image.h"
#include "platform/Layer.h"
#include "platform/Movie.h"
#include "platform/PixelBuffer.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

QImage resourceImage(const char* name) { return plat::Bundle::mainBundle()->imageForResource(name); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Crop geometry

QRectF mc_cropFrameForDrag(const QRectF& pressFrame, int handle, QPointF offset, QSizeF source) {
    // The result is worked out from the frame at the press plus the whole offset, not from the
    // previous drag step, so rounding does not build up over a long drag.
    double x = pressFrame.x(), y = pressFrame.y(), w = pressFrame.width(), h = pressFrame.height();
    const double W = source.width(), H = source.height();
    // Whole pixels, halves away from zero.
    const double a = double(std::lround(offset.x())), b = double(std::lround(offset.y()));
    // Each resize keeps the frame at least 10 pixels wide or high and leaves the opposite edge
    // where it was. With y = 0, h = 80 and b = 100, handle 0 takes k = min(100, 70) = 70, giving y
    // = 70 and h = 10, so y + h is still 80.
    switch (handle) {
    case 0: {  // bottom edge: the top stays
        double k = std::min(b, h - 10);
        y += k;
        h -= k;
        break;
    }
    // Only shrinking is limited here: w = 100 with a = -150 adds max(-150, -90) = -90 and stops at
    // 10. Growth past the picture is cut by the intersection at the end.
    case 1: w += std::max(a, -(w - 10)); break;
    case 2: h += std::max(b, -(h - 10)); break;
    case 3: {  // left edge: the right stays
        double k = std::min(a, w - 10);
        x += k;
        w -= k;
        break;
    }
    // Moving keeps the size, so the offset itself is clamped; leaving it to the intersection would
    // shrink the frame at the border. With W = 640, x = 500, w = 100 and a = 80, only 40 is added
    // and the frame stops at x = 540.
    case 4:
        x += std::max(-x, std::min(a, W - (x + w)));
        y += std::max(-y, std::min(b, H - (y + h)));
        break;
    default: break;
    }
    // Trims edges dragged outside the picture without moving the opposite ones. A left edge pulled
    // by -30 from x = 10, w = 100 gives x = -20, w = 130, which becomes x = 0, w = 110: the right
    // edge stays at 110.
    return QRectF(x, y, w, h).intersected(QRectF(0, 0, W, H));
}

// Applies the frame, then registers an undo step that calls this function again with the two
// frames swapped. That nested call registers the opposite change in turn, which is how redo comes
// about. `previous` must be the frame from before the whole change; when it equals `frame`, the
// frame is still set but no undo step is added.
void mc_setCropFrameUndoably(MCDocument* document, const QRectF& frame, const QRectF& previous) {
    QPointer<MCDocument> guarded(document);
    document->setCropFrame(frame);
    if (frame == previous) return;
    // The step may run after the document has gone, so the closure checks a guarded pointer
    // instead of relying on the raw one.
    document->undoManager()->registerUndo(document, [guarded, frame, previous] {
        if (guarded) mc_setCropFrameUndoably(guarded, previous, frame);
    });
    document->undoManager()->setActionName(QObject::tr("Crop"));
}

// ---------------------------------------------------------------------------------------------

MCEditorView2::MCEditorView2(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MCEditorView2"));
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    // Qt no longer clears the background before a paint, which avoids flicker but obliges the
    // paint code to cover every pixel of the widget.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(240, 160);
    // One timeout hides a temporary message after four seconds; starting the timer again for a
    // newer message begins the full time anew.
    helpTimer_.setSingleShot(true);
    helpTimer_.setInterval(4000);
    connect(&helpTimer_, &QTimer::timeout, this, &MCEditorView2::hideHelpMessage);
    plusImage_ = resourceImage("white_plus");
    // The effects' overlays live in a small layer tree laid out like the picture: the root is
    // the view, the background turns, mirrors and scales, the picture layer holds source pixels
    // and the compose root (the overlays' parent) sits on it.
    rootLayer_ = plat::Layer::create();
    backgroundLayer_ = plat::Layer::create();
    imageLayer_ = plat::Layer::create();
    composeRootLayer_ = plat::Layer::create();
    rootLayer_->addSublayer(backgroundLayer_);
    backgroundLayer_->addSublayer(imageLayer_);
    backgroundLayer_->addSublayer(composeRootLayer_);
    // Puts the overlays in front of the picture layer, their sibling under the background layer,
    // whatever order the two were added in.
    composeRootLayer_->setZPosition(0.5);
    // 66 ms between frames is about 15 frames a second.
    welcomeTimer_.setInterval(66);
    connect(&welcomeTimer_, &QTimer::timeout, this, &MCEditorView2::renderWelcomeFrame);
    // The selection colour shows at the next paint after the preferences change it.
    connect(&plat::UserDefaults::standard(), &plat::UserDefaults::valueChanged, this, [this](const QString& key) {
        if (key == QLatin1String("selectionColor")) update();
    });
}

// Detaching disconnects the signals and takes this view's layer back from the effects, which can
// outlive the view and would otherwise keep a pointer to it.
MCEditorView2::~MCEditorView2() { setDocument(nullptr); }

// ---------------------------------------------------------------------------------------------
// Attachment

void MCEditorView2::setDocument(MCDocument* document) {
    if (document == document_) return;
    // An unfinished drag is ended while document_ still refers to the document it began on.
    endGesture();
    detachFromDocument();
    document_ = document;
    // Everything the layout needs exists before the document is observed and its movie shown.
    picture_ = QImage();
    // Forgetting the buffer's identity makes the next setPicture() build its image again rather
    // than take it as already shown.
    pictureSource_ = nullptr;
    pictureBuffer_.reset();
    attachToDocument();
}

// Connects document changes by what they affect: placement only repaints, content makes the
// picture again. Each connection is kept in connections_ so that detachFromDocument() can cut it;
// one left out of that list would go on reacting to the old document.
void MCEditorView2::attachToDocument() {
    MCDocument* d = document_;
    if (!d) return;
    auto repaint = [this] { update(); };
    // The picture's placement is computed at every paint: these only repaint.
    for (auto signal : {&MCDocument::croppedChanged, &MCDocument::cropFrameChanged, &MCDocument::horizontalFlipChanged,
                        &MCDocument::verticalFlipChanged, &MCDocument::rotationChanged})
        connections_ << connect(d, signal, this, repaint);
    connections_ << connect(d, &MCDocument::modeChanged, this, &MCEditorView2::modeChanged);
    // Stepping and playback draw the new frame at once.
    connections_ << connect(d, &MCDocument::outputTimeChanged, this, &MCEditorView2::redrawContent);
    connections_ << connect(d, &MCDocument::hasMovieChanged, this, &MCEditorView2::changedMovie);
    // Every other change of what the picture is made from draws it again.
    for (auto signal : {&MCDocument::usesRetimingChanged, &MCDocument::actionTypeChanged, &MCDocument::stabilizedChanged,
                        &MCDocument::compositionsChanged, &MCDocument::sceneSegmentsChanged, &MCDocument::sceneBreaksChanged,
                        &MCDocument::outputDurationChanged})
        connections_ << connect(d, signal, this, &MCEditorView2::setNeedsRedraw);
    for (auto notification : {&MCDocument::MCCompositionTransformDidChange, &MCDocument::MCCompositionContentDidChange,
                              &MCDocument::MCSceneSegmentTransformDidChangeNotification})
        connections_ << connect(d, notification, this, &MCEditorView2::setNeedsRedraw);
    // Effects and the manual stabiliser follow the probes; the probe markers are painted anew.
    connections_ << connect(d, &MCDocument::MCProbeMovedNotification, this, [this] {
        // In track mode the probes are only markers painted over the picture, so moving one needs
        // no new picture. In the other modes the picture itself can depend on them.
        if (document_ && !document_->isInTrackMode()) setNeedsRedraw();
        update();
    });
    // Adding or removing effects updates the overlays at once, while a change of selection is
    // animated.
    connections_ << connect(d, &MCDocument::compositionsChanged, this, [this] { updateCompositionLayersAnimate(false); });
    connections_ << connect(d, &MCDocument::selectedCompositionIndexesChanged, this, [this] { updateCompositionLayersAnimate(true); });
    // redrawContent() does nothing during an export, so the signal sent when rendering ends is
    // what brings the picture up to date again.
    if (MCRenderSheetController* exporter = d->renderSheetController())
        connections_ << connect(exporter, &MCRenderSheetController::isRenderingChanged, this, &MCEditorView2::setNeedsRedraw);
    connections_ << connect(d, &MCDocument::workersChanged, this, &MCEditorView2::observeWorkers);
    observeWorkers();
    // The mask view follows its probe and the picture; a mask changed by it shows at once.
    for (auto signal : {&MCDocument::modeChanged, &MCDocument::outputTimeChanged, &MCDocument::hasMovieChanged,
                        &MCDocument::rotationChanged, &MCDocument::horizontalFlipChanged, &MCDocument::verticalFlipChanged,
                        &MCDocument::actionTypeChanged})
        connections_ << connect(d, signal, this, &MCEditorView2::updateMaskView);
    connections_ << connect(d, &MCDocument::MCProbeMovedNotification, this, &MCEditorView2::updateMaskView);
    connections_ << connect(d, &MCDocument::MCProbeMaskChangedNotification, this, [this] {
        if (maskView_) maskView_->refresh();
        // While a mask is edited in track mode the masks are part of the rendered picture, so
        // refreshing the mask view alone would leave the picture behind.
        if (document_ && document_->isInTrackMode() && document_->tracker()->editingMask()) setNeedsRedraw();
    });
    // changedMovie() returns early for a document without a movie; the redrawContent() after it
    // covers that case and empties the picture.
    changedMovie();
    redrawContent();
}

// The workers' own settings: rewired whenever the document replaces its workers (reading or
// reverting a package).
void MCEditorView2::observeWorkers() {
    // The old workers' connections go first, so calling this again never leaves a signal connected
    // twice.
    for (const auto& c : workerConnections_) disconnect(c);
    workerConnections_.clear();
    MCDocument* d = document_;
    if (!d) return;
    if (MCMovieStabilizer* stabilizer = d->stabilizer())
        for (auto signal : {&MCMovieStabilizer::settingsChanged, &MCMovieStabilizer::stabilizationModeChanged,
                            &MCMovieStabilizer::probeAnchorsChanged, &MCMovieStabilizer::preprocessedChanged})
            workerConnections_ << connect(stabilizer, signal, this, &MCEditorView2::setNeedsRedraw);
    if (MCMovieRetimer* retimer = d->retimer())
        for (auto signal : {&MCMovieRetimer::methodChanged, &MCMovieRetimer::accuracyLevelChanged,
                            &MCMovieRetimer::frameDurationChanged})
            workerConnections_ << connect(retimer, signal, this, &MCEditorView2::setNeedsRedraw);
    MCMovieTracker* tracker = d->tracker();
    auto repaint = [this] { update(); };
    workerConnections_ << connect(tracker, &MCMovieTracker::probesChanged, this, [this] {
        if (document_ && !document_->isInTrackMode()) setNeedsRedraw();
        update();
    });
    workerConnections_ << connect(tracker, &MCMovieTracker::selectedProbeIndexesChanged, this, repaint);
    workerConnections_ << connect(tracker, &MCMovieTracker::editingMaskChanged, this, &MCEditorView2::redrawContent);
    for (auto signal : {&MCMovieTracker::editingMaskChanged, &MCMovieTracker::selectedProbeIndexesChanged,
                        &MCMovieTracker::probesChanged})
        workerConnections_ << connect(tracker, signal, this, &MCEditorView2::updateMaskView);
}

void MCEditorView2::detachFromDocument() {
    for (const auto& c : connections_) disconnect(c);
    connections_.clear();
    for (const auto& c : workerConnections_) disconnect(c);
    workerConnections_.clear();
    // A redraw already queued for the old document finds the flag cleared and does nothing.
    redrawPending_ = false;
    if (maskView_) {
        // The mask view lets go of its probe here, before document_ changes to another document.
        maskView_->setProbe(nullptr, nullptr);
        maskView_->hide();
    }
    for (const auto& effect : displayedCompositions_) {
        effect->overlayLayer()->removeFromSuperlayer();
        effect->setImageLayer(nullptr);
    }
    displayedCompositions_.clear();
}

// The layer tree follows the picture's placement (the same arithmetic as canvasGeometry).
void MCEditorView2::layoutLayers() {
    const MCCanvasGeometry g = canvasGeometry();
    const QRectF view(0, 0, width(), height());
    rootLayer_->setBounds(view);
    rootLayer_->setPosition(view.center());
    backgroundLayer_->setBounds(view);
    backgroundLayer_->setPosition(view.center());
    const double s = g.displayScale();
    static const int cosines[4] = {1, 0, -1, 0};
    static const int sines[4] = {0, 1, 0, -1};
    // Brings any count of quarter turns, negative ones included, into 0 to 3: -1 gives (-1 + 4) %
    // 4 = 3. The tables hold exact cosines and sines, so no rounding error enters the matrix.
    const int r = ((g.rotation % 4) + 4) % 4;
    // QTransform products apply the left factor first, so the picture is mirrored and scaled
    // before it is turned. Swapping the factors would mirror a picture turned by 90 degrees along
    // the wrong axis. For r = 1 the point (1, 0) goes to (0, 1).
    backgroundLayer_->setSublayerTransform(QTransform::fromScale(g.horizontalFlip ? -s : s, g.verticalFlip ? -s : s) *
                                           QTransform(cosines[r], sines[r], -sines[r], cosines[r], 0, 0));
    const QSizeF source = g.sourceSize.isEmpty() ? QSizeF(512, 512) : g.sourceSize;
    for (const auto& layer : {imageLayer_, composeRootLayer_}) {
        // Both layers are measured in source pixels and centred alike, so a position in the
        // overlays' space means the same pixel in the picture, whatever the zoom or rotation.
        layer->setBounds(QRectF(QPointF(0, 0), source));
        layer->setPosition(view.center());
    }
    imageLayer_->setTransform(QTransform::fromScale(zoom_, zoom_));
    composeRootLayer_->setTransform(QTransform::fromScale(zoom_, zoom_));
    composeRootLayer_->setOpacity(underMouse() ? 1.0 : 0.5);
}

void MCEditorView2::updateCompositionLayersAnimate(bool animate) {
    if (!document_) return;
    layoutLayers();
    const auto effects = document_->compositions();
    // displayedCompositions_ records which effects have their overlay in this view's tree. This
    // loop adds the document's new effects, the next one releases those it no longer has, and
    // after both the two lists hold the same effects.
    for (const auto& effect : effects)
        if (std::find(displayedCompositions_.begin(), displayedCompositions_.end(), effect) == displayedCompositions_.end()) {
            effect->setImageLayer(composeRootLayer_.get());
            composeRootLayer_->addSublayer(effect->overlayLayer());
            displayedCompositions_.push_back(effect);
        }
    for (auto it = displayedCompositions_.begin(); it != displayedCompositions_.end();) {
        if (std::find(effects.begin(), effects.end(), *it) == effects.end()) {
            (*it)->overlayLayer()->removeFromSuperlayer();
            (*it)->setImageLayer(nullptr);
            // erase() returns the following element, so the iterator moves on by itself only when
            // nothing was removed.
            it = displayedCompositions_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& effect : displayedCompositions_) effect->updateOverlayLayerAnimate(animate);
    requestPaint();
}

bool MCEditorView2::pickCompositionFrameWithPoint(const QPointF& viewPoint, std::shared_ptr<MCComposition>* composition,
                                                  QString* handle) const {
    if (!document_) return false;
    // The overlays' parent's space (the view point converted, not taken as it is).
    const QPointF q = composeRootLayer_->convertPointFromLayer(viewPoint, nullptr);
    // The first effect in the document's order that accepts the point wins. On a miss the two
    // results are left untouched, and either pointer may be null when the caller does not need it.
    for (const auto& effect : document_->compositions()) {
        if (std::find(displayedCompositions_.begin(), displayedCompositions_.end(), effect) == displayedCompositions_.end()) continue;
        MCFrameHandle picked;
        if (effect->pickWithPoint(q, &picked)) {
            if (composition) *composition = effect;
            if (handle) *handle = picked;
            return true;
        }
    }
    return false;
}

void MCEditorView2::paintCompositionOverlays(QPainter& painter) {
    if (displayedCompositions_.empty()) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    plat::Layer::paintTree(painter, *rootLayer_, height());
    painter.restore();
}

void MCEditorView2::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // The overlays are at full strength only with the pointer over the view, so entering and
    // leaving call for a repaint in compose mode.
    if (document_ && document_->isInComposeMode()) update();
}

void MCEditorView2::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (document_ && document_->isInComposeMode()) update();
}

void MCEditorView2::setHUDView(QWidget* view) {
    if (hudView_ && hudView_ != view) hudView_->hide();
    hudView_ = view;
    if (!view) return;
    view->setParent(this);
    // Neither the display nor its controls take keyboard focus, so clicking them leaves the keys
    // with the canvas.
    view->setFocusPolicy(Qt::NoFocus);
    for (QWidget* child : view->findChildren<QWidget*>()) child->setFocusPolicy(Qt::NoFocus);
    // Centred, 16 points above the bottom edge.
    hudCentre_ = 0.5;
    hudBottomGap_ = 16;
    placeHUD();
    // Giving a widget a new parent hides it in Qt, so its visibility has to be set afterwards.
    // Without a movie it stays hidden until changedMovie() shows it.
    view->setVisible(document_ && document_->hasMovie());
    view->raise();
}

// The display keeps its centre at the same fraction of the canvas's width and its distance from
// the bottom edge, whatever the canvas's size.
void MCEditorView2::placeHUD() {
    if (!hudView_) return;
    QWidget* hud = hudView_;
    int w = hud->width();
    const int preferred = hud->property("preferredWidth").toInt();
    // A preferred width of 600 on a canvas 500 wide becomes min(600, 480) = 480 and x = 250 - 240
    // = 10, a margin of 10 on both sides. The width available never counts as less than 160.
    // Without the property the display keeps its present width.
    if (preferred > 0) w = std::min(preferred, std::max(width() - 20, 160));
    hud->resize(w, hud->height());
    const int x = int(std::lround(width() * hudCentre_ - w / 2.0));
    hud->move(x, height() - hudBottomGap_ - hud->height());
}

// ---------------------------------------------------------------------------------------------
// Layout and pictures

MCCanvasGeometry MCEditorView2::canvasGeometry() const {
    // Built anew at each call from the document's current state, so no cached placement has to be
    // refreshed when a flip, a rotation or the view's size changes.
    MCCanvasGeometry g;
    g.viewSize = QSizeF(width(), height());
    g.zoom = zoom_;
    if (document_) {
        g.sourceSize = document_->sourceSize();
        g.rotation = document_->rotation();
        g.horizontalFlip = document_->horizontalFlip();
        g.verticalFlip = document_->verticalFlip();
    }
    return g;
}

void MCEditorView2::setZoom(double zoom) {
    zoom_ = zoom;
    // Zooming changes only the placement, so the mask view is realigned and the existing picture
    // painted again without being rebuilt.
    updateMaskView();
    update();
}

void MCEditorView2::setTool(int tool) {
    if (tool == tool_) return;
    tool_ = tool;
    emit toolChanged();
}

void MCEditorView2::updateLayersAnimate(bool) { update(); }

bool MCEditorView2::canChangeTime() const { return document_ && !document_->isRunningLongOperation(); }

void MCEditorView2::setNeedsRedraw() {
    // Changes made while the picture is being made (an effect fitting its frame on its first
    // draw) are in that picture already.
    if (redrawPending_ || redrawing_ || !document_) return;
    redrawPending_ = true;
    // The redraw waits until control returns to the event loop, so ten changes in one handler cost
    // one picture. If redrawContent() runs directly in the meantime it clears the flag, and the
    // queued call then has nothing to do.
    QMetaObject::invokeMethod(this, [this] { if (redrawPending_) redrawContent(); }, Qt::QueuedConnection);
    update();
}

// An opaque QImage of the same size (RGB32) filled from an A,R,G,B pixel buffer.
void MCEditorView2::copyArgbPicture(const plat::PixelBuffer& buffer, QImage& picture) {
    // `picture` must already have the buffer's size and 32 bits a pixel, since the loops run over
    // the buffer's dimensions.
    const int w = buffer.width(), h = buffer.height();
    // Bytes A,R,G,B read as a little-endian word are 0xBBGGRRAA; swapped, 0xAARRGGBB.
    for (int y = 0; y < h; ++y) {
        const uint32_t* src = reinterpret_cast<const uint32_t*>(buffer.row(y));
        uint32_t* dst = reinterpret_cast<uint32_t*>(picture.scanLine(y));
        // For the bytes FF 10 20 30 the little-endian word is 0x302010FF, which swaps to
        // 0xFF102030. Setting the top byte makes the pixel opaque whatever alpha the buffer held.
        if constexpr (std::endian::native == std::endian::little)
            for (int x = 0; x < w; ++x) dst[x] = __builtin_bswap32(src[x]) | 0xff000000u;
        else
            for (int x = 0; x < w; ++x) dst[x] = src[x] | 0xff000000u;
    }
}

QImage MCEditorView2::argbPicture(const plat::PixelBuffer& buffer) {
    QImage picture(buffer.width(), buffer.height(), QImage::Format_RGB32);
    copyArgbPicture(buffer, picture);
    return picture;
}

void MCEditorView2::redrawContent() {
    // Cleared before the early return, so a change arriving later can queue a redraw again.
    redrawPending_ = false;
    // The frame source belongs to the long operation while it runs, and the compositor to the
    // export: the last picture stays until they end.
    if (!document_ || document_->isRunningLongOperation() || document_->isRendering()) return;
    redrawing_ = true;
    // Resets redrawing_ on every way out of the function. Left set, it would make setNeedsRedraw()
    // ignore all later changes.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{redrawing_};
    if (!document_->hasMovie()) {
        setPicture(nullptr);
        return;
    }
    if (document_->isInRetimingMode()) return setPicture(document_->retimedImage());
    auto buffer = document_->fastRetimedImage();
    if (!buffer) return setPicture(nullptr);
    MCMovieStabilizer* stabilizer = document_->stabilizer();
    // The inset belongs to the stabilised picture only, so it is emptied first and filled again
    // only in the branch that shows it.
    insetPicture_ = QImage();
    if (stabilizer && (document_->isInStabilizeMode() || document_->isInFocusMode()) && document_->stabilized()) {
        // Stabilise and focus modes show the stabilised picture, as the export will make it
        // (and crop it), with the picture as filmed in a small inset beside it.
        insetPicture_ = argbPicture(*buffer);
        // If rendering fails, control falls through to the last line and the frame is shown
        // unprocessed. The compose and mask branches fall back the same way.
        if (setRenderedPicture(stabilizer->stabilizedImageFromImage(plat::FilterImage::fromPixelBuffer(buffer),
                                                                    document_->inputTime()),
                               buffer))
            return;
    } else if (document_->isInComposeMode()) {
        // The effects drawn over the frame by the compositor.
        const bool drawn = setRenderedPicture(document_->composedImage(plat::FilterImage::fromPixelBuffer(buffer)), buffer);
        // The overlays are laid out after the effects have been drawn, because an effect may fit
        // its frame on its first draw and its handles must match the fitted frame.
        updateCompositionLayersAnimate(false);
        if (drawn) return;
    } else if (document_->isInTrackMode() && document_->tracker()->editingMask()) {
        // The frame with the probes' selection masks over it.
        if (setRenderedPicture(document_->tracker()->currentImage(), buffer)) return;
    }
    setPicture(buffer);
}

bool MCEditorView2::setRenderedPicture(const plat::FilterImage& image, const std::shared_ptr<plat::PixelBuffer>& buffer) {
    // Rendering goes into a separate image of the buffer's size, so a failure leaves picture_ as
    // it was.
    QImage rendered(buffer->width(), buffer->height(), QImage::Format_ARGB32_Premultiplied);
    if (!plat::FilterContext().render(image, plat::Rect{0, 0, double(rendered.width()), double(rendered.height())},
                                      rendered.bits(), size_t(rendered.bytesPerLine()), plat::FilterPixelFormat::BGRA8))
        return false;
    picture_ = rendered;
    // With no source recorded, a later setPicture() for this same buffer replaces the rendered
    // image by the plain frame instead of taking it as already shown.
    pictureSource_ = nullptr;  // a new picture every time
    pictureBuffer_ = buffer;
    ++pictureSerial_;
    pendingPicture_ = true;
    requestPaint();
    return true;
}

void MCEditorView2::setPicture(const std::shared_ptr<plat::PixelBuffer>& buffer) {
    // A missing buffer or another pixel format empties the canvas, with a paint requested only if
    // there was a picture to remove.
    if (!buffer || buffer->pixelFormat() != 32) {
        if (!picture_.isNull()) {
            picture_ = QImage();
            pictureSource_ = nullptr;
            pictureBuffer_.reset();
            requestPaint();
        }
        return;
    }
    // A buffer already shown is not converted again and pictureSerial_ stays the same, though a
    // paint is still requested. The comparison is by address, so pictureBuffer_ has to hold the
    // buffer: once freed, its address could be given to a different frame.
    if (buffer.get() != pictureSource_) {
        const int w = buffer->width(), h = buffer->height();
        const auto& native = buffer->nativeOrder();
        if (std::endian::native == std::endian::little && native && native->width() == w && native->height() == h &&
            native->pixelFormat() == plat::kPixelFormat32BGRA) {
            // The reader's B,G,R,A rows are what an RGB32 image holds: shown as they are, kept
            // alive by the image.
            auto* keep = new std::shared_ptr<const plat::PixelBuffer>(native);
            picture_ = QImage(native->baseAddress(), w, h, qsizetype(native->bytesPerRow()), QImage::Format_RGB32,
                              [](void* info) { delete static_cast<std::shared_ptr<const plat::PixelBuffer>*>(info); },
                              keep);
        } else {
            // An image of the right size and format is used again, which saves an allocation for
            // each frame of playback.
            if (picture_.width() != w || picture_.height() != h || picture_.format() != QImage::Format_RGB32)
                picture_ = QImage(w, h, QImage::Format_RGB32);
            copyArgbPicture(*buffer, picture_);
        }
        pictureSource_ = buffer.get();
        pictureBuffer_ = buffer;  // keeps the identity valid
        ++pictureSerial_;
    }
    pendingPicture_ = true;
    requestPaint();
}

void MCEditorView2::changedMovie() {
    if (!document_ || !document_->hasMovie()) return;
    // The welcome ends for good with the first movie: endWelcome() clears welcomeExists_, after
    // which showWelcomeAnimation() returns at once.
    endWelcome();
    if (hudView_) hudView_->setVisible(true);
    redrawContent();
    update();
}

void MCEditorView2::modeChanged() {
    // A drag begun in one mode must not go on under the rules of the next, so it ends before the
    // new mode's picture is made.
    endGesture();
    redrawContent();
    update();
}

// ---------------------------------------------------------------------------------------------
// Help box and welcome

void MCEditorView2::showPermanentHelpMessage(const QString& text) {
    // Stopping the timer keeps an earlier temporary message's timeout from hiding this one. An
    // empty text brings back the last message.
    helpTimer_.stop();
    if (!text.isEmpty()) helpText_ = text;
    helpVisible_ = true;
    update();
}

void MCEditorView2::showTemporaryHelpMessage(const QString& text) {
    showPermanentHelpMessage(text);
    // The timer has to start after the call above, which stops it.
    helpTimer_.start();
}

void MCEditorView2::hideHelpMessage() {
    helpTimer_.stop();
    if (!helpVisible_) return;
    helpVisible_ = false;
    update();
}

void MCEditorView2::showWelcomeAnimation() {
    // A saved document whose movie is missing waits for it to be located: its sheet says so,
    // and no invitation to drop a movie sits behind it.
    if (!welcomeExists_ || (document_ && document_->movieLoadingFailed())) return;
    welcomeVisible_ = true;
    setMouseTracking(true);  // for the pointing hand over the buttons
    welcomeClock_.start();
    // The first frame is made before the timer starts, because this call may find that the
    // animation cannot be loaded; the next line then leaves the timer off.
    renderWelcomeFrame();
    if (!welcomeUnavailable_) welcomeTimer_.start();
    update();
}

void MCEditorView2::renderWelcomeFrame() {
    if (!isWelcomeVisible() || welcomeUnavailable_) return welcomeTimer_.stop();
    if (!isVisible()) return;  // nothing to animate in a hidden window
    // Frames are made at half the view's width and height, a quarter of the pixels: a 1000 by 700
    // view gives 500 by 350. The floor of 16 keeps the size valid in a tiny view.
    const QSize size(std::max(16, width() / 2), std::max(16, height() / 2));
    // The renderer is made for one fixed size, so a resized view needs a new one; otherwise it is
    // kept from frame to frame.
    if (!welcomeRenderer_ || size != welcomeRenderSize_) {
        const std::string path = plat::Bundle::mainBundle()->pathForResource("MCWelcome", "qtz");
        welcomeRenderer_ = EXCompositionRenderer::create(path, uint32_t(size.width()), uint32_t(size.height()));
        welcomeRenderSize_ = size;
        if (!welcomeRenderer_) {
            // The failure is remembered, so loading is not tried again at every tick.
            welcomeUnavailable_ = true;
            welcomeTimer_.stop();
            return;
        }
    }
    plat::BitmapRef bitmap = welcomeRenderer_->bitmapImageForTime(welcomeClock_.elapsed() / 1000.0);
    // A time without a bitmap leaves the previous frame on show.
    if (!bitmap) return;
    QImage frame(bitmap->pixelsWide(), bitmap->pixelsHigh(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < frame.height(); ++y) {
        const uint32_t* src = reinterpret_cast<const uint32_t*>(bitmap->bitmapData() + bitmap->bytesPerRow() * size_t(y));
        uint32_t* dst = reinterpret_cast<uint32_t*>(frame.scanLine(y));
        // The bytes are swapped as in copyArgbPicture(), but the alpha is kept, since this frame's
        // format has transparency.
        for (int x = 0; x < frame.width(); ++x) dst[x] = __builtin_bswap32(src[x]);  // A,R,G,B bytes
    }
    welcomeFrame_ = frame;
    update();
}

void MCEditorView2::endWelcome() {
    // The cursor and mouse tracking are reset only the first time; later calls, one for each movie
    // change, leave alone whatever has been set since.
    if (welcomeExists_) {
        unsetCursor();
        setMouseTracking(false);
    }
    welcomeExists_ = false;
    welcomeTimer_.stop();
    welcomeRenderer_.reset();
    welcomeFrame_ = QImage();
}
