#include "analysis/interlace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/parallel.h"
#include "raw/levels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumaweld {

BayerRowSums measure_bayer_row_sums(ConstView16 frame) {
  const int W = frame.width, H = frame.height;
  BayerRowSums sums;
  if (H > 4) {
    // The sums add 14-bit integers: exact in 64 bits, and exact in a double in any order
    // too (far below 2^53), so row pairs are summed in parallel.
    const int last_row = 1 + 2 * ((H - 5) / 2);
    std::vector<std::int64_t> partial(2 * static_cast<std::size_t>(thread_count()), 0);
    parallel_blocks(0, (last_row - 1) / 2 + 1, 0, [&](int lo, int hi, int worker) {
      std::int64_t A = 0, B = 0;
      for (int r = 1 + 2 * lo; r < 1 + 2 * hi; r += 2) {
        int x = 0;
#if defined(__SSE2__)
        // Four column pairs at a time: with the rows above and below swapped within each
        // pair, the even lanes hold the red/blue terms and the odd lanes the green terms.
        const std::uint16_t* above = frame.row(r) + 2;
        const std::uint16_t* mid = frame.row(r + 1) + 2;
        const std::uint16_t* below = frame.row(r + 2) + 2;
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i low_halves = _mm_set1_epi32(0xffff);
        auto absdiff = [](__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)); };
        auto swap_pairs = [](__m128i v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xb1), 0xb1); };
        while (x + 6 <= W - 5) {
          __m128i sum_a = _mm_setzero_si128(), sum_b = _mm_setzero_si128();
          // Each 32-bit lane adds at most 4096 terms below 2^16 before it is emptied.
          for (int n = 0; n < 4096 && x + 6 <= W - 5; ++n, x += 8) {
            const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + x));
            const __m128i u = swap_pairs(_mm_loadu_si128(reinterpret_cast<const __m128i*>(above + x)));
            const __m128i d = swap_pairs(_mm_loadu_si128(reinterpret_cast<const __m128i*>(below + x)));
            // Unsigned minimum through the sign flip (SSE2 compares signed).
            const __m128i t = _mm_xor_si128(
                _mm_min_epi16(_mm_xor_si128(absdiff(m, u), flip), _mm_xor_si128(absdiff(m, d), flip)), flip);
            sum_a = _mm_add_epi32(sum_a, _mm_and_si128(t, low_halves));
            sum_b = _mm_add_epi32(sum_b, _mm_srli_epi32(t, 16));
          }
          alignas(16) std::uint32_t lanes_a[4], lanes_b[4];
          _mm_store_si128(reinterpret_cast<__m128i*>(lanes_a), sum_a);
          _mm_store_si128(reinterpret_cast<__m128i*>(lanes_b), sum_b);
          for (int i = 0; i < 4; ++i) {
            A += lanes_a[i];
            B += lanes_b[i];
          }
        }
#endif
        auto px = [&](int x, int y) -> int { return frame.at(x, y); };
        for (; x <= W - 5; x += 2) {
          // Greens (for RGGB) against their diagonal neighbours, which are green too.
          B += std::min(std::abs(px(x + 3, r + 1) - px(x + 2, r)),
                        std::abs(px(x + 3, r + 1) - px(x + 2, r + 2)));
          // Reds or blues (for RGGB) against diagonal neighbours of the other colour.
          A += std::min(std::abs(px(x + 2, r + 1) - px(x + 3, r)),
                        std::abs(px(x + 2, r + 1) - px(x + 3, r + 2)));
        }
      }
      partial[2 * static_cast<std::size_t>(worker)] += A;
      partial[2 * static_cast<std::size_t>(worker) + 1] += B;
    });
    for (std::size_t w = 0; w < partial.size(); w += 2) {
      sums.red_blue += partial[w];
      sums.green += partial[w + 1];
    }
  }
  return sums;
}

int measure_bayer_row_shift(ConstView16 frame) {
  const BayerRowSums sums = measure_bayer_row_sums(frame);
  const bool rggb = static_cast<double>(sums.red_blue) > static_cast<double>(sums.green);
  return rggb ? 0 : 1;
}

void shift_bayer_view(RawDescriptor& raw) {
  raw.view_row += 1;
  raw.height -= 1;
  raw.frame_size = raw.pitch * raw.height;  // a save writes the rows the view declares
  raw.active_area.y1 += 1;
  raw.active_area.y2 -= 1;
  raw.crop.y += 1;
  raw.crop.height -= 3;
}

int align_bayer_rows(RawDescriptor& raw) {
  const int shift = measure_bayer_row_shift(frame_view(raw));
  if (shift) shift_bayer_view(raw);
  return shift;
}

void restore_bayer_view(RawDescriptor& raw, int bayer_row_shift) {
  if (!bayer_row_shift) return;
  raw.view_row -= 1;
  raw.height += 1;
  raw.frame_size = raw.pitch * raw.height;
  raw.active_area.y1 -= 1;
  raw.active_area.y2 += 1;
  raw.crop.y -= 1;
  raw.crop.height += 3;
}

const char* bayer_phase_name(int bayer_row_shift) { return bayer_row_shift ? "GBRG" : "RGGB"; }

bool parse_iso_pattern(const std::string& text, int row_is_bright[4], std::optional<int>* bayer_row_shift) {
  std::optional<int> shift;
  std::string letters = text;
  if (bayer_row_shift != nullptr && text.size() == 9 && text[4] == ' ') {
    letters = text.substr(0, 4);
    const std::string phase = text.substr(5);
    for (int s = 0; s < 2; ++s)
      if (phase == bayer_phase_name(s)) shift = s;
    if (!shift) return false;
  }
  for (const char* name : {"ddBB", "dBBd", "BddB", "BBdd"}) {
    if (letters != name) continue;
    for (int p = 0; p < 4; ++p) row_is_bright[p] = name[p] == 'B' ? 1 : 0;
    if (bayer_row_shift != nullptr) *bayer_row_shift = shift;
    return true;
  }
  return false;
}

