#!/usr/bin/env bash
# demo.sh - install what is needed, build the module and the boxreduce tool, run the demo.
#
#   bash scripts/demo.sh [DIR]
#
# The demo draws a zone plate and a colour test card, reduces them with Layer.boxReduce
# (the real module, loaded into the simulated host) and writes the pictures to DIR,
# by default docs/, where README's pictures live.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/docs}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)" --target boxreduce >/dev/null

echo "demo: writing into $out"
build/native-release/tools/boxreduce/boxreduce --demo "$out" --time
echo "demo: done. The one to look at first: $out/zone-plate-compare.png"
echo "      (nearest-neighbour sampling on the left, Layer.boxReduce on the right)."
