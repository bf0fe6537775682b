/*
 * Exercises the matrix handle of fem/Matrix.h through its free functions, for dense and sparse
 * storage alike. Tests build a matrix, change it, and compare table(), the values row by row, with
 * a list worked out by hand; looping over kTypes holds the listed storage kinds to the same
 * results. Bad input is refused in two ways that the tests keep apart: some calls raise an error
 * that expectFemError checks, others write a message to stderr and return a null pointer or 1.
 * After several refusals the matrix is compared again, because a refused call has to leave the
 * values alone.
 */
#include "FemTestSupport.h"

#include "fem/Matrix.h"

using femtest::entries;
using femtest::table;
using femtest::expectFemError;
using femtest::ivec;
using femtest::vec;

namespace {

constexpr unsigned kTypes[] = {MEML_DENSE, MEML_DENSE_ELEMENTWISE, MEML_SMATRIX, MEML_CS};


// Element (i, j) sits at index 4 * i + j, so the 5 at index 9 is element (2, 1). The empty row and
// the zeros between values make the sparse kinds handle positions they may not store.
const std::vector<double> kSample = {1, 0, 2, 0, 0, 0, 0, 0, -4, 5, 0, 6};  // 3 x 4, row 1 empty

}  // namespace

TEST(Matrix, UnknownTypeGivesNoMatrix) {
    meml_matrix* M = nullptr;
    // The text is compared byte for byte. \xF6 is one byte, and the escape ends there because the
    // following g is not a hex digit; a letter from a to f would have been read as part of it.
    EXPECT_EQ(femtest::stderrOf([&] { M = meml_matrix_new(5, 2, 2); }),
              "Unbekannter Matrixtyp. Initalisierung nicht m\xF6glich!\n");
    EXPECT_EQ(M, nullptr);

    // A handle of an unknown type: reads are refused, the other dispatches do nothing.
    meml_matrix forged{nullptr, 7, 2, 2, 'n'};
    expectFemError([&] { meml_matrix_element_get_f(&forged, 0, 0); },
                   "Error in meml_matrix_element_get_f : ill-defined matrix type!\n");
    expectFemError([&] { meml_matrix_element_get(&forged, 0, 0); },
                   "It seems, that the type of the matrix could not be determinated. In funktion "
                   "meml_matrix_element_get .\n");
    // The forged handle has a null storage pointer, so a dispatch that fell through to one of the
    // real storage kinds would work on null. There is no result to compare here: returning
    // normally is what the call must do.
    meml_matrix_element_add_f(&forged, 0, 0, 1.0);
    EXPECT_EQ(meml_matrix_convert(MEML_CS, &forged), nullptr);

    // This is a warning and not a refusal: the matrix is created all the same, and the temporary
    // MatrixPtr takes it over so that it is released at the end of the expression.
    EXPECT_EQ(femtest::stderrOf([] { fem::MatrixPtr(meml_matrix_new_ones(MEML_SMATRIX, 1, 1)); }),
              "\n Warning in meml_matrix_new_ones: You are filling a sparse matrix with 'ones'.In "
              "most cases this is a realy bad idea.Think about choosing a dense matrix format!\n\n");
}

// Runs all sixteen pairs of source and target kind, including conversion to the same kind. The
// source is built afresh for each outer pass and shared by the four conversions, so a conversion
// that altered it would also upset the later ones.
TEST(Matrix, ConversionsKeepEveryElement) {
    for (unsigned from : kTypes) {
        fem::MatrixPtr M(meml_matrix_new_from_array(from, 3, 4, kSample.data()));
        // An assertion, because a wrongly built source would make each comparison below fail
        // without saying anything about conversion.
        ASSERT_EQ(table(M.get()), kSample) << from;
        for (unsigned to : kTypes) {
            fem::MatrixPtr N(meml_matrix_convert(to, M.get()));
            ASSERT_NE(N, nullptr);
            EXPECT_EQ(N->type, to);
            // The column count comes before the row count in the argument list. With 3 rows and 4
            // columns a swap of the two shows up, which a square matrix would hide.
            int cols = 0, rows = 0;
            unsigned type = 99;
            meml_matrix_dimension_get(N.get(), &cols, &rows, &type);
            EXPECT_EQ(rows, 3);
            EXPECT_EQ(cols, 4);
            EXPECT_EQ(type, to);
            EXPECT_EQ(table(N.get()), kSample) << from << " -> " << to;
        }
        // The temporary handle lives until the end of the full expression, so the pointer from
        // get() is still valid while table() reads it.
        EXPECT_EQ(table(fem::MatrixPtr(meml_matrix_copy(M.get())).get()), kSample);
        EXPECT_EQ(table(M.get()), kSample);
    }
}

