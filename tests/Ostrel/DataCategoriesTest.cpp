/*
 * Exercises the byte-buffer helpers with fixed byte sequences and round trips: keyed scrambling,
 * COBS framing and gzip, the last also against the gzip command. Decoders give an empty optional
 * for input they refuse. Empty input differs by codec: COBS and gzip turn it into an empty buffer,
 * while the descrambler refuses it.
 */
#include "Ostrel/EXDataCategories.h"

#include "TestSupport.h"
#include "platform/EXException.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace {

using Bytes = std::vector<uint8_t>;

// A given seed yields the same bytes on every run, so a failure can be repeated. Each draw keeps
// only its low 8 bits.
Bytes pseudoRandom(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (uint8_t& b : out)
        b = uint8_t(rng());
    return out;
}

// The stream closes when the statement ends, so a command started afterwards sees the whole file.
void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

}  // namespace

TEST(DataScrambling, KeyedScramblingRoundTrips) {
    const Bytes in = {0x00, 0x12, 0xAB, 0xFF, 0x80};
    const Bytes out = ex_encryptedData(in);
    // The extra byte is the key, stored last, which lets the data be unscrambled without any other
    // input.
    ASSERT_EQ(out.size(), in.size() + 1);
    const uint8_t k = out.back();
    EXPECT_EQ(out[1], uint8_t(0x21 ^ k));  // halves swapped, then xor-ed with the key
    auto back = ex_decryptedData(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
    // One byte could only be a key with no data before it.
    EXPECT_FALSE(ex_decryptedData({0x42}));
    EXPECT_FALSE(ex_decryptedData({}));
}

TEST(DataCOBS, EncodesAndDecodesBackToTheInput) {
    EXPECT_EQ(ex_encodeCOBS({0x11}), (Bytes{0x02, 0x11, 0x00}));
    EXPECT_EQ(ex_encodeCOBS({0x00}), (Bytes{0x01, 0x01, 0x00}));
    // The code 0x03 counts itself and two data bytes and stands for the zero after them; 0x02
    // covers 0x33, and the closing 0x00 is the delimiter.
    EXPECT_EQ(ex_encodeCOBS({0x11, 0x22, 0x00, 0x33}), (Bytes{0x03, 0x11, 0x22, 0x02, 0x33, 0x00}));
    EXPECT_EQ(ex_encodeCOBS({}), Bytes{});

    Bytes full(254, 0x07);  // exactly one full group
    Bytes encoded = ex_encodeCOBS(full);
    // 257 is the code 0xFF, 254 data bytes, an empty group 0x01 and the delimiter. A 0xFF group
    // implies no zero after it.
    ASSERT_EQ(encoded.size(), 257u);
    EXPECT_EQ(encoded.front(), 0xFF);
    EXPECT_EQ(encoded[255], 0x01);
    EXPECT_EQ(encoded.back(), 0x00);

    std::vector<Bytes> inputs = {{0x11}, {0x00}, {0x00, 0x00}, {0x11, 0x00}, {0x00, 0x11},
                                 Bytes(253, 1), Bytes(254, 2), Bytes(255, 3), Bytes(600, 0),
                                 pseudoRandom(5000, 1)};
    // A zero right after a full group needs a code of its own, since 0xFF does not stand for one.
    Bytes fullThenZero(254, 9);
    fullThenZero.push_back(0);
    inputs.push_back(fullThenZero);
    for (const Bytes& in : inputs) {
        Bytes e = ex_encodeCOBS(in);
        // The last byte is left out of the count because it is the delimiter, the one zero
        // allowed.
        EXPECT_EQ(std::count(e.begin(), e.end() - 1, 0), 0) << "zero inside the stuffed bytes";
        auto d = ex_decodeCOBS(e);
        ASSERT_TRUE(d) << in.size();
        EXPECT_EQ(*d, in) << in.size();
    }
}

TEST(DataCOBS, DamagedInputIsRefused) {
    EXPECT_FALSE(ex_decodeCOBS({0x05, 0x11, 0x22}));        // the group runs past the end
    EXPECT_FALSE(ex_decodeCOBS({0x03, 0x11, 0x00, 0x22}));  // a zero inside a group
    EXPECT_EQ(ex_decodeCOBS({0x02, 0x11}), Bytes{0x11});   // no delimiter: ends with the data
    EXPECT_EQ(ex_decodeCOBS({}), Bytes{});
}

TEST(DataGzip, InteroperatesWithTheGzipCommand) {
    const std::string dir = tarvix_test::scratchDir();
    Bytes text;
    for (int i = 0; i < 20000; ++i)
        for (char c : std::string("frame ") + std::to_string(i) + "\n")
            text.push_back(uint8_t(c));
    // Very repetitive text, data that hardly compresses and a single byte cover the different ways
    // a stream can be stored.
    for (const Bytes& in : {text, pseudoRandom(300000, 2), Bytes{0x42}}) {
        const Bytes packed = ex_gzipDeflate(in);
        writeFile(dir + "/ours.gz", packed);
        ASSERT_EQ(tarvix_test::run("gzip -dc '" + dir + "/ours.gz' > '" + dir + "/ours.out'"), 0);
        EXPECT_EQ(tarvix_test::readFile(dir + "/ours.out"), in);
        EXPECT_EQ(ex_gzipInflate(packed), in);

        writeFile(dir + "/theirs", in);
        ASSERT_EQ(tarvix_test::run("gzip -c -9 '" + dir + "/theirs' > '" + dir + "/theirs.gz'"), 0);
        auto unpacked = ex_gzipInflate(tarvix_test::readFile(dir + "/theirs.gz"));
        ASSERT_TRUE(unpacked);
        EXPECT_EQ(*unpacked, in);
    }
    EXPECT_LT(ex_gzipDeflate(text).size(), text.size() / 4);
}

TEST(DataGzip, EmptyPlainAndTruncatedData) {
    EXPECT_EQ(ex_gzipDeflate({}), Bytes{});
    EXPECT_EQ(ex_gzipInflate({}), Bytes{});
    const std::string plain = "this text was never compressed";
    EXPECT_FALSE(ex_gzipInflate(Bytes(plain.begin(), plain.end())));
    Bytes packed = ex_gzipDeflate(pseudoRandom(10000, 3));
    // Guards the erase below, which would step before the start of a shorter buffer.
    ASSERT_GT(packed.size(), 20u);
    // The cut takes the 8-byte trailer with checksum and length, and the end of the compressed
    // stream.
    packed.erase(packed.end() - 20, packed.end());  // the last 20 bytes cut off
    EXPECT_FALSE(ex_gzipInflate(packed));
}
