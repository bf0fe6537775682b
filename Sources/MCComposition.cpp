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

namespace {

// --- archived parameter values that are objects

// A colour: "NSColorSpace" 1 (calibrated RGB) and "NSRGB", the text "r g b a".
class ArchivedColor : public plat::Codable {
public:
    QColor color;
    std::string archiveClassName() const override { return "NSColor"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override {
        coder.encodeInt32(1, "NSColorSpace");
        QString text = QString("%1 %2 %3 %4").arg(color.redF()).arg(color.greenF()).arg(color.blueF()).arg(color.alphaF());
        QByteArray bytes = text.toUtf8();
        coder.encodeBytes(bytes.constData(), size_t(bytes.size()), "NSRGB");
    }
    void initWithCoder(plat::KeyedUnarchiver& coder) override {
        auto bytes = coder.decodeBytes("NSRGB");
        if (!bytes) return;
        QStringList parts = QString::fromUtf8(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size()))
                                .split(' ', Qt::SkipEmptyParts);
        if (parts.size() < 3) return;
        color = QColor::fromRgbF(parts[0].toFloat(), parts[1].toFloat(), parts[2].toFloat(),
                                 parts.size() > 3 ? parts[3].toFloat() : 1.0f);
    }
};
TARVIX_REGISTER_CODABLE(ArchivedColor, "NSColor");

// A picture: "EX_png", its PNG bytes.
class ArchivedImage : public plat::Codable {
public:
    plat::ImageRef image;
    std::string archiveClassName() const override { return "NSImage"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override {
        QImage picture = image && !image->representations().empty() ? plat::toQImage(image->representations()[0]) : QImage();
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!picture.isNull()) picture.save(&buffer, "PNG");
        coder.encodeBytes(png.constData(), size_t(png.size()), "EX_png");
    }
    void initWithCoder(plat::KeyedUnarchiver& coder) override {
        auto bytes = coder.decodeBytes("EX_png");
        if (!bytes) return;
        QImage picture = QImage::fromData(bytes->data(), int(bytes->size()), "PNG");
        if (!picture.isNull()) image = plat::Image::withBitmap(plat::bitmapFromQImage(picture));
    }
};
TARVIX_REGISTER_CODABLE(ArchivedImage, "NSImage");

plat::ArchiveValue archiveValueOf(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return int64_t(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::QString:
        return v.toString().toStdString();
    case QMetaType::QColor: {
        auto c = std::make_shared<ArchivedColor>();
        c->color = v.value<QColor>();
        return plat::CodablePtr(c);
    }
    case QMetaType::QVariantMap: {
        plat::ArchiveDictionary d;
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) d.emplace_back(it.key().toStdString(), archiveValueOf(it.value()));
        return d;
    }
    case QMetaType::QVariantList: {
        plat::ArchiveArray a;
        for (const QVariant& item : v.toList()) a.push_back(archiveValueOf(item));
        return a;
    }
    default:
        if (v.typeId() == qMetaTypeId<plat::ImageRef>()) {
            auto i = std::make_shared<ArchivedImage>();
            i->image = v.value<plat::ImageRef>();
            return plat::CodablePtr(i);
        }
        return nullptr;
    }
}

QVariant variantOf(const plat::ArchiveValue& v) {
    if (auto b = std::get_if<bool>(&v.value)) return *b;
    if (auto i = std::get_if<int64_t>(&v.value)) return qlonglong(*i);
    if (auto d = std::get_if<double>(&v.value)) return *d;
    if (auto s = v.string()) return QString::fromStdString(*s);
    if (auto c = v.objectAs<ArchivedColor>()) return c->color;
    if (auto i = v.objectAs<ArchivedImage>()) return i->image ? QVariant::fromValue(i->image) : QVariant();
    if (auto d = v.dictionary()) {
        QVariantMap map;
        for (const auto& [key, value] : *d)
            if (key.string()) map.insert(QString::fromStdString(*key.string()), variantOf(value));
        return map;
    }
    if (auto a = v.array()) {
        QVariantList list;
        for (const auto& item : *a) list.push_back(variantOf(item));
        return list;
    }
    return {};
}

