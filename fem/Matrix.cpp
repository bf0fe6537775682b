/*
 * Puts dense, linked-list and compressed-row matrices behind one handle, which carries a type code
 * and an untyped pointer to the storage record. Element access switches on that code to reach the
 * matching backend. Constructors create zero storage, wrap it in a handle and then fill it,
 * releasing the handle if the fill throws. The checked element functions test the range and pass
 * on to the unchecked _f forms, which loops with known bounds call directly. The handle repeats
 * the size held in the storage, and range tests and dense indexing rely on that copy, so the two
 * must stay equal.
 */
#include "fem/Matrix.h"

#include "fem/Failure.h"

#include <cstdlib>
#include <cstring>

using fem::detail::fail;
using fem::detail::message;

namespace {

// The code is unsigned, so one comparison covers the whole range 0..3. This holds only while the
// codes have no gaps and MEML_CS is the largest; a new code above it would be refused here until
// the bound is moved.
bool knownType(unsigned type) { return type <= MEML_CS; }
bool dense(unsigned type) { return type == MEML_DENSE || type == MEML_DENSE_ELEMENTWISE; }

// These three casts check nothing, so the caller must have tested the type first. A const handle
// still yields a writable record, because const covers the pointer field and not what it points
// to.
sdml_matrix* denseOf(const meml_matrix* M) { return static_cast<sdml_matrix*>(M->storage); }
ssml_ls_matrix* listOf(const meml_matrix* M) { return static_cast<ssml_ls_matrix*>(M->storage); }
csml_matrix* csOf(const meml_matrix* M) { return static_cast<csml_matrix*>(M->storage); }

// Column-major position: in a matrix of 3 rows, element (1,1) lies at 1 + 1 * 3 = 4. The factors
// are widened before the multiplication so that a large matrix does not overflow int. Returning a
// reference lets get, set, add and scale share this one formula.
double& denseAt(const meml_matrix* M, int i, int j) {
    return denseOf(M)->data[std::size_t(i) + std::size_t(j) * std::size_t(M->rows)];
}

// Indices count from 0: in a 2 by 3 matrix (1,2) passes, while (2,0) and (0,3) throw.
void requireElement(const meml_matrix* M, int i, int j) {
    if (i < 0 || j < 0 || i >= M->rows || j >= M->cols)
        fail("The element (%d,%d) does not exist in this matrix.The matrix dimension is %d times "
             "%d .\n", i, j, M->rows, M->cols);
}

// A handle over storage made by a fast conversion: zero-filled, option 0.
meml_matrix* wrap(unsigned type, int rows, int cols, void* storage) {
    // Takes over the storage as soon as it is called, even when it fails. Callers keep no cleanup
    // of their own for the record they pass in.
    meml_matrix* M = nullptr;
    try {
        M = fem::detail::zeroed<meml_matrix>(1);
    } catch (...) {
        // No handle exists yet, so meml_matrix_free cannot be used and the record is released by
        // the function that matches its type. The last branch serves both dense codes.
        if (type == MEML_SMATRIX)
            ssml_ls_free(static_cast<ssml_ls_matrix*>(storage));
        else if (type == MEML_CS)
            csml_free(static_cast<csml_matrix*>(storage));
        else
            sdml_free(static_cast<sdml_matrix*>(storage));
        throw;
    }
    M->storage = storage;
    M->type = type;
    M->rows = rows;
    M->cols = cols;
    return M;
}

// Runs fill(M) on a new matrix and releases it if fill throws.
template <typename Fill> meml_matrix* filled(meml_matrix* M, Fill fill) {
    // meml_matrix_new returns null for an unknown type. Passing that on here lets the constructors
    // return null without running their fill on a missing matrix.
    if (!M)
        return nullptr;
    try {
        // Until the return below, the only pointer to M is here, so an exception from the fill
        // would otherwise leak both handle and storage.
        fill(M);
    } catch (...) {
        meml_matrix_free(M);
        throw;
    }
    return M;
}

// The general route between any two known types. It visits all rows * cols positions, zeros
// included, so for a large sparse source the cost follows the full size and not the number of
// stored entries.
meml_matrix* elementByElement(unsigned type, const meml_matrix* M) {
    return filled(meml_matrix_new(type, M->rows, M->cols), [&](meml_matrix* N) {
        for (int i = 0; i < M->rows; ++i)
            for (int j = 0; j < M->cols; ++j)
                meml_matrix_element_set_f(N, i, j, meml_matrix_element_get_f(M, i, j));
    });
}

}  // namespace

