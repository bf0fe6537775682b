/*
 * Works on matrix handles by reading the handle's type and then calling the routine for that
 * storage, or falling back to element access when no direct routine fits. Many allocating
 * operations copy the input or create the result, run the matching in-place form on it and release
 * it to the caller, so the arithmetic lives in the `_f` functions. Operations that take the
 * address of a handle may finish by freeing the old matrix and storing another, so pointers kept
 * from before the call can dangle. The decompositions hand LAPACK a column-major dense copy that
 * it may overwrite. Shape errors mostly throw, while the reader and a non-square LU report a
 * message and return null.
 */
#include "fem/MatrixAlgebra.h"

#include "fem/Failure.h"
#include "fem/Holders.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <lapack.h>
#include <memory>
#include <vector>

using fem::detail::fail;
using fem::detail::message;
using fem::detail::openRegularFile;

namespace {

bool dense(unsigned type) { return type == MEML_DENSE || type == MEML_DENSE_ELEMENTWISE; }
bool sparse(unsigned type) { return type == MEML_SMATRIX || type == MEML_CS; }

sdml_matrix* denseOf(const meml_matrix* M) { return static_cast<sdml_matrix*>(M->storage); }
ssml_ls_matrix* listOf(const meml_matrix* M) { return static_cast<ssml_ls_matrix*>(M->storage); }
csml_matrix* csOf(const meml_matrix* M) { return static_cast<csml_matrix*>(M->storage); }

// Turns a null result from creation, copying or conversion into a thrown failure, so callers can
// use the pointer at once.
meml_matrix* checked(meml_matrix* M) {
    if (!M)
        fail("Matrix-Type not implemented right now!\n");
    return M;
}

// Applies change(value) to every stored value (every element of a dense matrix; the stored
// entries, heads included, of the sparse ones).  change must map 0.0 to 0.0, so elements that
// are not stored need no visit.
template <typename Change> void changeStored(meml_matrix* M, Change change) {
    switch (M->type) {
    case MEML_CS: {
        csml_matrix* cs = csOf(M);
        for (int k = 0; k < cs->count; ++k)
            cs->values[k] = change(cs->values[k]);
        break;
    }
    case MEML_SMATRIX: {
        ssml_ls_matrix* S = listOf(M);
        for (int k = 0; k < S->heads_count; ++k) {
            S->heads[k].value = change(S->heads[k].value);
            // The first element of a chain is held by value in the heads array, so the walk
            // changes the head separately and then follows the links.
            for (ssml_ls_element* e = S->heads[k].next_in_row; e; e = e->next_in_row)
                e->value = change(e->value);
        }
        break;
    }
    case MEML_DENSE:
    case MEML_DENSE_ELEMENTWISE: {
        sdml_matrix* D = denseOf(M);
        // The product is formed in size_t because two int dimensions can overflow int: 50000 x
        // 50000 is 2,500,000,000, above the 32-bit limit of 2,147,483,647.
        const std::size_t n = std::size_t(D->rows) * std::size_t(D->cols);
        for (std::size_t k = 0; k < n; ++k)
            D->data[k] = change(D->data[k]);
        break;
    }
    default: fail("Matrix-Type not implemented right now!\n");
    }
}

// The general fallback for pairs of types without a direct routine. It visits rows * cols
// positions, so addInto uses it only when the source is not sparse.
void addElementByElement(const meml_matrix* A, meml_matrix* B) {
    for (int i = 0; i < A->rows; ++i)
        for (int j = 0; j < A->cols; ++j) {
            const double a = meml_matrix_element_get_f(A, i, j);
            // Zeros are skipped for a sparse target so that adding a mostly empty dense matrix
            // does not touch every position of it. A NaN compares unequal to 0.0 and is therefore
            // still added.
            if (a != 0.0 || dense(B->type))
                meml_matrix_element_add_f(B, i, j, a);
        }
}

// The sparse sources are walked over their stored entries only.
void addInto(const meml_matrix* A, meml_matrix* B) {
    if (A->type == MEML_CS) {
        const csml_matrix* cs = csOf(A);
        for (int i = 0; i < cs->rows; ++i)
            for (int k = cs->row_start[i]; k < cs->row_start[i + 1]; ++k)
                meml_matrix_element_add_f(B, i, cs->col_index[k], cs->values[k]);
        return;
    }
    if (A->type == MEML_SMATRIX) {
        for (int i = 0; i < A->rows; ++i) {
            // ssml_ls_row_get hands back two arrays for the row, which belong to this loop and are
            // freed before the next row overwrites the pointers.
            double* values = nullptr;
            int* columns = nullptr;
            int n = 0;
            ssml_ls_row_get(listOf(A), i, &values, &columns, &n);
            for (int k = 0; k < n; ++k)
                meml_matrix_element_add_f(B, i, columns[k], values[k]);
            std::free(values);
            std::free(columns);
        }
        return;
    }
    addElementByElement(A, B);
}

// A handle over storage made by a product.
meml_matrix* over(unsigned type, int rows, int cols, void* storage) {
    auto* M = fem::detail::zeroed<meml_matrix>(1);
    // The storage is adopted, not copied: from here on, freeing the handle is what releases the
    // product.
    M->storage = storage;
    M->type = type;
    M->rows = rows;
    M->cols = cols;
    M->option = 'n';
    return M;
}

// The replacement must be complete before this call, since the old matrix is freed first. Callers
// build it from *M and pass it in as the last step, so a failure while building leaves the handle
// valid.
void replace(meml_matrix** M, meml_matrix* replacement) {
    meml_matrix_free(*M);
    *M = replacement;
}

// Converts even when M is already dense, because LAPACK overwrites its input and the caller's
// matrix must stay as it was.
meml_matrix* denseCopy(const meml_matrix* M) { return checked(meml_matrix_convert(MEML_DENSE, M)); }
double* dataOf(const meml_matrix* M) { return denseOf(M)->data; }

using IntBlock = std::unique_ptr<int, decltype(&std::free)>;
using DoubleBlock = std::unique_ptr<double, decltype(&std::free)>;
// The blocks are released with std::free to match the allocator behind zeroed; delete would be the
// wrong partner for them.
IntBlock ints(std::size_t n) { return IntBlock(fem::detail::zeroed<int>(n), &std::free); }
DoubleBlock doubles(std::size_t n) {
    return DoubleBlock(fem::detail::zeroed<double>(n), &std::free);
}

}  // namespace

