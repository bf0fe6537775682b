/*
 * Keeps a sparse matrix as nodes threaded through a row list and a column list, and does its
 * arithmetic by walking them. Writes by index pass through one routine, store, which changes a
 * stored value or threads in a new node and updates the counts. Reads of a whole row or column go
 * through listing, which copies values and indexes into fresh arrays sized by those counts, so a
 * count that lagged behind its list would overrun them. The products, sums and identity operations
 * are built on these copies.
 */
#include "fem/SparseListMatrix.h"

#include "fem/Failure.h"

#include <cstdlib>
#include <new>

using fem::detail::fail;
using fem::detail::message;

namespace {

void requireElement(const ssml_ls_matrix* S, int i, int j) {
    if (i < 0 || j < 0 || i >= S->rows || j >= S->cols)
        fail("(%d,%d) is out of range. The dimension of the Matrix is %d times %d!\n", i, j,
             S->rows, S->cols);
}

void requireSameShape(const ssml_ls_matrix* A, const ssml_ls_matrix* B) {
    if (A->rows != B->rows || A->cols != B->cols)
        fail("ssml_lsls_mul: Matrix dimesion must agree!\n");
}

void requireRow(const ssml_ls_matrix* S, int i) {
    if (i < 0 || i >= S->rows)
        fail("error in ssml_ls_row_get. row to big. A has only %d rows not %d rows.\n", S->rows, i);
}

void requireCol(const ssml_ls_matrix* S, int j) {
    if (j < 0 || j >= S->cols)
        fail("error in ssml_ls_col_get. col to big. A has only %d cols not %d cols.\n", S->cols, j);
}

enum class Store { Set, Add };

// The shared walk of set and add: the diagonal lives in its head; off the diagonal the row
// list is walked to the column, and a missing node is created for a non-zero x only (exact
// comparison: a NaN counts as non-zero).
void store(ssml_ls_matrix* S, int i, int j, double x, Store mode) {
    requireElement(S, i, j);
    if (i == j) {
        if (mode == Store::Set)
            S->heads[i].value = x;
        else
            S->heads[i].value += x;
        return;
    }
    // Holding the address of the link, not the node, lets an insertion at the front work like one
    // in the middle. With columns 1 and 4 stored, writing column 3 stops at the link inside node
    // 1; the new node then points to node 4 and node 1 to the new node.
    ssml_ls_element** link = &S->heads[i].next_in_row;
    while (*link && (*link)->col < j)
        link = &(*link)->next_in_row;
    if (*link && (*link)->col == j) {
        if (mode == Store::Set)
            (*link)->value = x;
        else
            (*link)->value += x;
        return;
    }
    if (x == 0.0)
        return;
    // The allocation can throw, so it comes before any change to the row list or the counts.
    ssml_ls_element* node = ssml_ls_element_new(S, i, j, x);
    node->next_in_row = *link;
    *link = node;
    S->count += 1;
    S->col_counts[j] += 1;
    S->row_counts[i] += 1;
}

// A listing: the head first unless it is exactly 0.0, then `count - 1` list nodes.
template <typename Next, typename Index>
void listing(const ssml_ls_element& head, int count, Next next, Index index, double** values,
             int** indexes, int* n) {
    auto* v = fem::detail::zeroed<double>(std::size_t(count));
    int* k = nullptr;
    try {
        k = fem::detail::zeroed<int>(std::size_t(count));
    } catch (...) {
        // The output pointers are set only at the very end, so a failed allocation leaves the
        // caller's variables untouched and nothing to free.
        std::free(v);
        throw;
    }
    int filled = 0;
    // The arrays have one slot per list node plus one for the head. With a head of 0.0 and two
    // nodes, three slots are made, the last stays unused and *n is 2.
    if (head.value != 0.0) {
        v[filled] = head.value;
        k[filled] = index(head);
        ++filled;
    }
    for (const ssml_ls_element* node = next(head); node; node = next(*node)) {
        v[filled] = node->value;
        k[filled] = index(*node);
        ++filled;
    }
    *values = v;
    *indexes = k;
    *n = filled;
}

// Runs body(value, column) over the listing of row i and releases it.
template <typename Body> void forRow(const ssml_ls_matrix* S, int i, Body body) {
    double* values = nullptr;
    int* columns = nullptr;
    int n = 0;
    // The listing is a copy taken before body runs, so body may change S itself, as
    // ssml_ls_row_set_eye does, without disturbing this loop.
    ssml_ls_row_get(S, i, &values, &columns, &n);
    for (int k = 0; k < n; ++k)
        body(values[k], columns[k]);
    std::free(values);
    std::free(columns);
}

// Column counterpart of forRow. Rows arrive in the order their nodes were created, so body must
// not count on ascending rows.
template <typename Body> void forCol(const ssml_ls_matrix* S, int j, Body body) {
    double* values = nullptr;
    int* rows = nullptr;
    int n = 0;
    ssml_ls_col_get(S, j, &values, &rows, &n);
    for (int k = 0; k < n; ++k)
        body(values[k], rows[k]);
    std::free(values);
    std::free(rows);
}

}  // namespace

