// One measurement for the files of a run: which files are measured, how their
// measurements combine, and the line that says so.
#include "driver/shared_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace lumaweld {
namespace {

// Follows one measurement from the choice of files to the line that reports it, using small
// made-up figures. files_to_measure picks indexes, combine_measurements turns the frames' results
// into one SharedSettings, shared_values puts these beneath what the user gave, and
// same_settings_line words the outcome. A separate test at the end covers measurement_fits, which
// decides by memory whether one more frame may be measured beside those already admitted. Patterns
// hold one entry per row, 1 for bright, so the first one here prints as "ddBB".
constexpr std::array<int, 4> DDBB = {0, 0, 1, 1}, DBBD = {0, 1, 1, 0};

// The picks match the middle of `wanted` equal parts, rounded down: 100 files in 4 parts of 25
// give 12.5, 37.5, 62.5 and 87.5, so 12, 37, 62 and 87. With no more files than wanted, each file
// is picked once.
TEST(SharedSettings, FilesToMeasureSpreadOverTheRun) {
  struct Case {
    std::size_t count;
    std::size_t wanted;
    std::vector<std::size_t> picked;
  };
  const Case cases[] = {
      {0, 15, {}},
      {1, 15, {0}},
      {4, 15, {0, 1, 2, 3}},
      {4, 2, {1, 3}},
      {100, 1, {50}},
      {100, 4, {12, 37, 62, 87}},
      {7, 7, {0, 1, 2, 3, 4, 5, 6}},
      {3, 15, {0, 1, 2}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(files_to_measure(c.count, c.wanted), c.picked) << c.count << "/" << c.wanted;
  const std::vector<std::size_t> many = files_to_measure(100000, 15);
  // Stops the test on a wrong size, since front() on an empty vector is undefined.
  ASSERT_EQ(many.size(), 15u);
  EXPECT_EQ(many.front(), 3333u);
  for (std::size_t i = 1; i < many.size(); ++i) {
    const std::size_t gap = many[i] - many[i - 1];
    // 100000 / 15 is 6666.67, so after rounding down the steps vary by one. Picks out of order
    // would wrap the unsigned difference to a huge value and fail too.
    EXPECT_TRUE(gap == 6666 || gap == 6667) << i << ": " << gap;
  }
}

FrameMeasurement frame(std::array<int, 4> pattern, double slope, double delta, bool line = true,
                       int shift = 0) {
  // Filled by position, so the order must follow the members of FrameMeasurement; the leading true
  // marks a frame that was measured.
  return {true, shift, pattern, line, slope, delta};
}
// Its zeros would pull the medians down if a failed file were counted.
const FrameMeasurement FAILED = {false, 0, {}, false, 0, 0};

// Files vote for pattern and phase together, and a tie goes to the pair met first. Only winners
// with a usable line enter the medians, taken separately for slope and delta: in the first case
// 0.125 comes from the third file and 8 from the first.
TEST(SharedSettings, PatternByMajorityLineByMedians) {
  struct Case {
    const char* what;
    std::vector<FrameMeasurement> measured;
    std::optional<std::array<int, 4>> pattern;
    // line_files counts, among the files behind pattern_files, those that also had a usable line,
    // so it is never the larger.
    int pattern_files, line_files;
    std::optional<double> slope, delta;
    // Most cases expect phase 0 and leave this out; those without a pattern must spell out
    // nullopt.
    std::optional<int> shift = 0;
  };
  const Case cases[] = {
      {"odd count: the middle values, each of its own",
       {frame(DDBB, 0.13, 8), frame(DDBB, 0.12, -4), frame(DDBB, 0.125, 100)},
       DDBB,
       3,
       3,
       0.125,
       8},
      {"even count: the mean of the middle two",
       {frame(DDBB, 0.13, 8), frame(DDBB, 0.12, -4), frame(DDBB, 0.125, 100), frame(DDBB, 0.1, 0)},
       DDBB,
       4,
       4,
       0.1225,
       4},
      {"failed files count for nothing",
       {FAILED, frame(DDBB, 0.12, 2, false), frame(DDBB, 0.125, 6), FAILED},
       DDBB,
       2,
       1,
       0.125,
       6},
      {"the majority pattern; lines found with another one left out",
       {frame(DBBD, 0.5, 200), frame(DDBB, 0.125, 6), frame(DDBB, 0.126, 7), frame(DDBB, 0.124, 5)},
       DDBB,
       3,
       3,
       0.125,
       6},
      {"a tie: the pattern found first",
       {frame(DBBD, 0.25, 1), frame(DDBB, 0.125, 6), frame(DDBB, 0.124, 5), frame(DBBD, 0.26, 2)},
       DBBD,
       2,
       2,
       0.255,
       1.5},
      // A flat frame aligned one row off reads the clip's ddBB as dBBd: a pattern and phase of
      // its own, outvoted, and its line left out.
      {"the pattern in the phase most files found it in",
       {frame(DDBB, 0.125, 6), frame(DBBD, 0.3, 90, true, 1), frame(DDBB, 0.126, 7),
        frame(DDBB, 0.124, 5, true, 1), frame(DDBB, 0.1, 8)},
       DDBB,
       3,
       3,
       0.125,
       7},
      {"a late-starting clip: GBRG",
       {frame(DBBD, 0.125, 6, true, 1), frame(DBBD, 0.124, 5, true, 1), frame(DDBB, 0.3, 1)},
       DBBD,
       2,
       2,
       0.1245,
       5.5,
       1},
      {"a pattern without a usable line", {frame(DDBB, 0, 0, false)}, DDBB, 1, 0, std::nullopt, std::nullopt},
      {"nothing found", {FAILED, FAILED}, std::nullopt, 0, 0, std::nullopt, std::nullopt, std::nullopt},
      {"no file", {}, std::nullopt, 0, 0, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SharedSettings s = combine_measurements(c.measured);
    EXPECT_EQ(s.row_is_bright, c.pattern);
    EXPECT_EQ(s.bayer_row_shift, c.shift);
    EXPECT_EQ(s.pattern_files, c.pattern_files);
    EXPECT_EQ(s.line_files, c.line_files);
    // An exact comparison. For the even count the sorted slopes are 0.1, 0.12, 0.125, 0.13, and
    // (0.12 + 0.125) / 2 has to give 0.1225.
    EXPECT_EQ(s.slope, c.slope);
    EXPECT_EQ(s.black_delta, c.delta);
  }
}

TEST(SharedSettings, UserValuesComeFirst) {
  Options o;
  o.iso_difference_ev = 3;
  o.black_delta = -2.5;
  // 3 EV becomes the slope 2^-3 = 0.125, and the black delta is multiplied by 4: -2.5 * 4 = -10.
  const GivenValues user = given_by_user(o);
  EXPECT_FALSE(user.row_is_bright);
  EXPECT_EQ(user.line.slope, 0.125);
  EXPECT_EQ(user.line.black_delta, -10.0);  // 16-bit
  // Tests that there is no value; an optional holding phase 0 would count as true.
  EXPECT_FALSE(user.bayer_row_shift);
  o.iso_pattern = IsoPattern{DBBD, std::nullopt};
  EXPECT_EQ(given_by_user(o).row_is_bright, DBBD);
  EXPECT_FALSE(given_by_user(o).bayer_row_shift);
  o.iso_pattern->bayer_row_shift = 1;
  EXPECT_EQ(given_by_user(o).bayer_row_shift, 1);

  SharedSettings shared;
  shared.bayer_row_shift = 0;
  shared.row_is_bright = DDBB;
  shared.slope = 0.126;
  shared.black_delta = 7;
  // `user` was made before the pattern was added to the options, so pattern and phase are filled
  // from the files, while its own slope and delta stay.
  const GivenValues used = shared_values(user, shared);
  EXPECT_EQ(used.bayer_row_shift, 0);
  EXPECT_EQ(used.row_is_bright, DDBB);
  EXPECT_EQ(used.line.slope, 0.125);
  EXPECT_EQ(used.line.black_delta, -10.0);
  // The user's letters without a phase take the phase the files were measured in.
  GivenValues letters;
  letters.row_is_bright = DBBD;
  EXPECT_EQ(shared_values(letters, shared).bayer_row_shift, 0);
  EXPECT_EQ(shared_values(letters, shared).row_is_bright, DBBD);
  // With nothing given and nothing measured, each value stays unset instead of turning into a
  // zero.
  const GivenValues none = shared_values(GivenValues{}, SharedSettings{});
  EXPECT_FALSE(none.bayer_row_shift || none.row_is_bright || none.line.slope || none.line.black_delta);
}

TEST(SharedSettings, LineSaysWhatWasMeasuredOnHowManyFiles) {
  SharedSettings shared;
  shared.bayer_row_shift = 0;
  shared.row_is_bright = DDBB;
  shared.pattern_files = 15;
  // Printed as EV again: -log2(slope) = 3.0625. This figure and the delta below are exact in
  // binary, so the expected text can hold all their digits.
  shared.slope = 1 / std::exp2(3.0625);
  // Shown divided by 4: -21.0078125 / 4 = -5.251953125.
  shared.black_delta = -21.0078125;
  // Differs from pattern_files so that a mixed-up count would show in the text.
  shared.line_files = 14;
  EXPECT_EQ(same_settings_line(GivenValues{}, shared, 15, 100),
            "Same settings   : ISO pattern ddBB RGGB (15 files), ISO difference 3.0625 EV (14 files), black "
            "delta -5.251953125 (14 files); 15 of 100 files measured\n");

  GivenValues user;
  user.row_is_bright = DBBD;
  user.line.black_delta = 10;
  // "(given)" takes the place of a file count. The letters are the user's but the phase still
  // comes from the files, so each has its own note.
  EXPECT_EQ(same_settings_line(user, shared, 15, 100),
            "Same settings   : ISO pattern dBBd (given) RGGB (15 files), ISO difference 3.0625 EV (14 "
            "files), black "
            "delta 2.5 (given); 15 of 100 files measured\n");
  user.bayer_row_shift = 1;
  // rfind with position 0 looks only at the start, so 0 means the line begins with this text. With
  // the phase given too, one "(given)" covers both.
  EXPECT_EQ(same_settings_line(user, shared, 15, 100)
                .rfind("Same settings   : ISO pattern dBBd GBRG (given), ISO", 0),
            0u);
  // Letters given and no file measured: each file aligns its own rows.
  user.bayer_row_shift.reset();
  EXPECT_EQ(same_settings_line(user, SharedSettings{}, 0, 2)
                .rfind("Same settings   : ISO pattern dBBd (given), ISO", 0),
            0u);

  // No slope or delta is set, which the line reports as left to each file; the counts of 1 check
  // the singular "file".
  SharedSettings one;
  one.bayer_row_shift = 1;
  one.row_is_bright = DDBB;
  one.pattern_files = 1;
  EXPECT_EQ(
      same_settings_line(GivenValues{}, one, 1, 1),
      "Same settings   : ISO pattern ddBB GBRG (1 file), ISO difference of each file (none found), black "
      "delta of each file (none found); 1 of 1 file measured\n");
}

}  // namespace
}  // namespace lumaweld

namespace lumaweld {
namespace {

// Frames measured side by side must fit in what was free, with the margin to spare; an
// unknown amount of memory measures one file at a time, and sizes near the int limit do
// not overflow the sums.
TEST(SharedSettings, MeasurementsSideBySideFitInMemory) {
  constexpr std::int64_t MiB = std::int64_t{1} << 20;
  constexpr std::int64_t FRAME = 6000 * 4000;  // 24 Mpx: 384 MiB measured
  // Exactly the margin plus two frames, so the cases can step one pixel or one byte over the
  // limit.
  const std::int64_t room = MEASUREMENT_MARGIN + 2 * FRAME * MEASUREMENT_BYTES_PER_PIXEL;
  const struct {
    // `available` is in bytes, -1 when unknown; `admitted` and `next` are in pixels.
    std::int64_t available, admitted, next;
    bool fits;
  } cases[] = {
      {room, 0, FRAME, true},
      {room, FRAME, FRAME, true},
      {room, FRAME, FRAME + 1, false},
      {room - 1, FRAME, FRAME, false},
      {room, 2 * FRAME, 0, true},
      {room, 2 * FRAME, 1, false},
      {MEASUREMENT_MARGIN - 1, 0, 0, false},
      {-1, 0, 1, false},
      {64 * 1024 * MiB, std::int64_t{2147483647} * 2147483647, 1, false},
      {64 * 1024 * MiB, 0, std::int64_t{2147483647} * 2147483647, false},
      {room, -1, FRAME, false},
  };
  // An exact fit is accepted, and the margin is required even when no pixels are asked for. The
  // product of two int limits is about 4.6e18, half the int64 range, so multiplying it by the
  // bytes per pixel could overflow; such sizes must be refused, as must a negative count.
  for (const auto& c : cases)
    EXPECT_EQ(measurement_fits(c.available, c.admitted, c.next), c.fits)
        << c.available << " " << c.admitted << " " << c.next;
}

}  // namespace
}  // namespace lumaweld