// ---- Sums, scaling, shape ----

meml_matrix* meml_matrix_add(const meml_matrix* A, const meml_matrix* B) {
    fem::MatrixPtr sum(checked(meml_matrix_copy(B)));
    meml_matrix_add_f(A, sum.get());
    return sum.release();
}

void meml_matrix_add_f(const meml_matrix* A, meml_matrix* B) {
    if (A->rows != B->rows || A->cols != B->cols)
        fail("Error in meml_matrix_add : matrix dimension must agree!\n");
    // The direct routines below need both operands in the same storage. Mixed pairs go through
    // element additions into B, which keeps B's type.
    if (A->type != B->type) {
        addInto(A, B);
        return;
    }
    switch (A->type) {
    case MEML_CS: csml_cscs_add_f(csOf(A), csOf(B)); break;
    case MEML_SMATRIX: ssml_lsls_add_f(listOf(A), listOf(B)); break;
    case MEML_DENSE: sdml_ndnd_add_f(denseOf(A), denseOf(B)); break;
    // Two element-wise dense matrices arrive here, as they have no case of their own.
    default: addElementByElement(A, B); break;
    }
}

meml_matrix* meml_matrix_scale(double alpha, const meml_matrix* M) {
    fem::MatrixPtr scaled(checked(meml_matrix_copy(M)));
    meml_matrix_scale_f(alpha, scaled.get());
    return scaled.release();
}

void meml_matrix_scale_f(double alpha, meml_matrix* M) {
    // Scaling by one would change nothing, so the walk over the values is saved.
    if (alpha == 1.0)
        return;
    if (M->type == MEML_CS) {
        csml_scale_f(alpha, csOf(M));
        return;
    }
    changeStored(M, [alpha](double v) { return alpha * v; });
}

void meml_matrix_zeros_f(meml_matrix* M) {
    // Storing 0.0 outright also clears NaN and infinity, which multiplying by zero would turn into
    // or leave as NaN.
    changeStored(M, [](double) { return 0.0; });
}

void meml_matrix_threshold_f(meml_matrix* M, double x) {
    // The comparison is strict: with x = 0.5, a value of -0.3 becomes 0.0 while 0.5 stays. A NaN
    // fails the comparison and is kept.
    changeStored(M, [x](double v) { return std::fabs(v) < x ? 0.0 : v; });
}

void meml_matrix_round_up_f(meml_matrix* M) {
    // Rounding goes toward +infinity for negative values too: 1.2 becomes 2 and -1.7 becomes -1.
    // Zero maps to zero, as changeStored requires.
    changeStored(M, [](double v) { return std::ceil(v); });
}

