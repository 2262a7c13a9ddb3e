// The per-file pipeline: every stage of one file, in order, with the condition it runs
// under and the place where the file ends.
//
// How a stage ends the file:
//  - A failure of this input (unreadable, undecodable, unknown camera): call
//    fail_file(detail); read_input / process_read_frame print "Error: " + detail and the
//    run goes on.
//  - A fatal error (what belongs to the whole run): call fail(detail) (base/fatal.h); it
//    throws FatalError and the program stops with status 1. std::bad_alloc becomes the
//    fatal "malloc".
//  - A debug exit (after the last debug file): call debug_exit().
//  - A stage of the interlace analysis that finds the frame unusable returns false; the
//    pipeline then ends the file with
//        if (!stage(...)) return iso_blending_failed(report);
//    which reports "ISO blending didn't work".
// Ending the file's FileData releases the frame allocation and the working images
// (they live in it), whatever view the descriptor holds.
#include "driver/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "analysis/exposure_match.h"
#include "analysis/interlace.h"
#include "base/fatal.h"
#include "base/parallel.h"
#include "blend/alias_map.h"
#include "blend/chroma_smooth.h"
#include "blend/debug_image.h"
#include "blend/final_blend.h"
#include "blend/fullres_curve.h"
#include "blend/fullres_reconstruct.h"
#include "blend/halfres_blend.h"
#include "blend/output_conversion.h"
#include "dng/dng_save.h"
#include "dng/post_process.h"
#include "driver/console_report.h"
#include "driver/file_data.h"
#include "driver/file_identity.h"
#include "driver/kept_reads.h"
#include "platform/pending_file.h"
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
bool iso_blending_failed(Report& report) {
  report.printf("ISO blending didn't work\n");
  return false;
}

// One file's run through the stages: what every stage group below reads and writes.
// The stage groups of process_frame, in order.
struct StageGroups {
  const Options& opt;
  Session& session;
  FileData& ctx;
  Report& report;
  StageClock& clock;
  RawDescriptor& raw;

  // White and black level, 16-bit units, row alignment, EV tables, the row pattern and
  // the noise levels. False when the file ends here (after saying why).
  bool measure_levels_and_pattern();
  // Exposure matching, bad pixels, both exposures rebuilt at every pixel, stripe fix and
  // the full-resolution picture.
  void rebuild_exposures();
  // ISO overlap, half-resolution blend, chroma smoothing, alias map and the final blend
  // into the frame. False when the overlap is unusable (the file ends).
  bool blend_exposures();
  // Output noise and dynamic range, the row alignment undone, the output name, the black
  // adjust, then the save.
  FileOutcome write_output(const SaveSetup& run);
  // The output on a pending file beside its name, which takes the name in one rename at
  // the end (the name only ever holds a complete file): the save, the metadata copy and
  // the compression.
  FileOutcome save_output(const OutputTarget& target, const SaveSetup& run);
};

bool StageGroups::measure_levels_and_pattern() {
  clock.start("white level");
  raw.white_level = detect_white_level(report, raw, opt.debug_black);
  ctx.summary.white_level = raw.white_level;

  clock.start("black level");
  const std::optional<int> black_level =
      detect_black_level(report, raw, ctx.left_border, ctx.top_border, opt.debug_black);
  ctx.borders_usable = black_level.has_value();
  if (black_level) raw.black_level = *black_level;
  ctx.summary.note_black_level(ctx.borders_usable, ctx.left_border, ctx.top_border, raw.black_level);

  clock.start("16-bit levels");
  const Levels levels = scale_levels_to_16bit({raw.black_level, raw.white_level});
  raw.black_level = levels.black;
  raw.white_level = levels.white;

  clock.start("row alignment");
  const GivenValues& given = session.given;
  if (given.bayer_row_shift) {
    ctx.bayer_row_shift = *given.bayer_row_shift;
    if (ctx.bayer_row_shift) shift_bayer_view(raw);
  } else {
    ctx.bayer_row_shift = align_bayer_rows(raw);
  }

  clock.start("EV tables");
  // The tables need a white level of at most 65535: checked before they are built.
  if (!white_level_in_range(raw)) return iso_blending_failed(report);
  session.ev_tables.build(ctx.ev, raw.black_level, raw.white_level);

  clock.start("bright rows");
  if (given.row_is_bright) {
    std::copy(given.row_is_bright->begin(), given.row_is_bright->end(), ctx.row_is_bright);
    report_iso_pattern(report, ctx.row_is_bright, ctx.bayer_row_shift);
  } else if (!detect_bright_rows(report, raw, ctx.bayer_row_shift, ctx.row_is_bright)) {
    return iso_blending_failed(report);
  }

  clock.start("noise levels");
  ctx.summary.note_iso_pattern(ctx.row_is_bright, ctx.bayer_row_shift);
  const NoiseLevels noise = measure_noise_levels(report, raw);
  ctx.summary.noise_levels = std::to_array(noise.levels);
  for (int p = 0; p < 4; ++p) ctx.noise_levels[p] = noise.levels[p];
  ctx.noise_floor = noise.noise_floor;
  ctx.log2_min_noise = noise.log2_min_noise;
  ctx.log2_max_noise = noise.log2_max_noise;
  scale_samples_to_16bit(frame_view(raw));
  return true;
}