void identity(std::array<double, 9>& m) { m = {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

void multiply(std::array<double, 9>& out, const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[size_t(3 * i + j)] += a[size_t(3 * i + k)] * b[size_t(3 * k + j)];
    out = r;
}

MCAffineTransform zeroTransform() {
    MCAffineTransform t{};
    return t;
}

// The inputs the effect fills from its frame and state itself; they take no stored value.
bool isPublishedGeometryKey(const QString& key) {
    static const QStringList keys{"rotation", "translation_x", "translation_y", "width", "bounds_x", "bounds_y",
                                  "bounds_w", "bounds_h", "time_limited", "start_time", "end_time", "probes",
                                  "inputFrame", "inputImage"};
    return keys.contains(key);
}

}  // namespace

TARVIX_REGISTER_CODABLE(MCComposition, "MCComposition");

// ---------------------------------------------------------------------------------------------
// Class-wide values

std::shared_ptr<plat::Image> MCComposition::defaultImage() {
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

QString MCComposition::defaultMoviePath() {
    std::string resource = plat::Bundle::mainBundle()->pathForResource("quicktime", "mov");
    if (!resource.empty()) return QString::fromStdString(resource);
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/Tarvix";
    QString path = folder + "/quicktime.mov";
    if (QFileInfo::exists(path)) return path;
    // Two seconds of a turning colour wheel, written once with the application's movie writer.
    QDir().mkpath(folder);
    QString temporary = folder + QString("/.quicktime-%1.mov").arg(QCoreApplication::applicationPid());
    EXMovieBuilder2 builder;
    builder.beginMovieAtPath(temporary.toStdString(), 160, 120, 600);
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
            p.drawPie(QRectF(-45, -45, 90, 90), s * 960, 960);
        }
        p.end();
        plat::BitmapRef bitmap = plat::bitmapFromQImage(picture);
        builder.appendImage(plat::FilterImage::fromMemory(bitmap->bitmapData(), bitmap->bytesPerRow(), 160, 120,
                                                          plat::FilterPixelFormat::RGBA8, bitmap),
                            24);
    }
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

void MCComposition::setQuartzRendererPath(const QString& path) {
    rendererPath_ = path;
    rendererName_ = QFileInfo(path).fileName();
}

QSizeF MCComposition::sourceSize() const { return document_ ? document_->sourceSize() : QSizeF(); }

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

void MCComposition::setupRenderer() {
    auto& library = MCCompositionLibrary::sharedCompositionLibrary();
    rendererError_.clear();
    MCRenderer* compositor = document_->renderer();
    renderer_ = compositor && compositor->context()
                    ? library.rendererFromCompositionName(rendererName_, compositor->context(), &rendererError_)
                    : nullptr;
    if (!renderer_) {
        if (rendererError_.isEmpty()) rendererError_ = "No OpenGL context for effects";
        plat::log("Effect \"%s\" draws nothing: %s", name_.toUtf8().constData(), rendererError_.toUtf8().constData());
    }
    // The library's defaults, then the values the effect already has (read from an archive or
    // kept across a detach) over them.
    QVariantMap params = library.defaultParametersForCompositionName(rendererName_);
    for (auto it = rendererParams_.begin(); it != rendererParams_.end(); ++it) params[it.key()] = it.value();
    rendererParams_ = params;
    prepareParametersForRenderer();
}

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
            break;
        }
    }
}

void MCComposition::cleanupRenderer() {
    // The parameters stay: undoing a deletion brings the effect back as it was.
    renderer_.reset();
}

void MCComposition::setRendererParams(const QVariantMap& params) {
    rendererParams_ = params;
    emit rendererParamsChanged(QString());
    notifyContentChanged();
}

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
    if (timeLimited_) notifyContentChanged();
}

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
        anchor->setEnabledNoUpdate(probe->activeZone() && probe->activeZone()->valueAtTime(now));
        kept.push_back(anchor);
    }
    setAnchors(std::move(kept));
}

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

