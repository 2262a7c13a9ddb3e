#!/bin/bash
# Checks of the installed program and its Debian package, run by CTest:
#   package_test.sh docs BUILD      manual page and bash completion against the help text
#   package_test.sh install BUILD   cmake --install into a DESTDIR, run the installed binary
#   package_test.sh deb BUILD       cpack, dpkg-deb --info/--contents, lintian, dpkg -i and run
set -euo pipefail
export LC_ALL=C

MODE="${1:?mode}"
BUILD="$(cd "${2:?build directory}" && pwd)"
SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/lumaweld-package-XXXXXX")"
CHECKS=0
cleanup_steps=()
cleanup() {
  local step
  for step in "${cleanup_steps[@]}"; do eval "$step" || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
pass() {
  CHECKS=$((CHECKS + 1))
  echo "ok: $*"
}
expect_same() { # what, expected file, actual file
  if ! diff -u "$2" "$3" >"$WORK/diff.txt"; then
    cat "$WORK/diff.txt" >&2
    fail "$1"
  fi
  pass "$1"
}

# Option names of the help text (no arguments), in order; the group titles and the help
# texts with blanks collapsed, as one line per group and option.
help_names() { "$BUILD/lumaweld" | sed -n 's/^\(--[^ :]*\) *: .*/\1/p'; }
# The same up to the end of the last specified group (the added groups follow it).
specified_help_names() {
  "$BUILD/lumaweld" | awk '/^Troubleshooting options:$/ { last = 1 } last && /^$/ { exit } { print }' |
    sed -n 's/^\(--[^ :]*\) *: .*/\1/p'
}
help_text() {
  "$BUILD/lumaweld" | awk '
    /^Command-line usage:/ { started = 1; next }
    !started || /^$/ { next }
    /^--[^ :]* *: / { name = $0; sub(/ *: .*/, "", name); sub(/^--[^ :]* *: /, ""); printf "\n%s %s", name, $0; next }
    /^ / { printf " %s", $0; next }
    /:$/ { sub(/:$/, ""); printf "\n%s", $0 }
    END { printf "\n" }' | sed 's/  */ /g; s/ $//' | sed '/^$/d'
}

# The manual page as man renders it, in plain ASCII.
render_man() { LC_ALL=C MANWIDTH=80 man -l "$1"; }

# The OPTIONS section of a rendered page up to the paragraph of the unlisted options: one
# line per subsection title and per option, blanks collapsed, words broken at a hyphen
# joined again.
man_options_text() {
  awk '
    /^OPTIONS$/ { inside = 1; next }
    !inside { next }
    /^[A-Z]/ || /^       Also +accepted/ { exit }
    /^   [^ ]/ || (seen && /^       --/) { sub(/^ +/, ""); printf "\n%s", $0; seen = 1; prev = $0; next }
    !seen || /^ *$/ { next }
    { sub(/^ +/, ""); printf "%s%s", (prev ~ /[a-z]-$/ ? "" : " "), $0; prev = $0 }
    END { printf "\n" }' |
    sed 's/  */ /g; s/ $//' | sed '/^$/d'
}
man_option_names() {
  awk '/^OPTIONS$/ { inside = 1; next } inside && /^[A-Z]/ { exit }
       inside && /^       Also +accepted/ { exit }
       inside && /^       --/ { print $1 }'
}
# Names in the paragraph of the accepted but unlisted options: each is followed by its note
# in parentheses, the options it undoes are inside them.
man_unlisted_names() {
  awk '/^       Also +accepted/ { inside = 1 } inside && /^$/ { exit } inside { printf "%s ", $0 }' |
    sed 's/  */ /g' | grep -oE -- '--[a-z0-9-]+ \(' | sed 's/ ($//' || true
}

# Runs the completion function on a command line; prints the candidates, one a line.
complete_words() { # completion file, preload bash-completion (0/1), words...
  local file="$1" preload="$2"
  shift 2
  bash -c '
    file="$1"; preload="$2"; shift 2
    if [[ "$preload" == 1 ]]; then source /usr/share/bash-completion/bash_completion; fi
    source "$file"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _lumaweld lumaweld "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$file" "$preload" "$@"
}

accepted() { # option: the program takes it without "Unknown option"
  local out
  out="$("$BUILD/lumaweld" "$1")"
  [[ "$out" == *"Active options:"* && "$out" != *"Unknown option"* ]]
}

# Runs an installed lumaweld on a generated frame in a clean environment.
run_installed() { # binary, what
  local bin="$1" what="$2" dir="$WORK/run-$CHECKS"
  mkdir -p "$dir"
  "$BUILD/lumaweld-synth" --out "$dir/frame.CR2" >/dev/null
  (cd "$dir" && env -i PATH="/usr/bin:/bin" HOME="$dir" "$bin" --mean23 frame.CR2) >"$dir/report.txt" 2>&1 ||
    { cat "$dir/report.txt" >&2; fail "$what: exit status"; }
  grep -qx 'Output file     : frame.DNG' "$dir/report.txt" || { cat "$dir/report.txt" >&2; fail "$what: report"; }
  grep -qx 'Interpolation   : mean23' "$dir/report.txt" || fail "$what: options not applied"
  dcraw -i -v "$dir/frame.DNG" | grep -q '^Full size: *320 x 220' || fail "$what: output not readable as 320 x 220 raw"
  pass "$what: converts a generated frame into a DNG that dcraw reads"
}

check_docs() {
  local page="$BUILD/doc/lumaweld.1.gz" completion="$BUILD/doc/lumaweld.bash-completion"
  [[ -f "$page" && -f "$completion" ]] || fail "generated page or completion missing"

  LC_ALL=C MANWIDTH=80 man --warnings -l "$page" >"$WORK/page.txt" 2>"$WORK/man-warnings.txt" ||
    fail "man -l exits with an error"
  [[ ! -s "$WORK/man-warnings.txt" ]] || { cat "$WORK/man-warnings.txt" >&2; fail "groff warnings"; }
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS REPORT FILES "EXIT STATUS" ENVIRONMENT \
    "OUTSIDE PROGRAMS" EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$WORK/page.txt" || fail "section $section missing"
  done
  pass "man -l renders every section without a warning"

  help_names >"$WORK/help-names.txt"
  # 23 specified options with a help text, then the added --compress-ljpeg, --out-dir, the
  # seven of help and what is printed (--help ... --) and the four measurement options.
  [[ $(specified_help_names | wc -l) -eq 23 ]] || fail "help text lists $(specified_help_names | wc -l) specified options"
  [[ $(wc -l <"$WORK/help-names.txt") -eq 36 ]] || fail "help text lists $(wc -l <"$WORK/help-names.txt") options"
  man_option_names <"$WORK/page.txt" >"$WORK/man-names.txt"
  expect_same "page's option list equals the help text's" "$WORK/help-names.txt" "$WORK/man-names.txt"
  help_text >"$WORK/help-text.txt"
  man_options_text <"$WORK/page.txt" >"$WORK/man-text.txt"
  expect_same "page's option groups and texts equal the help text's" "$WORK/help-text.txt" "$WORK/man-text.txt"

  # Every debug file the program writes is named in FILES.
  local files
  files="$(awk '/^FILES$/ { f = 1; next } f && /^[A-Z]/ { exit } f' "$WORK/page.txt")"
  for name in untouched.dng black.dng subtracted.dng amaze-input.dng amaze-red.dng amaze-green.dng \
    amaze-blue.dng edges.dng edge-map.dng normal.dng bright.dng dark.dng fullres.dng halfres.dng \
    fullres_smooth.dng halfres_smooth.dng alias.dng alias-dilated.dng alias-smooth.dng \
    alias-filtered.dng iso-curve.m mix-curve.m fullres-curve.m; do
    grep -q -- "$name" <<<"$files" || fail "FILES does not name $name"
  done
  pass "FILES names the output and all 23 debug files"

  # The options the program accepts without listing them.
  man_unlisted_names <"$WORK/page.txt" >"$WORK/unlisted.txt"
  [[ -s "$WORK/unlisted.txt" ]] || fail "no unlisted options on the page"
  ! accepted --no-such-option || fail "an unknown option counts as accepted"
  while read -r name; do
    accepted "$name" || fail "$name is on the page but not accepted"
    ! grep -qx -- "$name" "$WORK/help-names.txt" || fail "$name is listed by the help text"
  done <"$WORK/unlisted.txt"
  pass "the unlisted options on the page ($(paste -sd' ' "$WORK/unlisted.txt")) are accepted"

  # Completion: every accepted option, nothing else; files after a non-option prefix.
  # An option that takes a value is completed up to its '=' ("--out-dir=").
  sort "$WORK/help-names.txt" "$WORK/unlisted.txt" | sed 's/=.*/=/' >"$WORK/all-names.txt"
  complete_words "$completion" 0 lumaweld -- >"$WORK/complete-all.txt"
  expect_same "completion offers every accepted option" "$WORK/all-names.txt" "$WORK/complete-all.txt"
  grep -- '^--no-' "$WORK/all-names.txt" >"$WORK/no-names.txt"
  complete_words "$completion" 0 lumaweld IMG.CR2 --no- >"$WORK/complete-no.txt"
  expect_same "completion of --no- after a file name" "$WORK/no-names.txt" "$WORK/complete-no.txt"
  mkdir -p "$WORK/files" && touch "$WORK/files/shot.CR2" "$WORK/files/shot.dng" "$WORK/files/notes.txt"
  (cd "$WORK/files" && complete_words "$completion" 0 lumaweld --fast s) >"$WORK/complete-files.txt"
  printf 'shot.CR2\nshot.dng\n' >"$WORK/expected-files.txt"
  expect_same "completion of file names without bash-completion" "$WORK/expected-files.txt" "$WORK/complete-files.txt"
  (cd "$WORK/files" && complete_words "$completion" 1 lumaweld "") >"$WORK/complete-raw.txt"
  expect_same "completion with bash-completion offers raw files only" "$WORK/expected-files.txt" "$WORK/complete-raw.txt"
}

# Files an installation under PREFIX holds (relative to the root).
expected_install_files() { # prefix without leading slash
  printf '%s\n' "$1/bin/lumaweld" "$1/share/bash-completion/completions/lumaweld" \
    "$1/share/doc/lumaweld/README.md" "$1/share/doc/lumaweld/changelog.gz" \
    "$1/share/doc/lumaweld/copyright" "$1/share/lumaweld/darktable/lumaweld.lua" \
    "$1/share/man/man1/lumaweld.1.gz" | sort
}

check_install() {
  local root="$WORK/destdir"
  DESTDIR="$root" cmake --install "$BUILD" --prefix /usr/local >"$WORK/install.log" ||
    { cat "$WORK/install.log" >&2; fail "cmake --install"; }
  (cd "$root" && find . -type f | sed 's|^\./||' | sort) >"$WORK/installed.txt"
  expected_install_files usr/local >"$WORK/expected.txt"
  expect_same "cmake --install puts exactly the program's files under the prefix" \
    "$WORK/expected.txt" "$WORK/installed.txt"
  [[ -x "$root/usr/local/bin/lumaweld" ]] || fail "installed lumaweld is not executable"
  run_installed "$root/usr/local/bin/lumaweld" "DESTDIR install"
  render_man "$root/usr/local/share/man/man1/lumaweld.1.gz" | grep -q '^       --really-bad-pix$' ||
    fail "installed manual page does not render its options"
  pass "installed manual page renders"
}

check_deb() {
  local version arch deb
  version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")"
  arch="$(dpkg --print-architecture)"
  [[ -n "$version" ]] || fail "no package version in CPackConfig.cmake"
  (cd "$WORK" && cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/package") >"$WORK/cpack.log" 2>&1 ||
    { cat "$WORK/cpack.log" >&2; fail "cpack"; }
  deb="$WORK/package/lumaweld_${version}_${arch}.deb"
  [[ -f "$deb" ]] || { ls "$WORK/package" >&2; fail "no lumaweld_${version}_${arch}.deb"; }
  pass "cpack builds $(basename "$deb")"

  dpkg-deb --info "$deb" >"$WORK/info.txt"
  field() { sed -n "s/^ $1: //p" "$WORK/info.txt"; }
  [[ "$(field Package)" == lumaweld && "$(field Version)" == "$version" &&
    "$(field Architecture)" == "$arch" ]] || { cat "$WORK/info.txt" >&2; fail "package name, version or architecture"; }
  local depends
  depends="$(field Depends)"
  for dep in dcraw libimage-exiftool-perl libc6 libstdc++6; do
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
  done
  [[ "$(field Suggests)" == octave ]] || fail "Suggests: $(field Suggests)"
  [[ "$(field Section)" == graphics && "$(field Priority)" == optional ]] || fail "section or priority"
  [[ -n "$(field Maintainer)" && -n "$(field Description)" ]] || fail "maintainer or description missing"
  pass "dpkg-deb --info: name, version, architecture, Depends ($depends), Suggests octave"

  dpkg-deb --contents "$deb" >"$WORK/contents.txt"
  awk '$6 !~ /\/$/ { sub(/^\.\//, "", $6); print $6 }' "$WORK/contents.txt" | sort >"$WORK/deb-files.txt"
  expected_install_files usr >"$WORK/expected.txt"
  expect_same "dpkg-deb --contents lists exactly the program's files" "$WORK/expected.txt" "$WORK/deb-files.txt"
  awk '{ print $1, $2, $6 }' "$WORK/contents.txt" | grep -v ' root/root ' &&
    fail "files not owned by root"
  grep -q '^-rwxr-xr-x .* \./usr/bin/lumaweld$' "$WORK/contents.txt" || fail "mode of /usr/bin/lumaweld"
  [[ $(grep -c '^-rw-r--r--' "$WORK/contents.txt") -eq 6 ]] || fail "modes of the data files"
  pass "contents owned by root, program 0755, data 0644"

  # lintian, pedantic and informational tags included: none may remain.
  lintian --fail-on error,warning,info,pedantic --display-info --pedantic "$deb" >"$WORK/lintian.txt" 2>&1 ||
    { cat "$WORK/lintian.txt" >&2; fail "lintian"; }
  if grep -E '^[EWIPX]: ' "$WORK/lintian.txt"; then fail "lintian tags"; fi
  pass "lintian --pedantic --display-info: no tag"

  # Install into the system's root (the test machine is disposable), run, remove again.
  # Serialized against other runs of this test; an installation not made here is left alone.
  exec 9>"${TMPDIR:-/tmp}/lumaweld-package-test.lock"
  flock 9
  if [[ "$(id -u)" -ne 0 ]] || dpkg-query -W -f='${Status}' lumaweld 2>/dev/null | grep -q 'ok installed'; then
    echo "note: not root or lumaweld already installed; checking the unpacked package instead of dpkg -i"
    dpkg-deb -x "$deb" "$WORK/unpacked"
    run_installed "$WORK/unpacked/usr/bin/lumaweld" "unpacked package"
    return 0
  fi
  cleanup_steps+=("dpkg --purge lumaweld >/dev/null 2>&1")
  dpkg -i "$deb" >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log" >&2; fail "dpkg -i"; }
  dpkg-query -W -f='${Status}' lumaweld | grep -q 'ok installed' || fail "not installed after dpkg -i"
  [[ "$(command -v lumaweld)" == /usr/bin/lumaweld ]] || fail "lumaweld not found on PATH"
  run_installed /usr/bin/lumaweld "dpkg -i"
  [[ "$(man -w lumaweld)" == /usr/share/man/man1/lumaweld.1.gz ]] || fail "man -w lumaweld: $(man -w lumaweld)"
  LC_ALL=C MANWIDTH=80 MANPAGER=cat man lumaweld 2>/dev/null | grep -qE '^ +lumaweld +- +blend +the +two +exposures' ||
    fail "man lumaweld"
  bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader lumaweld; complete -p lumaweld' |
    grep -qx 'complete -F _lumaweld lumaweld' || fail "bash-completion does not load the completion"
  pass "installed package: man lumaweld, completion loaded on demand"
  dpkg --purge lumaweld >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log" >&2; fail "dpkg --purge"; }
  [[ ! -e /usr/bin/lumaweld && ! -e /usr/share/man/man1/lumaweld.1.gz ]] || fail "files left after purge"
  pass "dpkg --purge removes it again"
}

case "$MODE" in
  docs) check_docs ;;
  install) check_install ;;
  deb) check_deb ;;
  *) fail "unknown mode $MODE" ;;
esac
echo "package $MODE: $CHECKS checks passed"
