#!/bin/bash
# The reference vectors the tests read are kept in the repository as one archive,
# tests/golden/vectors.tar.xz, which the build unpacks into its own folder. This script
# makes that archive again from a folder of vectors (../shared/golden beside the
# repository by default), or compares an archive with such a folder:
#   tools/golden/refresh-golden.sh [SOURCE]           rewrite tests/golden/vectors.tar.xz
#   tools/golden/refresh-golden.sh --check [SOURCE [ARCHIVE]]
#                                                     status 0 when both hold the same files
# The folder's README.md stays out (tests/golden/README.md describes the copy). The
# archive is made the same way each time (names sorted, no times or owners, one xz
# thread), so an unchanged folder gives the same bytes and no change to commit.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ARCHIVE="$ROOT/tests/golden/vectors.tar.xz"

check=0
if [[ "${1:-}" == --check ]]; then
  check=1
  shift
fi
SOURCE="${1:-$ROOT/../shared/golden}"
[[ $# -ge 2 ]] && ARCHIVE="$2"
if [[ ! -d "$SOURCE" ]]; then
  echo "refresh-golden.sh: no folder of reference vectors at $SOURCE" >&2
  exit 2
fi

if [[ "$check" == 1 ]]; then
  unpacked="$(mktemp -d)"
  trap 'rm -rf "$unpacked"' EXIT
  tar -xJf "$ARCHIVE" -C "$unpacked"
  if diff -r --exclude=README.md "$SOURCE" "$unpacked" >"$unpacked.diff" 2>&1; then
    rm -f "$unpacked.diff"
    echo "$ARCHIVE holds the vectors of $SOURCE"
    exit 0
  fi
  echo "$ARCHIVE differs from $SOURCE (refresh it with tools/golden/refresh-golden.sh):" >&2
  head -20 "$unpacked.diff" >&2
  rm -f "$unpacked.diff"
  exit 1
fi

tmp="$ARCHIVE.tmp"
tar -C "$SOURCE" --exclude=./README.md --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
  --mode=u+w,a+rX --format=gnu -cf - . | xz -9e -T1 -c >"$tmp"
mv "$tmp" "$ARCHIVE"
echo "$ARCHIVE: $(du -k "$ARCHIVE" | cut -f1) KiB from $SOURCE"
