/*
 * Runs lumaweld on a generated frame and reads raw files back through outside decoders.
 * Constructing a ProgramRun writes the frame, runs the program and stores the result, so a test
 * only inspects it afterwards. Both readers turn a decoder's 16-bit PGM into Samples, and the text
 * helpers search the report line by line.
 */
#include "program_run.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace lumaweld::test {

::testing::AssertionResult read_with_dcraw(const std::string& path, Samples& s) {
  const RunResult r = run_command({"dcraw", "-4", "-E", "-c", "-t", "0", path});
  if (!r.started) return ::testing::AssertionFailure() << "dcraw could not be started";
  if (!r.exited || r.exit_status != 0)
    return ::testing::AssertionFailure() << "dcraw failed on " << path << ": " << r.err;
  if (!parse_pgm16(r.out, s.width, s.height, s.v))
    return ::testing::AssertionFailure() << "no 16-bit PGM from dcraw for " << path << ": " << r.err;
  // Rebuilding the header from the parsed size checks the stream's exact layout: 4 x 2 needs the
  // 13 bytes "P5\n4 2\n65535\n" and 16 bytes for eight samples, 29 in all.
  const std::string header = "P5\n" + std::to_string(s.width) + " " + std::to_string(s.height) + "\n65535\n";
  if (r.out.compare(0, header.size(), header) != 0 || r.out.size() != header.size() + 2 * s.v.size())
    return ::testing::AssertionFailure() << "dcraw's PGM for " << path << " is not \"" << header << "\" and "
                                         << s.v.size() << " samples (" << r.out.size() << " bytes)";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult read_with_libraw(const std::string& path, Samples& s) {
  const std::string pgm = path + ".pgm";
  // Clears a leftover from an earlier run, which could otherwise pass for this run's output.
  std::remove(pgm.c_str());
  const RunResult r = run_command({"unprocessed_raw", "-q", path});
  if (!r.started) return ::testing::AssertionFailure() << "unprocessed_raw could not be started";
  if (!r.exited || r.exit_status != 0)
    return ::testing::AssertionFailure() << "unprocessed_raw failed on " << path << ": " << r.out << r.err;
  std::ifstream in(pgm, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removed before parsing, so that a parse failure leaves no file behind either.
  std::remove(pgm.c_str());
  if (!parse_pgm16(data, s.width, s.height, s.v))
    return ::testing::AssertionFailure()
           << "no 16-bit PGM from unprocessed_raw for " << path << ": " << r.err;
  return ::testing::AssertionSuccess();
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : split_lines(text))
    if (l == line) return true;
  return false;
}

double report_number(const std::string& text, const std::string& label, const char* format) {
  for (const std::string& l : split_lines(text))
    if (l.rfind(label, 0) == 0) {
      // The format must convert to a double, as v is the only target. If the text after the label
      // does not scan, the search goes on to later lines.
      double v = NAN;
      if (std::sscanf(l.c_str() + label.size(), format, &v) == 1) return v;
    }
  return NAN;
}

ProgramRun::ProgramRun(const synth::Params& params, const std::vector<std::string>& options,
                       const RunOptions& run_options)
    : ProgramRun(synth::generate(params), options, run_options) {}

ProgramRun::ProgramRun(synth::Frame generated, const std::vector<std::string>& options,
                       const RunOptions& run_options)
    : frame(std::move(generated)) {
  synth::write_dng(frame, dir.file("shot.CR2"));
  std::vector<std::string> args = options;
  args.push_back("shot.CR2");
  RunOptions ro = run_options;
  // Replaces any directory the caller set, because the relative name "shot.CR2" resolves only
  // inside dir.
  ro.cwd = dir.path();
  result = run_lumaweld(args, ro);
}

bool ProgramRun::exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }

}  // namespace lumaweld::test