TEST(Matrix, SparseConversionsAndStoredZeros) {
    // An S-Matrix whose row 1 holds nothing becomes a CS row with the single entry (1, 1) = 0.
    fem::MatrixPtr S(meml_matrix_new(MEML_SMATRIX, 3, 3));
    meml_matrix_element_set(S.get(), 0, 2, 1.0);
    meml_matrix_element_set(S.get(), 2, 2, 2.0);
    fem::MatrixPtr C(meml_matrix_convert(MEML_CS, S.get()));
    // Reads the compressed rows directly, since table() shows a stored zero and an absent element
    // alike. Row i occupies the positions from row_start[i] up to, but not including, row_start[i
    // + 1].
    const auto* cs = static_cast<const csml_matrix*>(C->storage);
    EXPECT_EQ(cs->row_start[2] - cs->row_start[1], 1);
    EXPECT_EQ(cs->col_index[cs->row_start[1]], 1);
    EXPECT_EQ(C->option, 0);

    // CS -> S-Matrix -> CS: non-zero values survive; stored off-diagonal zeros make no nodes.
    meml_matrix_element_set(C.get(), 1, 0, 4.0);
    // The position is given 4 first so that the zero replaces a value already in the row, leaving
    // a stored zero off the diagonal.
    meml_matrix_element_set(C.get(), 1, 0, 0.0);
    fem::MatrixPtr back(meml_matrix_convert(MEML_SMATRIX, C.get()));
    // Four nodes fit the values at (0, 2) and (2, 2) plus the zero diagonal positions (0, 0) and
    // (1, 1). A node for the stored zero at (1, 0) would make five.
    EXPECT_EQ(static_cast<const ssml_ls_matrix*>(back->storage)->count, 4);
    fem::MatrixPtr again(meml_matrix_convert(MEML_CS, back.get()));
    EXPECT_EQ(table(again.get()), table(S.get()));
}

// Set, add and scale act on one element in turn, (4 + 1) * 2 = 10, which would differ if the last
// two were exchanged. The refused writes that follow must not disturb it.
TEST(Matrix, RangeTestedElementAccess) {
    for (unsigned type : kTypes) {
        fem::MatrixPtr M(meml_matrix_new(type, 3, 3));
        meml_matrix_element_set(M.get(), 2, 2, 4.0);
        meml_matrix_element_add(M.get(), 2, 2, 1.0);
        meml_matrix_element_scale(M.get(), 2, 2, 2.0);
        EXPECT_EQ(meml_matrix_element_get(M.get(), 2, 2), 10.0);
        // Each index is tried one past the end and below zero while the other stays valid, so both
        // bounds of both indices are covered.
        for (auto [i, j] : {std::pair{3, 0}, std::pair{0, 3}, std::pair{-1, 0}, std::pair{0, -2}}) {
            const std::string message = "The element (" + std::to_string(i) + "," +
                                        std::to_string(j) +
                                        ") does not exist in this matrix.The matrix dimension is "
                                        "3 times 3 .\n";
            expectFemError([&] { meml_matrix_element_set(M.get(), i, j, 1.0); }, message);
            expectFemError([&] { meml_matrix_element_get(M.get(), i, j); }, message);
        }
        EXPECT_EQ(table(M.get()), (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0, 10}));
    }
}