meml_matrix* meml_matrix_transpose(const meml_matrix* M) {
    // A plain pointer is used because the in-place form may exchange the matrix behind it. The
    // catch block then frees whichever matrix T names at that moment.
    meml_matrix* T = checked(meml_matrix_copy(M));
    try {
        meml_matrix_transpose_f(&T);
    } catch (...) {
        meml_matrix_free(T);
        throw;
    }
    return T;
}

void meml_matrix_transpose_f(meml_matrix** handle) {
    meml_matrix* M = *handle;
    if (M->type == MEML_CS) {
        // Only the storage is exchanged here, so the handle keeps its address. The transpose is
        // made before the old storage is freed, and the handle's own shape has to be swapped to
        // match.
        csml_matrix* T = csml_transpose(csOf(M));
        csml_free(csOf(M));
        M->storage = T;
        std::swap(M->rows, M->cols);
        return;
    }
    if (M->type == MEML_SMATRIX) {
        // Through the compressed rows: the same elements without a walk over every position.
        meml_matrix* cs = meml_matrix_convert(MEML_CS, M);
        // Ownership can be taken before the transpose because the compressed-row branch keeps the
        // handle's address; cs and owned still name the same matrix afterwards.
        fem::MatrixPtr owned(cs);
        meml_matrix_transpose_f(&cs);
        replace(handle, meml_matrix_convert(MEML_SMATRIX, cs));
        return;
    }
    // Dense types are rebuilt in a second matrix of swapped shape, since an in-place exchange
    // would not work for a non-square one.
    fem::MatrixPtr T(checked(meml_matrix_new(M->type, M->cols, M->rows)));
    for (int i = 0; i < M->rows; ++i)
        for (int j = 0; j < M->cols; ++j)
            meml_matrix_element_set_f(T.get(), j, i, meml_matrix_element_get_f(M, i, j));
    replace(handle, T.release());
}

void meml_matrix_resize_f(meml_matrix** handle, int rows, int cols) {
    meml_matrix* M = *handle;
    if (M->rows == rows && M->cols == cols)
        return;
    fem::MatrixPtr R(checked(meml_matrix_new(M->type, rows, cols)));
    const int r = std::min(rows, M->rows), c = std::min(cols, M->cols);
    // The end indices passed to the copy are inclusive, hence the minus one. Resizing 3 x 4 to 2 x
    // 6 gives r = 2 and c = 4 and copies rows 0 to 1 and columns 0 to 3. With an empty overlap the
    // end index would be -1, so the copy is skipped.
    if (r > 0 && c > 0)
        meml_matrix_part_copy(M, 0, 0, r - 1, c - 1, R.get(), 0, 0);
    replace(handle, R.release());
}

// ---- Products ----

meml_matrix* meml_matrix_mul(const meml_matrix* A, const meml_matrix* B) {
    int aCols = 0, bRows = 0;
    meml_matrix_dimension_get(A, &aCols, nullptr, nullptr);
    meml_matrix_dimension_get(B, nullptr, &bRows, nullptr);
    if (aCols != bRows)
        fail("Error in meml_matrix_mul : matrix dimension must agree!\n");
    // This only picks the type the target starts with. The multiplication may exchange the target,
    // which is how two CS factors end in a CS product.
    const unsigned type = sparse(A->type) && sparse(B->type) ? MEML_SMATRIX : MEML_DENSE;
    meml_matrix* T = checked(meml_matrix_new(type, A->rows, B->cols));
    // The product may replace T, so T is held as a plain pointer and freed by hand on failure
    // instead of by an owner that could keep a stale address.
    try {
        meml_matrix_mul_f(A, B, &T);
    } catch (...) {
        meml_matrix_free(T);
        throw;
    }
    return T;
}

void meml_matrix_mul_f(const meml_matrix* A, const meml_matrix* B, meml_matrix** T) {
    if (A->cols != B->rows || (*T)->cols != B->cols || A->rows != (*T)->rows)
        fail("Error in meml_matrix_mul_f : matrix dimension must agree!\n");
    // With beta at 0.0 the old elements of *T have no influence on the result; only its shape and
    // type matter.
    meml_matrix_mul_ff(1.0, A, B, 0.0, T);
}

