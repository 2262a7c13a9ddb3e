// The per-file pipeline: every step of one file, in order, with the condition it runs
// under and the place where the file ends.
//
// How a stage ends the file:
//  - A fatal error anywhere: call fail(detail) (driver/fatal.h); it throws FatalError and
//    the program stops with status 1. std::bad_alloc becomes the fatal "malloc".
//  - A debug exit (after the last debug file): call debug_exit().
//  - A stage of the interlace analysis that finds the frame unusable returns false; the
//    pipeline then ends the file with
//        if (!stage(...)) return iso_blending_failed();
//    which prints "ISO blending didn't work" and releases the frame like every other end.
// Returning from process_file releases the frame allocation and the working images
// (they live in the FileContext), whatever view the descriptor holds.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "analysis/exposure_match.h"
#include "analysis/interlace.h"
#include "dng/dng_save.h"
#include "driver/driver.h"
#include "driver/fatal.h"
#include "driver/file_context.h"
#include "raw/ev_tables.h"
#include "raw/levels.h"
#include "raw/raw_input.h"

namespace lumaweld {

namespace {

// The file is abandoned after a failed analysis stage.
[[maybe_unused]] void iso_blending_failed() { std::printf("ISO blending didn't work\n"); }

// Whether writing `output` would replace the file named `input` (the same name, or
// another name of the same file).
bool names_same_file(const std::string& input, const std::string& output) {
  if (input == output) return true;
  struct stat a, b;
  if (::stat(input.c_str(), &a) != 0 || ::stat(output.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Forgets the frame allocation when the file ends, so nothing reads it afterwards.
struct FrameRelease {
  RawDescriptor& raw;
  ~FrameRelease() { raw.buffer = nullptr; }
};

}  // namespace

std::string choose_output_name(const std::string& input_name) {
  std::string output = make_output_name(input_name);
  if (output.empty()) return output;
  while (names_same_file(input_name, output)) output = derived_output_name(output);
  return output;
}

void process_file(Session& session, const std::string& input_name) {
  RawDescriptor& raw = session.raw;
  const Options& opt = session.options;
  FileContext ctx;
  FrameRelease release{raw};
  ctx.input_name = input_name;

  // [step 1] Announce
  std::printf("\nInput file      : %s\n", input_name.c_str());
  if (input_name.size() >= OUTPUT_NAME_SIZE) {
    std::printf("File name too long (%zu characters, at most %zu): skipped\n", input_name.size(),
                OUTPUT_NAME_SIZE - 1);
    return;
  }

  // [step 2] Identify the file with dcraw; identify the camera with exiftool
  identify_raw_file(input_name, raw, ctx);

  // [step 3] Read the raw frame through dcraw, load the descriptor
  read_raw_frame(input_name, ctx);
  load_raw_descriptor(raw, ctx);

  // [step 4] Interlace pre-check
  if (!check_interlaced(raw)) {
    std::printf("Doesn't look like interlaced ISO\n");
    return;
  }

  // [step 5] White level
  detect_white_level(raw, opt.debug_black != 0);

  // [step 6] Black borders and black level
  ctx.borders_usable = detect_black_level(raw, ctx.left_border, ctx.top_border, opt.debug_black != 0);

  // [step 7] Level scaling to 16-bit units
  scale_levels_to_16bit(raw);

  // [step 8] Bayer row alignment
  ctx.bayer_row_shift = align_bayer_rows(raw);

  // [step 9] EV tables
  if (!white_level_in_range(raw)) return iso_blending_failed();  // step 10: the tables need W <= 65535
  build_ev_tables(ctx.ev, raw.black_level, raw.white_level);

  // [step 10] White level check: made before the tables are built (step 9 above)

  // [step 11] Bright/dark row detection
  if (!detect_bright_rows(raw, ctx.bayer_row_shift, ctx.row_is_bright)) return iso_blending_failed();

  // [step 12] Noise levels, then every sample x 4
  {
    const NoiseLevels noise = measure_noise_levels(raw);
    for (int p = 0; p < 4; ++p) ctx.noise_levels[p] = noise.levels[p];
    ctx.noise_floor = noise.noise_floor;
    ctx.log2_min_noise = noise.log2_min_noise;
    ctx.log2_max_noise = noise.log2_max_noise;
  }

  // [step 13] Allocate the five working images (zero-filled)
  ctx.dark.allocate(raw.width, raw.height);
  ctx.bright.allocate(raw.width, raw.height);
  ctx.fullres.allocate(raw.width, raw.height);
  ctx.halfres.allocate(raw.width, raw.height);
  ctx.alias_map.allocate(raw.width, raw.height);

  // [step 14] Full-resolution curve

  // [step 15] Exposure matching
  {
    const ExposureMatch m =
        match_exposures(raw, ctx.row_is_bright, ctx.log2_min_noise, ctx.log2_max_noise, opt.plot_iso_curve != 0);
    ctx.fit_a = m.a;
    ctx.fit_b = m.b;
    ctx.iso_ratio = m.iso_ratio;
    ctx.iso_difference_ev = m.iso_difference_ev;
    ctx.black_delta = m.black_delta;
    ctx.bright_clip_level = m.bright_clip_level;
    ctx.raw_range = m.raw_range;
    ctx.dr_min_noise_ev = m.dr_min_noise_ev;
    ctx.dr_max_noise_ev = m.dr_max_noise_ev;
  }

  if (opt.bad_pix_mode != 0) {
    // [step 16] Bad pixels
  }

  if (opt.interpolation_method == 0) {
    // [step 17a] AMaZE guide, then edge-directed interpolation
  } else {
    // [step 17b] Mean23 interpolation
  }

  // [step 18] Border fill of dark and bright

  if (opt.use_stripe_fix != 0) {
    // [step 19] Horizontal stripe fix
  }

  if (opt.use_fullres != 0) {
    // [step 20] Full-resolution reconstruction
  }

  // [step 21] ISO overlap

  // [step 22] Half-resolution blending

  if (opt.chroma_smooth_size != 0) {
    // [step 23] Chroma smoothing
  }

  if (opt.debug_blend != 0) {
    // [step 24] Blending debug files
  }

  if (opt.use_alias_map != 0) {
    // [step 25] Alias map
  }

  // [step 26] Overexposure map, ideal noise measurement, then final blending into the frame

  // [step 27] Output noise and dynamic range; undo the row alignment

  // [step 28] Release the five working images and the stages' remaining images

  // [step 29] Output name
  ctx.output_name = choose_output_name(input_name);

  if (ctx.borders_usable) {
    // [step 30] Black adjust
  }

  // [step 31] Print the output name, save the output DNG
  write_output_dng(raw, input_name, ctx.output_name);

  // [step 32] Copy metadata with exiftool

  if (opt.compress_mode != 0) {
    // [step 33] Compress with Adobe DNG Converter
  }

  // [step 34] End of file: the frame allocation is released with ctx.
}

}  // namespace lumaweld
