#include "Sources/MCCompositionLibrary.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QStandardPaths>

#include <algorithm>
#include <unordered_map>

#include "Ostrel/EXCompositionRenderer.h"
#include "Ostrel/EXImageTool.h"
#include "Sources/MCInterface.h"
#include "platform/Bundle.h"
#include "platform/CompositionRenderer.h"
#include "platform/Image.h"
#include "platform/LocalFile.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"

namespace {

// The tree as Qt values.  A node that a binary list names from several places is turned into
// a value once and that value shared (Qt's containers share their data when copied), so the
// values cost what the tree costs, however often the list names its objects.
class PlistToVariant {
public:
    QVariant operator()(const plat::PlistNode& node) {
        switch (node.type) {
        case plat::PlistType::Boolean: return node.boolean;
        case plat::PlistType::Integer: return qlonglong(node.integer);
        case plat::PlistType::Real: return node.real;
        case plat::PlistType::String: return QString::fromStdString(node.text);
        case plat::PlistType::Data: {
            std::vector<uint8_t> bytes;
            if (!node.dataBytes(bytes)) return {};
            return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
        }
        case plat::PlistType::Array: {
            QVariantList list;
            list.reserve(qsizetype(node.items.size()));
            for (const auto& item : node.items) list.push_back(element(item));
            return list;
        }
        case plat::PlistType::Dictionary: {
            QVariantMap map;
            for (const auto& [key, value] : node.entries) map.insert(QString::fromStdString(key), element(value));
            return map;
        }
        default:
            return {};
        }
    }

private:
    QVariant element(const plat::PlistNodePtr& node) {
        if (node.use_count() < 2) return (*this)(*node);  // named once: nothing to share
        auto it = shared_.find(node.get());
        if (it == shared_.end()) it = shared_.emplace(node.get(), (*this)(*node)).first;
        return it->second;
    }

    std::unordered_map<const plat::PlistNode*, QVariant> shared_;
};

// A settings file is a few kilobytes.  Anything past a megabyte is refused unread: the library
// reads every one at start-up, and the densest list of that size still reads in well under a
// second into some 50 MB of values.
constexpr size_t kMaxSettingsBytes = size_t(1) << 20;

// A thumbnail as the library shows it on its button, in points; a larger ".png" is decoded to
// fit that many device pixels.
constexpr QSize kThumbnailSize(90, 54);

// The highest device pixel ratio of the screens (1 without any).
qreal screensPixelRatio() {
    const auto* gui = qobject_cast<const QGuiApplication*>(QCoreApplication::instance());
    return gui ? std::max<qreal>(1.0, gui->devicePixelRatio()) : 1.0;
}

plat::ImageRef namedImage(const QString& name) {
    std::string path = plat::Bundle::mainBundle()->pathForResource(name.toStdString(), "png");
    return path.empty() ? nullptr : plat::Image::fromFile(path);
}

QImage qimageOf(const plat::ImageRef& image) {
    if (!image || image->representations().empty()) return {};
    return plat::toQImage(image->representations()[0]);
}

}  // namespace

QVariant mc_readPropertyList(const QString& path, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = QStringLiteral("\u201c%1\u201d could not be read: %2").arg(QFileInfo(path).fileName(), why);
        return QVariant();
    };
    QByteArray bytes;
    QString unread;
    if (!plat::readLocalFile(path, kMaxSettingsBytes, &bytes, &unread)) return fail(unread);
    std::string why;
    auto root = plat::plistParse(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()), &why);
    if (!root) return fail(QString::fromStdString(why));
    return PlistToVariant()(*root);
}

// ---------------------------------------------------------------------------------------------

MCCompositionLibrary& MCCompositionLibrary::sharedCompositionLibrary() {
    static MCCompositionLibrary* shared = [] {
        auto* library = new MCCompositionLibrary;
        library->reloadCompositions();
        return library;
    }();
    return *shared;
}

MCCompositionLibrary::MCCompositionLibrary() : devicePixelRatio_(screensPixelRatio()) {}

