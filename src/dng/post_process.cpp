#include "dng/post_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/interrupt.h"
#include "platform/pending_file.h"
#include "platform/process.h"

namespace lumaweld {

namespace {

constexpr const char* CONVERTER_NAME = "Adobe DNG Converter";
constexpr const char* CONVERTER_EXE = "Adobe DNG Converter.exe";

// exiftool reads the name after -tagsFromFile as a pattern (%f, %d, %e, %c expand, and a
// lone "@" means the target itself), so the source is handed over as a symbolic link
// under a plain name in a private directory: the link names the user's file whatever
// characters its name holds.
class SourceAlias {
 public:
  explicit SourceAlias(const std::string& source) {
    dir_ = make_private_folder();
    if (dir_.empty()) return;
    std::string target = source;
    if (target.empty() || target[0] != '/') {
      std::vector<char> cwd(4096);
      if (!getcwd(cwd.data(), cwd.size())) return;
      target = std::string(cwd.data()) + "/" + source;
    }
    std::string link = dir_ + "/source" + plain_extension(source);
    register_temp_path(link);
    if (symlink(target.c_str(), link.c_str()) != 0) {
      forget_temp_path(link);
      return;
    }
    link_ = std::move(link);
  }
  ~SourceAlias() {
    if (!link_.empty()) {
      unlink(link_.c_str());
      forget_temp_path(link_);
    }
    if (!dir_.empty()) {
      rmdir(dir_.c_str());
      forget_temp_path(dir_);
    }
  }
  SourceAlias(const SourceAlias&) = delete;
  SourceAlias& operator=(const SourceAlias&) = delete;

  bool ok() const { return !link_.empty(); }
  const std::string& path() const { return link_; }

 private:
  // The source's extension when it is short and alphanumeric (exiftool takes the file
  // type from it first), else none.
  static std::string plain_extension(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    const std::string ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) return "";
    for (char c : ext)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
    return "." + ext;
  }

  std::string dir_;
  std::string link_;
};

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The host path winepath gives for a Windows path: the first line of its output.
bool winepath_translation(const std::string& windows_path, std::string& host_path) {
  std::string out;
  std::fflush(stdout);
  const ExitInfo info = run_process({"winepath", windows_path}, &out);
  if (!info.started || out.empty()) return false;
  if (out.size() > CONVERTER_PATH_MAX) out.resize(CONVERTER_PATH_MAX);
  const std::size_t newline = out.find('\n');
  if (newline != std::string::npos) out.resize(newline);
  host_path = out;
  return true;
}

}  // namespace

bool copy_metadata(Report& report, const std::string& input_path, const std::string& output_path) {
  return copy_metadata(report, input_path, output_path, output_path);
}

bool copy_metadata(Report& report, const std::string& input_path, const std::string& output_path,
                   const std::string& shown_as) {
  SourceAlias alias(input_path);
  // Without a private directory a name that exiftool reads literally can go as it is.
  const bool literal = input_path.find('%') == std::string::npos && input_path != "@";
  bool copied = false;
  if (alias.ok() || literal) {
    const std::string& source = alias.ok() ? alias.path() : input_path;
    // exiftool writes its new file beside the target; an interrupted copy leaves it there.
    const std::string exiftool_temp = output_path + "_exiftool_tmp";
    const bool own_target = output_path != shown_as;
    if (own_target) register_temp_path(exiftool_temp);
    std::fflush(stdout);
    std::string errors;
    const ExitInfo info =
        run_process_capture_stderr({"exiftool", "-tagsFromFile", source, "-all:all", "-xmp:subject=Bisensa",
                                    "-UniqueCameraModel<Model", output_path, "-overwrite_original"},
                                   &errors);
    if (own_target) {
      if (info.timed_out) unlink(exiftool_temp.c_str());
      forget_temp_path(exiftool_temp);
    }
    // exiftool ends with status 0 when it could not read the source at all; its
    // diagnostics tell. They are passed on under the user's own file names.
    copied = info.ok() && errors.find("Error opening file") == std::string::npos &&
             errors.find("No writable tags set from") == std::string::npos;
    if (alias.ok()) replace_all(errors, alias.path(), input_path);
    if (own_target) replace_all(errors, output_path, shown_as);
    if (!errors.empty()) report.error_text(errors);
    if (info.timed_out) report.eprintf("**WARNING** %s\n", time_limit_message("exiftool").c_str());
  }
  if (!copied) report.printf("**WARNING** exiftool couldn't update DNG tag data\n");
  return copied;
}

bool find_converter(std::string& converter_path) {
  for (const char* dir : CONVERTER_DIRS) {
    const std::string directory = dir;
    std::string candidate;
    if (directory.back() == '\\') {
      if (!winepath_translation(directory + CONVERTER_EXE, candidate)) continue;
    } else {
      candidate = directory + CONVERTER_NAME;
    }
    if (is_executable_file(candidate)) {
      converter_path = candidate;
      return true;
    }
  }
  converter_path.clear();
  return false;
}

void compress_dng(Report& report, PendingFile& file, const std::string& output_path, bool lossy,
                  std::string& converter_path) {
  if (converter_path.empty() && !find_converter(converter_path)) {
    report.printf("Adobe DNG Converter not found.\n");
    return;
  }
  report.printf("Found %s\n", converter_path.c_str());
  report.printf("Compressing %s...\n", output_path.c_str());

  // The converter reads the pending file and writes a second one beside it; the output
  // name is only ever given the finished file, by the caller.
  const std::string source = file.temp_path();
  const std::string target = file.sibling(".c.DNG");
  // The path was tested as a file name: run that file, never a namesake on PATH.
  const bool bare = converter_path.find('/') == std::string::npos;
  std::vector<std::string> argv = {bare ? "./" + converter_path : converter_path, "-dng1.4"};
  if (lossy) argv.push_back("-lossy");
  argv.insert(argv.end(), {"-o", target, source});
  report.printf("\"%s\" -dng1.4 %s-o \"%s\" \"%s\"\n", converter_path.c_str(), lossy ? "-lossy " : "",
              target.c_str(), source.c_str());
  std::fflush(stdout);
  const ExitInfo info = run_process(argv);

  if (!info.ok()) {
    if (info.timed_out) report.printf("**WARNING** %s\n", time_limit_message(CONVERTER_NAME).c_str());
    report.printf("Adobe DNG Converter returned error(%d).\n", info.wait_status);
  } else if (!is_regular_file(target)) {
    report.printf("**WARNING** Adobe DNG Converter wrote no %s; keeping the uncompressed file\n",
                output_path.c_str());
  } else {
    file.replace_with(target);
    return;
  }
  // The uncompressed file stays the output.
  unlink(target.c_str());
  forget_temp_path(target);
}

}  // namespace lumaweld
