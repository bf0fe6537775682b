/*
 * Turns the metadata dictionary of a picture, or a stored property list, into a small set of
 * camera and lens values, and condenses them into an MD5-based signature. Image input passes
 * through the dictionary constructor, while stored input is restored field by field. Equality and
 * hashing both go through the signature, so they agree with each other and follow later changes
 * made by the setters. One non-recursive mutex per object guards the fields: a method that needs
 * another locking method must call it before taking the lock itself.
 */
#include "Ostrel/EXOpticsDescriptor.h"

#include "Ostrel/EXFoundationCategories.h"
#include "Ostrel/EXDataCategories.h"
#include "Ostrel/EXStringCategories.h"

#include <QHash>
#include <QMetaType>

namespace {

// A text value of `dict[key]` only when it holds a text.
void takeText(const QVariantMap& dict, const char* key, QString& into) {
    // An absent key gives an invalid variant whose type is not text, so `into` keeps what it held:
    // a null string in a new descriptor.
    const QVariant v = dict.value(QString::fromLatin1(key));
    if (v.typeId() == QMetaType::QString)
        into = v.toString();
}

// The type is tested because QVariant would also convert a text such as "50" to a number; only
// values stored as numbers pass, and booleans and texts do not.
bool isNumber(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Float: case QMetaType::Long: case QMetaType::ULong:
    case QMetaType::Short: case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::shared_ptr<EXOpticsDescriptor> EXOpticsDescriptor::opticsDescriptorWithImageFile(const QString& path) {
    // No properties at all gives null. A dictionary without a body model still gives a descriptor,
    // but one that valid() rejects.
    const auto props = ex_propertiesOfImageFile(path.toStdString());
    if (!props)
        return nullptr;
    return std::make_shared<EXOpticsDescriptor>(*props);
}

std::shared_ptr<EXOpticsDescriptor> EXOpticsDescriptor::opticsDescriptorWithImageData(const std::vector<uint8_t>& data) {
    const auto props = ex_propertiesOfImageData(data);
    if (!props)
        return nullptr;
    return std::make_shared<EXOpticsDescriptor>(*props);
}

EXOpticsDescriptor::EXOpticsDescriptor(const QVariantMap& props) {
    // A missing group becomes an empty map, so the lookups below find nothing and the fields keep
    // their defaults.
    const QVariantMap aux = props.value("{ExifAux}").toMap();
    const QVariantMap tiff = props.value("{TIFF}").toMap();
    const QVariantMap exif = props.value("{Exif}").toMap();
    takeText(aux, "LensID", lensId_);
    takeText(aux, "LensModel", lensModel_);
    takeText(tiff, "Model", bodyModel_);
    takeText(tiff, "Make", maker_);
    const QVariant focal = exif.value("FocalLength");
    // Without a numeric focal length the field keeps its default of 18.0, which then enters the
    // signature like a measured one.
    if (isNumber(focal))
        focal_ = focal.toDouble();
    // Without a serial number the identifier stays null and propertyList() leaves it out.
    const QVariant serial = aux.value("SerialNumber");
    if (serial.isValid()) {
        // A text as it is, a number by its text value, anything else by its description.
        QString text = serial.typeId() == QMetaType::QString ? serial.toString()
                       : isNumber(serial)                    ? serial.toString()
                                                             : QString::fromLatin1(serial.typeName());
        updateIdentifier(text);
    }
}

std::shared_ptr<EXOpticsDescriptor> EXOpticsDescriptor::fromPropertyList(const QVariantMap& plist) {
    // The default constructor is private, which std::make_shared cannot reach, hence the plain
    // new. The fields are written without the lock because no other thread can know the object
    // yet.
    std::shared_ptr<EXOpticsDescriptor> d(new EXOpticsDescriptor());
    takeText(plist, "lensId", d->lensId_);
    takeText(plist, "lensModel", d->lensModel_);
    takeText(plist, "bodyModel", d->bodyModel_);
    takeText(plist, "maker", d->maker_);
    // The stored identifier is already the digest, so it is taken as it is; passing it through
    // updateIdentifier would hash it a second time.
    takeText(plist, "identifier", d->identifier_);
    const QVariant focal = plist.value("focal");
    if (isNumber(focal))
        d->focal_ = focal.toDouble();
    return d;
}

// The getter returns a copy made under the lock, so a caller's value does not change when another
// thread sets the field.
#define EX_OPTICS_ACCESSORS(Type, get, set, field)                 \
    Type EXOpticsDescriptor::get() const {                         \
        std::lock_guard lock(mutex_);                              \
        return field;                                              \
    }                                                              \
    void EXOpticsDescriptor::set(const Type& v) {                  \
        std::lock_guard lock(mutex_);                              \
        field = v;                                                 \
    }
EX_OPTICS_ACCESSORS(QString, lensId, setLensId, lensId_)
EX_OPTICS_ACCESSORS(QString, lensModel, setLensModel, lensModel_)
EX_OPTICS_ACCESSORS(QString, bodyModel, setBodyModel, bodyModel_)
EX_OPTICS_ACCESSORS(QString, maker, setMaker, maker_)
EX_OPTICS_ACCESSORS(QString, identifier, setIdentifier, identifier_)
#undef EX_OPTICS_ACCESSORS

double EXOpticsDescriptor::focal() const {
    std::lock_guard lock(mutex_);
    return focal_;
}

void EXOpticsDescriptor::setFocal(double v) {
    std::lock_guard lock(mutex_);
    focal_ = v;
}

void EXOpticsDescriptor::updateIdentifier(const QString& serialNumber) {
    // Calls the locking setter, so it must not be called with mutex_ held.
    setIdentifier(QString::fromStdString(ex_base32MD5(serialNumber.toStdString())));
}

QVariantMap EXOpticsDescriptor::propertyList() const {
    std::lock_guard lock(mutex_);
    QVariantMap plist;
    auto put = [&plist](const char* key, const QString& v) {
        // Tests for null, not for empty: a text set to "" is stored and comes back as "", while
        // one never set is left out.
        if (!v.isNull())
            plist.insert(QString::fromLatin1(key), v);
    };
    put("lensId", lensId_);
    put("lensModel", lensModel_);
    put("bodyModel", bodyModel_);
    put("maker", maker_);
    put("identifier", identifier_);
    plist.insert("focal", focal_);
    return plist;
}

bool EXOpticsDescriptor::valid() const {
    return !bodyModel().isEmpty();
}

std::optional<QString> EXOpticsDescriptor::signature() const {
    // valid() locks through bodyModel(), so it has to run before the lock below; the other way
    // round the thread would block on itself.
    if (!valid())
        return std::nullopt;
    std::lock_guard lock(mutex_);
    // Maker "A", body "B", no lens ID, lens model "C" and focal 50 give "optics signature: A B  C
    // 50.000". Focal lengths that agree to three decimals count as equal, and the identifier is
    // not part of the text. Changing this format changes every signature.
    const QString text = QString::asprintf("optics signature: %s %s %s %s %3.3f", qUtf8Printable(maker_),
                                           qUtf8Printable(bodyModel_), qUtf8Printable(lensId_),
                                           qUtf8Printable(lensModel_), focal_);
    return QString::fromStdString(ex_base32MD5(text.toStdString()));
}

QString EXOpticsDescriptor::description() const {
    // Taken before the lock for the same reason as in signature(), which locks by itself.
    const auto sig = signature();
    std::lock_guard lock(mutex_);
    return QString::asprintf("maker: %s bodyModel: %s, lensId: %s, lensModel: %s, focal: %3.3f, signature: %s",
                             qUtf8Printable(maker_), qUtf8Printable(bodyModel_), qUtf8Printable(lensId_),
                             qUtf8Printable(lensModel_), focal_, sig ? qUtf8Printable(*sig) : "(null)");
}

bool EXOpticsDescriptor::isEqual(const EXOpticsDescriptor& other) const {
    const auto mine = signature();
    if (!mine)
        return false;
    // The two signatures are computed one after the other, so no two mutexes are held at once:
    // comparing an object with itself, or two objects both ways on two threads, cannot deadlock.
    const auto theirs = other.signature();
    return theirs && *mine == *theirs;
}

size_t EXOpticsDescriptor::hash() const {
    const auto sig = signature();
    return sig ? size_t(qHash(*sig)) : 0;
}
