/*
 * Exercises the vector routines of the finite element library by calling them on small vectors and
 * comparing entries, return values and exact message texts. Vectors that a routine allocates go
 * straight into fem::VectorPtr or fem::IVectorPtr, which own them from then on, while in-place
 * routines such as the sorts change the vector handed to them. Refused calls are checked through
 * expectFemError or by capturing stderr, usually followed by a look at the data to show that
 * nothing was altered. Tolerance, verbosity and plotting option live in settings shared by all
 * tests, so a test that depends on them calls meml_init first.
 */
#include "FemTestSupport.h"
#include "TestSupport.h"

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

using femtest::entries;
using femtest::expectFemError;
using femtest::ivec;
using femtest::vec;

namespace {

// Returns an empty string when the file cannot be opened, so a missing file shows up as a failed
// text comparison.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The inputs and factors are small whole numbers or 0.5, which doubles hold exactly, so the
// resulting vectors can be compared without a tolerance.
TEST(Vector, ArithmeticResults) {
    auto a = vec({1, -2, 3});
    auto b = vec({4, 5, -6});
    EXPECT_EQ(entries(fem::VectorPtr(vecl_add(a.get(), b.get())).get()),
              (std::vector<double>{5, 3, -3}));
    // The second argument is taken from the first: 1 - 4 = -3, -2 - 5 = -7, 3 + 6 = 9.
    EXPECT_EQ(entries(fem::VectorPtr(meml_vector_sub(a.get(), b.get())).get()),
              (std::vector<double>{-3, -7, 9}));
    EXPECT_EQ(entries(fem::VectorPtr(vecl_scale(-2, a.get())).get()),
              (std::vector<double>{-2, 4, -6}));
    EXPECT_EQ(entries(fem::VectorPtr(meml_vector_abs(a.get())).get()),
              (std::vector<double>{1, 2, 3}));
    EXPECT_DOUBLE_EQ(vecl_dot(a.get(), b.get()), 4 - 10 - 18);
    EXPECT_DOUBLE_EQ(meml_vector_norm_2(fem::VectorPtr(vec({3, 4})).get()), 5);

    meml_vector* w[] = {a.get(), b.get()};
    const double c[] = {0.5, 2};
    // First entry: 0.5 * 1 + 2 * 4 = 8.5; last entry: 0.5 * 3 + 2 * -6 = -10.5.
    EXPECT_EQ(entries(fem::VectorPtr(meml_vector_lincomb(c, w, 2)).get()),
              (std::vector<double>{8.5, 9, -10.5}));

    // The in-place form overwrites its second argument with second minus first, the opposite sign
    // of meml_vector_sub: 4 - 1 = 3. It comes after the other uses of b because b is lost here.
    meml_vector_sub_f(a.get(), b.get());
    EXPECT_EQ(entries(b.get()), (std::vector<double>{3, 7, -9}));
    // The position of the 1 counts from zero.
    EXPECT_EQ(entries(fem::VectorPtr(meml_vector_new_eye(3, 1)).get()),
              (std::vector<double>{0, 1, 0}));
}

// The maximum behaves like a search that starts from 0 at index 0 and moves only to a strictly
// larger entry. All-negative and empty vectors therefore report 0 at index 0, although no entry
// has that value, and of the two equal 3s the first one, index 1, is reported. The infinity norm
// looks at magnitudes instead, so -7 counts as 7.
TEST(Vector, MaximaNeverBelowZero) {
    struct Case {
        std::vector<double> values;
        double max;
        int index;
        double normInf;
    };
    const Case cases[] = {
        {{-3, -1, -2}, 0.0, 0, 3},
        {{-1, 3, 3, 2}, 3.0, 1, 3},
        {{0.5, -7}, 0.5, 0, 7},
        {{}, 0.0, 0, 0},
    };
    for (const Case& c : cases) {
        fem::VectorPtr v(vecl_new(int(c.values.size())));
        std::copy(c.values.begin(), c.values.end(), v->data);
        // Starts at a value that no case expects, which shows that the routine writes the index
        // even for the empty vector.
        int index = -1;
        EXPECT_EQ(meml_vector_max(v.get()), c.max);
        EXPECT_EQ(meml_vector_max_index(v.get(), &index), c.max);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(meml_vector_norm_inf(v.get()), c.normInf);
    }
}

TEST(Vector, CompareUsesStrictTolerance) {
    // The comparison reads its tolerance from the shared settings, so the value is set here and
    // not left to whichever test ran before.
    meml_init(1e-16, 'n', 1);
    auto one = vec({1.0, 2.0});
    auto same = vec({1.0, 2.0});
    // 2^-52, about 2.2e-16, is the gap from 1.0 to the next larger double. It is the smallest
    // upward change of that entry and still exceeds the tolerance of 1e-16.
    auto nudged = vec({1.0 + std::ldexp(1.0, -52), 2.0});
    auto shorter = vec({1.0});
    EXPECT_EQ(meml_vector_compare(one.get(), same.get()), 1);
    EXPECT_EQ(meml_vector_compare(one.get(), nudged.get()), 0);
    // Vectors of different length simply count as unequal; unlike the arithmetic routines, the
    // comparison prints no message.
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(meml_vector_compare(one.get(), shorter.get()), 0); }),
              "");
}

