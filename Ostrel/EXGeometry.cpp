/*
 * Computes angles, products, solutions and inverses on small row-major matrices. There are two
 * ways to an inverse: ex_mat3_inverse solves one 3x3 system per column, while ex_lu_inverse
 * decomposes an n x n matrix once and reuses the factors for each unit vector. In both, rows never
 * move in memory; a permutation array records the pivot order, and later steps must read rows
 * through it.
 */
#include "Ostrel/EXGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

EXMatrix3::EXMatrix3() : _mat{1, 0, 0, 0, 1, 0, 0, 0, 1} {}

EXMatrix3::EXMatrix3(const double* values) { setValues(values); }

void EXMatrix3::setValues(const double* values) { std::memcpy(_mat, values, sizeof _mat); }

std::optional<EXMatrix3> EXMatrix3::inverseMatrix() const {
    double inverse[9];
    if (!ex_mat3_inverse(inverse, _mat)) return std::nullopt;
    return EXMatrix3(inverse);
}

// With column vectors, the product applies other first and then this matrix.
EXMatrix3 EXMatrix3::matrixByPostMultiplyingWith(const EXMatrix3& other) const {
    const double* a = _mat;
    const double* b = other._mat;
    double product[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            // The summation order is fixed so that results are bit-for-bit reproducible.
            product[3 * r + c] =
                a[3 * r + 2] * b[6 + c] + (a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c]);
    return EXMatrix3(product);
}

double ex_vec2_signed_angle(const double* a, const double* b) {
    // The product of both squared lengths, so that one square root is enough.
    double e = (a[0] * a[0] + a[1] * a[1]) * (b[0] * b[0] + b[1] * b[1]);
    if (!(e > 0.0)) return 0.0;  // a zero vector (or NaN) has no direction
    // Rounding can push the quotient of parallel vectors slightly past 1, where acos would give
    // NaN.
    double c = std::clamp((a[0] * b[0] + a[1] * b[1]) / std::sqrt(e), -1.0, 1.0);
    double angle = std::acos(c);
    // acos gives only the size of the angle; the sign comes from the cross product. For a = (1, 0)
    // and b = (0, -1) it is -1, so the result is -pi/2. Opposite vectors have cross product 0 and
    // give +pi.
    return a[0] * b[1] - a[1] * b[0] < 0.0 ? -angle : angle;
}

// The inputs are copied into m and the solution is written out only after full success, so x may
// overlap A or b and stays untouched when the answer is false.
bool ex_mat3_solve(double* x, const double* A, const double* b) {
    // The system augmented by b; rows are addressed through the permutation p.
    double m[3][4];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[r][c] = A[3 * r + c];
        m[r][3] = b[r];
    }
    int p[3] = {0, 1, 2};
    // Two rounds suffice for three rows; the last pivot is checked after the loop.
    for (int col = 0; col < 2; ++col) {
        int best = col;
        double bestAbs = std::fabs(m[p[col]][col]);
        for (int i = col + 1; i < 3; ++i) {
            double v = std::fabs(m[p[i]][col]);
            if (v > bestAbs) {
                best = i;
                bestAbs = v;
            }
        }
        if (bestAbs == 0.0) return false;
        std::swap(p[col], p[best]);
        const double* pivotRow = m[p[col]];
        for (int i = col + 1; i < 3; ++i) {
            double* row = m[p[i]];
            double factor = row[col] / pivotRow[col];
            // Starts right of the pivot column: the entries below the pivot count as zero but are
            // not cleared, and back substitution never reads them.
            for (int c = col + 1; c < 4; ++c) row[c] -= factor * pivotRow[c];
        }
    }
    if (m[p[2]][2] == 0.0) return false;
    double solution[3];
    for (int r = 2; r >= 0; --r) {
        const double* row = m[p[r]];
        double sum = row[3];
        for (int c = r + 1; c < 3; ++c) sum -= row[c] * solution[c];
        if (row[r] == 0.0) return false;
        solution[r] = sum / row[r];
    }
    std::memcpy(x, solution, sizeof solution);
    return true;
}

bool ex_mat3_inverse(double* dst, const double* src) {
    // Work on a copy: dst may be src, and each column written would otherwise change the
    // matrix that later columns are solved against.
    double a[9];
    std::memcpy(a, src, sizeof a);
    for (int j = 0; j < 3; ++j) {
        double e[3] = {0, 0, 0};
        e[j] = 1.0;
        double x[3];
        if (!ex_mat3_solve(x, a, e)) return false;
        dst[j] = x[0];
        dst[3 + j] = x[1];
        dst[6 + j] = x[2];
    }
    return true;
}

