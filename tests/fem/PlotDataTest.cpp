/*
 * Checks that plot data written by visl_write_plotdata comes back from visl_read_plotdata, and
 * that the reader turns down damaged files. The tests go through real files in the temporary
 * directory and look at the bytes as well as the values. A file holds a kind byte, 300 header
 * bytes, the triangle count and corners, then the point count and the point data as
 * single-precision floats. Since those counts fix the file size, the damage tests change one piece
 * of a good file and expect the matching message.
 */
#include "FemTestSupport.h"

#include "fem/PlotData.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

using femtest::entries;
using femtest::ivec;
using femtest::stderrOf;
using femtest::vec;

namespace {

std::string temporaryPath(const char* name) { return testing::TempDir() + "/fem_plot_" + name; }

// Binary mode keeps the bytes unchanged on platforms that translate line ends, so size() is the
// true file size.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void overwrite(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the reader opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

visl_header headerWith(const char* text) {
    visl_header h{};
    std::strncpy(h.data, text, sizeof h.data);
    // The last header byte is made non-zero so that code which stops at the end of the text, or
    // copies one byte too few, fails the comparison of all 300.
    h.data[299] = '\x7f';
    return h;
}

// The file keeps four-byte floats, so the expected values take the same trip from double to float
// and back. That allows an exact comparison instead of a tolerance.
std::vector<double> singles(const std::vector<double>& values) {
    std::vector<double> rounded;
    for (double x : values)
        rounded.push_back(double(float(x)));
    return rounded;
}

}  // namespace

TEST(PlotData, RoundTripsOneAndTwoValuesPerPoint) {
    femtest::SquareMesh square = femtest::unitSquareMesh(3);
    const smfl_mesh* m = square.mesh.get();
    fem::VectorPtr u(vecl_new(m->npoints)), w(vecl_new(m->npoints));
    for (int k = 0; k < m->npoints; ++k) {
        // Values such as 0.1 and 1/3 have no exact binary form, so the rounding to float really
        // shows.
        u->data[k] = 0.1 * k - 1.0 / 3;
        w->data[k] = -1e-3 * k * k;
    }
    const std::string path = temporaryPath("square.plot");
    for (bool two : {false, true}) {
        SCOPED_TRACE(two ? "two values" : "one value");
        ASSERT_EQ(visl_write_plotdata(path.c_str(), headerWith("solution"), m, u.get(), two ? w.get() : nullptr), 0);
        // 309 is 1 kind byte, 300 header bytes and two counts of 4. A triangle takes three 4-byte
        // corners, and a point takes x, y and one or two values. With 18 triangles and 16 points
        // that makes 717 or 781 bytes.
        EXPECT_EQ(contents(path).size(), std::size_t(309 + 12 * m->ntriangles + (two ? 16 : 12) * m->npoints));
        visl_header header{};
        meml_vector *coords = nullptr, *first = nullptr, *second = nullptr;
        meml_ivector* triangles = nullptr;
        ASSERT_EQ(visl_read_plotdata(path.c_str(), &header, &coords, &triangles, &first, &second), two ? 'f' : 's');
        // The reader returns new vectors that the caller has to release. They are handed to owners
        // before the comparisons, and second may be null here.
        fem::VectorPtr c(coords), a(first), b(second);
        fem::IVectorPtr t(triangles);
        EXPECT_EQ(std::memcmp(header.data, headerWith("solution").data, 300), 0);
        EXPECT_EQ(entries(t.get()), entries(m->triangles));
        EXPECT_EQ(entries(c.get()), singles(entries(m->coords)));
        EXPECT_EQ(entries(a.get()), singles(entries(u.get())));
        if (two)
            EXPECT_EQ(entries(b.get()), singles(entries(w.get())));
        else
            EXPECT_EQ(second, nullptr);
    }
    std::remove(path.c_str());
}

