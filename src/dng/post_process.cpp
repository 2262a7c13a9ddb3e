#include "dng/post_process.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
  SourceAlias(const std::string& source, const std::string& base) {
    std::string dir_template = base + "/lumaweld-meta-XXXXXX";
    if (!mkdtemp(dir_template.data())) return;
    dir_ = dir_template;
    std::string target = source;
    if (target.empty() || target[0] != '/') {
      std::vector<char> cwd(4096);
      if (!getcwd(cwd.data(), cwd.size())) return;
      target = std::string(cwd.data()) + "/" + source;
    }
    std::string link = dir_ + "/source" + plain_extension(source);
    if (symlink(target.c_str(), link.c_str()) != 0) return;
    link_ = std::move(link);
  }
  ~SourceAlias() {
    if (!link_.empty()) unlink(link_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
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

// Moves `from` to `to` unless something already exists under `to`.
bool rename_no_replace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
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

void restore_output(const std::string& temp, const std::string& output_path) {
  if (std::rename(temp.c_str(), output_path.c_str()) != 0)
    std::printf("**WARNING** couldn't rename %s back to %s: %s\n", temp.c_str(), output_path.c_str(),
                std::strerror(errno));
}

}  // namespace

void copy_metadata(const std::string& input_path, const std::string& output_path) {
  copy_metadata(input_path, output_path, "/tmp");
}

void copy_metadata(const std::string& input_path, const std::string& output_path,
                   const std::string& private_base) {
  SourceAlias alias(input_path, private_base);
  // Without a private directory a name that exiftool reads literally can go as it is.
  const bool literal = input_path.find('%') == std::string::npos && input_path != "@";
  bool copied = false;
  if (alias.ok() || literal) {
    const std::string& source = alias.ok() ? alias.path() : input_path;
    std::fflush(stdout);
    std::string errors;
    const ExitInfo info =
        run_process_capture_stderr({"exiftool", "-tagsFromFile", source, "-all:all", "-xmp:subject=Bisensa",
                                    "-UniqueCameraModel<Model", output_path, "-overwrite_original"},
                                   &errors);
    // exiftool ends with status 0 when it could not read the source at all; its
    // diagnostics tell. They are passed on under the user's own file name.
    copied = info.ok() && errors.find("Error opening file") == std::string::npos &&
             errors.find("No writable tags set from") == std::string::npos;
    if (alias.ok()) replace_all(errors, alias.path(), input_path);
    std::fputs(errors.c_str(), stderr);
  }
  if (!copied) std::printf("**WARNING** exiftool couldn't update DNG tag data\n");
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

void compress_dng(const std::string& output_path, bool lossy, std::string& converter_path) {
  if (converter_path.empty() && !find_converter(converter_path)) {
    std::printf("Adobe DNG Converter not found.\n");
    return;
  }
  std::printf("Found %s\n", converter_path.c_str());
  std::printf("Compressing %s...\n", output_path.c_str());

  const std::string temp = output_path + ".DNG";
  // A file already under the temporary name is never replaced, and without the rename
  // there is nothing to convert: the output stays as it is.
  if (!rename_no_replace(output_path, temp)) {
    std::printf("**WARNING** couldn't rename %s to %s: %s; not compressed\n", output_path.c_str(),
                temp.c_str(), std::strerror(errno));
    return;
  }

  // The path was tested as a file name: run that file, never a namesake on PATH.
  const bool bare = converter_path.find('/') == std::string::npos;
  std::vector<std::string> argv = {bare ? "./" + converter_path : converter_path, "-dng1.4"};
  if (lossy) argv.push_back("-lossy");
  argv.insert(argv.end(), {"-o", output_path, temp});
  std::printf("\"%s\" -dng1.4 %s-o \"%s\" \"%s\"\n", converter_path.c_str(), lossy ? "-lossy " : "",
              output_path.c_str(), temp.c_str());
  std::fflush(stdout);
  const ExitInfo info = run_process(argv);

  if (!info.ok()) {
    std::printf("Adobe DNG Converter returned error(%d).\n", info.wait_status);
    restore_output(temp, output_path);
    return;
  }
  if (!is_regular_file(output_path)) {
    std::printf("**WARNING** Adobe DNG Converter wrote no %s; keeping the uncompressed file\n",
                output_path.c_str());
    restore_output(temp, output_path);
    return;
  }
  if (std::remove(temp.c_str()) != 0)
    std::printf("**WARNING** couldn't delete %s: %s\n", temp.c_str(), std::strerror(errno));
}

}  // namespace lumaweld
