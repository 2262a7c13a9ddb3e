// Sensor readout: scene -> mosaic -> exposures, black frame, noise, clipping, defects.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "detmath.h"
#include "scene.h"
#include "synth.h"

namespace lumaweld::synth {

namespace {

// Independent streams, so that switching one feature on leaves every other term unchanged.
constexpr std::uint64_t kNoiseStream = 0x6e6f697365000001ULL;
constexpr std::uint64_t kStripeStream = 0x7374726970650002ULL;
constexpr std::uint64_t kColumnStream = 0x636f6c756d6e0003ULL;
constexpr std::uint64_t kDefectStream = 0x6465666563740004ULL;

std::uint16_t quantise(double v, int clip) {
  const double q = std::floor(v + 0.5);
  if (q <= 0.0) return 0;
  if (q >= clip) return static_cast<std::uint16_t>(clip);
  return static_cast<std::uint16_t>(q);
}

void place_defects(const Params& p, Frame& f) {
  const int groups_total = p.hot_pixels + p.cold_pixels;
  if (groups_total == 0) return;
  const int span = 2 * (p.defect_group - 1);  // members at x, x + 2, x + 4: one colour, one row
  const int x_lo = f.left_border + 8, x_hi = f.width - 9 - span;
  const int y_lo = f.top_border + 8, y_hi = f.height - 9;
  if (x_hi < x_lo || y_hi < y_lo) throw std::invalid_argument("image area too small for defective pixels");
  // Groups keep 12 rows and 12 columns (plus their span) apart: refuse at once what cannot fit.
  const long long area = static_cast<long long>(x_hi - x_lo + 1) * (y_hi - y_lo + 1);
  if (static_cast<long long>(groups_total) * 12 * (12 + span) * 4 > area)
    throw std::invalid_argument("too many defective pixel groups for the image area");
  Rng rng(p.seed ^ kDefectStream);
  // Anchors bucketed in cells of 16 x 16, so each candidate checks its 3 x 3 cells only.
  const int cell = 16;
  const int cells_x = (f.width + cell - 1) / cell, cells_y = (f.height + cell - 1) / cell;
  std::vector<std::vector<std::pair<int, int>>> grid(static_cast<std::size_t>(cells_x) * cells_y);
  const long long max_tries = 2000LL * groups_total + 10000;
  long long tries = 0;
  for (int g = 0; g < groups_total; ++g) {
    const bool hot = g < p.hot_pixels;
    for (;;) {
      if (++tries > max_tries)
        throw std::invalid_argument("no room for the defective pixels (count, level range or rows)");
      const int x = x_lo + static_cast<int>(rng.uniform() * (x_hi - x_lo + 1));
      const int y = y_lo + static_cast<int>(rng.uniform() * (y_hi - y_lo + 1));
      const bool bright = f.bright_row(y);
      if ((p.defect_rows == DefectRows::dark && bright) || (p.defect_rows == DefectRows::bright && !bright))
        continue;
      const double level = f.truth_at(x, y);
      if (level < p.defect_min_level || level > p.defect_max_level) continue;
      bool clear = true;
      const int cx = x / cell, cy = y / cell;
      for (int gy = std::max(0, cy - 1); clear && gy <= std::min(cells_y - 1, cy + 1); ++gy)
        for (int gx = std::max(0, cx - 1); clear && gx <= std::min(cells_x - 1, cx + 1); ++gx)
          for (const auto& a : grid[static_cast<std::size_t>(gy) * cells_x + gx])
            if (std::abs(a.first - x) < 12 + span && std::abs(a.second - y) < 12) {
              clear = false;
              break;
            }
      if (!clear) continue;
      grid[static_cast<std::size_t>(cy) * cells_x + cx].emplace_back(x, y);
      for (int m = 0; m < p.defect_group; ++m) {
        const int xm = x + 2 * m;
        const std::size_t i = static_cast<std::size_t>(y) * f.width + xm;
        Defect d;
        d.x = xm;
        d.y = y;
        d.group = g;
        if (hot) {
          d.kind = DefectKind::hot;
          d.value = quantise(f.raw[i] + p.hot_level, p.white_level);
        } else {
          d.kind = DefectKind::cold;
          d.value = quantise(p.black_level - p.cold_level, p.white_level);
        }
        f.raw[i] = d.value;
        f.defects.push_back(d);
      }
      break;
    }
  }
}

}  // namespace

Scene render_scene(const Params& p, int width, int height) {
  const std::string err = validate(p);
  if (!err.empty()) throw std::invalid_argument(err);
  if (width <= 0 || height <= 0) throw std::invalid_argument("canvas must not be empty");
  Scene s;
  s.width = width;
  s.height = height;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  s.red.resize(n);
  s.green.resize(n);
  s.blue.resize(n);
  detail::SceneRenderer sc(p, width, height);
  const double scale = sc.scale();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double c[3];
      sc.rgb(x, y, c);
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      s.red[i] = static_cast<float>(c[0] * scale);
      s.green[i] = static_cast<float>(c[1] * scale);
      s.blue[i] = static_cast<float>(c[2] * scale);
    }
  }
  return s;
}

