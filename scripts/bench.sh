#!/usr/bin/env bash
# bench.sh - build native-release, run the reducer benchmark, and make its tables and picture.
#
#   scripts/bench.sh [REPETITIONS] [extra Google Benchmark flags...]
#
# On a fresh Debian machine it first installs what the native-release build needs, then the
# benchmark's peers (OpenCV, libyuv) and matplotlib for the picture: peers to measure
# against, which neither the module nor its tests need, so they are installed here and only
# here, and the benchmark leaves out whichever is missing. Idempotent: when every package is
# present it only checks.
#
# Every case runs interleaved at random with the others, REPETITIONS times (default 11), each
# repetition for at least 0.2 s (--benchmark_min_time=SECONDS overrides). The results, in
# build/native-release/bench/:
#   results.json   every run (Google Benchmark's JSON)
#   table.md       the markdown tables: minimum of each contender, ratios within this run
#   ratios.png     time as a multiple of the read-once sum against the ratio, one panel per source
#                  (8192x8192 from memory, 1024x1024 in the cache)
# A run of every case (no --benchmark_filter) is the figure of record: it also copies the
# picture to docs/reducer-bench.png and writes the tables into docs/performance.md between
# the bench-table markers. BOXREDUCE_INSTRUCTIONS=sse2 leaves out the rows at the best
# instruction set (the SSE2 rows always run).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

repetitions=11
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
    repetitions=$1
    shift
fi

# What `cmake --preset native-release` needs with the tests on (GoogleTest, libpng,
# libjpeg-turbo, CLI11, Google Benchmark), then the optional peers.
bash scripts/install-deps.sh cmake make g++ libgtest-dev libbenchmark-dev libpng-dev libjpeg62-turbo-dev libcli11-dev
bash scripts/install-deps.sh libopencv-dev libyuv-dev python3-matplotlib ||
    echo "bench: could not install the benchmark's peers; the benchmark leaves out what is missing" >&2

cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)" --target reducer_bench

out=build/native-release/bench
filtered=false
for argument in "$@"; do
    [[ $argument == --benchmark_filter=* ]] && filtered=true
done
started=$(date -u '+%Y-%m-%d %H:%M UTC')
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
echo "=== $started, $cpu, $(nproc) cores"
"$out/reducer_bench" --benchmark_enable_random_interleaving=true --benchmark_repetitions="$repetitions" \
    --benchmark_min_time=0.2 --benchmark_out="$out/results.json" --benchmark_out_format=json \
    --table_out="$out/table.md.part" "$@"
commit=$(git rev-parse --short HEAD 2>/dev/null || echo "an unknown commit")
[ -z "$(git status --porcelain -- reducer bench 2>/dev/null)" ] || commit="$commit with local changes"
{
    echo "One run of $commit on $started, $cpu ($(nproc) cores): every case interleaved at random"
    echo "with the others $repetitions times (\`bash scripts/bench.sh $repetitions\`), the minimum of each."
    cat "$out/table.md.part"
} >"$out/table.md"
rm -f "$out/table.md.part"
echo "bench: tables in $out/table.md, every run in $out/results.json"

# The picture, by the first python3 that has matplotlib (Debian's, when another comes first).
picture=""
rm -f "$out/ratios.png"
for python in python3 /usr/bin/python3; do
    if command -v "$python" >/dev/null && "$python" -c 'import matplotlib' 2>/dev/null; then
        "$python" scripts/plot-bench.py "$out/results.json" "$out/ratios.png" || true
        break
    fi
done
if [ -f "$out/ratios.png" ]; then
    picture="$out/ratios.png"
else
    echo "bench: no picture (it needs python3-matplotlib and the 8192x8192 cases)" >&2
fi

if [ "$filtered" = false ]; then
    [ -z "$picture" ] || cp "$picture" docs/reducer-bench.png
    awk -v block="$out/table.md" '
        /<!-- bench-table:end -->/ { skip = 0 }
        !skip { print }
        /<!-- bench-table:begin -->/ { while ((getline line < block) > 0) print line; skip = 1 }
    ' docs/performance.md >"$out/performance.md.new"
    mv "$out/performance.md.new" docs/performance.md
    echo "bench: docs/performance.md's tables${picture:+ and docs/reducer-bench.png} now show this run"
fi
