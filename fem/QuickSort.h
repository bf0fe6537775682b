// Internal: the library's one quicksort, shared by the vector sorts and the compressed-row
// conversion.  The steps, the 200 threshold and the comparisons are fixed: the mesh numbers its
// edges in the order in which this sort leaves equal keys.
#pragma once

namespace fem::detail {

template <typename Key>
void quicksortWithCompanion(int* perm, Key* keys, int first, int last) {
    auto swapAt = [&](int a, int b) {
        const Key key = keys[a];
        keys[a] = keys[b];
        keys[b] = key;
        const int companion = perm[a];
        perm[a] = perm[b];
        perm[b] = companion;
    };
    // Ranges of 202 keys or more are partitioned around the median of three; the left part
    // recurses, the right part loops.
    while (last - first > 200) {
        const int mid = first + (last - first) / 2;
        if (keys[first] > keys[mid])
            swapAt(first, mid);
        if (keys[first] > keys[last])
            swapAt(first, last);
        else if (keys[last] > keys[mid])
            swapAt(last, mid);
        int i = first - 1;
        int j = last;
        for (;;) {
            const Key pivot = keys[last];
            do
                ++i;
            while (keys[i] < pivot);
            while (pivot < keys[j - 1])
                --j;
            if (i >= j - 1)
                break;
            swapAt(i, j - 1);
            --j;
        }
        swapAt(i, last);
        quicksortWithCompanion(perm, keys, first, i - 1);
        first = i + 1;
    }
    // Insertion sort: shift while the taken key is strictly smaller.
    for (int k = first + 1; k <= last; ++k) {
        const Key key = keys[k];
        const int companion = perm[k];
        int gap = k;
        while (gap > first && key < keys[gap - 1]) {
            keys[gap] = keys[gap - 1];
            perm[gap] = perm[gap - 1];
            --gap;
        }
        keys[gap] = key;
        perm[gap] = companion;
    }
}

}  // namespace fem::detail
