#include "dng/dng_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dng/dng_writer.h"
#include "dng_fixture.h"
#include "golden.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::TempDir;
using test::TestFrame;

// The samples dcraw streams for the file: "P5\nW H\n65535\n" and big-endian 16-bit values.
std::vector<std::uint16_t> dcraw_samples(const std::string& path, int* w, int* h) {
  std::string out;
  const int status = test::run_capture({"dcraw", "-4", "-E", "-c", "-t", "0", path}, &out);
  EXPECT_EQ(status, 0);
  int maxval = 0, consumed = 0;
  if (std::sscanf(out.c_str(), "P5\n%d %d\n%d\n%n", w, h, &maxval, &consumed) != 3) {
    ADD_FAILURE() << "no PGM header from dcraw";
    return {};
  }
  EXPECT_EQ(maxval, 65535);
  std::vector<std::uint16_t> samples;
  for (std::size_t i = static_cast<std::size_t>(consumed); i + 1 < out.size(); i += 2)
    samples.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(out[i]) << 8 |
                                                 static_cast<unsigned char>(out[i + 1])));
  return samples;
}

TEST(SaveRawDng, DcrawReadsBackTheExactSamples) {
  for (bool shifted : {false, true}) {
    SCOPED_TRACE(shifted ? "view shifted one row" : "loaded view");
    TempDir dir;
    TestFrame f(400, 270, 12, 6);
    if (shifted) f.shift_view();
    const std::vector<std::uint16_t> before = f.samples_copy();
    ASSERT_EQ(save_raw_dng(f.raw, dir.file("out.dng")), 1);
    EXPECT_EQ(f.samples_copy(), before);

    int w = 0, h = 0;
    const std::vector<std::uint16_t> got = dcraw_samples(dir.file("out.dng"), &w, &h);
    EXPECT_EQ(w, f.raw.width);
    EXPECT_EQ(h, f.raw.height);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    const std::vector<std::uint16_t> expected(f.raw.buffer, f.raw.buffer + got.size());
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace lumaweld