meml_matrix* meml_matrix_new(unsigned type, int rows, int cols) {
    // Tested before the sizes, so an unknown type gives null even when a size is negative as well.
    if (!knownType(type)) {
        message("Unbekannter Matrixtyp. Initalisierung nicht m\366glich!\n");
        return nullptr;
    }
    if (rows < 0 || cols < 0)
        fail("meml_matrix_new: A matrix cannot have %d times %d elements!\n", rows, cols);
    void* storage = nullptr;
    if (type == MEML_CS)
        storage = csml_new(rows, cols);
    else if (type == MEML_SMATRIX)
        storage = ssml_ls_new(rows, cols);
    else
        storage = sdml_new(rows, cols);
    // If the handle cannot be allocated, wrap has already released the storage, so nothing needs
    // catching here.
    meml_matrix* M = wrap(type, rows, cols, storage);
    M->option = 'n';
    return M;
}

meml_matrix* meml_matrix_new_zeros(unsigned type, int rows, int cols) {
    return meml_matrix_new(type, rows, cols);
}

meml_matrix* meml_matrix_new_eye(unsigned type, int rows, int cols) {
    return filled(meml_matrix_new(type, rows, cols), [&](meml_matrix* M) {
        // The loop stops at the shorter side, so a 2 by 3 matrix gets ones at (0,0) and (1,1) and
        // its last column stays zero.
        for (int i = 0; i < rows && i < cols; ++i)
            meml_matrix_element_set_f(M, i, i, 1.0);
    });
}

meml_matrix* meml_matrix_new_ones(unsigned type, int rows, int cols) {
    // This is only a message; the matrix is built and filled all the same.
    if (type == MEML_SMATRIX)
        message("\n Warning in meml_matrix_new_ones: You are filling a sparse matrix with "
                "'ones'.In most cases this is a realy bad idea.Think about choosing a dense matrix "
                "format!\n\n");
    return filled(meml_matrix_new(type, rows, cols), [&](meml_matrix* M) {
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                meml_matrix_element_set_f(M, i, j, 1.0);
    });
}

meml_matrix* meml_matrix_new_diag(unsigned type, const meml_vector* v) {
    return filled(meml_matrix_new(type, v->count, v->count), [&](meml_matrix* M) {
        for (int i = 0; i < v->count; ++i)
            meml_matrix_element_set_f(M, i, i, v->data[i]);
    });
}

meml_matrix* meml_matrix_new_from_array(unsigned type, int rows, int cols, const double* a) {
    // The input runs along rows while dense storage runs along columns, so the array cannot be
    // copied as a block. For 2 by 3, a[3] is element (1,0), which dense storage keeps at position
    // 1.
    return filled(meml_matrix_new(type, rows, cols), [&](meml_matrix* M) {
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                meml_matrix_element_set_f(M, i, j, a[std::size_t(i) * std::size_t(cols) + std::size_t(j)]);
    });
}

meml_matrix* meml_matrix_new_triplets(const meml_ivector* I, const meml_ivector* J,
                                      const meml_vector* V) {
    if (I->count != J->count || I->count != V->count || I->count == 0)
        return nullptr;
    // Negative indices are refused before anything is allocated. The size in the message is the
    // one the matrix would have had.
    for (int k = 0; k < I->count; ++k)
        if (I->data[k] < 0 || J->data[k] < 0)
            fail("The element (%d,%d) does not exist in this matrix.The matrix dimension is %d "
                 "times %d .\n", I->data[k], J->data[k], I->data[meml_ivector_max_index(I)] + 1,
                 J->data[meml_ivector_max_index(J)] + 1);
    // Adding 1 turns the largest index, counted from 0, into a size. I = {0,2,2}, J = {1,0,0}, V =
    // {5,1,3} gives a 3 by 2 matrix with 5 at (0,1) and 1 + 3 = 4 at (2,0).
    const int rows = I->data[meml_ivector_max_index(I)] + 1;
    const int cols = J->data[meml_ivector_max_index(J)] + 1;
    return filled(meml_matrix_new(MEML_CS, rows, cols), [&](meml_matrix* M) {
        for (int k = 0; k < V->count; ++k)
            meml_matrix_element_add(M, I->data[k], J->data[k], V->data[k]);
    });
}

