// Krylov solvers on matrix handles of any storage type: restarted GMRES (plain and with the
// inverse diagonal as left preconditioner) on an Arnoldi process and a LAPACK least-squares
// solve, and the minimal-residual method for symmetric matrices.
//
// Arguments the solvers cannot work with (a negative tolerance, missing objects, shapes that do
// not agree) throw fem::Error after the message.  Vectors and matrices handed out are new and
// owned by the caller.
#pragma once

#include "fem/Matrix.h"
#include "fem/Vector.h"

// Restarted GMRES for A x = b from the start value in x, m Arnoldi steps per cycle (0 means
// 30).  x receives the result.  Returns 0 when ‖b - A x‖ ≤ tol; 1 when the residual stopped
// decreasing, too many cycles ran or the Krylov space broke down (x then holds the best
// iterate and the message is on standard error).  With the verbose setting each cycle's
// residual is printed.
int itsl_gmres(const meml_matrix* A, const meml_vector* b, meml_vector* x, double tol, int m);
// The same on D⁻¹A x = D⁻¹b, D the diagonal of A (the tolerance applies to the preconditioned
// residual).  A zero diagonal element throws fem::Error.
int itsl_gmres_precond(const meml_matrix* A, const meml_vector* b, meml_vector* x, double tol,
                       int m);
// Arnoldi process from v with at most m steps: *H the (s+1) x s Hessenberg matrix and *V the
// n x s dense basis (s ≤ m; fewer after a breakdown).  Returns 0, or 1 after a message (A not
// square, v zero) with *H and *V untouched.
int itsl_arnoldi(const meml_matrix* A, const meml_vector* v, meml_matrix** H, meml_matrix** V,
                 int m);
// Least-squares solution of A x ≈ b (minimum norm when rank-deficient) through dgelss.
// Returns 1 for full column rank, else 0 after the rank report on standard output.
int itsl_lsq(const meml_matrix* A, const meml_vector* b, meml_vector* x);
// Minimal-residual iteration for a symmetric A from the start value in x.  Returns 0 when the
// residual estimate fell to tol; 1 after a message when A is not square, the iteration broke
// down on a singular Krylov space, or n steps did not reach tol.
int itsl_minres(const meml_matrix* A, const meml_vector* b, meml_vector* x, double tol);
// New CS diagonal matrix of 1/A(i, i) for i below min(rows, cols); a zero diagonal element
// throws fem::Error.
meml_matrix* itsl_diag_inverse(const meml_matrix* A);
