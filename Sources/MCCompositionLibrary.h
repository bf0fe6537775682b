// MCCompositionLibrary: the one registry of the effects a user can add: the compositions that
// come with the application (resources/"Built-in Compositions") and those the user imported
// ("Tarvix/Compositions" inside the XDG data folders).  For each it keeps an entry with its
// name, path, display name, thumbnail, library badge and optional configuration; it imports
// files into the user's folder and makes the renderer that draws an effect on a GL context.
//
// Beside a composition X.qtz: X.config, a property list with "localizations" (language ->
// titles: "Composition_Name" and one per input key), "choiceNames" (input key -> language ->
// menu titles) and "defaultParams" (input key -> value); and X.png, its thumbnail.  Without a
// thumbnail one is rendered (90 x 54 points at 0.9 s, with the image "default_composition" as
// picture); a larger one is decoded to fit 90 x 54 points, and one whose header declares more
// than plat::kMaxPicturePixels is refused unread, with the reason in `imageError`.  Thumbnails
// and badges have devicePixelRatio() pixels per point (their QImage's device pixel ratio), so
// that they are decoded, and drawn one for one, at the device pixels of the screen; a thumbnail
// with fewer pixels is shown at the same size in points, with as many as it has.
//
// A file that is no working composition is still listed, with the reason in its entry's
// `error`; making its renderer fails with that message (the effect then draws nothing).
//
// Main thread only; the shared instance is created on first use.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>
#include <memory>

namespace plat {
class CompositionRenderer;
class GLContext;
}  // namespace plat

struct MCCompositionEntry {
    QString name;           // file name without extension (the key)
    QString path;
    QString localizedName;
    QImage image;           // thumbnail, with the library's device pixel ratio
    QImage badge;           // the library button made from the thumbnail, with the same ratio
    QString stringValue;    // the name again
    QVariantMap config;     // empty when the composition has none
    bool hasConfig = false;
    QString error;          // why the composition does not work; empty when it does
    QString configError;    // why its ".config" could not be read; empty when it could or there is none
    QString imageError;     // why its ".png" could not be read; empty when it could or there is none
};

class MCCompositionLibrary : public QObject {
    Q_OBJECT
public:
    static MCCompositionLibrary& sharedCompositionLibrary();

    // The composition files in search order: the built-in folder, then the XDG data folders'
    // "Tarvix/Compositions" from the least to the most preferred (the user's own last, so that
    // a user's composition replaces any other of the same name).  Only files whose extension
    // is exactly "qtz".
    static QStringList qtzPaths();
    // The built-in folder (resources/"Built-in Compositions").
    static QString builtInFolder();
    // The user's folder ("<XDG data home>/Tarvix/Compositions"); it may not exist yet.
    static QString userFolder();
    // The data folders searched, most preferred first (the XDG data locations unless replaced
    // here; an empty list restores them).  Tests give each process folders of its own.
    static void setDataFolders(const QStringList& folders);
    static QStringList dataFolders();

    void reloadCompositions();
    // Pixels per point of the thumbnails and badges: the device pixel ratio of the screen the
    // library is shown on (at first the highest of the screens', 1 without any).  A change
    // makes them again (compositionsChanged).  Kept within 1 to 8.
    qreal devicePixelRatio() const { return devicePixelRatio_; }
    void setDevicePixelRatio(qreal ratio);
    // The entries ordered by name without regard to case.
    std::vector<MCCompositionEntry> compositionEntries() const;
    const MCCompositionEntry* entry(const QString& name) const;
    bool hasCompositionTypeName(const QString& name) const;
    QString localizedCompositionName(const QString& name) const;
    // config "localizations" / preferred language / key; empty when any step is missing.
    QString localizedNameForCompositionName(const QString& name, const QString& attributeKey) const;
    // config "choiceNames" / index key / preferred language; empty when missing.
    QStringList choiceNamesForCompositionName(const QString& name, const QString& indexKey) const;
    QVariantMap defaultParametersForCompositionName(const QString& name) const;
    // A new renderer of the entry's file on `context`; null with *error for an unknown name or a
    // composition that does not work.
    std::unique_ptr<plat::CompositionRenderer> rendererFromCompositionName(
        const QString& name, const std::shared_ptr<plat::GLContext>& context, QString* error = nullptr) const;

    // Imports a file into the user's folder.  A name clash asks through the window layer's alert
    // ("effect_exists_title", "effect_exists_msg"; "Overwrite", "Rename", "Cancel"): Overwrite
    // replaces the file, Rename copies to "<name> <n>.qtz" (the first free n from 1), Cancel
    // stops.  The copy goes to a temporary name first and is renamed into place, so a failed
    // copy leaves an existing composition intact; a file imported onto itself is left alone.
    // Its ".config" and ".png" come along.  Reloads afterwards.  False when nothing was added.
    bool addCompositionWithFilename(const QString& path);

    // Writes every thumbnail as "<name>.png" into `folder` (the desktop when empty).
    void saveBadgesToDesktop(const QString& folder = {}) const;

    // The first of the user's preferred languages that the application has ("en" otherwise).
    static QString preferredLanguage();

signals:
    void compositionsChanged();

private:
    MCCompositionLibrary();
    std::map<QString, MCCompositionEntry> compositions_;
    qreal devicePixelRatio_ = 1;
};

// The property list at `path` (XML or binary) as Qt values: dictionaries become QVariantMap,
// arrays QVariantList, and strings, numbers, booleans and data their Qt types.  An invalid
// QVariant when the file cannot be read or parsed, or is larger than a megabyte (no settings
// file comes near it).
QVariant mc_readPropertyList(const QString& path, QString* error = nullptr);
