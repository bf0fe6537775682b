// Dense column-major storage: element (i, j) at data[i + j * rows].  The form in which BLAS and
// LAPACK are called (column-major, unit strides, the row count as leading dimension).
// Indices outside the matrix, negative ones included, are refused.  Exhausted memory throws
// std::bad_alloc.
#pragma once

#include "fem/Vector.h"

struct sdml_matrix {
    double* data;  // rows * cols doubles, zeroed at creation
    int cols;
    int rows;
    int max_dim;  // max(rows, cols); read by nothing
};

// New zeroed matrix; negative sizes throw fem::Error.
sdml_matrix* sdml_new(int rows, int cols);
void sdml_free(sdml_matrix* D);  // null is ignored

// Store / accumulate; 0, or 1 after the message "(x,y) are out of range".
int sdml_element_set(sdml_matrix* D, int i, int j, double x);
int sdml_element_add(sdml_matrix* D, int i, int j, double x);
// Element (i, j); outside the matrix throws fem::Error.
double sdml_element_get(const sdml_matrix* D, int i, int j);
// Prints "% 3.2Le"; 0, or 1 after the message.
int sdml_element_print(const sdml_matrix* D, int i, int j);
void sdml_print(const sdml_matrix* D);

// New y = D x; null after a message when x's count is not cols.
meml_vector* sdml_vector_mul(const sdml_matrix* D, const meml_vector* x);
// y = D x and y = transpose(D) x into an existing y; wrong counts throw fem::Error.
void sdml_vector_mul_f(const sdml_matrix* D, const meml_vector* x, meml_vector* y);
void sdml_transposed_vector_mul_f(const sdml_matrix* D, const meml_vector* x, meml_vector* y);
// D += alpha x y^T; returns 1 unchanged when x's count != rows or y's count != cols, else 0.
int sdml_rang_one_update_f(double alpha, const meml_vector* x, const meml_vector* y,
                           sdml_matrix* D);
// New A·B; null after a message when A.cols != B.rows.
sdml_matrix* sdml_ndnd_mul(const sdml_matrix* A, const sdml_matrix* B);
// P := alpha A·B + beta P; mismatched shapes (P's included) throw fem::Error.
void sdml_ndnd_mul_f(double alpha, const sdml_matrix* A, const sdml_matrix* B, double beta,
                     sdml_matrix* P);
// B := B + A; different shapes throw fem::Error.
void sdml_ndnd_add_f(const sdml_matrix* A, sdml_matrix* B);
