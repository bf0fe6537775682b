/*
 * Gathers a picture's pixel size and camera metadata into a map of properties. Both public
 * functions end in propertiesOf, which gets the size from QImageReader and then searches the raw
 * bytes itself: an Exif segment if the data is a JPEG with one, otherwise the whole block as a
 * TIFF structure. In TiffReader, open() must succeed first because it sets the byte order for
 * every later read, and value() relies on the range checks made by entries(). Missing or malformed
 * metadata is skipped, and the size is still returned.
 */
#include "Ostrel/EXImageProperties.h"

#include "platform/Image.h"
#include "platform/LocalFile.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QVariantList>

#include <cstring>

namespace {

// --- TIFF structure (also the body of a JPEG's Exif segment).  Every offset comes from the file
// and is checked against the block before it is read.

class TiffReader {
public:
    // The block is borrowed and has to outlive the reader.
    TiffReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}

    // Reads the header; false when the block is no TIFF structure.
    bool open(uint32_t* firstIFD) {
        // The header takes 8 bytes: two for the byte order, two for the number 42 and four for the
        // offset of the first IFD.
        if (n_ < 8)
            return false;
        if (std::memcmp(p_, "II", 2) == 0)
            little_ = true;
        else if (std::memcmp(p_, "MM", 2) == 0)
            little_ = false;
        else
            return false;
        // The byte order must be known by now, as u16 depends on it; reading 42 also confirms that
        // it was taken correctly.
        if (u16(2) != 42)
            return false;
        *firstIFD = u32(4);
        return true;
    }

    // One table row whose value range has been checked. value() reads without checking again, so
    // entries should come from entries() of the same reader.
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        size_t valueOffset;  // where the value's bytes start (checked to fit)
    };

    // The entries of the IFD at `offset` (none when it does not fit).
    std::vector<Entry> entries(uint32_t offset) const {
        std::vector<Entry> list;
        // An offset below 8 would point into the header. Widening to size_t before adding keeps an
        // offset near the 32-bit limit from wrapping on 64-bit systems.
        if (offset < 8 || size_t(offset) + 2 > n_)
            return list;
        const size_t count = u16(offset);
        // A table that is cut short is refused as a whole, so no partial list is returned.
        if (size_t(offset) + 2 + count * 12 > n_)
            return list;
        for (size_t i = 0; i < count; ++i) {
            const size_t e = offset + 2 + i * 12;
            Entry entry{u16(e), u16(e + 2), u32(e + 4), 0};
            const size_t unit = typeSize(entry.type);
            // Comparing the count with n_ / unit keeps the product below from overflowing. A bad
            // entry is passed over and the ones after it are still read.
            if (unit == 0 || entry.count == 0 || entry.count > n_ / unit)
                continue;
            const size_t bytes = unit * entry.count;
            // Values of up to 4 bytes sit in the entry itself; longer ones are stored elsewhere
            // and the field holds their offset. One 16-bit integer is read at e + 8, while a
            // fraction of 8 bytes is found through the offset.
            entry.valueOffset = bytes <= 4 ? e + 8 : u32(e + 8);
            // The first test guards the subtraction in the second, which would wrap for an offset
            // beyond the block.
            if (entry.valueOffset > n_ || bytes > n_ - entry.valueOffset)
                continue;
            list.push_back(entry);
        }
        return list;
    }

    // The entry's value: a text (trimmed at the first NUL), an integer or a number, or a list of
    // them when it holds several; invalid for unknown types and zero denominators.
    QVariant value(const Entry& e) const {
        if (e.type == 2 || e.type == 7) {  // ASCII, UNDEFINED (read as text)
            const char* s = reinterpret_cast<const char*>(p_ + e.valueOffset);
            // The search stops at the entry's count, so a text without a closing NUL does not run
            // on into other data.
            size_t length = strnlen(s, e.count);
            return QString::fromUtf8(s, qsizetype(length)).trimmed();
        }
        QVariantList list;
        for (uint32_t i = 0; i < e.count; ++i) {
            QVariant v = scalar(e.type, e.valueOffset + i * typeSize(e.type));
            // One invalid element discards the whole list: a LensSpecification of four fractions
            // with a 0/0 among them yields no value.
            if (!v.isValid())
                return {};
            list.push_back(v);
        }
        return list.size() == 1 ? list.front() : QVariant(list);
    }

