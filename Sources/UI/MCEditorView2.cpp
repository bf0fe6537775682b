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

QImage resourceImage(const char* name) {
    return QImage(QString::fromStdString(plat::Bundle::mainBundle()->pathForResource(name, "png")));
}

// The one file of a drag, when it carries exactly one local file.
QString singleLocalFile(const QMimeData* data) {
    if (!data || !data->hasUrls()) return QString();
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return QString();
    return urls.front().toLocalFile();
}

// Whether the file opens as a movie with pictures; the last answer is kept, since a drag asks
// again on every move.
bool hasMovieExtension(const QString& path) {
    static const QStringList extensions{"mov", "mp4", "m4v", "avi", "mkv", "mpg", "mpeg", "m2ts", "mts",
                                        "dv", "webm", "wmv", "flv", "3gp", "ogv"};
    const QFileInfo info(path);
    return info.isFile() && extensions.contains(info.suffix().toLower());
}

bool canOpenAsMovie(const QString& path) {
    static QString lastPath;
    static qint64 lastModified = -1;
    static bool lastAnswer = false;
    QFileInfo info(path);
    // A still picture is no movie, even where FFmpeg would read it as one frame.
    if (!info.isFile() || !QImageReader::imageFormat(path).isEmpty()) return false;
    qint64 modified = info.lastModified().toMSecsSinceEpoch();
    if (path == lastPath && modified == lastModified) return lastAnswer;
    auto movie = plat::Movie::open(path.toStdString());
    lastPath = path;
    lastModified = modified;
    lastAnswer = movie && movie->naturalWidth() > 0 && movie->naturalHeight() > 0;
    return lastAnswer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Crop geometry

QRectF mc_cropFrameForDrag(const QRectF& pressFrame, int handle, QPointF offset, QSizeF source) {
    double x = pressFrame.x(), y = pressFrame.y(), w = pressFrame.width(), h = pressFrame.height();
    const double W = source.width(), H = source.height();
    // Whole pixels, halves away from zero.
    const double a = double(std::lround(offset.x())), b = double(std::lround(offset.y()));
    switch (handle) {
    case 0: {  // bottom edge: the top stays
        double k = std::min(b, h - 10);
        y += k;
        h -= k;
        break;
    }
    case 1: w += std::max(a, -(w - 10)); break;
    case 2: h += std::max(b, -(h - 10)); break;
    case 3: {  // left edge: the right stays
        double k = std::min(a, w - 10);
        x += k;
        w -= k;
        break;
    }
    case 4:
        x += std::max(-x, std::min(a, W - (x + w)));
        y += std::max(-y, std::min(b, H - (y + h)));
        break;
    default: break;
    }
    return QRectF(x, y, w, h).intersected(QRectF(0, 0, W, H));
}

void mc_setCropFrameUndoably(MCDocument* document, const QRectF& frame, const QRectF& previous) {
    QPointer<MCDocument> guarded(document);
    document->setCropFrame(frame);
    if (frame == previous) return;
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
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(240, 160);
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
    composeRootLayer_->setZPosition(0.5);
    welcomeTimer_.setInterval(66);
    connect(&welcomeTimer_, &QTimer::timeout, this, &MCEditorView2::renderWelcomeFrame);
    // The selection colour shows at the next paint after the preferences change it.
    connect(&plat::UserDefaults::standard(), &plat::UserDefaults::valueChanged, this, [this](const QString& key) {
        if (key == QLatin1String("selectionColor")) update();
    });
}

MCEditorView2::~MCEditorView2() { setDocument(nullptr); }

// ---------------------------------------------------------------------------------------------
// Attachment

void MCEditorView2::setDocument(MCDocument* document) {
    if (document == document_) return;
    endGesture();
    detachFromDocument();
    document_ = document;
    // Everything the layout needs exists before the document is observed and its movie shown.
    picture_ = QImage();
    pictureSource_ = nullptr;
    pictureBuffer_.reset();
    attachToDocument();
}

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
        if (document_ && !document_->isInTrackMode()) setNeedsRedraw();
        update();
    });
    connections_ << connect(d, &MCDocument::compositionsChanged, this, [this] { updateCompositionLayersAnimate(false); });
    connections_ << connect(d, &MCDocument::selectedCompositionIndexesChanged, this, [this] { updateCompositionLayersAnimate(true); });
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
        if (document_ && document_->isInTrackMode() && document_->tracker()->editingMask()) redrawContent();
    });
    changedMovie();
    redrawContent();
}