bool ex_mat3_inverse_lu(double* dst, const double* src) {
    double work[9];
    int indexes[3];
    double vector[3];
    return ex_lu_inverse(dst, work, src, indexes, vector, 3);
}

// n must be at least 1, since the last line reads the final pivot.
bool ex_lu_decompose(double* lu, const double* a, int* indexes, double* work, int n) {
    for (int i = 0; i < n; ++i) {
        double largest = 0.0;
        for (int j = 0; j < n; ++j) {
            lu[i * n + j] = a[i * n + j];
            largest = std::max(largest, std::fabs(lu[i * n + j]));
        }
        if (largest == 0.0) return false;
        // The scale makes pivots comparable between rows. For the rows (1, 1000) and (1, 1) the
        // first entries tie, but scaled they are 0.001 and 1, so the second row becomes the pivot.
        work[i] = 1.0 / largest;
        indexes[i] = i;
    }
    for (int j = 0; j + 1 < n; ++j) {
        int best = j;
        double bestValue = std::fabs(lu[indexes[j] * n + j]) * work[indexes[j]];
        for (int i = j + 1; i < n; ++i) {
            double v = std::fabs(lu[indexes[i] * n + j]) * work[indexes[i]];
            if (v > bestValue) {
                best = i;
                bestValue = v;
            }
        }
        if (bestValue == 0.0) return false;
        std::swap(indexes[j], indexes[best]);
        const double* pivotRow = lu + indexes[j] * n;
        for (int i = j + 1; i < n; ++i) {
            double* row = lu + indexes[i] * n;
            double factor = row[j] / pivotRow[j];
            // The factor takes the place of the entry it eliminates. It belongs to the lower
            // triangle, whose diagonal of ones is not stored.
            row[j] = factor;
            if (factor != 0.0)
                for (int c = j + 1; c < n; ++c) row[c] -= factor * pivotRow[c];
        }
    }
    return lu[indexes[n - 1] * n + n - 1] != 0.0;
}

void ex_lu_solve(double* x, const double* lu, const double* b, const int* indexes, int n) {
    // A separate vector, because b is read in permuted order and would be overwritten too early if
    // x were b.
    std::vector<double> y(size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        const double* row = lu + indexes[i] * n;
        // Row and right-hand side go through the same permutation; y itself is in pivot order.
        double sum = b[indexes[i]];
        for (int k = 0; k < i; ++k) sum -= row[k] * y[k];
        y[i] = sum;
    }
    for (int i = n - 1; i >= 0; --i) {
        const double* row = lu + indexes[i] * n;
        double sum = y[i];
        for (int k = i + 1; k < n; ++k) sum -= row[k] * y[k];
        y[i] = sum / row[i];
    }
    std::copy(y.begin(), y.end(), x);
}

// workVector first holds the row scales and is then reused for the unit vectors, as solving needs
// no scales. a is not read after the decomposition, so inverse may overlap it, but workMatrix must
// stay separate because each solve reads it.
bool ex_lu_inverse(double* inverse, double* workMatrix, const double* a, int* indexes,
                   double* workVector, int n) {
    if (!ex_lu_decompose(workMatrix, a, indexes, workVector, n)) return false;
    // Row i receives the solution for the unit vector e_i (column i of the inverse)...
    for (int i = 0; i < n; ++i) {
        std::fill(workVector, workVector + n, 0.0);
        workVector[i] = 1.0;
        ex_lu_solve(inverse + i * n, workMatrix, workVector, indexes, n);
    }
    // ...so the transpose is the inverse.
    for (int r = 0; r < n; ++r)
        for (int c = r + 1; c < n; ++c) std::swap(inverse[r * n + c], inverse[c * n + r]);
    return true;
}

void ex_vec2_print(const double* v) { std::printf("( %f %f )\n", v[0], v[1]); }

void ex_vec2_print_named(const char* name, const double* v) {
    std::printf("%s ( %f %f )\n", name, v[0], v[1]);
}

void ex_vec3_print(const double* v) { std::printf("[ %f %f %f ]\n", v[0], v[1], v[2]); }

// No blank is put between name and bracket, so a caller that wants one includes it in the name.
void ex_vec3_print_named(const char* name, const double* v) {
    std::printf("%s[ %f %f %f ]\n", name, v[0], v[1], v[2]);
}

void ex_mat3_print(const double* m) {
    std::printf("[ %f %f %f,\n  %f %f %f,\n  %f %f %f]\n", m[0], m[1], m[2], m[3], m[4], m[5],
                m[6], m[7], m[8]);
}

void ex_mat3_print_named(const char* name, const double* m) {
    std::printf("%s [ %f %f %f,\n  %f %f %f,\n  %f %f %f]\n", name, m[0], m[1], m[2], m[3], m[4],
                m[5], m[6], m[7], m[8]);
}
