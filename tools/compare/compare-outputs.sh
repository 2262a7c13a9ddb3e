#!/bin/bash
# Runs two lumaweld binaries on the same generated frames with the same option sets, each
# frame alone and then all frames in one run (a batch), and compares everything they write: the report on standard output (the demosaic's timing
# line by its format only, the banner's date not at all), the error stream, the exit
# status and every file each run leaves in its folder. Used to show that a change moves no output byte.
#
#   tools/compare/compare-outputs.sh OLD_LUMAWELD NEW_LUMAWELD [SYNTH] [--quick]
#
# SYNTH defaults to lumaweld-synth beside NEW_LUMAWELD. COMPARE_SYNTH_ARGS, when set, is
# added to every frame's generator options (e.g. "--red-gain 0.473635 --blue-gain 0.624"
# for inputs whose white balance is the outputs' fixed one). Exit status 0 when every run
# agrees, 1 otherwise (each difference is listed).
set -uo pipefail

old="$(readlink -f "$1")"
new="$(readlink -f "$2")"
synth="${3:-$(dirname "$new")/lumaweld-synth}"
quick=0
[[ "${4:-}" == --quick || "${3:-}" == --quick ]] && quick=1
[[ "${3:-}" == --quick ]] && synth="$(dirname "$new")/lumaweld-synth"
synth="$(readlink -f "$synth")"

work="$(mktemp -d "${TMPDIR:-/tmp}/lumaweld-compare.XXXXXX")"
trap 'rm -rf "$work"' EXIT

frames=(
  "ddbb|--pattern ddBB"
  "dbbd|--pattern dBBd --seed 2"
  "bddb|--pattern BddB --seed 3 --hot 12 --cold 6"
  "bbdd|--pattern BBdd --seed 4 --stripes 6 --row-drift 20 --column-pattern 8"
  "bdbd|--pattern BdBd --scene two-row"
  "late|--late-start --dark-offset 40 --dark-offset-borders"
  "black0|--black 0 --white 16383 --no-noise"
  "noclip|--no-clip --ratio 4 --width 301 --height 197"
  "single|--single-iso --detail 0.3"
  "flat|--scene flat"
)
option_sets=(
  ""
  "--mean23"
  "--fast"
  "--cs3x3 --really-bad-pix"
  "--cs5x5 --no-bad-pix --no-stripe-fix"
  "--no-cs --black-bad-pix --no-fullres"
  "--no-alias-map --debug-blend --debug-black"
  "--debug-alias --iso-curve --mix-curve --fullres-curve"
  "--debug-edge"
  "--mean23 --debug-amaze"
  "--fast --bad-pix --cs2x2 --compress"
  "--compress-lossy --compress-ljpeg"
)
if [[ $quick == 1 ]]; then option_sets=("" "--mean23" "--fast"); fi

# The demosaic's timing and the banner's date (the build's last commit) are not output.
normalise() { sed -E -e 's/(took )[0-9.]+( s| sec)/\1#\2/g' -e 's/^(Last update: ).*/\1#/'; }

fail=0
runs=0
pin=""  # a command that runs the binary on one core, or nothing

# run_side SIDE OPTIONS FILE...: runs that side's binary in a fresh folder holding FILEs
# (from $work), keeping its report, error stream, exit status and files.
run_side() {
  local side="$1" opts="$2" bin="$old" f
  shift 2
  [[ $side == new ]] && bin="$new"
  dir="$work/$side"
  rm -rf "$dir" && mkdir -p "$dir"
  for f in "$@"; do cp "$work/$f" "$dir/$f"; done
  # shellcheck disable=SC2086
  (cd "$dir" && ${pin:-} "$bin" $opts "$@" >stdout.txt 2>stderr.txt; echo $? >status.txt)
  normalise <"$dir/stdout.txt" >"$dir/stdout.norm" && rm "$dir/stdout.txt"
}

# compare_sides LABEL: lists the differences between the two folders.
compare_sides() {
  runs=$((runs + 1))
  if ! diff -r "$work/old" "$work/new" >"$work/diff.txt" 2>&1; then
    echo "DIFFERENT: $1"
    head -20 "$work/diff.txt"
    fail=1
  fi
}

for frame in "${frames[@]}"; do
  name="${frame%%|*}"
  args="${frame#*|}"
  # shellcheck disable=SC2086  # one word per generator option
  "$synth" $args ${COMPARE_SYNTH_ARGS:-} --out "$work/$name.CR2" >/dev/null ||
    { echo "generator failed: $name"; fail=1; continue; }
  for opts in "${option_sets[@]}"; do
    cp "$work/$name.CR2" "$work/in.CR2"
    for side in old new; do run_side "$side" "$opts" in.CR2; done
    compare_sides "frame $name, options '${opts}'"
  done
done
# All frames in one run: each file's report, the summary and every output, as the files
# of a batch.
# Debug files, plot scripts and the converter make a held report print at once; the
# compressions change the end of the save that overlaps the next file.
batch_sets=("" "--mean23" "--no-alias-map --debug-blend --debug-black"
  "--debug-alias --iso-curve --mix-curve --fullres-curve" "--fast --bad-pix --cs2x2 --compress"
  "--compress-lossy --compress-ljpeg" "--same-settings=3")
[[ $quick == 1 ]] && batch_sets=("")
inputs=()
for frame in "${frames[@]}"; do
  name="${frame%%|*}"
  [[ -f "$work/$name.CR2" ]] && inputs+=("$name.CR2")
done
for opts in "${batch_sets[@]}"; do
  for side in old new; do run_side "$side" "$opts" "${inputs[@]}"; done
  compare_sides "batch of ${#inputs[@]} frames, options '${opts}'"
done
# The batch again on one core (one thread, and the next file's read on the same core).
if command -v taskset >/dev/null; then
  pin="taskset -c $(taskset -pc $$ | sed -E 's/.*: *([0-9]+).*/\1/')"
  for side in old new; do run_side "$side" "" "${inputs[@]}"; done
  compare_sides "batch of ${#inputs[@]} frames on one core"
  pin=""
fi

echo "compared $runs runs: $([[ $fail == 0 ]] && echo "all identical" || echo "differences above")"
exit $fail
