// The ISO overlap, the mix curve and the half-resolution blend of the two exposures.
#pragma once

#include <vector>

#include "base/image.h"
#include "raw/ev_tables.h"
#include "raw/report.h"

namespace lumaweld {

// overlap = D - min(3, D - 3) with D = dr_min_noise_ev - iso_difference_ev; prints
// "ISO overlap     : %.1f EV (approx)". A noise-free border makes D and the overlap +inf.
double compute_iso_overlap(Report& report, double dr_min_noise_ev, double iso_difference_ev);

enum class OverlapVerdict { usable, too_small, error };

// The reactions to a small overlap, tested right after it is printed: below 0.5 EV (or not a
// number: the measurements behind it failed) prints "Overlap error" and gives `error`, the
// file is then abandoned; below 2 EV prints "Overlap too small, use a smaller ISO difference
// for better results." and gives `too_small`, processing goes on.
OverlapVerdict check_iso_overlap(Report& report, double overlap);

// Fills `mix_curve` (resized to 65536): the weight of the dark image for each 16-bit bright
// sample, from the 16-bit black level B and the 14-bit white level w14. An infinite overlap
// gives the curve's limit, 1 at every index.
void build_mix_curve(std::vector<double>& mix_curve, int B, int w14, double iso_difference_ev,
                     double overlap);

// halfres = raw_from_ev[trunc((1 - k) ev(bright) + k ev(dark))], k = mix_curve[bright] held to 0 .. 1.
void blend_halfres(ConstView16 dark, ConstView16 bright, const std::vector<double>& mix_curve,
                   const EvTables& ev, View16 halfres);

}  // namespace lumaweld