std::shared_ptr<EXTimedBoolean> MCComposition::computeActiveZone() const {
    std::vector<std::shared_ptr<EXTimedBoolean>> zones;
    for (const auto& p : linkedProbes())
        if (p->activeZone()) zones.push_back(p->activeZone());
    return EXTimedBoolean::andCombinationOf(zones);
}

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
    updateReferenceFrameForTime(t);
    const MCAffineTransform& R = trackedFrame_;
    const MCAffineTransform& F = frameTransform_;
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
    set("time_limited", timeLimited_);
    if (timeLimited_) {
        set("start_time", startTime_);
        set("end_time", endTime_);
    }
    // A composition that draws only in its frame is drawn only there: the frame's bounding box
    // in the buffer's pixels, widened by its margin and a pixel of filtering.
    const auto& described = renderer_->description();
    renderer_->clearDrawingArea();
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    if (described.framed && viewport[2] > 0) {
        double W = viewport[2], H = viewport[3];
        double margin = 0;
        for (const std::string& key : described.framedMargin)
            margin += std::max(0.0, renderer_->value(key).toDouble());
        QPointF c = frameCenter();
        double half = std::abs(frameSide()) / 2, a = frameAngle();
        double extent = half * (std::abs(std::cos(a)) + std::abs(std::sin(a)));  // normalised
        double px = (c.x() + 1) * W / 2, py = (c.y() + H / W) * W / 2, reach = extent * W / 2 + std::max(0.0, margin) + 2;
        int x0 = std::max(0, int(std::floor(px - reach))), y0 = std::max(0, int(std::floor(py - reach)));
        int x1 = std::min(int(W), int(std::ceil(px + reach))), y1 = std::min(int(H), int(std::ceil(py + reach)));
        if (x1 <= x0 || y1 <= y0) return;  // the frame lies outside the picture
        renderer_->setDrawingArea(viewport[0] + x0, viewport[1] + y0, x1 - x0, y1 - y0);
    }
    if (renderer_->hasInput("probes")) {
        QVariantList probes;
        for (const QPointF& p : deriveActiveProbesForTime(t)) probes.push_back(QVariantList{p.x(), p.y()});
        renderer_->setValue("probes", probes);
    }
    renderer_->render(seconds);
}

// ---------------------------------------------------------------------------------------------
// The frame

QPointF MCComposition::normalisedFromPixels(QPointF p) const {
    QSizeF size = sourceSize();
    double w = size.width() > 0 ? size.width() : 1, h = size.height();
    return QPointF((p.x() - w / 2) / w * 2, (p.y() - h / 2) / w * 2);
}

QPointF MCComposition::pixelsFromNormalised(QPointF n) const {
    QSizeF size = sourceSize();
    double w = size.width(), h = size.height();
    return QPointF((n.x() + 1) * w / 2, (n.y() + (w > 0 ? h / w : 0)) * w / 2);
}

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
    initialFrame_.scale = (64 / W + std::max(double(nx1) - nx0, double(ny1) - ny0)) / 2;
    if (std::fabs(initialFrame_.scale) > 100 || !std::isfinite(initialFrame_.scale)) initialFrame_.scale = 1.0;
    if (!std::isfinite(initialFrame_.translation[0]) || !std::isfinite(initialFrame_.translation[1]))
        initialFrame_.translation[0] = initialFrame_.translation[1] = 0;
}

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
    if (!ex_mat3_inverse(trackedFromNorm_.data(), normFromTracked_.data())) identity(trackedFromNorm_);
    updateTransfromMatrices();
    return fitted;
}

void MCComposition::updateTransfromMatrices() {
    mc_affine_transform_to_matrix(trackedFromTrans_.data(), &frameTransform_);
    multiply(normFromTrans_, normFromTracked_, trackedFromTrans_);
}

void MCComposition::setFrameTx(double tx, double ty, double r, double s) {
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
    double v[2] = {qx - F.translation[0], qy - F.translation[1]};
    double unit[2] = {1, 0};
    double a = ex_vec2_signed_angle(unit, v) - base;
    double k = a >= 0 ? std::floor((a + M_PI) / (2 * M_PI)) : std::floor((a - M_PI) / (2 * M_PI));
    double rotation = a - 2 * M_PI * k;
    double scale = std::max(0.01, std::hypot(v[0], v[1]) / std::sqrt(2.0));
    setFrameTx(F.translation[0], F.translation[1], rotation, scale);
}

