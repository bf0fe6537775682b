/*
 * Checks a compressed-row matrix by its raw arrays as well as by its element values: the tests
 * build one directly or from a list matrix, change, convert or multiply it, and compare the result
 * with numbers worked out by hand. The layouts rest on one rule: a row with nothing in it still
 * stores a single zero, on its diagonal or, where the diagonal lies outside the matrix, in column
 * 0. Misfit indices and shapes must fail with an exact message.
 */
#include "FemTestSupport.h"

#include "fem/CompressedRowMatrix.h"

#include <memory>

using femtest::entries;
using femtest::expectFemError;
using femtest::vec;

namespace {

// Ties csml_free to CsPtr, so that a matrix is freed when its pointer leaves scope, by an
// exception too; unique_ptr does not call it for a null pointer.
struct CsRelease {
    void operator()(csml_matrix* M) const { csml_free(M); }
};
using CsPtr = std::unique_ptr<csml_matrix, CsRelease>;

struct ListRelease {
    void operator()(ssml_ls_matrix* S) const { ssml_ls_free(S); }
};
using ListPtr = std::unique_ptr<ssml_ls_matrix, ListRelease>;

struct Layout {
    std::vector<int> rowStart;
    std::vector<int> columns;
    std::vector<double> values;
    // Compares the three vectors exactly, without tolerance, so the tests use values that doubles
    // hold exactly.
    bool operator==(const Layout&) const = default;
};

// Copies the arrays, so a Layout keeps what the matrix held at that moment whatever is inserted
// later. row_start has one entry more than there are rows: row i occupies the positions from
// row_start[i] up to, not including, row_start[i + 1].
Layout layout(const csml_matrix* M) {
    return {std::vector<int>(M->row_start, M->row_start + M->rows + 1),
            std::vector<int>(M->col_index, M->col_index + M->count),
            std::vector<double>(M->values, M->values + M->count)};
}

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Layout.
void PrintTo(const Layout& l, std::ostream* os) {
    *os << "row_start";
    for (int k : l.rowStart) *os << ' ' << k;
    *os << " / columns";
    for (int k : l.columns) *os << ' ' << k;
    *os << " / values";
    for (double v : l.values) *os << ' ' << v;
}

}  // namespace

TEST(CompressedRowMatrix, LayoutsAfterInsertions) {
    CsPtr M(csml_new(3, 2));
    EXPECT_EQ(layout(M.get()), (Layout{{0, 1, 2, 3}, {0, 1, 0}, {0, 0, 0}}));

    // Row 0 held only column 0; the new entry goes behind it and every later row start moves up by
    // one, from 1, 2, 3 to 2, 3, 4.
    csml_element_add_f(M.get(), 0, 1, 4.0);
    EXPECT_EQ(layout(M.get()), (Layout{{0, 2, 3, 4}, {0, 1, 1, 0}, {0, 4, 0, 0}}));
    csml_element_add_f(M.get(), 2, 1, 0.0);  // zero at an unstored position: nothing
    EXPECT_EQ(M->count, 4);

    // Before the first larger column, and after a row's last column.
    csml_element_set(M.get(), 2, 1, 7.0);
    csml_element_set_f(M.get(), 1, 0, -1.0);
    EXPECT_EQ(layout(M.get()), (Layout{{0, 2, 4, 6}, {0, 1, 0, 1, 0, 1}, {0, 4, -1, 0, 0, 7}}));
    EXPECT_EQ(csml_element_get(M.get(), 1, 0), -1.0);
    csml_element_scale_f(M.get(), 0, 1, 0.5);
    EXPECT_EQ(csml_element_get_f(M.get(), 0, 1), 2.0);
}

TEST(CompressedRowMatrix, IdentityRowInsertsTheDiagonal) {
    // Row 1 holds columns 0 and 3 but not its diagonal.
    ListPtr S(ssml_ls_new(4, 4));
    ssml_ls_element_set(S.get(), 1, 0, 2.0);
    ssml_ls_element_set(S.get(), 1, 3, 5.0);
    for (int i : {0, 2, 3})
        ssml_ls_element_set(S.get(), i, i, 1.0);
    CsPtr N(csml_convert_ls_to_cs(S.get()));
    EXPECT_EQ(layout(N.get()), (Layout{{0, 1, 3, 4, 5}, {0, 0, 3, 2, 3}, {1, 2, 5, 1, 1}}));

    // The row keeps its stored columns 0 and 3 with their values set to 0, and the missing
    // diagonal is inserted between them to keep the columns ascending: 0, 3 becomes 0, 1, 3.
    csml_row_set_eye(N.get(), 1);
    EXPECT_EQ(layout(N.get()), (Layout{{0, 1, 4, 5, 6}, {0, 0, 1, 3, 2, 3}, {1, 0, 1, 0, 1, 1}}));

    // Columns 3 and 0 already hold 1 on the diagonal and zeros elsewhere, so neither call may
    // change a value or insert an entry.
    csml_col_set_eye(N.get(), 3);
    EXPECT_EQ(layout(N.get()), (Layout{{0, 1, 4, 5, 6}, {0, 0, 1, 3, 2, 3}, {1, 0, 1, 0, 1, 1}}));
    csml_col_set_eye(N.get(), 0);
    EXPECT_EQ(layout(N.get()).values, (std::vector<double>{1, 0, 1, 0, 1, 1}));

    expectFemError([&] { csml_row_set_eye(N.get(), 4); },
                   "The element (4,4) does not exist in this matrix.The matrix dimension is 4 "
                   "times 4 .\n");
    expectFemError([&] { csml_element_get(N.get(), -1, 0); },
                   "The element (-1,0) does not exist in this matrix.The matrix dimension is 4 "
                   "times 4 .\n");
}

