#include "driver/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/fatal.h"

namespace lumaweld {
namespace {

std::string listing(const Options& o) {
  testing::internal::CaptureStdout();
  print_active_options(o);
  return testing::internal::GetCapturedStdout();
}

struct ParseCase {
  std::vector<std::string> args;
  Options expected;
  std::string printed;  // what parse_options itself prints
};

Options with(const std::function<void(Options&)>& change) {
  Options o;
  change(o);
  return o;
}

// Every row's setting, compared: together the rows tell every value of every option apart.
void expect_same(const Options& a, const Options& b) {
  for (const OptionGroup& g : option_groups())
    for (const OptionEntry& r : g.rows) {
      EXPECT_EQ(r.is_set(a), r.is_set(b)) << r.name;
      if (r.listing) {
        EXPECT_EQ(r.listing(a, r), r.listing(b, r)) << r.name;
      }
    }
}

TEST(ParseOptions, TableOfArgumentLists) {
  const Options fast = with([](Options& o) { apply_fast_preset(o); });
  Options fast_cs2 = fast;
  fast_cs2.chroma_smoothing = ChromaSmoothing::window2;
  Options mean_fast_amaze = fast;
  mean_fast_amaze.interpolation = Interpolation::amaze_edge;
  Options fast_badpix = fast;
  fast_badpix.bad_pixels = BadPixels::normal;
  Options fast_keep = fast;
  fast_keep.black_bad_pix = true;
  fast_keep.compression = Compression::lossless;
  fast_keep.debug_blend = true;
  fast_keep.plot_mix_curve = true;

  const std::vector<ParseCase> cases = {
      {{}, Options{}, ""},
      {{"shot.CR2", "other.DNG"}, Options{}, ""},
      {{"--fast"}, fast, ""},
      {{"--fast", "--cs2x2"}, fast_cs2, ""},
      {{"--cs5x5", "--fast"}, fast, ""},
      {{"--mean23", "--fast", "--amaze-edge"}, mean_fast_amaze, ""},
      {{"--fast", "--bad-pix"}, fast_badpix, ""},
      {{"--black-bad-pix", "--compress", "--debug-blend", "--mix-curve", "--fast"}, fast_keep, ""},
      {{"--compress", "--compress-lossy"}, with([](Options& o) { o.compression = Compression::lossy; }), ""},
      {{"--compress-lossy", "--compress"},
       with([](Options& o) { o.compression = Compression::lossless; }),
       ""},
      {{"--really-bad-pix", "--no-stripe-fix", "--cs3x3"},
       with([](Options& o) {
         o.bad_pixels = BadPixels::aggressive;
         o.use_stripe_fix = false;
         o.chroma_smoothing = ChromaSmoothing::window3;
       }),
       ""},
      // The derived rule is not the parser's: the alias map stays on here.
      {{"--no-fullres", "--alias-map"}, with([](Options& o) { o.use_fullres = false; }), ""},
      {{"--debug-black", "--debug-amaze", "--debug-edge", "--debug-alias", "--iso-curve", "--fullres-curve"},
       with([](Options& o) {
         o.debug_black = o.debug_amaze = o.debug_edge = o.debug_alias = true;
         o.plot_iso_curve = o.plot_fullres_curve = true;
       }),
       ""},
      // Letter case, one dash less, a lone dash, a value. (The end-of-options marker "--" is
      // an addition: the driver ends the options there, before they are parsed.)
      {{"--Fast", "-fast", "-", "--cs2x2=3", "--mean23", "-Q", "--Help", "-help"},
       with([](Options& o) { o.interpolation = Interpolation::mean23; }),
       "Unknown option: --Fast\nUnknown option: -fast\nUnknown option: -\n"
       "Unknown option: --cs2x2=3\nUnknown option: -Q\nUnknown option: --Help\nUnknown option: -help\n"},
  };
  for (const ParseCase& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Options o;
    testing::internal::CaptureStdout();
    parse_options(o, c.args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    expect_same(o, c.expected);
  }
}

// The 27 specified rows up to "Troubleshooting options", then the added groups.
TEST(ParseOptions, TableHasTwentySevenRowsThenTheAddedGroupsAndNamesFitTheColumn) {
  int rows = 0;
  bool specified = true;
  std::vector<std::string> added;
  for (const OptionGroup& g : option_groups()) {
    for (const OptionEntry& r : g.rows) {
      if (specified) {
        ++rows;
      } else {
        added.push_back(r.name);
      }
      EXPECT_LE(std::string(r.name).size(), 16u) << r.name;
      // A row either applies a setting or takes a value, never both.
      EXPECT_NE(r.apply == nullptr, r.take == nullptr) << r.name;
    }
    if (std::strcmp(g.title, "Troubleshooting options") == 0) specified = false;
  }
  EXPECT_EQ(rows, 27);
  EXPECT_EQ(added,
            (std::vector<std::string>{"--compress-ljpeg", "--out-dir=DIR", "--help", "--version", "--quiet",
                                      "--json=FILE", "--progress", "--no-progress", "--", "--iso-pattern=P",
                                      "--iso-diff=EV", "--black-delta=D", "--same-settings"}));
}

// The built-in compression and the converter's share one variable: the later one wins,
// and only the built-in one is listed when it is in force.
TEST(ParseOptions, BuiltInCompressionAndTheConverterLaterOneWins) {
  struct Case {
    std::vector<std::string> args;
    Compression mode;
  };
  const Case cases[] = {
      {{"--compress-ljpeg"}, Compression::builtin_ljpeg},
      {{"--compress", "--compress-ljpeg"}, Compression::builtin_ljpeg},
      {{"--compress-ljpeg", "--compress"}, Compression::lossless},
      {{"--compress-ljpeg", "--compress-lossy"}, Compression::lossy},
      {{"--compress-ljpeg", "--fast"}, Compression::builtin_ljpeg},
      {{"--compress-LJPEG"}, Compression::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Options o;
    testing::internal::CaptureStdout();
    parse_options(o, c.args);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.compression, c.mode);
  }
  Options o;
  o.compression = Compression::builtin_ljpeg;
  EXPECT_EQ(listing(o),
            "Active options:\n"
            "--amaze-edge    : use a temporary demosaic step (AMaZE) followed by edge-directed interpolation "
            "(default)\n"
            "--cs2x2         : apply 2x2 chroma smoothing in noisy and aliased areas (default)\n"
            "--compress-ljpeg: Lossless DNG compression without Adobe DNG Converter (lossless JPEG, in tiles)\n");
}

// --out-dir takes its folder after '=' in the same argument, so every argument is still
// an option or a file name; the later one wins. Without its value it ends the run, since
// going on would write beside the inputs, where the user asked not to.
TEST(ParseOptions, OutputFolderTakesItsValueInTheSameArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string out_dir;
    std::string printed;
  } cases[] = {
      {{"--out-dir=out"}, "out", ""},
      {{"--out-dir=/mnt/a", "shot.CR2", "--out-dir=b/"}, "b/", ""},
      {{"--out-dir=x=y z"}, "x=y z", ""},
      {{"--out-dir=-dash"}, "-dash", ""},
      {{"--Out-dir=x", "-out-dir=x", "--out-dirx", "--out-dir-x=y"},
       "",
       "Unknown option: --Out-dir=x\nUnknown option: -out-dir=x\nUnknown option: --out-dirx\n"
       "Unknown option: --out-dir-x=y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Options o;
    testing::internal::CaptureStdout();
    parse_options(o, c.args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(o.out_dir, c.out_dir);
    Options expected;
    expected.out_dir = c.out_dir;
    expect_same(o, expected);
  }
  // --fast after it: the preset applies, the folder is kept.
  Options f;
  parse_options(f, {"--out-dir=o", "--fast"});
  EXPECT_EQ(f.out_dir, "o");
  EXPECT_EQ(f.interpolation, Interpolation::mean23);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--out-dir", "out", "shot.CR2"}, std::vector<std::string>{"--out-dir="}}) {
    Options o;
    try {
      parse_options(o, args);
      ADD_FAILURE() << args.front() << " was accepted";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.detail(), "--out-dir needs its value in the same argument: --out-dir=DIR");
    }
  }
}


TEST(ApplyDerivedRules, NoFullResolutionMeansNoAliasMap) {
  struct Case {
    bool fullres, alias_map, expected_alias_map;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    Options o;
    o.use_fullres = c.fullres;
    o.use_alias_map = c.alias_map;
    apply_derived_rules(o);
    EXPECT_EQ(o.use_alias_map, c.expected_alias_map) << c.fullres << c.alias_map;
    EXPECT_EQ(o.use_fullres, c.fullres);
  }
}

// Each row, given alone, is what the listing then shows (rows with a help text), and it
// is the only row of its option that is set; names are unique and fit the help column.
TEST(ParseOptions, EveryRowSetsItsOwnSetting) {
  // A value each measurement accepts (a folder or file name takes its placeholder).
  const std::pair<std::string, std::string> accepted[] = {{"--iso-pattern=P", "--iso-pattern=ddBB"},
                                                          {"--iso-diff=EV", "--iso-diff=3"},
                                                          {"--black-delta=D", "--black-delta=1"}};
  std::vector<std::string> names;
  for (const OptionGroup& g : option_groups())
    for (const OptionEntry& r : g.rows) {
      SCOPED_TRACE(r.name);
      EXPECT_LE(std::string(r.name).size(), 16u);
      EXPECT_EQ(std::count(names.begin(), names.end(), r.name), 0);
      names.push_back(r.name);
      std::string arg = r.name;
      for (const auto& [name, given] : accepted)
        if (name == arg) arg = given;
      Options o;
      testing::internal::CaptureStdout();
      parse_options(o, {arg});
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      if (std::string(r.name) == "--fast") continue;  // a preset, checked above
      EXPECT_TRUE(r.is_set(o));
      for (const OptionEntry& other : g.rows) {
        if (&other != &r && other.variable == r.variable) {
          EXPECT_FALSE(other.is_set(o)) << other.name;
        }
      }
      if (r.help) {
        EXPECT_NE(listing(o).find(r.take ? option_word(r) : std::string(r.name)), std::string::npos);
      }
    }
}

TEST(ActiveOptions, Listings) {
  EXPECT_EQ(listing(Options{}),
            "Active options:\n"
            "--amaze-edge    : use a temporary demosaic step (AMaZE) followed by edge-directed interpolation "
            "(default)\n"
            "--cs2x2         : apply 2x2 chroma smoothing in noisy and aliased areas (default)\n");

  // The driver forces the alias map off without full-resolution blending.
  Options o = with([](Options& x) { x.use_fullres = false; });
  apply_derived_rules(o);
  EXPECT_EQ(listing(o),
            "Active options:\n"
            "--amaze-edge    : use a temporary demosaic step (AMaZE) followed by edge-directed interpolation "
            "(default)\n"
            "--cs2x2         : apply 2x2 chroma smoothing in noisy and aliased areas (default)\n"
            "--no-fullres    : disable full-resolution blending\n"
            "--no-alias-map  : disable alias map, used to fix aliasing in deep shadows\n");

  // "--bad-pix" after "--fast": on again, but it has no help text, so it is not listed.
  Options f;
  testing::internal::CaptureStdout();
  parse_options(f, {"--fast", "--bad-pix", "--compress-lossy", "--debug-blend"});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.bad_pixels, BadPixels::normal);
  EXPECT_EQ(
      listing(f),
      "Active options:\n"
      "--mean23        : average the nearest 2 or 3 pixels of the same color from the Bayer grid (faster)\n"
      "--no-cs         : disable chroma smoothing\n"
      "--no-fullres    : disable full-resolution blending\n"
      "--no-alias-map  : disable alias map, used to fix aliasing in deep shadows\n"
      "--no-stripe-fix : disable horizontal stripe fix\n"
      "--compress-lossy: Lossy DNG compression (be careful, may destroy shadow detail)\n"
      "--debug-blend   : save intermediate images used for blending:\n"
      "    dark.dng        the low-ISO exposure, interpolated\n"
      "    bright.dng      the high-ISO exposure, interpolated and darkened\n"
      "    halfres.dng     half-resolution blending (low noise, high aliasing)\n"
      "    fullres.dng     full-resolution blending (minimal aliasing, high noise)\n"
      "    *_smooth.dng    images after chroma smoothing\n");

