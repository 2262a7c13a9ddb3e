// The pieces the run's result writers are made of: the reason and the warnings a file's
// report gives, the JSON objects (names of any bytes, figures that are not finite), the
// progress line's text, and the command line split at "--".
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver/file_log.h"
#include "driver/json_results.h"
#include "driver/options.h"
#include "driver/progress_line.h"

namespace lumaweld {
namespace {

// Drives the text side of a run from hand-written inputs and compares whole results. A FileLog
// takes a file's report pieces and error lines and is then asked for the reason and the warnings;
// file and run records become one-line JSON that is parsed back before its fields are checked. The
// remaining tests cover the progress line, the split of the command line into options and files,
// and the parsing of those options. Nearly every test is a table or a filled-in record, so a new
// rule usually means a new row or field rather than new code.
struct LogCase {
  const char* what;
  std::vector<std::string> report;  // pieces, as the report hands them over
  std::vector<std::string> errors;
  FileOutcome outcome;
  // Empty when the file converted; a skipped or failed file has one.
  std::string reason;
  // Compared after sorting, so the order written here is free, but a warning that appears twice
  // would fail.
  std::vector<std::string> warnings;
};

// The outcome decides how a line is read: "Doesn't look like interlaced ISO" gives the reason "not
// interlaced" for a skipped file, and is a warning with no reason for a converted one.
TEST(FileLog, ReasonAndWarningsFromTheReport) {
  // Ordinary report lines, which must give neither a reason nor a warning; the "unreadable" case
  // has only these in its report, so its results come from the error line.
  const std::string head = "\nInput file      : a.CR2\nCamera          : Canon X\n";
  const std::vector<LogCase> cases = {
      {"pre-check",
       {head, "Doesn't look like interlaced ISO\n"},
       {},
       FileOutcome::skipped,
       "not interlaced",
       {}},
      // The exposure matching's verdict is a warning: the file goes on after it.
      {"ratio implausible",
       {head, "Doesn't look like interlaced ISO\nISO difference  : 0.00 EV (100)\n",
        "Output file     : a.DNG\n"},
       {},
       FileOutcome::converted,
       "",
       {"Doesn't look like interlaced ISO"}},
      {"detection error",
       {head, "ISO pattern     : dBdB RGGB\nBright/dark detection error\nISO blending didn't work\n"},
       {},
       FileOutcome::skipped,
       "ISO blending didn't work: Bright/dark detection error",
       {}},
      {"white level",
       {head, "Black level     : 2047\nISO blending didn't work\n"},
       {},
       FileOutcome::skipped,
       "ISO blending didn't work",
       {}},
      {"too small",
       {"Frame too small to process (4 x 4, at least 5 x 5 needed): skipped\n"},
       {},
       FileOutcome::skipped,
       "Frame too small to process (4 x 4, at least 5 x 5 needed)",
       {}},
      // A line handed over in pieces is one line.
      {"in pieces",
       {head, "Doesn't look", " like interlaced", " ISO\n"},
       {},
       FileOutcome::skipped,
       "not interlaced",
       {}},
      {"unreadable",
       {head},
       {"Error: a.CR2: No such file or directory\n"},
       FileOutcome::failed,
       "a.CR2: No such file or directory",
       {"Error: a.CR2: No such file or directory"}},
      // Kept, but counted failed: the warning says why.
      {"metadata not copied",
       {head, "Output file     : a.DNG\n", "**WARNING** exiftool couldn't update DNG tag data\n"},
       {"Warning: Error opening file - a.CR2\n"},
       FileOutcome::failed,
       "exiftool couldn't update DNG tag data",
       {"Warning: Error opening file - a.CR2", "**WARNING** exiftool couldn't update DNG tag data"}},
      {"advisories",
       {head,
        "Black delta looks bad, skipping correction\nOverlap too small, use a smaller ISO difference for "
        "better results.\nOutput file     : a.DNG\n"},
       {},
       FileOutcome::converted,
       "",
       {"Black delta looks bad, skipping correction",
        "Overlap too small, use a smaller ISO difference for better results."}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new log for each case, since it gathers text over many calls.
    FileLog log;
    std::vector<std::string> seen;  // what the report's warnings were, as they became known
    // Report pieces first, then the error lines (the order of the streams does not matter here).
    for (const std::string& piece : c.report)
      for (std::string& w : log.report_text(piece)) seen.push_back(w);
    // The return value of report_text is collected above, but error lines only show up later in
    // warnings(), so `seen` may hold fewer entries than the full list.
    for (const std::string& e : c.errors) log.error_text(e);
    // Asked only after all text is in, because the reason may join lines: "ISO blending didn't
    // work" comes after "Bright/dark detection error" but stands before it in the result.
    EXPECT_EQ(log.reason(c.outcome), c.reason);
    std::vector<std::string> all = log.warnings();
    std::vector<std::string> expected = c.warnings;
    // Both lists are sorted because warnings from the two streams have no fixed order between
    // them.
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
    // A warning once handed out can't be taken back. In the "pre-check" case the final list is
    // empty, so report_text must hold the interlacing line back until it is known whether the file
    // goes on.
    for (const std::string& w : seen) EXPECT_NE(std::find(all.begin(), all.end(), w), all.end()) << w;
  }
}

// Lengths 0 to 6 go through each padding case twice. The last row has bytes above 0x7f: ff fe 80
// splits into the six-bit values 63, 63, 58, 0, which is "//6A"; a sign-extended char would spoil
// it.
TEST(JsonResults, Base64OfTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xff\xfe\x80", "//6A"}};
  for (const auto& [text, encoded] : vectors) EXPECT_EQ(base64(text), encoded) << encoded;
}

nlohmann::json parsed(const std::string& line) {
  // Even a closing newline fails here. A line break inside a name has to arrive escaped, or a
  // reader that takes one object per line would see two broken ones.
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one object, one line";
  return nlohmann::json::parse(line);  // throws on anything that is not valid JSON
}

TEST(JsonResults, NamesOfAnyBytesComeBack) {
  struct Case {
    std::string name;
    bool utf8;
    std::string shown;  // "input" when it is not valid UTF-8
  } cases[] = {
      {"plain.CR2", true, ""},
      {"two\nlines \"quoted\" \\ tab\t.CR2", true, ""},
      {"caf\xc3\xa9.CR2", true, ""},
      {"bad\xff.CR2", false, "bad\xef\xbf\xbd.CR2"},
      {"cut\xc3", false, "cut\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileRecord r;
    r.index = 2;
    r.result.input = c.name;
    // The suffix is plain ASCII, so the output name is valid UTF-8 exactly when the input name is.
    r.result.output = c.name + ".DNG";
    r.result.outcome = FileOutcome::converted;
    const nlohmann::json j = parsed(file_json_line(r));
    EXPECT_EQ(j["type"], "file");
    EXPECT_EQ(j["index"], 2);
    EXPECT_EQ(j["outcome"], "converted");
    // The record's reason was never set, and an empty one is written as null, not as "".
    EXPECT_TRUE(j["reason"].is_null());
    if (c.utf8) {
      EXPECT_EQ(j["input"], c.name);
      EXPECT_EQ(j["output"], c.name + ".DNG");
      EXPECT_FALSE(j.contains("input_bytes"));
    } else {
      // The byte that isn't valid UTF-8 is shown as U+FFFD (ef bf bd), also for a lead byte cut
      // off at the end of the name. That can't be turned back into the name, so the base64 field
      // carries the real bytes.
      EXPECT_EQ(j["input"], c.shown);
      EXPECT_EQ(j["input_bytes"], base64(c.name));
      EXPECT_EQ(j["output_bytes"], base64(c.name + ".DNG"));
    }
  }
}

TEST(JsonResults, FiguresWithUnitsAndNoneThatIsNotFinite) {
  FileRecord r;
  r.index = 1;
  r.result.input = "a.CR2";
  r.result.outcome = FileOutcome::skipped;
  r.reason = "not interlaced";
  r.warnings = {"**WARNING** x"};
  // A reference into the record, so what is set through it is what file_json_line(r) sees.
  FileSummary& s = r.result.values;
  s.white_level = 14500;
  s.note_black_level(false, 4, 4, 0);
  ExposureMatch m;
  // The three exposure figures agree with each other: 0.125 = 1/8, the ratio is 8, and log2(8) = 3
  // EV.
  m.a = 0.125;
  m.iso_ratio = 8;
  m.iso_difference_ev = 3;
  m.black_delta = -21;
  m.raw_range = 50000;
  // JSON has no way to write infinity; the figure must come out as null and leave the line
  // parseable.
  m.dr_min_noise_ev = std::numeric_limits<double>::infinity();  // a noise-free border
  s.match = m;
  const nlohmann::json j = parsed(file_json_line(r));
  EXPECT_TRUE(j["output"].is_null());
  EXPECT_EQ(j["reason"], "not interlaced");
  EXPECT_EQ(j["warnings"], nlohmann::json::array({"**WARNING** x"}));
  const nlohmann::json& v = j["values"];
  EXPECT_EQ(v["white_level"], nlohmann::json({{"value", 14500}, {"unit", "14-bit"}}));
  EXPECT_TRUE(v["black_borders"].is_null());  // "N/A"
  // Absent and null are different results here: a key that is left out is tested with contains(),
  // because operator[] on a const object requires the key to exist.
  EXPECT_FALSE(v.contains("black_level"));
  // Two bits fewer means a division by 4: -21 / 4 = -5.25.
  EXPECT_EQ(v["black_delta"]["value"], -5.25);  // the report's 14-bit units
  EXPECT_EQ(v["iso_difference"]["ratio"], 8);
  EXPECT_TRUE(v["dynamic_range"]["dark"].is_null());
  EXPECT_FALSE(v.contains("iso_overlap"));  // the file ended before it
}

TEST(JsonResults, SummaryGivesTheSettingsUsed) {
  Options o;
  o.iso_difference_ev = 2.5;
  o.same_settings = SameSettings::sample;
  o.same_settings_files = 4;
  GivenValues g;
  // The same 2.5 EV as the option above, in the form of a slope: 2^-2.5 is about 0.177.
  g.line.slope = std::pow(2.0, -2.5);
  // One entry for each of four rows, 0 printed as "d" and 1 as "B", which gives "ddBB" below.
  g.row_is_bright = std::array<int, 4>{0, 0, 1, 1};
  g.bayer_row_shift = 1;
  RunRecord r;
  r.converted = 3;
  r.failed = 1;
  r.exit_status = 1;
  // Holds the addresses of `o` and `g`, so both must still exist when the summary line is made.
  r.settings = RunSettings{&o, &g};
  const nlohmann::json j = parsed(summary_json_line(r));
  EXPECT_EQ(j["type"], "summary");
  EXPECT_EQ(j["converted"], 3);
  EXPECT_EQ(j["skipped"], 0);
  EXPECT_EQ(j["failed"], 1);
  EXPECT_EQ(j["exit_status"], 1);
  EXPECT_FALSE(j.contains("error"));
  const nlohmann::json& s = j["settings"];
  // Compared with a small tolerance, as a value worked back from the slope may differ in its last
  // bits.
  EXPECT_DOUBLE_EQ(s["iso_difference"]["value"].get<double>(), 2.5);
  EXPECT_EQ(s["iso_difference"]["from"], "user");
  // Each value names its source: the ISO difference was set in the options, so it is "user", while
  // the pattern is only in the given values and so is "same-settings".
  EXPECT_EQ(s["iso_pattern"], nlohmann::json({{"value", "ddBB"}, {"from", "same-settings"}}));
  EXPECT_EQ(s["row_phase"]["value"], "GBRG");
  EXPECT_EQ(s["same_settings"], 4);
  // Without any: no settings object at all.
  EXPECT_FALSE(parsed(summary_json_line(RunRecord{})).contains("settings"));
}

TEST(ProgressLine, TextFitsTheTerminal) {
  EXPECT_EQ(clock_text(0), "0:00");
  // Seconds are cut off, not rounded, so 59.9 doesn't become 1:00.
  EXPECT_EQ(clock_text(59.9), "0:59");
  EXPECT_EQ(clock_text(61), "1:01");
  // 3725 = 3600 + 2 * 60 + 5; minutes get two digits once there are hours.
  EXPECT_EQ(clock_text(3725), "1:02:05");
  EXPECT_EQ(clock_text(-3), "0:00");
  struct Case {
    std::string name;
    std::optional<double> eta;
    // The text may take at most columns - 1. In the 43-column case, 7 for "[3/12] ", 3 dots, 16 of
    // the name and 16 for the times make 42. Width counts characters, not bytes: at 29 columns two
    // 2-byte letters fit, 7 + 3 + 2 + 16 = 28.
    std::size_t columns;
    std::string text;
  } cases[] = {
      {"a.CR2", std::nullopt, 80, "[3/12] a.CR2  1:05  ETA --:--"},
      {"a.CR2", 190.0, 80, "[3/12] a.CR2  1:05  ETA 3:10"},
      {"new\nline\t.CR2", 5.0, 80, "[3/12] new?line?.CR2  1:05  ETA 0:05"},
      // Too long: the name loses its beginning (a folder, most often), never inside a character.
      {"folder/sub/IMG_0001.CR2", 5.0, 43, "[3/12] ...sub/IMG_0001.CR2  1:05  ETA 0:05"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5.0, 29,
       "[3/12] ...\xc3\xa9\xc3\xa9  1:05  ETA 0:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = progress_text(3, 12, c.name, 65, c.eta, c.columns);
    EXPECT_EQ(text, c.text);
  }
  // However narrow, the line never fills the terminal's width (it would wrap).
  for (std::size_t columns : {1u, 5u, 20u, 30u})
    EXPECT_LT(progress_text(3, 12, "folder/IMG_0001.CR2", 65, 5.0, columns).size(),
              std::max<std::size_t>(columns, 1));
}

TEST(SplitCommandLine, DoubleDashEndsTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> options, files;
    // Of help and version, the one that comes first wins and the other stays false. quiet_output
    // is set by -q, or when the last --json names "-"; a later --json=r.jsonl clears it again.
    bool help, version, quiet_output;
  } cases[] = {
      {{"a.CR2", "--mean23", "", "b.CR2", "--", ""}, {"--mean23"}, {"a.CR2", "b.CR2"}, false, false, false},
      {{"--mean23", "--", "-odd.CR2", "--", "--help"},
       {"--mean23"},
       {"-odd.CR2", "--", "--help"},
       false,
       false,
       false},
      {{"-h", "--version", "a.CR2"}, {"-h", "--version"}, {"a.CR2"}, true, false, false},
      {{"-V", "--help"}, {"-V", "--help"}, {}, false, true, false},
      {{"-q"}, {"-q"}, {}, false, false, true},
      {{"--json=-"}, {"--json=-"}, {}, false, false, true},
      {{"--json=-", "--json=r.jsonl"}, {"--json=-", "--json=r.jsonl"}, {}, false, false, false},
      {{"--json=r.jsonl"}, {"--json=r.jsonl"}, {}, false, false, false},
  };
  for (const Case& c : cases) {
    // Only the first "--" is a separator; after it, a second "--" and "--help" are file names and
    // set no flag. Empty arguments are dropped on both sides of it.
    const CommandLine line = split_command_line(c.args);
    EXPECT_EQ(line.options, c.options);
    EXPECT_EQ(line.files, c.files);
    EXPECT_EQ(line.help, c.help);
    EXPECT_EQ(line.version, c.version);
    EXPECT_EQ(line.quiet_output, c.quiet_output);
  }
}

TEST(ParseOptions, ShortNamesAndWhereUnknownOptionsAreSaid) {
  Options o;
  parse_options(o, {"-q", "--json=r.jsonl", "--no-progress"});
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.json_file, "r.jsonl");
  EXPECT_EQ(o.progress, ProgressMode::off);
  // Takes the message in place of standard output, which is captured to show that nothing went
  // there.
  std::FILE* messages = std::tmpfile();
  ASSERT_NE(messages, nullptr);
  testing::internal::CaptureStdout();
  parse_options(o, {"--bogus"}, messages);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A stream that was just written must be repositioned before it is read, and the text starts at
  // its beginning.
  std::rewind(messages);
  char text[64] = {};
  EXPECT_EQ(std::string(std::fgets(text, sizeof text, messages)), "Unknown option: --bogus\n");
  std::fclose(messages);
}

}  // namespace
}  // namespace lumaweld