// The workers' own settings: rewired whenever the document replaces its workers (reading or
// reverting a package).
void MCEditorView2::observeWorkers() {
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
    redrawPending_ = false;
    if (maskView_) {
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
    const int r = ((g.rotation % 4) + 4) % 4;
    backgroundLayer_->setSublayerTransform(QTransform::fromScale(g.horizontalFlip ? -s : s, g.verticalFlip ? -s : s) *
                                           QTransform(cosines[r], sines[r], -sines[r], cosines[r], 0, 0));
    const QSizeF source = g.sourceSize.isEmpty() ? QSizeF(512, 512) : g.sourceSize;
    for (const auto& layer : {imageLayer_, composeRootLayer_}) {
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
    view->setFocusPolicy(Qt::NoFocus);
    for (QWidget* child : view->findChildren<QWidget*>()) child->setFocusPolicy(Qt::NoFocus);
    // Centred, 16 points above the bottom edge.
    hudCentre_ = 0.5;
    hudBottomGap_ = 16;
    placeHUD();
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
    if (preferred > 0) w = std::min(preferred, std::max(width() - 20, 160));
    hud->resize(w, hud->height());
    const int x = int(std::lround(width() * hudCentre_ - w / 2.0));
    hud->move(x, height() - hudBottomGap_ - hud->height());
}

// ---------------------------------------------------------------------------------------------
// Layout and pictures

MCCanvasGeometry MCEditorView2::canvasGeometry() const {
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
    QMetaObject::invokeMethod(this, [this] { if (redrawPending_) redrawContent(); }, Qt::QueuedConnection);
    update();
}

// An opaque QImage of the same size (RGB32) filled from an A,R,G,B pixel buffer.
void MCEditorView2::copyArgbPicture(const plat::PixelBuffer& buffer, QImage& picture) {
    const int w = buffer.width(), h = buffer.height();
    // Bytes A,R,G,B read as a little-endian word are 0xBBGGRRAA; swapped, 0xAARRGGBB.
    for (int y = 0; y < h; ++y) {
        const uint32_t* src = reinterpret_cast<const uint32_t*>(buffer.row(y));
        uint32_t* dst = reinterpret_cast<uint32_t*>(picture.scanLine(y));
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
    redrawPending_ = false;
    // The frame source belongs to the long operation while it runs, and the compositor to the
    // export: the last picture stays until they end.
    if (!document_ || document_->isRunningLongOperation() || document_->isRendering()) return;
    redrawing_ = true;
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
    insetPicture_ = QImage();
    if (stabilizer && (document_->isInStabilizeMode() || document_->isInFocusMode()) && document_->stabilized()) {
        // Stabilise and focus modes show the stabilised picture, as the export will make it
        // (and crop it); stabilise mode shows the picture as filmed in a small inset beside it.
        if (document_->isInStabilizeMode()) insetPicture_ = argbPicture(*buffer);
        if (setRenderedPicture(stabilizer->stabilizedImageFromImage(plat::FilterImage::fromPixelBuffer(buffer),
                                                                    document_->inputTime()),
                               buffer))
            return;
    } else if (document_->isInComposeMode()) {
        // The effects drawn over the frame by the compositor.
        const bool drawn = setRenderedPicture(document_->composedImage(plat::FilterImage::fromPixelBuffer(buffer)), buffer);
        updateCompositionLayersAnimate(false);
        if (drawn) return;
    } else if (document_->isInTrackMode() && document_->tracker()->editingMask()) {
        // The frame with the probes' selection masks over it.
        if (setRenderedPicture(document_->tracker()->currentImage(), buffer)) return;
    }
    setPicture(buffer);
}

bool MCEditorView2::setRenderedPicture(const plat::FilterImage& image, const std::shared_ptr<plat::PixelBuffer>& buffer) {
    QImage rendered(buffer->width(), buffer->height(), QImage::Format_ARGB32_Premultiplied);
    if (!plat::FilterContext().render(image, plat::Rect{0, 0, double(rendered.width()), double(rendered.height())},
                                      rendered.bits(), size_t(rendered.bytesPerLine()), plat::FilterPixelFormat::BGRA8))
        return false;
    picture_ = rendered;
    pictureSource_ = nullptr;  // a new picture every time
    pictureBuffer_ = buffer;
    ++pictureSerial_;
    pendingPicture_ = true;
    requestPaint();
    return true;
}

void MCEditorView2::setPicture(const std::shared_ptr<plat::PixelBuffer>& buffer) {
    if (!buffer || buffer->pixelFormat() != 32) {
        if (!picture_.isNull()) {
            picture_ = QImage();
            pictureSource_ = nullptr;
            pictureBuffer_.reset();
            requestPaint();
        }
        return;
    }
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
    endWelcome();
    if (hudView_) hudView_->setVisible(true);
    redrawContent();
    update();
}

void MCEditorView2::modeChanged() {
    endGesture();
    redrawContent();
    update();
}

// ---------------------------------------------------------------------------------------------
// Help box and welcome

void MCEditorView2::showPermanentHelpMessage(const QString& text) {
    helpTimer_.stop();
    if (!text.isEmpty()) helpText_ = text;
    helpVisible_ = true;
    update();
}

void MCEditorView2::showTemporaryHelpMessage(const QString& text) {
    showPermanentHelpMessage(text);
    helpTimer_.start();
}

void MCEditorView2::hideHelpMessage() {
    helpTimer_.stop();
    if (!helpVisible_) return;
    helpVisible_ = false;
    update();
}

void MCEditorView2::showWelcomeAnimation() {
    if (!welcomeExists_) return;
    welcomeVisible_ = true;
    setMouseTracking(true);  // for the pointing hand over the buttons
    welcomeClock_.start();
    renderWelcomeFrame();
    if (!welcomeUnavailable_) welcomeTimer_.start();
    update();
}

void MCEditorView2::renderWelcomeFrame() {
    if (!isWelcomeVisible() || welcomeUnavailable_) return welcomeTimer_.stop();
    if (!isVisible()) return;  // nothing to animate in a hidden window
    const QSize size(std::max(16, width() / 2), std::max(16, height() / 2));
    if (!welcomeRenderer_ || size != welcomeRenderSize_) {
        const std::string path = plat::Bundle::mainBundle()->pathForResource("MCWelcome", "qtz");
        welcomeRenderer_ = EXCompositionRenderer::create(path, uint32_t(size.width()), uint32_t(size.height()));
        welcomeRenderSize_ = size;
        if (!welcomeRenderer_) {
            welcomeUnavailable_ = true;
            welcomeTimer_.stop();
            return;
        }
    }
    plat::BitmapRef bitmap = welcomeRenderer_->bitmapImageForTime(welcomeClock_.elapsed() / 1000.0);
    if (!bitmap) return;
    QImage frame(bitmap->pixelsWide(), bitmap->pixelsHigh(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < frame.height(); ++y) {
        const uint32_t* src = reinterpret_cast<const uint32_t*>(bitmap->bitmapData() + bitmap->bytesPerRow() * size_t(y));
        uint32_t* dst = reinterpret_cast<uint32_t*>(frame.scanLine(y));
        for (int x = 0; x < frame.width(); ++x) dst[x] = __builtin_bswap32(src[x]);  // A,R,G,B bytes
    }
    welcomeFrame_ = frame;
    update();
}

void MCEditorView2::endWelcome() {
    if (welcomeExists_) {
        unsetCursor();
        setMouseTracking(false);
    }
    welcomeExists_ = false;
    welcomeTimer_.stop();
    welcomeRenderer_.reset();
    welcomeFrame_ = QImage();
}

// ---------------------------------------------------------------------------------------------
// Painting

void MCEditorView2::paintEvent(QPaintEvent*) {
    // A change waiting for its redraw is drawn now, so that no paint shows the picture it replaces.
    if (redrawPending_) {
        painting_ = true;
        redrawContent();
        painting_ = false;
    }
    QPainter painter(this);
    // Background: grey 0.1 at the top to 0.2 at the bottom.
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor::fromRgbF(0.1f, 0.1f, 0.1f));
    gradient.setColorAt(1, QColor::fromRgbF(0.2f, 0.2f, 0.2f));
    painter.fillRect(rect(), gradient);

    const MCCanvasGeometry geometry = canvasGeometry();
    if (isWelcomeVisible()) paintWelcome(painter);
    if (document_ && document_->hasMovie()) {
        paintPicture(painter, geometry);
        // The mask dims the picture only: the marks that are edited stay at full strength above it.
        paintCropMask(painter, geometry);
        if (document_->isInComposeMode()) {
            layoutLayers();
            for (const auto& effect : displayedCompositions_) effect->updateOverlayLayerAnimate(false);
            paintCompositionOverlays(painter);
        }
        if (document_->isInTrackMode()) paintProbeMarkers(painter, geometry);
        if (document_->isInStabilizeMode()) paintStabilizerInset(painter, geometry);
        paintCropHandles(painter);
    }
    if (helpVisible_) paintHelp(painter);

    if (pendingPicture_) {
        pendingPicture_ = false;
        if (pictureSerial_ != lastPaintedSerial_) {
            lastPaintedSerial_ = pictureSerial_;
            ++paintedPictures_;
        }
        emit picturePainted();
    }
}

void MCEditorView2::paintPicture(QPainter& painter, const MCCanvasGeometry& geometry) {
    if (picture_.isNull()) return;
    painter.save();
    // The picture's rows run top-down: row r is image y = H - r.
    const double h = picture_.height();
    QTransform fromRows(1, 0, 0, -1, 0, h);
    painter.setTransform(fromRows * geometry.widgetFromImageTransform());
    painter.setRenderHint(QPainter::SmoothPixmapTransform, geometry.displayScale() * geometry.zoom < 1.0);
    painter.drawImage(QPointF(0, 0), picture_);
    painter.restore();
}

// The picture as filmed, a fifth of its size near the top left corner of the view (whatever
// the turn), with a white border and, in magenta, the window that the stabilised picture shows
// of it.  The inset sits where the stabiliser's preview lays it out.
bool MCEditorView2::stabilizerInsetGeometry(QTransform& insetFromImage, QPolygonF& window) const {
    MCMovieStabilizer* stabilizer = document_ ? document_->stabilizer() : nullptr;
    if (!stabilizer || !document_->isInStabilizeMode() || !document_->stabilized() || insetPicture_.isNull()) return false;
    MCStabilizerPreviewLayers* preview = document_->stabilizerPreview();
    preview->setReferencePosition((4 - document_->rotation() % 4) % 4);
    // The canvas paints the preview itself rather than hosting its layers: the layout is made
    // in the picture's own space.
    const double w = insetPicture_.width(), h = insetPicture_.height();
    preview->overlayLayer()->setBounds(QRectF(0, 0, w, h));
    try {
        preview->updateOverlayLayer();
    } catch (const std::exception&) {
        return false;  // a time between frames: the inset waits for the next frame
    }
    const QPointF centre = preview->sourceLayer()->position();
    const double scale = 0.2;
    insetFromImage = QTransform(scale, 0, 0, scale, centre.x() - scale * w / 2, centre.y() - scale * h / 2);
    // The stabilised picture's corners taken back into the picture as filmed.
    const plat::AffineTransform m = stabilizer->stabilizationAffineTransformAtTime(document_->inputTime(), plat::Rect{0, 0, w, h});
    if (!m.invertible()) return false;
    const plat::AffineTransform back = m.inverted();
    window.clear();
    for (plat::Point corner : {plat::Point{0, 0}, plat::Point{w, 0}, plat::Point{w, h}, plat::Point{0, h}}) {
        const plat::Point p = back.apply(corner);
        window << QPointF(p.x, p.y);
    }
    return true;
}

void MCEditorView2::paintStabilizerInset(QPainter& painter, const MCCanvasGeometry& geometry) {
    QTransform insetFromImage;
    QPolygonF window;
    if (!stabilizerInsetGeometry(insetFromImage, window)) return;
    const QTransform widgetFromInset = insetFromImage * geometry.widgetFromImageTransform();
    const double w = insetPicture_.width(), h = insetPicture_.height();
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(QTransform(1, 0, 0, -1, 0, h) * widgetFromInset);
    painter.drawImage(QPointF(0, 0), insetPicture_);
    painter.resetTransform();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 2));
    painter.drawPolygon(widgetFromInset.map(QPolygonF(QRectF(0, 0, w, h))));
    // Only where the motion is known (always in manual mode), as the preview's focus square.
    if (const plat::LayerRef& focus = document_->stabilizerPreview()->focusLayer(); focus && focus->opacity() > 0) {
        painter.setClipRegion(QRegion(widgetFromInset.map(QPolygonF(QRectF(0, 0, w, h))).toPolygon()));
        painter.setPen(QPen(Qt::magenta, 2));
        painter.drawPolygon(widgetFromInset.map(window));
    }
    painter.restore();
}

QPointF MCEditorView2::markerCentre(const MCMovieProbe* probe) const {
    if (!document_ || !probe) return QPointF();
    MCPoint p = probe->trackedPositionAtTime(document_->inputTime());
    return viewFromImage(QPointF(p.x, p.y));
}

void MCEditorView2::paintProbeMarkers(QPainter& painter, const MCCanvasGeometry& geometry) {
    MCMovieTracker* tracker = document_->tracker();
    const EXTimeValue t = document_->inputTime();
    const QColor selection = [] {
        QColor c = MCApplicationController::sharedAppController().selectionColor();
        c.setAlphaF(0.6f);
        return c;
    }();
    const double side = 20 * (zoom_ > 0 ? zoom_ : 1.0);
    const QTransform toWidget = geometry.widgetFromImageTransform();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const auto& probe : tracker->probes()) {
        MCPoint p = probe->trackedPositionAtTime(t);
        QPointF centre = toWidget.map(QPointF(p.x, p.y));
        QColor border = Qt::red;
        bool active = false;
        try {
            if (probe->isReferencePositionAtTime(t)) border = Qt::white;
            else if (probe->isTrackedPositionAtTime(t)) border = QColor::fromRgbF(0.5f, 0.5f, 0.5f);
            active = probe->activeZone() && probe->activeZone()->valueAtTime(t);
        } catch (const std::exception&) {
            // A time before the probe's frames: no reference, not tracked, not active.
        }
        painter.setOpacity(active ? 1.0 : 0.3);
        QRectF square(centre.x() - side / 2, centre.y() - side / 2, side, side);
        const double inset = 1.5 * side / 20;
        QColor fill = tracker->selectionContainsProbe(probe.get()) ? selection : QColor::fromRgbF(0, 0, 0, 0.5f);
        painter.setBrush(fill);
        painter.setPen(QPen(border, 3 * side / 20));
        painter.drawRoundedRect(square.adjusted(inset, inset, -inset, -inset), 6 * side / 20 - inset, 6 * side / 20 - inset);
    }
    painter.restore();
}