Frame generate(const Params& p) {
  const std::string err = validate(p);
  if (!err.empty()) throw std::invalid_argument(err);

  Frame f;
  f.params = p;
  f.row_shift = p.late_start ? 1 : 0;
  f.width = p.width;
  f.height = p.height + f.row_shift;
  f.left_border = p.left_border;
  f.top_border = p.top_border;
  const int W = f.width, H = f.height, L = f.left_border, T = f.top_border;
  const std::size_t n = static_cast<std::size_t>(W) * H;

  f.raw.assign(n, 0);
  f.truth_cfa.assign(n, 0.0f);
  if (p.rgb_truth) {
    f.truth_red.assign(n, 0.0f);
    f.truth_green.assign(n, 0.0f);
    f.truth_blue.assign(n, 0.0f);
  }

  // Exposure of every stored row, by its phase in the red/green-aligned mosaic.
  f.row_bright.assign(static_cast<std::size_t>(H), 0);
  for (int y = 0; y < H; ++y) {
    const int phase = ((y - f.row_shift) % 4 + 4) % 4;
    f.row_bright[static_cast<std::size_t>(y)] = (p.interlaced && pattern_is_bright(p.pattern, phase)) ? 1 : 0;
  }

  // Black frame: a slow vertical drift (a ramp and a long wave), stripes on the dark rows,
  // and a column pattern: a period-8 part and a slow bend (a cosine of period 16384
  // columns), which a measurement smoothed along the row can follow, and a small
  // per-column part, which it cannot.
  f.row_black.assign(static_cast<std::size_t>(H), 0.0);
  {
    Rng stripe_rng(p.seed ^ kStripeStream);
    for (int y = 0; y < H; ++y) {
      const double ty = H > 1 ? static_cast<double>(y) / (H - 1) : 0.0;
      const double drift =
          p.row_drift * (0.5 * (2.0 * ty - 1.0) + 0.5 * detail::det_cos(2.0 * detail::kPi * 1.5 * ty));
      const double z = stripe_rng.normal();
      f.row_black[static_cast<std::size_t>(y)] = drift + (f.bright_row(y) ? 0.0 : p.stripes * z);
    }
  }
  f.column_black.assign(static_cast<std::size_t>(W), 0.0);
  {
    Rng col_rng(p.seed ^ kColumnStream);
    double phase_part[8];
    for (double& v : phase_part) v = 2.0 * col_rng.uniform() - 1.0;
    for (int x = 0; x < W; ++x) {
      const double fine = 2.0 * col_rng.uniform() - 1.0;
      f.column_black[static_cast<std::size_t>(x)] =
          p.column_pattern *
          (0.6 * phase_part[x & 7] + 0.3 * detail::det_cos(detail::kPi * (x / 8192.0)) + 0.1 * fine);
    }
  }

  // Scene truth over the image area.
  detail::SceneRenderer sc(p, W - L, H - T, T - f.row_shift);
  f.scene_scale = sc.scale();
  const double scale = f.scene_scale;
  for (int y = T; y < H; ++y) {
    for (int x = L; x < W; ++x) {
      double c[3];
      sc.rgb(x - L, y - T, c);
      const std::size_t i = static_cast<std::size_t>(y) * W + x;
      f.truth_cfa[i] = static_cast<float>(c[f.channel(x, y)] * scale);
      if (p.rgb_truth) {
        f.truth_red[i] = static_cast<float>(c[0] * scale);
        f.truth_green[i] = static_cast<float>(c[1] * scale);
        f.truth_blue[i] = static_cast<float>(c[2] * scale);
      }
    }
  }

  {
    // The middle band: canvas rows whose centres lie in [0.28, 0.72) of the image area.
    const int h = H - T;
    Frame::Region& r = f.steady_region;
    r.x0 = L + 8;
    r.x1 = W - 8;
    r.y0 = T + static_cast<int>(std::ceil(0.28 * h - 0.5)) + 8;
    r.y1 = T + static_cast<int>(std::ceil(0.72 * h - 0.5)) - 8;
    if (r.x1 < r.x0) r.x1 = r.x0;
    if (r.y1 < r.y0) r.y1 = r.y0;
  }

  // Readout. One normal draw per sample whatever the settings, so the noise field depends
  // on the seed and the geometry alone.
  // Each frame of a clip draws its own noise; frame 0 keeps the plain frame's.
  Rng noise_rng(p.seed ^ kNoiseStream ^ (static_cast<std::uint64_t>(p.frame) * 0x9e3779b97f4a7c15ULL));
  for (int y = 0; y < H; ++y) {
    const bool bright = f.bright_row(y);
    const double gain = bright ? p.iso_ratio : 1.0;
    const double read = bright ? p.bright_read_noise : p.dark_read_noise;
    const double read2 = read * read;
    const double shot2 = gain * gain * p.gain;  // variance per unit of dark-exposure signal
    const double row_base = p.black_level + f.row_black[static_cast<std::size_t>(y)];
    for (int x = 0; x < W; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * W + x;
      const bool image = x >= L && y >= T;
      double black = row_base + f.column_black[static_cast<std::size_t>(x)];
      if (!bright && (image || p.dark_offset_in_borders)) black += p.dark_offset;
      const double s = f.truth_cfa[i];
      const double z = noise_rng.normal();
      double v = black + s * gain;
      if (p.noise) v += std::sqrt(read2 + shot2 * s) * z;
      f.raw[i] = quantise(v, p.white_level);
    }
  }

  place_defects(p, f);
  return f;
}

}  // namespace lumaweld::synth