void meml_matrix_free(meml_matrix* M) {
    if (!M)
        return;
    // The storage goes first, since its address is kept in the handle. With an unknown type the
    // kind of record cannot be told, so only the handle is released.
    if (M->type == MEML_CS)
        csml_free(csOf(M));
    else if (M->type == MEML_SMATRIX)
        ssml_ls_free(listOf(M));
    else if (dense(M->type))
        sdml_free(denseOf(M));
    std::free(M);
}

// The order is cols before rows, the reverse of the constructors; both are int pointers, so the
// compiler will not notice a swap. Each output may be null if it is not wanted. The size comes
// from the storage record and not from the handle's copy.
void meml_matrix_dimension_get(const meml_matrix* M, int* cols, int* rows, unsigned* type) {
    if (type)
        *type = M->type;
    int c = 0, r = 0;
    if (M->type == MEML_CS) {
        c = csOf(M)->cols;
        r = csOf(M)->rows;
    } else if (M->type == MEML_SMATRIX) {
        c = listOf(M)->cols;
        r = listOf(M)->rows;
    } else if (dense(M->type)) {
        c = denseOf(M)->cols;
        r = denseOf(M)->rows;
    } else {
        return;
    }
    if (cols)
        *cols = c;
    if (rows)
        *rows = r;
}

double meml_matrix_element_get_f(const meml_matrix* M, int i, int j) {
    switch (M->type) {
    case MEML_CS: return csml_element_get_f(csOf(M), i, j);
    case MEML_SMATRIX: return ssml_ls_element_get(listOf(M), i, j);
    case MEML_DENSE:
    case MEML_DENSE_ELEMENTWISE: return denseAt(M, i, j);
    // A read has to produce a value, so an ill-defined type fails here, whereas the set, add and
    // scale forms below leave such a matrix alone and return quietly.
    default: fail("Error in meml_matrix_element_get_f : ill-defined matrix type!\n");
    }
}

void meml_matrix_element_set_f(meml_matrix* M, int i, int j, double x) {
    switch (M->type) {
    case MEML_CS: csml_element_set_f(csOf(M), i, j, x); break;
    case MEML_SMATRIX: ssml_ls_element_set(listOf(M), i, j, x); break;
    case MEML_DENSE:
    case MEML_DENSE_ELEMENTWISE: denseAt(M, i, j) = x; break;
    default: break;
    }
}

void meml_matrix_element_add_f(meml_matrix* M, int i, int j, double x) {
    switch (M->type) {
    case MEML_CS: csml_element_add_f(csOf(M), i, j, x); break;
    case MEML_SMATRIX: ssml_ls_element_add(listOf(M), i, j, x); break;
    case MEML_DENSE:
    case MEML_DENSE_ELEMENTWISE: denseAt(M, i, j) += x; break;
    default: break;
    }
}

void meml_matrix_element_scale_f(meml_matrix* M, int i, int j, double x) {
    switch (M->type) {
    case MEML_CS: csml_element_scale_f(csOf(M), i, j, x); break;
    case MEML_SMATRIX: ssml_ls_element_scale(listOf(M), i, j, x); break;
    case MEML_DENSE:
    case MEML_DENSE_ELEMENTWISE: denseAt(M, i, j) *= x; break;
    default: break;
    }
}

