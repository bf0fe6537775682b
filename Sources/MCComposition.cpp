/*
 * Holds one effect of a document: its parameters, its anchors to tracked probes, its time limit
 * and the drawing of a frame. Attaching a document with setDocument matches the anchors to the
 * tracker's probes and then creates the renderer; detaching drops the renderer but keeps
 * parameters and anchors, so the effect can be attached again. Stored parameters live in
 * rendererParams_ and reach the renderer when renderAtTime runs, which adds the geometry it works
 * out from the tracked frame and the effect's own frame. Setters store a value, emit their signal
 * and, where the picture may differ, tell the document. Without a document or a renderer the
 * effect still holds its state but draws nothing.
 */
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
#include "platform/Bundle.h"
#include "platform/CompositionRenderer.h"
#include "platform/EXException.h"
#include "platform/Image.h"
#include "platform/Log.h"
#include "platform/UndoManager.h"

#include "Sources/MCCompositionMatrices.h"

namespace {

using mc_composition_matrices::identity;

MCAffineTransform zeroTransform() {
    MCAffineTransform t{};
    return t;
}

// The inputs the effect fills from its frame and state itself; they take no stored value.
bool isPublishedGeometryKey(const QString& key) {
    // Both prepareParametersForRenderer and renderAtTime consult this list: a key in it gets no
    // default, and a value stored under it is not sent to the renderer. An input that renderAtTime
    // computes has to be listed here, or it would also be given a default entry among the stored
    // parameters.
    static const QStringList keys{"rotation", "translation_x", "translation_y", "width", "bounds_x", "bounds_y",
                                  "bounds_w", "bounds_h", "time_limited", "start_time", "end_time", "probes",
                                  "inputFrame", "inputImage", "mirror_x", "mirror_y"};
    return keys.contains(key);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Class-wide values

std::shared_ptr<plat::Image> MCComposition::defaultImage() {
    // Built on the first call and then shared by all callers. If the resource is missing or cannot
    // be loaded, a flat 64 by 48 picture stands in.
    static plat::ImageRef image = [] {
        std::string path = plat::Bundle::mainBundle()->pathForResource("default_composition", "png");
        plat::ImageRef i = path.empty() ? nullptr : plat::Image::fromFile(path);
        if (!i) {
            QImage fallback(64, 48, QImage::Format_ARGB32_Premultiplied);
            fallback.fill(QColor(90, 110, 140));
            i = plat::Image::withBitmap(plat::bitmapFromQImage(fallback));
        }
        return i;
    }();
    return image;
}

// Tries the bundled movie, then one generated earlier in the cache folder, and generates it only
// when neither exists. The result is empty when the movie can be neither found nor written.
QString MCComposition::defaultMoviePath() {
    std::string resource = plat::Bundle::mainBundle()->pathForResource("quicktime", "mov");
    if (!resource.empty()) return QString::fromStdString(resource);
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/Tarvix";
    QString path = folder + "/quicktime.mov";
    if (QFileInfo::exists(path)) return path;
    // Two seconds of a turning colour wheel, written once with the application's movie writer.
    QDir().mkpath(folder);
    // The process id keeps two running copies of the application from writing the same temporary
    // file, and the rename at the end means a half-written movie never appears under the final
    // name.
    QString temporary = folder + QString("/.quicktime-%1.mov").arg(QCoreApplication::applicationPid());
    EXMovieBuilder2 builder;
    builder.beginMovieAtPath(temporary.toStdString(), 160, 120, 600);
    // 50 pictures of 24 units at 600 units a second last 0.04 s each, 2 s in all. Each turns the
    // wheel 7.2 degrees further, so 50 steps make 360 degrees and the movie loops without a jump.
    for (int k = 0; k < 50; ++k) {
        QImage picture(160, 120, QImage::Format_ARGB32_Premultiplied);
        picture.fill(QColor(24, 26, 32));
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(80, 60);
        p.rotate(k * 7.2);
        for (int s = 0; s < 6; ++s) {
            p.setBrush(QColor::fromHsv(s * 60, 200, 230));
            p.setPen(Qt::NoPen);
            // Qt measures pie angles in sixteenths of a degree: 960 is 60 degrees, so six slices
            // fill the circle.
            p.drawPie(QRectF(-45, -45, 90, 90), s * 960, 960);
        }
        p.end();
        plat::BitmapRef bitmap = plat::bitmapFromQImage(picture);
        builder.appendImage(plat::FilterImage::fromMemory(bitmap->bitmapData(), bitmap->bytesPerRow(), 160, 120,
                                                          plat::FilterPixelFormat::RGBA8, bitmap),
                            24);
    }
    // QFile::rename does not replace an existing file, so it fails if another process put its
    // movie there first. The temporary file is then removed and the other movie used; only when
    // there is none is the result empty.
    if (!builder.endMovie() || !QFile::rename(temporary, path)) {
        QFile::remove(temporary);
        if (!QFileInfo::exists(path)) return {};
    }
    return path;
}

const QVariantMap& MCComposition::defaultParameters() {
    static const QVariantMap params = [] {
        QVariantMap p;
        p["blurAmount"] = 15.0;
        p["blurMargin"] = 40.0;
        p["Attraction"] = 1.0;
        p["Gravity"] = 1.0;
        p["particleAttraction"] = 1.0;
        p["particleGravity"] = 1.0;
        p["Border_Radius"] = 20.0;
        p["borderRadius"] = 20.0;
        p["usesBorder"] = false;
        p["Color"] = QColor(Qt::red);
        // Evaluated once with the rest of the map, so the first call of defaultParameters may have
        // to write the movie, and the path found then stays for the life of the process.
        p["movie_path"] = defaultMoviePath();
        p["Opacity"] = 1.0;
        return p;
    }();
    return params;
}

// ---------------------------------------------------------------------------------------------
// Life

MCComposition::MCComposition() {
    image_ = defaultImage();
    mc_affine_transform_init(&frameTransform_);
    initialFrame_ = zeroTransform();
    trackedFrame_ = zeroTransform();
    identity(normFromTracked_);
    identity(trackedFromNorm_);
    updateTransfromMatrices();
}

MCComposition::~MCComposition() {
    if (document_) QObject::disconnect(probesConnection_);
    renderer_.reset();
    // Anchors are shared and may outlive the effect, so their link back to it is cleared here.
    for (auto& a : anchors_) a->setComposition(nullptr);
    if (overlayLayer_) overlayLayer_->removeFromSuperlayer();
}

void MCComposition::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    emit nameChanged();
}

void MCComposition::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    didChange();
    emit enabledChanged();
    notifyContentChanged();
}

