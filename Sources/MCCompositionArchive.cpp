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
#include <map>
#include <tuple>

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
    // Reads the numbers it uses, however long the text is (four numbers as this class writes
    // them take some fifty bytes).
    void initWithCoder(plat::KeyedUnarchiver& coder) override {
        auto bytes = coder.decodeBytesPrefix("NSRGB", plat::kNumbersTextBytes + 1);
        if (!bytes) return;
        const QByteArray text = QByteArray::fromStdString(
            plat::numbersText(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                              plat::kNumbersTextBytes));
        const QList<QByteArray> parts = text.simplified().split(' ');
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
    // The picture's declared pixels are charged to the document before it is decoded: a few
    // kilobytes of PNG may declare a picture of gigabytes, and so may each of many.
    void initWithCoder(plat::KeyedUnarchiver& coder) override {
        size_t length = 0;
        const uint8_t* bytes = coder.decodeBytes("EX_png", &length);
        if (!bytes) return;
        const QByteArray png = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(length));
        QImage picture = plat::imageFromData(png, "png", QSize(), [&](QSize declared, std::string*) {
            coder.reserve(uint64_t(declared.width()) * uint64_t(declared.height()) * 4,
                          "a picture declaring " + std::to_string(declared.width()) + " x " +
                              std::to_string(declared.height()) + " pixels");
            return true;
        });
        if (!picture.isNull()) image = plat::Image::withBitmap(plat::bitmapFromQImage(std::move(picture)));
    }
};
TARVIX_REGISTER_CODABLE(ArchivedImage, "NSImage");

// The parameter values (and the names and paths) to archive.  A string, list, dictionary or
// picture that several places share (as the values read from an archive do), in one effect or
// in every effect that one archiver archives, becomes one value of the archive, made once and
// stored once, however many places name it.
class ArchiveValuesOf {
public:
    // The values of the archive `coder` is building.  What an earlier archiver was given is
    // forgotten when another one asks; the values themselves live only as long as an archiver
    // holds them.
    static ArchiveValuesOf& of(const plat::KeyedArchiver& coder) {
        thread_local ArchiveValuesOf values;
        if (values.archiver_ != &coder) {
            values.made_.clear();
            values.archiver_ = &coder;
        }
        return values;
    }

    plat::ArchiveValue operator()(const QVariant& v) {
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
        case QMetaType::QString: {
            const QString text = v.toString();
            return shared(v, text.isEmpty() ? nullptr : text.constData(), text.size(), [&] {
                return plat::ArchiveValue(text.toStdString());
            });
        }
        case QMetaType::QColor: {
            auto c = std::make_shared<ArchivedColor>();
            c->color = v.value<QColor>();
            return plat::CodablePtr(c);
        }
        case QMetaType::QVariantMap: {
            const QVariantMap map = v.toMap();
            return shared(v, map.isEmpty() ? nullptr : &*map.constBegin(), map.size(), [&] {
                plat::ArchiveDictionary d;
                for (auto it = map.constBegin(); it != map.constEnd(); ++it)
                    d.emplace_back((*this)(QVariant(it.key())), (*this)(it.value()));
                return plat::ArchiveValue(std::move(d));
            });
        }
        case QMetaType::QVariantList: {
            const QVariantList list = v.toList();
            return shared(v, list.isEmpty() ? nullptr : list.constData(), list.size(), [&] {
                plat::ArchiveArray a;
                a.reserve(size_t(list.size()));
                for (const QVariant& item : list) a.push_back((*this)(item));
                return plat::ArchiveValue(std::move(a));
            });
        }
        default:
            if (v.typeId() == qMetaTypeId<plat::ImageRef>()) {
                const plat::ImageRef image = v.value<plat::ImageRef>();
                return shared(v, image.get(), 0, [&] {
                    auto i = std::make_shared<ArchivedImage>();
                    i->image = image;
                    return plat::ArchiveValue(plat::CodablePtr(i));
                });
            }
            return nullptr;
        }
    }

