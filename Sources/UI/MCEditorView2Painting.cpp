// MCEditorView2: painting (the picture, the stabiliser inset, the probe markers, the crop mask and
// handles, the welcome picture and the help box).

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
        if (document_->isInStabilizeMode() || document_->isInFocusMode()) paintStabilizerInset(painter, geometry);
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
    if (!stabilizer || !(document_->isInStabilizeMode() || document_->isInFocusMode()) || !document_->stabilized() ||
        insetPicture_.isNull())
        return false;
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