// Only records which composition to use. setupRenderer looks it up by the file name alone, so a
// new path takes effect when a renderer is next created.
void MCComposition::setQuartzRendererPath(const QString& path) {
    rendererPath_ = path;
    rendererName_ = QFileInfo(path).fileName();
}

QSizeF MCComposition::sourceSize() const { return document_ ? document_->sourceSize() : QSizeF(); }

// The undo manager may keep the action longer than the effect lives, so the action holds a weak
// reference and does nothing once the effect is gone. The effect must be owned by a shared_ptr,
// otherwise the weak reference is empty from the start. Without a document or an undo manager
// nothing is registered.
void MCComposition::registerUndo(std::function<void(MCComposition&)> action) {
    if (!document_ || !document_->undoManager()) return;
    std::weak_ptr<MCComposition> self = weak_from_this();
    document_->undoManager()->registerUndo(this, [self, action] {
        if (auto s = self.lock()) action(*s);
    });
}

void MCComposition::notifyTransformChanged() {
    if (document_) emit document_->MCCompositionTransformDidChange(this);
}

void MCComposition::notifyContentChanged() {
    if (document_) emit document_->MCCompositionContentDidChange(this);
}

// ---------------------------------------------------------------------------------------------
// Document and renderer

void MCComposition::setDocument(MCDocument* document) {
    // Null detaches. The old document's connection and renderer go before the pointer changes, so
    // its tracker can no longer alter the anchors of an effect that has moved on.
    if (document == document_) return;
    if (document_) {
        QObject::disconnect(probesConnection_);
        cleanupRenderer();
    }
    document_ = document;
    if (!document_) return;
    updateAnchorsFromProbes();
    probesConnection_ = connect(document_->tracker(), &MCMovieTracker::probesChanged, this, [this] {
        updateAnchorsFromProbes();
        didChange();
    });
    setupRenderer();
}

