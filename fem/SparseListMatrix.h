// The linked-list sparse matrix ("S-Matrix"), the library's matrix for assembly: entries are
// stored and accumulated in any order by a short list walk, and nothing is ever moved.
//
// Head k of `heads` holds the diagonal element (k, k) and anchors the list of off-diagonal
// elements of row k (ascending columns) and of column k (creation order).  Nodes are never
// removed: storing 0.0 into an existing node keeps it as a stored zero; storing 0.0 where no
// node exists creates nothing.  Indices are 0-based; an index outside the matrix (negative
// included) throws fem::Error after the message.  Exhausted memory throws std::bad_alloc.
#pragma once

#include "fem/Vector.h"

struct ssml_ls_element {
    double value;
    int col;
    int row;
    ssml_ls_element* next_in_row;
    ssml_ls_element* next_in_col;
};

struct ssml_ls_matrix {
    ssml_ls_element* heads;  // heads_count nodes, one per diagonal position
    int* col_counts;         // per column: 1 + the length of its list
    int* row_counts;         // per row: 1 + the length of its list
    int cols;
    int rows;
    int heads_count;  // max(rows, cols)
    int count;        // stored elements including every head
};

// New empty rows x cols S-Matrix (every head 0.0).  Negative sizes throw fem::Error.
ssml_ls_matrix* ssml_ls_new(int rows, int cols);
// Releases every node, the arrays and the record; returns 1.  Null is ignored.
int ssml_ls_free(ssml_ls_matrix* S);

double ssml_ls_element_get(const ssml_ls_matrix* S, int i, int j);  // 0.0 when not stored
int ssml_ls_element_set(ssml_ls_matrix* S, int i, int j, double x);  // returns 0
int ssml_ls_element_add(ssml_ls_matrix* S, int i, int j, double x);  // returns 1
int ssml_ls_element_scale(ssml_ls_matrix* S, int i, int j, double x);
// Makes one node and appends it to column j's list; the caller links it into row i's list and
// updates the counts.
ssml_ls_element* ssml_ls_element_new(ssml_ls_matrix* S, int i, int j, double value);

// Listing of row i: the diagonal first unless it is exactly 0.0, then the row list in
// ascending columns, stored zeros included.  *values and *columns are new malloc'ed arrays the
// caller frees; returns 0.
int ssml_ls_row_get(const ssml_ls_matrix* S, int i, double** values, int** columns, int* n);
// Listing of column j: the diagonal first unless 0.0, then the column list in creation order.
int ssml_ls_col_get(const ssml_ls_matrix* S, int j, double** values, int** rows, int* n);

// Row i (column j) becomes row i (column j) of the identity; former nodes stay as stored zeros.
void ssml_ls_row_set_eye(ssml_ls_matrix* S, int i);
void ssml_ls_col_set_eye(ssml_ls_matrix* S, int j);
// x times the identity, row by row.
void ssml_ls_set_eye(ssml_ls_matrix* S, double x);

// y = S x as a new vector of rows entries; x's count must equal cols (fem::Error otherwise).
meml_vector* ssml_ls_vector_mul(const ssml_ls_matrix* S, const meml_vector* x);
// y = S x (y of rows entries) and y = transpose(S) x (y of cols entries) into an existing y;
// vectors of the wrong counts throw fem::Error.
void ssml_ls_vector_mul_f(const ssml_ls_matrix* S, const meml_vector* x, meml_vector* y);
void ssml_ls_transposed_vector_mul_f(const ssml_ls_matrix* S, const meml_vector* x,
                                     meml_vector* y);

// New A·B, new A + B, and B := B + A.  Shapes that do not agree throw fem::Error.
ssml_ls_matrix* ssml_lsls_mul(const ssml_ls_matrix* A, const ssml_ls_matrix* B);
ssml_ls_matrix* ssml_lsls_add(const ssml_ls_matrix* A, const ssml_ls_matrix* B);
void ssml_lsls_add_f(const ssml_ls_matrix* A, ssml_ls_matrix* B);

// Every element as "%.14f , " (zeros as "0 , "), one line per row.  Returns 0, or 1 after a
// message when the file cannot be written (an existing file is then left as it was).
int ssml_ls_write(const ssml_ls_matrix* S, const char* path);
void ssml_ls_print(const ssml_ls_matrix* S);
void ssml_ls_row_print(const ssml_ls_matrix* S, int i);
void ssml_ls_col_print(const ssml_ls_matrix* S, int j);
void ssml_ls_element_print(const ssml_ls_matrix* S, int i, int j);