  Options g = with([](Options& x) {
    x.bad_pixels = BadPixels::aggressive;
    x.interpolation = Interpolation::mean23;
    x.chroma_smoothing = ChromaSmoothing::window5;
  });
  EXPECT_EQ(
      listing(g),
      "Active options:\n"
      "--mean23        : average the nearest 2 or 3 pixels of the same color from the Bayer grid (faster)\n"
      "--cs5x5         : apply 5x5 chroma smoothing in noisy and aliased areas\n"
      "--really-bad-pix: aggressive bad pixel fix, at the expense of detail and aliasing\n");

  // The output folder is listed with the folder given, after the specified rows.
  Options d = with([](Options& x) { x.interpolation = Interpolation::mean23; });
  d.out_dir = "/media/out";
  EXPECT_EQ(
      listing(d),
      "Active options:\n"
      "--mean23        : average the nearest 2 or 3 pixels of the same color from the Bayer grid (faster)\n"
      "--cs2x2         : apply 2x2 chroma smoothing in noisy and aliased areas (default)\n"
      "--out-dir=/media/out: write the outputs (and debug files) into the folder DIR, which must exist\n");
}

// The added options with a value: each given value lands in its field, the later one wins,
// and the listing shows what is in effect after the other options.
TEST(ValueOptions, ValuesReachTheirFieldsAndTheListing) {
  Options o;
  testing::internal::CaptureStdout();
  parse_options(o, {"--iso-pattern=BBdd", "shot.CR2", "--iso-diff=+2.75", "--black-delta=-3.5",
                    "--iso-pattern=dBBd", "--same-settings", "--fast"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(o.iso_pattern.has_value());
  EXPECT_EQ(o.iso_pattern->row_is_bright, (std::array<int, 4>{0, 1, 1, 0}));
  EXPECT_FALSE(o.iso_pattern->bayer_row_shift);
  EXPECT_EQ(o.iso_difference_ev, 2.75);
  EXPECT_EQ(o.black_delta, -3.5);
  EXPECT_EQ(o.same_settings, SameSettings::sample);
  EXPECT_EQ(o.same_settings_files, SAME_SETTINGS_SAMPLE);
  EXPECT_EQ(o.interpolation, Interpolation::mean23);  // the other options beside them unchanged
  const std::string l = listing(o);
  EXPECT_NE(l.find("--no-stripe-fix : disable horizontal stripe fix\n"
                   "--iso-pattern   : ISO pattern dBBd, not detected\n"
                   "--iso-diff      : ISO difference 2.75 EV, not measured\n"
                   "--black-delta   : black delta -3.5 (14-bit), not measured\n"
                   "--same-settings : one measurement for all files, made on at most 15 of them\n"),
            std::string::npos)
      << l;

  struct Sample {
    std::vector<std::string> args;
    SameSettings mode;
    int files;
  };
  const Sample samples[] = {
      {{"--same-settings=all"}, SameSettings::every_file, SAME_SETTINGS_SAMPLE},
      {{"--same-settings=7"}, SameSettings::sample, 7},
      {{"--same-settings=all", "--same-settings"}, SameSettings::sample, SAME_SETTINGS_SAMPLE},
      {{"--same-settings=7", "--same-settings=all"}, SameSettings::every_file, 7},
      {{"--same-settings=7", "--same-settings"}, SameSettings::sample, SAME_SETTINGS_SAMPLE},
      {{"--same-settings=1"}, SameSettings::sample, 1},
  };
  for (const Sample& c : samples) {
    Options s;
    parse_options(s, c.args);
    EXPECT_EQ(s.same_settings, c.mode) << c.args.back();
    EXPECT_EQ(s.same_settings_files, c.files) << c.args.back();
  }
  Options every;
  parse_options(every, {"--same-settings=all"});
  EXPECT_NE(listing(every).find("--same-settings : one measurement for all files, made on every file\n"),
            std::string::npos);
  // The limits themselves are accepted; the shortest text that reads back is listed.
  Options e;
  parse_options(e, {"--iso-diff=0.5", "--iso-diff=6", "--black-delta=250", "--black-delta=-2.4566650390625"});
  EXPECT_EQ(e.iso_difference_ev, 6.0);
  EXPECT_EQ(e.black_delta, -2.4566650390625);
  EXPECT_NE(listing(e).find("black delta -2.4566650390625 (14-bit)"), std::string::npos);

  // The pattern as the report prints it, row phase included; the letters alone leave the
  // phase to each file, and a later pattern replaces both.
  Options g;
  parse_options(g, {"--iso-pattern=BddB GBRG"});
  EXPECT_EQ(g.iso_pattern, (IsoPattern{{1, 0, 0, 1}, 1}));
  EXPECT_NE(listing(g).find("--iso-pattern   : ISO pattern BddB GBRG, not detected\n"), std::string::npos);
  parse_options(g, {"--iso-pattern=ddBB RGGB"});
  EXPECT_EQ(g.iso_pattern, (IsoPattern{{0, 0, 1, 1}, 0}));
  parse_options(g, {"--iso-pattern=dBBd"});
  EXPECT_EQ(g.iso_pattern, (IsoPattern{{0, 1, 1, 0}, std::nullopt}));
}

// Every option with a value in each form: a good value, a refused one, none, "=" alone, and
// the value as the next argument (a file name, or with "-" an option: never its value). The
// messages are the ones the run ends with; "listed" is the option's listing line.
TEST(ValueOptions, EveryFormOfEveryOption) {
  const std::string pattern_refused =
      ": the ISO pattern must be ddBB, dBBd, BddB or BBdd (bright and dark rows by row mod 4, as the report "
      "prints them), optionally followed by a space and RGGB or GBRG";
  const std::string ev_refused = ": the ISO difference must be a number of EV from 0.5 to 6";
  const std::string delta_refused =
      ": the black delta must be a number from -250 to 250 (14-bit units, as the report prints it)";
  const std::string count_refused =
      ": the number of files to measure must be a whole number of at least 1, or all";
  const std::string out_dir_help =
      "write the outputs (and debug files) into the folder DIR, which must exist";
  const std::string json_help =
      "write each file's results as one JSON object a line into FILE, then a summary object\n"
      "                  (- for standard output, which then holds nothing else)";
  struct Case {
    std::vector<std::string> args;
    std::string fatal;   // the run's error, "" when the options are taken
    std::string listed;  // the option's listing line (without its newline) when taken, or ""
    std::vector<std::string> files = {};
  };
  const Case cases[] = {
      {{"--out-dir=out"}, "", "--out-dir=out   : " + out_dir_help},
      {{"--out-dir=a=b c"}, "", "--out-dir=a=b c : " + out_dir_help},
      {{"--out-dir"}, "--out-dir needs its value in the same argument: --out-dir=DIR", ""},
      {{"--out-dir="}, "--out-dir needs its value in the same argument: --out-dir=DIR", ""},
      {{"--out-dir", "out"}, "--out-dir needs its value in the same argument: --out-dir=DIR", "", {"out"}},
      {{"--json=res.json"}, "", "--json=res.json : " + json_help},
      {{"--json=-"}, "", "--json=-        : " + json_help},
      {{"--json"}, "--json needs its value in the same argument: --json=FILE", ""},
      {{"--json="}, "--json needs its value in the same argument: --json=FILE", ""},
      {{"--json", "res.json"}, "--json needs its value in the same argument: --json=FILE", "", {"res.json"}},
      {{"--iso-pattern=BddB GBRG"}, "", "--iso-pattern   : ISO pattern BddB GBRG, not detected"},
      {{"--iso-pattern=ddBB"}, "", "--iso-pattern   : ISO pattern ddBB, not detected"},
      {{"--iso-pattern=BdBd"}, "--iso-pattern=BdBd" + pattern_refused, ""},
      {{"--iso-pattern"}, "--iso-pattern needs a value: --iso-pattern=P", ""},
      {{"--iso-pattern="}, "--iso-pattern=" + pattern_refused, ""},
      {{"--iso-pattern", "ddBB"}, "--iso-pattern needs a value: --iso-pattern=P", "", {"ddBB"}},
      {{"--iso-diff=3"}, "", "--iso-diff      : ISO difference 3 EV, not measured"},
      {{"--iso-diff=0.49"}, "--iso-diff=0.49" + ev_refused, ""},
      {{"--iso-diff"}, "--iso-diff needs a value: --iso-diff=EV", ""},
      {{"--iso-diff="}, "--iso-diff=" + ev_refused, ""},
      {{"--iso-diff", "3"}, "--iso-diff needs a value: --iso-diff=EV", "", {"3"}},
      {{"--black-delta=-3.5"}, "", "--black-delta   : black delta -3.5 (14-bit), not measured"},
      {{"--black-delta=250.01"}, "--black-delta=250.01" + delta_refused, ""},
      {{"--black-delta"}, "--black-delta needs a value: --black-delta=D", ""},
      {{"--black-delta="}, "--black-delta=" + delta_refused, ""},
      {{"--black-delta", "-3"}, "--black-delta needs a value: --black-delta=D", ""},
      {{"--same-settings=7"},
       "",
       "--same-settings : one measurement for all files, made on at most 7 of them"},
      {{"--same-settings=all"}, "", "--same-settings : one measurement for all files, made on every file"},
      {{"--same-settings=0"}, "--same-settings=0" + count_refused, ""},
      {{"--same-settings"},
       "",
       "--same-settings : one measurement for all files, made on at most 15 of them"},
      {{"--same-settings="}, "--same-settings=" + count_refused, ""},
      {{"--same-settings", "7"},
       "",
       "--same-settings : one measurement for all files, made on at most 15 of them",
       {"7"}},
  };
  const std::string defaults = listing(Options{});
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CommandLine line = split_command_line(c.args);
    EXPECT_EQ(line.files, c.files);
    Options o;
    testing::internal::CaptureStdout();
    try {
      parse_options(o, line.options);
      EXPECT_EQ(c.fatal, "") << "accepted";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.detail(), c.fatal);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // never an unknown option
    if (c.fatal.empty()) {
      EXPECT_EQ(listing(o), defaults + c.listed + "\n");
    }
  }
}

// With the pattern and its row phase, the ISO difference and the black delta all given,
// one measurement for the run has nothing left to measure: the derived options turn it
// off (the listing then leaves it out). Any value missing keeps it on.
TEST(ValueOptions, EveryValueGivenLeavesNothingToMeasure) {
  struct Case {
    std::vector<std::string> args;
    SameSettings after;
  };
  const Case cases[] = {
      {{"--same-settings", "--iso-pattern=ddBB RGGB", "--iso-diff=3", "--black-delta=0"}, SameSettings::off},
      {{"--same-settings=all", "--iso-pattern=dBBd GBRG", "--iso-diff=3", "--black-delta=-1"},
       SameSettings::off},
      {{"--same-settings", "--iso-pattern=ddBB", "--iso-diff=3", "--black-delta=0"}, SameSettings::sample},
      {{"--same-settings", "--iso-pattern=ddBB RGGB", "--black-delta=0"}, SameSettings::sample},
      {{"--same-settings", "--iso-pattern=ddBB RGGB", "--iso-diff=3"}, SameSettings::sample},
  };
  for (const Case& c : cases) {
    Options o;
    parse_options(o, c.args);
    apply_derived_rules(o);
    EXPECT_EQ(o.same_settings, c.after) << c.args[1] << " " << c.args.size();
    EXPECT_EQ(listing(o).find("--same-settings") != std::string::npos, c.after != SameSettings::off);
  }
}

// A refused value ends the run before any file: a fatal error naming the argument and what
// is accepted. Names that only begin like a value option stay unknown options.
TEST(ValueOptions, BadValuesEndTheRun) {
  const std::pair<const char*, const char*> cases[] = {
      {"--iso-pattern=BdBd", "must be ddBB, dBBd, BddB or BBdd"},
      {"--iso-pattern=ddbb", "must be ddBB, dBBd, BddB or BBdd"},
      {"--iso-pattern=", "must be ddBB, dBBd, BddB or BBdd"},
      {"--iso-pattern=ddBB BGGR", "followed by a space and RGGB or GBRG"},
      {"--iso-pattern=ddBB  RGGB", "followed by a space and RGGB or GBRG"},
      {"--iso-pattern=ddBB,RGGB", "followed by a space and RGGB or GBRG"},
      {"--iso-pattern=BdBd RGGB", "followed by a space and RGGB or GBRG"},
      {"--iso-pattern=ddBB rggb", "followed by a space and RGGB or GBRG"},
      {"--iso-pattern", "needs a value: --iso-pattern=P"},
      {"--iso-diff=0.49", "from 0.5 to 6"},
      {"--iso-diff=6.01", "from 0.5 to 6"},
      {"--iso-diff=three", "from 0.5 to 6"},
      {"--iso-diff=3EV", "from 0.5 to 6"},
      {"--iso-diff=0x3", "from 0.5 to 6"},
      {"--iso-diff=nan", "from 0.5 to 6"},
      {"--iso-diff= 3", "from 0.5 to 6"},
      {"--iso-diff", "needs a value: --iso-diff=EV"},
      {"--black-delta=250.01", "from -250 to 250"},
      {"--black-delta=-inf", "from -250 to 250"},
      {"--black-delta=1,5", "from -250 to 250"},
      {"--black-delta=", "from -250 to 250"},
      {"--same-settings=0", "at least 1, or all"},
      {"--same-settings=-3", "at least 1, or all"},
      {"--same-settings=2.5", "at least 1, or all"},
      {"--same-settings=", "at least 1, or all"},
  };
  for (const auto& [arg, says] : cases) {
    Options o;
    try {
      parse_options(o, {arg});
      ADD_FAILURE() << arg << " accepted";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.detail().rfind(
                    std::string(arg) + (std::string(arg).find('=') == std::string::npos ? " " : ": "), 0),
                0u)
          << e.detail();
      EXPECT_NE(e.detail().find(says), std::string::npos) << e.detail();
    }
  }
  Options o;
  testing::internal::CaptureStdout();
  parse_options(o, {"--iso-diffx=3", "--same-settings-all", "--Iso-pattern=ddBB"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unknown option: --iso-diffx=3\nUnknown option: --same-settings-all\nUnknown option: "
            "--Iso-pattern=ddBB\n");
  EXPECT_FALSE(o.iso_difference_ev || o.iso_pattern);
  EXPECT_EQ(o.same_settings, SameSettings::off);
}

}  // namespace
}  // namespace lumaweld