// Pins down the byte positions, so that writer and reader cannot change the format together
// without a test failing.
TEST(PlotData, OneTriangleFileLayout) {
    fem::MeshPtr m(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 0, 1}).get(), ivec({1, 2, 3}).get()));
    const std::string path = temporaryPath("one.plot");
    ASSERT_EQ(visl_write_plotdata(path.c_str(), headerWith("x"), m.get(), vec({1, 2, 3}).get(), nullptr), 0);
    std::string bytes = contents(path);
    ASSERT_EQ(bytes.size(), 357u);
    EXPECT_EQ(bytes[0], 's');
    // The explicit length of 4 is needed because the strings contain zero bytes, at which a plain
    // literal would be cut off. The counts are stored with the low byte first.
    EXPECT_EQ(bytes.substr(301, 4), std::string("\x01\x00\x00\x00", 4));           // T
    EXPECT_EQ(bytes.substr(305, 4), std::string("\x01\x00\x00\x00", 4));           // corner 1
    EXPECT_EQ(bytes.substr(317, 4), std::string("\x03\x00\x00\x00", 4));           // N
    EXPECT_EQ(bytes.substr(353, 4), std::string("\x00\x00\x40\x40", 4));           // 3.0f
    ASSERT_EQ(visl_write_plotdata(path.c_str(), headerWith("x"), m.get(), vec({1, 2, 3}).get(),
                                  vec({4, 5, 6}).get()), 0);
    bytes = contents(path);
    // Three more floats than before: 357 + 3 * 4 = 369.
    EXPECT_EQ(bytes.size(), 369u);
    EXPECT_EQ(bytes[0], 'f');

    // Vectors of different counts: the message, 1, and the file as it was.
    int status = 0;
    EXPECT_EQ(stderrOf([&] {
                  status = visl_write_plotdata(path.c_str(), headerWith("y"), m.get(), vec({1, 2, 3}).get(),
                                               vec({1, 2}).get());
              }),
              "visl_write_plotdata: The vectors must be of the same size.\n\n");
    EXPECT_EQ(status, 1);
    // The counts have to be compared before the file is opened for writing, as opening it would
    // already have emptied it.
    EXPECT_EQ(contents(path), bytes);
    std::remove(path.c_str());
}

TEST(PlotData, DamagedFilesAreRefused) {
    fem::MeshPtr m(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 0, 1}).get(), ivec({1, 2, 3}).get()));
    const std::string path = temporaryPath("damaged.plot");
    ASSERT_EQ(visl_write_plotdata(path.c_str(), headerWith("x"), m.get(), vec({1, 2, 3}).get(), nullptr), 0);
    const std::string good = contents(path);
    // Overwrites bytes of the good file in place. The replacements used here fit inside it, so the
    // size stays 357 and the altered field is the one fault.
    auto with = [&](std::size_t at, const std::string& replacement) {
        std::string bytes = good;
        bytes.replace(at, replacement.size(), replacement);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    // A count of -2 points gives 309 + 12 - 24 = 297 bytes, so the size check catches it. The
    // largest 32-bit count needs 12 times as many bytes, which no longer fits in 32 bits. The last
    // case has the right size, so the corner numbers must be checked on their own.
    const Case cases[] = {
        {"truncated", good.substr(0, 356),
         "holds 356 bytes, its counts (1 triangles, 3 points) need 357!\n"},
        {"trailing bytes", good + "x", "holds 358 bytes, its counts (1 triangles, 3 points) need 357!\n"},
        {"header only", good.substr(0, 200), "is too short for a plot-data file!\n"},
        {"unknown kind", with(0, "q"), "is not a plot-data file (kind 113)!\n"},
        {"huge triangle count", with(301, std::string("\xff\xff\xff\x7f", 4)),
         "is shorter than its 2147483647 triangles need!\n"},
        {"negative point count", with(317, std::string("\xfe\xff\xff\xff", 4)),
         "holds 357 bytes, its counts (1 triangles, -2 points) need 297!\n"},
        {"corner out of range", with(309, std::string("\x04\x00\x00\x00", 4)),
         "names the point 4, but holds 3 points!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        overwrite(path, c.bytes);
        visl_header header{};
        meml_vector *coords = nullptr, *u = nullptr, *v = nullptr;
        meml_ivector* triangles = nullptr;
        // Starts at -1 so that the 0 expected below must come from the reader.
        int kind = -1;
        EXPECT_EQ(stderrOf([&] { kind = visl_read_plotdata(path.c_str(), &header, &coords, &triangles, &u, &v); }),
                  "visl_read_plotdata: " + path + " " + c.message);
        EXPECT_EQ(kind, 0);
        // On refusal the output pointers stay null, so the caller has nothing to release.
        EXPECT_EQ(coords, nullptr);
        EXPECT_EQ(triangles, nullptr);
        EXPECT_EQ(u, nullptr);
    }
    std::remove(path.c_str());
    visl_header header{};
    meml_vector *coords = nullptr, *u = nullptr, *v = nullptr;
    meml_ivector* triangles = nullptr;
    // The file was removed just above, so this is the failure to open, which has a message of its
    // own.
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(visl_read_plotdata(path.c_str(), &header, &coords, &triangles, &u, &v), 0); }),
              "visl_read_plotdata: Could not open " + path + " for reading!\n");
}
