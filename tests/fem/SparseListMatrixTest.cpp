/*
 * Checks a sparse matrix made of linked nodes, in which head nodes hold the diagonal and further
 * nodes are created by nonzero stores. The matrices are mostly filled element by element or from a
 * dense table, then read back in two ways. toTable reads by position, where a stored zero and an
 * absent element look the same; the listings and the node counts tell the two apart. Checks on
 * structure therefore need the listings or counts, while checks on arithmetic can use the table.
 */
#include "FemTestSupport.h"
#include "TestSupport.h"

#include "fem/SparseListMatrix.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

using femtest::entries;
using femtest::expectFemError;
using femtest::vec;

namespace {

struct ListRelease {
    void operator()(ssml_ls_matrix* S) const { ssml_ls_free(S); }
};
using ListPtr = std::unique_ptr<ssml_ls_matrix, ListRelease>;

struct Listing {
    std::vector<int> indexes;
    std::vector<double> values;
};

Listing rowListing(const ssml_ls_matrix* S, int i) {
    // The call allocates both arrays and leaves them to the caller, so they are copied into the
    // listing before being freed.
    double* values = nullptr;
    int* columns = nullptr;
    int n = -1;
    EXPECT_EQ(ssml_ls_row_get(S, i, &values, &columns, &n), 0);
    Listing listing{std::vector<int>(columns, columns + n), std::vector<double>(values, values + n)};
    std::free(values);
    std::free(columns);
    return listing;
}

Listing colListing(const ssml_ls_matrix* S, int j) {
    double* values = nullptr;
    int* rows = nullptr;
    int n = -1;
    EXPECT_EQ(ssml_ls_col_get(S, j, &values, &rows, &n), 0);
    Listing listing{std::vector<int>(rows, rows + n), std::vector<double>(values, values + n)};
    std::free(values);
    std::free(rows);
    return listing;
}

// A small S-Matrix from a dense row-major table, zeros left out.
ListPtr fromTable(int rows, int cols, std::vector<double> table) {
    ListPtr S(ssml_ls_new(rows, cols));
    // Storing 0.0 creates no node, so the table can be passed in full. Going row by row also gives
    // each column its rows in ascending order.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            ssml_ls_element_set(S.get(), i, j, table[std::size_t(i * cols + j)]);
    return S;
}

std::vector<double> toTable(const ssml_ls_matrix* S) {
    std::vector<double> table;
    for (int i = 0; i < S->rows; ++i)
        for (int j = 0; j < S->cols; ++j)
            table.push_back(ssml_ls_element_get(S, i, j));
    return table;
}

}  // namespace