void MCCompositionLibrary::setDevicePixelRatio(qreal ratio) {
    ratio = std::clamp<qreal>(ratio, 1.0, 8.0);
    if (qFuzzyCompare(ratio, devicePixelRatio_)) return;
    devicePixelRatio_ = ratio;
    reloadCompositions();
}

QString MCCompositionLibrary::builtInFolder() {
    return QString::fromStdString(plat::Bundle::mainBundle()->bundlePath()) + "/Built-in Compositions";
}

namespace {
QStringList gDataFolders;  // main thread only
}  // namespace

void MCCompositionLibrary::setDataFolders(const QStringList& folders) { gDataFolders = folders; }

QStringList MCCompositionLibrary::dataFolders() {
    return gDataFolders.isEmpty() ? QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation) : gDataFolders;
}

QString MCCompositionLibrary::userFolder() {
    QStringList folders = dataFolders();
    QString home = folders.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) : folders.first();
    return home + "/Tarvix/Compositions";
}

QStringList MCCompositionLibrary::qtzPaths() {
    QStringList folders{builtInFolder()};
    QStringList data = dataFolders();
    for (auto it = data.rbegin(); it != data.rend(); ++it) folders << *it + "/Tarvix/Compositions";
    QStringList paths;
    for (const QString& folder : folders) {
        QDir dir(folder);
        if (!dir.exists()) continue;
        // Anything named as a composition is listed, files or not, so that the library says
        // why one that is no file cannot be used.
        for (const QString& name : dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
            if (QFileInfo(name).suffix() == "qtz") paths << dir.filePath(name);
    }
    return paths;
}

QString MCCompositionLibrary::preferredLanguage() {
    static const QStringList ours{"en"};
    for (QString language : QLocale::system().uiLanguages()) {
        language = language.section('-', 0, 0).section('_', 0, 0);
        if (ours.contains(language)) return language;
    }
    return ours.first();
}

void MCCompositionLibrary::reloadCompositions() {
    QStringList paths = qtzPaths();
    QString language = preferredLanguage();
    // Thumbnails are decoded, rendered and made into badges at the device pixels they are shown
    // at, and drawn one for one.
    const qreal ratio = devicePixelRatio_;
    const QSize thumbnailPixels = (QSizeF(kThumbnailSize) * ratio).toSize();
    plat::ImageRef background = namedImage("button_background");
    plat::ImageRef foreground = namedImage("button_foreground");
    plat::ImageRef picture = namedImage("default_composition");

    compositions_.clear();
    for (const QString& path : paths) {
        QFileInfo info(path);
        MCCompositionEntry e;
        e.name = info.completeBaseName();
        e.path = path;
        e.stringValue = e.name;
        QString base = info.dir().filePath(e.name);
        // A damaged settings file leaves the effect usable under its file name, listed with
        // the reason.
        if (QFileInfo::exists(base + ".config")) {
            QVariant config = mc_readPropertyList(base + ".config", &e.configError);
            if (config.typeId() == QMetaType::QVariantMap) {
                e.config = config.toMap();
                e.hasConfig = true;
            } else if (e.configError.isEmpty()) {
                e.configError = QStringLiteral("\u201c%1.config\u201d could not be read: it holds no dictionary").arg(e.name);
            }
        }
        QString title = e.config.value("localizations").toMap().value(language).toMap().value("Composition_Name").toString();
        e.localizedName = title.isEmpty() ? e.name : title;

        std::string error;
        if (!plat::CompositionDescription::read(path.toStdString(), &error)) e.error = QString::fromStdString(error);
        if (QFileInfo::exists(base + ".png")) {
            std::string why;
            e.image = plat::imageFromLocalFile((base + ".png").toStdString(), thumbnailPixels, &why);
            if (e.image.isNull())
                e.imageError = QStringLiteral("\u201c%1.png\u201d could not be read: %2").arg(e.name, QString::fromStdString(why));
        }
        if (e.image.isNull() && e.error.isEmpty()) {
            auto thumbnail = EXCompositionRenderer::create(path.toStdString(), thumbnailPixels.width(), thumbnailPixels.height(), &error);
            if (thumbnail) {
                for (const char* key : {"inputImage", "Image", "inputFrame"})
                    if (picture && thumbnail->quartzRenderer()->hasInput(key))
                        thumbnail->setValue(key, QVariant::fromValue(picture));
                plat::BitmapRef bitmap = thumbnail->bitmapImageForTime(0.9);
                if (bitmap) e.image = plat::toQImage(plat::ImageRep{bitmap, {}});
            } else {
                e.error = QString::fromStdString(error);
            }
        }
        if (!e.image.isNull()) {
            // Shown at the size it has at one pixel per point (fitted to the thumbnail's points,
            // never enlarged), with as many of its pixels per point as it has, up to the ratio.
            QSizeF shown = e.image.size();
            if (shown.width() > kThumbnailSize.width() || shown.height() > kThumbnailSize.height())
                shown = shown.scaled(QSizeF(kThumbnailSize), Qt::KeepAspectRatio);
            e.image.setDevicePixelRatio(std::clamp<qreal>(e.image.width() / shown.width(), 1.0, ratio));
            plat::ImageRef thumb = plat::Image::withBitmap(plat::bitmapFromQImage(e.image));
            if (thumb) thumb->setSize(e.image.deviceIndependentSize().width(), e.image.deviceIndependentSize().height());
            e.badge = qimageOf(EXButtonBuilder::buttonWithImage(thumb, background, foreground, ratio));
            e.badge.setDevicePixelRatio(ratio);
        }
        for (const QString& problem : {e.error, e.configError, e.imageError})
            if (!problem.isEmpty()) plat::log("Composition %s: %s", e.name.toUtf8().constData(), problem.toUtf8().constData());
        compositions_[e.name] = e;
    }
    emit compositionsChanged();
}

std::vector<MCCompositionEntry> MCCompositionLibrary::compositionEntries() const {
    std::vector<MCCompositionEntry> entries;
    for (const auto& [name, e] : compositions_) entries.push_back(e);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    return entries;
}

const MCCompositionEntry* MCCompositionLibrary::entry(const QString& name) const {
    auto it = compositions_.find(name);
    return it == compositions_.end() ? nullptr : &it->second;
}

bool MCCompositionLibrary::hasCompositionTypeName(const QString& name) const { return entry(name) != nullptr; }

QString MCCompositionLibrary::localizedCompositionName(const QString& name) const {
    const MCCompositionEntry* e = entry(name);
    return e ? e->localizedName : QString();
}

QString MCCompositionLibrary::localizedNameForCompositionName(const QString& name, const QString& attributeKey) const {
    const MCCompositionEntry* e = entry(name);
    if (!e) return {};
    return e->config.value("localizations").toMap().value(preferredLanguage()).toMap().value(attributeKey).toString();
}

QStringList MCCompositionLibrary::choiceNamesForCompositionName(const QString& name, const QString& indexKey) const {
    const MCCompositionEntry* e = entry(name);
    if (!e) return {};
    return e->config.value("choiceNames").toMap().value(indexKey).toMap().value(preferredLanguage()).toStringList();
}

QVariantMap MCCompositionLibrary::defaultParametersForCompositionName(const QString& name) const {
    const MCCompositionEntry* e = entry(name);
    return e ? e->config.value("defaultParams").toMap() : QVariantMap();
}

std::unique_ptr<plat::CompositionRenderer> MCCompositionLibrary::rendererFromCompositionName(
    const QString& name, const std::shared_ptr<plat::GLContext>& context, QString* error) const {
    const MCCompositionEntry* e = entry(name);
    if (!e) {
        // The name comes from the document: the message names as much of it as anyone reads.
        if (error) *error = "No composition named \"" + (name.size() > 200 ? name.left(200) + QChar(0x2026) : name) + "\"";
        return nullptr;
    }
    std::string why;
    auto renderer = plat::CompositionRenderer::create(e->path.toStdString(), context, &why);
    if (!renderer && error) *error = QString::fromStdString(why);
    return renderer;
}

namespace {

// Copies `from` to `to` through a temporary file in the destination's folder, renamed into
// place only when the whole copy succeeded.
// The source is read as every file is (a regular file, at most `maxBytes`); false with why not.
bool copyReplacing(const QString& from, const QString& to, size_t maxBytes, QString* why) {
    if (QFileInfo(from).canonicalFilePath() == QFileInfo(to).canonicalFilePath() && QFileInfo::exists(to)) return true;
    QByteArray bytes;
    if (!plat::readLocalFile(from, maxBytes, &bytes, why)) return false;
    QString temporary = to + ".part";
    QFile::remove(temporary);
    QFile out(temporary);
    auto fail = [&](const QString& what) {
        *why = what;
        out.close();
        QFile::remove(temporary);
        return false;
    };
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.flush())
        return fail(QStringLiteral("it cannot be written to the compositions folder (%1)").arg(out.errorString()));
    out.close();
    if (QFileInfo::exists(to) && !QFile::remove(to)) return fail(QStringLiteral("the composition it replaces cannot be removed"));
    if (!QFile::rename(temporary, to)) return fail(QStringLiteral("it cannot be written to the compositions folder"));
    return true;
}

}  // namespace