TEST(CompressedRowMatrix, ConversionFromSMatrixSortsRows) {
    // Row 2 is filled in the order 4, 0, 2 on purpose: the conversion has to bring the columns to
    // 0, 2, 4 and carry the values along as 1, 3, 7.
    ListPtr S(ssml_ls_new(6, 6));
    ssml_ls_element_set(S.get(), 2, 4, 7.0);
    ssml_ls_element_set(S.get(), 2, 0, 1.0);
    ssml_ls_element_set(S.get(), 2, 2, 3.0);
    ssml_ls_element_set(S.get(), 4, 5, 9.0);  // zero diagonal and one node: the node only
    ssml_ls_element_set(S.get(), 5, 5, 2.0);
    CsPtr M(csml_convert_ls_to_cs(S.get()));
    // Rows 0, 1 and 3 hold nothing: one stored (i, i) = 0.0 each.
    EXPECT_EQ(layout(M.get()),
              (Layout{{0, 1, 2, 5, 6, 7, 8}, {0, 1, 0, 2, 4, 3, 5, 5}, {0, 0, 1, 3, 7, 0, 9, 2}}));

    ListPtr back(csml_convert_cs_to_ls(M.get()));
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            EXPECT_EQ(ssml_ls_element_get(back.get(), i, j), ssml_ls_element_get(S.get(), i, j));
    EXPECT_EQ(back->count, S->count);  // stored zeros of the CS form make no nodes
}

// An empty row below the square part used to keep its diagonal as its one column, which lies
// outside the matrix: the transposed product then wrote past its result.
TEST(CompressedRowMatrix, ConversionOfATallSMatrixStaysInsideItsColumns) {
    ListPtr S(ssml_ls_new(3, 2));
    ssml_ls_element_set(S.get(), 0, 0, 1.0);
    CsPtr M(csml_convert_ls_to_cs(S.get()));
    EXPECT_EQ(layout(M.get()), (Layout{{0, 1, 2, 3}, {0, 1, 0}, {1, 0, 0}}));
    auto y = vec({7, 7});
    // The 7s in y show that the product overwrites its target. The zero stored at (2, 0) adds 1 *
    // 0 to y[0], which stays 1.
    csml_transposed_vector_mul_f(M.get(), vec({1, 1, 1}).get(), y.get());
    EXPECT_EQ(entries(y.get()), (std::vector<double>{1, 0}));

    ListPtr columnless(ssml_ls_new(2, 0));
    expectFemError([&] { CsPtr(csml_convert_ls_to_cs(columnless.get())); },
                   "csml_convert_ls_to_cs: A compressed-row matrix cannot have 2 times 0 "
                   "elements!\n");
}

TEST(CompressedRowMatrix, ProductsSumsAndTranspose) {
    // A = [[1, 2], [0, 3], [4, 0]]
    CsPtr A(csml_new(3, 2));
    csml_element_set(A.get(), 0, 0, 1);
    csml_element_set(A.get(), 0, 1, 2);
    csml_element_set(A.get(), 1, 1, 3);
    csml_element_set(A.get(), 2, 0, 4);
    fem::VectorPtr y(csml_vector_mul(A.get(), vec({1, -1}).get()));
    EXPECT_EQ(entries(y.get()), (std::vector<double>{-1, -3, 4}));
    auto z = vec({7, 7});
    // With a vector of ones this gives the column sums: 1 + 4 and 2 + 3.
    csml_transposed_vector_mul_f(A.get(), vec({1, 1, 1}).get(), z.get());
    EXPECT_EQ(entries(z.get()), (std::vector<double>{5, 5}));

    CsPtr T(csml_transpose(A.get()));
    CsPtr P(csml_cscs_mul(T.get(), A.get()));  // A^T A = [[17, 2], [2, 13]]
    EXPECT_EQ(csml_element_get(P.get(), 0, 0), 17);
    EXPECT_EQ(csml_element_get(P.get(), 0, 1), 2);
    EXPECT_EQ(csml_element_get(P.get(), 1, 0), 2);
    EXPECT_EQ(csml_element_get(P.get(), 1, 1), 13);
    CsPtr S(csml_cscs_add(A.get(), A.get()));
    CsPtr D(csml_scale(2.0, A.get()));
    // Equal layouts mean the sum merged matching positions instead of storing them twice.
    EXPECT_EQ(layout(S.get()), layout(D.get()));

    const std::string mismatch = "Matrix dimension does not agree with vector dimension.\n";
    // A needs 2 entries on the right and gives 3. The temporary VectorPtr would free the result if
    // the call returned one.
    expectFemError([&] { fem::VectorPtr(csml_vector_mul(A.get(), vec({1, 2, 3}).get())); },
                   mismatch);
    expectFemError([&] { csml_vector_mul_f(A.get(), vec({1, 2}).get(), vec({0, 0}).get()); },
                   mismatch);
    expectFemError([&] { CsPtr(csml_cscs_mul(A.get(), A.get())); }, mismatch);
    // The factors fit here, 2x3 times 3x2, but their product is 2x2 and the target A is 3x2.
    expectFemError([&] { csml_cscs_mul_f(1.0, T.get(), A.get(), A.get()); }, mismatch);
    expectFemError([&] { csml_cscs_add_f(A.get(), T.get()); }, mismatch);
}
