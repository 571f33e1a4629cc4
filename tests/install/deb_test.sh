#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian packages, installs them into a scratch root with its own
# package database (the host's is never touched) and runs them from there;
# checks what each depends on (libvips for quarn-send only) and, where
# lintian is installed, that lintian --pedantic finds nothing.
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
quarn=$work/out/quarn_${version}_amd64.deb
send=$work/out/quarn-send_${version}_amd64.deb
[[ $(dpkg --print-architecture) == amd64 ]] || {
  quarn=("$work"/out/quarn_*.deb)
  send=("$work"/out/quarn-send_*.deb)
}
[[ -f $quarn && -f $send ]] || fail "no packages made: $(ls "$work/out")"

field() { dpkg-deb -f "$1" "$2"; }
depends=$(field "$quarn" Depends)
# The station's helper counts too (cpp-httplib); libchafa, which the live view
# loads when it opens, is recommended; libvips is quarn-send's alone.
for library in libc6 libpng16-16 libstdc++6 libcpp-httplib0.11; do
  [[ $depends == *"$library "* ]] || fail "quarn's Depends lacks $library: $depends"
done
[[ $depends != *libvips* ]] || fail "quarn depends on libvips: $depends"
[[ $(field "$quarn" Recommends) == *libchafa0* ]] || fail "quarn does not recommend libchafa0"
send_depends=$(field "$send" Depends)
[[ $send_depends == *libvips42* && $send_depends == *"quarn (= $version)"* ]] ||
  fail "quarn-send's Depends: $send_depends"
for deb in "$quarn" "$send"; do
  [[ $(field "$deb" Version) == "$version" ]] || fail "${deb##*/}: version"
done
# The C++ runtime is Debian's, not linked in.
dpkg-deb -x "$quarn" "$work/quarn"
readelf -d "$work/quarn/usr/bin/quarn" | grep -q 'NEEDED.*libstdc++' ||
  fail "quarn does not load Debian's libstdc++"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
# The scratch root has no libraries: their packages are the host's.
dpkg --root="$root" --force-depends -i "$quarn" "$send" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
dpkg --root="$root" -L quarn | grep -qx /usr/bin/quarn || fail "quarn not listed as installed"
dpkg --root="$root" -L quarn-send | grep -qx /usr/libexec/quarn/quarn-send ||
  fail "quarn-send not listed as installed"
for file in usr/bin/quarn usr/libexec/quarn/quarn-send usr/libexec/quarn/quarn-station \
  usr/share/man/man1/quarn.1.gz usr/share/bash-completion/completions/quarn \
  usr/share/zsh/vendor-completions/_quarn usr/share/quarn/page/index.html \
  usr/share/doc/quarn/copyright usr/share/doc/quarn/changelog.gz \
  usr/share/doc/quarn-send/copyright usr/share/doc/quarn-send/changelog.gz \
  usr/share/doc/quarn/examples/config.toml usr/lib/systemd/system/quarn-station.service; do
  [[ -e $root/$file ]] || fail "$file not in the packages"
done
[[ $("$root/usr/bin/quarn" --version | head -n 1) == "quarn $version" ]] || fail "--version"
station_help=$("$root/usr/bin/quarn" station --help) || fail "station --help"
[[ $station_help == *"Usage: quarn station"* ]] || fail "station --help: $station_help"
"$root/usr/bin/quarn" send --width 56 -o "$work/t.txt" "$root/usr/share/doc/quarn/examples/sample.png" ||
  fail "send from the packages"
# Removed, they leave nothing behind.
dpkg --root="$root" --purge quarn-send quarn >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
left=$(cd "$root" && find . -path ./var -prune -o ! -type d -print)
[[ -z $left ]] || fail "left behind: $left"

if [[ ${QUARN_SANITIZED_BUILD:-} == 1 ]]; then
  echo "deb_test: a sanitized build: lintian checks the plain build's packages"
elif command -v lintian >/dev/null; then
  # The spelling overrides are for strings the compiler happens to lay side
  # by side, which another optimisation level (a Release build) does not:
  # there they are unused, and that is no fault of the package.
  lintian --pedantic -I --fail-on error,warning,info,pedantic --suppress-tags unused-override \
    "$quarn" "$send" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian"; }
elif [[ ${CI:-} == true ]]; then
  fail "lintian not installed, and CI runs every check (scripts/setup.sh test)"
else
  echo "deb_test: lintian not installed: the packages are not checked"
fi
echo "deb_test: ${quarn##*/} and ${send##*/} installed into a scratch root, ran and were removed"
