#!/usr/bin/env bash
# test-all.sh - install what is needed, build every configuration and run every test.
# Exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
# The x86 tests and the Windows programs run under emulation; make that work first.
bash scripts/win32-env.sh setup

jobs=$(nproc)
# The cheap checks first: one format, then clang-tidy and shellcheck.
echo "=== format"
bash scripts/check-format.sh
echo "=== lint"
bash scripts/lint.sh
for preset in native x86 win32; do
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== $preset: test"
    ctest --preset "$preset" -j "$jobs"
done
# The tool once more without sanitizers: its test under a memory limit cannot run under
# AddressSanitizer, which reserves more address space than any such limit allows.
echo "=== native-release: the tool's tests"
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$jobs" --target test_tools
ctest --preset native-release-tools -j "$jobs"
# The release zip, packed twice with the DLL linked anew a few seconds later: the same bytes.
echo "=== release zip: packed twice, the same bytes"
bash scripts/make-dist.sh >/dev/null
first=$(cat dist/SHA256SUMS)
sleep 2
rm -f build/dist-win32/boxReduce.dll
packed=$(bash scripts/make-dist.sh)
echo "$packed"
if [ "$(cat dist/SHA256SUMS)" != "$first" ]; then
    echo "test-all: the second zip or DLL differs from the first:" >&2
    echo "$first" >&2
    exit 1
fi
# What dist/ publishes checks itself: SHA256SUMS names only files that lie beside it.
(cd dist && sha256sum --quiet -c SHA256SUMS)
# The layout that drops into a plug-in folder: the DLL at the root, its documents in a folder
# named after it; and a name that tells a build between releases (its commit) from a release.
zip_path=$(tail -n 1 <<<"$packed")
version=$(sed -n 's/^BOXREDUCE_VERSION:INTERNAL=//p' build/dist-win32/CMakeCache.txt)
commit=$(git rev-parse HEAD | cut -c1-12)
expected_name=boxReduce-$version-win32.zip
[[ $version != *-dev ]] || expected_name=boxReduce-$version-$commit-win32.zip
listing=$(zip -sf "$zip_path" | sed -n 's/^  //p')
if [ "$zip_path" != "dist/$expected_name" ] ||
    [ "$listing" != "$(printf '%s\n' boxReduce.dll boxReduce/README.md boxReduce/CHANGELOG.md boxReduce/LICENSE)" ]; then
    echo "test-all: expected dist/$expected_name holding boxReduce.dll and boxReduce/{README.md,CHANGELOG.md,LICENSE};" >&2
    echo "got $zip_path holding: $listing" >&2
    exit 1
fi
# A short run of both fuzz drivers from their seeds, the same inputs each time (about a
# minute: half the reducer driver's inputs are reductions of millions of pixels next to a
# threshold); scripts/fuzz.sh SECONDS runs longer.
echo "=== fuzz: 1000 inputs per driver"
BOXREDUCE_FUZZ_SEED=1 BOXREDUCE_FUZZ_RUNS=1000 bash scripts/fuzz.sh 300
echo "=== every configuration built and every test passed"