// Needs document_ to be set. If no renderer can be made, the reason stays in rendererError_ and
// drawsAtTime answers false; the parameters are merged all the same.
void MCComposition::setupRenderer() {
    auto& library = MCCompositionLibrary::sharedCompositionLibrary();
    rendererError_.clear();
    const std::shared_ptr<plat::GLContext> context = document_->effectsContext();
    renderer_ = context ? library.rendererFromCompositionName(rendererName_, context, &rendererError_) : nullptr;
    if (!renderer_) {
        // A message from the library is kept; this text is used when there was none, as when no
        // context was available and the library was not asked.
        if (rendererError_.isEmpty()) rendererError_ = "No OpenGL context for effects";
        plat::log("Effect \"%s\" draws nothing: %s", name_.left(200).toUtf8().constData(), rendererError_.toUtf8().constData());
    }
    // The library's defaults, then the values the effect already has (read from an archive or
    // kept across a detach) over them.
    QVariantMap params = library.defaultParametersForCompositionName(rendererName_);
    // For example, with a library default of 15 and a stored 30 for one key, the result is 30; a
    // key known only to the library keeps its default.
    for (auto it = rendererParams_.begin(); it != rendererParams_.end(); ++it) params[it.key()] = it.value();
    rendererParams_ = params;
    prepareParametersForRenderer();
}

// Fills the gaps left after setupRenderer's merge: a key that already has a value is untouched,
// then the class-wide defaults are tried, and last a value chosen by the port's type.
void MCComposition::prepareParametersForRenderer() {
    if (!renderer_) return;
    const QVariantMap& defaults = defaultParameters();
    for (const std::string& k : renderer_->inputKeys()) {
        QString key = QString::fromStdString(k);
        if (isPublishedGeometryKey(key) || rendererParams_.contains(key)) continue;
        if (defaults.contains(key)) {
            rendererParams_[key] = defaults[key];
            continue;
        }
        const plat::CompositionPort* port = renderer_->attributes(k);
        switch (port->type) {
        case plat::CompositionPortType::Boolean:
            rendererParams_[key] = false;
            break;
        case plat::CompositionPortType::Index:
            // An index with a minimum of 1 starts at 1, one without a minimum at 0.
            rendererParams_[key] = port->minimum ? QVariant(int(*port->minimum)) : QVariant(0);
            break;
        case plat::CompositionPortType::Number:
            rendererParams_[key] = port->minimum ? *port->minimum : 0.0;
            break;
        case plat::CompositionPortType::String:
            rendererParams_[key] = QString("empty string");
            break;
        case plat::CompositionPortType::Color:
            rendererParams_[key] = QColor(Qt::white);
            break;
        case plat::CompositionPortType::Image:
            rendererParams_[key] = QVariant::fromValue(defaultImage());
            break;
        default:
            // Other port types get no entry, so renderAtTime sends no stored value for them.
            break;
        }
    }
}

void MCComposition::cleanupRenderer() {
    // The parameters stay: undoing a deletion brings the effect back as it was.
    renderer_.reset();
}

