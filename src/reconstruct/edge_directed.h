// Edge-directed reconstruction of the missing exposure, guided by a demosaic of each
// exposure packed into a mosaic of its own.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/image.h"
#include "raw/ev_tables.h"
#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

struct EdgeDirection {
  int a0, a1, a2, a3;  // column offsets at row distances +2, +1, -2, -3 (in the row direction)
};

// From vertical (index 5) out to two columns per row on either side.
constexpr std::array<EdgeDirection, 11> EDGE_DIRECTIONS = {{
    {-4, -2, +4, +6},
    {-3, -1, +3, +4},
    {-2, -1, +2, +3},
    {-1, -1, +1, +2},
    {-1, 0, +1, +1},
    {0, 0, 0, 0},
    {+1, 0, -1, -1},
    {+1, +1, -1, -2},
    {+2, +1, -2, -3},
    {+3, +1, -3, -4},
    {+4, +2, -4, -6},
}};
constexpr int EDGE_VERTICAL = 5;
constexpr int EDGE_STEP_PENALTY = 4096;

// The directions in the form the cost comparison takes: each one's column offsets and its
// step penalty (EDGE_STEP_PENALTY per direction away from vertical).
struct EdgeSearchTable {
  int offsets[EDGE_DIRECTIONS.size()][4];
  std::int32_t penalties[EDGE_DIRECTIONS.size()];
};
EdgeSearchTable edge_search_table();

struct EdgeDebug {
  bool amaze = false;  // save the demosaic's input and output, then the debug exit
  bool edge = false;   // save the luminance with markers and the direction map, then the debug exit
};

// The demosaiced packed exposures as 16-bit samples (truncated, limited to the sample
// range; green restored to its full signal) and their luminance 0.5 green + 0.25 red +
// 0.25 blue, all in packed row order: frame row y lives at packed row guide_row[y].
struct AmazeGuide {
  std::vector<std::int32_t> guide_row;
  Image16 red, green, blue;
  View16 luma;           // in luma_storage, or in space the caller lent
  Image16 luma_storage;
};

struct EdgeStatistics {
  long searched_bright = 0, skipped_bright = 0;
  long searched_dark = 0, skipped_dark = 0;
};

// Row direction of row y: +1 when row y + 1 belongs to the other exposure, else -1.
inline int edge_row_direction(const int row_is_bright[4], int y) {
  return row_is_bright[(y + 1) & 3] != row_is_bright[y & 3] ? 1 : -1;
}

// The luminance goes into luma_space where it is given (W x H), else into storage of its own.
AmazeGuide build_amaze_guide(Report& report, const RawDescriptor& raw, const int row_is_bright[4],
                             bool debug_amaze, View16 luma_space = {});

// Fills all of edge_map (W x H, 5 where not searched) from the guide's luminance.
void estimate_edge_directions(Report& report, const RawDescriptor& raw, const int row_is_bright[4],
                              const AmazeGuide& guide, const EvTables& ev, int bright_clip_level,
                              const std::vector<double>& fullres_curve, bool debug_edge,
                              ImageView<std::uint8_t> edge_map, EdgeStatistics* stats = nullptr);

// Writes rows 2 ... H - 3, columns 2 ... W - 3 (W - 2 for an odd width) of dark and bright.
// Row y of edge_map may live in row y of dark or bright: each row of it is read before the
// row is written.
void interpolate_along_edges(const RawDescriptor& raw, const int row_is_bright[4], const AmazeGuide& guide,
                             ImageView<const std::uint8_t> edge_map, const EvTables& ev, View16 dark,
                             View16 bright);

// The whole stage; the caller runs fill_interpolation_borders afterwards, which writes
// every sample this leaves: until then dark and bright are its work space (the luminance,
// the direction map), and nothing else of the frame's size is allocated for them. The
// search's counts go to `stats` where it is given.
void interpolate_amaze_edge(Report& report, const RawDescriptor& raw, const int row_is_bright[4],
                            const EvTables& ev, int bright_clip_level,
                            const std::vector<double>& fullres_curve, View16 dark, View16 bright,
                            const EdgeDebug& debug = {}, EdgeStatistics* stats = nullptr);

}  // namespace lumaweld
