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

template <auto Member>
constexpr char VARIABLE_TAG = 0;

// The row that sets `Member` to `Value`.
template <auto Member, auto Value>
OptionEntry row(const char* name, const char* help) {
  return {name, help, [](Options& o) { o.*Member = Value; },
          [](const Options& o) { return o.*Member == Value; }, &VARIABLE_TAG<Member>};
}

// "--fast" is a preset of other rows: never itself a setting the listing shows.
OptionEntry fast_row(const char* name, const char* help) {
  return {name, help, &apply_fast_preset, [](const Options&) { return false; },
          &VARIABLE_TAG<&apply_fast_preset>};
}

// The row "--name=VALUE" that keeps VALUE in `Member`.
template <auto Member>
OptionEntry value_row(const char* name, const char* help) {
  return {name,  help, nullptr, [](const Options& o) { return !(o.*Member).empty(); }, &VARIABLE_TAG<Member>,
          Member};
}

using I = Interpolation;
using C = ChromaSmoothing;
using P = BadPixels;
using Z = Compression;

}  // namespace

const std::vector<OptionGroup>& option_groups() {
  static const std::vector<OptionGroup> groups = {
      {"Shortcuts", {fast_row("--fast", FAST_HELP)}},
      {"Interpolation methods",
       {row<&Options::interpolation, I::amaze_edge>(
            "--amaze-edge",
            "use a temporary demosaic step (AMaZE) followed by edge-directed interpolation (default)"),
        row<&Options::interpolation, I::mean23>(
            "--mean23", "average the nearest 2 or 3 pixels of the same color from the Bayer grid (faster)")}},
      {"Chroma smoothing",
       {row<&Options::chroma_smoothing, C::window2>(
            "--cs2x2", "apply 2x2 chroma smoothing in noisy and aliased areas (default)"),
        row<&Options::chroma_smoothing, C::window3>("--cs3x3",
                                                    "apply 3x3 chroma smoothing in noisy and aliased areas"),
        row<&Options::chroma_smoothing, C::window5>("--cs5x5",
                                                    "apply 5x5 chroma smoothing in noisy and aliased areas"),
        row<&Options::chroma_smoothing, C::off>("--no-cs", "disable chroma smoothing")}},
      {"Bad pixel handling",
       {row<&Options::bad_pixels, P::normal>("--bad-pix", nullptr),
        row<&Options::bad_pixels, P::aggressive>(
            "--really-bad-pix", "aggressive bad pixel fix, at the expense of detail and aliasing"),
        row<&Options::bad_pixels, P::off>("--no-bad-pix",
                                          "disable bad pixel fixing (try it if you shoot stars)"),
        row<&Options::black_bad_pix, true>("--black-bad-pix",
                                           "mark all bad pixels as black (for troubleshooting)")}},
      {"Other postprocessing steps",
       {row<&Options::use_fullres, false>("--no-fullres", "disable full-resolution blending"),
        row<&Options::use_fullres, true>("--fullres", nullptr),
        row<&Options::use_alias_map, false>("--no-alias-map",
                                            "disable alias map, used to fix aliasing in deep shadows"),
        row<&Options::use_alias_map, true>("--alias-map", nullptr),
        row<&Options::use_stripe_fix, false>("--no-stripe-fix", "disable horizontal stripe fix"),
        row<&Options::use_stripe_fix, true>("--stripe-fix", nullptr)}},
      {"DNG compression (requires Adobe DNG Converter)",
       {row<&Options::compression, Z::lossless>("--compress", "Lossless DNG compression"),
        row<&Options::compression, Z::lossy>(
            "--compress-lossy", "Lossy DNG compression (be careful, may destroy shadow detail)")}},
      {"Troubleshooting options",
       {row<&Options::debug_blend, true>("--debug-blend", DEBUG_BLEND_HELP),
        row<&Options::debug_black, true>("--debug-black",
                                         "save intermediate images used for black level subtraction"),
        row<&Options::debug_amaze, true>("--debug-amaze", "save AMaZE input and output"),
        row<&Options::debug_edge, true>("--debug-edge", "save debug info from edge-directed interpolation"),
        row<&Options::debug_alias, true>("--debug-alias", "save debug info about the alias map"),
        row<&Options::plot_iso_curve, true>(
            "--iso-curve", "plot the curve fitting results for ISO and black offset (requires octave)"),
        row<&Options::plot_mix_curve, true>("--mix-curve",
                                            "plot the curve used for half-res blending (requires octave)"),
        row<&Options::plot_fullres_curve, true>(
            "--fullres-curve", "plot the curve used for full-res blending (requires octave)")}},
      // An addition: a group of its own after the options above. It sets the same option
      // as --compress, so of the two the later on the command line wins.
      {"DNG compression (built in)",
       {row<&Options::compression, Z::builtin_ljpeg>(
           "--compress-ljpeg",
           "Lossless DNG compression without Adobe DNG Converter (lossless JPEG, in tiles)")}},
      // An addition: a group of its own.
      {"Output folder",
       {value_row<&Options::out_dir>(
           "--out-dir=DIR", "write the outputs (and debug files) into the folder DIR, which must exist")}},
  };
  return groups;
}

void apply_fast_preset(Options& options) {
  options.interpolation = Interpolation::mean23;
  options.chroma_smoothing = ChromaSmoothing::off;
  options.use_alias_map = false;
  options.use_fullres = false;
  options.use_stripe_fix = false;
  options.bad_pixels = BadPixels::off;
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
    const OptionEntry* match = nullptr;
    for (const OptionGroup& group : option_groups()) {
      for (const OptionEntry& row : group.rows) {
        if (row.text ? apply_value_row(options, row, arg) : arg == row.name) {
          match = &row;
          break;
        }
      }
      if (match) break;
    }
    if (match) {
      if (match->apply) match->apply(options);  // a value row has stored its value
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
      if (!row.help || !row.is_set(options)) continue;
      // A row that takes a value is listed with the value it was given.
      if (row.text) {
        std::printf("%-16s: %s\n", (value_prefix(row) + options.*row.text).c_str(), row.help);
      } else {
        std::printf("%-16s: %s\n", row.name, row.help);
      }
    }
  }
}

}  // namespace lumaweld
