/*
 * Turns measurements of a few files into one set of values for a whole run. files_to_measure picks
 * the sample, measurement_fits limits how many frames are in work together, combine_measurements
 * reduces the results to a pattern and a line, and shared_values lays these under the user's own
 * values. No state is kept here: the caller carries the values from step to step.
 */
#include "driver/shared_settings.h"

#include <algorithm>
#include <cmath>

#include "analysis/interlace.h"

namespace lumaweld {

namespace {

// Needs at least one value, which combine_measurements checks before calling. An even count gives
// the mean of the middle two: 1, 2, 4, 8 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string source(bool given, int files) {
  if (given) return " (given)";
  return " (" + std::to_string(files) + (files == 1 ? " file)" : " files)");
}

}  // namespace

GivenValues given_by_user(const Options& options) {
  GivenValues g;
  if (options.iso_pattern) {
    g.row_is_bright = options.iso_pattern->row_is_bright;
    g.bayer_row_shift = options.iso_pattern->bayer_row_shift;
  }
  if (options.iso_difference_ev) g.line.slope = 1 / std::exp2(*options.iso_difference_ev);
  if (options.black_delta) g.line.black_delta = 4 * *options.black_delta;
  return g;
}

std::vector<std::size_t> files_to_measure(std::size_t count, std::size_t wanted) {
  const std::size_t k = std::min(count, wanted);
  std::vector<std::size_t> picked;
  // 3 of 10 files gives 10/6, 30/6 and 50/6, so indices 1, 5 and 8. When wanted reaches count the
  // result is i itself; with k = 0 the loop does not run, so nothing is divided by zero.
  for (std::size_t i = 0; i < k; ++i) picked.push_back((2 * i + 1) * count / (2 * k));
  return picked;
}

SharedSettings combine_measurements(const std::vector<FrameMeasurement>& measured) {
  SharedSettings s;
  const auto same_pattern = [](const FrameMeasurement& m, const FrameMeasurement& o) {
    return o.pattern_found && o.row_is_bright == m.row_is_bright && o.bayer_row_shift == m.bayer_row_shift;
  };
  int best = 0;
  const FrameMeasurement* chosen = nullptr;
  for (const FrameMeasurement& m : measured) {
    if (!m.pattern_found) continue;
    // A file with a pattern counts itself too, so n is at least 1 here and one such file is enough
    // to set chosen.
    const int n = static_cast<int>(std::count_if(
        measured.begin(), measured.end(), [&](const FrameMeasurement& o) { return same_pattern(m, o); }));
    if (n > best) {
      best = n;
      chosen = &m;
    }
  }
  s.pattern_files = best;
  if (chosen == nullptr) return s;
  s.row_is_bright = chosen->row_is_bright;
  s.bayer_row_shift = chosen->bayer_row_shift;
  std::vector<double> slopes, deltas;
  for (const FrameMeasurement& m : measured) {
    // Lines found with another pattern or phase are left out, so line_files cannot exceed
    // pattern_files.
    if (!m.line_found || !same_pattern(*chosen, m)) continue;
    slopes.push_back(m.slope);
    deltas.push_back(m.black_delta);
  }
  s.line_files = static_cast<int>(slopes.size());
  if (!slopes.empty()) {
    s.slope = median(slopes);
    s.black_delta = median(deltas);
  }
  return s;
}

bool measurement_fits(std::int64_t available, std::int64_t admitted_pixels, std::int64_t pixels) {
  if (available < 0 || admitted_pixels < 0 || pixels < 0) return false;
  // By division, as sizes from an identify run can be 2^31 a side.
  std::int64_t left = available - MEASUREMENT_MARGIN;
  // With 1 GiB available, 768 MiB are left, room for 48 Mi samples: beside 24 Mi admitted, another
  // 24 Mi just fits. Passing this test also means the product below cannot overflow.
  if (left < 0 || admitted_pixels > left / MEASUREMENT_BYTES_PER_PIXEL) return false;
  left -= admitted_pixels * MEASUREMENT_BYTES_PER_PIXEL;
  return pixels <= left / MEASUREMENT_BYTES_PER_PIXEL;
}

GivenValues shared_values(const GivenValues& user, const SharedSettings& shared) {
  GivenValues g = user;
  // The fields are filled independently, so a user's pattern without a phase gets the measured
  // phase. A field empty on both sides stays empty.
  if (!g.bayer_row_shift) g.bayer_row_shift = shared.bayer_row_shift;
  if (!g.row_is_bright) g.row_is_bright = shared.row_is_bright;
  if (!g.line.slope) g.line.slope = shared.slope;
  if (!g.line.black_delta) g.line.black_delta = shared.black_delta;
  return g;
}

std::string same_settings_line(const GivenValues& user, const SharedSettings& shared, std::size_t measured,
                               std::size_t files) {
  const GivenValues used = shared_values(user, shared);
  std::string line = "Same settings   : ISO pattern ";
  if (used.row_is_bright) {
    // The phase shares the pattern's source unless the user gave the letters alone.
    line += iso_pattern_name(used.row_is_bright->data());
    // Letters given without a phase have two sources, so "(given)" goes between them and the
    // measured phase gets its own file count.
    if (user.row_is_bright && !user.bayer_row_shift) line += " (given)";
    if (used.bayer_row_shift) line += std::string(" ") + bayer_phase_name(*used.bayer_row_shift);
    if (!user.row_is_bright || user.bayer_row_shift)
      line += source(user.row_is_bright.has_value(), shared.pattern_files);
    else if (used.bayer_row_shift)
      line += source(false, shared.pattern_files);
  } else {
    line += "of each file (none found)";
  }
  line += ", ISO difference ";
  if (used.line.slope) {
    line += shortest_text(std::log2(1 / *used.line.slope)) + " EV" +
            source(user.line.slope.has_value(), shared.line_files);
  } else {
    line += "of each file (none found)";
  }
  line += ", black delta ";
  if (used.line.black_delta) {
    line += shortest_text(*used.line.black_delta / 4) +
            source(user.line.black_delta.has_value(), shared.line_files);
  } else {
    line += "of each file (none found)";
  }
  line += "; " + std::to_string(measured) + " of " + std::to_string(files) +
          (files == 1 ? " file" : " files") + " measured\n";
  return line;
}

}  // namespace lumaweld
