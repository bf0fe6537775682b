/*
 * Checks how bundles are found, how their resources and string tables are read, and how enciphered
 * data is deciphered. The bundle tests use the shipped resources and folders made in the scratch
 * directory. The cipher tests have the openssl command line encipher a text and pass the resulting
 * bytes to decipherAES256CBC, so the two implementations check each other. Loading a bundle
 * changes what later lookups by name return, so a test that loads one must unload it again.
 */
#include "platform/Bundle.h"
#include "platform/Decipher.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The stream is a temporary and closes at the end of the statement, so the text is on file before
// a following command or lookup reads it. Binary mode writes the bytes as given.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Enciphers `clear` with the openssl command line the way the shipped resources are made.
std::vector<uint8_t> opensslEncipher(const std::string& dir, const std::string& clear,
                                     const std::string& password) {
    writeText(fs::path(dir) / "clear.txt", clear);
    std::string out;
    // Without a salt the output has no header in front of the blocks, and the same text and
    // password give the same bytes on each run.
    int rc = tarvix_test::run("openssl enc -aes-256-cbc -md md5 -nosalt -pass pass:" + password +
                                  " -in '" + dir + "/clear.txt' -out '" + dir + "/cipher.bin'",
                              &out, true);
    EXPECT_EQ(rc, 0) << out;
    return tarvix_test::readFile(dir + "/cipher.bin");
}

std::optional<std::vector<uint8_t>> decipher(const std::vector<uint8_t>& data,
                                             const std::string& password) {
    return plat::decipherAES256CBC(data.data(), data.size(), password);
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(Bundle, FindsLibraryBundlesAndPrefersALoadedOne) {
    auto shipped = ex_bundleNamed("OstrelResources");
    ASSERT_TRUE(shipped);
    EXPECT_EQ(fs::path(shipped->bundlePath()).filename(), "OstrelResources.bundle");
    EXPECT_EQ(shipped->bundleIdentifier(), "org.tarvix.OstrelResources");
    // The lookup by path gives the very object the lookup by name gave, not a second one for the
    // same folder.
    EXPECT_EQ(shipped, plat::Bundle::bundleWithPath(shipped->bundlePath()));
    EXPECT_FALSE(ex_bundleNamed("NoSuchResources"));
    EXPECT_FALSE(plat::Bundle::bundleWithPath("/no/such/folder"));

    // A loaded bundle of that identifier wins over the application's own resource.
    fs::path elsewhere = fs::path(tarvix_test::scratchDir()) / "OstrelResources.bundle";
    // An empty folder is enough to make a bundle object; nothing has to be in it.
    fs::create_directories(elsewhere);
    auto loaded = plat::Bundle::bundleWithPath(elsewhere.string());
    ASSERT_TRUE(loaded);
    EXPECT_NE(loaded, shipped);
    EXPECT_EQ(ex_bundleNamed("OstrelResources"), shipped);  // not loaded yet
    loaded->load();
    EXPECT_EQ(ex_bundleNamed("OstrelResources"), loaded);
    // Unloading gives the name back to the shipped bundle. Left loaded, this one would go on
    // answering for it in the rest of the process.
    loaded->unload();
    EXPECT_EQ(ex_bundleNamed("OstrelResources"), shipped);

    EXPECT_TRUE(plat::Bundle::mainBundle()->isLoaded());
    EXPECT_FALSE(shipped->pathForResource("translate", "json").empty());
    // A name that climbs through the parent folder finds nothing, although plain "translate" is
    // found just above.
    EXPECT_TRUE(shipped->pathForResource("../OstrelResources.bundle/translate", "json").empty());
    auto settings = shipped->contentsOfResource("h264onepass", "settings");
    ASSERT_TRUE(settings);
    EXPECT_NE(settings->find("codec"), std::string::npos);
    EXPECT_FALSE(shipped->contentsOfResource("missing", "settings"));
}

TEST(Bundle, StringTablesFallBackToTheValueOrTheKey) {
    fs::path dir = fs::path(tarvix_test::scratchDir()) / "Strings.bundle";
    fs::create_directories(dir);
    writeText(dir / "translate.json", R"({"greeting": "Grüße", "count": 3})");
    writeText(dir / "broken.json", R"({"greeting": )");
    auto b = plat::Bundle::bundleWithPath(dir.string());
    ASSERT_TRUE(b);

    // An entry in the table wins over the default passed in: "greeting" gives "Grüße" even when
    // "Hello" is offered. An entry that is no text, or a table that cannot be read, counts as a
    // missing key and is no error.
    struct Case { const char* key; const char* value; const char* table; const char* expected; };
    const Case cases[] = {
        {"greeting", "", "translate", "Grüße"},
        {"greeting", "Hello", "translate", "Grüße"},
        {"missing", "", "translate", "missing"},
        {"missing", "Default", "translate", "Default"},
        {"count", "", "translate", "count"},        // not a text
        {"greeting", "", "broken", "greeting"},     // unreadable table
        {"greeting", "", "absent", "greeting"},     // no such table
    };
    for (const Case& c : cases)
        EXPECT_EQ(b->localizedString(c.key, c.value, c.table), c.expected) << c.key << " " << c.table;
}

TEST(Decipher, ReadsWhatTheOpensslCommandLineEnciphers) {
    std::string dir = tarvix_test::scratchDir();
    const std::string password = "plovtesa83";
    // Lengths around the 16-byte block: padding adds a whole block for exact multiples.
    for (size_t length : {1u, 15u, 16u, 17u, 32u, 1000u}) {
        std::string clear;
        // The alphabet repeats after 26 bytes and a block has 16, so neighbouring blocks differ
        // and one out of place would show.
        for (size_t i = 0; i < length; ++i)
            clear += char('a' + i % 26);
        auto cipher = opensslEncipher(dir, clear, password);
        // 15 bytes give one block of 16, 16 bytes give 32, and 1000 bytes give 63 blocks, or 1008
        // bytes.
        ASSERT_EQ(cipher.size(), (length / 16 + 1) * 16);
        auto result = decipher(cipher, password);
        ASSERT_TRUE(result) << length;
        EXPECT_EQ(text(*result), clear);
    }
}

TEST(Decipher, FailuresGiveNothingAndSayWhy) {
    std::string dir = tarvix_test::scratchDir();
    auto cipher = opensslEncipher(dir, "kernel vec4 f(sampler s) { return sample(s, samplerCoord(s)); }",
                                  "plovtesa83");

    // Each capture has to be ended by GetCapturedStderr before the next begins, which also keeps
    // the messages of the three failures apart.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decipher({}, "plovtesa83"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // silent for empty data

    testing::internal::CaptureStderr();
    // A wrong key shows up as bad padding after the last block. The cipher has no salt, so the
    // garbled result is the same on each run and the outcome does not vary by chance.
    EXPECT_FALSE(decipher(cipher, "wrong password"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("EVP_DecryptFinal() failed!"), std::string::npos);

    // Cut short: no longer a whole number of blocks.
    std::vector<uint8_t> truncated(cipher.begin(), cipher.end() - 5);
    // The 63 characters of text give 64 bytes of cipher; 59 are left, three whole blocks and 11
    // bytes.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decipher(truncated, "plovtesa83"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("EVP_DecryptFinal() failed!"), std::string::npos);
}
