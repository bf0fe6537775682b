// MCComposition: keyed archiving, with the parameter values that are objects.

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

#include "Sources/MCCompositionMatrices.h"

namespace {

using mc_composition_matrices::identity;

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

}  // namespace

TARVIX_REGISTER_CODABLE(MCComposition, "MCComposition");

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
