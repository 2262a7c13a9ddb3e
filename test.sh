#!/bin/bash
# Installs what is missing, then:
#   1. builds everything with warnings as errors (build-test/) and runs the whole suite;
#   2. builds it again with AddressSanitizer + UndefinedBehaviorSanitizer and bounds-checked
#      image views (build-sanitize/) and runs the whole suite, unit and whole-program
#      tests, under them;
#   3. builds the fuzz targets with clang's libFuzzer (build-fuzz/) and runs each for a
#      fixed number of inputs from the checked-in seeds with a fixed seed, so that the
#      step repeats exactly, then every small frame size (fuzz/run.sh runs them longer).
# LUMAWELD_TEST_SANITIZE=0 or LUMAWELD_TEST_FUZZ=0 leave out step 2 or 3 for a quick local run.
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

run_suite() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DLUMAWELD_WERROR=ON "$@"
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS")
}

run_suite "$ROOT/build-test"

if [[ "${LUMAWELD_TEST_SANITIZE:-1}" == 1 ]]; then
  echo "== The suite under AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    run_suite "$ROOT/build-sanitize" -DLUMAWELD_SANITIZE=ON
fi

if [[ "${LUMAWELD_TEST_FUZZ:-1}" == 1 ]]; then
  echo "== Bounded fuzz runs"
  LUMAWELD_FUZZ_BUILD_DIR="$ROOT/build-fuzz" "$ROOT/fuzz/run.sh"
fi

echo "All tests passed."
