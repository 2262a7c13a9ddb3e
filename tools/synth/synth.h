// lumaweld-synth: synthetic interlaced-ISO raw frames with known truth.
//
// A deterministic scene (linear light, noise free) is rendered onto an RGGB mosaic and read
// out as a 14-bit (or 12- or 10-bit) sensor would: black level with optional black frame (row drift, column
// pattern), masked borders at the left and top, dark and bright exposures alternating in
// row pairs (or one exposure only), shot and read noise, clipping, stripes and defective
// pixels. The frame is written as a DNG that dcraw reads like a camera file.
//
// This library is an independent fixture: it shares no code with the program it tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumaweld::synth {

// Exposure of the row phases 0..3 (B = bright, d = dark), counted from the first
// red/green row of the mosaic: the pattern the program reports for the frame.
enum class RowPattern { ddBB, dBBd, BddB, BBdd, BdBd };
const char* row_pattern_name(RowPattern p);
// Accepts the five names above (case as written); false for anything else.
bool parse_row_pattern(const std::string& text, RowPattern* out);
// True when row phase `phase` (0..3) of the pattern is bright.
bool pattern_is_bright(RowPattern p, int phase);

enum class SceneKind {
  chart,    // step wedge, gradients, radial pattern, edges, colour patches, texture
  two_row,  // the chart, every second row pair darkened: the scene itself changes every two rows
  flat,     // a flat field: every site, whatever its colour, at flat_level
};
const char* scene_kind_name(SceneKind k);
bool parse_scene_kind(const std::string& text, SceneKind* out);

// Placement of the defective pixels.
enum class DefectRows { dark, bright, any };

struct Params {
  std::uint64_t seed = 1;

  // Geometry of the mosaic, masked borders included. With late_start one more row (green/
  // blue) is stored above it: the stored frame is width x (height + 1), starts one row late
  // in the colour pattern (reads as GBRG) and its top border counts that row too.
  int width = 320;
  int height = 220;
  int left_border = 48;  // masked columns at the left of the stored frame
  int top_border = 20;   // masked rows at the top of the stored frame
  bool late_start = false;

  // Bit depth of the samples: 10, 12 or 14. Every level, noise and defect parameter is in
  // units of this depth (set_bit_depth scales the 14-bit defaults). A 14-bit frame is
  // stored in 16-bit words, a 10- or 12-bit one packed at its depth (BitsPerSample).
  int bits = 14;

  // Levels.
  int black_level = 2048;
  int white_level = 15000;  // clip level, at most 2^bits - 1; also written as WhiteLevel
  bool no_clip = false;     // scale the scene so that no sample reaches the clip level

  // Exposures.
  bool interlaced = true;  // false: an ordinary single-ISO frame (every row at the dark exposure)
  RowPattern pattern = RowPattern::ddBB;
  double iso_ratio = 8.0;               // bright gain over dark gain
  double highlight = 0.0;               // dark-exposure level (above black) of the brightest wedge step;
                                        // 0: four times the white-black range, so the top steps clip
  double dark_offset = 0.0;             // added to the dark rows of the image area (black offset of
                                        // the dark readout against the bright one)
  bool dark_offset_in_borders = false;  // also add dark_offset to the dark rows of the borders

  // Noise. noise = false removes read and shot noise everywhere, borders
  // included; stripes, black frame and defects stay as set.
  bool noise = true;
  double dark_read_noise = 7.0;    // standard deviation in dark rows
  double bright_read_noise = 8.0;  // standard deviation in bright rows
  double gain = 0.2;               // dark-exposure units per photo-electron (shot noise); 0: none

  // Black frame and stripes.
  double row_drift = 0.0;       // amplitude of the slow vertical black drift (all columns)
  double column_pattern = 0.0;  // amplitude of the fixed column pattern (all rows)
  double stripes = 0.0;         // standard deviation of per-row offsets of the dark rows

  // Defective pixels, placed inside the image area at least 8 pixels from its edges and
  // at least 12 pixels apart; each group is 1..3 pixels of one colour along a row.
  int hot_pixels = 0;    // number of hot groups
  int cold_pixels = 0;   // number of cold groups
  int defect_group = 1;  // pixels per group: 1 isolated, 2 pairs, 3 triples
  DefectRows defect_rows = DefectRows::dark;
  double hot_level = 4000;   // added to a hot pixel's value (then clipped)
  double cold_level = 1500;  // a cold pixel reads black_level - cold_level (at least 0)
  // Defects sit only where the noise-free dark-exposure level (above black) of the group's
  // first pixel lies in this range, so that they stand out from their surroundings.
  double defect_min_level = 100;
  double defect_max_level = 3000;

  // Scene.
  SceneKind scene = SceneKind::chart;
  double detail = 1.0;        // 0..1: finest frequency of chirp and texture, contrast of edges
  double flat_level = 500.0;  // flat scene: dark-exposure level above black
  double two_row_ev = 2.0;    // two_row scene: how much darker every second row pair is
  double red_gain = 0.5;      // sensor channel response to neutral light (green = 1)
  double blue_gain = 0.65;
  bool write_neutral = true;  // AsShotNeutral (red_gain, 1, blue_gain); false: no such tag
  bool rgb_truth = true;      // keep the full-colour truth planes (off saves memory on big frames)

  // Frames of one clip. Frame k keeps the scene, the settings and every black term and
  // draws fresh noise (frame 0 is the plain frame); the scene's lower band (texture and
  // deep shadows, the lowest 28 % of the image area) is lit brighten_ev brighter, while
  // the middle band (Frame::steady_region) stays lit the same.
  int frame = 0;
  double brighten_ev = 0.0;