double meml_matrix_element_get(const meml_matrix* M, int i, int j) {
    // The range is tested before the type, so a bad index is the error reported when both are
    // wrong.
    requireElement(M, i, j);
    if (!knownType(M->type))
        fail("It seems, that the type of the matrix could not be determinated. In funktion "
             "meml_matrix_element_get .\n");
    return meml_matrix_element_get_f(M, i, j);
}

void meml_matrix_element_set(meml_matrix* M, int i, int j, double x) {
    // Only the index is checked; with an unknown type the call then does nothing.
    requireElement(M, i, j);
    meml_matrix_element_set_f(M, i, j, x);
}

void meml_matrix_element_add(meml_matrix* M, int i, int j, double x) {
    requireElement(M, i, j);
    meml_matrix_element_add_f(M, i, j, x);
}

void meml_matrix_element_scale(meml_matrix* M, int i, int j, double x) {
    requireElement(M, i, j);
    meml_matrix_element_scale_f(M, i, j, x);
}

void meml_matrix_row_get(const meml_matrix* M, meml_vector* v, int i) {
    if (i < 0 || i >= M->rows)
        fail("Error in meml_matrix_row_get: row is out of range!\n");
    if (v->count != M->cols)
        fail("Error in meml_matrix_row_get: dimension of vector and matrix must agree!\n");
    // The list form hands over just the row's entries as paired arrays, which saves one lookup per
    // column.
    if (M->type == MEML_SMATRIX) {
        double* values = nullptr;
        int* columns = nullptr;
        int n = 0;
        ssml_ls_row_get(listOf(M), i, &values, &columns, &n);
        // The arrays name only some of the columns, so the rest must be zeroed first or v would
        // keep old values. A single entry 7 at column 2 of a 4-column matrix gives 0, 0, 7, 0.
        meml_vector_zeros_f(v);
        for (int k = 0; k < n; ++k)
            v->data[columns[k]] = values[k];
        // The two arrays were allocated for this call and belong to the caller.
        std::free(values);
        std::free(columns);
        return;
    }
    for (int j = 0; j < M->cols; ++j)
        v->data[j] = meml_matrix_element_get_f(M, i, j);
}

void meml_matrix_col_get(const meml_matrix* M, meml_vector* v, int j) {
    if (j < 0 || j >= M->cols)
        fail("Error in meml_matrix_col_get: row is out of range!\n");
    if (v->count != M->rows)
        fail("Error in meml_matrix_col_get: dimension of vector and matrix must agree!\n");
    if (M->type == MEML_SMATRIX) {
        double* values = nullptr;
        int* rows = nullptr;
        int n = 0;
        // Mirror of the row case: here the index array holds row numbers, and v has one entry per
        // row.
        ssml_ls_col_get(listOf(M), j, &values, &rows, &n);
        meml_vector_zeros_f(v);
        for (int k = 0; k < n; ++k)
            v->data[rows[k]] = values[k];
        std::free(values);
        std::free(rows);
        return;
    }
    for (int i = 0; i < M->rows; ++i)
        v->data[i] = meml_matrix_element_get_f(M, i, j);
}

meml_vector* meml_matrix_row_new(const meml_matrix* M, int i) {
    meml_vector* v = vecl_new(M->cols);
    // The vector exists before the index has been tested, so a row out of range throws with v
    // already allocated and it has to be freed on the way out.
    try {
        meml_matrix_row_get(M, v, i);
    } catch (...) {
        meml_vector_free(v);
        throw;
    }
    return v;
}

meml_vector* meml_matrix_col_new(const meml_matrix* M, int j) {
    meml_vector* v = vecl_new(M->rows);
    try {
        meml_matrix_col_get(M, v, j);
    } catch (...) {
        meml_vector_free(v);
        throw;
    }
    return v;
}

// Reports a bad index or count through the return value, whereas meml_matrix_row_get throws;
// callers have to look at the result. Both tests come before the first write, so a refused call
// leaves M as it was.
int meml_matrix_row_set(meml_matrix* M, const meml_vector* v, int i) {
    if (i < 0 || i >= M->rows) {
        message("Error in meml_matrix_row_set : row is out of range!\n");
        return 1;
    }
    if (v->count != M->cols) {
        message("Error in meml_matrix_row_set : dimension of vector and matrix must agree!\n");
        return 1;
    }
    // Zeros in v are written too, so the whole old row is replaced.
    for (int j = 0; j < M->cols; ++j)
        meml_matrix_element_set_f(M, i, j, v->data[j]);
    return 0;
}

