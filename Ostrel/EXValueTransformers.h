// Value transformers: named one-way or two-way conversions that the window layouts apply to the
// values they show (localised texts, "is the list empty", path to file URL).
//
// Values are QVariant: an invalid QVariant is "nil", QVariant::fromValue(nullptr) the null
// object, a QStringList or QVariantList a list, a QUrl a URL.
//
// Thread safety: transformers are immutable; the registry may be used from any thread.
#pragma once

#include <QMetaType>
#include <QVariant>

#include <memory>
#include <string>

class EXValueTransformer {
public:
    virtual ~EXValueTransformer() = default;

    // The type of the forward result.
    virtual QMetaType transformedValueClass() const = 0;
    virtual bool allowsReverseTransformation() const { return false; }
    virtual QVariant transformedValue(const QVariant& value) const = 0;
    // nil unless the transformer is reversible.
    virtual QVariant reverseTransformedValue(const QVariant& value) const;

    // The transformer registered under `name` (the toolkit's four are registered under their class
    // names), or null.
    static std::shared_ptr<const EXValueTransformer> valueTransformerForName(const std::string& name);
    // Registers (or, with null, removes) a transformer under `name`.
    static void setValueTransformer(std::shared_ptr<const EXValueTransformer> transformer,
                                    const std::string& name);
};

// A text looked up in the main bundle's string table "translate" (the text is key and default).
class EXLocalizeStringTransformer : public EXValueTransformer {
public:
    QMetaType transformedValueClass() const override;
    QVariant transformedValue(const QVariant& value) const override;
};

// nil for nil; otherwise a list with every text looked up as above (non-texts pass unchanged).
class EXLocalizeStringArrayTransformer : public EXValueTransformer {
public:
    QMetaType transformedValueClass() const override;
    QVariant transformedValue(const QVariant& value) const override;
};

// nil for nil and for anything that is not a list; otherwise whether the list has an element.
class EXArrayIsNotEmptyTransformer : public EXValueTransformer {
public:
    QMetaType transformedValueClass() const override;
    QVariant transformedValue(const QVariant& value) const override;
};

// Path text to file URL (nil for nil, for the null object and for the empty text), and a URL
// back to its path.
class EXURLFromPathStringTransformer : public EXValueTransformer {
public:
    QMetaType transformedValueClass() const override;
    bool allowsReverseTransformation() const override { return true; }
    QVariant transformedValue(const QVariant& value) const override;
    QVariant reverseTransformedValue(const QVariant& value) const override;
};
