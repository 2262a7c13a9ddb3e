// Elementary functions built from + - * / and sqrt only, so that a scene renders to the same
// bits on every machine (the C library's cos and exp2 may differ in the last place).
#pragma once

#include <cmath>
#include <cstdint>

namespace lumaweld::synth::detail {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLn2 = 0.69314718055994530942;

// Series coefficients, computed at compile time (exact IEEE division).
struct SeriesSteps {
  double exp_step[19];  // 1 / k
  double cos_step[15];  // 1 / ((2k - 1) 2k)
};
constexpr SeriesSteps make_series_steps() {
  SeriesSteps s{};
  for (int k = 1; k <= 18; ++k) s.exp_step[k] = 1.0 / k;
  for (int k = 1; k <= 14; ++k) s.cos_step[k] = 1.0 / ((2.0 * k - 1.0) * (2.0 * k));
  return s;
}
inline constexpr SeriesSteps kSeries = make_series_steps();
inline constexpr const double* kInvFactorStep = kSeries.exp_step;
inline constexpr const double* kInvCosStep = kSeries.cos_step;

// 2^x for |x| < 1000.
inline double det_exp2(double x) {
  const double fl = std::floor(x);
  const double f = (x - fl) * kLn2;  // e^f, 0 <= f < ln 2
  double term = 1.0, sum = 1.0;
  for (int k = 1; k <= 18; ++k) {
    term = term * f * kInvFactorStep[k];
    sum = sum + term;
  }
  return std::ldexp(sum, static_cast<int>(fl));
}

// cos(x) by reduction to [-pi, pi] and a Taylor series.
inline double det_cos(double x) {
  const double two_pi = 2.0 * kPi;
  const double r = x - std::floor(x / two_pi + 0.5) * two_pi;
  const double r2 = r * r;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k <= 14; ++k) {
    term = -term * r2 * kInvCosStep[k];
    sum = sum + term;
  }
  return sum;
}

inline std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A stateless hash of a lattice point: uniform in [0, 1).
inline double lattice_hash(std::uint64_t seed, std::int64_t i, std::int64_t j, std::uint64_t salt) {
  std::uint64_t s = seed ^ (static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL) ^
                    (static_cast<std::uint64_t>(j) * 0xc2b2ae3d27d4eb4fULL) ^ (salt * 0x165667b19e3779f9ULL);
  const std::uint64_t h = splitmix64(s);
  return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

}  // namespace lumaweld::synth::detail
