/*
 * Makes, frees, reads and combines heap-allocated vectors of doubles and ints, leaving copies,
 * sums, scaling and dot products to BLAS. New vectors come from vecl_new or meml_ivector_new,
 * which zero the entries, and belong to the caller until passed to the matching free function.
 * Functions ending in _f work in place and return the vector they changed. In the arithmetic,
 * counts that do not agree go to fail before a result is allocated. One settings record serves the
 * whole process and supplies the tolerance of meml_vector_compare.
 */
#include "fem/Vector.h"

#include "fem/Failure.h"

#include <cblas.h>
#include <cmath>
#include <cstdlib>
#include <limits>

using fem::detail::fail;
using fem::detail::message;

namespace {

meml_settings settings = {1e-16, 1, 'n'};

void requireSameCount(const meml_vector* a, const meml_vector* b) {
    if (a->count != b->count)
        fail("Error : Vector dimension must agree!\n");
}

meml_vector* copyOf(const meml_vector* v) {
    meml_vector* copy = vecl_new(v->count);
    cblas_dcopy(v->count, v->data, 1, copy->data, 1);
    return copy;
}

}  // namespace

void meml_init(double tolerance, char plotting, char verbose) {
    settings.tolerance = tolerance;
    // The numeric value of the character is stored, so passing 1 gives 1 but passing the digit '1'
    // gives 49 in ASCII.
    settings.verbose = int(verbose);
    switch (plotting) {
    case 'g': case 'f': case 'b': case 'n':
        settings.plotting = plotting;
        return;
    default:
        fail("The plotting options of meml are g for gnuplot, f for freepdeplot, b both and n for "
             "none.\nPlease use one of this options in meml_init.\n\n");
    }
}

// The pointer refers to the shared record itself, so its holder sees the changes of a later
// meml_init.
const meml_settings* meml_settings_get() { return &settings; }

meml_vector* vecl_new(int n) {
    if (n < 0)
        fail("vecl_new: A vector cannot have %d entries!\n", n);
    auto* v = fem::detail::zeroed<meml_vector>(1);
    try {
        v->data = fem::detail::zeroed<double>(std::size_t(n));
    } catch (...) {
        // The record is already allocated when the entries fail, so it must be released before the
        // exception goes on.
        std::free(v);
        throw;
    }
    v->count = n;
    return v;
}

meml_vector* meml_vector_new_zeros(int n) { return vecl_new(n); }

meml_vector* meml_vector_new_ones(int n) {
    meml_vector* v = vecl_new(n);
    for (int i = 0; i < n; ++i)
        v->data[i] = 1.0;
    return v;
}

meml_vector* meml_vector_new_eye(int n, int k) {
    // This also refuses n = 0, since no k can then be in range. With n = 3 and k = 1 the result is
    // (0, 1, 0).
    if (k < 0 || k >= n)
        fail("\n Warning in meml_vector_new_eye: Vector dimension is to small for that action!\n\n");
    meml_vector* v = vecl_new(n);
    v->data[k] = 1.0;
    return v;
}

meml_ivector* meml_ivector_new(int n) {
    if (n < 0)
        fail("meml_ivector_new: A vector cannot have %d entries!\n", n);
    auto* v = fem::detail::zeroed<meml_ivector>(1);
    try {
        v->data = fem::detail::zeroed<int>(std::size_t(n));
    } catch (...) {
        std::free(v);
        throw;
    }
    v->count = n;
    return v;
}

meml_ivector* meml_ivector_copy(const meml_ivector* v) {
    meml_ivector* copy = meml_ivector_new(v->count);
    for (int i = 0; i < v->count; ++i)
        copy->data[i] = v->data[i];
    return copy;
}

void meml_vector_free(meml_vector* v) {
    if (!v)
        return;
    std::free(v->data);
    std::free(v);
}

void meml_ivector_free(meml_ivector* v) {
    if (!v)
        return;
    std::free(v->data);
    std::free(v);
}

