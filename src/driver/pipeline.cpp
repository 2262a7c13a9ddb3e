// The per-file pipeline: every step of one file, in order, with the condition it runs
// under and the place where the file ends.
//
// How a stage ends the file:
//  - A failure of this input (unreadable, undecodable, unknown camera): call
//    fail_file(detail); process_file prints "Error: " + detail and the run goes on.
//  - A fatal error (what belongs to the whole run): call fail(detail) (driver/fatal.h); it
//    throws FatalError and the program stops with status 1. std::bad_alloc becomes the
//    fatal "malloc".
//  - A debug exit (after the last debug file): call debug_exit().
//  - A stage of the interlace analysis that finds the frame unusable returns false; the
//    pipeline then ends the file with
//        if (!stage(...)) return iso_blending_failed();
//    which prints "ISO blending didn't work" and releases the frame like every other end.
// Returning from process_file releases the frame allocation and the working images
// (they live in the FileContext), whatever view the descriptor holds.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "analysis/exposure_match.h"
#include "analysis/interlace.h"
#include "base/fatal.h"
#include "blend/alias_map.h"
#include "blend/chroma_smooth.h"
#include "blend/final_blend.h"
#include "blend/fullres_curve.h"
#include "blend/fullres_reconstruct.h"
#include "blend/halfres_blend.h"
#include "blend/output_conversion.h"
#include "dng/dng_save.h"
#include "dng/output_identity.h"
#include "dng/post_process.h"
#include "driver/driver.h"
#include "driver/file_context.h"
#include "platform/pending_file.h"
#include "platform/protected_files.h"
#include "platform/stage_timer.h"
#include "raw/bit_depth.h"
#include "raw/ev_tables.h"
#include "raw/levels.h"
#include "raw/raw_input.h"
#include "reconstruct/bad_pixels.h"
#include "reconstruct/edge_directed.h"
#include "reconstruct/mean23.h"
#include "reconstruct/stripe_fix.h"