void meml_matrix_mul_ff(double alpha, const meml_matrix* A, const meml_matrix* B, double beta,
                        meml_matrix** handle) {
    meml_matrix* T = *handle;
    if (B->rows != A->cols || B->cols != T->cols || A->rows != T->rows)
        fail("Error in meml_matrix_mul_ff : matrix dimension must agree!\n");
    // The only path that writes straight into the existing target; the handle is not exchanged.
    // The other combinations build the product in R first and merge it at the end.
    if (A->type == MEML_DENSE && B->type == MEML_DENSE && T->type == MEML_DENSE) {
        sdml_ndnd_mul_f(alpha, denseOf(A), denseOf(B), beta, denseOf(T));
        return;
    }
    fem::MatrixPtr R;
    // This case has to be tested before the general CS pair below, which would otherwise catch it.
    if (A->type == MEML_CS && B->type == MEML_CS && T->type == MEML_SMATRIX) {
        fem::MatrixPtr S(meml_matrix_new(MEML_SMATRIX, A->rows, B->cols));
        const csml_matrix* a = csOf(A);
        const csml_matrix* b = csOf(B);
        for (int i = 0; i < a->rows; ++i)
            for (int p = a->row_start[i]; p < a->row_start[i + 1]; ++p) {
                // Each stored a(i,k) is combined with the whole stored row k of B, and the terms
                // for the same (i,j) are summed in S. For example, a(0,2) = 3 and b(2,5) = 4 add
                // 12 to S(0,5). S accepts entries in any order; the compressed form is made once
                // at the end.
                const int k = a->col_index[p];
                for (int q = b->row_start[k]; q < b->row_start[k + 1]; ++q)
                    ssml_ls_element_add(listOf(S.get()), i, b->col_index[q],
                                        a->values[p] * b->values[q]);
            }
        R.reset(meml_matrix_convert(MEML_CS, S.get()));
    } else if (A->type == MEML_SMATRIX && B->type == MEML_SMATRIX) {
        ssml_ls_matrix* product = ssml_lsls_mul(listOf(A), listOf(B));
        R.reset(over(MEML_SMATRIX, A->rows, B->cols, product));
    } else if (A->type == MEML_CS && B->type == MEML_CS) {
        csml_matrix* product = csml_cscs_mul(csOf(A), csOf(B));
        R.reset(over(MEML_CS, A->rows, B->cols, product));
    } else if (A->type != MEML_DENSE || B->type != MEML_DENSE) {
        // At least one factor is not plain dense, so the product is formed column by column:
        // column j of B goes through the matrix-vector product of A and becomes column j of R. The
        // two work vectors are reused for all columns.
        R.reset(checked(meml_matrix_new(T->type, A->rows, B->cols)));
        fem::VectorPtr column(vecl_new(B->rows));
        fem::VectorPtr product(vecl_new(A->rows));
        for (int j = 0; j < B->cols; ++j) {
            meml_matrix_col_get(B, column.get(), j);
            meml_matrix_vector_mul_f(A, column.get(), product.get());
            meml_matrix_col_set(R.get(), product.get(), j);
        }
    } else {
        // Both factors are plain dense but the target is not, so the product gets its own dense
        // storage.
        sdml_matrix* product = sdml_ndnd_mul(denseOf(A), denseOf(B));
        R.reset(over(MEML_DENSE, A->rows, B->cols, product));
    }
    if (alpha != 1.0)
        meml_matrix_scale_f(alpha, R.get());
    // R already holds alpha A·B. With alpha = 2, beta = 3, an element 5 of A·B and 4 in T, R holds
    // 10, T is scaled to 12 and ends as 22. T keeps its storage type on this path.
    if (beta != 0.0) {
        meml_matrix_scale_f(beta, T);
        meml_matrix_add_f(R.get(), T);
    } else {
        // T is dropped without being read, so a NaN in it cannot reach the result, and the handle
        // takes on R's type. The copy is complete before the old matrix is freed.
        replace(handle, checked(meml_matrix_copy(R.get())));
    }
}

meml_vector* meml_matrix_vector_mul(const meml_matrix* M, const meml_vector* x) {
    if (x->count != M->cols)
        fail("meml_matrix_vector_mul : Matrix vector dimesion must agree!\n");
    fem::VectorPtr y(vecl_new(M->rows));
    meml_matrix_vector_mul_f(M, x, y.get());
    return y.release();
}

// Makes no size check of its own; the allocating form compares x with the columns and sizes y by
// the rows before it calls this.
void meml_matrix_vector_mul_f(const meml_matrix* M, const meml_vector* x, meml_vector* y) {
    switch (M->type) {
    case MEML_CS: csml_vector_mul_f(csOf(M), x, y); break;
    case MEML_SMATRIX: ssml_ls_vector_mul_f(listOf(M), x, y); break;
    // Both dense types share the storage: the element-wise one multiplies as well.
    case MEML_DENSE:
    case MEML_DENSE_ELEMENTWISE: sdml_vector_mul_f(denseOf(M), x, y); break;
    // For other types y is left as it was.
    default: break;
    }
}