ssml_ls_matrix* ssml_ls_new(int rows, int cols) {
    if (rows < 0 || cols < 0)
        fail("ssml_ls_new: A matrix cannot have %d times %d elements!\n", rows, cols);
    // Row lists hang on heads 0..rows-1 and column lists on heads 0..cols-1, so the larger size is
    // needed. A 2 by 3 matrix gets 3 heads; head 2 only anchors column 2, and its value stays 0.0
    // because requireElement refuses (2,2).
    const int heads = rows > cols ? rows : cols;
    auto* S = fem::detail::zeroed<ssml_ls_matrix>(1);
    try {
        S->heads = fem::detail::zeroed<ssml_ls_element>(std::size_t(heads));
        S->col_counts = fem::detail::zeroed<int>(std::size_t(cols));
        S->row_counts = fem::detail::zeroed<int>(std::size_t(rows));
    } catch (const std::bad_alloc&) {
        message("Konnte keinen, bzw. nicht genug Speicher fuer die S-Matrix reservieren\n");
        // row_counts is allocated last and so is never held here. Pointers not yet reached are
        // still null from the zeroed record, which free accepts.
        std::free(S->heads);
        std::free(S->col_counts);
        std::free(S);
        throw;
    }
    for (int k = 0; k < heads; ++k)
        S->heads[k] = ssml_ls_element{0.0, k, k, nullptr, nullptr};
    // Each count starts at 1 for the head, even for a column or row beyond the square part, so it
    // is never smaller than the listing it sizes.
    for (int j = 0; j < cols; ++j)
        S->col_counts[j] = 1;
    for (int i = 0; i < rows; ++i)
        S->row_counts[i] = 1;
    S->rows = rows;
    S->cols = cols;
    S->heads_count = heads;
    S->count = heads;
    return S;
}

int ssml_ls_free(ssml_ls_matrix* S) {
    if (!S)
        return 1;
    // Every linked node sits in one row list and one column list. Walking the row lists alone
    // frees each node once; following the column lists as well would free it twice.
    for (int k = 0; k < S->heads_count; ++k) {
        ssml_ls_element* node = S->heads[k].next_in_row;
        while (node) {
            ssml_ls_element* next = node->next_in_row;
            std::free(node);
            node = next;
        }
    }
    std::free(S->heads);
    std::free(S->col_counts);
    std::free(S->row_counts);
    std::free(S);
    return 1;
}

double ssml_ls_element_get(const ssml_ls_matrix* S, int i, int j) {
    requireElement(S, i, j);
    if (i == j)
        return S->heads[i].value;
    for (const ssml_ls_element* node = S->heads[i].next_in_row; node; node = node->next_in_row) {
        if (node->col == j)
            return node->value;
        // Columns ascend along the row list, so once a larger one appears the element cannot
        // follow.
        if (node->col > j)
            break;
    }
    return 0.0;
}

int ssml_ls_element_set(ssml_ls_matrix* S, int i, int j, double x) {
    store(S, i, j, x, Store::Set);
    return 0;
}

int ssml_ls_element_add(ssml_ls_matrix* S, int i, int j, double x) {
    store(S, i, j, x, Store::Add);
    return 1;
}

int ssml_ls_element_scale(ssml_ls_matrix* S, int i, int j, double x) {
    // A missing element reads as 0.0, so a finite x creates no node. An infinite or NaN x gives
    // NaN, which store treats as non-zero and stores.
    return ssml_ls_element_set(S, i, j, x * ssml_ls_element_get(S, i, j));
}

// Neither index is checked here; store validates both before calling. Finding the end of the
// column list takes a walk over its whole length, so each insertion costs more as the column
// fills.
ssml_ls_element* ssml_ls_element_new(ssml_ls_matrix* S, int i, int j, double value) {
    auto* node = static_cast<ssml_ls_element*>(std::malloc(sizeof(ssml_ls_element)));
    if (!node) {
        message("Konnte keinen, bzw. nicht genug Speicher fuer ein Element der S-Matrix "
                "reservieren\n");
        throw std::bad_alloc();
    }
    *node = ssml_ls_element{value, j, i, nullptr, nullptr};
    ssml_ls_element* last = &S->heads[j];
    while (last->next_in_col)
        last = last->next_in_col;
    last->next_in_col = node;
    return node;
}

