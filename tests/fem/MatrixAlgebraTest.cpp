/*
 * Runs the matrix routines over the storage types and compares them with plain row-major arrays,
 * hand-computed values or algebraic identities such as PA = LU and QᵀQ = I. A test usually builds
 * its operands with make, calls a routine and reads the result back through table, which makes the
 * expectations independent of storage. Types 0 to 3 are looped over as numbers, 2 and 3 being the
 * sparse ones. Failures show up in two ways that the tests keep apart: a FEM error caught by
 * expectFemError, or a message on stderr with a null result.
 */
#include "FemTestSupport.h"

#include "fem/MatrixAlgebra.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

using femtest::entries;
using femtest::expectFemError;
using femtest::stderrOf;
using femtest::table;
using femtest::vec;

namespace {

// Row-major reference products and sums of plain arrays.
std::vector<double> product(const std::vector<double>& a, const std::vector<double>& b, int n,
                            int k, int m) {
    // a is n x k, b is k x m and the result n x m. The entries start at zero because the loops add
    // into them.
    std::vector<double> p(std::size_t(n * m), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j)
            for (int l = 0; l < k; ++l)
                p[std::size_t(i * m + j)] += a[std::size_t(i * k + l)] * b[std::size_t(l * m + j)];
    return p;
}

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected,
                double tolerance = 1e-12) {
    // A fatal assertion leaves only this helper, not the calling test, and keeps the loop from
    // reading past the shorter array.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "entry " << k;
}

// Takes the entries row by row whatever the storage type, so a must hold at least rows · cols
// numbers. The caller owns the matrix.
fem::MatrixPtr make(unsigned type, int rows, int cols, const std::vector<double>& a) {
    return fem::MatrixPtr(meml_matrix_new_from_array(type, rows, cols, a.data()));
}

std::string temporaryPath(const char* name) {
    return testing::TempDir() + "/fem_matrix_" + name;
}

void writeText(const std::string& path, const std::string& text) {
    // The unnamed stream is closed at the end of the statement, so the text is on file before a
    // reader opens it. An existing file is replaced.
    std::ofstream(path) << text;
}

// A 2 x 3 and a 3 x 2 matrix with zeros, so the sparse forms have gaps.
const std::vector<double> kA = {1, 0, -2, 0, 3, 4};
const std::vector<double> kB = {2, -1, 0, 5, 7, 0};
const std::vector<double> kC = {0.5, 0, 6, -1, 2, 0};  // 2 x 3, for sums

}  // namespace

TEST(MatrixAlgebra, EveryStoragePairAgreesWithDenseReference) {
    // Gives {-12, -1, 28, 15}; the first entry is 1·2 + 0·0 - 2·7.
    const std::vector<double> ab = product(kA, kB, 2, 3, 2);
    std::vector<double> sum(kA.size()), transposeA = {1, 0, 0, 3, -2, 4};
    for (std::size_t k = 0; k < kA.size(); ++k)
        sum[k] = kA[k] + kC[k];
    for (unsigned ta = 0; ta < 4; ++ta) {
        fem::MatrixPtr A = make(ta, 2, 3, kA);
        SCOPED_TRACE("A of type " + std::to_string(ta));
        // The absolute row sums of kA are 3 and 7, the column sums 1, 3 and 6, and the squares add
        // up to 1 + 4 + 9 + 16 = 30.
        EXPECT_DOUBLE_EQ(meml_matrix_norm_inf(A.get()), 7.0);
        EXPECT_DOUBLE_EQ(meml_matrix_norm_1(A.get()), 6.0);
        EXPECT_DOUBLE_EQ(meml_matrix_norm_fro(A.get()), std::sqrt(30.0));
        fem::MatrixPtr T(meml_matrix_transpose(A.get()));
        EXPECT_EQ(T->rows, 3);
        EXPECT_EQ(T->type, ta);
        EXPECT_EQ(table(T.get()), transposeA);
        fem::VectorPtr Ax(meml_matrix_vector_mul(A.get(), vec({1, 2, 3}).get()));
        // The rows give 1·1 - 2·3 = -5 and 3·2 + 4·3 = 18. All values are small integers, so exact
        // comparison is sound here.
        EXPECT_EQ(entries(Ax.get()), (std::vector<double>{-5, 18}));
        fem::VectorPtr ATx(meml_matrix_transposed_vector_mul(A.get(), vec({1, 2}).get()));
        EXPECT_EQ(entries(ATx.get()), (std::vector<double>{1, 6, 6}));
        for (unsigned tb = 0; tb < 4; ++tb) {
            SCOPED_TRACE("B of type " + std::to_string(tb));
            fem::MatrixPtr B = make(tb, 3, 2, kB);
            fem::MatrixPtr P(meml_matrix_mul(A.get(), B.get()));
            const bool bothSparse = ta >= 2 && tb >= 2;
            // A product is dense, type 0, as soon as one factor is not sparse. Two sparse factors
            // give type 3 only if both have it, otherwise type 2.
            EXPECT_EQ(P->type, bothSparse ? (ta == 3 && tb == 3 ? 3u : 2u) : 0u);
            expectNear(table(P.get()), ab);

            fem::MatrixPtr C = make(tb, 2, 3, kC);
            fem::MatrixPtr S(meml_matrix_add(A.get(), C.get()));
            // The sum takes the storage type of the second operand, not of the first.
            EXPECT_EQ(S->type, tb);
            expectNear(table(S.get()), sum);

            // alpha A·B + beta T into a T of type tb.
            meml_matrix* target = make(tb, 2, 2, {1, 1, 1, 1}).release();
            meml_matrix_mul_ff(2.0, A.get(), B.get(), -1.0, &target);
            fem::MatrixPtr owned(target);
            std::vector<double> expected = ab;
            for (double& x : expected)
                x = 2 * x - 1;
            expectNear(table(target), expected);
        }
    }
}

