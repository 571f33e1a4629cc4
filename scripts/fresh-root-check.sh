#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A newcomer's first hour, repeated: a plain Debian 12 base system (debootstrap
# minbase, no compiler) in a scratch directory, a clone of this repository's
# HEAD inside it, and there the README's two quick-start commands, then the
# Debian packages built, installed with apt, used on the sample, checked with
# lintian and removed, leaving no file behind. Each step's time and output go
# to WORK_DIR/log/. A manual check, not part of CI: it needs root and the
# Debian archive, and takes the better part of an hour (README, "Quick start").
# Usage: scripts/fresh-root-check.sh [WORK_DIR]   (default: a new directory in /var/tmp)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${1:-$(mktemp -d /var/tmp/quarn-fresh-root.XXXXXX)}
root=$work/root
logs=$work/log
fail() {
  echo "fresh-root-check: $*" >&2
  exit 1
}
[[ $(id -u) -eq 0 ]] || fail "needs root (debootstrap, chroot, mounts)"
[[ ! -e $root ]] || fail "$root exists; give a new WORK_DIR"
mkdir -p "$logs"

# step NAME COMMAND...: runs a step, its output into log/NAME.log, and its time.
step() {
  local name=$1 start end
  shift
  echo "== $name"
  start=$(date +%s)
  if ! "$@" >"$logs/$name.log" 2>&1; then
    tail -n 30 "$logs/$name.log" >&2
    fail "$name failed (log: $logs/$name.log)"
  fi
  end=$(date +%s)
  echo "$name $((end - start)) s" | tee -a "$logs/times.txt"
}

mounted=()
cleanup() {
  local point
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    point=${mounted[i]}
    umount -R "$point" 2>/dev/null || umount -lR "$point" 2>/dev/null || true
  done
}
trap cleanup EXIT

"$repo/scripts/setup.sh" fresh-root
step debootstrap debootstrap --variant=minbase bookworm "$root"

# As a new machine has it: the archive's updates beside the release, a host
# name, a resolver, and the kernel's file systems.
if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
  : >"$root/etc/apt/sources.list"
fi
printf '127.0.0.1\tlocalhost\n127.0.1.1\tquarn-fresh\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
  >"$root/etc/hosts"
echo quarn-fresh >"$root/etc/hostname"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
for point in dev proc sys; do
  mkdir -p "$root/$point"
  case $point in
    dev) mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" ;;
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
  esac
  mounted+=("$root/$point")
done

# The clone, as a newcomer makes it; the chroot has no git until the test
# profile brings it.
git clone -q --no-hardlinks "$repo" "$root/root/quarn"
in_root() { chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 bash -c "cd /root/quarn && $1"; }
packages() { chroot "$root" dpkg-query -W -f='${Installed-Size}\n' | awk '{n++; s+=$1} END {printf "%d packages, %.0f MB\n", n, s/1024}'; }

echo "base system: $(packages)" | tee -a "$logs/times.txt"
step quick-start-sample in_root scripts/run-sample.sh
[[ -s $root/root/quarn/out/screen.png ]] || fail "the sample wrote no screen"
echo "after the first command: $(packages)" | tee -a "$logs/times.txt"
step quick-start-tests in_root scripts/test.sh
echo "after the second command: $(packages)" | tee -a "$logs/times.txt"

# The packages, as the README's Install section makes and installs them.
step package-build in_root 'cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUARN_TESTS=OFF -DQUARN_BENCHMARKS=OFF && ninja -C build-release && (cd build-release && cpack -G DEB)'
step lintian in_root 'lintian --pedantic -I --fail-on error,warning,info,pedantic build-release/*.deb'
before=$(chroot "$root" find / -xdev | sort)
step package-install in_root 'apt-get install -y -q ./build-release/quarn_*.deb ./build-release/quarn-send_*.deb'
step package-use in_root 'work=$(mktemp -d) && cd "$work" && HOME=$work quarn receive \
  --drive "$work/drive" --pictures "$work/pictures" --screen "$work/screen.png" \
  /root/quarn/examples/sample.txt && ls "$work/pictures"/*.png && \
  quarn send --width 112 -o "$work/t.txt" /root/quarn/docs/screen.png && head -n 1 "$work/t.txt" && \
  rm -rf "$work"'
step package-remove in_root 'apt-get purge -y -q quarn quarn-send && apt-get autoremove --purge -y -q'
after=$(chroot "$root" find / -xdev | sort)
left=$(comm -13 <(echo "$before") <(echo "$after") | grep -v -e '^/var/lib/apt' -e '^/var/cache' \
  -e '^/var/log' -e '^/var/lib/dpkg' || true)
[[ -z $left ]] || fail "files left behind by the packages: $left"
echo "fresh-root-check: passed; times in $logs/times.txt"
cat "$logs/times.txt"
