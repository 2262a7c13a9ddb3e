/*
 * Holds the build facts as one constant table and looks values up in it by key.
 */
#include "driver/build_info.h"

#include <cstring>

#include "build_info_values.h"

namespace lumaweld {

// The row with the empty key ends the table for build_info's loop, so new rows go above it.
const BuildInfoRow BUILD_INFO[] = {
    {"Name", "lumaweld"},
    {"Author", "the lumaweld developers"},
    {"License", "GPL-3.0-or-later"},
    {"Summary", "blends the two exposures of interlaced-ISO raw photographs into one DNG"},
    {"Forum", "-"},
    {"Description",
     "Post-processing tool for interlaced-ISO raw images: separates the two exposures, "
     "matches them, rebuilds both at full resolution and blends them into a DNG of "
     "higher dynamic range."},
    {"Help page 1", "README.md"},
    {"Help page 2", "lumaweld --help"},
    {"Last update", LUMAWELD_LAST_UPDATE},
    {"Build date", LUMAWELD_BUILD_DATE},
    {"Build user", LUMAWELD_BUILD_USER},
    {"", ""},
};

// A linear, case-sensitive search: "Name" gives "lumaweld", while "" gives nullptr because the
// loop stops before testing the last row.
const char* build_info(const char* key) {
  for (const BuildInfoRow* row = BUILD_INFO; row->key[0] != '\0'; ++row) {
    if (std::strcmp(row->key, key) == 0) return row->value;
  }
  return nullptr;
}

}  // namespace lumaweld