void StageGroups::rebuild_exposures() {
  clock.start("working images");
  ctx.dark.allocate(raw.width, raw.height);
  ctx.bright.allocate(raw.width, raw.height);
  ctx.fullres.allocate(raw.width, raw.height);
  ctx.halfres.allocate(raw.width, raw.height);
  ctx.alias_map.allocate(raw.width, raw.height);

  clock.start("fullres curve");
  ctx.fullres_curve = build_fullres_curve(report, raw.black_level, opt.plot_fullres_curve);

  clock.start("exposure matching");
  ctx.match = match_exposures(report, raw, ctx.row_is_bright, ctx.log2_min_noise, ctx.log2_max_noise,
                              opt.plot_iso_curve, session.given.line);
  ctx.summary.match = ctx.match;

  clock.start("bad pixels");
  if (opt.bad_pixels != BadPixels::off) {
    const BadPixelCounts bad =
        fix_bad_pixels(report, frame_view(raw), raw.black_level, ctx.row_is_bright, ctx.ev.ev_from_raw,
                       ctx.noise_floor, opt.bad_pixels == BadPixels::aggressive ? 2 : 1, opt.black_bad_pix);
    ctx.hot_pixels = bad.hot;
    ctx.cold_pixels = bad.cold;
    ctx.summary.bad_pixels = bad;
  }

  clock.start("interpolation");
  if (opt.interpolation == Interpolation::amaze_edge) {
    interpolate_amaze_edge(report, raw, ctx.row_is_bright, ctx.ev, ctx.match.bright_clip_level,
                           ctx.fullres_curve, ctx.dark.view(), ctx.bright.view(),
                           EdgeDebug{opt.debug_amaze, opt.debug_edge}, &ctx.summary.edges.emplace());
  } else {
    interpolate_mean23(report, raw, ctx.row_is_bright, ctx.ev, ctx.match.bright_clip_level, ctx.dark.view(),
                       ctx.bright.view());
  }

  clock.start("border fill");
  fill_interpolation_borders(raw, ctx.row_is_bright, ctx.dark.view(), ctx.bright.view());

  clock.start("stripe fix");
  if (opt.use_stripe_fix) {
    fix_horizontal_stripes(report, ctx.dark.view(), ctx.bright.view(), raw.white_level,
                           ctx.match.bright_clip_level, ctx.ev.ev_from_raw);
  }

  clock.start("fullres reconstruction");
  if (opt.use_fullres) {
    reconstruct_fullres(report, ctx.dark.view(), ctx.bright.view(), ctx.row_is_bright,
                        ctx.match.bright_clip_level, ctx.fullres.view());
  }
}

