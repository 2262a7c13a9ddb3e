#!/bin/bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer + UndefinedBehavior-
# Sanitizer) and runs each from the seed corpus in fuzz/corpus. Bounded by a number of
# runs (what ./test.sh uses) or, for longer campaigns, by time:
#   fuzz/run.sh                        the default bounded runs
#   fuzz/run.sh --runs N --pipeline-runs M
#   fuzz/run.sh --seconds S [--jobs J]  each target for S seconds (J parallel pipeline jobs)
# Findings are written to BUILD_DIR/artifacts/ and end the script with status 1. New
# inputs found along the way stay in BUILD_DIR/corpus/, never in the seed corpus.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${LUMAWELD_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
RUNS=1000000
PIPELINE_RUNS=6000
SECONDS_EACH=0
JOBS=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --pipeline-runs) PIPELINE_RUNS="$2"; shift 2 ;;
    --seconds) SECONDS_EACH="$2"; shift 2 ;;
    --jobs) JOBS="$2"; shift 2 ;;
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    *) echo "usage: fuzz/run.sh [--runs N] [--pipeline-runs N] [--seconds S] [--jobs J] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done

CXX_FOR_FUZZ="${LUMAWELD_FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}"
if [[ -z "$CXX_FOR_FUZZ" ]]; then
  echo "fuzz/run.sh: clang++ not found (Debian: clang libclang-rt-14-dev)" >&2
  exit 1
fi
cmake -S "$ROOT/fuzz" -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER="$CXX_FOR_FUZZ" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc 2>/dev/null || echo 2)"

mkdir -p "$BUILD_DIR/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

status=0
for target in pgm_header identify pipeline; do
  work="$BUILD_DIR/corpus/$target"
  mkdir -p "$work"
  args=(-artifact_prefix="$BUILD_DIR/artifacts/$target-" -print_final_stats=1)
  if [[ "$target" == pipeline ]]; then
    args+=(-max_len=12000 -rss_limit_mb=4096)
  else
    args+=(-max_len=4096)
  fi
  if [[ "$SECONDS_EACH" -gt 0 ]]; then
    args+=(-max_total_time="$SECONDS_EACH")
    [[ "$target" == pipeline && "$JOBS" -gt 1 ]] && args+=(-jobs="$JOBS" -workers="$JOBS")
  elif [[ "$target" == pipeline ]]; then
    args+=(-runs="$PIPELINE_RUNS")
  else
    args+=(-runs="$RUNS")
  fi
  log="$BUILD_DIR/$target.log"
  echo "fuzz $target: ${args[*]}"
  if (cd "$BUILD_DIR" && "$BUILD_DIR/${target}_fuzz" "${args[@]}" "$work" "$ROOT/fuzz/corpus/$target") >"$log" 2>&1; then
    done_line="$(grep -E '^Done [0-9]+ runs' "$log" | tail -1 || true)"
    execs="$(grep -E 'stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')"
    echo "fuzz $target: clean, $execs runs. ${done_line}"
  else
    echo "fuzz $target: FAILED (log: $log)"
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -20 || true
    status=1
  fi
done
exit $status