meml_vector* meml_matrix_transposed_vector_mul(const meml_matrix* M, const meml_vector* x) {
    if (x->count != M->rows)
        fail("meml_matrix_vector_mul : Matrix vector dimesion must agree!\n");
    // The roles of the dimensions are exchanged: x runs over the rows of M and y over its columns.
    fem::VectorPtr y(vecl_new(M->cols));
    meml_matrix_transposed_vector_mul_f(M, x, y.get());
    return y.release();
}

void meml_matrix_transposed_vector_mul_f(const meml_matrix* M, const meml_vector* x,
                                         meml_vector* y) {
    switch (M->type) {
    case MEML_CS: csml_transposed_vector_mul_f(csOf(M), x, y); break;
    case MEML_SMATRIX: ssml_ls_transposed_vector_mul_f(listOf(M), x, y); break;
    case MEML_DENSE:
    case MEML_DENSE_ELEMENTWISE: sdml_transposed_vector_mul_f(denseOf(M), x, y); break;
    default: break;
    }
}

void meml_matrix_vector_apply_f(const meml_matrix* M, meml_vector* x) {
    // The product needs a separate vector because each result element reads all of x; writing into
    // x directly would spoil the later rows.
    fem::VectorPtr y(meml_matrix_vector_mul(M, x));
    // The product already required x to match the columns. This compares it with the rows, so
    // together the two checks admit only a square M.
    if (y->count != x->count)
        fail("meml_matrix_vector_mul : Matrix vector dimesion must agree!\n");
    cblas_dcopy(x->count, y->data, 1, x->data, 1);
}

meml_matrix* meml_rang_one_update(double alpha, const meml_vector* x, const meml_vector* y,
                                  const meml_matrix* M) {
    fem::MatrixPtr updated(checked(meml_matrix_copy(M)));
    meml_rang_one_update_f(alpha, x, y, updated.get());
    return updated.release();
}

void meml_rang_one_update_f(double alpha, const meml_vector* x, const meml_vector* y,
                            meml_matrix* M) {
    if (x->count != M->rows || y->count != M->cols)
        fail("Error in meml_rang_one_update_f : dimesion of the vectors and the matrix does not "
             "agree!\n");
    if (M->type == MEML_DENSE) {
        sdml_rang_one_update_f(alpha, x, y, denseOf(M));
        return;
    }
    // Other storage types get the update as a full dense matrix that is then added to M. For a
    // sparse M the addition skips its zeros, so only nonzero terms reach M, but the temporary
    // still takes rows * cols elements.
    fem::MatrixPtr P(meml_matrix_new(MEML_DENSE, M->rows, M->cols));
    for (int i = 0; i < M->rows; ++i)
        for (int j = 0; j < M->cols; ++j)
            meml_matrix_element_set_f(P.get(), i, j, y->data[j] * x->data[i]);
    meml_matrix_scale_f(alpha, P.get());
    meml_matrix_add_f(P.get(), M);
}

// ---- Norms and comparison ----

double meml_matrix_norm_inf(const meml_matrix* M) {
    // The start value is also the result for a matrix without rows or columns.
    double largest = 0.0;
    for (int i = 0; i < M->rows; ++i) {
        double sum = 0.0;
        for (int j = 0; j < M->cols; ++j)
            sum += std::fabs(meml_matrix_element_get_f(M, i, j));
        largest = std::max(largest, sum);
    }
    return largest;
}

double meml_matrix_norm_1(const meml_matrix* M) {
    double largest = 0.0;
    for (int j = 0; j < M->cols; ++j) {
        double sum = 0.0;
        for (int i = 0; i < M->rows; ++i)
            sum += std::fabs(meml_matrix_element_get_f(M, i, j));
        largest = std::max(largest, sum);
    }
    return largest;
}

double meml_matrix_norm_fro(const meml_matrix* M) {
    double sum = 0.0;
    for (int i = 0; i < M->rows; ++i)
        for (int j = 0; j < M->cols; ++j) {
            // Squares are summed as they are, without scaling, so elements beyond about 1e154 in
            // size overflow the sum to infinity.
            const double a = meml_matrix_element_get_f(M, i, j);
            sum += a * a;
        }
    return std::sqrt(sum);
}

double meml_matrix_norm_2(const meml_matrix* M) {
    fem::VectorPtr s(meml_matrix_svd(M));
    // LAPACK delivers the singular values in descending order, so the first is the norm. An empty
    // matrix has none and gives 0.0.
    return s->count > 0 ? s->data[0] : 0.0;
}

