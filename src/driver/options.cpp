/*
 * Turns command-line arguments into an Options value and prints the help and the settings in
 * effect, both from one table. Its rows carry plain function pointers that test, set or list a
 * setting, most of them built by templates from a member pointer. split_command_line sorts
 * arguments into options and file names without the table; parse_options looks each option up with
 * find_row, then applies a switch or lets take_value hand the text to the row's parser. Parsers
 * return "" to accept and a reason to refuse. Options take effect from left to right, so a later
 * one overrides an earlier.
 */
#include "driver/options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "analysis/interlace.h"
#include "base/fatal.h"

namespace lumaweld {

namespace {

// Names by hand the six switches whose settings apply_fast_preset makes, so a change to one needs
// the other.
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

// Only the address counts: rows of the same member share one constant. --cs2x2 and --no-cs both
// point to VARIABLE_TAG<&Options::chroma_smoothing>, --mean23 to another.
template <auto Member>
constexpr char VARIABLE_TAG = 0;

// The switch that sets `Member` to `Value`.
template <auto Member, auto Value>
OptionEntry row(const char* name, const char* help) {
  // Member and Value are template arguments, so the lambdas capture nothing and convert to the
  // plain function pointers OptionEntry holds; with a capture they would not.
  OptionEntry r{name, help, [](const Options& o) { return o.*Member == Value; }, &VARIABLE_TAG<Member>};
  r.apply = [](Options& o) { o.*Member = Value; };
  return r;
}

// A row of two names ("--quiet", "-q"); the help text names the second.
template <auto Member, auto Value>
OptionEntry row2(const char* name, const char* short_name, const char* help) {
  OptionEntry r = row<Member, Value>(name, help);
  r.short_name = short_name;
  return r;
}

// "--fast" is a preset of other rows: never itself a setting the listing shows.
OptionEntry fast_row(const char* name, const char* help) {
  // is_set is false whatever the options hold, so the listing shows --mean23, --no-cs and the
  // other rows the preset has set. The tag comes from the function, as no single member stands for
  // the preset.
  OptionEntry r{name, help, [](const Options&) { return false; }, &VARIABLE_TAG<&apply_fast_preset>};
  r.apply = &apply_fast_preset;
  return r;
}

// The option "--name=VALUE" that keeps the folder or file name VALUE in `Member`; listed
// with it, beside its help.
template <auto Member>
OptionEntry name_row(const char* name, const char* help) {
  OptionEntry r{name, help, [](const Options& o) { return !(o.*Member).empty(); }, &VARIABLE_TAG<Member>};
  r.take = [](Options& o, const char* value) {
    o.*Member = value;
    return std::string();
  };
  r.form = ValueForm::name;
  r.listing = [](const Options& o, const OptionEntry& self) {
    return (o.*Member).empty() ? ListedLine{} : ListedLine{option_word(self) + "=" + o.*Member, self.help};
  };
  return r;
}

// An option whose value `take` parses; listed under its word with what `Listing` says of
// the value in effect ("" while none is).
template <std::string (*Listing)(const Options&)>
OptionEntry parsed_row(const char* name, const char* help, ValueForm form,
                       std::string (*take)(Options&, const char*)) {
  // Listing's empty text means not set, and its address is the tag, so each parsed option needs a
  // listing function of its own.
  OptionEntry r{name, help, [](const Options& o) { return !Listing(o).empty(); }, &VARIABLE_TAG<Listing>};
  r.take = take;
  r.form = form;
  r.listing = [](const Options& o, const OptionEntry& self) {
    const std::string text = Listing(o);
    return text.empty() ? ListedLine{} : ListedLine{option_word(self), text};
  };
  return r;
}

using I = Interpolation;
using C = ChromaSmoothing;
using P = BadPixels;
using Z = Compression;
constexpr const char* ISO_PATTERN_HELP =
    "use this ISO pattern (ddBB, dBBd, BddB or BBdd) instead of detecting it; given as\n"
    "                  \"P RGGB\" or \"P GBRG\", the row phase too (as the report prints both)";

// The 15 is written out here and must follow SAME_SETTINGS_SAMPLE.
constexpr const char* SAME_SETTINGS_HELP =
    "measure the ISO pattern and row phase, ISO difference and black delta on at most 15\n"
    "                  files spread over the run and convert every file with their majority and medians\n"
    "                  (frames of one video: no flicker); =N measures at most N files, =all every file";

constexpr const char* QUIET_HELP =
    "print one line per file instead of its report (converted -> OUTPUT, skipped or failed\n"
    "                  with the reason), and the summary; errors and warnings go to standard error (also -q)";

constexpr const char* JSON_HELP =
    "write each file's results as one JSON object a line into FILE, then a summary object\n"
    "                  (- for standard output, which then holds nothing else)";

constexpr const char* PROGRESS_HELP =
    "show the progress line \"[k/N] NAME  ELAPSED  ETA\" on standard error (the default when\n"
    "                  it is a terminal and there is more than one file)";

// A decimal number, the whole text (an optional sign, digits, point, exponent); finite.
bool parse_number(const char* text, double& value) {
  // from_chars takes a leading minus but no plus, so the plus is stepped over: "+2.5" gives 2.5.
  if (*text == '+') ++text;
  const char* end = text + std::strlen(text);
  // Refuses the empty text too, so "--iso-diff=" and a lone "+" fail here.
  if (text == end || std::strpbrk(text, "xXpP") != nullptr) return false;  // no hexadecimal forms
  const std::from_chars_result r = std::from_chars(text, end, value, std::chars_format::general);
  // All three tests are needed: "1e999" is out of range, "2.5EV" leaves text unread, and "inf" and
  // "nan" are read without error. A NaN would pass the callers' range tests, since neither < nor >
  // holds for it.
  return r.ec == std::errc() && r.ptr == end && std::isfinite(value);
}

std::string apply_iso_pattern(Options& o, const char* value) {
  IsoPattern pattern;
  if (!parse_iso_pattern(value, pattern.row_is_bright.data(), &pattern.bayer_row_shift))
    return "the ISO pattern must be ddBB, dBBd, BddB or BBdd (bright and dark rows by row mod 4, "
           "as the report prints them), optionally followed by a space and RGGB or GBRG";
  o.iso_pattern = pattern;
  return "";
}

std::string list_iso_pattern(const Options& o) {
  if (!o.iso_pattern) return "";
  std::string text = "ISO pattern " + iso_pattern_name(o.iso_pattern->row_is_bright.data());
  if (o.iso_pattern->bayer_row_shift)
    text += std::string(" ") + bayer_phase_name(*o.iso_pattern->bayer_row_shift);
  return text + ", not detected";
}

// Both ends are allowed. The limits are repeated in the refusals below and, for the EV, in the
// help of --iso-diff, so they change together.
constexpr double MIN_GIVEN_EV = 0.5, MAX_GIVEN_EV = 6;
constexpr double MAX_GIVEN_BLACK_DELTA = 250;  // 14-bit: what exposure matching accepts from its fit

std::string apply_iso_difference(Options& o, const char* value) {
  double ev = 0;
  if (!parse_number(value, ev) || ev < MIN_GIVEN_EV || ev > MAX_GIVEN_EV)
    return "the ISO difference must be a number of EV from 0.5 to 6";
  o.iso_difference_ev = ev;
  return "";
}

std::string list_iso_difference(const Options& o) {
  return o.iso_difference_ev ? "ISO difference " + shortest_text(*o.iso_difference_ev) + " EV, not measured"
                             : "";
}

std::string apply_black_delta(Options& o, const char* value) {
  double delta = 0;
  if (!parse_number(value, delta) || std::fabs(delta) > MAX_GIVEN_BLACK_DELTA)
    return "the black delta must be a number from -250 to 250 (14-bit units, as the report prints it)";
  o.black_delta = delta;
  return "";
}

std::string list_black_delta(const Options& o) {
  // An optional holding 0 still counts as given: --black-delta=0 is listed as "black delta 0
  // (14-bit), not measured".
  return o.black_delta ? "black delta " + shortest_text(*o.black_delta) + " (14-bit), not measured" : "";
}

std::string apply_same_settings(Options& o, const char* value) {
  // Null stands for the bare --same-settings. The count is set again too, so "--same-settings=4
  // --same-settings" measures at most 15 files.
  if (value == nullptr) {
    o.same_settings = SameSettings::sample;
    o.same_settings_files = SAME_SETTINGS_SAMPLE;
    return "";
  }
  if (std::strcmp(value, "all") == 0) {
    o.same_settings = SameSettings::every_file;
    return "";
  }
  int n = 0;
  const char* end = value + std::strlen(value);
  const std::from_chars_result r = std::from_chars(value, end, n);
  // "--same-settings=" arrives as "" and is refused, unlike the bare option. "-3" is read but
  // fails n < 1, "+3" is not read at all, "5x" stops short of the end, and "99999999999" overflows
  // int, which r.ec reports.
  if (r.ec != std::errc() || r.ptr != end || value == end || n < 1)
    return "the number of files to measure must be a whole number of at least 1, or all";
  o.same_settings = SameSettings::sample;
  o.same_settings_files = n;
  return "";
}

std::string list_same_settings(const Options& o) {
  switch (o.same_settings) {
    case SameSettings::off:
      return "";
    case SameSettings::every_file:
      return "one measurement for all files, made on every file";
    case SameSettings::sample:
      break;
  }
  return "one measurement for all files, made on at most " + std::to_string(o.same_settings_files) +
         " of them";
}

}  // namespace

std::string shortest_text(double value) {
  // The shortest form of a double takes at most 24 characters ("-2.2250738585072014e-308"), so the
  // buffer cannot run out and r.ec is not looked at. to_chars writes no terminating null, hence
  // the length from r.ptr.
  char text[32];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

const std::vector<OptionGroup>& option_groups() {
  // Built once, on the first call, and constant from then on, so the row pointers find_row returns
  // stay valid. Groups and rows are printed in this order. The rows with a null help restore a
  // default: "--fast --fullres" brings one step back.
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
       {name_row<&Options::out_dir>(
           "--out-dir=DIR", "write the outputs (and debug files) into the folder DIR, which must exist")}},
      // Additions: a group of their own.
      {"Help and what is printed",
       {row2<&Options::show_help, true>("--help", "-h", "print this help and exit (also -h)"),
        row2<&Options::show_version, true>("--version", "-V",
                                           "print the version and the licence and exit (also -V)"),
        row2<&Options::quiet, true>("--quiet", "-q", QUIET_HELP),
        name_row<&Options::json_file>("--json=FILE", JSON_HELP),
        row<&Options::progress, ProgressMode::on>("--progress", PROGRESS_HELP),
        row<&Options::progress, ProgressMode::off>("--no-progress", "no progress line"),
        row<&Options::options_ended, true>(
            "--", "the end of the options: every argument after it is a file name")}},
      // Additions: a group of their own, listed after every other option.
      {"Measurements (additions, given as --name=value)",
       {parsed_row<list_iso_pattern>("--iso-pattern=P", ISO_PATTERN_HELP, ValueForm::required,
                                     apply_iso_pattern),
        parsed_row<list_iso_difference>("--iso-diff=EV",
                                        "use this ISO difference (0.5 to 6 EV) instead of measuring it",
                                        ValueForm::required, apply_iso_difference),
        parsed_row<list_black_delta>(
            "--black-delta=D",
            "use this black delta (14-bit units, as the report prints it) instead of measuring it",
            ValueForm::required, apply_black_delta),
        parsed_row<list_same_settings>("--same-settings", SAME_SETTINGS_HELP, ValueForm::optional,
                                       apply_same_settings)}},
  };
  return groups;
}

