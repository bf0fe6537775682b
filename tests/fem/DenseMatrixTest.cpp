/*
 * Checks the dense matrix, whose elements lie column after column, through products worked out by
 * hand, refused positions and shapes, an allocation too large to make, and the printed form.
 * Refusals come in two manners, and the tests pin down which call uses which: some return a status
 * of 1 or a null pointer, others raise an error that expectFemError catches.
 */
#include "FemTestSupport.h"

#include "fem/DenseMatrix.h"
#include "fem/Matrix.h"

#include <memory>

using femtest::entries;
using femtest::expectFemError;
using femtest::vec;

namespace {

struct DenseRelease {
    void operator()(sdml_matrix* D) const { sdml_free(D); }
};
using DensePtr = std::unique_ptr<sdml_matrix, DenseRelease>;

// Takes the values row by row, as a matrix is written, and lets sdml_element_set place them: in a
// 2x3 matrix element (1, 0) is table[3]. The table must hold at least rows * cols values, as
// nothing checks its length.
DensePtr fromTable(int rows, int cols, std::vector<double> table) {
    DensePtr D(sdml_new(rows, cols));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            sdml_element_set(D.get(), i, j, table[std::size_t(i * cols + j)]);
    return D;
}

}  // namespace

TEST(DenseMatrix, ColumnMajorProducts) {
    DensePtr A = fromTable(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(A->data[1], 4.0);  // (1, 0) at 1 + 0 * rows
    fem::VectorPtr y(sdml_vector_mul(A.get(), vec({1, 0, -1}).get()));
    EXPECT_EQ(entries(y.get()), (std::vector<double>{-2, -2}));
    auto z = vec({0, 0, 0});
    sdml_transposed_vector_mul_f(A.get(), vec({1, 1}).get(), z.get());
    EXPECT_EQ(entries(z.get()), (std::vector<double>{5, 7, 9}));

    DensePtr B = fromTable(3, 2, {1, 0, 0, 1, 1, 1});
    DensePtr P(sdml_ndnd_mul(A.get(), B.get()));
    // The product is [[4, 5], [10, 11]]; read by columns that is 4, 10, 5, 11.
    EXPECT_EQ(std::vector<double>(P->data, P->data + 4), (std::vector<double>{4, 10, 5, 11}));
    // Computes 2AB - P with P equal to AB, so P must come out unchanged; dropping either factor
    // would show.
    sdml_ndnd_mul_f(2.0, A.get(), B.get(), -1.0, P.get());
    EXPECT_EQ(std::vector<double>(P->data, P->data + 4), (std::vector<double>{4, 10, 5, 11}));
    sdml_ndnd_add_f(P.get(), P.get());
    EXPECT_EQ(sdml_element_get(P.get(), 1, 1), 22);
    // Adds the outer product of the two vectors to A: element (1, 2) becomes 6 + 2 * 1 = 8.
    EXPECT_EQ(sdml_rang_one_update_f(1.0, vec({1, 2}).get(), vec({1, 0, 1}).get(), A.get()), 0);
    EXPECT_EQ(sdml_element_get(A.get(), 1, 2), 8);
    EXPECT_EQ(sdml_rang_one_update_f(1.0, vec({1}).get(), vec({1, 0, 1}).get(), A.get()), 1);
}

TEST(DenseMatrix, RefusesPositionsAndShapes) {
    DensePtr D(sdml_new(2, 2));
    // A negative index used to be mirrored onto (1, 0); it is refused now.
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(sdml_element_set(D.get(), -1, 0, 5.0), 1); }),
              "(x,y) are out of range");
    EXPECT_EQ(sdml_element_add(D.get(), 0, -1, 5.0), 1);
    EXPECT_EQ(sdml_element_set(D.get(), 2, 0, 5.0), 1);
    // The refused writes must have left every element as it was.
    EXPECT_EQ(std::vector<double>(D->data, D->data + 4), (std::vector<double>{0, 0, 0, 0}));
    expectFemError([&] { sdml_element_get(D.get(), 0, 2); }, "(x,y) are out of range");

    DensePtr A(sdml_new(2, 3));
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(sdml_vector_mul(A.get(), vec({1, 2}).get()), nullptr); }),
              "Error : Inner matrix dimension must agree!\n");
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(sdml_ndnd_mul(A.get(), A.get()), nullptr); }),
              "Error : Inner matrix dimension must agree!\n");
    expectFemError([&] { sdml_ndnd_mul_f(1.0, A.get(), A.get(), 0.0, D.get()); },
                   "Error : Inner matrix dimension must agree!\n");
    DensePtr At(sdml_new(3, 2));
    // The inner dimensions agree this time; the 2x3 target is what does not fit the 2x2 product.
    expectFemError([&] { sdml_ndnd_mul_f(1.0, A.get(), At.get(), 0.0, A.get()); },
                   "Error : Inner matrix dimension must agree!\n");
    expectFemError([&] { sdml_ndnd_add_f(A.get(), D.get()); },
                   "Error in sdml_ndnd_add_f : matrix dimension must agree!\n");
}

TEST(DenseMatrix, ExhaustedMemoryThrows) {
#ifdef TARVIX_SANITIZED
    GTEST_SKIP() << "AddressSanitizer ends the process on an allocation that cannot be made";
#endif
    // The element count does not fit in a 32-bit int, so the size has to be computed in a wider
    // type for the request to be as large as meant.
    const int huge = 1 << 20;  // 2^40 doubles
    EXPECT_THROW(sdml_new(huge, huge), std::bad_alloc);
    EXPECT_THROW(meml_matrix_new(MEML_DENSE, huge, huge), std::bad_alloc);
}

TEST(DenseMatrix, Printing) {
    DensePtr D = fromTable(2, 2, {1, -2, 0.5, 4});
    testing::internal::CaptureStdout();
    // Rows are printed as rows despite the storage by columns, and a positive number has a space
    // where the minus sign would stand.
    sdml_print(D.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[\n 1.00e+00 -2.00e+00  ;\n 5.00e-01  4.00e+00  ;\n]\n\n");
}
