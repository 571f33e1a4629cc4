#!/usr/bin/env bash
# Builds QUARN into build/ and receives the sample picture transfer,
# writing the screen to out/screen.png. QUARN_BUILD_DIR chooses another build directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUARN_BUILD_DIR:-$root/build}
tool=$build_dir/apps/quarn
sample=$root/examples/sample.txt

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$build_dir"

if [[ -x $tool && -f $sample ]]; then
  mkdir -p "$root/out"
  (cd "$root" && "$tool" receive examples/sample.txt --screen out/screen.png --pictures out/pictures)
  echo "screen written to $root/out/screen.png"
  exit 0
fi

echo "the quarn tool is not built yet; running the machine tests as a smoke check"
# ctest names tests by suite, so select the suites the machine test program holds.
suites=$("$build_dir/tests/machine_tests" --gtest_list_tests |
  sed -n 's/^\([^ ]*\)\.\( .*\)\{0,1\}$/\1/p' | paste -sd '|')
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j"$(nproc)" \
  -R "^($suites)\."