// A bad index does not throw: the NaN returned carries on through the caller's arithmetic, while
// the setters report the same mistake by returning 1.
double vecl_element_get(const meml_vector* v, int i) {
    if (i < 0) {
        message("%ld is not an index of the vector! Returning NaN.\n", long(i));
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (i >= v->count) {
        message("%ld is bigger than the dimension of the vector! Returning NaN.\n", long(i));
        return std::numeric_limits<double>::quiet_NaN();
    }
    return v->data[i];
}

namespace {

bool elementIndexOk(const meml_vector* v, int i) {
    if (i < 0) {
        message("%ld is not an index of the vector!", long(i));
        return false;
    }
    if (i >= v->count) {
        message("%ld is bigger than the dimension of the vector!", long(i));
        return false;
    }
    return true;
}

}  // namespace

int vecl_element_set(meml_vector* v, int i, double x) {
    if (!elementIndexOk(v, i))
        return 1;
    v->data[i] = x;
    return 0;
}

int vecl_element_add(meml_vector* v, int i, double x) {
    if (!elementIndexOk(v, i))
        return 1;
    v->data[i] += x;
    return 0;
}

int meml_ivector_element_set(meml_ivector* v, int i, int value) {
    if (i < 0 || i >= v->count)
        return 1;
    v->data[i] = value;
    return 0;
}

meml_vector* vecl_add(const meml_vector* a, const meml_vector* b) {
    requireSameCount(a, b);
    meml_vector* sum = copyOf(b);
    cblas_daxpy(b->count, 1.0, a->data, 1, sum->data, 1);
    return sum;
}

meml_vector* meml_vector_add(const meml_vector* a, const meml_vector* b) { return vecl_add(a, b); }

meml_vector* meml_vector_sub(const meml_vector* a, const meml_vector* b) {
    requireSameCount(a, b);
    // daxpy adds a multiple of its first vector onto its second, so the copy must be of a: 5 in a
    // and 3 in b give 5 + (-1)·3 = 2.
    meml_vector* difference = copyOf(a);
    cblas_daxpy(b->count, -1.0, b->data, 1, difference->data, 1);
    return difference;
}

// Computes y := y - x, so the first argument is subtracted from the second, the reverse of
// meml_vector_sub(x, y).
meml_vector* meml_vector_sub_f(const meml_vector* x, meml_vector* y) {
    requireSameCount(x, y);
    cblas_daxpy(x->count, -1.0, x->data, 1, y->data, 1);
    return y;
}

meml_vector* vecl_scale(double alpha, const meml_vector* v) {
    meml_vector* scaled = copyOf(v);
    cblas_dscal(v->count, alpha, scaled->data, 1);
    return scaled;
}

meml_vector* meml_vector_scale(double alpha, const meml_vector* v) { return vecl_scale(alpha, v); }

meml_vector* meml_vector_lincomb(const double* c, meml_vector* const* w, int n) {
    if (n < 1 || !c || !w)
        fail("meml_vector_lincomb: At least one vector is needed!\n");
    for (int k = 0; k < n; ++k) {
        // The null test comes before the count test, so w[0] is known to exist when its count is
        // first read at k = 0.
        if (!w[k])
            fail("meml_vector_lincomb: Vector %d is missing!\n", k);
        if (w[k]->count != w[0]->count)
            fail("Error : Vector dimension must agree!\n");
    }
    meml_vector* sum = vecl_new(w[0]->count);
    // Accumulates onto the zeroed sum: weights 2 and -1 on (1, 0) and (3, 4) give (2, 0) and then
    // (-1, -4).
    for (int k = 0; k < n; ++k)
        cblas_daxpy(w[k]->count, c[k], w[k]->data, 1, sum->data, 1);
    return sum;
}

double vecl_dot(const meml_vector* a, const meml_vector* b) {
    if (a->count != b->count)
        fail("Error : Inner matrix dimension must agree!\n");
    return cblas_ddot(a->count, a->data, 1, b->data, 1);
}

double meml_vector_norm_2(const meml_vector* v) { return std::sqrt(vecl_dot(v, v)); }

// fmax passes over a NaN operand, so NaN entries do not show in the result; an empty vector gives
// 0.0.
double meml_vector_norm_inf(const meml_vector* v) {
    double largest = 0.0;
    for (int i = 0; i < v->count; ++i)
        largest = std::fmax(largest, std::fabs(v->data[i]));
    return largest;
}

double meml_vector_max(const meml_vector* v) {
    int ignored = 0;
    return meml_vector_max_index(v, &ignored);
}

double meml_vector_max_index(const meml_vector* v, int* index) {
    double largest = 0.0;
    int at = 0;
    for (int i = 0; i < v->count; ++i) {
        // The strict comparison keeps the first of equal maxima: (2, 7, 7) gives 7 at index 1.
        if (v->data[i] > largest) {
            largest = v->data[i];
            at = i;
        }
    }
    if (index)
        *index = at;
    return largest;
}

// Starts from entry 0 and compares strictly, so (-5, -2, -2) gives 1. An empty vector also gives
// 0, which is then no valid index.
int meml_ivector_max_index(const meml_ivector* v) {
    int at = 0;
    for (int i = 1; i < v->count; ++i)
        if (v->data[i] > v->data[at])
            at = i;
    return at;
}

meml_vector* meml_vector_abs(const meml_vector* v) { return meml_vector_abs_f(copyOf(v)); }

meml_vector* meml_vector_abs_f(meml_vector* v) {
    for (int i = 0; i < v->count; ++i)
        v->data[i] = std::fabs(v->data[i]);
    return v;
}

meml_vector* meml_vector_zeros_f(meml_vector* v) {
    for (int i = 0; i < v->count; ++i)
        v->data[i] = 0.0;
    return v;
}

int meml_vector_compare(const meml_vector* a, const meml_vector* b) {
    if (a->count != b->count)
        return 0;
    // The negated comparison makes a NaN difference count as unequal, including the one from two
    // equal infinities. The difference must be strictly below the tolerance, so a tolerance of 0
    // rejects even identical entries. At the initial 1e-16, entries near 1 must match exactly,
    // since neighbouring doubles there lie at least 1.1e-16 apart.
    for (int i = 0; i < a->count; ++i)
        if (!(std::fabs(a->data[i] - b->data[i]) < settings.tolerance))
            return 0;
    return 1;
}