private:
    // Bytes per element; 0 marks a type that is not handled, which makes entries() leave the entry
    // out.
    static size_t typeSize(uint16_t type) {
        switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: return 4;
        case 5: case 10: return 8;
        default: return 0;
        }
    }

    // Signed types are read unsigned and then cast, so the byte 0xFF of type 6 becomes -1.
    QVariant scalar(uint16_t type, size_t at) const {
        switch (type) {
        case 1: return int(p_[at]);
        case 6: return int(int8_t(p_[at]));
        case 3: return int(u16(at));
        case 8: return int(int16_t(u16(at)));
        // An unsigned 32-bit value may exceed the range of int, hence the wider type.
        case 4: return qlonglong(u32(at));
        case 9: return int(int32_t(u32(at)));
        case 5: {
            uint32_t num = u32(at), den = u32(at + 4);
            return den == 0 ? QVariant() : QVariant(double(num) / double(den));
        }
        case 10: {
            int32_t num = int32_t(u32(at)), den = int32_t(u32(at + 4));
            return den == 0 ? QVariant() : QVariant(double(num) / double(den));
        }
        default: return {};
        }
    }

    // Callers must have checked the range. The bytes 01 02 give 0x0201 in little-endian order and
    // 0x0102 in big-endian order.
    uint16_t u16(size_t at) const {
        return little_ ? uint16_t(p_[at] | p_[at + 1] << 8) : uint16_t(p_[at] << 8 | p_[at + 1]);
    }
    uint32_t u32(size_t at) const {
        return little_ ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16
                       : uint32_t(u16(at)) << 16 | uint32_t(u16(at + 2));
    }

    const uint8_t* p_;
    size_t n_;
    bool little_ = true;
};

struct TagName {
    uint16_t tag;
    const char* name;
};

constexpr TagName kTiffTags[] = {
    {0x010F, "Make"}, {0x0110, "Model"}, {0x0112, "Orientation"},
    {0x0131, "Software"}, {0x0132, "DateTime"},
};

constexpr TagName kExifTags[] = {
    {0x829A, "ExposureTime"}, {0x829D, "FNumber"}, {0x8827, "ISOSpeedRatings"},
    {0x9003, "DateTimeOriginal"}, {0x9004, "DateTimeDigitized"}, {0x920A, "FocalLength"},
    {0xA405, "FocalLenIn35mmFilm"}, {0xA431, "BodySerialNumber"}, {0xA432, "LensSpecification"},
    {0xA433, "LensMake"}, {0xA434, "LensModel"}, {0xA435, "LensSerialNumber"},
};

// This tag in the first IFD holds the offset of the Exif IFD, counted from the start of the TIFF
// block like the other offsets.
constexpr uint16_t kExifIFDPointer = 0x8769;

// Returns null for a tag that is not listed, which is how the callers leave out everything they
// have no name for.
template <size_t N>
const char* nameOf(const TagName (&table)[N], uint16_t tag) {
    for (const TagName& t : table)
        if (t.tag == tag)
            return t.name;
    return nullptr;
}

// Adds the "{TIFF}", "{Exif}" and "{ExifAux}" dictionaries of a TIFF structure.
void readMetadata(const uint8_t* data, size_t size, QVariantMap& properties) {
    TiffReader tiff(data, size);
    uint32_t ifd0 = 0;
    if (!tiff.open(&ifd0))
        return;
    QVariantMap tiffDict, exifDict, auxDict;
    uint32_t exifOffset = 0;
    // If a tag occurs twice, the later valid value replaces the earlier one, as insert overwrites.
    for (const auto& e : tiff.entries(ifd0)) {
        if (e.tag == kExifIFDPointer && (e.type == 4 || e.type == 13) && e.count == 1)
            exifOffset = tiff.value(e).toUInt();
        else if (const char* name = nameOf(kTiffTags, e.tag); name && tiff.value(e).isValid())
            tiffDict.insert(name, tiff.value(e));
    }
    // 0 means that no pointer was found. An offset equal to the first IFD would read the same
    // table again as Exif data. Further links are not followed, so crafted or damaged offsets
    // cannot cause a loop.
    if (exifOffset != 0 && exifOffset != ifd0) {
        for (const auto& e : tiff.entries(exifOffset)) {
            if (const char* name = nameOf(kExifTags, e.tag); name && tiff.value(e).isValid())
                exifDict.insert(name, tiff.value(e));
        }
    }
    // The auxiliary dictionary is derived from the Exif one; the body's number changes its key to
    // SerialNumber, while the lens keys keep their names.
    if (exifDict.contains("BodySerialNumber"))
        auxDict.insert("SerialNumber", exifDict.value("BodySerialNumber"));
    for (const char* key : {"LensModel", "LensSerialNumber"})
        if (exifDict.contains(key))
            auxDict.insert(key, exifDict.value(key));
    // Empty dictionaries are left out, so the presence of a key means that there is at least one
    // value under it.
    if (!tiffDict.isEmpty())
        properties.insert("{TIFF}", tiffDict);
    if (!exifDict.isEmpty())
        properties.insert("{Exif}", exifDict);
    if (!auxDict.isEmpty())
        properties.insert("{ExifAux}", auxDict);
}

