#include "fem/DirectSolvers.h"

#include "fem/Failure.h"
#include "fem/Holders.h"

#include <cblas.h>
#include <cstdlib>
#include <lapack.h>
#include <mutex>
#include <suitesparse/umfpack.h>
#include <vector>

using fem::detail::fail;
using fem::detail::message;

namespace {

struct UmfpackObjects {
    void* symbolic = nullptr;
    void* numeric = nullptr;
    ~UmfpackObjects() {
        if (symbolic)
            umfpack_di_free_symbolic(&symbolic);
        if (numeric)
            umfpack_di_free_numeric(&numeric);
    }
};

// UMFPACK's dense updates are small and many: threaded BLAS gains nothing on them and, when
// other work keeps the cores busy, loses badly (a 10^5-point Laplace solve on 8 cores under
// load: 0.4 s with one thread, 0.43 s with four, 0.85 to 2.5 s with eight).  Nor is the
// count put back after a solve: OpenBLAS's idle threads spin a while after every change of
// their count (6 % of all processor time while the retimer solved meshes on two threads),
// and a count put back while another thread solves gives that solve every thread again.  So
// every solve leaves BLAS on the calling thread alone for the whole process (the count is set
// by one thread at a time); the library's other BLAS and LAPACK calls are vector operations
// and dense solves of small systems, which gain nothing from threads either.
void useOneBlasThread() {
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    if (openblas_get_num_threads() != 1)
        openblas_set_num_threads(1);
}

}  // namespace

meml_vector* disl_umfpack(const meml_matrix* A, const meml_vector* b) {
    meml_vector* x = nullptr;
    disl_umfpack_many(A, &b, &x, 1);
    return x;
}

void disl_umfpack_many(const meml_matrix* A, const meml_vector* const* b, meml_vector** x, int count) {
    for (int i = 0; i < count; ++i)
        x[i] = nullptr;
    int cols = 0, rows = 0;
    meml_matrix_dimension_get(A, &cols, &rows, nullptr);
    if (A->rows != A->cols || rows != cols) {
        message("disl_umfpack: Matrix not symmertic!\n");
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (b[i]->count < rows) {
            message("disl_umfpack: The right side has %d entries, the matrix %d rows!\n", b[i]->count,
                    rows);
            return;
        }
    }

    fem::MatrixPtr converted;
    const meml_matrix* working = A;
    if (A->type != MEML_CS) {
        converted.reset(meml_matrix_convert(MEML_CS, A));
        if (!converted) {
            message("disl_umfpack: The matrix could not be converted!\n");
            return;
        }
        working = converted.get();
    }
    const auto* cs = static_cast<const csml_matrix*>(working->storage);
    std::vector<fem::VectorPtr> solutions;
    for (int i = 0; i < count; ++i)
        solutions.emplace_back(vecl_new(cols));
    auto hand = [&] {
        for (int i = 0; i < count; ++i)
            x[i] = solutions[size_t(i)].release();
    };
    if (rows == 0)
        return hand();

    // UMFPACK reads the compressed rows as compressed columns, that is the transpose of A;
    // solving the transposed system therefore solves A x = b.
    useOneBlasThread();
    UmfpackObjects objects;
    double info[UMFPACK_INFO];
    int status = umfpack_di_symbolic(rows, cols, cs->row_start, cs->col_index, cs->values,
                                     &objects.symbolic, nullptr, info);
    if (status != UMFPACK_OK) {
        message("disl_umfpack: umfpack_di_symbolic failed with status %d!\n", status);
        return;
    }
    status = umfpack_di_numeric(cs->row_start, cs->col_index, cs->values, objects.symbolic,
                                &objects.numeric, nullptr, info);
    if (status == UMFPACK_WARNING_singular_matrix) {
        message("disl_umfpack: Matrix is singular!\n");
        return;
    }
    if (status != UMFPACK_OK) {
        message("disl_umfpack: umfpack_di_numeric failed with status %d!\n", status);
        return;
    }
    umfpack_di_free_symbolic(&objects.symbolic);
    objects.symbolic = nullptr;
    for (int i = 0; i < count; ++i) {
        status = umfpack_di_solve(UMFPACK_At, cs->row_start, cs->col_index, cs->values,
                                  solutions[size_t(i)]->data, b[i]->data, objects.numeric, nullptr, info);
        if (status != UMFPACK_OK) {
            message("disl_umfpack: umfpack_di_solve failed with status %d!\n", status);
            return;
        }
    }
    hand();
}

meml_vector* disl_dgesv(const meml_matrix* A, const meml_vector* b) {
    int cols = 0, rows = 0;
    meml_matrix_dimension_get(A, &cols, &rows, nullptr);
    if (cols != rows || b->count != rows)
        return nullptr;
    fem::VectorPtr x(vecl_new(b->count));
    if (rows == 0)
        return x.release();
    cblas_dcopy(b->count, b->data, 1, x->data, 1);
    fem::MatrixPtr D(meml_matrix_convert(MEML_DENSE, A));
    if (!D)
        return nullptr;
    std::unique_ptr<int, decltype(&std::free)> pivots(fem::detail::zeroed<int>(std::size_t(rows)),
                                                      &std::free);
    int n = rows, rhs = 1, lda = rows, ldb = rows, info = 0;
    LAPACK_dgesv(&n, &rhs, static_cast<sdml_matrix*>(D->storage)->data, &lda, pivots.get(),
                 x->data, &ldb, &info);
    if (info != 0) {
        message("disl_dgesv: Matrix is singular!\n");
        return nullptr;
    }
    return x.release();
}

meml_vector* disl_back_substitution(const meml_matrix* U, const meml_vector* b) {
    int cols = 0, rows = 0;
    meml_matrix_dimension_get(U, &cols, &rows, nullptr);
    fem::VectorPtr x(vecl_new(cols));
    disl_back_substitution_f(U, b, x.get());
    return x.release();
}

void disl_back_substitution_f(const meml_matrix* U, const meml_vector* b, meml_vector* x) {
    int cols = 0, rows = 0;
    meml_matrix_dimension_get(U, &cols, &rows, nullptr);
    const int n = rows < cols ? rows : cols;
    if (n < 1)
        return;
    if (b->count < n || x->count < n)
        fail("disl_back_substitution: Dimension of the vectors does not agree with the matrix!\n");
    for (int k = n - 1; k >= 0; --k) {
        double s = 0.0;
        for (int m = k + 1; m < n; ++m)
            s += meml_matrix_element_get_f(U, k, m) * x->data[m];
        x->data[k] = (b->data[k] - s) / meml_matrix_element_get_f(U, k, k);
    }
}
