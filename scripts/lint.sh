#!/usr/bin/env bash
# lint.sh - clang-tidy over the native build's sources, shellcheck over the scripts.
#
#   bash scripts/lint.sh [FILE...]    default: every project source the native build compiles
#
# Prints every finding and exits 1 when there is any. The checks are in .clang-tidy; a
# finding that is wrong at one line is silenced there with NOLINTNEXTLINE(check) and
# the reason. CLANG_TIDY picks the program.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh clang-tidy shellcheck cmake make g++ libgtest-dev libbenchmark-dev libpng-dev libjpeg62-turbo-dev libcli11-dev
clang_tidy=${CLANG_TIDY:-clang-tidy}

# The native preset writes compile_commands.json; configuring is enough, nothing is built.
cmake --preset native >/dev/null
database=build/native
if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(python3 - "$database/compile_commands.json" "$PWD" <<'PY'
import json, os, sys
root = sys.argv[2]
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + "/") and not path.startswith(root + "/build/"):
        print(os.path.relpath(path, root))
PY
    )
fi

failed=0
echo "lint: clang-tidy over ${#files[@]} files"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
printf '%s\0' "${files[@]}" | sort -zu |
    xargs -0 -n 1 -P "$(nproc)" "$clang_tidy" -p "$database" --quiet >"$report" 2>/dev/null || true
if grep -q ': \(warning\|error\):' "$report"; then
    cat "$report"
    echo "lint: clang-tidy findings above: fix them, or silence one at its line with" \
        "// NOLINTNEXTLINE(check): reason" >&2
    failed=1
fi

mapfile -t scripts < <(git ls-files 'scripts/*.sh' .ci/run)
echo "lint: shellcheck over ${#scripts[@]} scripts"
if ! shellcheck "${scripts[@]}"; then
    echo "lint: shellcheck findings above: fix them, or annotate one with # shellcheck disable=SCxxxx and the reason" >&2
    failed=1
fi
exit "$failed"