namespace lumaweld {

namespace {

// The file is abandoned after a failed analysis stage.
FileOutcome iso_blending_failed() {
  std::printf("ISO blending didn't work\n");
  return FileOutcome::skipped;
}

// One line on standard error naming the file and the reason; the run goes on.
FileOutcome file_failed(const std::string& detail) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", detail.c_str());
  std::fflush(stderr);
  return FileOutcome::failed;
}

// Whether writing `output` would replace the file named `input` (the same name, or
// another name of the same file).
bool names_same_file(const std::string& input, const std::string& output) {
  if (input == output) return true;
  struct stat a, b;
  if (::stat(input.c_str(), &a) != 0 || ::stat(output.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FileOutcome save_output(Session& session, FileContext& ctx, const OutputTarget& target, const FrameRun& run,
                        StageClock& clock);

// Forgets the frame allocation when the file ends, so nothing reads it afterwards.
struct FrameRelease {
  RawDescriptor& raw;
  ~FrameRelease() { raw.buffer = nullptr; }
};

}  // namespace

std::string output_name_candidate(const std::string& primary, int k) {
  if (k == 0) return primary;
  const std::string suffix = "lumaweld.DNG";
  const bool derived = primary.size() >= suffix.size() + 1 &&
                       primary.compare(primary.size() - suffix.size(), suffix.size(), suffix) == 0;
  const std::string base = derived ? primary : derived_output_name(primary);
  if (k == 1 && !derived) return base;
  // "x.lumaweld.DNG" -> "x.lumaweld.2.DNG", ...
  return base.substr(0, base.size() - 3) + std::to_string(derived ? k + 1 : k) + ".DNG";
}

OutputTarget choose_output_target(const std::string& input_name,
                                  const std::vector<std::pair<dev_t, ino_t>>& outputs_written,
                                  const std::string& output_folder) {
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
    if (t.name.size() >= OUTPUT_NAME_SIZE) break;
    if (names_same_file(input_name, t.name) || is_protected_file(t.name) || written_this_run(t.name))
      continue;
    struct stat st;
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

std::string choose_output_name(const std::string& input_name) {
  return choose_output_target(input_name).name;
}

FileOutcome process_file(Session& session, const std::string& input_name) {
  RawDescriptor& raw = session.raw;
  FileContext ctx;
  StageClock clock;  // per-stage times for the benchmarks; silent otherwise
  ctx.input_name = input_name;

  // [step 1] Announce
  std::printf("\nInput file      : %s\n", input_name.c_str());
  if (input_name.size() >= OUTPUT_NAME_SIZE) {
    std::printf("File name too long (%zu characters, at most %zu): skipped\n", input_name.size(),
                OUTPUT_NAME_SIZE - 1);
    return FileOutcome::skipped;
  }
  const std::string& out_dir = session.options.out_dir;
  if (!out_dir.empty() && output_name_in_folder(out_dir, input_name).empty()) {
    std::printf("Output name in %s too long (at most %zu characters): skipped\n", out_dir.c_str(),
                OUTPUT_NAME_SIZE - 1);
    return FileOutcome::skipped;
  }

  try {
    clock.start("identify (dcraw, exiftool)", true);
    // [step 2] Identify the file with dcraw; identify the camera with exiftool
    check_input_readable(input_name);
    identify_raw_file(input_name, raw, ctx);

    clock.start("read frame (dcraw)", true);
    // [step 3] Read the raw frame through dcraw, load the descriptor
    read_raw_frame(input_name, ctx);
    clock.stop();
    return process_frame(session, ctx);
  } catch (const FileFailure& e) {
    return file_failed(e.detail());
  }
}

FileOutcome process_frame(Session& session, FileContext& ctx, const FrameRun& run) {
  RawDescriptor& raw = session.raw;
  const Options& opt = session.options;
  const std::string& input_name = ctx.input_name;
  FrameRelease release{raw};
  StageClock clock;
  // An image area reported larger than the frame would put the masked borders (and the
  // active area the stages scan) outside the samples: the borders stay within the frame.
  ctx.left_border = std::clamp(ctx.left_border, 0, ctx.frame.width());
  ctx.top_border = std::clamp(ctx.top_border, 0, ctx.frame.height());
  load_raw_descriptor(raw, ctx);
  // 10- and 12-bit frames: every level from here on is in 14-bit units.
  shift_to_14bit(frame_view(raw), ctx.raw_bits);

  clock.start("interlace pre-check");
  // [step 4] Interlace pre-check
  if (!check_interlaced(raw)) {
    std::printf("Doesn't look like interlaced ISO\n");
    return FileOutcome::skipped;
  }
  // Every later stage reads neighbours several rows and columns away.
  if (!frame_size_supported(raw.width, raw.height)) {
    std::printf("Frame too small to process (%d x %d, at least %d x %d needed): skipped\n", raw.width,
                raw.height, MIN_FRAME_WIDTH, MIN_FRAME_HEIGHT);
    return FileOutcome::skipped;
  }

  clock.start("white level");
  // [step 5] White level
  detect_white_level(raw, opt.debug_black != 0);

  clock.start("black level");
  // [step 6] Black borders and black level
  ctx.borders_usable = detect_black_level(raw, ctx.left_border, ctx.top_border, opt.debug_black != 0);

  clock.start("16-bit levels");
  // [step 7] Level scaling to 16-bit units
  scale_levels_to_16bit(raw);

  clock.start("row alignment");
  // [step 8] Bayer row alignment
  ctx.bayer_row_shift = align_bayer_rows(raw);

  clock.start("EV tables");
  // [step 9] EV tables
  if (!white_level_in_range(raw)) return iso_blending_failed();  // step 10: the tables need W <= 65535
  build_ev_tables(ctx.ev, raw.black_level, raw.white_level);

  // [step 10] White level check: made before the tables are built (step 9 above)

  clock.start("bright rows");
  // [step 11] Bright/dark row detection
  if (!detect_bright_rows(raw, ctx.bayer_row_shift, ctx.row_is_bright)) return iso_blending_failed();

  clock.start("noise levels");
  // [step 12] Noise levels, then every sample x 4
  {
    const NoiseLevels noise = measure_noise_levels(raw);
    for (int p = 0; p < 4; ++p) ctx.noise_levels[p] = noise.levels[p];
    ctx.noise_floor = noise.noise_floor;
    ctx.log2_min_noise = noise.log2_min_noise;
    ctx.log2_max_noise = noise.log2_max_noise;
  }

  clock.start("working images");
  // [step 13] Allocate the five working images (zero-filled)
  ctx.dark.allocate(raw.width, raw.height);
  ctx.bright.allocate(raw.width, raw.height);
  ctx.fullres.allocate(raw.width, raw.height);
  ctx.halfres.allocate(raw.width, raw.height);
  ctx.alias_map.allocate(raw.width, raw.height);

  clock.start("fullres curve");
  // [step 14] Full-resolution curve
  build_fullres_curve(ctx.fullres_curve, raw.black_level, opt.plot_fullres_curve != 0);

  clock.start("exposure matching");
  // [step 15] Exposure matching
  ctx.match = match_exposures(raw, ctx.row_is_bright, ctx.log2_min_noise, ctx.log2_max_noise,
                              opt.plot_iso_curve != 0);

  clock.start("bad pixels");
  if (opt.bad_pix_mode != 0) {
    // [step 16] Bad pixels
    const BadPixelCounts bad = fix_bad_pixels(raw, ctx.row_is_bright, ctx.ev.ev_from_raw, ctx.noise_floor,
                                              opt.bad_pix_mode, opt.black_bad_pix);
    ctx.hot_pixels = bad.hot;
    ctx.cold_pixels = bad.cold;
  }

  clock.start("interpolation");
  if (opt.interpolation_method == 0) {
    // [step 17a] AMaZE guide, then edge-directed interpolation
    interpolate_amaze_edge(raw, ctx.row_is_bright, ctx.ev, ctx.match.bright_clip_level, ctx.fullres_curve,
                           ctx.dark.view(), ctx.bright.view(),
                           EdgeDebug{opt.debug_amaze != 0, opt.debug_edge != 0});
  } else {
    // [step 17b] Mean23 interpolation
    interpolate_mean23(raw, ctx.row_is_bright, ctx.ev, ctx.match.bright_clip_level, ctx.dark.view(),
                       ctx.bright.view());
  }

  clock.start("border fill");
  // [step 18] Border fill of dark and bright
  fill_interpolation_borders(raw, ctx.row_is_bright, ctx.dark.view(), ctx.bright.view());

  clock.start("stripe fix");
  if (opt.use_stripe_fix != 0) {
    // [step 19] Horizontal stripe fix
    fix_horizontal_stripes(ctx.dark.view(), ctx.bright.view(), raw.white_level, ctx.match.bright_clip_level,
                           ctx.ev.ev_from_raw);
  }

  clock.start("fullres reconstruction");
  if (opt.use_fullres != 0) {
    // [step 20] Full-resolution reconstruction
    reconstruct_fullres(ctx.dark.view(), ctx.bright.view(), ctx.row_is_bright, ctx.match.bright_clip_level,
                        ctx.fullres.view());
  }

  clock.start("halfres blending");
  // [step 21] ISO overlap
  ctx.overlap = compute_iso_overlap(ctx.match.dr_min_noise_ev, ctx.match.iso_difference_ev);
  if (check_iso_overlap(ctx.overlap) == OverlapVerdict::error) {
    ctx.dark.release();
    ctx.bright.release();
    ctx.fullres.release();
    ctx.halfres.release();
    ctx.alias_map.release();
    return iso_blending_failed();
  }

  // [step 22] Half-resolution blending
  std::printf("Half-res blending...\n");
  build_mix_curve(ctx.mix_curve, raw.black_level, raw.white_level / 4, ctx.match.iso_difference_ev,
                  ctx.overlap);
  if (opt.plot_mix_curve != 0) write_curve_script(MIX_CURVE_SCRIPT, ctx.mix_curve, raw.black_level);
  blend_halfres(ctx.dark.view(), ctx.bright.view(), ctx.mix_curve, ctx.ev, ctx.halfres.view());

  clock.start("chroma smoothing");
  // [step 23] Chroma smoothing (with it off, the smoothed views name fullres and halfres)
  smooth_chroma_images(ctx, opt);

  clock.start("blend debug files");
  if (opt.debug_blend != 0) {
    // [step 24] Blending debug files
    save_blend_images(raw, ctx, opt);
  }

  clock.start("alias map");
  if (opt.use_alias_map != 0) {
    // [step 25] Alias map
    run_alias_map_stage(raw, ctx, opt);
  }

  clock.start("final blend");
  // [step 26] Overexposure map, ideal noise measurement, then final blending into the frame
  build_overexposure_map(ctx.dark.view(), ctx.bright.view(), ctx.match.bright_clip_level, raw.white_level,
                         ctx.overexposure_map);
  ctx.ideal_noise = measure_ideal_noise(raw, ctx.bright.view());
  final_blend(raw, ctx, opt);

  clock.start("output conversion");
  // [step 27] Output noise and dynamic range; undo the row alignment
  ctx.output_noise = report_output_quality(raw, ctx.match.raw_range, ctx.ideal_noise);
  restore_bayer_rows(raw, ctx.bayer_row_shift);

  // [step 28] Release the five working images and the stages' remaining images
  release_working_images(ctx);

  // [step 29] Output name
  const OutputTarget target = choose_output_target(input_name, session.outputs_written, opt.out_dir);
  ctx.output_name = target.name;

  if (ctx.borders_usable) {
    // [step 30] Black adjust
    ctx.black_adjust = adjust_black_level(raw, ctx.left_border);
  }

  clock.start("save DNG");
  // [steps 31 to 33] on a pending file beside the output name, which takes the name in
  // one rename at the end: the name only ever holds a complete file.
  const FileOutcome outcome = save_output(session, ctx, target, run, clock);
  clock.stop();
  // [step 34] End of file: the frame allocation is released with ctx.
  return outcome;
}

namespace {

FileOutcome save_output(Session& session, FileContext& ctx, const OutputTarget& target, const FrameRun& run,
                        StageClock& clock) {
  RawDescriptor& raw = session.raw;
  const Options& opt = session.options;
  const std::string& name = target.name;
  remove_stale_temp_files(directory_of(name));

  // [step 31] Print the output name, save the output DNG
  PendingFile file;
  if (!target.blocked.empty()) {
    std::printf("Output file     : %s\n", name.c_str());
    return file_failed(name + ": " + target.blocked + " (output not written)");
  }
  const std::string not_written = write_output_dng(
      raw, ctx.input_name, name, ctx.as_shot_neutral, file,
      opt.compress_mode == COMPRESS_BUILTIN_LJPEG ? RawEncoding::lossless_jpeg : RawEncoding::uncompressed);
  if (!not_written.empty()) return file_failed(name + ": " + not_written + " (output not written)");

  bool copied = true;
  if (run.outside_programs) {
    clock.start("metadata copy (exiftool)", true);
    // [step 32] Copy metadata with exiftool
    copied = copy_metadata(ctx.input_name, file.temp_path(), name);

    clock.start("compress (converter)", true);
    if (opt.compress_mode == 1 || opt.compress_mode == 2) {
      // [step 33] Compress with Adobe DNG Converter
      compress_dng(file, name, opt.compress_mode == 2, session.converter_path);
    }
  }

  // A replaced output's permissions carry over to its successor.
  struct stat old;
  if (target.replaces && ::lstat(name.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    ::chmod(file.temp_path().c_str(), old.st_mode & 07777);
  if (!file.commit(name, !target.replaces)) {
    if (errno == EEXIST)
      return file_failed(name + ": created by someone else meanwhile; kept (output not written)");
    return file_failed(name + ": " + std::strerror(errno) + " (output not written)");
  }
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) session.outputs_written.emplace_back(st.st_dev, st.st_ino);
  // The warning above said it; the output is kept, but the file counts as failed.
  return copied ? FileOutcome::converted : FileOutcome::failed;
}

}  // namespace

}  // namespace lumaweld
