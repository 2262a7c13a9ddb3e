// Telling an earlier output of this program from anyone else's file at the output name.
#pragma once

#include <string>

namespace lumaweld {

// Whether `path` is a TIFF whose first directory says this program wrote it: the
// Software tag still holds the writer's own name (an output whose metadata copy never
// ran or failed), or the XMP packet tags it as a Bisensa image (every output whose
// metadata copy succeeded; the copy replaces Software with the camera's). Reads only
// the header, the first directory and those two values; never follows a link.
bool is_lumaweld_output(const std::string& path);

}  // namespace lumaweld
