#!/usr/bin/env bash
# check-format.sh - check C++ sources against .clang-format without changing them.
#
#   bash scripts/check-format.sh [FILE...]    default: every tracked .cpp, .h and .inc file
#
# Prints, for each file clang-format would change, the diff it would make, and exits 1
# when there is any (2 when clang-format is missing). CLANG_FORMAT picks the program.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh clang-format
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null ||
    { echo "check-format: $clang_format not found (run: bash scripts/install-deps.sh)" >&2; exit 2; }

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.inc')
fi

differ=0
for file in "${files[@]}"; do
    if ! diff -u --label "$file" --label "$file (formatted)" "$file" <("$clang_format" --style=file "$file"); then
        echo "check-format: $file differs; fix it with: $clang_format -i $file" >&2
        differ=$((differ + 1))
    fi
done
if [ "$differ" -gt 0 ]; then
    echo "check-format: $differ of ${#files[@]} files differ from .clang-format" >&2
    exit 1
fi
