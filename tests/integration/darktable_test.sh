#!/bin/bash
# The darktable module in a headless darktable, as a user's darktable runs it:
#   darktable_test.sh BUILD
# generates frames with BUILD/lumaweld-synth, starts darktable under xvfb-run with
# darktable_test.lua, waits for its result file, ends darktable by its pid and checks what
# the library holds. lumaweld is BUILD/lumaweld when its --json=- works, else the stand-in
# fake-lumaweld (the first line says which). Exits 77 (a skip) without darktable or Xvfb.
set -euo pipefail
export LC_ALL=C.UTF-8

BUILD="$(cd "${1:?build directory}" && pwd)"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SOURCE="$(cd "$HERE/../.." && pwd)"
TIME_LIMIT="${LUMAWELD_DT_TIME_LIMIT:-300}"

for tool in darktable xvfb-run xauth; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (tests/integration/darktable.sh installs darktable, xvfb and xauth)"
    exit 77
  fi
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/lumaweld-darktable-XXXXXX")"
DT_PID=""
XVFB_PID=""
cleanup() {
  if [[ -n "$DT_PID" ]]; then kill -KILL "$DT_PID" 2>/dev/null || true; fi
  if [[ -n "$XVFB_PID" ]]; then wait "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

CHECKS=0
fail() {
  echo "FAILED: $*" >&2
  echo "--- result file" >&2
  cat "$WORK/result.txt" >&2 2>/dev/null || true
  echo "--- darktable's output (last lines)" >&2
  tail -n 30 "$WORK/darktable.log" >&2 2>/dev/null || true
  exit 1
}
pass() {
  CHECKS=$((CHECKS + 1))
  echo "ok: $*"
}
has_line() { grep -qxF -- "$1" "$WORK/result.txt"; }
expect_line() { has_line "$1" || fail "result lacks the line: $1"; }

# The frames: a CR2 and a DNG input, one of a name a shell would act on, one that is gone
# by the time of the run, one in a second folder, one the stand-in blocks on.
PHOTOS="$WORK/photos"
WEIRD="it's \$(touch pwned); x.CR2"
mkdir -p "$PHOTOS/merged" "$PHOTOS/more/merged"
for name in a.CR2 b.DNG "$WEIRD" gone.CR2 more/c.CR2 hang.CR2 d.CR2; do
  "$BUILD/lumaweld-synth" --out "$PHOTOS/$name" >/dev/null
done

# The real program once it writes JSON Lines, else the stand-in.
FAKE="$HERE/fake-lumaweld"
mkdir -p "$WORK/probe"
"$BUILD/lumaweld-synth" --out "$WORK/probe/p.CR2" >/dev/null
if (cd "$WORK/probe" && "$BUILD/lumaweld" --json=- p.CR2 2>/dev/null) | tail -n 1 | grep -q '^{"type":"summary"'; then
  PROGRAM="$BUILD/lumaweld"
  echo "lumaweld: the built program ($PROGRAM)"
else
  PROGRAM="$FAKE"
  echo "lumaweld: the stand-in $FAKE (the built program has no --json=- yet)"
fi

# A configuration of its own: no first-start dialogs of the scripts installer.
mkdir -p "$WORK/config"
printf 'lua/_scripts_install/dont_show=TRUE\nlua/_scripts_install/initialized=TRUE\n' >"$WORK/config/darktablerc"

RESULT="$WORK/result.txt"
export LUMAWELD_DT_MODULE="$SOURCE/packaging/darktable/lumaweld.lua" \
  LUMAWELD_DT_PROGRAM="$PROGRAM" LUMAWELD_DT_FAKE="$FAKE" LUMAWELD_DT_PHOTOS="$PHOTOS" \
  LUMAWELD_DT_RESULT="$RESULT" LUMAWELD_DT_PID="$WORK/darktable.pid" \
  LUMAWELD_FAKE_ARGS="$WORK/fake-args"
xvfb-run -a darktable --library :memory: --configdir "$WORK/config" \
  --luacmd "dofile(\"$HERE/darktable_test.lua\")" </dev/null >"$WORK/darktable.log" 2>&1 &
XVFB_PID=$!

# darktable stays open after the script: it is ended by its pid once the result is there.
deadline=$((SECONDS + TIME_LIMIT))
while [[ ! -f "$RESULT" ]]; do
  if [[ -z "$DT_PID" && -s "$WORK/darktable.pid" ]]; then DT_PID="$(cat "$WORK/darktable.pid")"; fi
  kill -0 "$XVFB_PID" 2>/dev/null || fail "darktable ended before writing the result"
  ((SECONDS < deadline)) || fail "no result within $TIME_LIMIT seconds"
  sleep 0.5
done
DT_PID="$(cat "$WORK/darktable.pid")"
# darktable does not end on SIGTERM while its window is open; the library is in memory.
kill -KILL "$DT_PID"
wait "$XVFB_PID" 2>/dev/null || true
DT_PID=""
XVFB_PID=""
echo "--- result file"
cat "$RESULT"
echo "---"

grep -q '^lua error' "$RESULT" && fail "the test script failed"
expect_line "end"
expect_line "api 9.0.0"
pass "the module loads and the test script runs to its end in darktable's Lua"

expect_line "quote: 15 words, 0 wrong"
expect_line "split: --mean23|--out-dir=merged|;touch\${IFS}x"
expect_line "json: 9 cases, 0 wrong"
pass "quoting for sh, splitting the extra options and the JSON decoder"

for name in a.CR2 b.DNG "$WEIRD" gone.CR2 more/c.CR2 hang.CR2 d.CR2; do expect_line "imported $name: true"; done
pass "darktable imports the generated CR2 and DNG frames"

# One run per folder, every file once (the second version of a.CR2 shares its file), the
# extra options as separate words; outputs into the relative --out-dir beside the originals.
expect_line "convert counts: converted=4 skipped=0 failed=1 cancelled=false"
expect_line "convert progress: 0.20 0.40 0.60 0.80 1.00 ended"
pass "the action converts four files, one fails, the job goes from 20% to 100% and ends"

W="${WEIRD%.CR2}"
grep '^image ' "$RESULT" >"$WORK/listing.txt" || true
sort >"$WORK/expected-listing.txt" <<EOF
image a.CR2 leader=a.CR2 tags=none
image a.CR2 leader=a.CR2 tags=none
image b.DNG leader=b.DNG tags=none
image d.CR2 leader=d.CR2 tags=none
image d.DNG leader=d.CR2 tags=lumaweld|output
image $WEIRD leader=$WEIRD tags=none
image gone.CR2 leader=gone.CR2 tags=none
image hang.CR2 leader=hang.CR2 tags=none
image more/c.CR2 leader=more/c.CR2 tags=none
image merged/a.DNG leader=a.CR2 tags=lumaweld|output
image merged/b.DNG leader=b.DNG tags=lumaweld|output
image merged/$W.DNG leader=$WEIRD tags=lumaweld|output
image more/merged/c.DNG leader=more/c.CR2 tags=lumaweld|output
EOF
if ! diff -u "$WORK/expected-listing.txt" "$WORK/listing.txt"; then
  fail "library after the action"
fi
pass "each output is imported, in its original's group and tagged lumaweld|output; nothing else"

(cd "$PHOTOS" && find . -name '*.DNG' | sed 's|^\./||' | sort) >"$WORK/outputs.txt"
printf '%s\n' b.DNG d.DNG "merged/$W.DNG" merged/a.DNG merged/b.DNG more/merged/c.DNG | sort >"$WORK/expected-outputs.txt"
diff -u "$WORK/expected-outputs.txt" "$WORK/outputs.txt" || fail "DNG files on disk"
if find "$WORK" -name 'pwned*' | grep -q .; then fail "a shell ran part of a file name or option"; fi
pass "the outputs on disk are those five; no shell ran any part of the file name"

# The reason is the program's own text.
grep -qE "^convert print: lumaweld: 4 converted, 0 skipped, 1 failed \| $PHOTOS/gone\.CR2: .+" "$RESULT" ||
  fail "the message names the failed file and its reason"
grep -qE "^convert error: lumaweld: $PHOTOS/gone\.CR2: .+" "$RESULT" || fail "the log names the failed file"
[[ $(grep -c '^convert error: ' "$RESULT") -eq 1 ]] || fail "one failure logged"
pass "the failed file is named with its reason, in the message and in darktable's log"

if [[ "$PROGRAM" == "$FAKE" ]]; then
  # Argument vectors of the stand-in's runs, NUL-separated, a line each: the two convert
  # runs (the cancelled run may be ended before it records its own).
  {
    printf '%s\0' --json=- --mean23 --out-dir=merged "$PHOTOS/a.CR2" "$PHOTOS/b.DNG" "$PHOTOS/$WEIRD" "$PHOTOS/gone.CR2"
    printf '\n'
    printf '%s\0' --json=- --mean23 --out-dir=merged "$PHOTOS/more/c.CR2"
    printf '\n'
  } >"$WORK/expected-args"
  head -n 2 "$WORK/fake-args" | cmp -s "$WORK/expected-args" - ||
    { tr '\0' '|' <"$WORK/fake-args" >&2; fail "the program's arguments"; }
  pass "the program gets each option and file name as one argument, unchanged"
fi

grep -qF "missing counts: converted=0 skipped=0 failed=0 cancelled=false" "$RESULT" || fail "missing program: counts"
grep -q "^missing print: lumaweld: 0 converted, 0 skipped, 0 failed | .*no such dir/lumaweld in $PHOTOS: .*not found" "$RESULT" ||
  fail "missing program: message"
grep -q "^missing error: lumaweld: .*no such dir/lumaweld in $PHOTOS: .*not found" "$RESULT" || fail "missing program: log"
expect_line "missing progress: ended"
pass "a program that cannot be started is reported with the shell's message; the job ends"

expect_line "cancel counts: converted=0 skipped=0 failed=0 cancelled=true"
expect_line "cancel print: lumaweld: cancelled, 0 converted"
expect_line "cancel progress: ended"
expect_line "cancel-running counts: converted=1 skipped=0 failed=0 cancelled=true"
expect_line "cancel-running print: lumaweld: cancelled, 1 converted"
expect_line "cancel-running progress: 0.50 ended"
pass "cancelling the job ends the running program, before or after its first file"

expect_line "empty counts: converted=0 skipped=0 failed=0 cancelled=false"
expect_line "empty print: lumaweld: no image selected"
expect_line "empty progress: none"
pass "without a selection the action says so and starts nothing"

echo "darktable module: $CHECKS checks passed"