TEST(SparseListMatrix, NewMatrixHoldsOnlyItsHeads) {
    ListPtr S(ssml_ls_new(3, 2));
    // The 3 x 2 matrix starts with three heads, which are included in count and in the row and
    // column counts. Their value 0.0 keeps them out of the listings.
    EXPECT_EQ(S->heads_count, 3);
    EXPECT_EQ(S->count, 3);
    EXPECT_EQ(std::vector<int>(S->row_counts, S->row_counts + 3), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(std::vector<int>(S->col_counts, S->col_counts + 2), (std::vector<int>{1, 1}));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(rowListing(S.get(), i).indexes.empty());
}

TEST(SparseListMatrix, RowsAscendColumnsKeepCreationOrder) {
    ListPtr S(ssml_ls_new(3, 3));
    ssml_ls_element_set(S.get(), 0, 2, 5);
    ssml_ls_element_set(S.get(), 0, 1, 7);
    // Three heads and two new nodes make 5; row 0 has its head and both nodes, hence 3 below.
    EXPECT_EQ(S->count, 5);
    EXPECT_EQ(S->row_counts[0], 3);
    EXPECT_EQ(rowListing(S.get(), 0).indexes, (std::vector<int>{1, 2}));
    EXPECT_EQ(colListing(S.get(), 1).indexes, (std::vector<int>{0}));
    EXPECT_EQ(colListing(S.get(), 2).indexes, (std::vector<int>{0}));

    ssml_ls_element_set(S.get(), 2, 0, 1);
    ssml_ls_element_set(S.get(), 1, 0, 2);
    // Row 2 was set before row 1, and the column list keeps that order instead of sorting.
    EXPECT_EQ(colListing(S.get(), 0).indexes, (std::vector<int>{2, 1}));
    EXPECT_EQ(colListing(S.get(), 0).values, (std::vector<double>{1, 2}));

    // The diagonal comes first in a listing, unless it is exactly 0.0.
    ssml_ls_element_set(S.get(), 1, 1, 2.5);
    ssml_ls_element_set(S.get(), 1, 2, 3);
    const Listing row1 = rowListing(S.get(), 1);
    EXPECT_EQ(row1.indexes, (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(row1.values, (std::vector<double>{2.5, 2, 3}));
    EXPECT_EQ(ssml_ls_element_add(S.get(), 1, 1, 0.5), 1);
    EXPECT_EQ(ssml_ls_element_get(S.get(), 1, 1), 3.0);
}

TEST(SparseListMatrix, ZeroStoresNeverCreateButKeepNodes) {
    ListPtr S(ssml_ls_new(3, 3));
    ssml_ls_element_set(S.get(), 0, 1, 0.0);
    // The result is 1 although nothing is stored, so it does not tell whether a node was created.
    EXPECT_EQ(ssml_ls_element_add(S.get(), 0, 2, 0.0), 1);
    EXPECT_EQ(S->count, 3);

    ssml_ls_element_set(S.get(), 0, 1, 4.0);
    ssml_ls_element_set(S.get(), 0, 1, 0.0);
    EXPECT_EQ(S->count, 4);
    // A zero written over an existing off-diagonal element stays in the listing, unlike a diagonal
    // of 0.0.
    const Listing row0 = rowListing(S.get(), 0);
    EXPECT_EQ(row0.indexes, (std::vector<int>{1}));
    EXPECT_EQ(row0.values, (std::vector<double>{0.0}));

    ssml_ls_element_scale(S.get(), 0, 2, 3.0);  // no node, nothing to scale
    EXPECT_EQ(S->count, 4);
}

TEST(SparseListMatrix, IdentityRowsAndColumnsKeepStoredZeros) {
    // Six nonzeros off the diagonal and three heads make 9 nodes, a number that has to last
    // through all three identity calls.
    ListPtr S = fromTable(3, 3, {0, 1, 2, 3, 0, 4, 5, 6, 0});
    ssml_ls_row_set_eye(S.get(), 0);
    EXPECT_EQ(toTable(S.get()), (std::vector<double>{1, 0, 0, 3, 0, 4, 5, 6, 0}));
    // Setting the identity writes zeros and unlinks nothing, so row 0 keeps its head and the nodes
    // in columns 1 and 2.
    EXPECT_EQ(S->row_counts[0], 3);
    EXPECT_EQ(rowListing(S.get(), 0).indexes, (std::vector<int>{0, 1, 2}));

    ssml_ls_col_set_eye(S.get(), 1);
    EXPECT_EQ(toTable(S.get()), (std::vector<double>{1, 0, 0, 3, 1, 4, 5, 0, 0}));

    ssml_ls_set_eye(S.get(), 2.0);
    EXPECT_EQ(toTable(S.get()), (std::vector<double>{2, 0, 0, 0, 2, 0, 0, 0, 2}));
    EXPECT_EQ(S->count, 9);  // every former node stays as a stored zero
}

TEST(SparseListMatrix, ProductsAndSums) {
    ListPtr A = fromTable(2, 3, {1, 0, 2, 0, 3, -1});
    ListPtr B = fromTable(3, 2, {4, 0, 1, 1, 0, 2});
    auto x = vec({1, 2, 3});
    fem::VectorPtr y(ssml_ls_vector_mul(A.get(), x.get()));
    EXPECT_EQ(entries(y.get()), (std::vector<double>{7, 3}));
    // The 9s show that the result replaces the content of z and is not added to it: the last entry
    // is 1 · 2 + 2 · (-1) = 0.
    auto z = vec({9, 9, 9});
    ssml_ls_transposed_vector_mul_f(A.get(), fem::VectorPtr(vec({1, 2})).get(), z.get());
    EXPECT_EQ(entries(z.get()), (std::vector<double>{1, 6, 0}));

    ListPtr P(ssml_lsls_mul(A.get(), B.get()));
    EXPECT_EQ(toTable(P.get()), (std::vector<double>{4, 4, 3, 1}));
    ListPtr C = fromTable(2, 3, {0, 1, -2, 1, 0, 0});
    ListPtr sum(ssml_lsls_add(A.get(), C.get()));
    EXPECT_EQ(toTable(sum.get()), (std::vector<double>{1, 1, 0, 1, 3, -1}));
    // The result goes into the second operand, so C changes here; sum had to be formed from the
    // old C first.
    ssml_lsls_add_f(A.get(), C.get());
    EXPECT_EQ(toTable(C.get()), toTable(sum.get()));

    // A is 2 x 3, so A times A would pair three columns with two rows.
    expectFemError([&] { ListPtr(ssml_lsls_mul(A.get(), A.get())); },
                   "ssml_lsls_mul: Matrix dimesion must agree!\n");
    expectFemError([&] { ssml_lsls_add_f(A.get(), B.get()); },
                   "ssml_lsls_mul: Matrix dimesion must agree!\n");
    expectFemError([&] { fem::VectorPtr(ssml_ls_vector_mul(A.get(), fem::VectorPtr(vec({1})).get())); },
                   "ssml_ls_vector_mul: Matrix dimesion must agree!\n");
}

TEST(SparseListMatrix, RefusesPositionsOutsideTheMatrix) {
    ListPtr S(ssml_ls_new(2, 2));
    expectFemError([&] { ssml_ls_element_get(S.get(), 2, 0); },
                   "(2,0) is out of range. The dimension of the Matrix is 2 times 2!\n");
    expectFemError([&] { ssml_ls_element_set(S.get(), 0, -1, 1.0); },
                   "(0,-1) is out of range. The dimension of the Matrix is 2 times 2!\n");
    expectFemError([&] { ssml_ls_element_add(S.get(), -1, 0, 1.0); },
                   "(-1,0) is out of range. The dimension of the Matrix is 2 times 2!\n");
    expectFemError([&] { rowListing(S.get(), 2); },
                   "error in ssml_ls_row_get. row to big. A has only 2 rows not 2 rows.\n");
    expectFemError([&] { colListing(S.get(), 3); },
                   "error in ssml_ls_col_get. col to big. A has only 2 cols not 3 cols.\n");
    // Just the two heads: the refused writes left no node behind.
    EXPECT_EQ(S->count, 2);
}

TEST(SparseListMatrix, WritesEveryElement) {
    ListPtr S = fromTable(2, 2, {1.5, 0, 0, -2});
    const std::string path = tarvix_test::scratchDir() + "/s.txt";
    EXPECT_EQ(ssml_ls_write(S.get(), path.c_str()), 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Nonzeros get 14 decimals and an absent element is a plain 0. A separator follows each
    // element, the last one in a row too.
    EXPECT_EQ(text.str(), "1.50000000000000 , 0 , \n0 , -2.00000000000000 , \n");
}