// Switches after --fast can set these members again: "--fast --cs3x3" smooths with a 3x3 window,
// "--cs3x3 --fast" not at all. "--fast --alias-map" still ends without the map once
// apply_derived_rules has run, as it clears use_alias_map while use_fullres is false.
void apply_fast_preset(Options& options) {
  options.interpolation = Interpolation::mean23;
  options.chroma_smoothing = ChromaSmoothing::off;
  options.use_alias_map = false;
  options.use_fullres = false;
  options.use_stripe_fix = false;
  options.bad_pixels = BadPixels::off;
}

std::string option_word(const OptionEntry& row) {
  const char* equals = std::strchr(row.name, '=');
  return equals ? std::string(row.name, static_cast<std::size_t>(equals - row.name)) : row.name;
}

namespace {

// The row `arg` names, and the value it gives (nullptr: none, or a switch).
const OptionEntry* find_row(const std::string& arg, const char*& value) {
  // Cleared first, so that a switch or a bare option leaves it null. Otherwise it points into
  // `arg` and lasts only as long as that string.
  value = nullptr;
  for (const OptionGroup& group : option_groups()) {
    for (const OptionEntry& row : group.rows) {
      // A non-null apply marks a switch, which must match in full: "--fast=1" matches no row.
      // Short names are not looked at for options with a value.
      if (row.apply) {
        if (arg == row.name || (row.short_name != nullptr && arg == row.short_name)) return &row;
        continue;
      }
      const std::string word = option_word(row);
      if (arg.compare(0, word.size(), word) != 0) continue;
      if (arg.size() == word.size()) return &row;
      // For "--black-delta=-2.5" the word has 13 characters, arg[13] is '=' and value points to
      // "-2.5". Later '=' signs belong to the value: "--out-dir=a=b" gives "a=b". "--out-dirs" has
      // another character here and does not match.
      if (arg[word.size()] == '=') {
        value = arg.c_str() + word.size() + 1;
        return &row;
      }
    }
  }
  return nullptr;
}

// Stores the value `arg` gives `row`, or ends the run saying why it cannot.
void take_value(Options& options, const OptionEntry& row, const std::string& arg, const char* value) {
  // An empty value is missing only for a name: "--out-dir=" ends the run here, while "--iso-diff="
  // goes on to its parser, which refuses "".
  const bool missing = value == nullptr || (row.form == ValueForm::name && *value == '\0');
  // The run must end here: past this point only the optional form may pass null. name_row's take
  // would assign it to a std::string, and parse_number would read through it.
  if (missing && row.form != ValueForm::optional)
    fail(option_word(row) +
         (row.form == ValueForm::name ? " needs its value in the same argument: " : " needs a value: ") +
         row.name);
  const std::string refused = row.take(options, value);
  if (!refused.empty()) fail(arg + ": " + refused);
}

}  // namespace