TEST(MatrixAlgebra, ScaleRoundThresholdResizeAndRankOneUpdate) {
    for (unsigned type = 0; type < 4; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        fem::MatrixPtr M = make(type, 2, 3, {2.3, -2.5, 4.0, -0.5, 0.25, 0});
        // A factor of 1 must leave the entries as they are; the check after the doubling covers
        // both calls.
        meml_matrix_scale_f(1.0, M.get());
        meml_matrix_scale_f(2.0, M.get());
        EXPECT_EQ(table(M.get()), (std::vector<double>{4.6, -5, 8, -1, 0.5, 0}));
        meml_matrix_scale_f(0.5, M.get());
        meml_matrix_round_up_f(M.get());  // upward: -2.5 becomes -2, -0.5 becomes -0
        EXPECT_EQ(table(M.get()), (std::vector<double>{3, -2, 4, 0, 1, 0}));
        // Entries smaller than 3 in absolute value become zero, while the 3 equal to the threshold
        // stays.
        meml_matrix_threshold_f(M.get(), 3.0);
        EXPECT_EQ(table(M.get()), (std::vector<double>{3, 0, 4, 0, 0, 0}));

        meml_matrix* R = M.release();
        // Entries keep their row and column, not their place in the array: the 4 at (0, 2) falls
        // outside the new two columns and is lost, and the added third row is zero.
        meml_matrix_resize_f(&R, 3, 2);
        fem::MatrixPtr resized(R);
        EXPECT_EQ(resized->type, type);
        EXPECT_EQ(table(R), (std::vector<double>{3, 0, 0, 0, 0, 0}));

        fem::MatrixPtr U(meml_rang_one_update(2.0, vec({1, 2, 3}).get(), vec({1, -1}).get(), R));
        // Adds 2·x·yᵀ, whose rows are (2, -2), (4, -4) and (6, -6), to R, which has a 3 at (0, 0):
        // hence the 5 in front.
        EXPECT_EQ(table(U.get()), (std::vector<double>{5, -2, 4, -4, 6, -6}));
        meml_matrix_zeros_f(U.get());
        EXPECT_EQ(meml_matrix_norm_fro(U.get()), 0.0);
    }
    fem::MatrixPtr M = make(MEML_CS, 2, 2, {1, 2, 3, 4});
    // One entry against two rows. This and the next three calls have sizes that do not fit the 2 x
    // 2 matrix M and must stop with an error.
    expectFemError([&] { meml_rang_one_update_f(1.0, vec({1}).get(), vec({1, 1}).get(), M.get()); },
                   "Error in meml_rang_one_update_f : dimesion of the vectors and the matrix does "
                   "not agree!\n");
    expectFemError([&] { fem::MatrixPtr(meml_matrix_mul(M.get(), make(0, 3, 1, {1, 2, 3}).get())); },
                   "Error in meml_matrix_mul : matrix dimension must agree!\n");
    // The in-place form reports under the name meml_matrix_add, so the expected text has no _f.
    expectFemError([&] { meml_matrix_add_f(make(0, 2, 3, kA).get(), M.get()); },
                   "Error in meml_matrix_add : matrix dimension must agree!\n");
    expectFemError([&] { fem::VectorPtr(meml_matrix_vector_mul(M.get(), vec({1}).get())); },
                   "meml_matrix_vector_mul : Matrix vector dimesion must agree!\n");
}

