#include "Ostrel/EXDataCategories.h"
#include "Ostrel/EXStringCategories.h"

#include "TestSupport.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(StringPaths, RelativePathFromAFolder) {
    struct Case { std::string path, base, expected; };
    const Case cases[] = {
        {"/a/b/c/file", "/a/b", "c/file"},
        {"/a/b/c/file", "/a/x", "../b/c/file"},
        {"/a/b", "/a/b", "../b"},               // the last component is never shared
        {"/a", "/a/b/c", "../../../a"},
        {"/a/b/c/file", "/a//b/", "c/file"},    // repeated and trailing slashes
        {"docs/movie.mov", "docs", "movie.mov"},
        {"/x/y", "/", "x/y"},
        {"/", "/a/b", "../.."},
        {"/", "/", "."},
        {"/a/b", "rel/dir", "/a/b"},            // no relative form between the two kinds
    };
    for (const Case& c : cases)
        EXPECT_EQ(ex_relativePathFrom(c.path, c.base), c.expected) << c.path << " from " << c.base;

    // Long paths are no problem for the result's size.
    std::string deep, other;
    for (int i = 0; i < 600; ++i) {
        deep += "/directory" + std::to_string(i);
        other += "/elsewhere" + std::to_string(i);
    }
    std::string rel = ex_relativePathFrom(deep + "/file", other);
    EXPECT_EQ(rel.size(), 600 * 3 + deep.size() - 1 + 5);
    EXPECT_EQ(rel.substr(0, 6), "../../");
}

TEST(StringPaths, TemporaryFilesAreNewEmptyAndBounded) {
    const std::string prefix200(200, 'p');
    EXPECT_EQ(ex_temporaryPathWithPrefix(prefix200, std::string(41, 'e')), "");
    EXPECT_EQ(ex_temporaryPathWithPrefix("a/b", "txt"), "");

    const std::string longest = ex_temporaryPathWithPrefix(prefix200, std::string(40, 'e'));
    ASSERT_NE(longest, "");
    EXPECT_TRUE(fs::exists(longest));
    fs::remove(longest);

    const std::string a = ex_temporaryPathWithPrefix("tarvix-test-", "mov");
    const std::string b = ex_temporaryPathWithPrefix("tarvix-test-", "mov");
    ASSERT_NE(a, "");
    ASSERT_NE(b, "");
    EXPECT_NE(a, b);
    for (const std::string& p : {a, b}) {
        const std::string name = fs::path(p).filename().string();
        EXPECT_EQ(fs::path(p).parent_path(), fs::path(ex_temporaryDir()).parent_path());
        EXPECT_EQ(name.size(), std::string("tarvix-test-XXXXXX.mov").size()) << name;
        EXPECT_EQ(name.substr(0, 12), "tarvix-test-");
        EXPECT_EQ(name.substr(18), ".mov");
        EXPECT_NE(name.substr(12, 6), "XXXXXX") << name;
        EXPECT_EQ(fs::file_size(p), 0u);
        fs::remove(p);
    }
}

TEST(StringCodes, FourCharacterCodesAndUrlEscaping) {
    EXPECT_EQ(ex_stringWithOSType(0x6D6F6F76), "moov");
    EXPECT_EQ(ex_stringWithOSType(0xA9777274), "©wrt");  // Mac OS Roman 0xA9

    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"a b&c=d", "a%20b%26c%3Dd"},
        {"x?y+z", "x%3Fy%2Bz"},
        {"100%#1", "100%25%231"},
        {"über", "%C3%BCber"},
        {"Safe-._~!$'()*,;:@/", "Safe-._~!$'()*,;:@/"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ex_urlEncodedValue(c.in), c.out) << c.in;
}

namespace {

// A TIFF structure with an IFD0 (make, model, orientation) and an Exif IFD (focal length,
// original date, body serial number, lens model), in either byte order.
class TiffBuilder {
public:
    explicit TiffBuilder(bool little) : little_(little) {}

    struct Entry { uint16_t tag, type; uint32_t count; std::vector<uint8_t> payload; };

