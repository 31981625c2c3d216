#!/usr/bin/env bash
# bench.sh - install the benchmark's peer, build native-release and run the reducer benchmark.
#
#   scripts/bench.sh [REPETITIONS] [extra Google Benchmark flags...]
#
# OpenCV (libopencv-dev) is installed here, and only here: it is a peer to measure
# against, which neither the builds of the module nor the tests need. The cases
# run interleaved at random, REPETITIONS times each (default 11); the table at the
# end takes each contender's minimum and its ratio to OpenCV within this one run.
# BOXREDUCE_INSTRUCTIONS=sse2 runs the "best" rows at SSE2 too (the SSE2 rows
# always run).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

repetitions=${1:-11}
shift || true

if ! dpkg-query -W -f='${Status}' libopencv-dev 2>/dev/null | grep -q 'install ok installed'; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    echo "bench: installing libopencv-dev" >&2
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends libopencv-dev
fi

cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)" --target reducer_bench
echo "=== $(date -u '+%Y-%m-%d %H:%M UTC'), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
build/native-release/bench/reducer_bench --benchmark_enable_random_interleaving=true \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=false "$@"