bool StageGroups::blend_exposures() {
  clock.start("halfres blending");
  ctx.overlap = compute_iso_overlap(report, ctx.match.dr_min_noise_ev, ctx.match.iso_difference_ev);
  ctx.summary.iso_overlap = ctx.overlap;
  if (check_iso_overlap(report, ctx.overlap) == OverlapVerdict::error) {
    ctx.release_working_images();
    return iso_blending_failed(report);
  }
  report.printf("Half-res blending...\n");
  build_mix_curve(ctx.mix_curve, raw.black_level, raw.white_level / 4, ctx.match.iso_difference_ev,
                  ctx.overlap);
  if (opt.plot_mix_curve) write_curve_script(report, MIX_CURVE_SCRIPT, ctx.mix_curve, raw.black_level);
  blend_halfres(ctx.dark.view(), ctx.bright.view(), ctx.mix_curve, ctx.ev, ctx.halfres.view());

  clock.start("chroma smoothing");
  {
    SmoothedImages smoothed =
        smooth_chroma_images(report, ctx.fullres, ctx.halfres, opt.chroma_window(), opt.use_fullres, ctx.ev);
    ctx.fullres_smooth_copy = std::move(smoothed.fullres_copy);
    ctx.halfres_smooth_copy = std::move(smoothed.halfres_copy);
    ctx.fullres_smooth = smoothed.fullres;
    ctx.halfres_smooth = smoothed.halfres;
  }

  clock.start("blend debug files");
  if (opt.debug_blend) {
    save_blend_images(report, raw,
                      BlendImages{ctx.dark.view(), ctx.bright.view(), ctx.fullres.view(), ctx.halfres.view(),
                                  ctx.fullres_smooth, ctx.halfres_smooth, opt.use_fullres,
                                  opt.chroma_smoothing != ChromaSmoothing::off});
  }

  clock.start("alias map");
  if (opt.use_alias_map) {
    run_alias_map_stage(report, raw,
                        AliasMapInputs{ctx.bright.view(), ctx.fullres_smooth, ctx.halfres_smooth,
                                       &ctx.fullres_curve, &ctx.ev, ctx.noise_floor},
                        ctx.alias_map.view(), opt.debug_alias);
  }

  clock.start("final blend");
  build_overexposure_map(ctx.dark.view(), ctx.bright.view(), ctx.match.bright_clip_level, raw.white_level,
                         ctx.overexposure_map);
  ctx.ideal_noise = measure_ideal_noise(raw, ctx.bright.view());
  report.printf("Final blending...\n");
  final_blend(final_blend_inputs(ctx, opt, raw.black_level), frame_view(raw));
  return true;
}

// The output's own tag values: the shot's white balance.
DngMetadata output_metadata(const FileData& ctx) {
  DngMetadata meta;
  meta.as_shot_neutral = ctx.as_shot_neutral;
  return meta;
}

FileOutcome StageGroups::save_output(const OutputTarget& target, const SaveSetup& run) {
  const std::string& name = target.name;
  remove_stale_temp_files(directory_of(name));

  auto output = std::make_unique<UnfinishedOutput>();
  output->input_name = ctx.input_name;
  output->target = target;
  if (!target.blocked.empty()) {
    report.printf("Output file     : %s\n", name.c_str());
    return file_failed(report, name + ": " + target.blocked + " (output not written)");
  }
  const std::string not_written = write_output_dng(
      report, raw, name, output_metadata(ctx), output->file,
      opt.compression == Compression::builtin_ljpeg ? RawEncoding::lossless_jpeg : RawEncoding::uncompressed);
  if (!not_written.empty()) return file_failed(report, name + ": " + not_written + " (output not written)");

  if (run.outside_programs) {
    // (the warm-up's time is not this copy's)
    session.warm_up.finish();
    output->copy =
        std::make_unique<MetadataCopy>(session.exiftool, ctx.input_name, output->file.temp_path(), name);
    output->compression = opt.compression;
  }
  if (run.unfinished != nullptr) {
    *run.unfinished = std::move(output);
    return FileOutcome::converted;  // finish_output tells
  }
  return finish_output(session, report, *output);
}

FileOutcome StageGroups::write_output(const SaveSetup& run) {
  clock.start("output conversion");
  ctx.output_noise = report_output_quality(report, raw, ctx.match.raw_range, ctx.ideal_noise);
  ctx.summary.output_noise = ctx.output_noise;
  ctx.summary.ideal_noise = ctx.ideal_noise;
  restore_bayer_view(raw, ctx.bayer_row_shift);
  ctx.release_working_images();

  const OutputTarget target =
      run.choose_target ? run.choose_target(ctx.input_name) : choose_output_target(ctx.input_name, session);
  ctx.output_name = target.name;
  if (ctx.borders_usable) {
    ctx.black_adjust = adjust_black_level(report, raw, ctx.left_border);
    ctx.summary.black_adjust = ctx.black_adjust;
  }

  clock.start("save DNG");
  const FileOutcome outcome = save_output(target, run);
  clock.stop();
  return outcome;
}

