#!/bin/bash
# Installs what is missing, builds everything with warnings as errors (into build-test/)
# and runs the whole test suite.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=.ci/install-deps.sh
source "$ROOT/.ci/install-deps.sh"
# The packaging tests build, check and install the Debian package and render the manual page.
LUMAWELD_PACKAGES+=(dpkg-dev file lintian man-db groff-base bash-completion)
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

# Sanitizer run: the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
# Switched on with LUMAWELD_TEST_SANITIZE=1 until the whole suite is in place.
if [[ "${LUMAWELD_TEST_SANITIZE:-0}" == 1 ]]; then
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    run_suite "$ROOT/build-sanitize" -DLUMAWELD_SANITIZE=ON
fi

echo "All tests passed."
