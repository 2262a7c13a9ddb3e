// Where an output goes: the names formed from the input's, and the choice among them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/session.h"
#include "platform/protected_files.h"

namespace lumaweld {

constexpr std::size_t OUTPUT_NAME_SIZE = 1000;

// The input name with its last three characters replaced by "DNG" ("shot.CR2" ->
// "shot.DNG"). Never the input name itself, nor a name in another directory: a file name
// (the part after the last '/') shorter than three characters gets ".DNG" appended, and a
// name that already ends in "DNG" gets derived_output_name.
// Returns "" for a name of OUTPUT_NAME_SIZE characters or more (it would have to be cut
// to another path); such a file is skipped.
std::string make_output_name(const std::string& input_name);

// The output name inside `folder` (--out-dir): the input's file name (the part after its
// last '/') put into the folder, its last three characters replaced by "DNG" (".DNG"
// appended to a file name shorter than three). "" when that is OUTPUT_NAME_SIZE
// characters or more. An input in that folder keeps its name here; choose_output_target
// passes over it like over every input.
std::string output_name_in_folder(const std::string& folder, const std::string& input_name);

// "x.DNG" -> "x.lumaweld.DNG", "xDNG" -> "x.lumaweld.DNG": the name for an output that
// would otherwise replace `name`.
std::string derived_output_name(const std::string& name);

// The k-th candidate of choose_output_target for the primary name (k = 0: itself).
std::string output_name_candidate(const std::string& primary, int k);

// Where an output goes. Candidates in order: make_output_name (output_name_in_folder
// when an output folder is given), then derived_output_name of it, then numbered ones
// ("x.lumaweld.2.DNG", ...). A candidate is passed over when it is an input of the run
// (under any name), an output this run wrote for another input, or a regular file this
// program did not write (kept as it is). A missing name or a symbolic link is taken (the
// rename replaces the link, never its target); so is an earlier output of this program,
// which is replaced. A directory or other non-regular file is taken as blocked: nothing
// is written into it.
struct OutputTarget {
  std::string name;       // "" when no name can be formed
  bool replaces = false;  // something is at the name and the rename replaces it
  std::string blocked;    // why nothing may be written at the name, or ""
  bool held = false;      // `name` is held by an earlier file of the run: ask again once it is written
};

// `held` names candidates an earlier file of the run holds: the first one met comes back
// with `held` set, before any later candidate is looked at.
OutputTarget choose_output_target(const std::string& input_name, const ProtectedFiles& inputs,
                                  const std::vector<std::pair<dev_t, ino_t>>& outputs_written = {},
                                  const std::string& output_folder = "",
                                  const std::function<bool(const std::string&)>& held = {});
// The same for the run's session: its inputs, the outputs it wrote and its output folder.
OutputTarget choose_output_target(const std::string& input_name, const Session& session,
                                  const std::function<bool(const std::string&)>& held = {});

}  // namespace lumaweld
