// The typed options, and the option table that doubles as help text and listing.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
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

// An ISO pattern as the report prints it: row_is_bright by row phase ("ddBB": 0 0 1 1),
// and the row phase when given with it ("ddBB GBRG": bayer_row_shift 1).
struct IsoPattern {
  std::array<int, 4> row_is_bright{};
  std::optional<int> bayer_row_shift;
  bool operator==(const IsoPattern&) const = default;
};

// The progress line (an addition): on standard error when it is a terminal and the run has
// more than one file, or as --progress / --no-progress say.
enum class ProgressMode { automatic, on, off };

// --same-settings: off, on a sample of the run's files spread over it, or on every file.
enum class SameSettings { off, sample, every_file };
constexpr int SAME_SETTINGS_SAMPLE = 15;  // the sample's size without "=N"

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

  // Additions. The user's own ISO pattern (with its row phase, if given), ISO difference
  // and black delta, each used in place of its measurement; and one measurement for all
  // files of the run.
  std::optional<IsoPattern> iso_pattern;
  std::optional<double> iso_difference_ev;
  std::optional<double> black_delta;  // 14-bit units, as the report prints it
  SameSettings same_settings = SameSettings::off;
  int same_settings_files = SAME_SETTINGS_SAMPLE;  // the files measured with SameSettings::sample

  // Additions: what the run prints. --help and --version print and convert nothing;
  // --quiet gives one line a file instead of the report; --json=FILE writes the results
  // as JSON Lines ("-": standard output, which then holds nothing else); "--" ends the
  // options (the driver takes every argument after it as a file name).
  bool show_help = false;
  bool show_version = false;
  bool quiet = false;
  std::string json_file;
  ProgressMode progress = ProgressMode::automatic;
  bool options_ended = false;
};

// The rules between options, applied once after parsing (the listing shows their result):
// no full-resolution blend means no alias map; a pattern given with its row phase, an ISO
// difference and a black delta leave one measurement for the run nothing to measure.
inline void apply_derived_rules(Options& options) {
  if (!options.use_fullres) options.use_alias_map = false;
  if (options.iso_pattern && options.iso_pattern->bayer_row_shift && options.iso_difference_ev &&
      options.black_delta)
    options.same_settings = SameSettings::off;
}

// How an option with a value takes it. The value comes after '=' in the same argument
// ("--out-dir=DIR"): every argument that begins with "-" is still an option and every other
// one a file name, and a value such as "-2.5" is never read as an option.
enum class ValueForm {
  name,      // a folder or file name, kept as given; without one (or with "") the run ends
  required,  // without one the run ends; "" is the option's to refuse
  optional,  // without one the option takes its default
};

// A line of the listing: the name column and the text after it.
struct ListedLine {
  std::string name, text;
  bool operator==(const ListedLine&) const = default;
};

// A row of the option table: a switch ("--fast") or an option with a value ("--out-dir=DIR").
struct OptionEntry {
  const char* name;                // as the help shows it: a value's placeholder after '=' ("--iso-diff=EV")
  const char* help;                // nullptr: accepted, never listed
  bool (*is_set)(const Options&);  // whether the options hold this row's setting
  const void* variable;            // the same for rows that set the same option
  const char* short_name = nullptr;  // a second name ("-q") of a switch, matched like the first
  // A switch: what it sets (nullptr for an option with a value).
  void (*apply)(Options&) = nullptr;
  // An option with a value (nullptr for a switch): stores the value (nullptr: given without
  // one, ValueForm::optional only) and returns why it is refused, or "".
  std::string (*take)(Options&, const char* value) = nullptr;
  ValueForm form = ValueForm::required;
  // Its listing line while it is in effect; an empty name while it is not.
  ListedLine (*listing)(const Options&, const OptionEntry&) = nullptr;
};

struct OptionGroup {
  const char* title;
  std::vector<OptionEntry> rows;
};

const std::vector<OptionGroup>& option_groups();

// What an argument names the row by: its name up to the '=' ("--out-dir" of "--out-dir=DIR").
std::string option_word(const OptionEntry& row);

// The shortest text that reads back as the same double ("-2.5", "3.0591234567891234").
std::string shortest_text(double value);

// Applies every argument that begins with "-"; prints "Unknown option: %s\n" for the rest.
// An option with a value that lacks it or is refused ends the run (FatalError) before any
// file: going on would convert otherwise, or write where the user asked not to.
// "Unknown option" lines go to `messages` (standard error in --quiet and with --json=-).
void parse_options(Options& options, const std::vector<std::string>& arguments, std::FILE* messages = stdout);

// The command line split at the first "--": the options before it, and the file names
// (every argument before it that does not begin with "-", and every one after it). Also
// what must be known before the options are applied: the first of --help / -h and
// --version / -V (which then decide the run alone), and whether standard output is kept
// for the quiet lines or the JSON (--quiet, -q, --json=- as the last --json).
struct CommandLine {
  std::vector<std::string> options, files;
  bool help = false, version = false;
  bool quiet_output = false;
};
CommandLine split_command_line(const std::vector<std::string>& arguments);
void apply_fast_preset(Options& options);
void print_help(const char* invocation_name);
void print_active_options(const Options& options);

}  // namespace lumaweld
