/*
 * Runs amaze_demosaic on owned images: the planes are filled first, so untouched samples can be
 * recognised, then all images are passed as arrays of row pointers.
 */
#include "amaze_support.h"

#include <gtest/gtest.h>

#include "demosaic/amaze.h"
#include "report_sinks.h"

namespace lumaweld::test {

std::vector<float*> rows_of(Image<float>& img) {
  // The pointers refer to img's own memory and are valid only until it is freed or reallocated.
  std::vector<float*> rows(static_cast<std::size_t>(img.height()));
  for (int y = 0; y < img.height(); ++y) rows[static_cast<std::size_t>(y)] = img.view().row(y);
  return rows;
}

Demosaiced run_amaze(Image<float>& mosaic, int wx, int wy, int ww, int wh, float fill) {
  Demosaiced out;
  for (Image<float>* p : {&out.red, &out.green, &out.blue}) {
    p->allocate(mosaic.width(), mosaic.height());
    for (std::size_t i = 0; i < p->size(); ++i) p->data()[i] = fill;
  }
  std::vector<float*> in = rows_of(mosaic);
  std::vector<float*> r = rows_of(out.red);
  std::vector<float*> g = rows_of(out.green);
  std::vector<float*> b = rows_of(out.blue);
  // Only one capture of standard output can be active, so run_amaze can't be called inside
  // capture_stdout.
  testing::internal::CaptureStdout();
  amaze_demosaic(test::console(), in.data(), r.data(), g.data(), b.data(), wx, wy, ww, wh);
  out.console = testing::internal::GetCapturedStdout();
  return out;
}

}  // namespace lumaweld::test
