// Order statistics on small integer arrays: fixed compare-exchange networks and selection.
#pragma once

namespace lumaweld {

int median5(int* a);   // 3rd smallest of 5; reorders a
int median9(int* a);   // 5th smallest of 9; reorders a
int median25(int* a);  // 13th smallest of 25; reorders a
// Column forms of the three: out[i] is the median of src[0][i], ..., src[n - 1][i] for
// 0 <= i < count (n = 5, 9, 25); reads only those values.
void median5_rows(const int* const* src, int count, int* out);
void median9_rows(const int* const* src, int count, int* out);
void median25_rows(const int* const* src, int count, int* out);
// The value that would stand at position k (0-based) if a[0..n) were sorted ascending.
// May reorder a (it stays a permutation of the values).
int kth_smallest(int* a, int n, int k);
// The lower of the two middle values (the middle one for odd n >= 1); may reorder a.
inline int lower_median(int* a, int n) { return kth_smallest(a, n, (n - 1) / 2); }

}  // namespace lumaweld