bool MCEditorView2::cropMaskVisible() const { return document_ && document_->hasMovie() && document_->cropped(); }

bool MCEditorView2::cropHandlesVisible() const { return cropMaskVisible() && document_->isInFocusMode(); }

std::array<QRectF, 4> MCEditorView2::cropHandleRects() const {
    std::array<QRectF, 4> rects;
    if (!document_) return rects;
    const QRectF f = document_->cropFrame();
    const QPointF c[4] = {{f.x(), f.y()}, {f.x() + f.width(), f.y()}, {f.x() + f.width(), f.y() + f.height()}, {f.x(), f.y() + f.height()}};
    const MCCanvasGeometry geometry = canvasGeometry();
    for (int i = 0; i < 4; ++i) {
        QPointF mid = (c[i] + c[(i + 1) % 4]) / 2;
        QPointF v = geometry.viewFromImage(mid);
        rects[size_t(i)] = QRectF(v.x() - 4, v.y() - 4, 8, 8);
    }
    return rects;
}

void MCEditorView2::paintCropMask(QPainter& painter, const MCCanvasGeometry& geometry) {
    if (!cropMaskVisible()) return;
    // The mask darkens the whole canvas; in focus mode the crop frame is cut out of it.  It is
    // computed from the document on every paint, so the hole follows every turn and zoom.
    QPainterPath mask;
    mask.addRect(rect());
    if (document_->isInFocusMode()) {
        QPolygonF hole = geometry.widgetFromImageTransform().map(QPolygonF(document_->cropFrame()));
        QPainterPath holePath;
        holePath.addPolygon(hole);
        holePath.closeSubpath();
        mask = mask.subtracted(holePath);
    }
    painter.fillPath(mask, QColor::fromRgbF(0, 0, 0, 0.5f));
}