bool MCCompositionLibrary::addCompositionWithFilename(const QString& path) {
    QString folder = userFolder();
    if (!QDir().mkpath(folder)) {
        plat::log("Cannot create the compositions folder %s", folder.toUtf8().constData());
        return false;
    }
    QFileInfo source(path);
    QString destination = QDir(folder).filePath(source.fileName());
    QStringList contents = QDir(folder).entryList(QDir::Files);
    if (contents.contains(source.fileName())) {
        // The file itself, imported again: nothing to copy.
        if (source.canonicalFilePath() == QFileInfo(destination).canonicalFilePath()) return false;
        QString base = source.completeBaseName(), extension = source.suffix();
        QString proposed;
        for (int n = 1;; ++n) {
            QString name = QString("%1 %2.%3").arg(base).arg(n).arg(extension);
            if (!contents.contains(name)) {
                proposed = QDir(folder).filePath(name);
                break;
            }
        }
        int answer = MCSharedWindows::shared().runAlert(plat::localizedText("effect_exists_title"), plat::localizedText("effect_exists_msg"),
                                                        {plat::localizedText("Overwrite"), plat::localizedText("Rename"), plat::localizedText("Cancel")});
        if (answer == 1)
            destination = proposed;
        else if (answer != 0)
            return false;
    }
    QString why;
    bool copied = copyReplacing(path, destination, plat::CompositionDescription::kMaxFileBytes, &why);
    if (copied) {
        // The configuration and the thumbnail travel with the file; one that cannot be read
        // stays behind (the composition works without it), and the library says why.
        QString from = source.dir().filePath(source.completeBaseName());
        QString to = QFileInfo(destination).dir().filePath(QFileInfo(destination).completeBaseName());
        struct Companion {
            const char* extension;
            size_t maxBytes;
        };
        for (const Companion& c : {Companion{".config", kMaxSettingsBytes}, Companion{".png", plat::kMaxPictureFileBytes}})
            if (QFileInfo::exists(from + c.extension) && !copyReplacing(from + c.extension, to + c.extension, c.maxBytes, &why))
                plat::log("Could not import %s: %s", (from + c.extension).toUtf8().constData(), why.toUtf8().constData());
    } else {
        plat::log("Could not import the composition %s: %s", path.toUtf8().constData(), why.toUtf8().constData());
        MCSharedWindows::shared().showError(QStringLiteral("\u201c%1\u201d could not be imported.").arg(source.fileName()),
                                            why.left(1).toUpper() + why.mid(1) + QLatin1Char('.'));
    }
    reloadCompositions();
    return copied;
}

void MCCompositionLibrary::saveBadgesToDesktop(const QString& folder) const {
    QString target = folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) : folder;
    for (const auto& e : compositionEntries())
        if (!e.image.isNull()) e.image.save(QDir(target).filePath(e.name + ".png"), "PNG");
}
