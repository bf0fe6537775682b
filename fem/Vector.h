// Vectors of doubles and of 32-bit integers, the library's settings and the permutation sorts.
//
// Every vector returned by a function here is new and owned by the caller, who releases it with
// meml_vector_free / meml_ivector_free (or, equivalently, free() of the element block and then
// of the record: both are malloc'ed).  Indices are 0-based.  Exhausted memory throws
// std::bad_alloc; a refused argument that leaves no sensible result throws fem::Error after
// writing its message to standard error.
#pragma once

struct meml_vector {
    double* data;  // count doubles, never null
    int count;
};

struct meml_ivector {
    int* data;  // count ints, never null
    int count;
};

// ---- Settings (process-wide, unguarded: the library is used by one thread at a time) ----

struct meml_settings {
    double tolerance;  // vector and matrix comparison; initially 1e-16
    int verbose;       // residual reports of the iterative solvers; initially 1
    char plotting;     // 'g', 'f', 'b' or 'n' (initially); stored, never acted upon
};

// Stores the tolerance and the verbose flag, then the plotting option.  An option other than
// 'g', 'f', 'b' or 'n' throws fem::Error (tolerance and verbose flag are already stored).
void meml_init(double tolerance, char plotting, char verbose);
const meml_settings* meml_settings_get();

// ---- Construction and release ----

// n zeros.  A negative n throws fem::Error.
meml_vector* vecl_new(int n);
meml_vector* meml_vector_new_zeros(int n);
meml_vector* meml_vector_new_ones(int n);
// n zeros with entry k set to 1.0; k outside 0..n-1 throws fem::Error.
meml_vector* meml_vector_new_eye(int n, int k);
meml_ivector* meml_ivector_new(int n);
meml_ivector* meml_ivector_copy(const meml_ivector* v);
// Release the element block and the record; null is ignored.
void meml_vector_free(meml_vector* v);
void meml_ivector_free(meml_ivector* v);

// ---- Element access ----

// v[i]; an index outside 0..count-1 writes a message and returns a quiet NaN.
double vecl_element_get(const meml_vector* v, int i);
// v[i] = x / v[i] += x; returns 0, or 1 after a message (vector unchanged) for a bad index.
int vecl_element_set(meml_vector* v, int i, double x);
int vecl_element_add(meml_vector* v, int i, double x);
// Returns 1 and changes nothing (no message) for an index outside 0..count-1, else 0.
int meml_ivector_element_set(meml_ivector* v, int i, int value);

// ---- Arithmetic (vectors of different counts throw fem::Error where both are read) ----

meml_vector* vecl_add(const meml_vector* a, const meml_vector* b);        // a + b
meml_vector* meml_vector_add(const meml_vector* a, const meml_vector* b);  // alias of vecl_add
meml_vector* meml_vector_sub(const meml_vector* a, const meml_vector* b);  // a - b
meml_vector* meml_vector_sub_f(const meml_vector* x, meml_vector* y);      // y -= x; returns y
meml_vector* vecl_scale(double alpha, const meml_vector* v);
meml_vector* meml_vector_scale(double alpha, const meml_vector* v);
// Sum of c[k] w[k] for k = 0..n-1, accumulated in order.  n < 1, a null vector or vectors of
// different counts throw fem::Error.
meml_vector* meml_vector_lincomb(const double* c, meml_vector* const* w, int n);
double vecl_dot(const meml_vector* a, const meml_vector* b);
double meml_vector_norm_2(const meml_vector* v);
double meml_vector_norm_inf(const meml_vector* v);  // 0.0 for an empty vector
// Largest entry, but never below 0.0 (the running maximum starts at 0.0).
double meml_vector_max(const meml_vector* v);
// As meml_vector_max; *index receives the first position holding the result (0 when no entry
// is above 0.0).
double meml_vector_max_index(const meml_vector* v, int* index);
// Position of the first largest entry; 0 for a vector of fewer than two entries.
int meml_ivector_max_index(const meml_ivector* v);
meml_vector* meml_vector_abs(const meml_vector* v);
meml_vector* meml_vector_abs_f(meml_vector* v);    // in place; returns v
meml_vector* meml_vector_zeros_f(meml_vector* v);  // in place; returns v
// 1 when the counts agree and every |a[i] - b[i]| is strictly below the tolerance, else 0.
int meml_vector_compare(const meml_vector* a, const meml_vector* b);

// ---- Sorting ----
//
// Quicksort (median of three, insertion sort for ranges of up to 201 keys; not stable) of
// keys[first..last] ascending, with every move applied to perm at the same positions.
// Equal keys end in the order these exact steps give, which the mesh's edge numbering uses.
void meml_ivector_quicksort(int* perm, int* keys, int first, int last);
void meml_vector_quicksort(int* perm, double* keys, int first, int last);
// Sort keys->data[first..last] in place and return the permutation that moved along: a new
// vector of keys' count with perm[i] = i everywhere before sorting (meml_ivector_sort), or
// only over first..last with 0 elsewhere (meml_vector_sort).  A range that is not empty and
// not inside the vector throws fem::Error.
meml_ivector* meml_ivector_sort(meml_ivector* keys, int first, int last);
meml_ivector* meml_vector_sort(meml_vector* keys, int first, int last);
meml_ivector* meml_vector_sort_all(meml_vector* keys);

// ---- Text output and input ----

void vecl_print(const meml_vector* v);  // "[ " entries "%3.2Le " " ]\n" on standard output
void meml_vector_print(const meml_vector* v);
void meml_ivector_print(const meml_ivector* v);
// One line of "%.17f" entries separated by " , ".  Returns 0, or 1 after a message when the
// file cannot be written (an existing file is then left as it was).
int vecl_write(const meml_vector* v, const char* path);
// k vectors (meml_vector*) as columns: line i holds entry i of each, "%.12f" separated by one
// space, for every entry of the first vector.  k = 0 returns 0 at once.  A later vector shorter
// than the first throws fem::Error.  Returns 0, or 1 after a message when the file cannot be
// written.
int meml_vector_write_columns(const char* path, int k, ...);
// Reads k numbers per line into entry i of the k vectors (meml_vector*) for every line i.
// k = 0 returns 0 at once.  A file that cannot be opened, or a vector with fewer entries than
// the file has lines, throws fem::Error (no vector is changed then).  Returns 0.
int meml_vector_read_columns(const char* path, int k, ...);
