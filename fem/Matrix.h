// The matrix handle: one type code naming the storage and a pointer to the storage record.
//
//   type 0  dense, column-major (sdml_matrix): block copy, BLAS products, fast S-Matrix
//           conversions
//   type 1  dense, column-major (sdml_matrix): same storage, handled element by element
//   type 2  linked-list "S-Matrix" (ssml_ls_matrix): assembly, cheap inserts in any order
//   type 3  compressed-row "CS" (csml_matrix): solving; what disl_umfpack hands to UMFPACK
//
// The handle owns its storage; meml_matrix_free releases both.  The `_f` element forms test no
// range (they are the assembly's inner loop); the others throw fem::Error for an index outside
// the matrix, negative ones included.  Exhausted memory throws std::bad_alloc.
#pragma once

#include "fem/CompressedRowMatrix.h"
#include "fem/DenseMatrix.h"
#include "fem/SparseListMatrix.h"
#include "fem/Vector.h"

enum : unsigned {
    MEML_DENSE = 0,
    MEML_DENSE_ELEMENTWISE = 1,
    MEML_SMATRIX = 2,
    MEML_CS = 3,
};

struct meml_matrix {
    void* storage;  // sdml_matrix*, ssml_ls_matrix* or csml_matrix* by type
    unsigned type;
    int rows;
    int cols;
    char option;  // 'n' from meml_matrix_new, 0 from the fast conversions; read by nothing
};

// ---- Construction and release ----

// New zero matrix; a type outside 0..3 gives a message and a null result.  Negative sizes
// throw fem::Error.
meml_matrix* meml_matrix_new(unsigned type, int rows, int cols);
meml_matrix* meml_matrix_new_zeros(unsigned type, int rows, int cols);
meml_matrix* meml_matrix_new_eye(unsigned type, int rows, int cols);
meml_matrix* meml_matrix_new_ones(unsigned type, int rows, int cols);  // warns for type 2
meml_matrix* meml_matrix_new_diag(unsigned type, const meml_vector* v);
// Element (i, j) = a[i * cols + j] (row-major input).
meml_matrix* meml_matrix_new_from_array(unsigned type, int rows, int cols, const double* a);
// New CS matrix of (max I + 1) x (max J + 1); V[k] is added at (I[k], J[k]) in order, so
// repeated pairs sum.  Null when the counts differ or are 0; a negative index throws fem::Error.
meml_matrix* meml_matrix_new_triplets(const meml_ivector* I, const meml_ivector* J,
                                      const meml_vector* V);
void meml_matrix_free(meml_matrix* M);  // null is ignored
// Writes the type always; cols and rows from the storage (untouched for an unknown type).
void meml_matrix_dimension_get(const meml_matrix* M, int* cols, int* rows, unsigned* type);

// ---- Elements ----

double meml_matrix_element_get_f(const meml_matrix* M, int i, int j);
void meml_matrix_element_set_f(meml_matrix* M, int i, int j, double x);
void meml_matrix_element_add_f(meml_matrix* M, int i, int j, double x);
void meml_matrix_element_scale_f(meml_matrix* M, int i, int j, double x);
double meml_matrix_element_get(const meml_matrix* M, int i, int j);
void meml_matrix_element_set(meml_matrix* M, int i, int j, double x);
void meml_matrix_element_add(meml_matrix* M, int i, int j, double x);
void meml_matrix_element_scale(meml_matrix* M, int i, int j, double x);

// ---- Rows, columns, diagonal ----

// v[j] = (i, j) for j below cols / v[i] = (i, j) for i below rows.  A row or column outside
// the matrix, or a vector of another count, throws fem::Error.
void meml_matrix_row_get(const meml_matrix* M, meml_vector* v, int i);
void meml_matrix_col_get(const meml_matrix* M, meml_vector* v, int j);
meml_vector* meml_matrix_row_new(const meml_matrix* M, int i);
meml_vector* meml_matrix_col_new(const meml_matrix* M, int j);
// (i, j) = v[j] / (i, j) = v[i]; 0, or 1 after a message.
int meml_matrix_row_set(meml_matrix* M, const meml_vector* v, int i);
int meml_matrix_col_set(meml_matrix* M, const meml_vector* v, int j);
meml_vector* meml_matrix_diag_get(const meml_matrix* M);
// Row i (column j) becomes that of the identity; the other direction is not touched.  An index
// outside the square part throws fem::Error.
void meml_matrix_row_set_eye(meml_matrix* M, int i);
void meml_matrix_col_set_eye(meml_matrix* M, int j);

// ---- Conversion and copy (the source is never changed; null for an unknown type) ----

meml_matrix* meml_matrix_convert(unsigned type, const meml_matrix* M);
meml_matrix* meml_matrix_copy(const meml_matrix* M);
// Copies rows r1..r2, columns c1..c2 of src into dst with the block's top-left corner at
// (r0, c0).  Returns 0, or 1 after a message with dst unchanged.
int meml_matrix_part_copy(const meml_matrix* src, int r1, int c1, int r2, int c2, meml_matrix* dst,
                          int r0, int c0);
