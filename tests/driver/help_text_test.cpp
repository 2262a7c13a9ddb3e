// The start-up lines and the usage text, byte for byte, from the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "build_info_values.h"
#include "driver/build_info.h"
#include "golden.h"
#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

// Runs the built program and compares its exit status, standard output and standard error with
// text spelled out here, then checks the build facts against the project's licence files and
// CMakeLists.txt. HELP_BODY and ADDED_HELP follow banner() to form the whole output of a run
// without arguments. The help and version test takes its expected help from such a run, so the
// wording itself is pinned only by the first test. Any edit to the program's usage text therefore
// needs the same edit in these two strings.
const char* const HELP_BODY =
    "No input files.\n"
    "\n"
    "GUI usage: drag some CR2 or DNG files over lumaweld.exe.\n"
    "\n"
    "Command-line usage: " LUMAWELD_BINARY
    " [OPTIONS] [FILES]\n"
    "\n"
    "Shortcuts:\n"
    "--fast          : disable most postprocessing steps (fast, but low quality)\n"
    "                  (--mean23, --no-cs, --no-fullres, --no-alias-map, --no-stripe-fix, --no-bad-pix)\n"
    "\n"
    "Interpolation methods:\n"
    "--amaze-edge    : use a temporary demosaic step (AMaZE) followed by edge-directed interpolation "
    "(default)\n"
    "--mean23        : average the nearest 2 or 3 pixels of the same color from the Bayer grid (faster)\n"
    "\n"
    "Chroma smoothing:\n"
    "--cs2x2         : apply 2x2 chroma smoothing in noisy and aliased areas (default)\n"
    "--cs3x3         : apply 3x3 chroma smoothing in noisy and aliased areas\n"
    "--cs5x5         : apply 5x5 chroma smoothing in noisy and aliased areas\n"
    "--no-cs         : disable chroma smoothing\n"
    "\n"
    "Bad pixel handling:\n"
    "--really-bad-pix: aggressive bad pixel fix, at the expense of detail and aliasing\n"
    "--no-bad-pix    : disable bad pixel fixing (try it if you shoot stars)\n"
    "--black-bad-pix : mark all bad pixels as black (for troubleshooting)\n"
    "\n"
    "Other postprocessing steps:\n"
    "--no-fullres    : disable full-resolution blending\n"
    "--no-alias-map  : disable alias map, used to fix aliasing in deep shadows\n"
    "--no-stripe-fix : disable horizontal stripe fix\n"
    "\n"
    "DNG compression (requires Adobe DNG Converter):\n"
    "--compress      : Lossless DNG compression\n"
    "--compress-lossy: Lossy DNG compression (be careful, may destroy shadow detail)\n"
    "\n"
    "Troubleshooting options:\n"
    "--debug-blend   : save intermediate images used for blending:\n"
    "    dark.dng        the low-ISO exposure, interpolated\n"
    "    bright.dng      the high-ISO exposure, interpolated and darkened\n"
    "    halfres.dng     half-resolution blending (low noise, high aliasing)\n"
    "    fullres.dng     full-resolution blending (minimal aliasing, high noise)\n"
    "    *_smooth.dng    images after chroma smoothing\n"
    "--debug-black   : save intermediate images used for black level subtraction\n"
    "--debug-amaze   : save AMaZE input and output\n"
    "--debug-edge    : save debug info from edge-directed interpolation\n"
    "--debug-alias   : save debug info about the alias map\n"
    "--iso-curve     : plot the curve fitting results for ISO and black offset (requires octave)\n"
    "--mix-curve     : plot the curve used for half-res blending (requires octave)\n"
    "--fullres-curve : plot the curve used for full-res blending (requires octave)\n"
    "\n";