void parse_options(Options& options, const std::vector<std::string>& arguments, std::FILE* messages) {
  for (const std::string& arg : arguments) {
    // File names are passed over without a message. "--" does not stop this loop; it matches its
    // own row, which sets options_ended.
    if (arg.empty() || arg[0] != '-') continue;
    const char* value = nullptr;
    const OptionEntry* row = find_row(arg, value);
    if (row == nullptr) {
      std::fprintf(messages, "Unknown option: %s\n", arg.c_str());
    } else if (row->apply) {
      row->apply(options);
    } else {
      take_value(options, *row, arg, value);
    }
  }
}

// Compares names as plain text, without find_row, so the spellings here must match those in
// option_groups. Unknown options and bad values are not noticed; they go into line.options for
// parse_options to judge.
CommandLine split_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  bool ended = false;
  std::string json;
  for (const std::string& arg : arguments) {
    if (arg.empty()) continue;  // neither an option nor a file name
    // Comes before the test for "--", so that after the first one a second "--" or "-1.CR2" is a
    // file name. An empty argument is dropped even then.
    if (ended) {
      line.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      ended = true;
      continue;
    }
    if (arg[0] != '-') {
      line.files.push_back(arg);
      continue;
    }
    line.options.push_back(arg);
    // Once one of the two is set, neither is looked at again: "-V --help" gives version alone.
    if (!line.help && !line.version) {
      line.help = arg == "--help" || arg == "-h";
      line.version = arg == "--version" || arg == "-V";
    }
    if (arg == "--quiet" || arg == "-q") line.quiet_output = true;
    // 7 is the length of "--json=". Each one replaces the one before, as name_row's take does with
    // json_file.
    if (arg.rfind("--json=", 0) == 0) json = arg.substr(7);
  }
  // Tested after the loop, since only the last --json counts: "--json=- --json=a.txt" does not set
  // quiet_output.
  if (json == "-") line.quiet_output = true;
  return line;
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
      // Defaults are listed too where their row has a help text: untouched options show
      // --amaze-edge and --cs2x2, but nothing for BadPixels::normal, as --bad-pix has none.
      if (!row.help) continue;
      // A switch is listed by its help; an option with a value by what it holds.
      ListedLine line;
      // listing goes before is_set, since the line must show the value held, not the placeholder
      // in row.name. A row that is not in effect leaves the name empty and prints nothing.
      if (row.listing) {
        line = row.listing(options, row);
      } else if (row.is_set(options)) {
        line = {row.name, row.help};
      }
      if (!line.name.empty()) std::printf("%-16s: %s\n", line.name.c_str(), line.text.c_str());
    }
  }
}

}  // namespace lumaweld