private:
    // What an archive value holds, not kept alive here: the archiver keeps it (keepAlive) until
    // it goes, and no longer.
    using Held = std::variant<std::weak_ptr<const std::string>, std::weak_ptr<plat::ArchiveArray>,
                              std::weak_ptr<plat::ArchiveDictionary>, std::weak_ptr<plat::Codable>>;
    static Held held(const plat::ArchiveValue& value) {
        if (auto s = std::get_if<plat::ArchiveValue::String>(&value.value)) return std::weak_ptr<const std::string>(*s);
        if (auto a = std::get_if<std::shared_ptr<plat::ArchiveArray>>(&value.value)) return std::weak_ptr<plat::ArchiveArray>(*a);
        if (auto d = std::get_if<std::shared_ptr<plat::ArchiveDictionary>>(&value.value))
            return std::weak_ptr<plat::ArchiveDictionary>(*d);
        if (auto o = std::get_if<plat::CodablePtr>(&value.value)) return std::weak_ptr<plat::Codable>(*o);
        return {};
    }
    static plat::ArchiveValue revived(const Held& held) {
        plat::ArchiveValue value;
        std::visit([&](const auto& weak) {
            if (auto strong = weak.lock()) value.value = std::move(strong);
        }, held);
        return value;
    }

    // The value made by `make` for the Qt data at `data` (of `size` elements), made once while
    // an archiver holds it: the value `v` that holds the data is kept, so no other data takes
    // its place meanwhile.
    template <class Make> plat::ArchiveValue shared(const QVariant& v, const void* data, qsizetype size, Make make) {
        if (!data) return make();
        const Key key{v.typeId(), data, size};
        if (auto it = made_.find(key); it != made_.end())
            if (plat::ArchiveValue value = revived(it->second.second); !value.isNil()) return value;
        plat::ArchiveValue value = make();  // (fills made_ with what it holds first)
        made_.insert_or_assign(key, std::make_pair(v, held(value)));
        archiver_->keepAlive(value);
        return value;
    }

    using Key = std::tuple<int, const void*, qsizetype>;
    std::map<Key, std::pair<QVariant, Held>> made_;
    const plat::KeyedArchiver* archiver_ = nullptr;
};

// The parameter values as Qt values.  Each string, list and dictionary of the archive becomes
// one Qt value, shared (Qt's values share their data when copied) by every place that names it,
// in this effect or any other of the document: a value named many times costs what it costs
// once.
QVariant variantOf(plat::KeyedUnarchiver& coder, const plat::ArchiveValue& v) {
    return coder.convertedOnce<QVariant>(v, [&]() -> QVariant {
        if (auto b = std::get_if<bool>(&v.value)) return *b;
        if (auto i = std::get_if<int64_t>(&v.value)) return qlonglong(*i);
        if (auto d = std::get_if<double>(&v.value)) return *d;
        if (auto s = v.string()) return QString::fromStdString(*s);
        if (auto c = v.objectAs<ArchivedColor>()) return c->color;
        if (auto i = v.objectAs<ArchivedImage>()) return i->image ? QVariant::fromValue(i->image) : QVariant();
        if (auto d = v.dictionary()) {
            QVariantMap map;
            for (const auto& [key, value] : *d)
                if (key.string()) map.insert(variantOf(coder, key).toString(), variantOf(coder, value));
            return map;
        }
        if (auto a = v.array()) {
            QVariantList list;
            list.reserve(qsizetype(a->size()));
            for (const auto& item : *a) list.push_back(variantOf(coder, item));
            return list;
        }
        return {};
    });
}

// The string under `key` (empty when absent or not a string), shared like the parameters.
QString textOf(plat::KeyedUnarchiver& coder, const char* key) {
    const plat::ArchiveValue v = coder.decodeObject(key);
    return v.string() ? variantOf(coder, v).toString() : QString();
}

}  // namespace

TARVIX_REGISTER_CODABLE(MCComposition, "MCComposition");

// ---------------------------------------------------------------------------------------------
// Archive

void MCComposition::encodeWithCoder(plat::KeyedArchiver& coder) const {
    ArchiveValuesOf& values = ArchiveValuesOf::of(coder);
    coder.encodeObject(values(name_), "EX_name");
    coder.encodeBool(enabled_, "MCComposition_enabled");
    coder.encodeObject(nullptr, "EX_image");
    plat::ArchiveArray anchors;
    for (const auto& a : anchors_) anchors.emplace_back(plat::CodablePtr(a));
    coder.encodeObject(std::move(anchors), "EX_anchors");
    coder.encodeObject(nullptr, "MCComposition_movieAlias");
    coder.encodeBool(timeLimited_, "MCComposition_timeLimited");
    coder.encodeDouble(startTime_, "MCComposition_startTime");
    coder.encodeDouble(endTime_, "MCComposition_endTime");
    coder.encodeObject(values(rendererName_), "MCComposition_quartzRendererName");
    coder.encodeObject(values(rendererParams_), "MCComposition_rendererParams");
    if (!rendererPath_.isEmpty() && QFileInfo(rendererPath_).isFile())
        coder.encodeObject(values(rendererPath_), "MCComposition_quartzAlias");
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
    name_ = coder.containsValueForKey("EX_name") ? textOf(coder, "EX_name") : "Composition";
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
                        ? textOf(coder, "MCComposition_quartzRendererName")
                        : "Image";
    if (coder.containsValueForKey("MCComposition_rendererParams"))
        rendererParams_ = variantOf(coder, coder.decodeObject("MCComposition_rendererParams")).toMap();
    if (coder.containsValueForKey("MCComposition_quartzAlias")) {
        rendererPath_ = textOf(coder, "MCComposition_quartzAlias");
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