// The added options: blocks of their own after the ones above, which stay as they are.
const char* const ADDED_HELP =
    "DNG compression (built in):\n"
    "--compress-ljpeg: Lossless DNG compression without Adobe DNG Converter (lossless JPEG, in tiles)\n"
    "\n"
    "Output folder:\n"
    "--out-dir=DIR   : write the outputs (and debug files) into the folder DIR, which must exist\n"
    "\n"
    "Help and what is printed:\n"
    "--help          : print this help and exit (also -h)\n"
    "--version       : print the version and the licence and exit (also -V)\n"
    "--quiet         : print one line per file instead of its report (converted -> OUTPUT, skipped or "
    "failed\n"
    "                  with the reason), and the summary; errors and warnings go to standard error (also "
    "-q)\n"
    "--json=FILE     : write each file's results as one JSON object a line into FILE, then a summary object\n"
    "                  (- for standard output, which then holds nothing else)\n"
    "--progress      : show the progress line \"[k/N] NAME  ELAPSED  ETA\" on standard error (the default "
    "when\n"
    "                  it is a terminal and there is more than one file)\n"
    "--no-progress   : no progress line\n"
    "--              : the end of the options: every argument after it is a file name\n"
    "\n"
    "Measurements (additions, given as --name=value):\n"
    "--iso-pattern=P : use this ISO pattern (ddBB, dBBd, BddB or BBdd) instead of detecting it; given as\n"
    "                  \"P RGGB\" or \"P GBRG\", the row phase too (as the report prints both)\n"
    "--iso-diff=EV   : use this ISO difference (0.5 to 6 EV) instead of measuring it\n"
    "--black-delta=D : use this black delta (14-bit units, as the report prints it) instead of measuring it\n"
    "--same-settings : measure the ISO pattern and row phase, ISO difference and black delta on at most 15\n"
    "                  files spread over the run and convert every file with their majority and medians\n"
    "                  (frames of one video: no flicker); =N measures at most N files, =all every file\n"
    "\n";

// The date is read from the build facts linked into the test, while the program prints its own, so
// the comparison holds only when both were built with the same value. The key must be spelled
// exactly, because build_info returns null for a key it does not find and a std::string cannot be
// joined with null.
std::string banner() {
  return std::string("lumaweld: a post processing tool for Bisensa images\n\nLast update: ") +
         build_info("Last update") + "\n";
}

TEST(StartUp, NoArgumentsPrintsBannerAndHelpAndExitsZero) {
  const test::RunResult r = test::run_lumaweld({});
  // If the program did not start, the exit status and output below would mean nothing, so the test
  // stops here.
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, banner() + HELP_BODY + ADDED_HELP);
  EXPECT_EQ(r.err, "");
}