    std::vector<uint8_t> u16(uint32_t v) const {
        return little_ ? std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}
                       : std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)};
    }
    std::vector<uint8_t> u32(uint32_t v) const {
        auto lo = u16(v & 0xFFFF), hi = u16(v >> 16);
        std::vector<uint8_t> out = little_ ? lo : hi;
        auto second = little_ ? hi : lo;
        out.insert(out.end(), second.begin(), second.end());
        return out;
    }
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
        std::vector<Entry> ifd0 = {ascii(0x010F, "Tarvix Optics"), ascii(0x0110, "TX-1"),
                                   {0x0112, 3, 1, u16(1)}};
        std::vector<Entry> exif = {rational(0x920A, 485, 10), ascii(0x9003, "2011:05:03 10:20:30"),
                                   ascii(0xA431, "SN 4242"), ascii(0xA434, "Zoom 18-55")};
        const uint32_t ifd0Size = 2 + 12 * uint32_t(ifd0.size() + 1) + 4;
        const uint32_t exifAt = 8 + ifd0Size;
        ifd0.push_back({0x8769, 4, 1, u32(exifPointer ? exifPointer : exifAt)});
        const uint32_t dataAt = exifAt + 2 + 12 * uint32_t(exif.size()) + 4;

        std::vector<uint8_t> out = little_ ? std::vector<uint8_t>{'I', 'I'} : std::vector<uint8_t>{'M', 'M'};
        append(out, u16(42));
        append(out, u32(8));
        std::vector<uint8_t> data;
        auto writeIFD = [&](const std::vector<Entry>& entries) {
            append(out, u16(uint32_t(entries.size())));
            for (const Entry& e : entries) {
                append(out, u16(e.tag));
                append(out, u16(e.type));
                append(out, u32(e.count));
                if (e.payload.size() <= 4) {
                    std::vector<uint8_t> inline_ = e.payload;
                    inline_.resize(4, 0);
                    append(out, inline_);
                } else {
                    append(out, u32(dataAt + uint32_t(data.size())));
                    append(data, e.payload);
                }
            }
            append(out, u32(0));
        };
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

std::vector<uint8_t> encode(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A 24 x 16 JPEG with `tiff` as its Exif segment.
std::vector<uint8_t> jpegWithExif(const std::vector<uint8_t>& tiff) {
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    std::vector<uint8_t> jpeg = encode(image, "JPG");
    const size_t length = 2 + 6 + tiff.size();
    std::vector<uint8_t> segment = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length), 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

}  // namespace

TEST(ImageProperties, ReadsSizeAndExifInBothByteOrders) {
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        const std::string path = tarvix_test::scratchDir() + "/photo.jpg";
        const std::vector<uint8_t> jpeg = jpegWithExif(TiffBuilder(little).build());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));

        auto fromFile = ex_propertiesOfImageFile(path);
        ASSERT_TRUE(fromFile);
        EXPECT_EQ(fromFile, ex_propertiesOfImageData(jpeg));
        const QVariantMap& p = *fromFile;
        EXPECT_EQ(p.value("PixelWidth").toInt(), 24);
        EXPECT_EQ(p.value("PixelHeight").toInt(), 16);
        const QVariantMap tiff = p.value("{TIFF}").toMap();
        EXPECT_EQ(tiff.value("Make").toString(), "Tarvix Optics");
        EXPECT_EQ(tiff.value("Model").toString(), "TX-1");
        EXPECT_EQ(tiff.value("Orientation").toInt(), 1);
        const QVariantMap exif = p.value("{Exif}").toMap();
        EXPECT_DOUBLE_EQ(exif.value("FocalLength").toDouble(), 48.5);
        EXPECT_EQ(exif.value("DateTimeOriginal").toString(), "2011:05:03 10:20:30");
        const QVariantMap aux = p.value("{ExifAux}").toMap();
        EXPECT_EQ(aux.value("SerialNumber").toString(), "SN 4242");
        EXPECT_EQ(aux.value("LensModel").toString(), "Zoom 18-55");
    }
}

TEST(ImageProperties, OtherImagesDamagedMetadataAndNonImages) {
    QImage image(7, 5, QImage::Format_ARGB32);
    image.fill(Qt::red);
    auto png = ex_propertiesOfImageDataWithUTI(encode(image, "PNG"), "public.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->value("PixelWidth").toInt(), 7);
    EXPECT_FALSE(png->contains("{TIFF}"));

    // An Exif pointer far outside the segment: the rest is still read.
    auto damaged = ex_propertiesOfImageData(jpegWithExif(TiffBuilder(true).build(0xFFFFFF00)));
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->value("{TIFF}").toMap().value("Model").toString(), "TX-1");
    EXPECT_FALSE(damaged->contains("{Exif}"));
    // A segment cut short in the middle of its entries.
    auto tiff = TiffBuilder(false).build();
    tiff.resize(30);
    EXPECT_TRUE(ex_propertiesOfImageData(jpegWithExif(tiff)));

    const std::string text = "not an image at all";
    EXPECT_FALSE(ex_propertiesOfImageData(std::vector<uint8_t>(text.begin(), text.end())));
    EXPECT_FALSE(ex_propertiesOfImageData({}));
    EXPECT_FALSE(ex_propertiesOfImageFile("/no/such/file.jpg"));
}