int meml_matrix_col_set(meml_matrix* M, const meml_vector* v, int j) {
    if (j < 0 || j >= M->cols) {
        message("Error in meml_matrix_col_set : col is out of range!\n");
        return 1;
    }
    if (v->count != M->rows) {
        message("Error in meml_matrix_col_set : dimension of vector and matrix must agree!\n");
        return 1;
    }
    for (int i = 0; i < M->rows; ++i)
        meml_matrix_element_set_f(M, i, j, v->data[i]);
    return 0;
}

meml_vector* meml_matrix_diag_get(const meml_matrix* M) {
    // A rectangular matrix has a diagonal as long as its shorter side: 2 entries for 2 by 5.
    const int n = M->rows < M->cols ? M->rows : M->cols;
    meml_vector* d = vecl_new(n);
    for (int i = 0; i < n; ++i)
        d->data[i] = meml_matrix_element_get_f(M, i, i);
    return d;
}

// In dense storage i must be valid as a column too, because the one is placed at (i,i). In a 3 by
// 2 matrix row 2 exists but is refused, and the row stays unchanged.
void meml_matrix_row_set_eye(meml_matrix* M, int i) {
    // The sparse forms refuse a bad index themselves, with their own messages.
    if (dense(M->type))
        requireElement(M, i, i);
    switch (M->type) {
    case MEML_CS: csml_row_set_eye(csOf(M), i); break;
    case MEML_SMATRIX: ssml_ls_row_set_eye(listOf(M), i); break;
    case MEML_DENSE:
    case MEML_DENSE_ELEMENTWISE:
        for (int j = 0; j < M->cols; ++j)
            denseAt(M, i, j) = 0.0;
        // Must follow the loop, which has just cleared the diagonal element as well.
        denseAt(M, i, i) = 1.0;
        break;
    default: break;
    }
}

void meml_matrix_col_set_eye(meml_matrix* M, int j) {
    // The sparse forms refuse a bad index themselves, with their own messages.
    if (dense(M->type))
        requireElement(M, j, j);
    switch (M->type) {
    case MEML_CS: csml_col_set_eye(csOf(M), j); break;
    case MEML_SMATRIX: ssml_ls_col_set_eye(listOf(M), j); break;
    case MEML_DENSE:
    case MEML_DENSE_ELEMENTWISE:
        for (int i = 0; i < M->rows; ++i)
            denseAt(M, i, j) = 0.0;
        // Set after the loop for the same reason as in the row version.
        denseAt(M, j, j) = 1.0;
        break;
    default: break;
    }
}

meml_matrix* meml_matrix_convert(unsigned type, const meml_matrix* M) {
    if (!knownType(type) || !knownType(M->type))
        return nullptr;
    // Equal types still give a separate matrix, so the caller can free the result without regard
    // to M.
    if (type == M->type)
        return meml_matrix_copy(M);
    // Four pairs have a direct routine: CS to list, list to CS, list to dense type 0 and back.
    // Other pairs, such as CS to dense or anything with type 1, fall through to the element loop
    // at the end.
    if (M->type == MEML_CS && type == MEML_SMATRIX)
        return wrap(type, M->rows, M->cols, csml_convert_cs_to_ls(csOf(M)));
    if (M->type == MEML_SMATRIX && type == MEML_CS)
        return wrap(type, M->rows, M->cols, csml_convert_ls_to_cs(listOf(M)));
    if (M->type == MEML_SMATRIX && type == MEML_DENSE)
        return wrap(type, M->rows, M->cols, csml_convert_ls_to_dense(listOf(M)));
    if (M->type == MEML_DENSE && type == MEML_SMATRIX)
        return wrap(type, M->rows, M->cols, csml_convert_dense_to_ls(denseOf(M)));
    return elementByElement(type, M);
}

