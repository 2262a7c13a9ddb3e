/*
 * Checks how the camera's white balance multipliers become an as-shot neutral, first one line at a
 * time through parse_multipliers_line, then through read_identify_output on a whole stream. The
 * neutral holds one numerator per colour over a million, computed as green divided by that
 * colour's multiplier, so green comes out as 1000000. Input that gives no usable ratio must yield
 * an empty optional, not a partial result.
 */
#include "raw/white_balance.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "raw/raw_input.h"

namespace lumaweld {
namespace {

// An empty optional equals only another empty one, so a NONE row fails if the parser returns any
// neutral at all, even one of zeros.
constexpr std::optional<AsShotNeutral> NONE = std::nullopt;

// Worked row: 2035 1024 1550 gives 1024 / 2035 = 0.503194 for red and 1024 / 1550 = 0.660645 for
// blue. At the range limits, 1 / 0.0003 gives 3333333333, which still fits 32 unsigned bits, while
// 1 / 0.0001 gives 10000000000 and does not; 1 / 3000000 is a third of a millionth and rounds to
// zero.
TEST(WhiteBalance, MultipliersLineGivesTheNeutralOrNothing) {
  struct Case {
    const char* line;
    std::optional<AsShotNeutral> want;
  } cases[] = {
      // A DNG's multipliers are the reciprocals of its neutral; G2 is 0 there.
      {"Camera multipliers: 2.000000 1.000000 1.538462 0.000000\n", AsShotNeutral{{500000, 1000000, 650000}}},
      // A CR2's come from its white balance record, on the camera's own scale.
      {"Camera multipliers: 2035.000000 1024.000000 1550.000000 1024.000000\n",
       AsShotNeutral{{503194, 1000000, 660645}}},
      {"Camera multipliers: 1.000000 1.000000 1.000000 1.000000\n",
       AsShotNeutral{{1000000, 1000000, 1000000}}},
      // Rounded to the nearest millionth: 1 / 3 and 2 / 3.
      {"Camera multipliers: 3 1 1.5 0\n", AsShotNeutral{{333333, 1000000, 666667}}},
      {"Camera multipliers: 2 1 1.5\n", AsShotNeutral{{500000, 1000000, 666667}}},  // no G2
      {"Camera multipliers: 0.000000 0.000000 0.000000 0.000000\n", NONE},
      {"Camera multipliers: 0.000000 1.000000 1.500000 0.000000\n", NONE},
      {"Camera multipliers: 2.000000 0.000000 1.500000 0.000000\n", NONE},
      {"Camera multipliers: 2.000000 1.000000 0.000000 0.000000\n", NONE},
      {"Camera multipliers: -2.000000 1.000000 1.500000 0.000000\n", NONE},
      {"Camera multipliers: nan 1.000000 1.500000 0.000000\n", NONE},
      {"Camera multipliers: 2.000000 inf 1.500000 0.000000\n", NONE},
      {"Camera multipliers: 2.000000 1.000000\n", NONE},
      {"Camera multipliers: \n", NONE},
      {"Camera multipliers: x 1 1 1\n", NONE},
      // Ratios a 32-bit numerator over a million cannot carry, or that round to zero.
      {"Camera multipliers: 0.000100 1.000000 1.000000 0.000000\n", NONE},
      {"Camera multipliers: 1.000000 1.000000 3000000.000000 0.000000\n", NONE},
      {"Camera multipliers: 0.000300 1.000000 1.000000 0.000000\n",
       AsShotNeutral{{3333333333u, 1000000, 1000000}}},
      {"Daylight multipliers: 2.125175 0.943985 1.338680\n", NONE},
      {"camera multipliers: 2 1 1.5 0\n", NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_multipliers_line(c.line), c.want);
  }
}

// The rewind makes the reader start at the first byte instead of at the end of what was written.
// The caller closes the stream, which also deletes the temporary file.
std::FILE* text_stream(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fputs(text.c_str(), f);
  std::rewind(f);
  return f;
}

TEST(WhiteBalance, IdentifyOutputCarriesTheMultipliersBesideTheSizes) {
  // The daylight line comes before the camera line, so a reader that took the first multipliers it
  // met would fail here.
  const std::string dng_identify =
      "\nFilename: a.CR2\nCamera: Canon EOS 5D Mark III\nFull size:    320 x 220\nImage size:   272 x 200\n"
      "Output size:  272 x 200\nFilter pattern: RG/GB\nDaylight multipliers: 2.125175 0.943985 1.338680\n"
      "Camera multipliers: 2.500000 1.000000 1.250000 0.000000\n";
  std::FILE* f = text_stream(dng_identify);
  const IdentifyOutput got = read_identify_output(f);
  std::fclose(f);
  EXPECT_EQ(got.sizes.full_width, 320);
  EXPECT_EQ(got.sizes.active_height, 200);
  // 1 / 2.5 = 0.4 and 1 / 1.25 = 0.8. The outer parentheses keep the macro from splitting its
  // argument at the commas inside the braces.
  EXPECT_EQ(got.as_shot_neutral, (AsShotNeutral{{400000, 1000000, 800000}}));

  f = text_stream("Full size: 16 x 12\nOutput size: 14 x 10\nCamera multipliers: 0 0 0 0\n");
  EXPECT_EQ(read_identify_output(f).as_shot_neutral, NONE);
  std::fclose(f);
}

}  // namespace
}  // namespace lumaweld