// An identity row becomes zero except for a 1 on the diagonal, and the other rows keep their
// values in that column. Clearing the column is a separate call, so code that wants both has to
// make both.
TEST(Matrix, IdentityRowLeavesColumnsAlone) {
    for (unsigned type : kTypes) {
        fem::MatrixPtr M(meml_matrix_new_ones(type, 3, 3));
        meml_matrix_row_set_eye(M.get(), 1);
        EXPECT_EQ(table(M.get()), (std::vector<double>{1, 1, 1, 0, 1, 0, 1, 1, 1})) << type;
        // Column 2 turns into 0, 0, 1. Element (1, 2) was already cleared by the row step, so (0,
        // 2) is the one value that changes.
        meml_matrix_col_set_eye(M.get(), 2);
        EXPECT_EQ(table(M.get()), (std::vector<double>{1, 1, 0, 0, 1, 0, 1, 1, 1})) << type;
        // Each storage refuses an index outside the matrix with its own message.
        const std::string outside =
            "The element (3,3) does not exist in this matrix.The matrix dimension is 3 times 3 .\n";
        // MEML_SMATRIX reports the bad row or column number, whereas the other kinds report the
        // missing diagonal element (3,3).
        const bool list = type == MEML_SMATRIX;
        expectFemError([&] { meml_matrix_row_set_eye(M.get(), 3); },
                       list ? "error in ssml_ls_row_get. row to big. A has only 3 rows not 3 rows.\n"
                            : outside);
        expectFemError([&] { meml_matrix_col_set_eye(M.get(), 3); },
                       list ? "error in ssml_ls_col_get. col to big. A has only 3 cols not 3 cols.\n"
                            : outside);
    }
    // A row without a diagonal position is refused before any of it is cleared.
    fem::MatrixPtr tall(meml_matrix_new_ones(MEML_SMATRIX, 3, 2));
    // Row 2 exists in a matrix of 3 rows and 2 columns, but (2, 2) does not, so a check of the row
    // number alone would let this through.
    expectFemError([&] { meml_matrix_row_set_eye(tall.get(), 2); },
                   "(2,2) is out of range. The dimension of the Matrix is 3 times 2!\n");
    EXPECT_EQ(table(tall.get()), std::vector<double>(6, 1.0));
}

TEST(Matrix, ConstructorsFromValues) {
    fem::MatrixPtr eye(meml_matrix_new_eye(MEML_CS, 2, 3));
    EXPECT_EQ(table(eye.get()), (std::vector<double>{1, 0, 0, 0, 1, 0}));
    // The vector made by vec() is gone at the end of this statement, so the matrix must hold its
    // own copies of the values for the reads below.
    fem::MatrixPtr diag(meml_matrix_new_diag(MEML_SMATRIX, vec({2, 3}).get()));
    EXPECT_EQ(table(diag.get()), (std::vector<double>{2, 0, 0, 3}));
    EXPECT_EQ(entries(fem::VectorPtr(meml_matrix_diag_get(diag.get())).get()),
              (std::vector<double>{2, 3}));

    // The arguments are row numbers, column numbers and values. The size follows from the largest
    // indices: rows up to 2 and columns up to 1 give 3 times 2, with row 1 left empty.
    fem::MatrixPtr T(meml_matrix_new_triplets(ivec({0, 2}).get(), ivec({1, 1}).get(),
                                              vec({4, 5}).get()));
    EXPECT_EQ(T->type, MEML_CS);
    EXPECT_EQ(table(T.get()), (std::vector<double>{0, 4, 0, 0, 0, 5}));
    // Entries for the same position are added up: (1, 0) is given as 2 and as 3 and ends as 5.
    fem::MatrixPtr summed(meml_matrix_new_triplets(ivec({1, 1}).get(), ivec({0, 0}).get(),
                                                   vec({2, 3}).get()));
    EXPECT_EQ(table(summed.get()), (std::vector<double>{0, 5}));
    // Lists of unequal length yield a null pointer, unlike a negative index, which raises an
    // error.
    EXPECT_EQ(meml_matrix_new_triplets(ivec({1}).get(), ivec({0, 0}).get(), vec({2, 3}).get()),
              nullptr);
    expectFemError(
        [&] {
            fem::MatrixPtr(meml_matrix_new_triplets(ivec({1, -1}).get(), ivec({0, 0}).get(),
                                                    vec({2, 3}).get()));
        },
        "The element (-1,0) does not exist in this matrix.The matrix dimension is 2 times 1 .\n");
}

