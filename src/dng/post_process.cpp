#include "dng/post_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dng/dng_save.h"
#include "platform/exiftool.h"
#include "platform/interrupt.h"
#include "platform/pending_file.h"
#include "platform/process.h"
#include "platform/protected_files.h"

namespace lumaweld {

namespace {

constexpr const char* CONVERTER_NAME = "Adobe DNG Converter";
constexpr const char* CONVERTER_EXE = "Adobe DNG Converter.exe";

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

bool copy_metadata(Report& report, ExifToolPool& exiftool, const std::string& input_path,
                   const std::string& output_path) {
  return copy_metadata(report, exiftool, input_path, output_path, output_path);
}

std::vector<std::string> metadata_copy_command(const std::string& source, const std::string& target) {
  return {
      "-tagsFromFile",      source, "-all:all", "-xmp:subject=Bisensa", "-UniqueCameraModel<Model", target,
      "-overwrite_original"};
}

bool copy_metadata(Report& report, ExifToolPool& exiftool, const std::string& input_path, const std::string& output_path,
                   const std::string& shown_as) {
  MetadataCopy copy(exiftool, input_path, output_path, shown_as);
  return copy.finish(report);
}

MetadataCopy::MetadataCopy(ExifToolPool& exiftool, const std::string& input_path, const std::string& output_path,
                           const std::string& shown_as)
    : alias_(input_path, ExifToolPath::Use::source),
      target_(output_path, ExifToolPath::Use::target),
      shown_as_(shown_as) {
  // Without a private folder for the alias a name that exiftool reads literally can go as it is.
  const bool literal =
      input_path.find('%') == std::string::npos && input_path != "@" && ExifTool::line_safe(input_path);
  if (!(alias_.ok() || literal) || !target_.ok()) return;
  const std::string& source = alias_.ok() ? alias_.name() : input_path;
  ticket_ = exiftool.submit(metadata_copy_command(source, target_.name()));
  queued_ = true;
}

MetadataCopy::~MetadataCopy() {
  // A copy nobody reports on is still waited for: exiftool may be writing beside the file.
  if (queued_) ExifToolPool::collect(ticket_);
}

bool MetadataCopy::finish(Report& report) {
  bool copied = false;
  if (queued_) {
    const ExifTool::Reply reply = ExifToolPool::collect(ticket_);
    queued_ = false;
    // exiftool's status is 0 when it could not read the source at all, or wrote nothing;
    // its diagnostics tell. They are passed on under the user's own file names.
    const std::string& out = reply.out;
    copied = reply.ok() && reply.err.find("Error opening file") == std::string::npos &&
             reply.err.find("No writable tags set from") == std::string::npos &&
             out.find(" 0 image files updated") == std::string::npos &&
             out.find("image files updated") != std::string::npos;
    std::string errors = reply.err;
    if (alias_.ok()) errors = alias_.to_user(errors);
    errors = target_.to_user(errors, shown_as_);
    if (!out.empty()) report.text(out);
    if (!errors.empty()) report.error_text(errors);
    if (reply.timed_out) report.eprintf("**WARNING** %s\n", time_limit_message("exiftool").c_str());
  }
  if (!copied) report.printf("**WARNING** exiftool couldn't update DNG tag data\n");
  return copied;
}

void MetadataWarmUp::start(ExifToolPool& exiftool, const std::string& input_path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (held_) {
    if (held_pool_ == nullptr) {
      held_pool_ = &exiftool;
      held_input_ = input_path;
    }
    return;
  }
  start_locked(exiftool, input_path, false);
}

void MetadataWarmUp::hold() {
  const std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void MetadataWarmUp::release() {
  const std::lock_guard<std::mutex> lock(mutex_);
  held_ = false;
  // The processes the held reads made are all idle now: each compiles its writer at once.
  if (held_pool_ != nullptr) start_locked(*held_pool_, held_input_, true);
  held_pool_ = nullptr;
}

void MetadataWarmUp::start_locked(ExifToolPool& exiftool, const std::string& input_path, bool every_process) {
  if (started_) return;
  started_ = true;
  folder_ = make_private_folder();
  if (folder_.empty()) return;
  // A small frame of the output's layout.
  constexpr int SIDE = 16;
  std::vector<std::uint16_t> samples(SIDE * (SIDE + 1), DEFAULT_BLACK_LEVEL);
  RawDescriptor raw;
  raw.buffer = samples.data();
  raw.width = raw.height = SIDE;
  raw.pitch = 2 * SIDE;
  raw.frame_size = raw.pitch * SIDE;
  raw.crop = CropWindow{0, 0, SIDE, SIDE};
  raw.active_area = ActiveArea{0, 0, SIDE, SIDE};
  for (int k = 0; k < 9; ++k) raw.color_matrix[k] = SRational{k % 4 == 0 ? 10000 : 0, 10000};
  // The warm-up is no part of any file's report: what its save says is dropped.
  class Silent : public Report {
    void text(std::string_view) override {}
    void error_text(std::string_view) override {}
    void debug_image(const std::string&, const RawDescriptor&) override {}
    void developed_debug_image(const std::string&, const RawDescriptor&) override {}
    FileWrite plot_script(const std::string&, const std::string&) override { return FileWrite::refused; }
  } silent;
  source_ = std::make_unique<ExifToolPath>(input_path, ExifToolPath::Use::source);
  if (!source_->ok()) return;
  const std::vector<ExifTool*> processes =
      every_process ? exiftool.processes() : std::vector<ExifTool*>{&exiftool.first()};
  for (std::size_t k = 0; k < processes.size(); ++k) {
    // A scratch of its own for each process: exiftool rewrites its target in place.
    Scratch c;
    c.path = folder_ + "/scratch" + std::to_string(k) + ".DNG";
    register_temp_path(c.path);
    register_temp_path(c.path + "_exiftool_tmp");
    scratches_.push_back(std::move(c));
    Scratch& scratch = scratches_.back();
    // Removed once exiftool is done with it: not worth a trip to the disk.
    if (save_raw_dng(silent, raw, scratch.path, ProtectedFiles{}, RawEncoding::uncompressed, Flush::skipped) != 1)
      return;
    scratch.target = std::make_unique<ExifToolPath>(scratch.path, ExifToolPath::Use::target);
    if (!scratch.target->ok()) return;
    scratch.ticket =
        ExifToolPool::submit(*processes[k], metadata_copy_command(source_->name(), scratch.target->name()));
  }
}

void MetadataWarmUp::finish() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (Scratch& scratch : scratches_) {
    ExifToolPool::collect(scratch.ticket);
    scratch.target.reset();
    for (const std::string& path : {scratch.path, scratch.path + "_exiftool_tmp"}) {
      unlink(path.c_str());
      forget_temp_path(path);
    }
  }
  scratches_.clear();
  source_.reset();
  if (folder_.empty()) return;
  rmdir(folder_.c_str());
  forget_temp_path(folder_);
  folder_.clear();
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
  file.remove_siblings();
}

}  // namespace lumaweld
