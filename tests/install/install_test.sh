#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into a fresh prefix as an unprivileged user and uses it
# there: the executable and its helpers, the man page and the bash completion.
# Usage: install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

# As root, install and run as nobody, so that the prefix is all it needs.
as_user=()
as_installer=()
if [[ $(id -u) -eq 0 ]]; then
  chown 65534:65534 "$prefix"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  # A build tree that nobody may read (a private scratch directory) is
  # installed from as root; the installed tree is still used as nobody.
  if "${as_user[@]}" test -r "$build/cmake_install.cmake"; then
    as_installer=("${as_user[@]}")
    # The install writes its list of files into the build tree, which a user
    # owns when it is theirs; here only that file is handed over.
    manifest=$build/install_manifest.txt
    touch "$manifest"
    chown 65534:65534 "$manifest"
    trap 'rm -rf "$prefix"; chown 0:0 "$manifest"' EXIT
  fi
fi
fail() {
  echo "install_test: $*" >&2
  exit 1
}

"${as_installer[@]}" cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/quarn libexec/quarn/quarn-send libexec/quarn/quarn-station share/man/man1/quarn.1.gz \
  share/bash-completion/completions/quarn share/zsh/vendor-completions/_quarn \
  share/quarn/page/index.html share/doc/quarn/copyright share/doc/quarn/changelog.gz \
  share/doc/quarn-send/copyright share/doc/quarn/examples/config.toml \
  share/doc/quarn/examples/sample.txt lib/systemd/system/quarn-station.service; do
  [[ -e $prefix/$file ]] || fail "$file not installed"
done
[[ $("${as_user[@]}" "$prefix/bin/quarn" --version | head -n 1) == "quarn $version" ]] || fail "--version"
[[ $("${as_user[@]}" "$prefix/bin/quarn" -V | head -n 1) == "quarn $version" ]] || fail "-V"

# quarn finds its helpers in the installed tree, from wherever it is started.
work=$prefix/work
"${as_user[@]}" mkdir "$work"
cp "$(dirname "${BASH_SOURCE[0]}")/../../docs/screen.png" "$work/image.png"
(cd / && "${as_user[@]}" "$prefix/bin/quarn" send --width 112 -o "$work/t.txt" "$work/image.png" \
  2>"$work/send.err") || fail "send: $(cat "$work/send.err")"
[[ $(head -n 1 "$work/t.txt") == $'sop2\r' ]] || fail "send wrote no transfer"
station_help=$("${as_user[@]}" "$prefix/bin/quarn" station --help) || fail "station --help"
[[ $station_help == *"Usage: quarn station"* ]] || fail "station --help: $station_help"

# The man page reads without a warning.
warnings=$(zcat "$prefix/share/man/man1/quarn.1.gz" | groff -ww -man -Tutf8 -z 2>&1)
[[ -z $warnings ]] || fail "man page: $warnings"
MANWIDTH=80 man -l "$prefix/share/man/man1/quarn.1.gz" 2>/dev/null | grep -q "quarn pictures" ||
  fail "man page does not render"

# The shipped examples work as the README says: the sample is received, the
# configuration read.
examples=$prefix/share/doc/quarn/examples
(cd "$work" && "${as_user[@]}" "$prefix/bin/quarn" receive -q --drive "$work/drive" \
  --pictures "$work/pictures" "$examples/sample.txt" >"$work/ack.txt" 2>"$work/receive.err") ||
  fail "receive of the installed sample: $(cat "$work/receive.err")"
grep -q "Uw picture is getoond" "$work/ack.txt" || fail "no acknowledgement of the sample"
"${as_user[@]}" "$prefix/bin/quarn" config --config "$examples/config.toml" >/dev/null ||
  fail "the example configuration is refused"

# The service's unit, pointed at the installed tool, as systemd reads it.
if command -v systemd-analyze >/dev/null; then
  unit=$work/quarn-station.service
  sed "s|^ExecStart=[^ ]*/quarn |ExecStart=$prefix/bin/quarn |" \
    "$prefix/lib/systemd/system/quarn-station.service" >"$unit"
  # Its Documentation= is looked up with man, here in the prefix.
  verify=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
elif [[ ${CI:-} == true ]]; then
  fail "systemd-analyze not installed, and CI runs every check (scripts/setup.sh test)"
else
  echo "install_test: systemd-analyze not installed: the unit is not verified"
fi

# The completion as bash runs it: the words so far, the cursor's word, the answers.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
           _quarn; echo "${COMPREPLY[*]}"' completion \
    "$prefix/share/bash-completion/completions/quarn" "$@"
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [[ $got == "$want" ]] || fail "completing '$*': got '$got', want '$want'"
}
expect "receive" quarn rec
expect "pictures" quarn pic
expect "--scan-lines --screen" quarn receive --sc
expect "480 350" quarn receive --scan-lines ""
expect "56 112 168 224" quarn send --width ""
expect "receive send station pictures config help" quarn help ""
expect "--json" quarn pictures --j
echo "install_test: installed into $prefix and ran"
