// Small plane-geometry tools: a 2-vector and a 3x3 matrix value type, and free functions on
// plain arrays of doubles (a 2-vector is double[2], a 3-vector double[3], a 3x3 matrix double[9]
// in row-major order, element (r, c) at index 3r + c).
//
// Everything works in double precision, holds no lock and may be called from any thread.
// Singular systems answer false; nothing here throws.
#pragma once

#include <optional>

// A two-component vector (x, y).
class EXVector2 {
public:
    EXVector2() = default;  // (0, 0)
    EXVector2(double x, double y) : _vec{x, y} {}
    static EXVector2 vector(double x, double y) { return EXVector2(x, y); }

    double x() const { return _vec[0]; }
    double y() const { return _vec[1]; }
    void setX(double x) { _vec[0] = x; }
    void setY(double y) { _vec[1] = y; }

    // The two doubles (x, y); valid while the object lives.
    const double* coords() const { return _vec; }
    double* coords() { return _vec; }
    // Copies two doubles in.
    void setCoords(const double* xy) { _vec[0] = xy[0]; _vec[1] = xy[1]; }

    bool operator==(const EXVector2&) const = default;

private:
    double _vec[2] = {0.0, 0.0};
};

// A 3x3 matrix of doubles, row-major.  A default-constructed matrix is the identity.
class EXMatrix3 {
public:
    EXMatrix3();                        // the identity
    explicit EXMatrix3(const double* values);  // a copy of nine values
    static EXMatrix3 matrix() { return EXMatrix3(); }
    static EXMatrix3 matrixFrom(const double* values) { return EXMatrix3(values); }

    // Copies nine values in.
    void setValues(const double* values);
    // The nine stored values; valid while the object lives.
    const double* getValues() const { return _mat; }
    double at(int row, int column) const { return _mat[3 * row + column]; }

    // The inverse (through ex_mat3_inverse); empty when the matrix is singular.
    std::optional<EXMatrix3> inverseMatrix() const;
    // self x other.
    EXMatrix3 matrixByPostMultiplyingWith(const EXMatrix3& other) const;

    bool operator==(const EXMatrix3&) const = default;

private:
    double _mat[9];
};

// The angle in radians (in [-pi, pi]) that turns a towards b, positive counterclockwise in a
// y-up frame; 0 when either vector is zero.
double ex_vec2_signed_angle(const double* a, const double* b);

// Solves A x = b by Gaussian elimination with partial pivoting.  Returns false (x partly
// undefined) when a pivot is exactly 0.
bool ex_mat3_solve(double* x, const double* A, const double* b);

// dst = inverse of src, column by column through ex_mat3_solve.  dst may be src (the input is
// copied first).  Returns false when singular; dst then holds the columns solved so far.
bool ex_mat3_inverse(double* dst, const double* src);

// dst = inverse of src through LU decomposition (ex_lu_inverse with n = 3).  dst may be src.
// Returns false when singular.
bool ex_mat3_inverse_lu(double* dst, const double* src);

// LU decomposition with scaled partial pivoting of the n x n matrix a into lu (n x n), with the
// row permutation in indexes (n) and the row scales in work (n).  The factors stay in the rows
// of the original order; indexes[i] names the row that is the i-th pivot row.  lu may be a.
// Returns false for a zero row, a zero pivot or a zero last pivot.
bool ex_lu_decompose(double* lu, const double* a, int* indexes, double* work, int n);

// Solves with a decomposition of ex_lu_decompose: forward substitution (unit lower triangle) on
// b taken through indexes, then back substitution.  x may be b.  No failure: a decomposition
// that ex_lu_decompose accepted has no zero pivot.
void ex_lu_solve(double* x, const double* lu, const double* b, const int* indexes, int n);

// inverse (n x n) of a, using workMatrix (n x n), indexes (n) and workVector (n).  inverse may
// be a.  Returns false when a is singular.
bool ex_lu_inverse(double* inverse, double* workMatrix, const double* a, int* indexes,
                   double* workVector, int n);

// Text dumps on standard output.
void ex_vec2_print(const double* v);                        // "( x y )\n"
void ex_vec2_print_named(const char* name, const double* v);  // "name ( x y )\n"
void ex_vec3_print(const double* v);                        // "[ x y z ]\n"
void ex_vec3_print_named(const char* name, const double* v);  // "name[ x y z ]\n"
void ex_mat3_print(const double* m);                        // three rows
void ex_mat3_print_named(const char* name, const double* m);
