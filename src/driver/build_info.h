// The build facts: what the banner, --version and the package say about this build.
#pragma once

namespace lumaweld {

// Key/value rows ending with an empty row.
struct BuildInfoRow {
  const char* key;
  const char* value;
};
extern const BuildInfoRow BUILD_INFO[];
// Value of the first row whose key equals `key`, or nullptr.
const char* build_info(const char* key);

}  // namespace lumaweld
