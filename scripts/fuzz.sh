#!/usr/bin/env bash
# fuzz.sh - build the libFuzzer drivers with clang and run each for SECONDS (default 30).
#
#   scripts/fuzz.sh [SECONDS]
#
# Builds build/fuzz (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# coverage from the module's code) and runs reduce_fuzzer and method_fuzzer one
# after the other, each on one job, from the seeds in tools/fuzz/corpus/. New
# inputs go to build/fuzz/corpus/, so a later run goes on from there. Exits
# non-zero when a driver finds a crash, a sanitizer report or a failed check;
# the input that did it is left as build/fuzz/artifacts/<driver>-crash-...
# Replay one: build/fuzz/tools/fuzz/<driver> <file>.
# BOXREDUCE_FUZZ_SEED=N fixes libFuzzer's random seed, and BOXREDUCE_FUZZ_RUNS=N ends
# each driver after N inputs (or SECONDS, whichever comes first), so that a short run
# (as in scripts/test-all.sh) takes the same inputs each time. Half the reducer
# driver's inputs are reductions next to a threshold of the kernel's plan, on sources
# of up to 17 million pixels: a few a second under the sanitizers.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${1:-30}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: scripts/fuzz.sh [SECONDS]" >&2
    exit 2
fi

bash scripts/install-deps.sh
build=build/fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOXREDUCE_FUZZ=ON -DBOXREDUCE_TESTS=OFF \
    -DBOXREDUCE_SANITIZE=ON -DBOXREDUCE_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target reduce_fuzzer method_fuzzer

# Symbolised stacks in a report, also where only the versioned symbolizer is installed.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && ! command -v llvm-symbolizer >/dev/null &&
    [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
    export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

status=0
for driver in reduce method; do
    name=${driver}_fuzzer
    corpus=$build/corpus/$driver
    log=$build/$name.log
    mkdir -p "$corpus" "$build/artifacts"
    echo "=== $name: $seconds s"
    if "$build/tools/fuzz/$name" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
        ${BOXREDUCE_FUZZ_SEED:+-seed="$BOXREDUCE_FUZZ_SEED"} ${BOXREDUCE_FUZZ_RUNS:+-runs="$BOXREDUCE_FUZZ_RUNS"} \
        -artifact_prefix="$build/artifacts/$name-" "$corpus" "tools/fuzz/corpus/$driver" >"$log" 2>&1; then
        # The last status line: coverage, features, corpus, executions per second.
        grep -E '^#[0-9]+' "$log" | tail -n 1
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log"
    else
        status=1
        echo "$name FAILED; its report (full log: $log):" >&2
        grep -v '^"' "$log" | tail -n 60 >&2
    fi
done
exit $status
