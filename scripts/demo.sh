#!/usr/bin/env bash
# demo.sh - install what the build needs, build the module and the boxreduce tool, run the demo.
#
#   bash scripts/demo.sh [DIR]
#
# The demo draws a zone plate and a colour test card, reduces them with Layer.boxReduce
# (the real module, loaded into the simulated host) and writes the pictures to DIR,
# by default docs/, where README's pictures live. Each stage prints a line with its time;
# the build prints a line per target it finishes (on a terminal also the file it compiles),
# and its whole output goes to a log.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/docs}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$root"

# What `cmake --preset native-release` needs (the tests and the benchmark are configured
# too, so GoogleTest and Google Benchmark come along); nothing of the 32-bit builds.
packages=(cmake make g++ libgtest-dev libbenchmark-dev libpng-dev libjpeg62-turbo-dev libcli11-dev)
build=build/native-release
log=$build/demo-build.log
started=$SECONDS
stage_started=$SECONDS

stage() {
    stage_started=$SECONDS
    echo "demo: $*"
}
stage_done() {
    echo "demo:   done in $((SECONDS - stage_started)) s"
}

stage "1/4 packages: ${packages[*]} (installed only when missing)"
bash scripts/install-deps.sh "${packages[@]}"
stage_done

stage "2/4 configure $build"
mkdir -p "$build"
if ! cmake --preset native-release >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: configuring failed (output above, also in $log)" >&2
    exit 1
fi
stage_done

stage "3/4 build the module and the boxreduce tool (whole output in $log)"
# Each finished target gets a line; on a terminal, one more line below them shows the file
# being compiled, redrawn as the build goes, so that a first build is never silent.
show_build() {
    local line terminal=false
    [ -t 1 ] && terminal=true
    while IFS= read -r line; do
        case $line in
            *"] Built target "*)
                $terminal && printf '\r\033[K'
                echo "demo:   $line"
                ;;
            "["*"%] Building "*)
                $terminal && printf '\rdemo:   %s, %d s\033[K' "${line%% object *} ${line##*/}" \
                    "$((SECONDS - stage_started))"
                ;;
        esac
    done
    if $terminal; then printf '\r\033[K'; fi
}
if ! cmake --build --preset native-release -j "$(nproc)" --target boxreduce 2>&1 | tee -a "$log" | show_build; then
    tail -n 40 "$log" >&2
    echo "demo: the build failed (the end of its output above, all of it in $log)" >&2
    exit 1
fi
stage_done

stage "4/4 the demo, writing into $out"
"$build/tools/boxreduce/boxreduce" --demo "$out" --time
stage_done

echo "demo: everything in $((SECONDS - started)) s. The one to look at first: $out/zone-plate-compare.png"
echo "      (nearest-neighbour sampling on the left, Layer.boxReduce on the right)."