TEST(MatrixAlgebra, CompareReportsTheFirstDifferingElement) {
    fem::MatrixPtr A = make(MEML_DENSE, 2, 2, {1, 2, 3, 4});
    fem::MatrixPtr B = make(MEML_CS, 2, 2, {1, 2, 3.5, 4});
    // 1 means equal. Only shape and values count, so the same numbers in another storage type
    // still match.
    EXPECT_EQ(meml_matrix_compare(A.get(), make(MEML_SMATRIX, 2, 2, {1, 2, 3, 4}).get()), 1);
    // A different shape gives 0, even though the entries agree with the first column of A.
    EXPECT_EQ(meml_matrix_compare(A.get(), make(MEML_DENSE, 2, 1, {1, 3}).get()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(meml_matrix_compare(A.get(), B.get()), 0);
    // Row and column in the message count from 0: 3 against 3.5 sits in the second row, first
    // column.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "3.000000e+00 != 3.500000e+00  in (1,0) \n");
}

TEST(MatrixAlgebra, DecompositionsReproduceKnownMatrices) {
    // Singular values of diag(3, -4) padded with a zero row: 4 and 3; rank and 2-norm.
    fem::MatrixPtr D = make(MEML_CS, 3, 2, {3, 0, 0, -4, 0, 0});
    // Singular values are non-negative and come in descending order, so the -4 appears as a
    // leading 4. That largest one is also the 2-norm.
    EXPECT_EQ(entries(fem::VectorPtr(meml_matrix_svd(D.get())).get()),
              (std::vector<double>{4, 3}));
    EXPECT_DOUBLE_EQ(meml_matrix_norm_2(D.get()), 4.0);
    EXPECT_EQ(meml_matrix_rank(make(MEML_DENSE, 2, 2, {0, 0, 0, 0}).get()), 0);
    EXPECT_EQ(meml_matrix_rank(fem::MatrixPtr(meml_matrix_new_eye(MEML_SMATRIX, 2, 2)).get()), 2);

    // Eigenvalues: a symmetric matrix (1, 3) and a rotation (±i).
    fem::VectorPtr wr(vecl_new(2)), wi(vecl_new(2));
    fem::MatrixPtr V(meml_matrix_eig(make(MEML_SMATRIX, 2, 2, {2, 1, 1, 2}).get(), wr.get(), wi.get()));
    // Sorts a copy, since the order of the eigenvalues is not fixed. wr must keep its own order
    // because wr[k] belongs to column k of V.
    std::vector<double> values = entries(wr.get());
    std::sort(values.begin(), values.end());
    expectNear(values, {1, 3});
    expectNear(entries(wi.get()), {0, 0});
    for (int k = 0; k < 2; ++k) {  // each column is an eigenvector of its value
        const double x = meml_matrix_element_get(V.get(), 0, k), y = meml_matrix_element_get(V.get(), 1, k);
        // The two rows of A·v = λ·v for the matrix (2 1; 1 2). For λ = 3, for instance, v is a
        // multiple of (1, 1).
        EXPECT_NEAR(2 * x + y, wr->data[k] * x, 1e-12);
        EXPECT_NEAR(x + 2 * y, wr->data[k] * y, 1e-12);
    }
    meml_matrix_eigenvalues(make(MEML_DENSE, 2, 2, {0, -1, 1, 0}).get(), wr.get(), wi.get());
    expectNear(entries(wr.get()), {0, 0});
    // The characteristic polynomial is λ² + 1. Checking the size of one imaginary part and the sum
    // of both accepts i and -i in either order.
    EXPECT_NEAR(std::fabs(wi->data[0]), 1.0, 1e-12);
    EXPECT_NEAR(wi->data[0] + wi->data[1], 0.0, 1e-12);
    expectFemError([&] { fem::MatrixPtr(meml_matrix_eig(D.get(), wr.get(), wi.get())); },
                   "meml_matrix_eig: Matrix is not square");
}

TEST(MatrixAlgebra, LuGivesPermutationLowerAndUpperFactors) {
    // Pivoting chains rows 0 -> 2 -> 1: P must compose the interchanges.
    const std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    for (unsigned type = 0; type < 4; ++type) {
        fem::MatrixPtr A = make(type, 3, 3, a);
        // The caller supplies both factors in their final size. They differ in storage type on
        // purpose of the check: the routine has to write into either kind.
        fem::MatrixPtr L(meml_matrix_new(MEML_DENSE, 3, 3)), U(meml_matrix_new(MEML_CS, 3, 3));
        fem::MatrixPtr P(meml_matrix_lu(A.get(), L.get(), U.get()));
        ASSERT_TRUE(P);
        EXPECT_EQ(P->type, unsigned(MEML_SMATRIX));
        for (int i = 0; i < 3; ++i) {
            // The unit diagonal and the zeros of the other triangle are compared exactly, because
            // they must be set and not left over from elimination.
            EXPECT_EQ(meml_matrix_element_get(L.get(), i, i), 1.0);
            for (int j = i + 1; j < 3; ++j) {
                EXPECT_EQ(meml_matrix_element_get(L.get(), i, j), 0.0);
                EXPECT_EQ(meml_matrix_element_get(U.get(), j, i), 0.0);
            }
        }
        // P stands on the left, so it permutes rows. Interchanges composed in the wrong order
        // would give a valid permutation that still fails here.
        fem::MatrixPtr PA(meml_matrix_mul(P.get(), A.get())), LU(meml_matrix_mul(L.get(), U.get()));
        expectNear(table(PA.get()), table(LU.get()));
        std::vector<double> rowSums(3, 0.0), colSums(3, 0.0);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                rowSums[std::size_t(i)] += meml_matrix_element_get(P.get(), i, j);
                colSums[std::size_t(j)] += meml_matrix_element_get(P.get(), i, j);
            }
        EXPECT_EQ(rowSums, std::vector<double>(3, 1.0));
        EXPECT_EQ(colSums, std::vector<double>(3, 1.0));
    }
    // A non-square matrix is refused after the message, L and U untouched.
    fem::MatrixPtr L(meml_matrix_new(MEML_DENSE, 2, 2)), U(meml_matrix_new(MEML_DENSE, 2, 2));
    meml_matrix* P = nullptr;
    EXPECT_EQ(stderrOf([&] { P = meml_matrix_lu(make(0, 2, 3, kA).get(), L.get(), U.get()); }),
              "lu: matrix is not quadratic");
    EXPECT_EQ(P, nullptr);
    // Relies on a new matrix starting out as zeros, so any entry written before the refusal would
    // show.
    EXPECT_EQ(table(L.get()), std::vector<double>(4, 0.0));
}

TEST(MatrixAlgebra, QrReproducesTallWideAndSingleRowMatrices) {
    struct Case {
        int rows, cols;
        std::vector<double> a;
    };
    const Case cases[] = {
        {3, 2, {1, 2, 3, 4, 5, 6}},
        {2, 3, {1, 2, 3, 4, 5, 6}},  // wide: R must be 2 x 3
        {1, 3, {2, -1, 4}},          // one row: below the m·n/2 workspace
        {1, 1, {-3}},
        {4, 4, {4, 1, 0, 2, 1, 3, 1, 0, 0, 1, 5, 1, 2, 0, 1, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        fem::MatrixPtr A = make(MEML_CS, c.rows, c.cols, c.a);
        meml_matrix *Q = nullptr, *R = nullptr;
        // Both factors are allocated by the routine and handed back through the pointers. Status 0
        // is asserted before the smart pointers take them over.
        ASSERT_EQ(meml_matrix_qr(A.get(), &Q, &R), 0);
        fem::MatrixPtr ownedQ(Q), ownedR(R);
        // The reduced form: a 3 x 2 matrix gives Q 3 x 2 and R 2 x 2, a 2 x 3 matrix gives Q 2 x 2
        // and R 2 x 3.
        const int k = std::min(c.rows, c.cols);
        EXPECT_EQ(Q->rows, c.rows);
        EXPECT_EQ(Q->cols, k);
        EXPECT_EQ(R->rows, k);
        EXPECT_EQ(R->cols, c.cols);
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < i; ++j)
                EXPECT_EQ(meml_matrix_element_get(R, i, j), 0.0);
        // Only the product and the orthogonality are tested, not single entries, since the signs
        // in Q and R are a matter of convention.
        expectNear(table(fem::MatrixPtr(meml_matrix_mul(Q, R)).get()), c.a);
        fem::MatrixPtr QT(meml_matrix_transpose(Q));
        fem::MatrixPtr I(meml_matrix_new_eye(MEML_DENSE, k, k));
        // QᵀQ is the k x k identity for every shape here; for a tall matrix QQᵀ would not be an
        // identity.
        expectNear(table(fem::MatrixPtr(meml_matrix_mul(QT.get(), Q)).get()), table(I.get()));
    }
}

TEST(MatrixAlgebra, TextWrittenThenReadRoundTrips) {
    // The tolerance below is absolute. Neighbouring doubles near 5e10 lie about 7.6e-6 apart, so
    // within 1e-14 that entry has to come back exactly, while -2.5e-7 is held to about seven
    // digits.
    const std::vector<double> a = {1.0 / 3, 0, -2.5e-7, 4, 5e10, -6};
    const std::string path = temporaryPath("roundtrip.txt");
    fem::MatrixPtr S(meml_matrix_convert(MEML_SMATRIX, make(MEML_DENSE, 2, 3, a).get()));
    // The writer works on the storage itself. The cast is valid only because the matrix was
    // converted to MEML_SMATRIX just before.
    ASSERT_EQ(ssml_ls_write(static_cast<ssml_ls_matrix*>(S->storage), path.c_str()), 0);
    for (unsigned type = 0; type < 4; ++type) {
        fem::MatrixPtr M(meml_matrix_read(type, 2, 3, path.c_str()));
        ASSERT_TRUE(M);
        EXPECT_EQ(M->type, type);
        expectNear(table(M.get()), a, 1e-14);
    }
    // Plain integers without a decimal point must be readable too, not only what the writer
    // produces.
    writeText(path, "1 2\n3 4\n");
    fem::MatrixPtr M(meml_matrix_read(MEML_DENSE, 2, 2, path.c_str()));
    EXPECT_EQ(table(M.get()), (std::vector<double>{1, 2, 3, 4}));
    std::remove(path.c_str());
}

TEST(MatrixAlgebra, ReaderRefusesDamagedFiles) {
    const std::string path = temporaryPath("damaged.txt");
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // One character more than the 99999 the reader accepts. The second line is sound, so only the
    // length can cause the refusal.
    const std::string longLine = std::string(100000, '1') + "\n2 3\n";
    // Lines are counted from 1 in the messages. A word ends the reading of numbers, so "1 x" is
    // reported like a line that is too short.
    const Case cases[] = {
        {"missing line", "1 2\n", "meml_matrix_read: " + path + " has only 1 of the 2 lines!\n"},
        {"short line", "1 2\n3\n", "meml_matrix_read: Line 2 of " + path + " holds fewer than 2 numbers!\n"},
        {"word", "1 x\n3 4\n", "meml_matrix_read: Line 1 of " + path + " holds fewer than 2 numbers!\n"},
        {"long line", longLine, "meml_matrix_read: Line 1 of " + path + " is longer than 99999 characters!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(path, c.text);
        meml_matrix* M = nullptr;
        EXPECT_EQ(stderrOf([&] { M = meml_matrix_read(MEML_CS, 2, 2, path.c_str()); }), c.message);
        EXPECT_EQ(M, nullptr);
    }
    // Removing the file also sets up the last case, where the same path can no longer be opened.
    std::remove(path.c_str());
    meml_matrix* M = nullptr;
    EXPECT_EQ(stderrOf([&] { M = meml_matrix_read(MEML_CS, 2, 2, path.c_str()); }),
              "Could not open " + path + " for reading!\n");
    EXPECT_EQ(M, nullptr);
}

TEST(MatrixAlgebra, PrintOfAnElementwiseDenseMatrixIsRefused) {
    // Creating the matrix must succeed; it is only printing that ends in the error.
    fem::MatrixPtr M(meml_matrix_new(MEML_DENSE_ELEMENTWISE, 1, 1));
    expectFemError([&] { meml_matrix_print(M.get()); }, "Matrix-Type not implemented right now!\n");
}
