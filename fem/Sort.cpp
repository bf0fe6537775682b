/*
 * Sorts a range of a key vector and returns a newly made permutation vector that goes through the
 * same quicksort as the companion of the keys. The range is checked first, then the permutation is
 * filled, and only then does the shared quicksort run on the raw arrays.
 */
#include "fem/QuickSort.h"
#include "fem/Vector.h"

#include "fem/Failure.h"

namespace {

void requireRange(const char* name, int count, int first, int last) {
    // A range with first > last counts as empty and passes, so meml_vector_sort_all accepts an
    // empty vector, whose range is 0..-1.
    if (first <= last && (first < 0 || last >= count))
        fem::detail::fail("%s: The range %d..%d lies outside the vector of %d entries!\n", name,
                          first, last, count);
}

}  // namespace

void meml_ivector_quicksort(int* perm, int* keys, int first, int last) {
    fem::detail::quicksortWithCompanion(perm, keys, first, last);
}

void meml_vector_quicksort(int* perm, double* keys, int first, int last) {
    fem::detail::quicksortWithCompanion(perm, keys, first, last);
}

meml_ivector* meml_ivector_sort(meml_ivector* keys, int first, int last) {
    requireRange("meml_ivector_sort", keys->count, first, last);
    meml_ivector* perm = meml_ivector_new(keys->count);
    for (int i = 0; i < keys->count; ++i)
        perm->data[i] = i;
    meml_ivector_quicksort(perm->data, keys->data, first, last);
    return perm;
}

meml_ivector* meml_vector_sort(meml_vector* keys, int first, int last) {
    requireRange("meml_vector_sort", keys->count, first, last);
    meml_ivector* perm = meml_ivector_new(keys->count);
    for (int i = first; i <= last; ++i)
        perm->data[i] = i;
    meml_vector_quicksort(perm->data, keys->data, first, last);
    return perm;
}

meml_ivector* meml_vector_sort_all(meml_vector* keys) {
    return meml_vector_sort(keys, 0, keys->count - 1);
}
