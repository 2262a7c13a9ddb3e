#!/bin/bash
# Installs what is missing, builds lumaweld (Release, into build/) and runs it:
#   ./run.sh [OPTIONS] [FILES]
# With no file among the arguments, a sample interlaced-ISO frame is generated into a
# temporary directory and converted there.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=.ci/install-deps.sh
source "$ROOT/.ci/install-deps.sh"
lumaweld_install_deps

JOBS="$(nproc 2>/dev/null || echo 2)"
# Quiet unless something goes wrong.
BUILD_LOG="$(mktemp "${TMPDIR:-/tmp}/lumaweld-build-XXXXXX.log")"
if ! { cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$ROOT/build" --target lumaweld lumaweld-synth -j "$JOBS"; } >"$BUILD_LOG" 2>&1; then
  cat "$BUILD_LOG"
  echo "Build failed (log: $BUILD_LOG)"
  exit 1
fi
rm -f "$BUILD_LOG"

if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  echo "usage: ./run.sh [OPTIONS] [FILES]   (no file: converts a generated sample frame)"
  echo
  exec "$ROOT/build/lumaweld"
fi

# The version needs no sample frame (an option after "--" is a file name).
for arg in "$@"; do
  [[ "$arg" == -- ]] && break
  [[ "$arg" == --version || "$arg" == -V ]] && exec "$ROOT/build/lumaweld" "$@"
done

have_file=0
after_dashes=0
for arg in "$@"; do
  if [[ $after_dashes -eq 1 || "$arg" != -* ]]; then
    have_file=1
  elif [[ "$arg" == -- ]]; then
    after_dashes=1  # every argument after it is a file name
  fi
done

if [[ $have_file -eq 1 ]]; then
  # Relative names stay relative to where ./run.sh was started.
  exec "$ROOT/build/lumaweld" "$@"
fi

SAMPLE_DIR="$(mktemp -d "${TMPDIR:-/tmp}/lumaweld-sample-XXXXXX")"
echo "Generating a sample interlaced-ISO frame in $SAMPLE_DIR ..."
"$ROOT/build/lumaweld-synth" --out "$SAMPLE_DIR/sample.CR2" >/dev/null
status=0
(cd "$SAMPLE_DIR" && "$ROOT/build/lumaweld" "$@" sample.CR2) || status=$?
echo
if [[ -f "$SAMPLE_DIR/sample.DNG" ]]; then
  echo "Output: $SAMPLE_DIR/sample.DNG (input: $SAMPLE_DIR/sample.CR2)"
else
  echo "No output was written; the files are in $SAMPLE_DIR"
fi
exit $status
