/*
 * Writes a mesh with one or two nodal value vectors to a binary file and reads such a file back.
 * The layout is a kind byte ('s' for one vector, 'f' for two), the header, triangle count and
 * corners, then point count, coordinates and values, with integers and single-precision floats
 * stored lowest byte first. The writer assembles the file in memory before touching the disk. The
 * reader loads it whole and checks both counts against its size before decoding the arrays.
 */
#include "fem/PlotData.h"

#include "fem/Failure.h"
#include "fem/Holders.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using fem::detail::message;
using fem::detail::openRegularFile;

namespace {

constexpr long kHeaderBytes = 1 + 300 + 4;  // kind, header, T

// The byte order does not depend on the machine: 258 is stored as 2, 1, 0, 0.
void putInt(std::vector<unsigned char>& out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<unsigned char>(bits >> (8 * k)));
}

void putFloat(std::vector<unsigned char>& out, double value) {
    // Narrowing loses digits, so 0.1 reads back as the nearest float and not as the double that
    // was passed in.
    const float single = static_cast<float>(value);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &single, 4);
    putInt(out, static_cast<std::int32_t>(bits));
}

std::uint32_t bitsAt(const unsigned char* p) {
    // Each byte is widened before the shift; as a plain int, a byte of 128 or more shifted by 24
    // would run into the sign bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::int32_t intAt(const unsigned char* p) { return static_cast<std::int32_t>(bitsAt(p)); }

double floatAt(const unsigned char* p) {
    const std::uint32_t bits = bitsAt(p);
    float single = 0;
    std::memcpy(&single, &bits, 4);
    return single;
}

}  // namespace

int visl_write_plotdata(const char* path, visl_header header, const smfl_mesh* mesh,
                        const meml_vector* u, const meml_vector* v) {
    char kind = 's';
    if (v) {
        if (u->count != v->count) {
            message("visl_write_plotdata: The vectors must be of the same size.\n\n");
            return 1;
        }
        kind = 'f';
    }
    const int N = mesh->coords->count / 2, T = mesh->ntriangles;
    // Longer vectors are accepted, and their values beyond the first N are not written.
    if (u->count < N) {
        message("visl_write_plotdata: The vectors need one value per point (%d).\n", N);
        return 1;
    }
    std::vector<unsigned char> out;
    // Reserves for the larger kind. One triangle with three points takes 305 + 12 + 4 + 48 = 369
    // bytes as 'f' and 357 as 's'.
    out.reserve(std::size_t(kHeaderBytes) + 12 * std::size_t(T) + 16 * std::size_t(N) + 4);
    out.push_back(static_cast<unsigned char>(kind));
    out.insert(out.end(), header.data, header.data + sizeof header.data);
    putInt(out, T);
    for (int k = 0; k < 3 * T; ++k)
        putInt(out, mesh->triangles->data[k]);
    putInt(out, N);
    for (int k = 0; k < 2 * N; ++k)
        putFloat(out, mesh->coords->data[k]);
    for (int k = 0; k < N; ++k)
        putFloat(out, u->data[k]);
    if (v)
        for (int k = 0; k < N; ++k)
            putFloat(out, v->data[k]);

    fem::detail::AtomicTextFile file(path);
    // commit is reached only after every byte was accepted, so a short write is reported and not
    // committed.
    const bool written = file.file() && std::fwrite(out.data(), 1, out.size(), file.file()) == out.size();
    if (!written || !file.commit()) {
        message("visl_write_plotdata: The file %s could not be written.\n", path);
        return 1;
    }
    return 0;
}

int visl_read_plotdata(const char* path, visl_header* header, meml_vector** coords,
                       meml_ivector** triangles, meml_vector** u, meml_vector** v) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> in(openRegularFile(path, "rb"), &std::fclose);
    if (!in) {
        message("visl_read_plotdata: Could not open %s for reading!\n", path);
        return 0;
    }
    // The whole file, so that every count is checked against what is there before use.
    std::vector<unsigned char> bytes;
    unsigned char block[65536];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, in.get())) > 0;)
        bytes.insert(bytes.end(), block, block + got);
    if (std::ferror(in.get())) {
        message("visl_read_plotdata: Could not read %s!\n", path);
        return 0;
    }
    const std::size_t size = bytes.size();
    if (size < std::size_t(kHeaderBytes)) {
        message("visl_read_plotdata: %s is too short for a plot-data file!\n", path);
        return 0;
    }
    const char kind = static_cast<char>(bytes[0]);
    if (kind != 's' && kind != 'f') {
        message("visl_read_plotdata: %s is not a plot-data file (kind %d)!\n", path, bytes[0]);
        return 0;
    }
    // Held in 64 bits because 12 * T can exceed 32 bits for a large stored count. The 4 bytes
    // added in the test are the point count, which must lie inside the file before it is read.
    const std::int64_t T = intAt(&bytes[301]);
    const std::int64_t afterTriangles = kHeaderBytes + 12 * T;
    if (T < 0 || afterTriangles + 4 > std::int64_t(size)) {
        message("visl_read_plotdata: %s is shorter than its %lld triangles need!\n", path,
                static_cast<long long>(T));
        return 0;
    }
    const std::int64_t N = intAt(&bytes[std::size_t(afterTriangles)]);
    // The size must match exactly, so a cut file and one with trailing bytes are both refused.
    const std::int64_t expected = afterTriangles + 4 + (kind == 'f' ? 16 : 12) * N;
    if (N < 0 || expected != std::int64_t(size)) {
        message("visl_read_plotdata: %s holds %zu bytes, its counts (%lld triangles, %lld points) "
                "need %lld!\n", path, size, static_cast<long long>(T), static_cast<long long>(N),
                static_cast<long long>(expected));
        return 0;
    }
    fem::IVectorPtr t(meml_ivector_new(int(3 * T)));
    for (std::int64_t k = 0; k < 3 * T; ++k) {
        const std::int32_t corner = intAt(&bytes[std::size_t(kHeaderBytes + 4 * k)]);
        if (corner < 1 || corner > N) {
            message("visl_read_plotdata: %s names the point %d, but holds %lld points!\n", path,
                    corner, static_cast<long long>(N));
            return 0;
        }
        t->data[k] = corner;
    }
    // at moves on with every call of floats, so the calls below must follow the file's order:
    // coordinates, first vector, second vector.
    std::size_t at = std::size_t(afterTriangles + 4);
    auto floats = [&](std::int64_t count) {
        fem::VectorPtr w(vecl_new(int(count)));
        for (std::int64_t k = 0; k < count; ++k, at += 4)
            w->data[k] = floatAt(&bytes[at]);
        return w;
    };
    fem::VectorPtr c = floats(2 * N);
    fem::VectorPtr first = floats(N);
    fem::VectorPtr second;
    if (kind == 'f')
        second = floats(N);
    // Outputs are set only after everything was decoded, so a return of 0 leaves them untouched.
    // The caller then owns the released vectors; for kind 's' *v is not written.
    std::memcpy(header->data, &bytes[1], sizeof header->data);
    *triangles = t.release();
    *coords = c.release();
    *u = first.release();
    if (kind == 'f')
        *v = second.release();
    return kind;
}
