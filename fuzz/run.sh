#!/bin/bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer + UndefinedBehavior-
# Sanitizer), runs each from the seed corpus in fuzz/corpus, then runs every small frame
# size through the pipeline (frame_sweep). Bounded by a number of runs (what ./test.sh
# uses) or, for longer campaigns, by time:
#   fuzz/run.sh                        the default bounded runs
#   fuzz/run.sh --runs N --frame-runs M   N runs of each parser target, M of each frame target
#   fuzz/run.sh --seconds S [--jobs J]    each target for S seconds (J parallel jobs)
#   fuzz/run.sh --keep-corpus             go on from the inputs the last run found
#   fuzz/run.sh --seed S                  another fixed random seed (default 1)
# Every run starts from the checked-in seeds alone, in a fresh working corpus, with a fixed
# seed, a single thread and the address layout fixed (setarch -R: some branches follow
# where buffers land, such as a vectorized loop's check that two buffers do not overlap,
# and so would the corpus): the bounded runs repeat exactly, input for input. Findings are
# written to BUILD_DIR/artifacts/ and end the script with status 1; new inputs found along
# the way go to BUILD_DIR/corpus/, never into the seed corpus.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${LUMAWELD_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
RUNS=""
FRAME_RUNS=""
SECONDS_EACH=0
JOBS=1
SEED=1
KEEP_CORPUS=0
SWEEP_SIDE=16
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --frame-runs | --pipeline-runs) FRAME_RUNS="$2"; shift 2 ;;
    --seconds) SECONDS_EACH="$2"; shift 2 ;;
    --jobs) JOBS="$2"; shift 2 ;;
    --seed) SEED="$2"; shift 2 ;;
    --keep-corpus) KEEP_CORPUS=1; shift ;;
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    *) echo "usage: fuzz/run.sh [--runs N] [--frame-runs N] [--seconds S] [--jobs J] [--seed S] [--keep-corpus] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done

# Each target: its runs in a bounded run and the largest input. The parser targets take
# their inputs as they are; the frame targets turn them into frames (slower runs).
#   target           runs     max_len  kind
TARGETS=(
  "pgm_header        1000000  4096     parser"
  "identify          1000000  4096     parser"
  "output_identity   300000   4096     parser"
  "lossless_jpeg     4000     1024     frame"
  "given_values      1500     12000    frame"
  "pipeline          6000     12000    frame"
)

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

FIXED_LAYOUT=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  FIXED_LAYOUT=(setarch "$(uname -m)" -R)
else
  echo "fuzz/run.sh: setarch -R is refused here: the runs may differ with the address layout" >&2
fi

status=0
for row in "${TARGETS[@]}"; do
  read -r target runs max_len kind <<<"$row"
  if [[ "$kind" == parser && -n "$RUNS" ]]; then runs="$RUNS"; fi
  if [[ "$kind" == frame && -n "$FRAME_RUNS" ]]; then runs="$FRAME_RUNS"; fi
  work="$BUILD_DIR/corpus/$target"
  [[ "$KEEP_CORPUS" == 1 ]] || rm -rf "$work"
  mkdir -p "$work"
  args=(-seed="$SEED" -max_len="$max_len" -artifact_prefix="$BUILD_DIR/artifacts/$target-" -print_final_stats=1)
  [[ "$kind" == frame ]] && args+=(-rss_limit_mb=4096)
  if [[ "$SECONDS_EACH" -gt 0 ]]; then
    args+=(-max_total_time="$SECONDS_EACH")
    [[ "$JOBS" -gt 1 ]] && args+=(-jobs="$JOBS" -workers="$JOBS")
  else
    # No rereading of the working corpus once a second: what it picks up would depend on
    # how far the run got by then, that is on the machine's load.
    args+=(-runs="$runs" -reload=0)
  fi
  log="$BUILD_DIR/$target.log"
  seeds="$(find "$ROOT/fuzz/corpus/$target" -type f | wc -l)"
  echo "fuzz $target: $seeds seeds, ${args[*]}"
  if (cd "$BUILD_DIR" && "${FIXED_LAYOUT[@]}" "$BUILD_DIR/${target}_fuzz" "${args[@]}" "$work" "$ROOT/fuzz/corpus/$target") >"$log" 2>&1; then
    execs="$(grep -E 'stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')"
    found="$(grep -E 'stat::new_units_added' "$log" | awk '{s += $2} END {print s + 0}')"
    final="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 | sed -E 's/^#[0-9]+[[:space:]]+DONE[[:space:]]+//; s/ exec\/s.*//' || true)"
    echo "fuzz $target: clean, $execs inputs run, $found new inputs found ($final)"
  else
    echo "fuzz $target: FAILED (log: $log)"
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written|_fuzz: ' "$log" | head -20 || true
    status=1
  fi
done

# Every frame size from 1 x 1 to SWEEP_SIDE x SWEEP_SIDE with the border widths and option
# sets that change which samples the stages read: the smallest frames, where the stages'
# margins meet, go through the pipeline under the sanitizers whatever the fuzzer reached.
log="$BUILD_DIR/frame_sweep.log"
echo "frame sweep: sizes 1 .. $SWEEP_SIDE each way"
if "${FIXED_LAYOUT[@]}" "$BUILD_DIR/frame_sweep" "$SWEEP_SIDE" 1 >"$log" 2>"$log.err"; then
  sizes="$(grep -cE '^[0-9]+ x [0-9]+: [0-9]+ runs' "$log" || true)"
  runs="$(grep -E '^[0-9]+ x [0-9]+: [0-9]+ runs' "$log" | awk '{s += $4} END {print s + 0}')"
  saved="$(grep -E '^[0-9]+ x [0-9]+: [0-9]+ runs' "$log" | awk '{s += $6} END {print s + 0}')"
  fatal="$(grep -cE ': fatal ' "$log" || true)"
  echo "frame sweep: clean, $sizes sizes, $runs runs ended normally ($saved saved an output), $fatal ended with a fatal error"
else
  echo "frame sweep: FAILED (log: $log, $log.err)"
  grep -E 'ERROR|runtime error|SUMMARY|bounds check' "$log.err" | head -20 || true
  status=1
fi
exit $status