std::string iso_pattern_name(const int row_is_bright[4]) {
  std::string name;
  for (int p = 0; p < 4; ++p) name += row_is_bright[p] ? 'B' : 'd';
  return name;
}

bool white_level_in_range(const RawDescriptor& raw) { return raw.white_level / 4 <= 16383; }

const char* find_bright_rows(const RawDescriptor& raw, int row_is_bright[4]) {
  const int W = raw.width, H = raw.height;
  const int white14 = raw.white_level / 4;
  std::vector<std::int32_t> hist(4 * 16384);
  auto bin = [&](int p, int v) -> std::int32_t& { return hist[static_cast<std::size_t>(p * 16384 + v)]; };

  // Histograms per worker, added up afterwards (integer counts: any order).
  const int y_first = (raw.active_area.y1 + 3) / 4 * 4;
  const int y_end = H / 4 * 4;
  // The first worker counts into the result itself.
  std::vector<std::vector<std::int32_t>> worker_hist(static_cast<std::size_t>(thread_count()));
  const ConstView16 frame = frame_view(raw);
  parallel_blocks(y_first, y_end, 0, [&](int lo, int hi, int worker) {
    std::vector<std::int32_t>& h = worker == 0 ? hist : worker_hist[static_cast<std::size_t>(worker)];
    if (h.empty()) h.assign(hist.size(), 0);
    for (int y = lo; y < hi; ++y) {
      std::int32_t* phase = h.data() + static_cast<std::size_t>(y % 4) * 16384;
      const std::uint16_t* row = frame.row(y);
      for (int x = 0; x < W; ++x) ++phase[row[x] & 16383];
    }
  });
  for (const std::vector<std::int32_t>& h : worker_hist)
    if (!h.empty())
      for (std::size_t i = 0; i < hist.size(); ++i) hist[i] += h[i];

  std::int64_t total = 0;
  for (int v = 0; v < 16384; ++v) total += bin(0, v);

  // Percentile race: every phase's cursor at the k-th smallest value, k growing until a
  // phase reaches the white level. At count k a cursor stands at the first position whose
  // preceding bins hold at least k samples, so it has reached white14 exactly when the
  // bins below white14 - 1 hold fewer than k: the race stops at the smallest such k over
  // the phases (or at its last count), and each cursor is then moved straight there.
  int pos[4] = {0, 0, 0, 0};
  if (total - 10 > 0) {
    std::int64_t stop = total - 11;
    if (white14 <= 0) {
      stop = 0;
    } else {
      for (int p = 0; p < 4; ++p) {
        std::int64_t below = 0;
        for (int v = 0; v <= white14 - 2; ++v) below += bin(p, v);
        stop = std::min(stop, below + 1);
      }
    }
    for (int p = 0; p < 4; ++p) {
      std::int64_t acc = 0;
      while (acc < stop) {
        acc += bin(p, pos[p]);
        pos[p] += 1;
      }
    }
  }

  int s[4] = {pos[0], pos[1], pos[2], pos[3]};
  std::sort(s, s + 4);
  const int median = (s[1] + s[2]) / 2;
  int bright_count = 0;
  for (int p = 0; p < 4; ++p) {
    row_is_bright[p] = pos[p] > median ? 1 : 0;
    bright_count += row_is_bright[p];
  }
  if (bright_count != 2) return "Bright/dark detection error";
  if (row_is_bright[0] == row_is_bright[2] || row_is_bright[1] == row_is_bright[3])
    return "Interlacing method not supported";
  return nullptr;
}

void report_iso_pattern(Report& report, const int row_is_bright[4], int bayer_row_shift) {
  report.printf("ISO pattern     : %c%c%c%c %s\n", row_is_bright[0] ? 'B' : 'd', row_is_bright[1] ? 'B' : 'd',
                row_is_bright[2] ? 'B' : 'd', row_is_bright[3] ? 'B' : 'd',
                bayer_phase_name(bayer_row_shift));
}

bool detect_bright_rows(Report& report, const RawDescriptor& raw, int bayer_row_shift, int row_is_bright[4]) {
  const char* error = find_bright_rows(raw, row_is_bright);
  report_iso_pattern(report, row_is_bright, bayer_row_shift);
  if (error) {
    report.printf("%s\n", error);
    return false;
  }
  return true;
}

NoiseLevels measure_noise_levels(Report& report, const RawDescriptor& raw) {
  NoiseLevels n;
  const ActiveArea& a = raw.active_area;
  const ConstView16 frame = frame_view(raw);
  for (int p = 0; p < 4; ++p) {
    const int y_start = 4 * (a.y1 / 4) + 20 + p;
    n.levels[p] = measure_border_noise(frame, raw.black_level, a.x1 - 8, y_start, a.y2 - 20, 4).stdev;
  }
  report.printf("Noise levels    : %.02f %.02f %.02f %.02f (14-bit)\n", n.levels[0], n.levels[1], n.levels[2],
                n.levels[3]);
  const double mn = *std::min_element(n.levels, n.levels + 4);
  const double mx = *std::max_element(n.levels, n.levels + 4);
  // A noise-free border (deviation 0) gives -inf logarithms here; they stay doubles.
  n.noise_floor = 4 * mn;
  n.log2_min_noise = std::log2(mn) + 2;
  n.log2_max_noise = std::log2(mx) + 2;
  return n;
}

}  // namespace lumaweld
