// Small in-memory frames and tables shared by the blending tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/image.h"
#include "ev_fixtures.h"
#include "golden.h"
#include "raw/ev_tables.h"

namespace lumaweld::test {

constexpr int TEST_BLACK = 8192;   // 16-bit
constexpr int TEST_WHITE = 60000;  // 16-bit

// EV tables of the test levels, built once.
inline const EvTables& test_ev_tables() { return ev_tables_for(TEST_BLACK, TEST_WHITE); }

// An image whose every sample is fill(x, y).
Image16 make_image(int w, int h, const std::function<int(int, int)>& fill);

// Deterministic pseudo-random samples in lo ... hi.
Image16 noise_image(int w, int h, int lo, int hi, std::uint32_t seed);

// Runs fn with standard output captured; returns what it printed.
std::string capture_stdout(const std::function<void()>& fn);

}  // namespace lumaweld::test
