/*
 * Converts values through small stateless objects that are found by name in one table shared by
 * the whole process. A caller asks valueTransformerForName for an object and then calls it
 * directly, so the table's mutex covers a lookup or a replacement but not a conversion. The
 * conversions don't fail loudly: input of the wrong type comes back either unchanged or as nil,
 * depending on the transformer.
 */
#include "Ostrel/EXValueTransformers.h"

#include "platform/Bundle.h"

#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <map>
#include <mutex>

namespace {

// Entries are shared pointers to const objects, so a transformer that is replaced or removed here
// lives on for callers that still hold it.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const EXValueTransformer>> byName;
    Registry() {
        byName["EXLocalizeStringTransformer"] = std::make_shared<EXLocalizeStringTransformer>();
        byName["EXLocalizeStringArrayTransformer"] = std::make_shared<EXLocalizeStringArrayTransformer>();
        byName["EXArrayIsNotEmptyTransformer"] = std::make_shared<EXArrayIsNotEmptyTransformer>();
        byName["EXURLFromPathStringTransformer"] = std::make_shared<EXURLFromPathStringTransformer>();
    }
};

// The static local is built on the first call, and the language makes that first call thread-safe,
// so the built-in names exist before any lookup.
Registry& registry() {
    static Registry r;
    return r;
}

bool isText(const QVariant& v) { return v.metaType().id() == QMetaType::QString; }

bool isList(const QVariant& v) {
    const int id = v.metaType().id();
    return id == QMetaType::QVariantList || id == QMetaType::QStringList;
}

QString localized(const QString& text) {
    const std::string key = text.toStdString();
    return QString::fromStdString(plat::Bundle::mainBundle()->localizedString(key, key, "translate"));
}

}  // namespace

QVariant EXValueTransformer::reverseTransformedValue(const QVariant&) const { return {}; }

std::shared_ptr<const EXValueTransformer> EXValueTransformer::valueTransformerForName(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byName.find(name);
    return it == r.byName.end() ? nullptr : it->second;
}

void EXValueTransformer::setValueTransformer(std::shared_ptr<const EXValueTransformer> transformer,
                                             const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The names entered by Registry's constructor get no protection: they can be replaced or
    // erased like others. Erasing an unknown name does nothing.
    if (transformer)
        r.byName[name] = std::move(transformer);
    else
        r.byName.erase(name);
}

QMetaType EXLocalizeStringTransformer::transformedValueClass() const { return QMetaType::fromType<QString>(); }

QVariant EXLocalizeStringTransformer::transformedValue(const QVariant& value) const {
    return isText(value) ? QVariant(localized(value.toString())) : value;
}

QMetaType EXLocalizeStringArrayTransformer::transformedValueClass() const {
    return QMetaType::fromType<QVariantList>();
}

QVariant EXLocalizeStringArrayTransformer::transformedValue(const QVariant& value) const {
    if (!value.isValid())
        return {};
    if (!isList(value))
        return value;
    // toList() also converts a QStringList, so both list types leave here as a QVariantList,
    // matching transformedValueClass().
    QVariantList result;
    for (const QVariant& element : value.toList())
        result.push_back(isText(element) ? QVariant(localized(element.toString())) : element);
    return result;
}

QMetaType EXArrayIsNotEmptyTransformer::transformedValueClass() const { return QMetaType::fromType<bool>(); }

QVariant EXArrayIsNotEmptyTransformer::transformedValue(const QVariant& value) const {
    // An empty list gives false, but a text or nil gives nil, so callers can tell "empty" from
    // "not a list".
    if (!isList(value))
        return {};
    return !value.toList().isEmpty();
}

QMetaType EXURLFromPathStringTransformer::transformedValueClass() const { return QMetaType::fromType<QUrl>(); }

QVariant EXURLFromPathStringTransformer::transformedValue(const QVariant& value) const {
    if (!isText(value) || value.toString().isEmpty())
        return {};
    return QUrl::fromLocalFile(value.toString());
}

QVariant EXURLFromPathStringTransformer::reverseTransformedValue(const QVariant& value) const {
    if (value.metaType().id() != QMetaType::QUrl)
        return {};
    const QUrl url = value.toUrl();
    return url.isLocalFile() ? url.toLocalFile() : url.path();
}