int ssml_ls_row_get(const ssml_ls_matrix* S, int i, double** values, int** columns, int* n) {
    requireRow(S, i);
    listing(
        S->heads[i], S->row_counts[i], [](const ssml_ls_element& e) { return e.next_in_row; },
        [](const ssml_ls_element& e) { return e.col; }, values, columns, n);
    return 0;
}

int ssml_ls_col_get(const ssml_ls_matrix* S, int j, double** values, int** rows, int* n) {
    requireCol(S, j);
    listing(
        S->heads[j], S->col_counts[j], [](const ssml_ls_element& e) { return e.next_in_col; },
        [](const ssml_ls_element& e) { return e.row; }, values, rows, n);
    return 0;
}

// Both refuse an index outside the square part before anything is changed.
void ssml_ls_row_set_eye(ssml_ls_matrix* S, int i) {
    requireRow(S, i);
    requireElement(S, i, i);
    // Zeros go only to elements that the listing returned, so no node is created and the counts
    // keep their values. The diagonal may be cleared here too, which is why the 1.0 is written
    // afterwards.
    forRow(S, i, [&](double, int column) { ssml_ls_element_set(S, i, column, 0.0); });
    ssml_ls_element_set(S, i, i, 1.0);
}

void ssml_ls_col_set_eye(ssml_ls_matrix* S, int j) {
    requireCol(S, j);
    requireElement(S, j, j);
    forCol(S, j, [&](double, int row) { ssml_ls_element_set(S, row, j, 0.0); });
    ssml_ls_element_set(S, j, j, 1.0);
}

void ssml_ls_set_eye(ssml_ls_matrix* S, double x) {
    for (int i = 0; i < S->rows; ++i) {
        ssml_ls_row_set_eye(S, i);
        // Replaces the 1.0 that ssml_ls_row_set_eye has just put on the diagonal.
        ssml_ls_element_set(S, i, i, x);
    }
}

meml_vector* ssml_ls_vector_mul(const ssml_ls_matrix* S, const meml_vector* x) {
    if (x->count != S->cols)
        fail("ssml_ls_vector_mul: Matrix dimesion must agree!\n");
    meml_vector* y = nullptr;
    try {
        y = vecl_new(S->rows);
    } catch (const std::bad_alloc&) {
        message("Konnte keinen, bzw. nicht genug Speicher den Result-Vector reserviert werden\n");
        throw;
    }
    ssml_ls_vector_mul_f(S, x, y);
    return y;
}

// x and y must be different vectors: y is cleared and filled row by row while x is still being
// read.
void ssml_ls_vector_mul_f(const ssml_ls_matrix* S, const meml_vector* x, meml_vector* y) {
    if (x->count != S->cols || y->count != S->rows)
        fail("ssml_ls_vector_mul: Matrix dimesion must agree!\n");
    for (int i = 0; i < S->rows; ++i) {
        y->data[i] = 0.0;
        forRow(S, i, [&](double value, int column) { y->data[i] += x->data[column] * value; });
    }
}

void ssml_ls_transposed_vector_mul_f(const ssml_ls_matrix* S, const meml_vector* x,
                                     meml_vector* y) {
    if (x->count != S->rows || y->count != S->cols)
        fail("ssml_ls_vector_mul: Matrix dimesion must agree!\n");
    for (int j = 0; j < S->cols; ++j)
        y->data[j] = 0.0;
    // Each column listing yields one entry of y, so no transposed matrix is built. If column j
    // holds 2 in row 0 and 3 in row 4, y[j] becomes 2·x[0] + 3·x[4].
    for (int j = 0; j < S->cols; ++j)
        forCol(S, j, [&](double value, int row) { y->data[j] += x->data[row] * value; });
}