void MCEditorView2::paintCropHandles(QPainter& painter) {
    if (!cropHandlesVisible()) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    for (const QRectF& r : cropHandleRects()) {
        QPointF topLeft = widgetFromView(QPointF(r.x(), r.y() + r.height()));
        painter.drawEllipse(QRectF(topLeft, r.size()));
    }
    painter.restore();
}

void MCEditorView2::paintWelcome(QPainter& painter) {
    painter.save();
    if (!welcomeFrame_.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(rect()), welcomeFrame_);
    } else {
        // Without the animation the big plus in its ring is still there to be clicked.
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF c = widgetFromView(welcomePlusCentre());
        const double r = 0.28 * std::min(width(), height());
        painter.setPen(QPen(QColor(215, 222, 240), std::max(2.0, r * 0.035)));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(c, r, r);
        const double arm = r * 0.46, bar = r * 0.09;
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRect(QRectF(c.x() - arm, c.y() - bar, 2 * arm, 2 * bar));
        painter.drawRect(QRectF(c.x() - bar, c.y() - arm, 2 * bar, 2 * arm));
        painter.setRenderHint(QPainter::Antialiasing, false);
    }
    painter.setPen(QColor(235, 235, 235));
    QFont title = font();
    title.setPointSizeF(20);
    title.setBold(true);
    painter.setFont(title);
    const QRectF area = rect().adjusted(24, 0, -24, 0);
    const QFontMetricsF titleMetrics(title);
    // The title above the animation's ring, the description below it.
    const double ring = 0.32 * std::min(width(), height());
    const double titleHeight = titleMetrics.height() * 2.2;
    QRectF titleRect(area.x(), std::max(8.0, height() / 2.0 - ring - titleHeight), area.width(), titleHeight);
    painter.drawText(titleRect, Qt::AlignHCenter | Qt::AlignBottom | Qt::TextWordWrap, plat::localizedText("welcome_message"));
    QFont body = font();
    body.setPointSizeF(12);
    painter.setFont(body);
    painter.setPen(QColor(190, 190, 190));
    QRectF bodyRect(area.x() + 40, height() / 2.0 + ring + 4, area.width() - 80, std::max(40.0, height() / 2.0 - ring - 10));
    painter.drawText(bodyRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, plat::localizedText("welcome_description"));
    if (!plusImage_.isNull()) {
        const QRectF plus = plusButtonRect();
        painter.drawImage(QRectF(widgetFromView(QPointF(plus.x(), plus.y() + plus.height())), plus.size()), plusImage_);
    }
    painter.restore();
}

