// MCEditorView2: the mouse, the keys and drops.

#include "Sources/UI/MCEditorView2.h"
#include "Sources/UI/MCMaskView.h"
#include "Sources/UI/MCApplicationWindows.h"

#include "Sources/UI/MCDocumentCommands.h"
#include "Sources/UI/MCOpenPanel.h"

#include "Ostrel/EXCompositionRenderer.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCApplicationController.h"
#include "Sources/MCComposition.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieOpening.h"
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

#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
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

// The one file of a drag, when it carries exactly one local file.
QString singleLocalFile(const QMimeData* data) {
    if (!data || !data->hasUrls()) return QString();
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return QString();
    return QDir::cleanPath(urls.front().toLocalFile());  // a dragged folder may end in "/"
}

// Whether the file opens as a movie with pictures; the last answer is kept, since a drag asks
// again on every move.
bool hasMovieExtension(const QString& path) {
    static const QStringList extensions{"mov", "mp4", "m4v", "avi", "mkv", "mpg", "mpeg", "m2ts", "mts",
                                        "dv", "webm", "wmv", "flv", "3gp", "ogv"};
    // Not only regular files: a named pipe, a device or a folder named as a movie is taken too,
    // so that the drop says why it cannot be opened.
    const QFileInfo info(path);
    return info.exists() && extensions.contains(info.suffix().toLower());
}

bool canOpenAsMovie(const QString& path) {
    static QString lastPath;
    static qint64 lastModified = -1;
    static bool lastAnswer = false;
    QFileInfo info(path);
    // A still picture is no movie, even where FFmpeg would read it as one frame.
    if (!info.isFile() || !plat::imageFormatOfLocalFile(QFile::encodeName(path).toStdString()).isEmpty()) return false;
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
    if (plusButtonRect().contains(p)) return true;  // the small "+" button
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
        if (d->tracker()->editingMask()) setNeedsRedraw();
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
        } else {
            d->setOutputTime(d->lastOutputFrameTime());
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

// The one local file of a drag as a path for reading.
std::string singleFilePath(const QMimeData* data) { return QFile::encodeName(singleLocalFile(data)).toStdString(); }

// The picture of a drag: image data, or one local file that reads as an image (and is no
// movie).  Null when there is none.
QImage droppedImage(const QMimeData* data) {
    if (data->hasImage()) return qvariant_cast<QImage>(data->imageData());
    return plat::imageFromLocalFile(singleFilePath(data));
}

bool hasDroppedImage(const QMimeData* data) {
    return data->hasImage() || !plat::imageFormatOfLocalFile(singleFilePath(data)).isEmpty();
}

}  // namespace

Qt::DropAction MCEditorView2::dropActionForData(const QMimeData* data) const {
    if (!document_ || !data) return Qt::IgnoreAction;
    if (!effectName(data).isEmpty()) return Qt::CopyAction;
    if (hasDroppedImage(data)) return document_->hasMovie() ? Qt::CopyAction : Qt::IgnoreAction;
    const QString file = singleLocalFile(data);
    // A saved document opens as File ▸ Open opens it, in its own window.
    if (mc_isPackageFolder(file)) return Qt::LinkAction;
    // A file named as a movie is taken even when it cannot be read, so that the drop says why.
    if (!file.isEmpty() && (canOpenAsMovie(file) || hasMovieExtension(file))) return Qt::LinkAction;
    return Qt::IgnoreAction;
}

bool MCEditorView2::performDrop(const QMimeData* data, const QPointF& viewPoint) {
    if (dropActionForData(data) == Qt::IgnoreAction) return false;
    // A saved document opens in its own window, whatever this one is doing.
    if (const QString package = singleLocalFile(data); mc_isPackageFolder(package)) {
        QString error;
        if (MCApplicationController::sharedAppController().openFile(package, &error)) return true;
        mc_showOpenError(QFileInfo(package).fileName(), error, this);
        return false;
    }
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
        mc_showOpenError(QFileInfo(file).fileName(), error, this);
        return false;
    }
    // A movie effect only of a movie that opens: otherwise the drop says why it does not.
    if (!canOpenAsMovie(file) && !mc_openMovie(file, &error)) {
        mc_showOpenError(QFileInfo(file).fileName(), error, this);
        return false;
    }
    if (place(d->createCompositionWithMovie(file))) return true;
    if (mc_openMovie(file, &error)) error = mc_movieOpeningFailure(file, {});
    mc_showOpenError(QFileInfo(file).fileName(), error, this);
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