int meml_matrix_rank(const meml_matrix* M) {
    fem::VectorPtr s(meml_matrix_svd(M));
    int rank = 0;
    // Descending order allows stopping at the first zero. There is no tolerance: values 3, 1e-17,
    // 0 give rank 2, so rounding noise counts toward the rank.
    while (rank < s->count && std::fabs(s->data[rank]) > 0.0)
        ++rank;
    return rank;
}

int meml_matrix_compare(const meml_matrix* A, const meml_matrix* B) {
    if (A->rows != B->rows || A->cols != B->cols)
        return 0;
    const double tolerance = meml_settings_get()->tolerance;
    for (int i = 0; i < A->rows; ++i)
        for (int j = 0; j < A->cols; ++j) {
            const double a = meml_matrix_element_get_f(A, i, j);
            const double b = meml_matrix_element_get_f(B, i, j);
            // The negated form makes a NaN difference count as unequal, where a plain >= test
            // would let it pass. Two infinities of the same sign differ by NaN and are reported as
            // well.
            if (!(std::fabs(a - b) < tolerance)) {
                std::printf("%e != %e ", a, b);
                std::printf(" in (%d,%d) \n", i, j);
                return 0;
            }
        }
    return 1;
}

// ---- LAPACK ----

int meml_matrix_svd_f(const meml_matrix* M, meml_vector* s) {
    int m = M->rows, n = M->cols;
    const int k = std::min(m, n);
    if (s->count < k)
        fail("meml_matrix_svd_f: The vector needs %d entries for the singular values!\n", k);
    // An empty matrix returns before LAPACK, which requires leading dimensions of at least 1.
    if (k == 0)
        return 0;
    fem::MatrixPtr D(denseCopy(M));
    // The workspace is the documented minimum for dgesvd. A 4 x 3 matrix has k = 3 and needs max(9
    // + 4, 15) = 15 doubles.
    int lwork = std::max(3 * k + std::max(m, n), 5 * k), lda = m, one = 1, info = 0;
    DoubleBlock work = doubles(std::size_t(lwork));
    double unused = 0.0;
    // "N" twice asks for singular values only, so the arguments for the singular vectors are
    // placeholders with leading dimension 1. Entries of s past k are not written.
    LAPACK_dgesvd("N", "N", &m, &n, dataOf(D.get()), &lda, s->data, &unused, &one, &unused, &one,
                  work.get(), &lwork, &info);
    return 0;
}

meml_vector* meml_matrix_svd(const meml_matrix* M) {
    fem::VectorPtr s(vecl_new(std::min(M->rows, M->cols)));
    meml_matrix_svd_f(M, s.get());
    return s.release();
}

meml_matrix* meml_matrix_eig(const meml_matrix* M, meml_vector* wr, meml_vector* wi) {
    if (M->rows != M->cols)
        fail("meml_matrix_eig: Matrix is not square");
    int n = M->rows;
    if (wr->count < n || wi->count < n)
        fail("meml_matrix_eig: The vectors need %d entries for the eigenvalues!\n", n);
    fem::MatrixPtr V(meml_matrix_new(MEML_DENSE, n, n));
    // The vectors have been checked, but for an empty matrix there is nothing to solve, and the 0
    // x 0 matrix goes back before LAPACK sees n = 0.
    if (n == 0)
        return V.release();
    fem::MatrixPtr D(denseCopy(M));
    // dgeev needs at least 4 n doubles when eigenvectors are requested, against 3 n for
    // eigenvalues alone.
    int lwork = std::max(4 * n, 1), one = 1, info = 0;
    DoubleBlock work = doubles(std::size_t(lwork));
    double unused = 0.0;
    // Left eigenvectors are not requested, so their arguments are placeholders. The right ones are
    // written directly into V's column-major storage.
    LAPACK_dgeev("N", "V", &n, dataOf(D.get()), &n, wr->data, wi->data, &unused, &one,
                 dataOf(V.get()), &n, work.get(), &lwork, &info);
    return V.release();
}

void meml_matrix_eigenvalues(const meml_matrix* M, meml_vector* wr, meml_vector* wi) {
    // The eigenvectors are computed along the way and discarded; the size and shape checks are
    // those of meml_matrix_eig.
    meml_matrix_free(meml_matrix_eig(M, wr, wi));
}

