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
      if (r.text) {
        EXPECT_EQ(a.*r.text, b.*r.text) << r.name;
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
      // Letter case, one dash less, a lone dash, the end-of-options marker, a value.
      {{"--Fast", "-fast", "-", "--", "--cs2x2=3", "--mean23"},
       with([](Options& o) { o.interpolation = Interpolation::mean23; }),
       "Unknown option: --Fast\nUnknown option: -fast\nUnknown option: -\nUnknown option: --\n"
       "Unknown option: --cs2x2=3\n"},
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
      EXPECT_NE(r.apply == nullptr, r.text == nullptr) << r.name;
    }
    if (std::strcmp(g.title, "Troubleshooting options") == 0) specified = false;
  }
  EXPECT_EQ(rows, 27);
  EXPECT_EQ(added, (std::vector<std::string>{"--compress-ljpeg", "--out-dir=DIR"}));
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
  std::vector<std::string> names;
  for (const OptionGroup& g : option_groups())
    for (const OptionEntry& r : g.rows) {
      SCOPED_TRACE(r.name);
      EXPECT_LE(std::string(r.name).size(), 16u);
      EXPECT_EQ(std::count(names.begin(), names.end(), r.name), 0);
      names.push_back(r.name);
      Options o;
      testing::internal::CaptureStdout();
      parse_options(o, {r.name});
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      if (std::string(r.name) == "--fast") continue;  // a preset, checked above
      EXPECT_TRUE(r.is_set(o));
      for (const OptionEntry& other : g.rows) {
        if (&other != &r && other.variable == r.variable) {
          EXPECT_FALSE(other.is_set(o)) << other.name;
        }
      }
      if (r.help) {
        EXPECT_NE(listing(o).find(std::string(r.name)), std::string::npos);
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

}  // namespace
}  // namespace lumaweld
