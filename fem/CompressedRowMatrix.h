// The compressed-row ("CS") matrix, the form in which systems are solved: its three arrays go
// to UMFPACK as they are.  Also the conversions between the S-Matrix, CS and dense storage.
//
// Invariants: row_start[0] = 0, row_start[rows] = count, offsets never decrease; row i holds
// positions row_start[i] .. row_start[i+1]-1 with strictly ascending, unique columns; every row
// holds at least one entry; stored values may be 0.0.  Entries are never removed.  The `_f`
// element forms test no range; the others throw fem::Error for an index outside the matrix
// (negative included).  Exhausted memory throws std::bad_alloc.
#pragma once

#include "fem/DenseMatrix.h"
#include "fem/SparseListMatrix.h"
#include "fem/Vector.h"

struct csml_matrix {
    int* row_start;  // rows + 1 offsets
    int* col_index;  // count column indices
    double* values;  // count values
    int count;
    int rows;
    int cols;
    int max_dim;  // max(rows, cols); carried along, read by nothing
};

// One entry per row: row i holds column i (column 0 when i >= cols) with value 0.0.
// Negative sizes, or columns = 0 with rows > 0, throw fem::Error.
csml_matrix* csml_new(int rows, int cols);
void csml_free(csml_matrix* M);  // null is ignored
csml_matrix* csml_copy(const csml_matrix* M);

double csml_element_get_f(const csml_matrix* M, int i, int j);  // stored value or 0.0
// Stored: value := x.  Not stored: inserted when x != 0.0.
void csml_element_set_f(csml_matrix* M, int i, int j, double x);
// Stored: value += x.  Not stored: inserted when x != 0.0.
void csml_element_add_f(csml_matrix* M, int i, int j, double x);
// Stored: value *= x.  Not stored: nothing.
void csml_element_scale_f(csml_matrix* M, int i, int j, double x);
double csml_element_get(const csml_matrix* M, int i, int j);
void csml_element_set(csml_matrix* M, int i, int j, double x);
void csml_element_add(csml_matrix* M, int i, int j, double x);
// Adds an entry for a column not yet stored in row i (nothing for x = 0.0).
void csml_element_insert(csml_matrix* M, int i, int j, double x);

// Stored values of row i become 0.0 and (i, i) := 1.0 (inserted when missing).
void csml_row_set_eye(csml_matrix* M, int i);
// Stored entries of column j become 0.0 (nothing inserted) and (j, j) := 1.0.
void csml_col_set_eye(csml_matrix* M, int j);

// y = M x; x of cols entries (and y of rows entries) or fem::Error.
meml_vector* csml_vector_mul(const csml_matrix* M, const meml_vector* x);
void csml_vector_mul_f(const csml_matrix* M, const meml_vector* x, meml_vector* y);
// y = transpose(M) x; x of rows entries, y of cols entries or fem::Error.
void csml_transposed_vector_mul_f(const csml_matrix* M, const meml_vector* x, meml_vector* y);
// New A·B; P += alpha A·B (P of A.rows x B.cols); B + A as new; B := B + A.
csml_matrix* csml_cscs_mul(const csml_matrix* A, const csml_matrix* B);
void csml_cscs_mul_f(double alpha, const csml_matrix* A, const csml_matrix* B, csml_matrix* P);
csml_matrix* csml_cscs_add(const csml_matrix* A, const csml_matrix* B);
void csml_cscs_add_f(const csml_matrix* A, csml_matrix* B);
void csml_scale_f(double alpha, csml_matrix* M);
csml_matrix* csml_scale(double alpha, const csml_matrix* M);
csml_matrix* csml_transpose(const csml_matrix* M);
void csml_print(const csml_matrix* M);

// Conversions; each returns new storage and leaves its source unchanged.
csml_matrix* csml_convert_ls_to_cs(const ssml_ls_matrix* S);
ssml_ls_matrix* csml_convert_cs_to_ls(const csml_matrix* M);
sdml_matrix* csml_convert_ls_to_dense(const ssml_ls_matrix* S);
ssml_ls_matrix* csml_convert_dense_to_ls(const sdml_matrix* D);

// The library's quicksort (see meml_ivector_quicksort).
void csml_quicksort(int* perm, int* keys, int first, int last);