void MCComposition::startManipulating() {
    savedFrameTransform_ = frameTransform_;
    isManipulating_ = true;
}

void MCComposition::stopManipulating() {
    MCAffineTransform now = frameTransform_;
    frameTransform_ = savedFrameTransform_;
    isManipulating_ = false;
    setFrameTx(now.translation[0], now.translation[1], now.rotation, now.scale);
}

MCPoint MCComposition::getNormCenter() const { return {float(normFromTrans_[2]), float(normFromTrans_[5])}; }

QPointF MCComposition::frameCenter() const {
    const MCAffineTransform& R = trackedFrame_;
    const MCAffineTransform& F = frameTransform_;
    return QPointF(R.translation[0] + (F.translation[0] * std::cos(R.rotation) - F.translation[1] * std::sin(R.rotation)) * R.scale,
                   R.translation[1] + (F.translation[1] * std::cos(R.rotation) + F.translation[0] * std::sin(R.rotation)) * R.scale);
}

double MCComposition::frameSide() const { return 2 * frameTransform_.scale * trackedFrame_.scale; }
double MCComposition::frameAngle() const { return trackedFrame_.rotation + frameTransform_.rotation; }

// ---------------------------------------------------------------------------------------------
// Overlay layers

plat::LayerRef MCComposition::overlayLayer() {
    if (overlayLayer_) return overlayLayer_;
    overlayLayer_ = plat::Layer::create();
    overlayLayer_->setName("effect frame");
    overlayLayer_->setPosition({0, 0});
    overlayLayer_->setAnchorPoint({0.5, 0.5});
    overlayLayer_->setBounds({0, 0, 128, 128});
    overlayLayer_->setOpacity(1);
    overlayLayer_->setBorderColor(Qt::white);
    overlayLayer_->setBorderWidth(1);
    QRectF b = overlayLayer_->bounds();
    QPointF at[5] = {b.topLeft(), {b.right(), b.top()}, b.bottomRight(), {b.left(), b.bottom()}, b.center()};
    for (int i = 0; i < 5; ++i) {
        auto handle = plat::Layer::create();
        handle->setName(handleAtIndex(i));
        handle->setPosition(at[i]);
        handle->setAnchorPoint({0.5, 0.5});
        handle->setBounds({0, 0, 8, 8});
        handle->setOpacity(1);
        handle->setBorderColor(Qt::white);
        handle->setBorderWidth(0);
        handle->setCornerRadius(4);
        handle->setBackgroundColor(Qt::white);
        handle->setNeedsDisplay();
        overlayLayer_->addSublayer(handle);
        handleLayers_.push_back(handle);
    }
    return overlayLayer_;
}

