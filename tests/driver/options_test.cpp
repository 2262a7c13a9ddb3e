#include "driver/options.h"

#include <gtest/gtest.h>

#include <cstring>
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

Options with(std::initializer_list<std::pair<int Options::*, int>> changes) {
  Options o;
  for (const auto& [field, value] : changes) o.*field = value;
  return o;
}

void expect_same(const Options& a, const Options& b) {
  for (const OptionGroup& g : option_groups())
    for (const OptionEntry& r : g.rows) {
      if (r.variable) {
        EXPECT_EQ(a.*r.variable, b.*r.variable) << r.name;
      }
      if (r.text) {
        EXPECT_EQ(a.*r.text, b.*r.text) << r.name;
      }
    }
}

TEST(ParseOptions, TableOfArgumentLists) {
  const Options fast = with({{&Options::interpolation_method, 1},
                             {&Options::chroma_smooth_size, 0},
                             {&Options::use_alias_map, 0},
                             {&Options::use_fullres, 0},
                             {&Options::use_stripe_fix, 0},
                             {&Options::bad_pix_mode, 0}});
  Options fast_cs2 = fast;
  fast_cs2.chroma_smooth_size = 2;
  Options mean_fast_amaze = fast;
  mean_fast_amaze.interpolation_method = 0;
  Options fast_badpix = fast;
  fast_badpix.bad_pix_mode = 1;
  Options fast_keep = fast;
  fast_keep.black_bad_pix = 1;
  fast_keep.compress_mode = 1;
  fast_keep.debug_blend = 1;
  fast_keep.plot_mix_curve = 1;

  const std::vector<ParseCase> cases = {
      {{}, Options{}, ""},
      {{"shot.CR2", "other.DNG"}, Options{}, ""},
      {{"--fast"}, fast, ""},
      {{"--fast", "--cs2x2"}, fast_cs2, ""},
      {{"--cs5x5", "--fast"}, fast, ""},
      {{"--mean23", "--fast", "--amaze-edge"}, mean_fast_amaze, ""},
      {{"--fast", "--bad-pix"}, fast_badpix, ""},
      {{"--black-bad-pix", "--compress", "--debug-blend", "--mix-curve", "--fast"}, fast_keep, ""},
      {{"--compress", "--compress-lossy"}, with({{&Options::compress_mode, 2}}), ""},
      {{"--compress-lossy", "--compress"}, with({{&Options::compress_mode, 1}}), ""},
      {{"--really-bad-pix", "--no-stripe-fix", "--cs3x3"},
       with({{&Options::bad_pix_mode, 2}, {&Options::use_stripe_fix, 0}, {&Options::chroma_smooth_size, 3}}),
       ""},
      {{"--no-fullres", "--alias-map"}, with({{&Options::use_fullres, 0}}), ""},
      {{"--debug-black", "--debug-amaze", "--debug-edge", "--debug-alias", "--iso-curve", "--fullres-curve"},
       with({{&Options::debug_black, 1},
             {&Options::debug_amaze, 1},
             {&Options::debug_edge, 1},
             {&Options::debug_alias, 1},
             {&Options::plot_iso_curve, 1},
             {&Options::plot_fullres_curve, 1}}),
       ""},
      // Letter case, one dash less, a lone dash, the end-of-options marker, a value.
      {{"--Fast", "-fast", "-", "--", "--cs2x2=3", "--mean23"},
       with({{&Options::interpolation_method, 1}}),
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
    EXPECT_EQ(o.fast, 0);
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
      // A row either sets a variable or takes a value, never both.
      EXPECT_NE(r.variable == nullptr, r.text == nullptr) << r.name;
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
    int mode;
  };
  const Case cases[] = {
      {{"--compress-ljpeg"}, COMPRESS_BUILTIN_LJPEG},
      {{"--compress", "--compress-ljpeg"}, COMPRESS_BUILTIN_LJPEG},
      {{"--compress-ljpeg", "--compress"}, 1},
      {{"--compress-ljpeg", "--compress-lossy"}, 2},
      {{"--compress-ljpeg", "--fast"}, COMPRESS_BUILTIN_LJPEG},
      {{"--compress-LJPEG"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Options o;
    testing::internal::CaptureStdout();
    parse_options(o, c.args);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.compress_mode, c.mode);
  }
  Options o;
  o.compress_mode = COMPRESS_BUILTIN_LJPEG;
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
  EXPECT_EQ(f.interpolation_method, 1);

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

TEST(ActiveOptions, Listings) {
  EXPECT_EQ(listing(Options{}),
            "Active options:\n"
            "--amaze-edge    : use a temporary demosaic step (AMaZE) followed by edge-directed interpolation "
            "(default)\n"
            "--cs2x2         : apply 2x2 chroma smoothing in noisy and aliased areas (default)\n");

  // The driver forces the alias map off without full-resolution blending.
  Options o = with({{&Options::use_fullres, 0}, {&Options::use_alias_map, 0}});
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
  EXPECT_EQ(f.bad_pix_mode, 1);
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

  Options g = with(
      {{&Options::bad_pix_mode, 2}, {&Options::interpolation_method, 1}, {&Options::chroma_smooth_size, 5}});
  EXPECT_EQ(
      listing(g),
      "Active options:\n"
      "--mean23        : average the nearest 2 or 3 pixels of the same color from the Bayer grid (faster)\n"
      "--cs5x5         : apply 5x5 chroma smoothing in noisy and aliased areas\n"
      "--really-bad-pix: aggressive bad pixel fix, at the expense of detail and aliasing\n");

  // The output folder is listed with the folder given, after the specified rows.
  Options d = with({{&Options::interpolation_method, 1}});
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
