/*
 * Turns dcraw's multiplier text into a neutral: the line parser reads three numbers, which are
 * then checked, divided into green and scaled to integers. A failure at any step gives nullopt,
 * never a partial neutral.
 */
#include "raw/white_balance.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lumaweld {

namespace {

constexpr const char* MULTIPLIERS_PREFIX = "Camera multipliers: ";

std::optional<std::uint32_t> neutral_numerator(double ratio) {
  const double scaled = std::round(ratio * NEUTRAL_DENOMINATOR);
  // A zero entry would make a reader divide by it; a larger one does not fit the rational.
  if (!(scaled >= 1.0 && scaled <= 4294967295.0)) return std::nullopt;
  return static_cast<std::uint32_t>(scaled);
}

}  // namespace

std::optional<AsShotNeutral> neutral_from_multipliers(double red, double green, double blue) {
  for (double m : {red, green, blue})
    if (!std::isfinite(m) || !(m > 0)) return std::nullopt;
  // The stronger the gain, the smaller the neutral: red 2.0 with green 1.0 gives 0.5, stored as
  // 500000.
  const std::optional<std::uint32_t> r = neutral_numerator(green / red);
  const std::optional<std::uint32_t> b = neutral_numerator(green / blue);
  if (!r || !b) return std::nullopt;
  return AsShotNeutral{{*r, NEUTRAL_DENOMINATOR, *b}};
}

std::optional<AsShotNeutral> parse_multipliers_line(const char* line) {
  const std::size_t n = std::strlen(MULTIPLIERS_PREFIX);
  if (std::strncmp(line, MULTIPLIERS_PREFIX, n) != 0) return std::nullopt;
  double m[3];
  const char* p = line + n;
  for (double& v : m) {
    char* end = nullptr;
    v = std::strtod(p, &end);
    // strtod leaves end at p when it finds no number, so fewer than three values are refused.
    if (end == p) return std::nullopt;
    p = end;
  }
  return neutral_from_multipliers(m[0], m[1], m[2]);
}

}  // namespace lumaweld
