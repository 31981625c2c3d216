#!/usr/bin/env bash
# check-reproducible.sh - build the shipped boxReduce.dll twice, in two build folders, and
# compare the bytes.
#
#   bash scripts/check-reproducible.sh [DLL]
#
# Both builds use the win32 preset's settings without the tests, in fresh folders of
# different depth under a temporary directory, so that neither the time nor the path
# of a build can reach the DLL unseen. DLL, when given (the win32 preset's own build,
# as its ctest passes it), must be the same bytes as well. Exits 1 on any difference.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

reference=${1:-}
[ -z "$reference" ] || [ -f "$reference" ] || { echo "check-reproducible: no such file: $reference" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
builds=("$work/a" "$work/second/build-b")
for build in "${builds[@]}"; do
    cmake --preset win32 -B "$build" -DBOXREDUCE_TESTS=OFF >/dev/null
    cmake --build "$build" -j 2 --target boxReduce >/dev/null
    sleep 1  # the second link a second later: a time stamp would show
done

status=0
compare() {
    if cmp -s "$1" "$2"; then
        echo "same bytes: $3"
    else
        echo "check-reproducible: $3 differ:" >&2
        sha256sum "$1" "$2" >&2
        cmp -l "$1" "$2" | head -n 5 >&2 || true
        status=1
    fi
}
sha256sum "${builds[0]}/boxReduce.dll"
compare "${builds[0]}/boxReduce.dll" "${builds[1]}/boxReduce.dll" "two builds in two folders"
[ -z "$reference" ] || compare "${builds[0]}/boxReduce.dll" "$reference" "those and $reference"
exit $status