TEST(Vector, InitRefusesUnknownPlottingOptionAfterStoringTheRest) {
    expectFemError([] { meml_init(1e-3, 'x', 0); },
                   "The plotting options of meml are g for gnuplot, f for freepdeplot, b both and n "
                   "for none.\nPlease use one of this options in meml_init.\n\n");
    // Tolerance and verbosity hold the values of the refused call, so a caller that catches the
    // error finds the settings partly changed. Only the plotting option does not take the refused
    // 'x'.
    EXPECT_EQ(meml_settings_get()->tolerance, 1e-3);
    EXPECT_EQ(meml_settings_get()->verbose, 0);
    EXPECT_EQ(meml_settings_get()->plotting, 'n');
    meml_init(1e-16, 'g', 1);
    EXPECT_EQ(meml_settings_get()->plotting, 'g');
    // Puts back the tolerance of 1e-16 and no plotting, because the settings outlive this test.
    meml_init(1e-16, 'n', 1);
}

// Mismatched counts and negative indices used to read or write outside the vectors.
TEST(Vector, RefusesMismatchedCountsAndBadIndices) {
    auto two = vec({1, 2});
    auto three = vec({1, 2, 3});
    expectFemError([&] { fem::VectorPtr(vecl_add(two.get(), three.get())); },
                   "Error : Vector dimension must agree!\n");
    expectFemError([&] { fem::VectorPtr(meml_vector_sub(two.get(), three.get())); },
                   "Error : Vector dimension must agree!\n");
    expectFemError([&] { meml_vector_sub_f(three.get(), two.get()); },
                   "Error : Vector dimension must agree!\n");
    expectFemError([&] { vecl_dot(two.get(), three.get()); },
                   "Error : Inner matrix dimension must agree!\n");
    meml_vector* w[] = {two.get(), three.get()};
    const double c[] = {1, 1};
    expectFemError([&] { fem::VectorPtr(meml_vector_lincomb(c, w, 2)); },
                   "Error : Vector dimension must agree!\n");
    // With a count of 0 there is no vector from which the result could take its length.
    expectFemError([&] { fem::VectorPtr(meml_vector_lincomb(c, w, 0)); },
                   "meml_vector_lincomb: At least one vector is needed!\n");
    // Index 2 is the first one past a vector of 2 entries; it and the negative index below end in
    // the same message.
    expectFemError([] { fem::VectorPtr(meml_vector_new_eye(2, 2)); },
                   "\n Warning in meml_vector_new_eye: Vector dimension is to small for that "
                   "action!\n\n");
    expectFemError([] { fem::VectorPtr(meml_vector_new_eye(2, -1)); },
                   "\n Warning in meml_vector_new_eye: Vector dimension is to small for that "
                   "action!\n\n");

    // Element access outside the vector: message, nothing written.
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_TRUE(std::isnan(vecl_element_get(two.get(), 2))); }),
              "2 is bigger than the dimension of the vector! Returning NaN.\n");
    // A refused write returns 1, and its message, unlike that of the read, has no line break at
    // the end.
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(vecl_element_set(two.get(), 2, 9), 1); }),
              "2 is bigger than the dimension of the vector!");
    // Three refused calls share one capture. Only the read ends its message with a line break, so
    // the texts of the two writes run together in the expected string.
    EXPECT_EQ(femtest::stderrOf([&] {
                  EXPECT_TRUE(std::isnan(vecl_element_get(two.get(), -1)));
                  EXPECT_EQ(vecl_element_set(two.get(), -1, 9), 1);
                  EXPECT_EQ(vecl_element_add(two.get(), -2, 9), 1);
              }),
              "-1 is not an index of the vector! Returning NaN.\n"
              "-1 is not an index of the vector!-2 is not an index of the vector!");
    // Covers every refused call above, including the in-place subtraction that had this vector as
    // its destination.
    EXPECT_EQ(entries(two.get()), (std::vector<double>{1, 2}));
    auto ints = ivec({4, 5});
    // The integer setter returns 1 for an index outside the vector and 0 after a write, so only
    // the third call changes an entry.
    EXPECT_EQ(meml_ivector_element_set(ints.get(), -1, 7), 1);
    EXPECT_EQ(meml_ivector_element_set(ints.get(), 2, 7), 1);
    EXPECT_EQ(meml_ivector_element_set(ints.get(), 1, 7), 0);
    EXPECT_EQ(entries(ints.get()), (std::vector<int>{4, 7}));
}

