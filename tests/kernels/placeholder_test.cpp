/*
 * Checks that a new 3 by 2 image reads zero at its last element.
 */
#include <gtest/gtest.h>
#include "raw/image.h"
#include "golden.h"
TEST(Image, ZeroFilled) { lumaweld::Image16 i(3, 2); EXPECT_EQ(i.at(2, 1), 0); }