QRectF MCEditorView2::helpBoxRect() const {
    // 10 points from the top and the sides, at least 40 high, taller when the text needs two
    // or more lines.
    QFont f = font();
    f.setPixelSize(16);
    const double width = std::max(40, this->width() - 20);
    const QRect text = QFontMetrics(f).boundingRect(QRect(0, 0, int(width) - 24, 10000), Qt::AlignCenter | Qt::TextWordWrap, helpText_);
    return QRectF(10, 10, width, std::max(40, text.height() + 16));
}

void MCEditorView2::paintHelp(QPainter& painter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = helpBoxRect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.6f));
    painter.drawRoundedRect(box, 10, 10);
    QFont f = font();
    f.setPixelSize(16);
    painter.setFont(f);
    painter.setPen(Qt::white);
    painter.drawText(box.adjusted(12, 0, -12, 0), Qt::AlignCenter | Qt::TextWordWrap, helpText_);
    painter.restore();
}

void MCEditorView2::updateMaskView() {
    MCDocument* d = document_;
    MCMovieTracker* tracker = d ? d->tracker() : nullptr;
    const bool shown = tracker && d->hasMovie() && d->isInTrackMode() && tracker->editingMask() &&
                       tracker->selectedProbeCount() > 0 && !d->isRunningLongOperation();
    if (!shown) {
        if (maskView_) maskView_->hide();
        return;
    }
    if (!maskView_) maskView_ = new MCMaskView(this);
    auto probe = tracker->firstSelectedProbe();
    if (maskView_->probe() != probe.get()) maskView_->setProbe(d, probe);
    // To the right of the probe's marker, centred on it; to its left where the canvas ends, and
    // always inside the canvas.
    const QPointF marker = widgetFromView(markerCentre(probe.get()));
    const QSize size = maskView_->sizeHint();
    const double half = 10 * (zoom_ > 0 ? zoom_ : 1.0);
    double x = marker.x() + half + 4;
    if (x + size.width() > width() - 4) x = marker.x() - half - 4 - size.width();
    x = std::clamp(x, 4.0, std::max(4.0, double(width() - size.width() - 4)));
    // Above the heads-up display, which keeps the play button and the time in sight.
    const int bottom = hudView_ && hudView_->isVisible() ? std::min(height(), hudView_->geometry().top()) : height();
    const double y = std::clamp(marker.y() - size.height() / 2.0, 4.0, std::max(4.0, double(bottom - size.height() - 4)));
    maskView_->setGeometry(QRect(QPoint(int(std::lround(x)), int(std::lround(y))), size));
    maskView_->show();
    maskView_->raise();
}