// 201 keys (last - first = 200) are sorted by insertion alone, which keeps equal keys in
// place; 202 keys are partitioned once around the median of three first.
TEST(VectorSort, ThresholdBetweenInsertionAndPartition) {
    fem::IVectorPtr keys201(meml_ivector_new(201));
    for (int i = 0; i < 201; ++i)
        keys201->data[i] = 5;
    // Both bounds are inclusive. Insertion moves no equal keys, so the permutation stays the
    // identity.
    fem::IVectorPtr perm201(meml_ivector_sort(keys201.get(), 0, 200));
    for (int i = 0; i < 201; ++i)
        ASSERT_EQ(perm201->data[i], i);

    fem::IVectorPtr keys202(meml_ivector_new(202));
    for (int i = 0; i < 202; ++i)
        keys202->data[i] = 5;
    fem::IVectorPtr perm202(meml_ivector_sort(keys202.get(), 0, 201));
    // The partition swaps (0,200), (1,199), ..., (99,101), stops at i = 100 and puts the pivot
    // (position 201) there.
    std::vector<int> expected;
    // Positions 0 to 99 receive the old positions 200 down to 101, the pivot's 201 lands at
    // position 100, and 99 down to 0 follow. Old position 100 goes last because it changed places
    // with the pivot. Both remaining parts are short enough for insertion, which leaves their
    // equal keys in this order.
    for (int k = 200; k >= 101; --k)
        expected.push_back(k);
    expected.push_back(201);
    for (int k = 99; k >= 0; --k)
        expected.push_back(k);
    expected.push_back(100);
    EXPECT_EQ(entries(perm202.get()), expected);

    // Doubles take the same steps.
    fem::VectorPtr dkeys(vecl_new(202));
    for (int i = 0; i < 202; ++i)
        dkeys->data[i] = 0.25;
    fem::IVectorPtr dperm(meml_vector_sort_all(dkeys.get()));
    EXPECT_EQ(entries(dperm.get()), expected);
}

TEST(VectorSort, SortsAndCarriesThePermutation) {
    std::mt19937 random(7);
    // The sizes cover a single key, a short insertion sort, both sides of the threshold, and a
    // range that has to be partitioned repeatedly.
    for (int n : {1, 5, 201, 202, 5000}) {
        fem::IVectorPtr keys(meml_ivector_new(n));
        for (int i = 0; i < n; ++i)
            keys->data[i] = int(random() % 50);  // many equal keys
        // The sort works in place, so the permutation can only be checked against a copy taken
        // beforehand.
        fem::IVectorPtr original(meml_ivector_copy(keys.get()));
        fem::IVectorPtr perm(meml_ivector_sort(keys.get(), 0, n - 1));
        std::vector<int> seen(std::size_t(n), 0);
        for (int i = 0; i < n; ++i) {
            if (i > 0) {
                ASSERT_LE(keys->data[i - 1], keys->data[i]) << n;
            }
            // The permutation names, for each sorted place, the position the key came from, not
            // the place it went to.
            ASSERT_EQ(keys->data[i], original->data[perm->data[i]]) << n;
            ++seen[std::size_t(perm->data[i])];
        }
        // Every old position must occur exactly once. With many equal keys the check above would
        // also accept a permutation that names one position twice and leaves out another.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);

        fem::VectorPtr dkeys(vecl_new(n));
        for (int i = 0; i < n; ++i)
            dkeys->data[i] = std::uniform_real_distribution<double>(-1, 1)(random);
        // Scaling by 1.0 serves as a copy of the unsorted values.
        fem::VectorPtr doriginal(vecl_scale(1.0, dkeys.get()));
        fem::IVectorPtr dperm(meml_vector_sort_all(dkeys.get()));
        for (int i = 0; i < n; ++i) {
            if (i > 0) {
                ASSERT_LE(dkeys->data[i - 1], dkeys->data[i]);
            }
            ASSERT_EQ(dkeys->data[i], doriginal->data[dperm->data[i]]);
        }
    }
}

