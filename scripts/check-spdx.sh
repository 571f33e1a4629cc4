#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks that every tracked source file (C++, CMake, shell, Python, JS, CSS,
# HTML) names its licence in an SPDX line at its top (after a shebang line);
# names each file that does not. --fix adds the line to them.
# Usage: scripts/check-spdx.sh [--fix] [DIR]   (DIR: a tree to check instead of the repository)
set -euo pipefail

fix=false
if [[ ${1:-} == --fix ]]; then
  fix=true
  shift
fi
tree=${1:-}
root=${tree:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root"
line='SPDX-License-Identifier: GPL-3.0-or-later'
patterns=('*.h' '*.cpp' '*.h.in' '*.cpp.in' '*.cmake' '*.cmake.in' 'CMakeLists.txt' '*.sh'
  '*.py' '*.js' '*.css' '*.html' '*.service.in' '*.bash' '.ci/run')
if [[ -z $tree ]]; then
  mapfile -t files < <(git ls-files -- "${patterns[@]}" '**/CMakeLists.txt')
else
  mapfile -t files < <(find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.cmake' \
    -o -name CMakeLists.txt -o -name '*.sh' -o -name '*.py' -o -name '*.js' -o -name '*.css' \
    -o -name '*.html' \) | sed 's|^\./||')
fi

comment_for() {
  case $1 in
    *.h | *.cpp | *.h.in | *.cpp.in | *.js | *.css) echo "// $line" ;;
    *.html) echo "<!-- $line -->" ;;
    *) echo "# $line" ;;
  esac
}

missing=()
for file in "${files[@]}"; do
  [[ -f $file ]] || continue
  head -n 3 "$file" | grep -q "$line" && continue
  missing+=("$file")
done
if $fix; then
  for file in "${missing[@]}"; do
    comment=$(comment_for "$file")
    if [[ $(head -c 2 "$file") == '#!' ]]; then
      { head -n 1 "$file"; echo "$comment"; tail -n +2 "$file"; } >"$file.spdx"
    elif [[ $file == *.html && $(head -n 1 "$file") == '<!'[dD][oO][cC]* ]]; then
      { head -n 1 "$file"; echo "$comment"; tail -n +2 "$file"; } >"$file.spdx"
    else
      { echo "$comment"; cat "$file"; } >"$file.spdx"
    fi
    chmod --reference="$file" "$file.spdx"
    mv "$file.spdx" "$file"
  done
  exit 0
fi
if ((${#missing[@]} > 0)); then
  echo "check-spdx: no '$line' at the top (scripts/check-spdx.sh --fix adds it):" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
