/*
 * Checks that a camera id selects the right name and colour matrix, and that ids are read
 * correctly from text. The matrix tests go through one helper that returns the printed line and
 * hands back the success flag, so message, flag and descriptor can be checked together. Fixed
 * samples pin known values, and a walk over the whole model table then compares each entry with
 * the matrix table.
 */
#include "raw/camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "report_sinks.h"

namespace lumaweld {
namespace {

std::string apply(unsigned id, RawDescriptor& raw, bool* ok) {
  // Capturing has to start before the call and end after it; googletest allows only one stdout
  // capture at a time.
  testing::internal::CaptureStdout();
  *ok = apply_camera_matrix(test::console(), id, raw);
  return testing::internal::GetCapturedStdout();
}

TEST(CameraTables, KnownModels) {
  struct Case {
    unsigned id;
    const char* name;
    // Numerators at indexes 0, 4 and 8, the diagonal when the nine are read as three rows of
    // three.
    std::int32_t c1, c5, c9;
  } cases[] = {
      {0x285, "EOS 5D Mark III", 6722, 12460, 5668},
      {0x213, "EOS 5D", 6347, 15954, 7649},   // not the "EOS 5D Mark ..." rows
      {0x001, "EOS-1D", 6806, 16415, 7690},   // last matrix row
      {0x167, "EOS-1DS", 4374, 15212, 8161},  // case differs from "EOS-1Ds Mark II"
      {0x175, "EOS 20D", 6599, 15783, 7462},  // not "EOS 20Da"
      {0x331, "EOS M", 6602, 12458, 6148},
      {0x346, "EOS 100D", 6602, 12458, 6148},
      {0x269, "EOS-1D X", 6847, 12737, 6846},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDescriptor raw;
    bool ok = false;
    EXPECT_EQ(apply(c.id, raw, &ok), std::string("Camera          : Canon ") + c.name + "\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(raw.color_matrix[0].num, c.c1);
    EXPECT_EQ(raw.color_matrix[4].num, c.c5);
    EXPECT_EQ(raw.color_matrix[8].num, c.c9);
    // The coefficients are stored as ten-thousandths, so 6722 stands for 0.6722.
    for (const SRational& r : raw.color_matrix) EXPECT_EQ(r.den, 10000);
  }
}

TEST(CameraTables, FullMatrixOfTheDefaultModel) {
  RawDescriptor raw;
  bool ok = false;
  apply(DEFAULT_MODEL_ID, raw, &ok);
  ASSERT_TRUE(ok);
  const int expected[9] = {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(raw.color_matrix[k].num, expected[k]) << k;
}

TEST(CameraTables, UnknownIdFailsAndLeavesTheMatrix) {
  RawDescriptor raw;
  // A recognisable value, so that a failed lookup that writes to the matrix is noticed.
  raw.color_matrix[0] = SRational{1, 2};
  // Starts as true, so the false expected below must come from the call.
  bool ok = true;
  EXPECT_EQ(apply(0x999, raw, &ok), "No camera model found with id 0x999\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(raw.color_matrix[0].num, 1);
  // Zero is an unknown id like others and does not fall back to the default model.
  EXPECT_EQ(apply(0, raw, &ok), "No camera model found with id 0x0\n");
  EXPECT_FALSE(ok);
}

// Each model gets the matrix row of its own name (names that begin alike, "EOS 5D" and
// "EOS 5D Mark III", must not take each other's row), and ids are unique 12-bit values.
TEST(CameraTables, EveryModelGetsTheMatrixRowOfItsName) {
  std::set<unsigned> ids;
  for (const CameraModelEntry& m : CAMERA_MODELS) {
    // insert reports false in second when the id is already in the set, which exposes a duplicate.
    EXPECT_TRUE(ids.insert(m.model_id).second) << m.model_name;
    EXPECT_LE(m.model_id, 0xfffu);
    RawDescriptor raw;
    bool ok = false;
    apply(m.model_id, raw, &ok);
    ASSERT_TRUE(ok) << m.model_name;
    const auto row =
        std::find_if(CAMERA_MATRICES.begin(), CAMERA_MATRICES.end(),
                     [&](const CameraMatrixEntry& e) { return std::string(e.model_name) == m.model_name; });
    // Must stop the test when no row matches, because the loop below dereferences the iterator.
    ASSERT_NE(row, CAMERA_MATRICES.end()) << m.model_name;
    for (int k = 0; k < 9; ++k) {
      EXPECT_EQ(raw.color_matrix[k].num, row->coefficients[k]) << m.model_name << " " << k;
      EXPECT_EQ(raw.color_matrix[k].den, 10000);
    }
  }
}

TEST(ModelId, ReadLikeUnsignedConversion) {
  struct Case {
    const char* text;
    // Leading blanks and a plus sign are accepted and reading ends at the first character that is
    // not a digit. "0x285" therefore succeeds with 0, whereas text without a leading number fails.
    bool ok;
    unsigned id;
  } cases[] = {
      {"645", true, 645},         {"  \n645\n", true, 645}, {"2147484293", true, 2147484293u},
      {"645abc", true, 645},      {"+645", true, 645},      {"", false, 0},
      {"Canon EOS 5D", false, 0}, {"-", false, 0},          {"0x285", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Differs from every expected id, so a success that leaves the output unwritten is caught.
    unsigned id = 12345;
    EXPECT_EQ(parse_model_id(c.text, id), c.ok);
    if (c.ok) {
      EXPECT_EQ(id, c.id);
    }
  }
}

}  // namespace
}  // namespace lumaweld
