// The option variables and the option table that doubles as help text and listing.
#pragma once

#include <string>
#include <vector>

namespace lumaweld {

// compress_mode of --compress-ljpeg, an addition: the raw image written as lossless JPEG
// tiles by the save itself (1 and 2 are the converter's lossless and lossy modes).
constexpr int COMPRESS_BUILTIN_LJPEG = 3;

struct Options {
  int fast = 0;
  int interpolation_method = 0;  // 0 edge-directed with a demosaic guide, 1 mean23
  int chroma_smooth_size = 2;    // 2, 3, 5; 0 none
  int bad_pix_mode = 1;          // 0 off, 1 normal, 2 aggressive
  int black_bad_pix = 0;
  int use_fullres = 1;
  int use_alias_map = 1;
  int use_stripe_fix = 1;
  int compress_mode = 0;  // 0 none, 1 lossless, 2 lossy, COMPRESS_BUILTIN_LJPEG
  int debug_blend = 0;
  int debug_black = 0;
  int debug_amaze = 0;
  int debug_edge = 0;
  int debug_alias = 0;
  int plot_iso_curve = 0;
  int plot_mix_curve = 0;
  int plot_fullres_curve = 0;
  // An addition: --out-dir=DIR; "" writes each output beside its input and the debug
  // files into the current directory.
  std::string out_dir;
};

struct OptionEntry {
  int Options::*variable;  // nullptr for a row that takes a value
  int value;
  const char* name;  // a row that takes a value: "--name=VALUE", matched up to the '='
  const char* help;  // nullptr: accepted, never listed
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
