#include "blend/debug_image.h"

#include "dng/dng_save.h"
#include "platform/output_folder.h"

namespace lumaweld {

void save_debug_image(RawDescriptor& raw, ConstView16 image, const std::string& file_name,
                      const SampleMapping& mapping) {
  const int W = raw.width;
  const int H = raw.height;
  View16 frame = frame_view(raw);
  for (int y = 3; y < H - 2; ++y)
    for (int x = 2; x < W - 2; ++x) {
      const std::uint16_t v = image.at(x, y);
      frame.at(x, y) = mapping ? mapping(v) : v;
    }
  save_raw_dng(raw, debug_file(file_name));
}

}  // namespace lumaweld
