// The folder a run was told to write into (--out-dir): the outputs and the debug files
// go there. Empty, the default, keeps each where it goes otherwise: an output beside its
// input, debug images and plot scripts in the current directory. The folder itself is
// the run's option; the driver hands it to whatever writes.
#pragma once

#include <string>

namespace lumaweld {

// `name` inside `folder` ("" leaves the name as it is).
std::string file_in_folder(const std::string& folder, const std::string& name);

// "" when new files can be made in `folder`, else why not ("No such file or directory",
// "Not a directory", "Permission denied", "Read-only file system", ...).
std::string folder_unwritable(const std::string& folder);

}  // namespace lumaweld
