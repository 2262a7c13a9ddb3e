// The typed options, and the option table that doubles as help text and listing.
#pragma once

#include <string>
#include <vector>

namespace lumaweld {

enum class Interpolation { amaze_edge, mean23 };
// The chroma smoothing window; the value is the window size the stage takes.
enum class ChromaSmoothing { off = 0, window2 = 2, window3 = 3, window5 = 5 };
enum class BadPixels { off, normal, aggressive };
// lossless and lossy: by Adobe DNG Converter after the save; builtin_ljpeg (--compress-ljpeg,
// an addition): the raw image written as lossless JPEG tiles by the save itself.
enum class Compression { none, lossless, lossy, builtin_ljpeg };

struct Options {
  Interpolation interpolation = Interpolation::amaze_edge;
  ChromaSmoothing chroma_smoothing = ChromaSmoothing::window2;
  BadPixels bad_pixels = BadPixels::normal;
  bool black_bad_pix = false;
  bool use_fullres = true;
  bool use_alias_map = true;
  bool use_stripe_fix = true;
  Compression compression = Compression::none;
  bool debug_blend = false;
  bool debug_black = false;
  bool debug_amaze = false;
  bool debug_edge = false;
  bool debug_alias = false;
  bool plot_iso_curve = false;
  bool plot_mix_curve = false;
  bool plot_fullres_curve = false;

  int chroma_window() const { return static_cast<int>(chroma_smoothing); }
  // An addition: --out-dir=DIR; "" writes each output beside its input and the debug
  // files into the current directory.
  std::string out_dir;
};

// The rules between options, applied once after parsing (the listing shows their result):
// no full-resolution blend means no alias map.
inline void apply_derived_rules(Options& options) {
  if (!options.use_fullres) options.use_alias_map = false;
}

struct OptionEntry {
  const char* name;  // a row that takes a value: "--name=VALUE", matched up to the '='
  const char* help;  // nullptr: accepted, never listed
  void (*apply)(Options&);         // nullptr for a row that takes a value
  bool (*is_set)(const Options&);  // whether the options hold this row's setting
  const void* variable;            // the same for rows that set the same option
  // Where a row that takes a value keeps the text after its '=' (the value comes in the
  // same argument, so every argument is still either an option or a file name).
  std::string Options::*text = nullptr;
};

struct OptionGroup {
  const char* title;
  std::vector<OptionEntry> rows;
};

const std::vector<OptionGroup>& option_groups();

// The part of a value row's name that an argument must begin with ("--out-dir=").
std::string value_prefix(const OptionEntry& row);

// Applies every argument that begins with "-"; prints "Unknown option: %s\n" for the rest.
// A value row without its value ("--out-dir", "--out-dir=") is a fatal error: going on
// would write where the user asked not to.
void parse_options(Options& options, const std::vector<std::string>& arguments);
void apply_fast_preset(Options& options);
void print_help(const char* invocation_name);
void print_active_options(const Options& options);

}  // namespace lumaweld
