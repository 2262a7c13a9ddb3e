#!/bin/bash
# Installs darktable, Xvfb and xauth (apt-get, as root; too large for every test run) and
# runs the darktable module's test:
#   tests/integration/darktable.sh [BUILD]    (default: build/, configured and built if needed)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"

# shellcheck source=../../.ci/install-deps.sh
source "$ROOT/.ci/install-deps.sh"
LUMAWELD_PACKAGES+=(darktable xvfb xauth)
lumaweld_install_deps

if [[ ! -x "$BUILD/lumaweld" || ! -x "$BUILD/lumaweld-synth" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
  jobs="$(nproc 2>/dev/null || echo 2)"
  ((jobs <= 6)) || jobs=6
  cmake --build "$BUILD" -j "$jobs" --target lumaweld lumaweld-synth
fi

status=0
bash "$ROOT/tests/integration/darktable_test.sh" "$BUILD" || status=$?
# Here darktable is installed: a skip would hide a fault.
if [[ "$status" -eq 77 ]]; then
  echo "darktable test skipped although darktable was just installed" >&2
  exit 1
fi
exit "$status"