// The TIFF structure inside a JPEG's APP1 "Exif" segment: the block after the 6-byte "Exif\0\0"
// signature; false when there is none before the image data starts.
bool findJpegExif(const QByteArray& bytes, size_t* start, size_t* size) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    const size_t n = size_t(bytes.size());
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return false;
    size_t at = 2;
    // Four bytes must remain for the marker and length. Anything but 0xFF here means that the
    // segment chain is broken, and the search ends.
    while (at + 4 <= n && p[at] == 0xFF) {
        const uint8_t marker = p[at + 1];
        if (marker == 0xDA || marker == 0xD9)  // start of scan, end of image
            return false;
        const size_t length = size_t(p[at + 2]) << 8 | p[at + 3];  // includes its own 2 bytes
        if (length < 2 || at + 2 + length > n)
            return false;
        // The 8 bytes are the length field and the signature. For a segment at 2 with length 100
        // the TIFF block starts at 12 and has 92 bytes. An APP1 segment with other contents is
        // stepped over.
        if (marker == 0xE1 && length >= 8 && std::memcmp(p + at + 4, "Exif\0\0", 6) == 0) {
            *start = at + 10;
            *size = length - 8;
            return true;
        }
        // The length does not count the two marker bytes, so they are added.
        at += 2 + length;
    }
    return false;
}

QByteArray formatForType(const std::string& type) {
    if (type == "public.jpeg") return "jpeg";
    if (type == "public.png") return "png";
    if (type == "public.tiff") return "tiff";
    if (type == "com.microsoft.bmp") return "bmp";
    if (type == "com.compuserve.gif") return "gif";
    return {};
}

std::optional<QVariantMap> propertiesOf(const QByteArray& bytes, const std::string& typeHint) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The contents decide the format first; the type hint is used only when they are not
    // recognised.
    if (!reader.canRead()) {
        QByteArray hinted = formatForType(typeHint);
        if (hinted.isEmpty())
            return std::nullopt;
        // Detection may have moved the read position, so the buffer is rewound before the second
        // attempt.
        buffer.seek(0);
        reader.setDevice(&buffer);
        reader.setFormat(hinted);
        if (!reader.canRead())
            return std::nullopt;
    }
    // An invalid size means that the reader could not tell the dimensions, and then no properties
    // are returned at all.
    const QSize size = reader.size();
    if (!size.isValid())
        return std::nullopt;
    QVariantMap properties;
    properties.insert("PixelWidth", size.width());
    properties.insert("PixelHeight", size.height());

    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    size_t start = 0, length = 0;
    // The offset found is relative to `data`. A PNG, for example, begins with neither II nor MM,
    // so the other branch adds nothing for it.
    if (findJpegExif(bytes, &start, &length))
        readMetadata(data + start, length, properties);
    else
        readMetadata(data, size_t(bytes.size()), properties);  // a TIFF file, or nothing
    return properties;
}

}  // namespace

std::optional<QVariantMap> ex_imagePropertiesOfFile(const std::string& path) {
    QByteArray bytes;
    // Reading is bounded by kMaxPictureFileBytes, and a failed read gives no properties. No type
    // hint is passed on, so a file has to be recognised by its contents.
    if (!plat::readLocalFile(path, plat::kMaxPictureFileBytes, &bytes))
        return std::nullopt;
    return propertiesOf(bytes, {});
}

std::optional<QVariantMap> ex_imagePropertiesOfData(const std::vector<uint8_t>& data,
                                                    const std::string& typeHint) {
    if (data.empty())
        return std::nullopt;
    // Borrowed, not copied: the bytes outlive the call.
    return propertiesOf(QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())),
                        typeHint);
}