// Replaces the whole map without merging in defaults. The empty key in the signal stands for all
// parameters, where setRendererParam names the one that changed.
void MCComposition::setRendererParams(const QVariantMap& params) {
    rendererParams_ = params;
    emit rendererParamsChanged(QString());
    notifyContentChanged();
}

// An invalid value removes the key; renderAtTime then sends nothing for that input.
void MCComposition::setRendererParam(const QString& key, const QVariant& value) {
    if (value.isValid())
        rendererParams_[key] = value;
    else
        rendererParams_.remove(key);
    emit rendererParamsChanged(key);
    notifyContentChanged();
}

void MCComposition::setImage(const std::shared_ptr<plat::Image>& image) {
    setRendererParam("Image", QVariant::fromValue(image));
}

void MCComposition::setMovie(const QString& path) { setRendererParam("movie_path", path); }

// ---------------------------------------------------------------------------------------------
// Time limit

void MCComposition::setTimeLimited(bool on) {
    // Turning the limit on resets the range to the whole movie, so code restoring a saved range
    // must set the times after this call. With no document the range is 0 to 0. Repeating the
    // current state returns early and leaves the range alone.
    if (on == timeLimited_) return;
    if (on) {
        startTime_ = 0;
        endTime_ = document_ ? document_->tracker()->durationInSeconds() : 0;
    }
    timeLimited_ = on;
    emit timeLimitChanged();
    notifyContentChanged();
}

void MCComposition::setStartTime(double t) {
    if (t == startTime_) return;  // NaN is never equal: always stored
    startTime_ = t;
    emit timeLimitChanged();
    // While the limit is off the times do not affect drawing, so the document need not be told.
    if (timeLimited_) notifyContentChanged();
}

// The end is not compared with the start. With a start of 4 and an end of 3, drawsAtTime refuses
// every time.
void MCComposition::setEndTime(double t) {
    if (t == endTime_) return;
    endTime_ = t;
    emit timeLimitChanged();
    if (timeLimited_) notifyContentChanged();
}

// ---------------------------------------------------------------------------------------------
// Anchors and activity

void MCComposition::setAnchors(std::vector<MCAnchorPtr> anchors) {
    anchors_ = std::move(anchors);
    for (auto& a : anchors_) a->setComposition(this);
    emit anchorsChanged();
}

// Anchors whose probe is still tracked are kept as they are, with their settings; probes without
// an anchor get a new one at the end. Anchors of removed probes drop out.
void MCComposition::updateAnchorsFromProbes() {
    if (!document_) return;
    const auto& probes = document_->tracker()->probes();
    std::vector<MCAnchorPtr> kept;
    for (const auto& a : anchors_)
        if (std::find(probes.begin(), probes.end(), a->probe()) != probes.end()) kept.push_back(a);
    EXTimeValue now = document_->inputTime();
    for (const auto& probe : probes) {
        bool has = std::any_of(kept.begin(), kept.end(), [&](const MCAnchorPtr& a) { return a->probe() == probe; });
        if (has) continue;
        auto anchor = MCAnchor::anchorWithProbe(probe);
        anchor->setComposition(this);
        // A new anchor starts enabled only if its probe is active at the document's current time.
        // An enabled anchor on an inactive probe would make activeAtTime false at that moment.
        anchor->setEnabledNoUpdate(probe->activeZone() && probe->activeZone()->valueAtTime(now));
        kept.push_back(anchor);
    }
    setAnchors(std::move(kept));
}

