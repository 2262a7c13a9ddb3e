/*
 * Passes working images through the descriptor's frame, because the report takes a debug image
 * from there. Each save overwrites the frame's interior and nothing restores it, so the last image
 * copied stays in the frame.
 */
#include "blend/debug_image.h"

#include <cstring>

#include "base/parallel.h"

namespace lumaweld {

void copy_into_frame(const RawDescriptor& raw, ConstView16 image, const SampleMapping& mapping) {
  const int W = raw.width;
  const View16 frame = frame_view(raw);
  // Without this return a width below 4 would make W - 4 negative, and the cast to size_t in the
  // row copy would turn it into a huge length.
  if (W - 4 <= 0) return;
  // Without a mapping a row is one copy (this is how the blended image becomes the frame).
  parallel_for(3, raw.height - 2, [&](int y) {
    if (!mapping) {
      std::memcpy(&frame.at(2, y), &image.at(2, y), static_cast<std::size_t>(W - 4) * sizeof(std::uint16_t));
      return;
    }
    for (int x = 2; x < W - 2; ++x) frame.at(x, y) = mapping(image.at(x, y));
  });
}

void save_debug_image(Report& report, RawDescriptor& raw, ConstView16 image, const std::string& file_name,
                      const SampleMapping& mapping) {
  copy_into_frame(raw, image, mapping);
  report.debug_image(file_name, raw);
}

void save_blend_images(Report& report, RawDescriptor& raw, const BlendImages& images) {
  // Must come first: the saves below overwrite the frame that this one records.
  report.debug_image("normal.dng", raw);
  save_debug_image(report, raw, images.bright, "bright.dng");
  save_debug_image(report, raw, images.dark, "dark.dng");
  if (images.use_fullres) save_debug_image(report, raw, images.fullres, "fullres.dng");
  save_debug_image(report, raw, images.halfres, "halfres.dng");
  if (images.smoothed) {
    if (images.use_fullres) save_debug_image(report, raw, images.fullres_smooth, "fullres_smooth.dng");
    save_debug_image(report, raw, images.halfres_smooth, "halfres_smooth.dng");
  }
}

}  // namespace lumaweld