TEST(VectorSort, SubRangeLeavesTheRestAlone) {
    auto keys = ivec({9, 8, 7, 3, 1, 2, 0});
    fem::IVectorPtr perm(meml_ivector_sort(keys.get(), 2, 5));
    EXPECT_EQ(entries(keys.get()), (std::vector<int>{9, 8, 1, 2, 3, 7, 0}));
    // The range 2..5 holds 7, 3, 1, 2. Its permutation uses positions in the whole vector, not
    // offsets from 2: key 1 came from 4, key 2 from 5, key 3 from 3 and key 7 from 2. Entries
    // outside the range name themselves.
    EXPECT_EQ(entries(perm.get()), (std::vector<int>{0, 1, 4, 5, 3, 2, 6}));

    auto dkeys = vec({9, 8, 7, 3, 1, 2, 0});
    fem::IVectorPtr dperm(meml_vector_sort(dkeys.get(), 2, 5));
    EXPECT_EQ(entries(dkeys.get()), (std::vector<double>{9, 8, 1, 2, 3, 7, 0}));
    // Here the entries outside the range are 0 instead of their own position, so the permutation
    // of a partial sort of doubles may only be used inside the range.
    EXPECT_EQ(entries(dperm.get()), (std::vector<int>{0, 0, 4, 5, 3, 2, 0}));

    // The last index is inclusive, so 7 is already one past the 7 entries.
    expectFemError([&] { fem::IVectorPtr(meml_ivector_sort(keys.get(), 3, 7)); },
                   "meml_ivector_sort: The range 3..7 lies outside the vector of 7 entries!\n");
    expectFemError([&] { fem::IVectorPtr(meml_vector_sort(dkeys.get(), -1, 2)); },
                   "meml_vector_sort: The range -1..2 lies outside the vector of 7 entries!\n");
}

TEST(VectorText, PrintFormats) {
    auto v = vec({1, -2.5});
    testing::internal::CaptureStdout();
    vecl_print(v.get());
    meml_ivector_print(fem::IVectorPtr(ivec({3, -4})).get());
    // The two printers differ in spacing: the one for doubles leaves an additional blank before
    // the closing bracket.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ 1.00e+00 -2.50e+00  ]\n[ 3 -4 ]\n");
}

TEST(VectorText, WriteAndReadColumns) {
    const std::string dir = tarvix_test::scratchDir();
    const std::string single = dir + "/v.txt";
    EXPECT_EQ(vecl_write(fem::VectorPtr(vec({1, 2})).get(), single.c_str()), 0);
    // This writer puts the whole vector on one line with 17 decimals, whereas the column writer
    // below gives each entry a line and 12 decimals.
    EXPECT_EQ(readText(single), "1.00000000000000000 , 2.00000000000000000\n");

    const std::string columns = dir + "/columns.txt";
    auto x = vec({0.5, -1, 3});
    auto y = vec({2, 4, 8});
    EXPECT_EQ(meml_vector_write_columns(columns.c_str(), 2, x.get(), y.get()), 0);
    EXPECT_EQ(readText(columns),
              "0.500000000000 2.000000000000\n-1.000000000000 4.000000000000\n"
              "3.000000000000 8.000000000000\n");
    // One entry longer than the file has lines; the last 9 must survive the read.
    auto rx = vec({9, 9, 9, 9});
    auto ry = vec({9, 9, 9});
    EXPECT_EQ(meml_vector_read_columns(columns.c_str(), 2, rx.get(), ry.get()), 0);
    EXPECT_EQ(entries(rx.get()), (std::vector<double>{0.5, -1, 3, 9}));
    EXPECT_EQ(entries(ry.get()), (std::vector<double>{2, 4, 8}));
    // Writing no columns reports success and leaves the file alone, since the next check still
    // finds 3 lines in it.
    EXPECT_EQ(meml_vector_write_columns(columns.c_str(), 0), 0);

    // A vector too short for the file's lines is refused before anything is written into it.
    auto shortVector = vec({7, 7});
    expectFemError([&] { meml_vector_read_columns(columns.c_str(), 2, rx.get(), shortVector.get()); },
                   "meml_vector_read_columns: " + columns +
                       " has 3 lines, more than a vector of 2 entries holds!\n");
    EXPECT_EQ(entries(shortVector.get()), (std::vector<double>{7, 7}));
    expectFemError([&] { meml_vector_read_columns((dir + "/none").c_str(), 1, rx.get()); },
                   "Could not open " + dir + "/none for reading!\n");
    expectFemError([&] { meml_vector_write_columns(columns.c_str(), 2, x.get(), shortVector.get()); },
                   "meml_vector_write_columns: Every vector needs 3 entries!\n");

    // A folder that does not exist: the message, status 1, and no file.
    const std::string missing = dir + "/no/such/file";
    // Unlike a failed open for reading, this is reported by the return value, which the caller has
    // to check.
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(vecl_write(x.get(), missing.c_str()), 1); }),
              "The File " + missing + " could not been open for wirting ");
}