void MCComposition::updateOverlayLayerAnimate(bool) {
    EXTimeValue t = document_ ? document_->inputTime() : ex_time_value_zero();
    updateReferenceFrameForTime(t);
    if (!overlayLayer_) return;
    plat::Layer& square = *overlayLayer_;
    plat::Layer* super = square.superlayer();
    plat::Layer* superSuper = super ? super->superlayer() : nullptr;
    QSizeF size = sourceSize();
    double W = size.width(), H = size.height();
    bool selected = document_ && document_->selectionContainsComposition(this);

    // One screen unit in the square's units.
    QPointF a = square.convertPointToLayer({0, 0}, superSuper), b = square.convertPointToLayer({1, 0}, superSuper);
    double d = std::hypot(b.x() - a.x(), b.y() - a.y());
    if (!(d > 0) || !std::isfinite(d)) d = 1;
    square.setBorderWidth(1 / d);
    square.setOpacity(activeAtTime(t) ? 1 : 0);

    const MCAffineTransform& R = trackedFrame_;
    const MCAffineTransform& F = frameTransform_;
    double cx = ((F.translation[0] * std::cos(R.rotation) - F.translation[1] * std::sin(R.rotation)) * R.scale + R.translation[0] + 1) * W / 2;
    double cy = ((F.translation[0] * std::sin(R.rotation) + F.translation[1] * std::cos(R.rotation)) * R.scale + R.translation[1] + (W > 0 ? H / W : 0)) * W / 2;
    auto toSuper = [&](QPointF p) {
        if (!super) return p;
        return imageLayer_ ? super->convertPointFromLayer(p, imageLayer_) : p;
    };
    QPointF centre = toSuper({cx, cy});
    square.setPosition({std::round(centre.x()), std::round(centre.y())});
    square.setRotationZ(R.rotation + F.rotation);
    QPointF s0 = toSuper({0, 0}), s1 = toSuper({F.scale * R.scale * W, 0});
    double side = std::hypot(s1.x() - s0.x(), s1.y() - s0.y());
    square.setBounds({0, 0, side, side});

    QColor selection = MCApplicationController::exists() ? MCApplicationController::sharedAppController().selectionColor()
                                                         : QColor(Qt::magenta);
    if (selected) {
        square.setBorderColor(selection);
        QColor fill = selection;
        fill.setAlphaF(0.15f);
        square.setBackgroundColor(fill);
    } else {
        square.setBorderColor(Qt::white);
        square.setBackgroundColor(Qt::transparent);
    }
    QRectF bounds = square.bounds();
    QPointF at[5] = {bounds.topLeft(), {bounds.right(), bounds.top()}, bounds.bottomRight(),
                     {bounds.left(), bounds.bottom()}, bounds.center()};
    for (size_t i = 0; i < handleLayers_.size(); ++i) {
        plat::Layer& h = *handleLayers_[i];
        h.setPosition(at[i]);
        h.setBackgroundColor(selected ? selection : QColor(Qt::white));
        h.setBounds({0, 0, 8 / d, 8 / d});
        h.setCornerRadius(4 / d);
    }
}