// Both ways of reading and writing whole rows and columns, then their refusals. The getters raise
// an error, while the setters print to stderr and return 1, so the two need different checks.
TEST(Matrix, RowsAndColumns) {
    for (unsigned type : kTypes) {
        fem::MatrixPtr M(meml_matrix_new_from_array(type, 3, 4, kSample.data()));
        fem::VectorPtr row(meml_matrix_row_new(M.get(), 2));
        EXPECT_EQ(entries(row.get()), (std::vector<double>{-4, 5, 0, 6}));
        fem::VectorPtr col(meml_matrix_col_new(M.get(), 2));
        EXPECT_EQ(entries(col.get()), (std::vector<double>{2, 0, 0}));
        EXPECT_EQ(meml_matrix_row_set(M.get(), vec({9, 8, 7, 6}).get(), 1), 0);
        // The order shows in element (1, 0), which the row step set to 9 and the column step then
        // turns into 1. It also replaces the -4 in row 2.
        EXPECT_EQ(meml_matrix_col_set(M.get(), vec({1, 1, 1}).get(), 0), 0);
        EXPECT_EQ(table(M.get()), (std::vector<double>{1, 0, 2, 0, 1, 8, 7, 6, 1, 5, 0, 6}));

        // The vector has the right length of 4, so the row number is the one thing wrong. Likewise
        // the length case below uses a valid row with a vector of 3.
        expectFemError([&] { meml_matrix_row_get(M.get(), row.get(), 3); },
                       "Error in meml_matrix_row_get: row is out of range!\n");
        expectFemError([&] { meml_matrix_col_get(M.get(), col.get(), -1); },
                       "Error in meml_matrix_col_get: row is out of range!\n");
        expectFemError([&] { meml_matrix_row_get(M.get(), col.get(), 0); },
                       "Error in meml_matrix_row_get: dimension of vector and matrix must agree!\n");
        EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(meml_matrix_row_set(M.get(), col.get(), 0), 1); }),
                  "Error in meml_matrix_row_set : dimension of vector and matrix must agree!\n");
        EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(meml_matrix_col_set(M.get(), col.get(), 4), 1); }),
                  "Error in meml_matrix_col_set : col is out of range!\n");
    }
}

TEST(Matrix, PartCopy) {
    for (unsigned type : kTypes) {
        fem::MatrixPtr src(meml_matrix_new_from_array(type, 3, 4, kSample.data()));
        // The target column is tested against the destination: a block may land in columns the
        // source does not have.
        fem::MatrixPtr wide(meml_matrix_new_ones(MEML_DENSE, 2, 7));
        // The corners are inclusive: rows 1 to 2 and columns 1 to 2 hold 0, 0, 5, 0 and land in
        // columns 4 and 5 of the target. The zeros replace ones there, so they have to be copied
        // too.
        EXPECT_EQ(meml_matrix_part_copy(src.get(), 1, 1, 2, 2, wide.get(), 0, 4), 0);
        EXPECT_EQ(table(wide.get()),
                  (std::vector<double>{1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 5, 0, 1}))
            << type;

        const std::vector<double> before = table(wide.get());
        const std::string range =
            "Error in meml_matrix_part_copy: One of the coordiantes is out of range!\n";
        EXPECT_EQ(femtest::stderrOf([&] {
                      EXPECT_EQ(meml_matrix_part_copy(src.get(), 0, 0, 1, 1, wide.get(), 0, 7), 1);
                  }),
                  range);
        EXPECT_EQ(femtest::stderrOf([&] {
                      EXPECT_EQ(meml_matrix_part_copy(src.get(), 0, -1, 1, 1, wide.get(), 0, 0), 1);
                  }),
                  range);
        EXPECT_EQ(femtest::stderrOf([&] {
                      // The first corner lies in row 2 and the second in row 1. Both are inside
                      // the source, so the order of the corners is what fails.
                      EXPECT_EQ(meml_matrix_part_copy(src.get(), 2, 0, 1, 1, wide.get(), 0, 0), 1);
                  }),
                  "Error in meml_matrix_part_copy: (xm1,ym1) must be the upper left corner of a "
                  "rectangle and (xm2,ym2) the lower right!\n");
        EXPECT_EQ(femtest::stderrOf([&] {
                      // Rows 0 to 2 make a block three rows high for a target with two rows,
                      // although the starting position itself is valid.
                      EXPECT_EQ(meml_matrix_part_copy(src.get(), 0, 0, 2, 0, wide.get(), 0, 0), 1);
                  }),
                  "Error in meml_matrix_part_copy: Matrix is got big enought to store the new "
                  "elements!\n");
        EXPECT_EQ(table(wide.get()), before);
    }
}
