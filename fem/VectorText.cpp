// Text output and input of vectors.
#include "fem/Vector.h"

#include "fem/Failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

using fem::detail::AtomicTextFile;
using fem::detail::fail;
using fem::detail::message;
using fem::detail::openRegularFile;

namespace {

// Read buffer of the column reader: a longer line is read (and counted) in several pieces.
constexpr int kLineBuffer = 100000;

// The caller's va_list is indeterminate once this returns, so the caller may only va_end it. The
// pointers are borrowed: the result owns none of the vectors. A null entry throws through fail,
// before any file is opened.
std::vector<meml_vector*> collect(int k, va_list args) {
    std::vector<meml_vector*> vectors(std::size_t(k > 0 ? k : 0));
    for (auto& v : vectors) {
        v = va_arg(args, meml_vector*);
        if (!v)
            fail("meml_vector columns: A vector is missing!\n");
    }
    return vectors;
}

}  // namespace

void vecl_print(const meml_vector* v) {
    std::printf("[ ");
    // The cast matches the L in the format; a plain double passed there would be undefined
    // behaviour.
    for (int i = 0; i < v->count; ++i)
        std::printf("%3.2Le ", static_cast<long double>(v->data[i]));
    std::printf(" ]\n");
}

void meml_vector_print(const meml_vector* v) { vecl_print(v); }

void meml_ivector_print(const meml_ivector* v) {
    std::printf("[ ");
    for (int i = 0; i < v->count; ++i)
        std::printf("%d ", v->data[i]);
    std::printf("]\n");
}

int vecl_write(const meml_vector* v, const char* path) {
    AtomicTextFile out(path);
    if (!out.file()) {
        message("The File %s could not been open for wirting ", path);
        return 1;
    }
    // The separator precedes every entry but the first, so {1, 2} ends without a trailing comma
    // and an empty vector gives a bare newline.
    for (int i = 0; i < v->count; ++i)
        std::fprintf(out.file(), i ? " , %.17f" : "%.17f", v->data[i]);
    std::fprintf(out.file(), "\n");
    if (!out.commit()) {
        message("The File %s could not been open for wirting ", path);
        return 1;
    }
    return 0;
}

int meml_vector_write_columns(const char* path, int k, ...) {
    if (k <= 0)
        return 0;
    va_list args;
    va_start(args, k);
    std::vector<meml_vector*> vectors;
    // va_end has to run in the function that called va_start, on the throwing path too, hence the
    // catch and rethrow.
    try {
        vectors = collect(k, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    // Checked before the output is opened, so a refused call does not touch the path. Surplus
    // entries of longer vectors are not written.
    for (const meml_vector* v : vectors)
        if (v->count < vectors[0]->count)
            fail("meml_vector_write_columns: Every vector needs %d entries!\n", vectors[0]->count);

    AtomicTextFile out(path);
    if (!out.file()) {
        message("The File %s could not been open for wirting ", path);
        return 1;
    }
    for (int i = 0; i < vectors[0]->count; ++i) {
        std::fprintf(out.file(), "%.12f", vectors[0]->data[i]);
        for (std::size_t m = 1; m < vectors.size(); ++m)
            std::fprintf(out.file(), " %.12f", vectors[m]->data[i]);
        std::fprintf(out.file(), "\n");
    }
    if (!out.commit()) {
        message("The File %s could not been open for wirting ", path);
        return 1;
    }
    return 0;
}

int meml_vector_read_columns(const char* path, int k, ...) {
    if (k <= 0)
        return 0;
    va_list args;
    va_start(args, k);
    std::vector<meml_vector*> vectors;
    try {
        vectors = collect(k, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);

    std::vector<char> line(kLineBuffer);
    std::FILE* in = openRegularFile(path, "r");
    if (!in)
        fail("Could not open %s for reading!\n", path);
    int lines = 0;
    // Both passes use the same buffer size, so an overlong line splits into the same pieces in
    // each and index i means the same piece when counting and when reading.
    while (std::fgets(line.data(), kLineBuffer, in))
        ++lines;
    std::fclose(in);

    // All vectors are checked before the first store, which is what keeps them unchanged on a
    // throw. Entries past the last line keep their values.
    for (const meml_vector* v : vectors)
        if (v->count < lines)
            fail("meml_vector_read_columns: %s has %d lines, more than a vector of %d entries "
                 "holds!\n", path, lines, v->count);

    in = openRegularFile(path, "r");
    if (!in) {
        message("The File %s could not been open for wirting ", path);
        return 1;
    }
    for (int i = 0; i < lines; ++i) {
        if (!std::fgets(line.data(), kLineBuffer, in))
            line[0] = '\0';  // the file shrank since it was counted: read zeros
        const char* cursor = line.data();
        for (meml_vector* v : vectors) {
            char* end = nullptr;
            // When no number is found strtod returns 0 and leaves end at cursor, so the remaining
            // vectors also get 0: "1.5 2" read into three vectors gives 1.5, 2 and 0. Numbers must
            // be parted by white space, since a comma stops the parse in the same way.
            v->data[i] = std::strtod(cursor, &end);
            cursor = end;
        }
    }
    std::fclose(in);
    return 0;
}