meml_matrix* meml_matrix_lu(const meml_matrix* A, meml_matrix* L, meml_matrix* U) {
    if (A->rows != A->cols) {
        message("lu: matrix is not quadratic");
        return nullptr;
    }
    int n = A->rows;
    if (L->rows != n || L->cols != n || U->rows != n || U->cols != n)
        fail("lu: L and U must be %d times %d matrices!\n", n, n);
    fem::MatrixPtr D(denseCopy(A));
    IntBlock pivots = ints(std::size_t(n));
    int info = 0;
    // Overwrites the copy with both factors: U on and above the diagonal, L below it, with L's
    // unit diagonal not stored.
    if (n > 0)
        LAPACK_dgetrf(&n, &n, dataOf(D.get()), &n, pivots.get(), &info);
    const double* f = dataOf(D.get());
    // LAPACK's layout is column-major: for n = 3, element (1,2) is at 1 + 2 * 3 = 7.
    auto factor = [&](int i, int j) { return f[std::size_t(i) + std::size_t(j) * std::size_t(n)]; };
    for (int i = 0; i < n; ++i) {
        meml_matrix_element_set_f(L, i, i, 1.0);
        // Step i fills column i and row i of L and row i and column i of U. The zeros are written
        // explicitly because the caller's matrices may hold old values.
        for (int r = 0; r < n; ++r) {
            if (r > i) {
                meml_matrix_element_set_f(L, r, i, factor(r, i));
                meml_matrix_element_set_f(L, i, r, 0.0);
                meml_matrix_element_set_f(U, r, i, 0.0);
            }
            if (r >= i)
                meml_matrix_element_set_f(U, i, r, factor(i, r));
        }
    }
    // The interchanges in order: row i of L·U is row order[i] of A.
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        order[std::size_t(i)] = i;
    // Pivots are 1-based and must be applied in sequence, as later swaps act on rows already
    // moved. For n = 3 and pivots 3, 3, 3 the order goes from 0 1 2 to 2 1 0, then to 2 0 1, and
    // the last swap changes nothing. Row 0 of L·U is then row 2 of A.
    for (int i = 0; i < n; ++i)
        std::swap(order[std::size_t(i)], order[std::size_t(pivots.get()[i] - 1)]);
    fem::MatrixPtr P(meml_matrix_new(MEML_SMATRIX, n, n));
    for (int i = 0; i < n; ++i)
        meml_matrix_element_set_f(P.get(), i, order[std::size_t(i)], 1.0);
    return P.release();
}

int meml_matrix_qr(const meml_matrix* A, meml_matrix** Q, meml_matrix** R) {
    int m = A->rows, n = A->cols;
    const int k = std::min(m, n);
    fem::MatrixPtr D(denseCopy(A));
    DoubleBlock tau = doubles(std::size_t(k));
    int info = 0;
    if (k > 0) {
        // The workspace LAPACK asks for, never below its minimum of n.
        int query = -1;
        double best = 0.0;
        // A workspace length of -1 makes this a pure query: the preferred size comes back in best
        // and the matrix is not factored yet.
        LAPACK_dgeqrf(&m, &n, dataOf(D.get()), &m, tau.get(), &best, &query, &info);
        int lwork = std::max({int(best), n, 1});
        DoubleBlock work = doubles(std::size_t(lwork));
        LAPACK_dgeqrf(&m, &n, dataOf(D.get()), &m, tau.get(), work.get(), &lwork, &info);
        if (info != 0)
            fail("meml_matrix_qr: dgeqrf failed with status %d!\n", info);
    }
    const double* f = dataOf(D.get());
    auto factor = [&](int i, int j) { return f[std::size_t(i) + std::size_t(j) * std::size_t(m)]; };

    fem::MatrixPtr upper(meml_matrix_new(MEML_DENSE, k, n));
    // The factored copy holds R on and above the diagonal and the reflector vectors below it.
    // Starting j at i leaves the reflector data out; the positions below the diagonal are not
    // written and rely on the new matrix starting at zero.
    for (int i = 0; i < k; ++i)
        for (int j = i; j < n; ++j)
            meml_matrix_element_set_f(upper.get(), i, j, factor(i, j));

    // Q = H0 H1 ... H(k-1), Hi = I - tau_i v vᵀ.
    meml_matrix* product = meml_matrix_new_eye(MEML_DENSE, m, m);
    fem::MatrixPtr ownedProduct(product);
    fem::VectorPtr v(vecl_new(m));
    // Reflectors are multiplied from the right in ascending order, which gives H0 H1 ... H(k-1);
    // reversing the order would give the transpose of Q. Each step multiplies two full m x m
    // matrices, so this part dominates the cost for tall inputs.
    for (int i = 0; i < k; ++i) {
        meml_vector_zeros_f(v.get());
        // The leading 1 of a reflector is implied by LAPACK, since its place holds a diagonal
        // element of R. The entries above it are zero, and those below come from column i of the
        // factored copy.
        v->data[i] = 1.0;
        for (int r = i + 1; r < m; ++r)
            v->data[r] = factor(r, i);
        fem::MatrixPtr H(meml_matrix_new_eye(MEML_DENSE, m, m));
        meml_rang_one_update_f(-tau.get()[i], v.get(), v.get(), H.get());
        meml_matrix* next = meml_matrix_new(MEML_DENSE, m, m);
        fem::MatrixPtr ownedNext(next);
        // All three matrices are plain dense, so the product is written in place and next keeps
        // its address. That is what lets ownedNext guard it during the call and let go of it
        // afterwards.
        meml_matrix_mul_f(ownedProduct.get(), H.get(), &next);
        ownedNext.release();
        ownedProduct.reset(next);
    }
    // The resize may free q and store another matrix, so ownership is taken out of the smart
    // pointer first. It keeps the first k columns; for m <= n it returns at once. The caller's
    // pointers are set only after this, so a failure leaves them unchanged.
    meml_matrix* q = ownedProduct.release();
    try {
        meml_matrix_resize_f(&q, m, k);
    } catch (...) {
        meml_matrix_free(q);
        throw;
    }
    *Q = q;
    *R = upper.release();
    return 0;
}