// The identify runs and the frame read by dcraw, into ctx (FileFailure when the file
// cannot be read).
void read_raw_input(Session& session, Report& report, StageClock& clock, FileData& ctx,
                    const ReadSetup& setup) {
  const std::string& input_name = ctx.input_name;
  clock.start("identify (dcraw, exiftool)", true);
  check_input_readable(input_name);
  RawInputRuns runs(input_name, session.exiftool, setup.before_decode);
  // exiftool compiles its writer while the first frame is decoded and the pipeline
  // begins (waiting for it before the pipeline costs more than the core it takes).
  if (setup.warm_up) session.warm_up.start(session.exiftool, input_name);
  const RawIdentity identity = identify_raw_file(report, runs, ctx.raw);
  const RawSizes& sizes = identity.sizes;
  ctx.full_width = sizes.full_width;
  ctx.full_height = sizes.full_height;
  ctx.active_width = sizes.active_width;
  ctx.active_height = sizes.active_height;
  ctx.left_border = sizes.left_border();
  ctx.top_border = sizes.top_border();
  ctx.raw_bits = identity.raw_bits;
  ctx.as_shot_neutral = identity.as_shot_neutral;
  ctx.summary.sizes =
      FileSummary::Sizes{ctx.full_width, ctx.full_height, ctx.active_width, ctx.active_height};

  clock.start("read frame (dcraw)", true);
  ctx.frame = read_raw_frame(report, runs, sizes);
  // On one core the warm-up could only take its time from the pipeline: it ends first.
  if (setup.warm_up && thread_count() == 1) session.warm_up.finish();
  clock.stop();
}

// What read_raw_input set in `read`, its frame copied: the measuring pass measures on
// this and keeps the read itself for the file's turn.
FileData copy_of_read(const FileData& read) {
  FileData c;
  c.input_name = read.input_name;
  c.frame = read.frame.clone();
  c.raw = read.raw;
  c.full_width = read.full_width;
  c.full_height = read.full_height;
  c.active_width = read.active_width;
  c.active_height = read.active_height;
  c.left_border = read.left_border;
  c.top_border = read.top_border;
  c.raw_bits = read.raw_bits;
  c.as_shot_neutral = read.as_shot_neutral;
  c.summary.sizes = read.summary.sizes;
  return c;
}

// A read the measuring pass made, in place of the file's own: what it reported said
// again, its frame taken, its memory waited for as a decode's.
void use_kept_read(Session& session, FileData& ctx, Report& report, const ReadSetup& setup, KeptRead& kept) {
  if (setup.warm_up) session.warm_up.start(session.exiftool, ctx.input_name);
  replay_report(kept, report);
  FileData& read = *kept.ctx;
  if (setup.before_decode)
    setup.before_decode(RawSizes{read.full_width, read.full_height, read.active_width, read.active_height});
  ctx = std::move(read);
  if (setup.warm_up && thread_count() == 1) session.warm_up.finish();
}

// The descriptor on the frame read, its samples in 14-bit units, and the checks that skip
// a frame before any measurement. False when the file is skipped (after saying why).
bool load_frame(Report& report, StageClock& clock, FileData& ctx) {
  // An image area reported larger than the frame would put the masked borders (and the
  // active area the stages scan) outside the samples: the borders stay within the frame.
  ctx.left_border = std::clamp(ctx.left_border, 0, ctx.frame.width());
  ctx.top_border = std::clamp(ctx.top_border, 0, ctx.frame.height());
  load_raw_descriptor(ctx.raw, ctx.frame, ctx.left_border, ctx.top_border);
  // 10- and 12-bit frames: every level from here on is in 14-bit units.
  shift_to_14bit(report, frame_view(ctx.raw), ctx.raw_bits);

  clock.start("interlace pre-check");
  if (!check_interlaced(ctx.raw)) {
    report.printf("Doesn't look like interlaced ISO\n");
    return false;
  }
  // Every later stage reads neighbours several rows and columns away.
  if (!frame_size_supported(ctx.raw.width, ctx.raw.height)) {
    report.printf("Frame too small to process (%d x %d, at least %d x %d needed): skipped\n", ctx.raw.width,
                  ctx.raw.height, MIN_FRAME_WIDTH, MIN_FRAME_HEIGHT);
    return false;
  }
  return true;
}

}  // namespace

