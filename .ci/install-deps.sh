# Sourced by run.sh and test.sh: makes sure the build tools and the outside programs
# lumaweld runs are installed. As root, missing Debian packages are installed with
# apt-get (after one "apt-get update"); anyone else is told which packages to install.

LUMAWELD_PACKAGES=(cmake g++ googletest libgtest-dev nlohmann-json3-dev dcraw libimage-exiftool-perl libraw-bin xz-utils)

lumaweld_missing_packages() {
  local pkg missing=()
  if command -v dpkg-query >/dev/null 2>&1; then
    for pkg in "${LUMAWELD_PACKAGES[@]}"; do
      if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
      fi
    done
  else
    # Not a Debian system: look for the programs and the test library themselves.
    command -v cmake >/dev/null 2>&1 || missing+=(cmake)
    command -v g++ >/dev/null 2>&1 || missing+=(g++)
    [[ -e /usr/include/gtest/gtest.h || -e /usr/local/include/gtest/gtest.h ]] || missing+=(googletest libgtest-dev)
    [[ -e /usr/include/nlohmann/json.hpp || -e /usr/local/include/nlohmann/json.hpp ]] || missing+=(nlohmann-json3-dev)
    command -v dcraw >/dev/null 2>&1 || missing+=(dcraw)
    command -v exiftool >/dev/null 2>&1 || missing+=(libimage-exiftool-perl)
    command -v raw-identify >/dev/null 2>&1 || missing+=(libraw-bin)
    command -v xz >/dev/null 2>&1 || missing+=(xz-utils)
  fi
  echo "${missing[@]}"
}

lumaweld_install_deps() {
  local missing
  missing="$(lumaweld_missing_packages)"
  [[ -z "$missing" ]] && return 0
  echo "Missing packages: $missing"
  if [[ "$(id -u)" -ne 0 ]]; then
    echo "Please install them, for example with:"
    echo "  sudo apt-get update && sudo apt-get install -y $missing"
    return 1
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "No apt-get on this system: please install the packages above (or their equivalents) by hand."
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # shellcheck disable=SC2086  # one word per package
  apt-get install -y --no-install-recommends $missing
  missing="$(lumaweld_missing_packages)"
  if [[ -n "$missing" ]]; then
    echo "Still missing after apt-get: $missing"
    return 1
  fi
}
