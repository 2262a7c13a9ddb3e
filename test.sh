#!/bin/bash
# Installs what is missing, then:
#   1. builds everything with warnings as errors (build-test/) and runs the whole suite;
#   2. builds it again with AddressSanitizer + UndefinedBehaviorSanitizer and bounds-checked
#      image views (build-sanitize/) and runs the whole suite, unit and whole-program
#      tests, under them;
#   3. builds it again with ThreadSanitizer (build-tsan/) and runs the suite under it: the
#      unit tests and the whole-program tests, which then start a program built the same
#      way (the run's threads, its exiftools and the reading ahead checked for races);
#   4. builds the fuzz targets with clang's libFuzzer (build-fuzz/) and runs each for a
#      fixed number of inputs from the checked-in seeds with a fixed seed, so that the
#      step repeats exactly, then every small frame size (fuzz/run.sh runs them longer).
# LUMAWELD_TEST_SANITIZE=0, LUMAWELD_TEST_TSAN=0 or LUMAWELD_TEST_FUZZ=0 leave out step 2, 3
# or 4 for a quick local run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=.ci/install-deps.sh
source "$ROOT/.ci/install-deps.sh"
# The packaging tests build, check and install the Debian package and render the manual page.
LUMAWELD_PACKAGES+=(dpkg-dev file lintian man-db groff-base bash-completion)
if [[ "${LUMAWELD_TEST_FUZZ:-1}" == 1 ]]; then
  # The fuzz targets need clang and its sanitizer and libFuzzer runtimes.
  LUMAWELD_PACKAGES+=(clang libclang-rt-14-dev)
fi
lumaweld_install_deps

JOBS="$(nproc 2>/dev/null || echo 2)"

# Left out of the ThreadSanitizer run, by name: the three Signals tests interrupt a
# 22-megapixel run at many moments, each run some ten times slower there (over 9 minutes
# a test, past ctest's limit of 10); the signal handling is checked by steps 1 and 2,
# and the threads of such a run by the other whole-program tests under ThreadSanitizer.
TSAN_LEFT_OUT=(-E '^Signals\.(InterruptAtManyMomentsEndsCleanly|InterruptInTheMiddleOfABatchLeavesNoPendingFile|SigkillThenANormalRunLeavesOneCompleteOutput)$')

# run_suite DIR [CMAKE OPTION]... [-- CTEST OPTION]...
run_suite() {
  local dir="$1"
  shift
  local configure=() select=()
  while [[ $# -gt 0 && "$1" != -- ]]; do configure+=("$1"); shift; done
  if [[ $# -gt 0 ]]; then
    shift
    select=("$@")
  fi
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DLUMAWELD_WERROR=ON "${configure[@]}"
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "${select[@]}")
}

run_suite "$ROOT/build-test"

if [[ "${LUMAWELD_TEST_SANITIZE:-1}" == 1 ]]; then
  echo "== The suite under AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    run_suite "$ROOT/build-sanitize" -DLUMAWELD_SANITIZE=ON
fi

if [[ "${LUMAWELD_TEST_TSAN:-1}" == 1 ]]; then
  echo "== The suite under ThreadSanitizer"
  # A race is reported and makes the program's exit status 66: a unit test fails, and a
  # whole-program test sees the status and the report on the error stream.
  TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1 history_size=4}" \
    run_suite "$ROOT/build-tsan" -DLUMAWELD_TSAN=ON -- "${TSAN_LEFT_OUT[@]}"
fi

if [[ "${LUMAWELD_TEST_FUZZ:-1}" == 1 ]]; then
  echo "== Bounded fuzz runs"
  LUMAWELD_FUZZ_BUILD_DIR="$ROOT/build-fuzz" "$ROOT/fuzz/run.sh"
fi

echo "All tests passed."
