#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One version, CMakeLists.txt's, everywhere a user reads one: quarn -V (with
# the licence), the manual's header, the packages, CHANGELOG.md's top entry
# and the README; and the README's example configuration is the one shipped.
# Usage: version_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1
source=$2
version=$3
fail() {
  echo "version_test: $*" >&2
  exit 1
}

text=$("$build/apps/quarn" -V)
[[ $(head -n 1 <<<"$text") == "quarn $version" ]] || fail "quarn -V: $text"
[[ $text == *"License GPL-3.0-or-later"* ]] || fail "quarn -V names no licence: $text"

header=$(zcat "$build/packaging/quarn.1.gz" | grep '^\.TH ')
[[ $header == *"\"quarn $version\""* ]] || fail "manual header: $header"

package=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ $package == "$version" ]] || fail "package version $package"

top=$(grep -m 1 '^## ' "$source/CHANGELOG.md")
[[ $top == "## $version - "* ]] || fail "CHANGELOG.md's top entry: $top"

while read -r mention; do
  [[ $mention == *"$version" ]] || fail "README.md names $mention"
done < <(grep -oE 'quarn[_ -][0-9]+\.[0-9]+\.[0-9]+' "$source/README.md")

readme_config=$(awk '/^```toml$/ { inside = 1; block = ""; next }
  inside && /^```$/ { inside = 0; if (block ~ /\[station\]/) { printf "%s", block; exit } }
  inside { block = block $0 "\n" }' "$source/README.md")
[[ $readme_config == "$(cat "$source/examples/config.toml")"$'\n' ||
  $readme_config == "$(cat "$source/examples/config.toml")" ]] ||
  fail "the README's example configuration is not examples/config.toml"
echo "version_test: $version everywhere"
