// Finishing the output DNG with outside programs: the metadata copy by exiftool and
// the recompression by Adobe DNG Converter.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/exiftool.h"
#include "platform/pending_file.h"
#include "raw/report.h"

namespace lumaweld {

constexpr std::size_t CONVERTER_PATH_MAX = 999;

// Where the converter is looked for, in this order; a directory ending in a backslash is
// a Windows directory, translated by winepath.
constexpr const char* CONVERTER_DIRS[] = {
    "./",
    ".\\",
    "/Applications/Adobe DNG Converter.app/Contents/MacOS/",
    "C:\\Program Files\\Adobe\\",
    "C:\\Program Files (x86)\\Adobe\\",
};

// exiftool's arguments for the metadata copy (names as exiftool is to read them).
std::vector<std::string> metadata_copy_command(const std::string& source, const std::string& target);

// Copies the input's metadata into the output DNG, tags it as a Bisensa image and fills
// UniqueCameraModel from Model, through one of the run's exiftools. A failed copy reports the
// warning; returns whether the metadata was copied. `output_path` may be the pending file
// of an output that is `shown_as`: exiftool's report and diagnostics then name the
// output. What exiftool leaves beside a pending file (its "_exiftool_tmp", when the copy
// ends without renaming it) is the PendingFile's to remove.
bool copy_metadata(Report& report, ExifToolPool& exiftool, const std::string& input_path,
                   const std::string& output_path);
bool copy_metadata(Report& report, ExifToolPool& exiftool, const std::string& input_path, const std::string& output_path,
                   const std::string& shown_as);

// copy_metadata in two halves: the constructor queues the copy with one of the run's exiftools
// (nothing is reported yet), finish() waits for its reply and reports as copy_metadata
// does. Meanwhile the caller may go on (the next file's pipeline runs while exiftool
// works). The output file must stay until the copy is finished or destroyed.
class MetadataCopy {
 public:
  MetadataCopy(ExifToolPool& exiftool, const std::string& input_path, const std::string& output_path,
               const std::string& shown_as);
  // A copy never finished is still waited for, its reply dropped.
  ~MetadataCopy();
  MetadataCopy(const MetadataCopy&) = delete;
  MetadataCopy& operator=(const MetadataCopy&) = delete;

  // Returns whether the metadata was copied (call once).
  bool finish(Report& report);

 private:
  const ExifToolPath alias_, target_;
  std::string shown_as_;
  ExifToolPool::Ticket ticket_;
  bool queued_ = false;
};

// The first metadata copy of a run would pay for exiftool compiling its writer. Started
// with the first file, one copy from that input into a small scratch DNG in a private
// folder does it in the pool's first process while the frame is decoded; its reply is
// dropped, and the scratch is removed once exiftool is done with it. (A process started
// later compiles the writer on its first copy: one copy's time, once per process.)
class MetadataWarmUp {
 public:
  MetadataWarmUp() = default;
  ~MetadataWarmUp() { finish(); }
  MetadataWarmUp(const MetadataWarmUp&) = delete;
  MetadataWarmUp& operator=(const MetadataWarmUp&) = delete;

  bool started() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  // Queues the copy (once per run; later calls do nothing). Both calls are safe from any
  // thread: saves of several files end at once.
  void start(ExifToolPool& exiftool, const std::string& input_path);
  // From hold() to release() a start is only noted, and release() makes it, in every
  // process the pool has made by then (each compiles its own writer): the camera queries
  // of a run's measuring pass would otherwise wait behind the copy in the process it goes
  // to, and with them the whole pass.
  void hold();
  void release();
  // Waits until exiftool is done with the scratch, then removes it.
  void finish();

 private:
  mutable std::mutex mutex_;  // the measuring pass reads several first files at once
  void start_locked(ExifToolPool& exiftool, const std::string& input_path, bool every_process);
  bool started_ = false;
  bool held_ = false;
  ExifToolPool* held_pool_ = nullptr;  // a start asked for while held
  std::string held_input_;
  struct Scratch {
    std::string path;
    std::unique_ptr<ExifToolPath> target;  // kept until exiftool is done with it
    ExifToolPool::Ticket ticket;
  };
  std::string folder_;
  std::unique_ptr<ExifToolPath> source_;
  std::vector<Scratch> scratches_;  // one for each process warmed up
};

// Looks for the converter in CONVERTER_DIRS; on success `converter_path` holds it,
// otherwise it is left empty. Returns whether it was found.
bool find_converter(std::string& converter_path);

// Recompresses the pending output file (named `output_path` once finished): the
// converter writes a new pending file, which replaces the old one when it succeeded.
// `converter_path` is the run's memory of where the converter is: searched when empty,
// kept once found.
void compress_dng(Report& report, PendingFile& file, const std::string& output_path, bool lossy,
                  std::string& converter_path);

}  // namespace lumaweld
