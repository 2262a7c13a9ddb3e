#include "blend/debug_image.h"

#include "base/parallel.h"

namespace lumaweld {

void copy_into_frame(const RawDescriptor& raw, ConstView16 image, const SampleMapping& mapping) {
  const int W = raw.width;
  const View16 frame = frame_view(raw);
  parallel_for(3, raw.height - 2, [&](int y) {
    for (int x = 2; x < W - 2; ++x) {
      const std::uint16_t v = image.at(x, y);
      frame.at(x, y) = mapping ? mapping(v) : v;
    }
  });
}

void save_debug_image(Report& report, RawDescriptor& raw, ConstView16 image, const std::string& file_name,
                      const SampleMapping& mapping) {
  copy_into_frame(raw, image, mapping);
  report.debug_image(file_name, raw);
}

void save_blend_images(Report& report, RawDescriptor& raw, const BlendImages& images) {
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
