#!/usr/bin/env bash
# Builds the Debian package, installs it into a scratch root with its own
# package database (the host's is never touched) and runs it from there.
# Usage: deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "deb_test: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=("$work"/out/quarn_*.deb)
[[ -f ${deb[0]} ]] || fail "no package made"

depends=$(dpkg-deb -f "${deb[0]}" Depends)
# The helpers' libraries count too (libvips for send, cpp-httplib for the
# station), and libchafa, which the live view loads when it opens.
for library in libc6 libpng16-16 libstdc++6 libvips42 libcpp-httplib0.11 libchafa0; do
  [[ $depends == *"$library "* ]] || fail "Depends lacks $library: $depends"
done
[[ $(dpkg-deb -f "${deb[0]}" Version) == "$version" ]] || fail "version"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
# The scratch root has no libraries: their packages are the host's.
dpkg --root="$root" --force-depends -i "${deb[0]}" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
dpkg --root="$root" -L quarn | grep -qx /usr/bin/quarn || fail "not listed as installed"
for file in usr/bin/quarn usr/libexec/quarn/quarn-send usr/libexec/quarn/quarn-station \
  usr/share/man/man1/quarn.1 usr/share/bash-completion/completions/quarn \
  usr/share/zsh/vendor-completions/_quarn usr/share/quarn/page/index.html; do
  [[ -e $root/$file ]] || fail "$file not in the package"
done
[[ $("$root/usr/bin/quarn" --version) == "quarn $version" ]] || fail "--version"
station_help=$("$root/usr/bin/quarn" station --help) || fail "station --help"
[[ $station_help == *"Usage: quarn station"* ]] || fail "station --help: $station_help"
echo "deb_test: ${deb[0]##*/} installed into a scratch root and ran"