FinalBlendInputs final_blend_inputs(const FileData& ctx, const Options& options, int black_level) {
  FinalBlendInputs in;
  in.dark = ctx.dark.view();
  in.bright = ctx.bright.view();
  in.fullres = ctx.fullres.view();
  in.fullres_smooth = ctx.fullres_smooth;
  in.halfres_smooth = ctx.halfres_smooth;
  in.alias_map = ctx.alias_map.view();
  in.overexposure_map = ctx.overexposure_map.view();
  in.fullres_curve = &ctx.fullres_curve;
  in.ev = &ctx.ev;
  in.noise_floor = ctx.noise_floor;
  in.black_level = black_level;
  in.use_fullres = options.use_fullres;
  in.use_alias_map = options.use_alias_map;
  return in;
}

std::optional<FileOutcome> read_input(Session& session, FileData& ctx, Report& report, const ReadSetup& setup,
                                      std::unique_ptr<KeptRead> kept) {
  StageClock clock(session.timing);
  const std::string& input_name = ctx.input_name;
  report.printf("\nInput file      : %s\n", input_name.c_str());
  if (input_name.size() >= OUTPUT_NAME_SIZE) {
    report.printf("File name too long (%zu characters, at most %zu): skipped\n", input_name.size(),
                  OUTPUT_NAME_SIZE - 1);
    return FileOutcome::skipped;
  }
  const std::string& out_dir = session.options.out_dir;
  if (!out_dir.empty() && output_name_in_folder(out_dir, input_name).empty()) {
    report.printf("Output name in %s too long (at most %zu characters): skipped\n", out_dir.c_str(),
                  OUTPUT_NAME_SIZE - 1);
    return FileOutcome::skipped;
  }

  try {
    if (kept && kept->ctx) {
      use_kept_read(session, ctx, report, setup, *kept);
    } else {
      read_raw_input(session, report, clock, ctx, setup);
    }
  } catch (const FileFailure& e) {
    return file_failed(report, e.detail());
  }
  return std::nullopt;
}

FileOutcome process_read_frame(Session& session, FileData& ctx, Report& report, const SaveSetup& run) {
  try {
    return process_frame(session, ctx, report, run);
  } catch (const FileFailure& e) {
    return file_failed(report, e.detail());
  }
}

FileOutcome process_frame(Session& session, FileData& ctx, Report& report, const SaveSetup& run) {
  StageClock clock(session.timing);
  StageGroups f{session.options, session, ctx, report, clock, ctx.raw};
  if (!load_frame(report, clock, ctx)) return FileOutcome::skipped;
  if (!f.measure_levels_and_pattern()) return FileOutcome::skipped;
  f.rebuild_exposures();
  if (!f.blend_exposures()) return FileOutcome::skipped;
  return f.write_output(run);
}

FrameMeasurement measure_file(Session& session, const std::string& input_name, const ReadSetup& setup,
                              std::optional<std::size_t> keep_as) {
  FrameMeasurement m;
  FileData ctx;
  QuietReport quiet;
  StageClock clock(StageTiming{});  // the measuring pass is timed as one stage
  ctx.input_name = input_name;
  if (keep_as) {
    auto read = std::make_unique<KeptRead>();
    read->identity = identity_of(input_name);
    read->ctx = std::make_unique<FileData>();
    read->ctx->input_name = input_name;
    ReadRecorder recorder;
    read_raw_input(session, recorder, clock, *read->ctx, setup);
    ctx = copy_of_read(*read->ctx);
    if (recorder.keepable()) {
      read->report = recorder.take();
      session.kept_reads.keep(*keep_as, std::move(read));
    }
  } else {
    read_raw_input(session, quiet, clock, ctx, setup);
  }
  if (!load_frame(quiet, clock, ctx)) return m;
  StageGroups f{session.options, session, ctx, quiet, clock, ctx.raw};
  if (!f.measure_levels_and_pattern()) return m;
  m.pattern_found = true;
  m.bayer_row_shift = ctx.bayer_row_shift;
  std::copy(ctx.row_is_bright, ctx.row_is_bright + 4, m.row_is_bright.begin());
  const ExposureLine line = measure_exposure_line(ctx.raw, ctx.row_is_bright, session.given.line);
  m.line_found = exposure_line_usable(line);
  m.slope = line.a;
  m.black_delta = line.b;
  return m;
}

}  // namespace lumaweld