// Discards the present anchors and makes an enabled one for each probe, laid out like the probes'
// first recorded positions. The layout is centred on their bounding box and scaled to a width of
// 1.5: probes at x 100 and 300 go to -0.75 and 0.75. Heights are divided by the same width, which
// keeps the proportions. A probe with no records counts as the default point.
void MCComposition::createDefaultAnchors() {
    if (!document_) return;
    std::vector<MCAnchorPtr> anchors;
    std::vector<MCPoint> points;
    float minX = FLT_MAX, maxX = -FLT_MAX, minY = FLT_MAX, maxY = -FLT_MAX;
    for (const auto& probe : document_->tracker()->probes()) {
        MCPoint p = probe->recordCount() ? probe->trackedPositionAtTimeIndex(0) : MCPoint{};
        points.push_back(p);
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    // The fallback of 1 avoids dividing by zero when all points share one x, as with a single
    // probe, which lands at the centre.
    float width = maxX - minX > 0 ? maxX - minX : 1.0f;
    size_t i = 0;
    for (const auto& probe : document_->tracker()->probes()) {
        auto anchor = MCAnchor::anchorWithProbe(probe);
        anchor->setComposition(this);
        anchor->setEnabledNoUpdate(true);
        MCPoint p = points[i++];
        anchor->setPosition({(p.x - (minX + maxX) / 2) / width * 1.5f, (p.y - (minY + maxY) / 2) / width * 1.5f});
        anchors.push_back(anchor);
    }
    setAnchors(std::move(anchors));
}

std::vector<std::shared_ptr<MCMovieProbe>> MCComposition::linkedProbes() const {
    std::vector<std::shared_ptr<MCMovieProbe>> probes;
    for (const auto& a : anchors_)
        if (a->isEnabled() && a->probe()) probes.push_back(a->probe());
    return probes;
}

// Combines the zones of the enabled anchors' probes. A probe with no zone is left out here,
// whereas activeAtTime counts it as inactive.
std::shared_ptr<EXTimedBoolean> MCComposition::computeActiveZone() const {
    std::vector<std::shared_ptr<EXTimedBoolean>> zones;
    for (const auto& p : linkedProbes())
        if (p->activeZone()) zones.push_back(p->activeZone());
    return EXTimedBoolean::andCombinationOf(zones);
}

// True only if every enabled anchor's probe is active at t, and so also true when no anchor is
// enabled.
bool MCComposition::activeAtTime(EXTimeValue t) const {
    for (const auto& a : anchors_) {
        if (!a->isEnabled() || !a->probe()) continue;
        const auto& zone = a->probe()->activeZone();
        if (!zone || !zone->valueAtTime(t)) return false;
    }
    return true;
}

std::vector<QPointF> MCComposition::deriveActiveProbesForTime(EXTimeValue t) const {
    std::vector<QPointF> points;
    for (const auto& a : anchors_) {
        if (!a->isEnabled() || !a->probe()) continue;
        MCPoint p = a->probe()->trackedPositionAtTime(t);
        points.push_back(QPointF(p.x, p.y));
    }
    return points;
}

// ---------------------------------------------------------------------------------------------
// Drawing

bool MCComposition::drawsAtTime(EXTimeValue t) const {
    if (!enabled_ || !renderer_) return false;
    double seconds = ex_time_value_to_seconds(t);
    // Both ends belong to the range: with 1 to 3 seconds the effect draws at exactly 1 and exactly
    // 3. Probe activity is not considered here; that is activeAtTime's question.
    return !(timeLimited_ && (seconds < startTime_ || seconds > endTime_));
}

void MCComposition::renderAtTime(EXTimeValue t, const QVariant& inputFrame) {
    if (!drawsAtTime(t)) return;
    double seconds = ex_time_value_to_seconds(t);
    for (const std::string& k : renderer_->inputKeys()) {
        QString key = QString::fromStdString(k);
        if (key == "inputFrame") {
            renderer_->setValue(k, QVariant());
            renderer_->setValue(k, inputFrame);
        } else if (rendererParams_.contains(key) && !isPublishedGeometryKey(key)) {
            renderer_->setValue(k, rendererParams_.value(key));
        }
    }
    // Must come before the geometry below, which reads trackedFrame_ for this time.
    updateReferenceFrameForTime(t);
    // The effect's own offset is turned by the tracked rotation, scaled by the tracked scale and
    // added to the tracked position. With R at (0.2, 0.1), turned 90 degrees and scaled by 2, an
    // offset F of (0.1, 0) gives (0.2, 0.3). Scales multiply and rotations add, the latter
    // converted from radians to degrees.
    const MCAffineTransform& R = trackedFrame_;
    const MCAffineTransform& F = frameTransform_;
    // Compositions differ in the inputs they publish, so one that is absent is passed over.
    auto set = [&](const char* key, const QVariant& v) {
        if (renderer_->hasInput(key)) renderer_->setValue(key, v);
    };
    set("translation_x", R.translation[0] + (F.translation[0] * std::cos(R.rotation) - F.translation[1] * std::sin(R.rotation)) * R.scale);
    set("translation_y", R.translation[1] + (F.translation[1] * std::cos(R.rotation) + F.translation[0] * std::sin(R.rotation)) * R.scale);
    set("width", 2 * F.scale * R.scale);
    set("rotation", (R.rotation + F.rotation) * 57.29577951308232);
    set("bounds_x", R.bbox[0]);
    set("bounds_y", R.bbox[1]);
    set("bounds_w", R.bbox[2]);
    set("bounds_h", R.bbox[3]);
    // A text is drawn mirrored where the document shows the picture mirrored, so that it reads
    // the right way round once the picture is flipped.
    set("mirror_x", document_ && document_->horizontalFlip());
    set("mirror_y", document_ && document_->verticalFlip());
    set("time_limited", timeLimited_);
    if (timeLimited_) {
        set("start_time", startTime_);
        set("end_time", endTime_);
    }
    // A composition that draws only in its frame is drawn only there: the frame's bounding box
    // in the buffer's pixels, widened by its margin and a pixel of filtering.
    const auto& described = renderer_->description();
    // Removes the area left by the previous frame, so that a composition without a frame of its
    // own, or one that lost it, draws on the whole viewport.
    renderer_->clearDrawingArea();
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    if (described.framed && viewport[2] > 0) {
        double W = viewport[2], H = viewport[3];
        double margin = 0;
        // The margin inputs are read back from the renderer, so this has to follow the loop that
        // sends the stored parameters. A negative margin counts as 0.
        for (const std::string& key : described.framedMargin)
            margin += std::max(0.0, renderer_->value(key).toDouble());
        QPointF c = frameCenter();
        double half = std::abs(frameSide()) / 2, a = frameAngle();
        double extent = half * (std::abs(std::cos(a)) + std::abs(std::sin(a)));  // normalised
        // Normalised x runs from -1 to 1 across the width, and y uses the same unit, so it runs
        // from -H/W to H/W. In a 640 by 480 viewport a centre of (0, 0) becomes (320, 240). A side
        // of 0.5 turned 45 degrees extends 0.354, about 113 pixels, and with no margin reaches
        // 115.1; the area is then x 204 to 436 and y 124 to 356.
        double px = (c.x() + 1) * W / 2, py = (c.y() + H / W) * W / 2, reach = extent * W / 2 + std::max(0.0, margin) + 2;
        int x0 = std::max(0, int(std::floor(px - reach))), y0 = std::max(0, int(std::floor(py - reach)));
        int x1 = std::min(int(W), int(std::ceil(px + reach))), y1 = std::min(int(H), int(std::ceil(py + reach)));
        if (x1 <= x0 || y1 <= y0) return;  // the frame lies outside the picture
        // The box was computed relative to the viewport, so the viewport's origin is added.
        renderer_->setDrawingArea(viewport[0] + x0, viewport[1] + y0, x1 - x0, y1 - y0);
    }
    if (renderer_->hasInput("probes")) {
        QVariantList probes;
        for (const QPointF& p : deriveActiveProbesForTime(t)) probes.push_back(QVariantList{p.x(), p.y()});
        renderer_->setValue("probes", probes);
    }
    renderer_->render(seconds);
}