meml_matrix* meml_matrix_copy(const meml_matrix* M) {
    if (!knownType(M->type))
        return nullptr;
    if (M->type == MEML_CS) {
        meml_matrix* copy = wrap(MEML_CS, M->rows, M->cols, csml_copy(csOf(M)));
        // wrap leaves the option at 0; setting it makes this copy match the other branches, whose
        // handles come from meml_matrix_new.
        copy->option = 'n';
        return copy;
    }
    if (M->type == MEML_DENSE) {
        meml_matrix* copy = meml_matrix_new(MEML_DENSE, M->rows, M->cols);
        // Both blocks have the same size and the same column-major layout, so they can be copied
        // in one piece.
        std::memcpy(denseOf(copy)->data, denseOf(M)->data,
                    sizeof(double) * std::size_t(M->rows) * std::size_t(M->cols));
        return copy;
    }
    // Types 1 and 2 arrive here and are copied as one block covering the whole matrix.
    return filled(meml_matrix_new(M->type, M->rows, M->cols), [&](meml_matrix* copy) {
        // For an empty matrix the lower right corner would be -1, which meml_matrix_part_copy
        // answers with an error message; the new matrix is already complete in that case.
        if (M->rows > 0 && M->cols > 0)
            meml_matrix_part_copy(M, 0, 0, M->rows - 1, M->cols - 1, copy, 0, 0);
    });
}

int meml_matrix_part_copy(const meml_matrix* src, int r1, int c1, int r2, int c2, meml_matrix* dst,
                          int r0, int c0) {
    // Both corners are inclusive, so r2 and c2 must themselves be existing indices.
    auto within = [](int k, int count) { return k >= 0 && k < count; };
    if (!within(r1, src->rows) || !within(r2, src->rows) || !within(c1, src->cols) ||
        !within(c2, src->cols) || !within(r0, dst->rows) || !within(c0, dst->cols)) {
        message("Error in meml_matrix_part_copy: One of the coordiantes is out of range!\n");
        return 1;
    }
    if (r2 < r1) {
        message("Error in meml_matrix_part_copy: (xm1,ym1) must be the upper left corner of a "
                "rectangle and (xm2,ym2) the lower right!\n");
        return 1;
    }
    // Compares last indices: rows 1..2 placed at r0 = 3 end at row 3 + (2 - 1) = 4, so dst needs
    // at least 5 rows. This is the last test before writing starts, which is why a refused call
    // leaves dst untouched.
    if (dst->rows - 1 < r0 + (r2 - r1) || dst->cols - 1 < c0 + (c2 - c1)) {
        message("Error in meml_matrix_part_copy: Matrix is got big enought to store the new "
                "elements!\n");
        return 1;
    }
    for (int r = r1; r <= r2; ++r) {
        if (src->type == MEML_SMATRIX) {
            // A list row delivers only its own entries, so the target stretch is cleared first;
            // otherwise old values of dst would survive where src has none.
            for (int c = c1; c <= c2; ++c)
                meml_matrix_element_set_f(dst, r0 + r - r1, c0 + c - c1, 0.0);
            double* values = nullptr;
            int* columns = nullptr;
            int n = 0;
            ssml_ls_row_get(listOf(src), r, &values, &columns, &n);
            // The whole row was fetched, so columns outside c1..c2 are skipped. The rest shift by
            // c0 - c1: with c1 = 2 and c0 = 0, column 5 lands in column 3.
            for (int k = 0; k < n; ++k)
                if (columns[k] >= c1 && columns[k] <= c2)
                    meml_matrix_element_set_f(dst, r0 + r - r1, c0 + columns[k] - c1, values[k]);
            std::free(values);
            std::free(columns);
        } else {
            // Here each position is read and overwritten, zeros included, so no clearing is
            // needed. src and dst may differ in type, since both sides go through the dispatching
            // element functions.
            for (int c = c1; c <= c2; ++c)
                meml_matrix_element_set_f(dst, r0 + r - r1, c0 + c - c1,
                                          meml_matrix_element_get_f(src, r, c));
        }
    }
    return 0;
}
