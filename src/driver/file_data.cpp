#include "driver/file_data.h"

namespace lumaweld {

void FileData::release_working_images() {
  dark.release();
  bright.release();
  fullres.release();
  halfres.release();
  overexposure_map.release();
  alias_map.release();
  // The views name either a released image or one of these copies (released when present).
  fullres_smooth_copy.release();
  halfres_smooth_copy.release();
  fullres_smooth = ConstView16();
  halfres_smooth = ConstView16();
}

}  // namespace lumaweld
