/*
 * Hands working images to the report as debug images, each drawn through a FrameCopy: the
 * single-image function makes a copy per call, while the blend dump reuses one for its whole
 * sequence.
 */
#include "blend/debug_image.h"

namespace lumaweld {

void save_debug_image(Report& report, const RawDescriptor& raw, ConstView16 image,
                      const std::string& file_name, const SampleMapping& mapping) {
  FrameCopy copy(raw);
  copy.draw(image, mapping);
  report.debug_image(file_name, copy.raw());
}

void save_blend_images(Report& report, const RawDescriptor& raw, const BlendImages& images) {
  report.debug_image("normal.dng", raw);
  // Every image covers the same samples: one copy takes them in turn.
  FrameCopy copy(raw);
  auto save = [&](ConstView16 image, const char* name) {
    copy.draw(image);
    report.debug_image(name, copy.raw());
  };
  save(images.bright, "bright.dng");
  save(images.dark, "dark.dng");
  if (images.use_fullres) save(images.fullres, "fullres.dng");
  save(images.halfres, "halfres.dng");
  // Without smoothing these would only repeat the images above; fullres_smooth also needs
  // full-resolution blending to be on.
  if (images.smoothed) {
    if (images.use_fullres) save(images.fullres_smooth, "fullres_smooth.dng");
    save(images.halfres_smooth, "halfres_smooth.dng");
  }
}

}  // namespace lumaweld