// The lone "-" counts as an unknown option, not as a file name. Unknown options are reported in
// argument order before the listing, and they leave the exit status at 0.
TEST(StartUp, OnlyOptionsListsThemAndProcessesNothing) {
  const test::RunResult r = test::run_lumaweld({"--no-fullres", "--alias-map", "--bogus", "-"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 0);
  // "--alias-map" is given, yet the listing ends with "--no-alias-map", because switching off
  // full-resolution blending also switches off the alias map. The usage text must not appear,
  // since the comparison covers the whole output.
  EXPECT_EQ(r.out, banner() +
                       "Unknown option: --bogus\n"
                       "Unknown option: -\n"
                       "Active options:\n"
                       "--amaze-edge    : use a temporary demosaic step (AMaZE) followed by edge-directed "
                       "interpolation (default)\n"
                       "--cs2x2         : apply 2x2 chroma smoothing in noisy and aliased areas (default)\n"
                       "--no-fullres    : disable full-resolution blending\n"
                       "--no-alias-map  : disable alias map, used to fix aliasing in deep shadows\n");
  EXPECT_EQ(r.err, "");
}

// The build facts: unique keys with values, the licence the project's licence files state,
// and a build date the banner can show.
TEST(BuildInfo, FactsAgreeWithTheLicenceFilesAndTheBanner) {
  std::set<std::string> keys;
  int rows = 0;
  // The table ends at a row whose key is the empty string. That row is not counted, and a table
  // without it would be read past its end.
  for (const BuildInfoRow* row = BUILD_INFO; row->key[0] != '\0'; ++row, ++rows) {
    // insert() reports false in its second member when the key is already in the set, so a
    // repeated key fails here by name.
    EXPECT_TRUE(keys.insert(row->key).second) << row->key;
    EXPECT_NE(row->value[0], '\0') << row->key;
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(rows));

  const char* licence = build_info("License");
  // A null must stop the test here, because the value is turned into a std::string further down.
  ASSERT_NE(licence, nullptr);
  EXPECT_STREQ(licence, "GPL-3.0-or-later");
  const std::string copyright =
      test::read_text_file(std::string(LUMAWELD_SOURCE_DIR) + "/packaging/copyright");
  // The newline on each side makes the match a whole line, not a part of a longer one.
  EXPECT_NE(copyright.find("\nFiles: *\n"), std::string::npos);
  // The closing newline keeps a longer licence name that merely begins with this one from
  // matching.
  EXPECT_NE(copyright.find("\nLicense: " + std::string(licence) + "\n"), std::string::npos);
  const std::string text = test::read_text_file(std::string(LUMAWELD_SOURCE_DIR) + "/LICENSE");
  // Searching backwards from position 0 can only match at the very start, so the result is 0 when
  // the file begins with this title and npos otherwise.
  EXPECT_EQ(
      text.rfind("                    GNU GENERAL PUBLIC LICENSE\n                       Version 3,", 0), 0u);

  // A build date ("YYYY-MM-DD ...") at the least, so the banner never shows an empty value.
  const std::string last = build_info("Last update");
  // Ten characters are the length of "YYYY-MM-DD". Stopping on a shorter value also keeps the two
  // index reads below inside the string.
  ASSERT_GE(last.size(), 10u);
  EXPECT_EQ(last[4], '-');
  EXPECT_EQ(last[7], '-');
  // Keys are matched with their letter case, and a key that is not found gives null.
  EXPECT_EQ(build_info("last update"), nullptr);
}

}  // namespace
}  // namespace lumaweld

namespace lumaweld {
namespace {

// The runs work inside the folder that holds the input, so one look there finds an output written
// beside the input or into the working directory.
test::RunOptions in_dir(const std::string& path) {
  test::RunOptions o;
  o.cwd = path;
  return o;
}

// --help and -h print what a run without arguments prints, --version the version and the
// licence; neither converts the files named with them, and neither reads the other options.
TEST(StartUp, HelpAndVersionPrintAndConvertNothing) {
  test::TempDir dir;
  const std::string shot = dir.file("shot.CR2");
  // The input has to exist, otherwise the missing output below would prove nothing.
  synth::write_dng(synth::generate(synth::preset_small()), shot);
  const test::RunResult none = test::run_lumaweld({});
  const std::string version = std::string("lumaweld ") + LUMAWELD_VERSION + "\nLicense: GPL-3.0-or-later\n";
  // The first of the help and version options decides: "--help" before "--version" prints the
  // help, and "-V" before "--help" prints the version. In the third case "--iso-diff=99" lies
  // outside the accepted 0.5 to 6 EV and would end a normal run with an error, but here even it
  // and the unknown option leave no trace in the output.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, none.out},
      {{"-h", shot}, none.out},
      {{shot, "--iso-diff=99", "--bogus", "--quiet", "--help", "--version"}, none.out},
      {{"--version"}, version},
      {{"-V", shot, "--help"}, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const test::RunResult r = test::run_lumaweld(c.args, in_dir(dir.path()));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    struct stat st;
    // A non-zero result means that the output does not exist. The cases share one folder, so a
    // file written by one case would make the later ones fail too.
    EXPECT_NE(::stat(dir.file("shot.DNG").c_str(), &st), 0) << "converted";
  }
  // The version is the package's, as the manual page gives it.
  EXPECT_NE(test::read_text_file(std::string(LUMAWELD_SOURCE_DIR) + "/CMakeLists.txt")
                .find(std::string("project(lumaweld VERSION ") + LUMAWELD_VERSION + " "),
            std::string::npos);
}

}  // namespace
}  // namespace lumaweld
