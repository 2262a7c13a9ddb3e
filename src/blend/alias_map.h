// The alias map: deep-shadow pixels where the full- and half-resolution images disagree
// by clearly more than the noise, as soft weights for the final blend.
#pragma once

#include <vector>

#include "base/image.h"
#include "raw/ev_tables.h"
#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

constexpr int ALIAS_FULL_WEIGHT = 15000;

// The weights, in 1/1024, of the four nearest and the four diagonal same-offset neighbours
// in the smoothing of both the alias map and the overexposure map.
constexpr int SMOOTH_NEAR_WEIGHT = 820;
constexpr int SMOOTH_DIAGONAL_WEIGHT = 657;

// The deep-shadow test: only pixels whose bright sample lies at most 0.8 up the
// full-resolution curve take part in building, filtering and smoothing the map.
struct DeepShadowTest {
  ConstView16 bright;
  const std::vector<double>* fullres_curve;
  bool operator()(int x, int y) const { return (*fullres_curve)[bright.at(x, y)] <= 0.8; }
};

// Writes every sample of `alias_map` (0 where the deep-shadow test fails).
void build_alias_map(const DeepShadowTest& shadow, ConstView16 fullres_smooth, ConstView16 halfres_smooth,
                     const EvTables& ev, double noise_floor, View16 alias_map);

// Copies `alias_map` into `alias_dilated`, then writes the sixth largest of 37 same-colour
// neighbours into `alias_dilated` for the deep-shadow pixels at least 6 from every edge.
void rank_filter_alias_map(const DeepShadowTest& shadow, ConstView16 alias_map, View16 alias_dilated);

// Writes the weighted sum of `alias_dilated` into `alias_map` for the deep-shadow pixels at
// least 6 from every edge; other samples of `alias_map` are left as they are.
void smooth_alias_map(const DeepShadowTest& shadow, ConstView16 alias_dilated, View16 alias_map);

// Gives every sample of each visited 2x2 cell the cell's largest value, capped at 15000.
void spread_alias_map(View16 alias_map);

struct AliasMapInputs {
  ConstView16 bright, fullres_smooth, halfres_smooth;
  const std::vector<double>* fullres_curve = nullptr;
  const EvTables* ev = nullptr;
  double noise_floor = 0;  // 16-bit
};

// The stage: reports its three progress lines, fills `alias_map` and, with `debug`, saves
// the four "--debug-alias" images, each drawn into a copy of the frame.
void run_alias_map_stage(Report& report, const RawDescriptor& raw, const AliasMapInputs& in, View16 alias_map,
                         bool debug);

}  // namespace lumaweld
