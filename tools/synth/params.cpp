// Parameter names, presets and validation.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "detmath.h"
#include "synth.h"

namespace lumaweld::synth {

namespace {
// Holds the text names, presets and range checks for the synthesis parameters, small helpers for
// frames and sequences, and the random number generator. Names and bright flags are looked up by
// enum value, so the tables must keep the enum's order and change together. Presets and bit depth
// edit a Params in place, and validate() then judges the combined result. The generator uses
// integer steps and exact scaling, so a seed gives the same numbers on every machine.
constexpr const char* kPatternNames[] = {"ddBB", "dBBd", "BddB", "BBdd", "BdBd"};
// Bright flags of the phases 0..3, in the order of the enum.
constexpr bool kPatternBright[5][4] = {{false, false, true, true},
                                       {false, true, true, false},
                                       {true, false, false, true},
                                       {true, true, false, false},
                                       {true, false, true, false}};
constexpr const char* kSceneNames[] = {"chart", "two-row", "flat"};
}  // namespace

const char* row_pattern_name(RowPattern p) { return kPatternNames[static_cast<int>(p)]; }

// Matching is exact and case-sensitive, which matters as the names differ only in case and order.
// On failure `*out` keeps its value.
bool parse_row_pattern(const std::string& text, RowPattern* out) {
  for (int i = 0; i < 5; ++i) {
    if (text == kPatternNames[i]) {
      *out = static_cast<RowPattern>(i);
      return true;
    }
  }
  return false;
}

// The mask wraps any row number onto the four phases, negative ones included: 5 becomes 1 and -1
// becomes 3.
bool pattern_is_bright(RowPattern p, int phase) { return kPatternBright[static_cast<int>(p)][phase & 3]; }

const char* scene_kind_name(SceneKind k) { return kSceneNames[static_cast<int>(k)]; }

bool parse_scene_kind(const std::string& text, SceneKind* out) {
  for (int i = 0; i < 3; ++i) {
    if (text == kSceneNames[i]) {
      *out = static_cast<SceneKind>(i);
      return true;
    }
  }
  return false;
}

Params preset_small() { return Params{}; }

// Without the borders the image area is 5800 x 3870, about 22.4 million pixels. Everything else
// stays at its default.
Params preset_22mp() {
  Params p;
  p.width = 5920;
  p.height = 3950;
  p.left_border = 120;
  p.top_border = 80;
  return p;
}

// Derives the levels from the defaults, not from `*p`, so repeated calls do not compound, but
// levels set earlier are overwritten. Call it before applying individual overrides. An unsupported
// depth returns false and changes nothing.
bool set_bit_depth(Params* p, int bits) {
  if (bits != 10 && bits != 12 && bits != 14) return false;
  const Params d;
  // Defaults are in 14-bit units: 12 bits gives a factor of 1/4 and 10 bits 1/16.
  const double scale = std::ldexp(1.0, bits - 14);
  p->bits = bits;
  p->black_level = d.black_level >> (14 - bits);
  p->white_level = bits == 14 ? d.white_level : (1 << bits) - 1;
  p->dark_read_noise = d.dark_read_noise * scale;
  p->bright_read_noise = d.bright_read_noise * scale;
  // Variance per unit of signal: the shot noise keeps its share at any depth.
  p->gain = d.gain * scale;
  p->hot_level = d.hot_level * scale;
  p->cold_level = d.cold_level * scale;
  p->defect_min_level = d.defect_min_level * scale;
  p->defect_max_level = d.defect_max_level * scale;
  p->flat_level = d.flat_level * scale;
  return true;
}

// Copies just the size and borders, so noise, scene and depth settings made earlier survive. An
// unknown name returns false and leaves `*p` alone.
bool apply_preset(const std::string& name, Params* p) {
  if (name == "small") {
    const Params d = preset_small();
    p->width = d.width;
    p->height = d.height;
    p->left_border = d.left_border;
    p->top_border = d.top_border;
    return true;
  }
  if (name == "22mp") {
    const Params d = preset_22mp();
    p->width = d.width;
    p->height = d.height;
    p->left_border = d.left_border;
    p->top_border = d.top_border;
    return true;
  }
  return false;
}

// Returns the message for the first rule broken, or an empty string when all hold. Floating-point
// tests are written as !(x >= 0) because comparisons with NaN are false, so NaN is rejected too.
std::string validate(const Params& p) {
  const int stored_height = p.height + (p.late_start ? 1 : 0);
  if (p.width < 8 || p.height < 4) return "frame must be at least 8 x 4";
  // The product is taken in 64 bits, since two large ints could overflow before the comparison.
  // The late row counts as stored height.
  if (static_cast<long long>(p.width) * stored_height > 200000000LL) return "frame too large";
  if (p.left_border < 0 || p.top_border < 0) return "borders must not be negative";
  if (p.left_border >= p.width || p.top_border >= stored_height) return "borders leave no image area";
  if (p.bits != 10 && p.bits != 12 && p.bits != 14) return "bit depth must be 10, 12 or 14";
  // Relies on the depth check above: shifting by an arbitrary `bits` could be undefined.
  const int max_sample = (1 << p.bits) - 1;
  if (p.black_level < 0 || p.black_level > max_sample)
    return "black level must be 0.." + std::to_string(max_sample);
  // Equality is refused as well, because the preview divides by white minus black.
  if (p.white_level <= p.black_level || p.white_level > max_sample)
    return "white level must be above the black level and at most " + std::to_string(max_sample);
  if (!(p.iso_ratio >= 1.0) || !std::isfinite(p.iso_ratio)) return "ISO ratio must be at least 1";
  if (!(p.highlight >= 0.0) || !std::isfinite(p.highlight)) return "highlight must not be negative";
  if (!std::isfinite(p.dark_offset) || std::fabs(p.dark_offset) > 4000) return "dark offset out of range";
  // One isfinite on the sum covers all three: none is negative, so infinities cannot cancel out.
  if (!(p.dark_read_noise >= 0) || !(p.bright_read_noise >= 0) || !(p.gain >= 0) ||
      !std::isfinite(p.dark_read_noise + p.bright_read_noise + p.gain))
    return "noise parameters must not be negative";
  if (!(p.row_drift >= 0) || !(p.column_pattern >= 0) || !(p.stripes >= 0) ||
      !std::isfinite(p.row_drift + p.column_pattern + p.stripes))
    return "black frame and stripe amplitudes must not be negative";
  if (p.hot_pixels < 0 || p.cold_pixels < 0) return "defect counts must not be negative";
  if (p.defect_group < 1 || p.defect_group > 3) return "defect group must be 1, 2 or 3";
  if (!(p.hot_level >= 0) || !(p.cold_level >= 0) || !std::isfinite(p.hot_level + p.cold_level))
    return "defect levels must not be negative";
  if (!(p.detail >= 0.0 && p.detail <= 1.0)) return "detail must be 0..1";
  if (!(p.flat_level >= 0.0) || !std::isfinite(p.flat_level)) return "flat level must not be negative";
  if (!(p.two_row_ev >= 0.0 && p.two_row_ev <= 16.0)) return "two-row contrast must be 0..16 EV";
  // Zero is excluded because the preview divides by these gains.
  if (!(p.red_gain > 0.0 && p.red_gain <= 4.0) || !(p.blue_gain > 0.0 && p.blue_gain <= 4.0))
    return "channel gains must be in (0, 4]";
  // The upper limit is what the 16-bit Exif ISO entry can hold.
  if (p.iso < 1 || p.iso > 65535) return "ISO must be 1..65535";
  if (p.frame < 0) return "frame number must not be negative";
  if (!(p.brighten_ev >= -16.0 && p.brighten_ev <= 16.0)) return "brightening must be -16..16 EV";
  if (p.make.empty() || p.model.empty()) return "make and model must not be empty";
  if (!p.date_time.empty() && p.date_time.size() != 19) return "date must read YYYY:MM:DD HH:MM:SS";
  return "";
}

Channel Frame::channel(int x, int y) const {
  // With a shift of 1, stored row 0 becomes -1, which `& 1` still sees as odd, so the frame starts
  // green, blue and its next row red, green.
  const int ay = y - row_shift;  // row of the red/green-aligned mosaic (-1 for the late row)
  const bool odd_row = (ay & 1) != 0;
  const bool odd_col = (x & 1) != 0;
  if (!odd_row && !odd_col) return RED;
  if (odd_row && odd_col) return BLUE;
  return GREEN;
}

// Gives text such as "ddBB RGGB". A frame that is not interlaced reads "dddd", whatever its
// pattern.
std::string Frame::expected_pattern_report() const {
  std::string s;
  for (int phase = 0; phase < 4; ++phase)
    s += (params.interlaced && pattern_is_bright(params.pattern, phase)) ? 'B' : 'd';
  s += row_shift ? " GBRG" : " RGGB";
  return s;
}

// `k` counts from 0 and the brightening rises linearly to the full value at the last frame: 2 EV
// over 5 frames gives 0, 0.5, 1, 1.5, 2. A single frame gets 0, which also avoids dividing by
// zero.
Params sequence_frame(const Params& p, int k, int count, double brighten_ev) {
  Params q = p;
  q.frame = k;
  q.brighten_ev = count > 1 ? brighten_ev * k / (count - 1) : 0.0;
  return q;
}

// Puts the one-based number before the extension: "out/shot.dng" with k = 0 becomes
// "out/shot_0001.dng". Numbers above 9999 simply grow longer.
std::string sequence_frame_name(const std::string& name, int k) {
  const std::size_t slash = name.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = name.rfind('.');
  // A dot in a directory name or at the start of the file name is not an extension, so the number
  // then goes at the end.
  if (dot == std::string::npos || dot <= base) dot = name.size();
  char number[24];
  std::snprintf(number, sizeof number, "_%04d", k + 1);
  return name.substr(0, dot) + number + name.substr(dot);
}

// ---- Rng -------------------------------------------------------------------------------

Rng::Rng(std::uint64_t seed) {
  std::uint64_t st = seed;
  // Each call advances `st`, so the words come from different states. Splitmix64 maps distinct
  // states to distinct outputs, so they cannot all be zero, a state this generator could not
  // leave.
  for (auto& w : s_) w = detail::splitmix64(st);
}

// One step of xoshiro256**. The result and `t` both need the old s_[1], so they are taken before
// the XORs, whose order matters because each uses words already updated.
std::uint64_t Rng::next() {
  auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53, so 1.0 is never
// returned.
double Rng::uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

// Approximates a standard normal: twelve uniforms have mean 6 and variance 12 x 1/12 = 1. Results
// lie in [-6, 6), and each call uses six outputs of next(), so adding a call shifts all later
// draws.
double Rng::normal() {
  // Twelve 32-bit uniforms: exact integer sum, then one scaling; no library function involved.
  std::uint64_t sum = 0;
  for (int i = 0; i < 6; ++i) {
    const std::uint64_t v = next();
    // Both halves of each output are used. The total stays below 12 x 2^32, so its conversion to
    // double is exact.
    sum += (v >> 32) + (v & 0xffffffffULL);
  }
  return static_cast<double>(sum) * (1.0 / 4294967296.0) - 6.0;
}

}  // namespace lumaweld::synth