ssml_ls_matrix* ssml_lsls_mul(const ssml_ls_matrix* A, const ssml_ls_matrix* B) {
    if (B->rows != A->cols)
        fail("ssml_lsls_mul: Matrix dimesion must agree!\n");
    ssml_ls_matrix* P = ssml_ls_new(A->rows, B->cols);
    try {
        for (int i = 0; i < A->rows; ++i) {
            double* values = nullptr;
            int* columns = nullptr;
            int n = 0;
            ssml_ls_row_get(A, i, &values, &columns, &n);
            for (int j = 0; j < B->cols; ++j) {
                double sum = 0.0;
                // The columns stored in row i of A select the rows of B that matter. With A
                // holding entries in columns 0 and 2, the sum is A(i,0)·B(0,j) + A(i,2)·B(2,j).
                // Each lookup in B walks a row list.
                for (int k = 0; k < n; ++k)
                    sum += values[k] * ssml_ls_element_get(B, columns[k], j);
                // A sum of exactly 0.0 creates no node off the diagonal, so the product stays
                // sparse.
                ssml_ls_element_set(P, i, j, sum);
            }
            std::free(values);
            std::free(columns);
        }
    } catch (...) {
        ssml_ls_free(P);
        throw;
    }
    return P;
}

ssml_ls_matrix* ssml_lsls_add(const ssml_ls_matrix* A, const ssml_ls_matrix* B) {
    requireSameShape(A, B);
    ssml_ls_matrix* sum = ssml_ls_new(A->rows, A->cols);
    try {
        // Stored zeros of A are not carried over, because setting 0.0 where no node exists does
        // nothing. Entries that cancel in the second loop, such as 2 and -2, do remain as stored
        // zeros.
        for (int i = 0; i < A->rows; ++i)
            forRow(A, i, [&](double value, int column) { ssml_ls_element_set(sum, i, column, value); });
        for (int i = 0; i < B->rows; ++i)
            forRow(B, i, [&](double value, int column) { ssml_ls_element_add(sum, i, column, value); });
    } catch (...) {
        ssml_ls_free(sum);
        throw;
    }
    return sum;
}

// A and B may be the same matrix, which doubles it: forRow copies row i before the additions
// change it.
void ssml_lsls_add_f(const ssml_ls_matrix* A, ssml_ls_matrix* B) {
    requireSameShape(A, B);
    for (int i = 0; i < A->rows; ++i)
        forRow(A, i, [&](double value, int column) { ssml_ls_element_add(B, i, column, value); });
}

int ssml_ls_write(const ssml_ls_matrix* S, const char* path) {
    fem::detail::AtomicTextFile out(path);
    if (!out.file()) {
        message("The file %s could not been open for wirting ", path);
        return 1;
    }
    for (int i = 0; i < S->rows; ++i) {
        for (int j = 0; j < S->cols; ++j) {
            const double value = ssml_ls_element_get(S, i, j);
            // Only an exact zero is written as "0"; a value such as 1e-20 prints as
            // 0.00000000000000.
            if (value != 0.0)
                std::fprintf(out.file(), "%.14f , ", value);
            else
                std::fprintf(out.file(), "0 , ");
        }
        std::fprintf(out.file(), "\n");
    }
    // Success is reported only after commit has returned true.
    if (!out.commit()) {
        message("The file %s could not been open for wirting ", path);
        return 1;
    }
    return 0;
}

void ssml_ls_row_print(const ssml_ls_matrix* S, int i) {
    int n = 0;
    forRow(S, i, [&](double value, int column) {
        std::printf("[%ld, %ld] = %Le\t", long(i), long(column), static_cast<long double>(value));
        ++n;
    });
    // A row with an empty listing prints nothing, not even a blank line, whereas ssml_ls_col_print
    // ends its line in either case.
    if (n > 0)
        std::printf("\n");
}

void ssml_ls_print(const ssml_ls_matrix* S) {
    for (int i = 0; i < S->rows; ++i)
        ssml_ls_row_print(S, i);
}

void ssml_ls_col_print(const ssml_ls_matrix* S, int j) {
    forCol(S, j, [&](double value, int row) {
        std::printf("[%ld, %ld] = %1.2Le\t", long(row), long(j), static_cast<long double>(value));
    });
    std::printf("\n");
}

// Searches the list itself because ssml_ls_element_get returns 0.0 for both cases told apart here:
// a stored zero prints as 0.000000, a missing element as 0. A diagonal element has a head and so
// counts as stored.
void ssml_ls_element_print(const ssml_ls_matrix* S, int i, int j) {
    requireElement(S, i, j);
    const ssml_ls_element* found = nullptr;
    if (i == j)
        found = &S->heads[i];
    else
        for (const ssml_ls_element* node = S->heads[i].next_in_row; node; node = node->next_in_row)
            if (node->col == j)
                found = node;
    if (found)
        std::printf("A(%li, %li)= %Lf \n", long(i), long(j), static_cast<long double>(found->value));
    else
        std::printf("A(%li, %li)= 0 \n", long(i), long(j));
}
