// The camera body and lens that took a picture, read from the picture's TIFF and Exif metadata,
// with a signature that tells whether two pictures come from the same body, lens and focal
// length, and a property-list form for storing it.
//
// The accessors lock: any thread.
#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class EXOpticsDescriptor {
public:
    // The descriptor of an image file or of image data; null when it carries no metadata.
    static std::shared_ptr<EXOpticsDescriptor> opticsDescriptorWithImageFile(const QString& path);
    static std::shared_ptr<EXOpticsDescriptor> opticsDescriptorWithImageData(const std::vector<uint8_t>& data);

    // From a metadata dictionary in the layout of ex_imagePropertiesOfFile.
    explicit EXOpticsDescriptor(const QVariantMap& imageProperties);
    // From the dictionary of propertyList().
    static std::shared_ptr<EXOpticsDescriptor> fromPropertyList(const QVariantMap& plist);

    QString lensId() const;
    QString lensModel() const;
    QString bodyModel() const;
    QString maker() const;
    QString identifier() const;
    double focal() const;
    void setLensId(const QString& v);
    void setLensModel(const QString& v);
    void setBodyModel(const QString& v);
    void setMaker(const QString& v);
    void setIdentifier(const QString& v);
    void setFocal(double v);

    // The identifier becomes the base32 text of the MD5 of the serial number.
    void updateIdentifier(const QString& serialNumber);

    // "lensId", "lensModel", "bodyModel", "maker", "identifier" when set; "focal" always.
    QVariantMap propertyList() const;
    bool valid() const;  // the body model is a non-empty text
    // Null unless valid.
    std::optional<QString> signature() const;
    QString description() const;

    // Equal when the receiver is valid and both signatures are the same text (so an invalid
    // descriptor equals nothing, not even itself).
    bool isEqual(const EXOpticsDescriptor& other) const;
    // Hashes what isEqual compares: the signature (0 for an invalid descriptor).
    size_t hash() const;

private:
    EXOpticsDescriptor() = default;

    mutable std::mutex mutex_;
    QString lensId_, lensModel_, bodyModel_, maker_;
    QString identifier_;  // null until set
    double focal_ = 18.0;
};