void MCEditorView2::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateMaskView();
    placeHUD();
    update();
}

// ---------------------------------------------------------------------------------------------
// Mouse

MCMovieProbe* MCEditorView2::pickProbeWithPoint(const QPointF& viewPoint) const {
    if (!document_ || !document_->hasMovie()) return nullptr;
    const double half = 10 * (zoom_ > 0 ? zoom_ : 1.0);
    // The topmost (last drawn) marker wins.
    const auto& probes = document_->tracker()->probes();
    for (auto it = probes.rbegin(); it != probes.rend(); ++it) {
        QPointF c = markerCentre(it->get());
        if (std::abs(viewPoint.x() - c.x()) <= half && std::abs(viewPoint.y() - c.y()) <= half) return it->get();
    }
    return nullptr;
}

void MCEditorView2::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    setFocus(Qt::MouseFocusReason);
    press(viewFromWidget(event->position()), 1, event->modifiers());
}

void MCEditorView2::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    press(viewFromWidget(event->position()), 2, event->modifiers());
}

bool MCEditorView2::isOnWelcomeButton(const QPointF& p) const {
    if (!welcomeExists_ || (document_ && document_->hasMovie())) return false;
    // The "+" button: the point in the button's own space (its origin sits at (-4, -4)).
    const QRectF plus = plusButtonRect();
    if (QRectF(QPointF(0, 0), plus.size()).contains(p - plus.topLeft())) return true;
    const QPointF d = p - welcomePlusCentre();
    return isWelcomeVisible() && std::hypot(d.x(), d.y()) <= welcomePlusRadius();
}

