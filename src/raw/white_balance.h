// The shot's own white balance: the camera multipliers dcraw reports, as the neutral a
// DNG reader balances on (AsShotNeutral).
#pragma once

#include <cstdint>
#include <optional>

namespace lumaweld {

constexpr std::uint32_t NEUTRAL_DENOMINATOR = 1000000;

// Red, green and blue numerators over NEUTRAL_DENOMINATOR.
struct AsShotNeutral {
  std::uint32_t numerator[3] = {0, 0, 0};
  bool operator==(const AsShotNeutral&) const = default;
};

// Carried when the input gives no usable multipliers (and by every debug file).
constexpr AsShotNeutral DEFAULT_AS_SHOT_NEUTRAL{{473635, 1000000, 624000}};

// (G/R, 1, G/B), each rounded to millionths. Nothing unless all three multipliers are
// finite and above zero and both ratios stay between one millionth and what 32 bits hold.
std::optional<AsShotNeutral> neutral_from_multipliers(double red, double green, double blue);

// Reads an identify line "Camera multipliers: R G B G2" (G2 is not used); nothing for any
// other line, or when the multipliers give no neutral.
std::optional<AsShotNeutral> parse_multipliers_line(const char* line);

}  // namespace lumaweld