// ---- Text ----

void meml_matrix_print(const meml_matrix* M) {
    switch (M->type) {
    case MEML_CS: csml_print(csOf(M)); break;
    case MEML_SMATRIX: ssml_ls_print(listOf(M)); break;
    case MEML_DENSE: sdml_print(denseOf(M)); break;
    default: fail("Matrix-Type not implemented right now!\n");
    }
}

meml_matrix* meml_matrix_read(unsigned type, int rows, int cols, const char* path) {
    constexpr int kLineBuffer = 100000;
    if (rows < 0 || cols < 0) {
        message("meml_matrix_read: A matrix cannot have %d times %d elements!\n", rows, cols);
        return nullptr;
    }
    std::unique_ptr<std::FILE, decltype(&std::fclose)> in(openRegularFile(path, "r"), &std::fclose);
    if (!in) {
        message("Could not open %s for reading!\n", path);
        return nullptr;
    }
    std::vector<char> line(kLineBuffer);
    // Every line is read and checked before the matrix is made.
    std::vector<double> values;
    for (int i = 0; i < rows; ++i) {
        if (!std::fgets(line.data(), kLineBuffer, in.get())) {
            message("meml_matrix_read: %s has only %d of the %d lines!\n", path, i, rows);
            return nullptr;
        }
        const std::size_t length = std::strlen(line.data());
        // A full buffer without a final newline is taken as a cut line. Going on would read its
        // remainder as the next row and shift all rows after it.
        if (length == std::size_t(kLineBuffer - 1) && line[length - 1] != '\n' &&
            !std::feof(in.get())) {
            message("meml_matrix_read: Line %d of %s is longer than %d characters!\n", i + 1, path,
                    kLineBuffer - 1);
            return nullptr;
        }
        const char* cursor = line.data();
        for (int j = 0; j < cols; ++j) {
            char* end = nullptr;
            // strtod skips leading white space and stops at the end of the buffer, so a row cannot
            // borrow numbers from the next line. No progress means no number was found.
            const double x = std::strtod(cursor, &end);
            if (end == cursor) {
                message("meml_matrix_read: Line %d of %s holds fewer than %d numbers!\n", i + 1,
                        path, cols);
                return nullptr;
            }
            values.push_back(x);
            cursor = end;
            // One comma is accepted after the blanks: "1.5 , 2 3" gives 1.5, 2 and 3. In "1,,2"
            // the second comma remains and ends the row as too short. Text after the last needed
            // number is ignored.
            while (*cursor == ' ' || *cursor == '\t')
                ++cursor;
            if (*cursor == ',')
                ++cursor;
        }
    }
    fem::MatrixPtr M(meml_matrix_new(type, rows, cols));
    // A null from the constructor is handed on to the caller, not thrown as checked would do.
    if (!M)
        return nullptr;
    // The values were collected row by row, so element (i,j) is at i * cols + j; with cols = 3,
    // element (2,1) is values[7].
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            meml_matrix_element_set_f(M.get(), i, j,
                                      values[std::size_t(i) * std::size_t(cols) + std::size_t(j)]);
    return M.release();
}
