#include "driver/options.h"

#include <cstdio>
#include <cstring>

#include "base/fatal.h"

namespace lumaweld {

namespace {

constexpr const char* FAST_HELP =
    "disable most postprocessing steps (fast, but low quality)\n"
    "                  (--mean23, --no-cs, --no-fullres, --no-alias-map, --no-stripe-fix, --no-bad-pix)";

constexpr const char* DEBUG_BLEND_HELP =
    "save intermediate images used for blending:\n"
    "    dark.dng        the low-ISO exposure, interpolated\n"
    "    bright.dng      the high-ISO exposure, interpolated and darkened\n"
    "    halfres.dng     half-resolution blending (low noise, high aliasing)\n"
    "    fullres.dng     full-resolution blending (minimal aliasing, high noise)\n"
    "    *_smooth.dng    images after chroma smoothing";

}  // namespace

const std::vector<OptionGroup>& option_groups() {
  static const std::vector<OptionGroup> groups = {
      {"Shortcuts", {{&Options::fast, 1, "--fast", FAST_HELP}}},
      {"Interpolation methods",
       {{&Options::interpolation_method, 0, "--amaze-edge",
         "use a temporary demosaic step (AMaZE) followed by edge-directed interpolation (default)"},
        {&Options::interpolation_method, 1, "--mean23",
         "average the nearest 2 or 3 pixels of the same color from the Bayer grid (faster)"}}},
      {"Chroma smoothing",
       {{&Options::chroma_smooth_size, 2, "--cs2x2",
         "apply 2x2 chroma smoothing in noisy and aliased areas (default)"},
        {&Options::chroma_smooth_size, 3, "--cs3x3", "apply 3x3 chroma smoothing in noisy and aliased areas"},
        {&Options::chroma_smooth_size, 5, "--cs5x5", "apply 5x5 chroma smoothing in noisy and aliased areas"},
        {&Options::chroma_smooth_size, 0, "--no-cs", "disable chroma smoothing"}}},
      {"Bad pixel handling",
       {{&Options::bad_pix_mode, 1, "--bad-pix", nullptr},
        {&Options::bad_pix_mode, 2, "--really-bad-pix",
         "aggressive bad pixel fix, at the expense of detail and aliasing"},
        {&Options::bad_pix_mode, 0, "--no-bad-pix", "disable bad pixel fixing (try it if you shoot stars)"},
        {&Options::black_bad_pix, 1, "--black-bad-pix",
         "mark all bad pixels as black (for troubleshooting)"}}},
      {"Other postprocessing steps",
       {{&Options::use_fullres, 0, "--no-fullres", "disable full-resolution blending"},
        {&Options::use_fullres, 1, "--fullres", nullptr},
        {&Options::use_alias_map, 0, "--no-alias-map",
         "disable alias map, used to fix aliasing in deep shadows"},
        {&Options::use_alias_map, 1, "--alias-map", nullptr},
        {&Options::use_stripe_fix, 0, "--no-stripe-fix", "disable horizontal stripe fix"},
        {&Options::use_stripe_fix, 1, "--stripe-fix", nullptr}}},
      {"DNG compression (requires Adobe DNG Converter)",
       {{&Options::compress_mode, 1, "--compress", "Lossless DNG compression"},
        {&Options::compress_mode, 2, "--compress-lossy",
         "Lossy DNG compression (be careful, may destroy shadow detail)"}}},
      {"Troubleshooting options",
       {{&Options::debug_blend, 1, "--debug-blend", DEBUG_BLEND_HELP},
        {&Options::debug_black, 1, "--debug-black",
         "save intermediate images used for black level subtraction"},
        {&Options::debug_amaze, 1, "--debug-amaze", "save AMaZE input and output"},
        {&Options::debug_edge, 1, "--debug-edge", "save debug info from edge-directed interpolation"},
        {&Options::debug_alias, 1, "--debug-alias", "save debug info about the alias map"},
        {&Options::plot_iso_curve, 1, "--iso-curve",
         "plot the curve fitting results for ISO and black offset (requires octave)"},
        {&Options::plot_mix_curve, 1, "--mix-curve",
         "plot the curve used for half-res blending (requires octave)"},
        {&Options::plot_fullres_curve, 1, "--fullres-curve",
         "plot the curve used for full-res blending (requires octave)"}}},
      // An addition: a group of its own after the options above. It sets the same variable
      // as --compress, so of the two the later on the command line wins.
      {"DNG compression (built in)",
       {{&Options::compress_mode, COMPRESS_BUILTIN_LJPEG, "--compress-ljpeg",
         "Lossless DNG compression without Adobe DNG Converter (lossless JPEG, in tiles)"}}},
      // An addition: a group of its own.
      {"Output folder",
       {{nullptr, 0, "--out-dir=DIR",
         "write the outputs (and debug files) into the folder DIR, which must exist", &Options::out_dir}}},
  };
  return groups;
}

void apply_fast_preset(Options& options) {
  options.interpolation_method = 1;
  options.chroma_smooth_size = 0;
  options.use_alias_map = 0;
  options.use_fullres = 0;
  options.use_stripe_fix = 0;
  options.fast = 0;
  options.bad_pix_mode = 0;
}

std::string value_prefix(const OptionEntry& row) {
  const char* equals = std::strchr(row.name, '=');
  return equals ? std::string(row.name, static_cast<std::size_t>(equals - row.name) + 1) : row.name;
}

namespace {

// Stores the value of `arg` when it is `row`'s; says whether it was.
bool apply_value_row(Options& options, const OptionEntry& row, const std::string& arg) {
  const std::string prefix = value_prefix(row);
  const std::string bare = prefix.substr(0, prefix.size() - 1);
  if (arg == bare || arg == prefix)
    throw FatalError(bare + " needs its value in the same argument: " + row.name);
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  options.*row.text = arg.substr(prefix.size());
  return true;
}

}  // namespace

void parse_options(Options& options, const std::vector<std::string>& arguments) {
  for (const std::string& arg : arguments) {
    if (arg.empty() || arg[0] != '-') continue;
    bool matched = false;
    for (const OptionGroup& group : option_groups()) {
      for (const OptionEntry& row : group.rows) {
        if (row.text ? apply_value_row(options, row, arg) : arg == row.name) {
          if (row.variable) options.*row.variable = row.value;
          matched = true;
          break;
        }
      }
      if (matched) break;
    }
    if (matched) {
      if (options.fast) apply_fast_preset(options);
    } else {
      std::printf("Unknown option: %s\n", arg.c_str());
    }
  }
}

void print_help(const char* invocation_name) {
  std::printf("No input files.\n");
  std::printf("\n");
  std::printf("GUI usage: drag some CR2 or DNG files over lumaweld.exe.\n");
  std::printf("\n");
  std::printf("Command-line usage: %s [OPTIONS] [FILES]\n\n", invocation_name);
  for (const OptionGroup& group : option_groups()) {
    std::printf("%s:\n", group.title);
    for (const OptionEntry& row : group.rows) {
      if (row.help) std::printf("%-16s: %s\n", row.name, row.help);
    }
    std::printf("\n");
  }
}

void print_active_options(const Options& options) {
  std::printf("Active options:\n");
  for (const OptionGroup& group : option_groups()) {
    for (const OptionEntry& row : group.rows) {
      if (!row.help) continue;
      if (row.text) {
        // Listed with the value it was given.
        const std::string& value = options.*row.text;
        if (!value.empty()) std::printf("%-16s: %s\n", (value_prefix(row) + value).c_str(), row.help);
      } else if (options.*row.variable == row.value) {
        std::printf("%-16s: %s\n", row.name, row.help);
      }
    }
  }
}

}  // namespace lumaweld