  // Metadata.
  std::string make = "Canon";
  std::string model = "Canon EOS 5D Mark III";  // Model and UniqueCameraModel
  bool write_model_id = true;                   // Canon maker note with the model id
  std::uint32_t model_id = 0x80000285;
  int color_matrix[9] = {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668};  // / 10000
  int iso = 100;
  std::string artist;     // Artist tag when not empty
  std::string date_time;  // "YYYY:MM:DD HH:MM:SS": DateTime and DateTimeOriginal when not empty
};

Params preset_small();  // 320 x 220, borders 48 left / 20 top (the defaults above)
Params preset_22mp();   // 5920 x 3950, borders 120 left / 80 top
// Sets the bit depth (10, 12 or 14; false for another) and brings the parameters to it from
// the 14-bit defaults: black 2048 and every noise, defect and flat level scaled by
// 2^(bits - 14); the white level 2^bits - 1 (15000 at 14 bits).
bool set_bit_depth(Params* p, int bits);
// Applies a preset by name ("small", "22mp"); false for an unknown name.
bool apply_preset(const std::string& name, Params* p);

// Empty when the parameters are usable, else a one-line reason.
std::string validate(const Params& p);

enum class DefectKind { hot, cold };
struct Defect {
  int x = 0, y = 0;  // stored-frame coordinates
  DefectKind kind = DefectKind::hot;
  int group = 0;            // index of its group
  std::uint16_t value = 0;  // the sample written
};

// Colour of a mosaic site: 0 red, 1 green, 2 blue.
enum Channel : int { RED = 0, GREEN = 1, BLUE = 2 };

struct Frame {
  Params params;
  int width = 0, height = 0;             // stored frame
  int left_border = 0, top_border = 0;   // masked area of the stored frame
  int row_shift = 0;                     // 1 with late_start: stored row of the first red/green row
  std::vector<std::uint16_t> raw;        // width x height, samples at params.bits, row-major
  std::vector<std::uint8_t> row_bright;  // per stored row: 1 bright exposure, 0 dark

  // Truth, stored-frame geometry, noise free, unclipped, without black: the scene at the
  // dark exposure's scale (units of the frame's depth above black); 0 in the masked borders.
  std::vector<float> truth_cfa;                           // each site's own colour
  std::vector<float> truth_red, truth_green, truth_blue;  // empty when params.rgb_truth is false

  // Black of every sample before noise: black_level + row_black[y] + column_black[x]
  // (+ dark_offset where it applies).
  std::vector<double> row_black;     // per stored row: drift, plus the stripe offset on dark rows
  std::vector<double> column_black;  // per column
  double scene_scale = 0.0;          // dark-exposure level of scene value 1 (the top wedge step)
  // Stored-frame rectangle [x0, x1) x [y0, y1) inside the scene's middle band, 8 samples
  // clear of its edges: lit the same in every frame of a clip, whatever brighten_ev.
  struct Region {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  } steady_region;
  std::vector<Defect> defects;

  int active_width() const { return width - left_border; }
  int active_height() const { return height - top_border; }
  std::uint16_t at(int x, int y) const { return raw[static_cast<std::size_t>(y) * width + x]; }
  float truth_at(int x, int y) const { return truth_cfa[static_cast<std::size_t>(y) * width + x]; }
  Channel channel(int x, int y) const;
  bool bright_row(int y) const { return row_bright[static_cast<std::size_t>(y)] != 0; }
  // The pattern as the program reports it after hiding the late row, e.g. "ddBB RGGB"
  // (for the pair patterns; a BdBd frame's phase letters depend on the scene).
  std::string expected_pattern_report() const;
};

// Full-colour scene on a plain canvas of width x height (no borders, no sensor), linear,
// at the dark exposure's scale: for tests that mosaic and demosaic it themselves.
struct Scene {
  int width = 0, height = 0;
  std::vector<float> red, green, blue;
};
Scene render_scene(const Params& p, int width, int height);

// Throws std::invalid_argument when validate() fails.
Frame generate(const Params& p);

// Frame k (0-based) of a clip of `count` frames whose lower band brightens evenly by
// `brighten_ev` in all from the first frame to the last: p with frame and brighten_ev set.
Params sequence_frame(const Params& p, int k, int count, double brighten_ev);
// "clip.CR2" -> "clip_0001.CR2" for k = 0: the name of frame k, numbered from 1 with at
// least four digits before the extension (the last '.' of the file name, if any).
std::string sequence_frame_name(const std::string& name, int k);

// Writers; throw std::runtime_error naming the path on failure.
void write_dng(const Frame& f, const std::string& path);
// Writes into an existing directory: truth_cfa.f32 and, when kept, truth_red.f32,
// truth_green.f32, truth_blue.f32 (float32 little-endian, stored-frame rows), truth.pgm
// (16-bit binary PGM of black_level + truth_cfa, rounded, clipped to 65535), params.json.
void write_truth(const Frame& f, const std::string& dir);
std::string params_json(const Frame& f);

// The DNG as bytes (what write_dng writes).
std::vector<std::uint8_t> encode_dng(const Frame& f);

// Deterministic generator (xoshiro256**, seeded through splitmix64).
class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  std::uint64_t next();
  double uniform();  // [0, 1), 53 bits
  double normal();   // mean 0, deviation 1 (sum of twelve uniforms; bounded at +-6)

 private:
  std::uint64_t s_[4];
};

}  // namespace lumaweld::synth