bool MCComposition::pickWithPoint(QPointF p, MCFrameHandle* handle) {
    if (handle) handle->clear();
    if (!overlayLayer_) return false;
    QPointF inSquare = overlayLayer_->convertPointFromLayer(p, overlayLayer_->superlayer());
    if (!overlayLayer_->superlayer()) inSquare = overlayLayer_->transformToSuperlayer().inverted().map(p);
    for (size_t i = 0; i < handleLayers_.size(); ++i) {
        QPointF inHandle = handleLayers_[i]->convertPointFromLayer(inSquare, overlayLayer_.get());
        if (handleLayers_[i]->containsPoint(inHandle)) {
            if (handle) *handle = handleAtIndex(int(i));
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Archive

void MCComposition::encodeWithCoder(plat::KeyedArchiver& coder) const {
    coder.encodeObject(name_.toStdString(), "EX_name");
    coder.encodeBool(enabled_, "MCComposition_enabled");
    coder.encodeObject(nullptr, "EX_image");
    plat::ArchiveArray anchors;
    for (const auto& a : anchors_) anchors.emplace_back(plat::CodablePtr(a));
    coder.encodeObject(std::move(anchors), "EX_anchors");
    coder.encodeObject(nullptr, "MCComposition_movieAlias");
    coder.encodeBool(timeLimited_, "MCComposition_timeLimited");
    coder.encodeDouble(startTime_, "MCComposition_startTime");
    coder.encodeDouble(endTime_, "MCComposition_endTime");
    coder.encodeObject(rendererName_.toStdString(), "MCComposition_quartzRendererName");
    coder.encodeObject(archiveValueOf(rendererParams_), "MCComposition_rendererParams");
    if (!rendererPath_.isEmpty() && QFileInfo(rendererPath_).isFile())
        coder.encodeObject(rendererPath_.toStdString(), "MCComposition_quartzAlias");
    // The initial frame only once it has been computed: zeros would collapse the frame.
    if (!needsInitialFrame_) {
        coder.encodeDouble(initialFrame_.translation[0], "MCComposition_initialFrame_Cx");
        coder.encodeDouble(initialFrame_.translation[1], "MCComposition_initialFrame_Cy");
        coder.encodeDouble(initialFrame_.rotation, "MCComposition_initialFrame_R");
        coder.encodeDouble(initialFrame_.scale, "MCComposition_initialFrame_S");
    }
    coder.encodeDouble(frameTransform_.translation[0], "MCComposition_frameTransform_Tx");
    coder.encodeDouble(frameTransform_.translation[1], "MCComposition_frameTransform_Ty");
    coder.encodeDouble(frameTransform_.rotation, "MCComposition_frameTransform_R");
    coder.encodeDouble(frameTransform_.scale, "MCComposition_frameTransform_S");
    coder.encodeBool(tracksTranslation_, "MCComposition_tracksTranslation");
    coder.encodeBool(tracksRotation_, "MCComposition_tracksRotation");
    coder.encodeBool(tracksScale_, "MCComposition_tracksScale");
}

void MCComposition::initWithCoder(plat::KeyedUnarchiver& coder) {
    name_ = coder.containsValueForKey("EX_name") ? QString::fromStdString(coder.decodeString("EX_name")) : "Composition";
    std::vector<MCAnchorPtr> anchors;
    plat::ArchiveValue a = coder.decodeObject("EX_anchors");
    if (a.array())
        for (const auto& v : *a.array())
            if (auto anchor = v.objectAs<MCAnchor>()) anchors.push_back(anchor);
    tracksTranslation_ = tracksRotation_ = tracksScale_ = true;
    enabled_ = true;
    timeLimited_ = false;
    mc_affine_transform_init(&frameTransform_);
    needsInitialFrame_ = true;
    if (coder.containsValueForKey("MCComposition_enabled")) enabled_ = coder.decodeBool("MCComposition_enabled");
    if (coder.containsValueForKey("MCComposition_timeLimited")) timeLimited_ = coder.decodeBool("MCComposition_timeLimited");
    if (coder.containsValueForKey("MCComposition_startTime")) startTime_ = coder.decodeDouble("MCComposition_startTime");
    if (coder.containsValueForKey("MCComposition_endTime")) endTime_ = coder.decodeDouble("MCComposition_endTime");
    rendererName_ = coder.containsValueForKey("MCComposition_quartzRendererName")
                        ? QString::fromStdString(coder.decodeString("MCComposition_quartzRendererName"))
                        : "Image";
    if (coder.containsValueForKey("MCComposition_rendererParams"))
        rendererParams_ = variantOf(coder.decodeObject("MCComposition_rendererParams")).toMap();
    if (coder.containsValueForKey("MCComposition_quartzAlias")) {
        rendererPath_ = QString::fromStdString(coder.decodeString("MCComposition_quartzAlias"));
        rendererName_ = QFileInfo(rendererPath_).isFile() ? QFileInfo(rendererPath_).fileName() : "Not found";
    }
    if (coder.containsValueForKey("MCComposition_frameTransform_Tx")) {
        frameTransform_.translation[0] = coder.decodeDouble("MCComposition_frameTransform_Tx");
        frameTransform_.translation[1] = coder.decodeDouble("MCComposition_frameTransform_Ty");
        frameTransform_.rotation = coder.decodeDouble("MCComposition_frameTransform_R");
        frameTransform_.scale = coder.decodeDouble("MCComposition_frameTransform_S");
    }
    if (coder.containsValueForKey("MCComposition_initialFrame_Cx")) {
        initialFrame_.translation[0] = coder.decodeDouble("MCComposition_initialFrame_Cx");
        initialFrame_.translation[1] = coder.decodeDouble("MCComposition_initialFrame_Cy");
        initialFrame_.rotation = coder.decodeDouble("MCComposition_initialFrame_R");
        initialFrame_.scale = coder.decodeDouble("MCComposition_initialFrame_S");
        needsInitialFrame_ = false;
    }
    if (coder.containsValueForKey("MCComposition_tracksTranslation")) {
        tracksTranslation_ = coder.decodeBool("MCComposition_tracksTranslation");
        tracksRotation_ = coder.decodeBool("MCComposition_tracksRotation");
        tracksScale_ = coder.decodeBool("MCComposition_tracksScale");
    }
    image_ = defaultImage();
    anchors_ = std::move(anchors);
    for (auto& anchor : anchors_) anchor->setComposition(this);
    trackedFrame_ = initialFrame_;
    mc_affine_transform_to_matrix(normFromTracked_.data(), &trackedFrame_);
    if (!ex_mat3_inverse(trackedFromNorm_.data(), normFromTracked_.data())) identity(trackedFromNorm_);
    updateTransfromMatrices();
}
