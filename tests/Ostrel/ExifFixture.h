// A JPEG with an Exif segment built from TIFF entries, for the metadata readers' tests.
#pragma once

#include <QBuffer>
#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvix_test {

// A TIFF structure with an IFD0 (make, model, orientation) and an Exif IFD (focal length,
// original date, body serial number, lens model), in either byte order.
class TiffBuilder {
public:
    explicit TiffBuilder(bool little) : little_(little) {}

    // The payload is already in the file's byte order. The count is in values of the type, not
    // bytes: a rational has count 1 and 8 payload bytes.
    struct Entry { uint16_t tag, type; uint32_t count; std::vector<uint8_t> payload; };

    std::vector<uint8_t> u16(uint32_t v) const {
        return little_ ? std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}
                       : std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)};
    }
    // Swaps the halves as well as the bytes in them: 0x01020304 becomes 04 03 02 01 in little
    // order and 01 02 03 04 in big.
    std::vector<uint8_t> u32(uint32_t v) const {
        auto lo = u16(v & 0xFFFF), hi = u16(v >> 16);
        std::vector<uint8_t> out = little_ ? lo : hi;
        auto second = little_ ? hi : lo;
        out.insert(out.end(), second.begin(), second.end());
        return out;
    }
    // The count includes the closing zero, so "TX-1" has count 5 and no longer fits inside its
    // entry.
    Entry ascii(uint16_t tag, const std::string& s) const {
        return {tag, 2, uint32_t(s.size() + 1), std::vector<uint8_t>(s.c_str(), s.c_str() + s.size() + 1)};
    }
    Entry rational(uint16_t tag, uint32_t num, uint32_t den) const {
        auto p = u32(num), d = u32(den);
        p.insert(p.end(), d.begin(), d.end());
        return {tag, 5, 1, p};
    }

    // exifPointer: the offset written into IFD0's Exif pointer (0: the real one).
    std::vector<uint8_t> build(uint32_t exifPointer = 0) const {
        // TIFF wants entries in ascending tag order; the Exif pointer added below has the highest
        // tag and so goes last.
        std::vector<Entry> ifd0 = {ascii(0x010F, "Tarvix Optics"), ascii(0x0110, "TX-1"),
                                   {0x0112, 3, 1, u16(1)}};
        std::vector<Entry> exif = {rational(0x920A, 485, 10), ascii(0x9003, "2011:05:03 10:20:30"),
                                   ascii(0xA431, "SN 4242"), ascii(0xA434, "Zoom 18-55")};
        // An IFD is a 2-byte count, 12 bytes per entry and a 4-byte link. The + 1 reserves room
        // for the pointer entry, which needs this size before it can be added: 2 + 48 + 4 = 54, so
        // the Exif IFD starts at 62 and the data at 116.
        const uint32_t ifd0Size = 2 + 12 * uint32_t(ifd0.size() + 1) + 4;
        const uint32_t exifAt = 8 + ifd0Size;
        ifd0.push_back({0x8769, 4, 1, u32(exifPointer ? exifPointer : exifAt)});
        const uint32_t dataAt = exifAt + 2 + 12 * uint32_t(exif.size()) + 4;

        std::vector<uint8_t> out = little_ ? std::vector<uint8_t>{'I', 'I'} : std::vector<uint8_t>{'M', 'M'};
        append(out, u16(42));
        append(out, u32(8));
        // Collects payloads too long for their entries. Their offsets count from dataAt, so this
        // block must directly follow both IFDs.
        std::vector<uint8_t> data;
        auto writeIFD = [&](const std::vector<Entry>& entries) {
            append(out, u16(uint32_t(entries.size())));
            for (const Entry& e : entries) {
                append(out, u16(e.tag));
                append(out, u16(e.type));
                append(out, u32(e.count));
                if (e.payload.size() <= 4) {
                    // Short values sit at the start of the 4-byte field, padded with zeros:
                    // orientation 1 is 01 00 00 00 in little order, 00 01 00 00 in big.
                    std::vector<uint8_t> inline_ = e.payload;
                    inline_.resize(4, 0);
                    append(out, inline_);
                } else {
                    append(out, u32(dataAt + uint32_t(data.size())));
                    append(data, e.payload);
                }
            }
            // A zero link ends the chain; the Exif IFD is reached only through its pointer entry.
            append(out, u32(0));
        };
        // This order has to match the offsets computed above.
        writeIFD(ifd0);
        writeIFD(exif);
        append(out, data);
        return out;
    }

private:
    static void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
        to.insert(to.end(), from.begin(), from.end());
    }
    bool little_;
};

inline std::vector<uint8_t> encode(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A 24 x 16 JPEG with `tiff` as its Exif segment.
inline std::vector<uint8_t> jpegWithExif(const std::vector<uint8_t>& tiff) {
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    std::vector<uint8_t> jpeg = encode(image, "JPG");
    // The segment length counts its own 2 bytes and the 6-byte Exif header but not the marker. It
    // is big-endian whatever the TIFF order, and its 16 bits limit the TIFF to 65527 bytes.
    const size_t length = 2 + 6 + tiff.size();
    std::vector<uint8_t> segment = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length), 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    // Position 2 is just past the start-of-image marker, so the Exif segment comes before all
    // others.
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

}  // namespace tarvix_test
