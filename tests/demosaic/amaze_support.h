// Running the demosaic on owned images in tests.
#pragma once

#include <string>
#include <vector>

#include "base/image.h"

namespace lumaweld::test {

struct Demosaiced {
  Image<float> red;
  Image<float> green;
  Image<float> blue;
  std::string console;  // what the call printed
};

std::vector<float*> rows_of(Image<float>& img);

// Demosaics the window of `mosaic` into planes of the mosaic's size; samples outside
// the window keep `fill`.
Demosaiced run_amaze(Image<float>& mosaic, int wx, int wy, int ww, int wh, float fill = 0.0f);

}  // namespace lumaweld::test
