/*
 * Picks the name an output is written to. A primary name is made from the input's, beside it or in
 * the output folder; output_name_candidate gives variants of it in a fixed order, and
 * choose_output_target takes the first that passes its checks against the inputs, the outputs
 * already written and what is on disk. An empty name means none could be made; blocked holds the
 * reason a target cannot be used.
 */
#include "driver/output_naming.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dng/output_identity.h"
#include "platform/output_folder.h"

namespace lumaweld {

namespace {

// Whether writing `output` would replace the file named `input` (the same name, or
// another name of the same file).
bool names_same_file(const std::string& input, const std::string& output) {
  if (input == output) return true;
  struct stat a, b;
  // stat follows links, so a link to the input counts as the input. If either call fails, as for
  // an output not there yet, the answer is false.
  if (::stat(input.c_str(), &a) != 0 || ::stat(output.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string derived_output_name(const std::string& name) {
  // "IMG.DNG" gives "IMG.lumaweld.DNG", and so does "IMGDNG", where the dot is added.
  std::string stem = name.size() >= 3 ? name.substr(0, name.size() - 3) : name;
  if (stem.empty() || stem.back() != '.') stem += '.';
  return stem + "lumaweld.DNG";
}

std::string make_output_name(const std::string& input_name) {
  if (input_name.size() >= OUTPUT_NAME_SIZE) return std::string();
  // Replacing three characters of a shorter file name would eat into its directory.
  const std::size_t slash = input_name.rfind('/');
  const std::size_t base_length =
      slash == std::string::npos ? input_name.size() : input_name.size() - slash - 1;
  if (base_length < 3) return input_name + ".DNG";
  std::string output = input_name.substr(0, input_name.size() - 3) + "DNG";
  // "a.CR2" gives "a.DNG", but "a.DNG" would give itself and so becomes "a.lumaweld.DNG".
  if (output == input_name) output = derived_output_name(input_name);
  return output;
}

std::string output_name_in_folder(const std::string& folder, const std::string& input_name) {
  const std::size_t slash = input_name.rfind('/');
  const std::string base = slash == std::string::npos ? input_name : input_name.substr(slash + 1);
  std::string output = file_in_folder(folder, base.size() < 3 ? base + "." : base.substr(0, base.size() - 3));
  output += "DNG";
  if (output.size() >= OUTPUT_NAME_SIZE) return std::string();
  return output;
}

std::string output_name_candidate(const std::string& primary, int k) {
  if (k == 0) return primary;
  const std::string suffix = "lumaweld.DNG";
  const bool derived = primary.size() >= suffix.size() + 1 &&
                       primary.compare(primary.size() - suffix.size(), suffix.size(), suffix) == 0;
  // Numbers start at 2 either way: from "x.DNG", k = 1 gives "x.lumaweld.DNG" and k = 2
  // "x.lumaweld.2.DNG"; from "x.lumaweld.DNG", k = 1 already gives "x.lumaweld.2.DNG".
  const std::string base = derived ? primary : derived_output_name(primary);
  if (k == 1 && !derived) return base;
  // "x.lumaweld.DNG" -> "x.lumaweld.2.DNG", ...
  return base.substr(0, base.size() - 3) + std::to_string(derived ? k + 1 : k) + ".DNG";
}

OutputTarget choose_output_target(const std::string& input_name, const ProtectedFiles& inputs,
                                  const std::vector<std::pair<dev_t, ino_t>>& outputs_written,
                                  const std::string& output_folder,
                                  const std::function<bool(const std::string&)>& held) {
  const std::string primary =
      output_folder.empty() ? make_output_name(input_name) : output_name_in_folder(output_folder, input_name);
  if (primary.empty()) return {};
  auto written_this_run = [&](const std::string& name) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return false;
    return std::find(outputs_written.begin(), outputs_written.end(), std::make_pair(st.st_dev, st.st_ino)) !=
           outputs_written.end();
  };
  constexpr int MAX_CANDIDATES = 100;
  for (int k = 0; k < MAX_CANDIDATES; ++k) {
    OutputTarget t;
    t.name = output_name_candidate(primary, k);
    // Later candidates are never shorter, so the search ends with the blocked target below.
    if (t.name.size() >= OUTPUT_NAME_SIZE) break;
    if (names_same_file(input_name, t.name) || inputs.contains(t.name)) continue;
    // A held name ends the search: the caller gets it with held set, not the next candidate.
    if (held && held(t.name)) {
      t.held = true;
      return t;
    }
    // "x.CR2" and "x.CR3" share the primary "x.DNG"; the second must pass over the first's output,
    // not replace it.
    if (written_this_run(t.name)) continue;
    struct stat st;
    // lstat looks at the link itself, so a link whose target is gone still counts as an existing
    // name.
    if (::lstat(t.name.c_str(), &st) != 0) return t;  // free (or the save will say why not)
    t.replaces = true;
    if (S_ISLNK(st.st_mode)) return t;
    if (S_ISREG(st.st_mode)) {
      if (is_lumaweld_output(t.name)) return t;
      continue;  // someone else's file: kept
    }
    t.blocked = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    return t;
  }
  OutputTarget none;
  none.name = primary;
  none.blocked = "no free output name beside it";
  return none;
}

OutputTarget choose_output_target(const std::string& input_name, const Session& session,
                                  const std::function<bool(const std::string&)>& held) {
  return choose_output_target(input_name, session.inputs, session.outputs_written.snapshot(),
                              session.options.out_dir, held);
}

}  // namespace lumaweld