void MCEditorView2::press(const QPointF& p, int clickCount, Qt::KeyboardModifiers modifiers) {
    endGesture();
    MCDocument* d = document_;
    if (!d) return;
    if (!d->hasMovie()) {
        if (isOnWelcomeButton(p)) emit openMovieRequested();
        return;
    }
    // A long operation owns the frame source and the probes.
    if (d->isRunningLongOperation()) return;
    MCMovieTracker* tracker = d->tracker();
    down_ = Down{};
    down_.image = imageFromView(p);
    if (d->isInComposeMode()) {
        updateCompositionLayersAnimate(false);
        std::shared_ptr<MCComposition> effect;
        QString handle;
        if (pickCompositionFrameWithPoint(p, &effect, &handle)) {
            if (!d->selectionContainsComposition(effect.get())) {
                d->selectComposition(effect.get());
                updateCompositionLayersAnimate(true);
            }
            down_.composition = effect;
            down_.handle = handle;
            // The whole drag becomes one undoable change of the frame.
            effect->startManipulating();
            state_ = Gesture::Handle;
        } else {
            d->selectComposition(nullptr);
            updateCompositionLayersAnimate(true);
        }
        return;
    }
    if (d->isInTrackMode()) {
        if (!tracker->movie()) return;
        if (clickCount == 2 || (modifiers & Qt::ShiftModifier) || tool_ == 1) {
            tracker->deselectAllProbes();
            const EXTimeValue t = d->snappedInputTime();
            auto probe = tracker->addProbe(MCPoint{float(down_.image.x()), float(down_.image.y())}, t);
            tracker->selectProbe(probe.get());
            emit d->MCProbeMovedNotification(nullptr);
            redrawContent();
            update();
            return;
        }
        MCMovieProbe* hit = pickProbeWithPoint(p);
        tracker->deselectAllProbes();
        if (hit) {
            for (const auto& probe : tracker->probes())
                if (probe.get() == hit) down_.probe = probe;
            state_ = Gesture::Probe;
            hit->savePositionAtTime(d->snappedInputTime());
            tracker->selectProbe(hit);
        }
        update();
        return;
    }
    if (d->isInFocusMode() && cropHandlesVisible()) {
        // Only what is shown can be grabbed: the handles and the frame's inside in focus mode
        // while cropping is on.
        down_.cropFrame = d->cropFrame();
        const auto handles = cropHandleRects();
        for (int i = 0; i < 4; ++i)
            if (handles[size_t(i)].contains(p)) {
                state_ = Gesture::Crop;
                down_.cropHandleIndex = i;
                return;
            }
        if (d->cropFrame().contains(down_.image)) {
            state_ = Gesture::Crop;
            down_.cropHandleIndex = 4;
        }
    }
}

void MCEditorView2::mouseMoveEvent(QMouseEvent* event) {
    MCDocument* d = document_;
    if (welcomeExists_ && !event->buttons()) {
        // The welcome's buttons show that they can be clicked.
        if (isOnWelcomeButton(viewFromWidget(event->position()))) setCursor(Qt::PointingHandCursor);
        else unsetCursor();
    }
    if (!d || state_ == Gesture::None || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    const QPointF image = imageFromView(viewFromWidget(event->position()));
    const QPointF offset = image - down_.image;
    if (state_ == Gesture::Probe && down_.probe) {
        down_.probe->setOffsetFromSavedPosition_atTime(MCPoint{float(offset.x()), float(offset.y())}, d->snappedInputTime());
        emit d->MCProbeMovedNotification(down_.probe.get());
        if (d->tracker()->editingMask()) redrawContent();
        update();
    } else if (state_ == Gesture::Crop) {
        d->setCropFrame(mc_cropFrameForDrag(down_.cropFrame, down_.cropHandleIndex, offset, d->sourceSize()));
    } else if (state_ == Gesture::Handle && down_.composition) {
        const QPointF n = canvasGeometry().normalizedFromImage(image);
        down_.composition->moveFrameHandle(down_.handle, MCPoint{float(n.x()), float(n.y())});
        updateCompositionLayersAnimate(false);
        redrawContent();
    }
}

void MCEditorView2::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    endGesture();
}

// The end of a press: the release, or the loss of the mouse (grab taken, window deactivated
// or hidden, document changed).  A crop drag becomes one undo step.
void MCEditorView2::endGesture() {
    const Gesture gesture = state_;
    state_ = Gesture::None;
    if (gesture == Gesture::Crop && document_) {
        const QRectF now = document_->cropFrame();
        if (now != down_.cropFrame) mc_setCropFrameUndoably(document_, now, down_.cropFrame);
    }
    if (gesture == Gesture::Handle && down_.composition) down_.composition->stopManipulating();
    down_.probe.reset();
    down_.composition.reset();
}

bool MCEditorView2::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::UngrabMouse:
    case QEvent::WindowDeactivate:
    case QEvent::Hide:
        endGesture();
        break;
    default: break;
    }
    return QWidget::event(event);
}

// ---------------------------------------------------------------------------------------------
// Keys

void MCEditorView2::keyPressEvent(QKeyEvent* event) {
    MCDocument* d = document_;
    if (!d) return;
    switch (event->key()) {
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        if (d->isRunningLongOperation()) return;
        if (d->isInTrackMode()) mc_removeSelectedProbe(d);
        else if (d->isInComposeMode()) d->removeSelectedComposition();
        update();
        return;
    case Qt::Key_Space:
        if (!event->isAutoRepeat() && canChangeTime()) d->play();
        return;
    case Qt::Key_Left:
    case Qt::Key_Right:
        // A held key never queues pictures: a repeat waits until the last step was painted.
        if (!canChangeTime() || !d->hasMovie() || (event->isAutoRepeat() && pendingPicture_)) return;
        if (event->modifiers() & Qt::AltModifier) {
            if (event->key() == Qt::Key_Left) d->gotoPreviousKey();
            else d->gotoNextKey();
        } else if (event->key() == Qt::Key_Left) {
            d->previousFrame();
        } else {
            d->nextFrame();
        }
        return;
    case Qt::Key_Home:
    case Qt::Key_End:
        // The first and the last frame of the output.
        if (!canChangeTime() || !d->hasMovie()) return;
        if (event->key() == Qt::Key_Home) {
            d->setTime();
        } else if (auto timebase = d->outputTimebase()) {
            d->setOutputTime(timebase->timeLowerThanOrEqualToTime(d->outputDuration()));
        }
        return;
    default: break;
    }
    // Any other key is not passed on.
}

