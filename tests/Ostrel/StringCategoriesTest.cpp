/*
 * Exercises the path, temporary-file, character-code and URL-escaping helpers, then the reader
 * that turns an image into a map of properties. The string tests compare results with fixed
 * expectations, mostly in tables of cases. The temporary-file test needs TARVIX_TEMPORARY_DIR set
 * before it starts, changes it for a while and puts it back before creating files, because the
 * environment is shared by the whole process. The image tests build their input in memory and feed
 * it to the reader as bytes or through a file in the scratch folder.
 */
#include "Ostrel/EXDataCategories.h"
#include "Ostrel/EXStringCategories.h"
#include "ExifFixture.h"

#include "NotFiles.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(StringPaths, RelativePathFromAFolder) {
    struct Case { std::string path, base, expected; };
    // Shared leading components are dropped, each remaining component of the base becomes "..",
    // and the rest of the path follows. For "/a/b/c/file" from "/a/x" only "a" is shared, so "x"
    // gives one ".." and "b/c/file" is appended. With nothing left on either side the answer is
    // ".", not an empty string.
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
    // The two paths differ from their first component, so nothing is shared: the 600 base
    // components become 600 times "../" (1800 characters), the deep path loses its leading slash,
    // and "/file" adds five.
    EXPECT_EQ(rel.size(), 600 * 3 + deep.size() - 1 + 5);
    EXPECT_EQ(rel.substr(0, 6), "../../");
}

// The temporary folder is the system's /var/tmp unless $TARVIX_TEMPORARY_DIR names another
// absolute one: the tests' own, in their scratch area (TestSupport.cpp), so that the files made
// here never reach the machine's folder.
TEST(StringPaths, TemporaryFilesAreNewEmptyAndBounded) {
    const char* setting = std::getenv("TARVIX_TEMPORARY_DIR");
    ASSERT_TRUE(setting) << "the test support sets the temporary folder";
    // A copy is needed because the setenv and unsetenv calls below can invalidate the pointer
    // getenv returned.
    const std::string scratch = setting;
    ASSERT_EQ(ex_temporaryDir(), scratch + "/");
    {
        // The destructor puts the tests' own folder back at the end of this block, even if
        // something inside throws. Without it, the files created below and by later tests would go
        // to whatever the last case had set.
        struct Restore {
            std::string value;
            ~Restore() { ::setenv("TARVIX_TEMPORARY_DIR", value.c_str(), 1); }
        } restore{scratch};
        struct Case { const char* setting; const char* dir; };  // null: no setting
        // Unset, empty and relative settings all fall back to the system folder. An absolute one
        // is used with exactly one trailing slash, whether or not it came with one.
        for (const Case& c : {Case{nullptr, "/var/tmp/"}, Case{"", "/var/tmp/"}, Case{"relative/dir", "/var/tmp/"},
                              Case{"/some/where/", "/some/where/"}, Case{"/some/where", "/some/where/"}}) {
            if (c.setting) ::setenv("TARVIX_TEMPORARY_DIR", c.setting, 1);
            else ::unsetenv("TARVIX_TEMPORARY_DIR");
            EXPECT_EQ(ex_temporaryDir(), c.dir) << (c.setting ? c.setting : "no setting");
        }
    }
    // This is fatal on purpose: if the setting was not restored, the test ends here, before any
    // file is created.
    ASSERT_TRUE(tarvix_test::NotFileMaker::insideScratchArea(ex_temporaryDir()));

    const std::string prefix200(200, 'p');
    // A name is the prefix, six generated characters, a dot and the extension. 200 + 6 + 1 + 41 =
    // 248 characters are refused with an empty string, while the 247 of the next accepted case
    // still pass.
    EXPECT_EQ(ex_temporaryPathWithPrefix(prefix200, std::string(41, 'e')), "");
    // A slash in the prefix would lead into a subfolder, so it is refused in the same way.
    EXPECT_EQ(ex_temporaryPathWithPrefix("a/b", "txt"), "");

    const std::string longest = ex_temporaryPathWithPrefix(prefix200, std::string(40, 'e'));
    ASSERT_NE(longest, "");
    EXPECT_TRUE(fs::exists(longest));
    // The helper creates the file and does not just pick a name, so each successful call leaves
    // one to remove.
    fs::remove(longest);

    const std::string a = ex_temporaryPathWithPrefix("tarvix-test-", "mov");
    // The first file still exists at this point, so the same prefix and extension must lead to
    // another name.
    const std::string b = ex_temporaryPathWithPrefix("tarvix-test-", "mov");
    ASSERT_NE(a, "");
    ASSERT_NE(b, "");
    EXPECT_NE(a, b);
    for (const std::string& p : {a, b}) {
        const std::string name = fs::path(p).filename().string();
        EXPECT_EQ(fs::path(p).parent_path(), fs::path(scratch));
        // The prefix fills positions 0 to 11, the generated part 12 to 17, and ".mov" starts at
        // 18; the checks below cut the name at those places.
        EXPECT_EQ(name.size(), std::string("tarvix-test-XXXXXX.mov").size()) << name;
        EXPECT_EQ(name.substr(0, 12), "tarvix-test-");
        EXPECT_EQ(name.substr(18), ".mov");
        EXPECT_NE(name.substr(12, 6), "XXXXXX") << name;
        EXPECT_EQ(fs::file_size(p), 0u);
        fs::remove(p);
    }
}

TEST(StringCodes, FourCharacterCodesAndUrlEscaping) {
    // The most significant byte comes first: 6D 6F 6F 76 reads "moov".
    EXPECT_EQ(ex_stringWithOSType(0x6D6F6F76), "moov");
    EXPECT_EQ(ex_stringWithOSType(0xA9777274), "©wrt");  // Mac OS Roman 0xA9

    struct Case { const char* in; const char* out; };
    // A space becomes %20 and a plus sign is escaped, so neither can be mistaken for the other in
    // a query. Text outside ASCII is escaped byte by byte from its UTF-8 form: "ü" is C3 BC.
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

using tarvix_test::encode;
using tarvix_test::jpegWithExif;
using tarvix_test::TiffBuilder;

TEST(ImageProperties, ReadsSizeAndExifInBothByteOrders) {
    for (bool little : {true, false}) {
        // "II" and "MM" are the TIFF byte-order marks for little and big endian; the trace tells
        // which pass failed.
        SCOPED_TRACE(little ? "II" : "MM");
        const std::string path = tarvix_test::scratchDir() + "/photo.jpg";
        const std::vector<uint8_t> jpeg = jpegWithExif(TiffBuilder(little).build());
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read back. The second pass truncates the file left by the first.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));

        auto fromFile = ex_propertiesOfImageFile(path);
        ASSERT_TRUE(fromFile);
        // The assertion above comes first so that two failed reads cannot pass as equal.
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
    // A dictionary that cannot be reached is left out altogether, not stored empty.
    EXPECT_FALSE(damaged->contains("{Exif}"));
    // A segment cut short in the middle of its entries.
    auto tiff = TiffBuilder(false).build();
    tiff.resize(30);
    // Damaged metadata must not make the whole image unreadable.
    EXPECT_TRUE(ex_propertiesOfImageData(jpegWithExif(tiff)));

    const std::string text = "not an image at all";
    // Bytes of no image format, no bytes at all and a missing file give an empty result, not a map
    // without entries.
    EXPECT_FALSE(ex_propertiesOfImageData(std::vector<uint8_t>(text.begin(), text.end())));
    EXPECT_FALSE(ex_propertiesOfImageData({}));
    EXPECT_FALSE(ex_propertiesOfImageFile("/no/such/file.jpg"));
}
