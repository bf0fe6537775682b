// Whole-matrix operations on handles of any storage type: sums, products, scaling, shape,
// norms, matrix-vector products, the LAPACK decompositions and the matrix text reader.
//
// Operations without suffix return a new object owned by the caller; `_f` writes into an
// existing one; the operations that take the address of a handle may replace the handle.
// Shapes that do not agree throw fem::Error after the message; exhausted memory throws
// std::bad_alloc.  The LAPACK wrappers work on a dense copy, so their argument never changes.
#pragma once

#include "fem/Matrix.h"
#include "fem/Vector.h"

// ---- Sums, scaling, shape ----

meml_matrix* meml_matrix_add(const meml_matrix* A, const meml_matrix* B);  // A + B
void meml_matrix_add_f(const meml_matrix* A, meml_matrix* B);             // B := B + A
meml_matrix* meml_matrix_scale(double alpha, const meml_matrix* M);
void meml_matrix_scale_f(double alpha, meml_matrix* M);
// Every element 0.0 (sparse entries stay as stored zeros).
void meml_matrix_zeros_f(meml_matrix* M);
// Every element whose absolute value is strictly below x becomes 0.0.
void meml_matrix_threshold_f(meml_matrix* M, double x);
// Every element that is not a whole number is rounded up (toward +infinity).
void meml_matrix_round_up_f(meml_matrix* M);
meml_matrix* meml_matrix_transpose(const meml_matrix* M);
void meml_matrix_transpose_f(meml_matrix** M);
// Keeps the top-left block that fits; the rest of a larger matrix is zero.
void meml_matrix_resize_f(meml_matrix** M, int rows, int cols);

// ---- Products ----

// A·B: an S-Matrix when both are sparse (types 2 and 3), else dense type 0.  Two CS factors
// give a CS product.
meml_matrix* meml_matrix_mul(const meml_matrix* A, const meml_matrix* B);
// *T := A·B (T keeps its shape; it may take another storage type).
void meml_matrix_mul_f(const meml_matrix* A, const meml_matrix* B, meml_matrix** T);
// *T := alpha A·B + beta *T.
void meml_matrix_mul_ff(double alpha, const meml_matrix* A, const meml_matrix* B, double beta,
                        meml_matrix** T);
meml_vector* meml_matrix_vector_mul(const meml_matrix* M, const meml_vector* x);
void meml_matrix_vector_mul_f(const meml_matrix* M, const meml_vector* x, meml_vector* y);
meml_vector* meml_matrix_transposed_vector_mul(const meml_matrix* M, const meml_vector* x);
void meml_matrix_transposed_vector_mul_f(const meml_matrix* M, const meml_vector* x,
                                         meml_vector* y);
// x := M x for a square M.
void meml_matrix_vector_apply_f(const meml_matrix* M, meml_vector* x);
// M + alpha x yᵀ as a new matrix / into M.
meml_matrix* meml_rang_one_update(double alpha, const meml_vector* x, const meml_vector* y,
                                  const meml_matrix* M);
void meml_rang_one_update_f(double alpha, const meml_vector* x, const meml_vector* y,
                            meml_matrix* M);

// ---- Norms and comparison ----

double meml_matrix_norm_inf(const meml_matrix* M);  // largest absolute row sum
double meml_matrix_norm_1(const meml_matrix* M);    // largest absolute column sum
double meml_matrix_norm_fro(const meml_matrix* M);
double meml_matrix_norm_2(const meml_matrix* M);  // largest singular value
// Number of singular values that are not exactly 0.0.
int meml_matrix_rank(const meml_matrix* M);
// 1 when the shapes agree and every |A(i,j) - B(i,j)| is below the tolerance setting; else 0
// (the first differing element is reported on standard output).
int meml_matrix_compare(const meml_matrix* A, const meml_matrix* B);

// ---- LAPACK ----

// Singular values in descending order into s (min(rows, cols) entries); returns 0.
int meml_matrix_svd_f(const meml_matrix* M, meml_vector* s);
meml_vector* meml_matrix_svd(const meml_matrix* M);
// Eigenvalues of a square M into wr (real parts) and wi (imaginary parts), each of at least n
// entries; returns the n x n dense matrix of right eigenvectors in LAPACK's layout (a complex
// pair occupies two columns: real and imaginary part).
meml_matrix* meml_matrix_eig(const meml_matrix* M, meml_vector* wr, meml_vector* wi);
void meml_matrix_eigenvalues(const meml_matrix* M, meml_vector* wr, meml_vector* wi);
// LU with partial pivoting of a square A: fills the caller's n x n L (unit lower) and U (upper)
// and returns the permutation P (a new S-Matrix) with P·A = L·U.  A non-square A gives the
// message and a null result, L and U untouched.
meml_matrix* meml_matrix_lu(const meml_matrix* A, meml_matrix* L, meml_matrix* U);
// A = Q·R with k = min(rows, cols): *Q a new dense rows x k matrix with orthonormal columns,
// *R a new dense k x cols upper-trapezoidal matrix.  Returns 0.
int meml_matrix_qr(const meml_matrix* A, meml_matrix** Q, meml_matrix** R);

// ---- Text ----

void meml_matrix_print(const meml_matrix* M);
// Reads rows lines of cols numbers each (separated by white space, optionally with one comma:
// the form ssml_ls_write writes) into a new matrix of the type.  A file that cannot be opened,
// a line longer than 99,999 characters, fewer than rows lines or a line with fewer than cols
// numbers give a message on standard error and a null result.
meml_matrix* meml_matrix_read(unsigned type, int rows, int cols, const char* path);