// ---------------------------------------------------------------------------------------------
// Drops

namespace {

// An effect type name of the library (what the library window drags); nothing else that
// carries text (file managers and browsers add text to their drags) counts as one.
QString effectName(const QMimeData* data) {
    if (!data->hasText() || data->hasUrls()) return QString();
    const QString name = data->text().trimmed();
    return MCCompositionLibrary::sharedCompositionLibrary().hasCompositionTypeName(name) ? name : QString();
}

// The picture of a drag: image data, or one local file that reads as an image (and is no
// movie).  Null when there is none.
QImage droppedImage(const QMimeData* data) {
    if (data->hasImage()) return qvariant_cast<QImage>(data->imageData());
    const QString file = singleLocalFile(data);
    if (file.isEmpty()) return QImage();
    QImageReader reader(file);
    return reader.canRead() ? reader.read() : QImage();
}

bool hasDroppedImage(const QMimeData* data) {
    if (data->hasImage()) return true;
    const QString file = singleLocalFile(data);
    return !file.isEmpty() && !QImageReader::imageFormat(file).isEmpty();
}

}  // namespace

Qt::DropAction MCEditorView2::dropActionForData(const QMimeData* data) const {
    if (!document_ || !data) return Qt::IgnoreAction;
    if (!effectName(data).isEmpty()) return Qt::CopyAction;
    if (hasDroppedImage(data)) return document_->hasMovie() ? Qt::CopyAction : Qt::IgnoreAction;
    const QString file = singleLocalFile(data);
    // A file named as a movie is taken even when it cannot be read, so that the drop says why.
    if (!file.isEmpty() && (canOpenAsMovie(file) || hasMovieExtension(file))) return Qt::LinkAction;
    return Qt::IgnoreAction;
}

bool MCEditorView2::performDrop(const QMimeData* data, const QPointF& viewPoint) {
    if (dropActionForData(data) == Qt::IgnoreAction) return false;
    MCDocument* d = document_;
    if (d->isRunningLongOperation()) return false;
    // An effect is centred where it is dropped, and the window goes to compose mode.
    auto place = [&](const std::shared_ptr<MCComposition>& effect) {
        if (!effect) return false;
        effect->updateReferenceFrameForTime(d->inputTime());
        const QPointF n = canvasGeometry().normalizedFromImage(imageFromView(viewPoint));
        effect->moveFrameHandle(MCFrameHandleCenter, MCPoint{float(n.x()), float(n.y())});
        if (!d->isInComposeMode()) d->setMode(MCComposeMode);
        updateCompositionLayersAnimate(false);
        redrawContent();
        return true;
    };
    if (const QString name = effectName(data); !name.isEmpty()) return place(d->createCompositionWithTypeName(name));
    if (hasDroppedImage(data)) {
        // A file that cannot be read as a picture changes nothing.
        const QImage image = droppedImage(data);
        if (image.isNull()) return false;
        return place(d->createCompositionWithImage(plat::Image::withBitmap(plat::bitmapFromQImage(image))));
    }
    const QString file = singleLocalFile(data);
    QString error;
    if (!d->hasMovie()) {
        if (d->setMovieWithFilename(file, &error)) return true;
        mc_showOpenError(QFileInfo(file).fileName(), error);
        return false;
    }
    if (place(d->createCompositionWithMovie(file))) return true;
    mc_showOpenError(QFileInfo(file).fileName(), tr("It cannot be read as a movie."));
    return false;
}

void MCEditorView2::dragEnterEvent(QDragEnterEvent* event) {
    Qt::DropAction action = dropActionForData(event->mimeData());
    if (action == Qt::IgnoreAction) return event->ignore();
    event->setDropAction(action);
    event->accept();
}

void MCEditorView2::dragMoveEvent(QDragMoveEvent* event) {
    Qt::DropAction action = dropActionForData(event->mimeData());
    if (action == Qt::IgnoreAction) return event->ignore();
    event->setDropAction(action);
    event->accept();
}

void MCEditorView2::dropEvent(QDropEvent* event) {
    if (performDrop(event->mimeData(), viewFromWidget(event->position()))) {
        event->setDropAction(dropActionForData(event->mimeData()));
        event->accept();
    } else {
        event->ignore();
    }
}
