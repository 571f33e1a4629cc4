#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian 12 packages one job needs, and only those.
# Usage: scripts/setup.sh [PROFILE]
#   sample  build the tool and receive the sample (scripts/run-sample.sh)
#   test    everything the whole test suite and CI need (the default):
#           the sample's packages, GoogleTest, Google Benchmark, clang for the
#           fuzzers, the formatter, the browser, tmux, the packaging tools,
#           Dire Wolf for the radio tests
#   fresh-root  what scripts/fresh-root-check.sh needs on the host
# Does nothing (and touches no package index) when they are all present.
# A package that cannot be installed stops it with a message naming it.
set -euo pipefail

profile=${1:-test}

sample=(
  g++ cmake ninja-build pkg-config
  libpng-dev libcli11-dev libchafa-dev libvips-dev libasio-dev libcpp-httplib-dev
  libtomlplusplus-dev nlohmann-json3-dev
)
test=(
  "${sample[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  git python3 tmux imagemagick python3-numpy
  chromium chromium-driver python3-selenium
  linux-perf
  dpkg-dev file lintian groff-base man-db systemd
  direwolf iproute2 util-linux
)
fresh_root=(debootstrap git)

case $profile in
  sample) packages=("${sample[@]}") ;;
  test) packages=("${test[@]}") ;;
  fresh-root) packages=("${fresh_root[@]}") ;;
  *)
    echo "setup: unknown profile '$profile' (sample, test or fresh-root)" >&2
    exit 2
    ;;
esac

installed() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)
  [[ $status == installed ]]
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

if ! command -v apt-get >/dev/null; then
  echo "setup: apt-get not found; install these packages by hand: ${missing[*]}" >&2
  exit 1
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: not root and no sudo; install these packages by hand: ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
apt() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q "$@"; }

echo "setup ($profile): installing ${missing[*]}"
# Without the archive the index stays as it was; the install below then names
# the first package it cannot get.
apt update || echo "setup: apt-get update failed; trying the package lists there are" >&2
apt install -y --no-install-recommends "${missing[@]}" && exit 0

# One at a time, in order, to name the first that cannot be installed.
for package in "${missing[@]}"; do
  installed "$package" && continue
  if ! apt install -y --no-install-recommends "$package"; then
    echo "setup: cannot install $package (needed by the $profile profile);" \
      "is the Debian archive reachable?" >&2
    exit 1
  fi
done
