#!/usr/bin/env bash
# mutants.sh - prove that the reducer tests bite: break the kernel one way at a time and see them fail.
#
#   bash scripts/mutants.sh [NAME-PATTERN]
#
# For each mutant of the list below (those whose name matches the pattern, default all):
# change one line of the kernel as it says, build the reducer tests (build/mutants, the
# native-release configuration without sanitizers), run them, and put the line back. A
# mutant is caught when some test fails or passes its time limit. Prints one line per
# mutant, "NAME: caught" or "NAME: survived", and last "N caught, M survived"; exits 1
# when one survived or could not be applied. Run by hand, not by CI: it builds once per
# mutant (about a minute each on 2 cores). The source files are restored on exit, even
# on Ctrl-C; run it on a clean tree.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

pattern=${1:-}
build=build/mutants

# NAME @@ FILE @@ TEXT @@ REPLACEMENT: TEXT must occur exactly once in FILE.
mutants=(
    # The fault the threshold table was made for.
    "blocks past a lane through the deep line, undone @@ reducer/kernel.cpp @@ step.blockDeep = weight(step.blockRows) > maxBytesPerShortLane; @@ step.blockDeep = weight(step.blockAhead) > maxBytesPerShortLane;"
    # The constants of the table, one step each way.
    "maxBytesPerShortLane + 1 @@ reducer/row_functions.h @@ maxBytesPerShortLane = 0xffffu / 255u; @@ maxBytesPerShortLane = 0xffffu / 255u + 1;"
    "maxBytesPerShortLane - 1 @@ reducer/row_functions.h @@ maxBytesPerShortLane = 0xffffu / 255u; @@ maxBytesPerShortLane = 0xffffu / 255u - 1;"
    "maxNarrowDivisor + 1 @@ reducer/kernel_plan.h @@ maxNarrowDivisor = 0xffffffffu / 255u; @@ maxNarrowDivisor = 0xffffffffu / 255u + 1;"
    "maxNarrowDivisor - 1 @@ reducer/kernel_plan.h @@ maxNarrowDivisor = 0xffffffffu / 255u; @@ maxNarrowDivisor = 0xffffffffu / 255u - 1;"
    "exact run + 1 @@ reducer/kernel.cpp @@ std::min<std::uint64_t>(0xffffffffu / std::max<std::uint64_t>(1, 255 * heaviestRow), INT32_MAX) @@ std::min<std::uint64_t>(0xffffffffu / std::max<std::uint64_t>(1, 255 * heaviestRow) + 1, INT32_MAX)"
    "exact run - 1 @@ reducer/kernel.cpp @@ std::min<std::uint64_t>(0xffffffffu / std::max<std::uint64_t>(1, 255 * heaviestRow), INT32_MAX) @@ std::min<std::uint64_t>(0xffffffffu / std::max<std::uint64_t>(1, 255 * heaviestRow) - 1, INT32_MAX)"
    "tall spans: > to >= @@ reducer/kernel.cpp @@ step.tall = Y.count > tallChunkRows; @@ step.tall = Y.count >= tallChunkRows;"
    "a tall span's last chunk: <= to < @@ reducer/kernel.cpp @@ const bool last = Y.count - k <= tallChunkRows; @@ const bool last = Y.count - k < tallChunkRows;"
    "16-bit rows of a 32-bit block's strip + 1 @@ reducer/simd_driver.inc @@ const auto lane = static_cast<std::int32_t>(maxBytesPerShortLane); @@ const auto lane = static_cast<std::int32_t>(maxBytesPerShortLane) + 1;"
    "halves' rows 2 -> 3 @@ reducer/kernel.cpp @@ down.count == 2 && plan.run.across == 2 @@ down.count == 3 && plan.run.across == 2"
    "halves' width 2 -> 1 @@ reducer/kernel.cpp @@ down.count == 2 && plan.run.across == 2 @@ down.count == 2 && plan.run.across == 1"
    # The plan's path conditions, each comparison flipped.
    "rows ahead deep: > to >= @@ reducer/kernel.cpp @@ step.deep = weight(step.ahead) > maxBytesPerShortLane; @@ step.deep = weight(step.ahead) >= maxBytesPerShortLane;"
    "blocks' rows deep: > to >= @@ reducer/kernel.cpp @@ step.blockDeep = weight(step.blockRows) > maxBytesPerShortLane; @@ step.blockDeep = weight(step.blockRows) >= maxBytesPerShortLane;"
    "blocks in 32 bits: <= to < @@ reducer/kernel.cpp @@ down.plain && pixels <= maxNarrowDivisor @@ down.plain && pixels < maxNarrowDivisor"
    "blocks in registers: > to >= @@ reducer/kernel.cpp @@ down.count > maxRowsInRegisters ? rowsAhead(down.count) : 0 @@ down.count >= maxRowsInRegisters ? rowsAhead(down.count) : 0"
    "blocks' rows ahead of blockRows for blockAhead @@ reducer/kernel.cpp @@ step.blockDeep = weight(step.blockRows) > maxBytesPerShortLane; @@ step.blockDeep = weight(step.blockAhead) >= maxBytesPerShortLane;"
    "wide sums: > to >= @@ reducer/kernel_plan.h @@ return widestColumn * widestRow > maxNarrowDivisor; @@ return widestColumn * widestRow >= maxNarrowDivisor;"
    "16-bit divider: > to >= @@ reducer/quotients.cpp @@ if (divisor == 0 || divisor > maxBytesPerShortLane) return false; @@ if (divisor == 0 || divisor >= maxBytesPerShortLane) return false;"
    "linked columns: == to != axisScale @@ reducer/span_terms.cpp @@ c.follows = std::uint32_t{c.leadWeights[ch]} + before->trailWeights[ch] == axisScale; @@ c.follows = std::uint32_t{c.leadWeights[ch]} + before->trailWeights[ch] != axisScale;"
    "linked columns: meeting for sharing @@ reducer/span_terms.cpp @@ c.follows = c.whole == before->end; @@ c.follows = c.whole == before->end + 1;"
    "the gather's exact run + 1 @@ reducer/rows_scalar.cpp @@ if (t.end - t.whole > exactRun) { @@ if (t.end - t.whole > exactRun + 1) {"
    # The bodies and the plain tails around them.
    "weighed tails from the rows' first pixel @@ reducer/simd_driver.inc @@ rest.whole = rows.whole + b; @@ rest.whole = rows.whole;"
    "blocks 2 to 4 wide without their partial line @@ reducer/simd_driver.inc @@ return partial != nullptr @@ return false"
    "blocks' body for a count of rows it does not take @@ reducer/kernel.cpp @@ if (rows <= maxRowsAtOnce && f.wholeBlocks16[across][rows] != nullptr) @@ if (rows <= maxRowsAtOnce + 1 && f.wholeBlocks16[across][rows - 1] != nullptr)"
    # The fixed phases: their bounds and the plan's reading of the spans.
    "phases without an exact divider @@ reducer/span_terms.cpp @@ || !makeShortDivider(static_cast<std::uint32_t>(divisor), p.divider)) @@ || (makeShortDivider(static_cast<std::uint32_t>(divisor), p.divider), false))"
    "maxPhasePeriod - 1 @@ reducer/row_functions.h @@ maxPhasePeriod = 8; @@ maxPhasePeriod = 7;"
    "phase windows - 1 @@ reducer/span_terms.cpp @@ if (length < 1 || length > maxPhaseWindow) return false; @@ if (length < 1 || length > maxPhaseWindow - 1) return false;"
    "phases one period past the inner spans @@ reducer/span_terms.cpp @@ phases.end = first + inner / period * period; @@ phases.end = first + (inner / period + 1) * period;"
    "phases' reduced total + 1 @@ reducer/span_terms.cpp @@ phases.total = weight(spans[first].total) / factor; @@ phases.total = weight(spans[first].total) / factor + 1;"
    "narrow phase windows of 3 pixels @@ reducer/span_terms.cpp @@ [](std::int32_t n) { return n <= 2; } @@ [](std::int32_t n) { return n <= 3; }"
    "phases' strip one period wider @@ reducer/simd_driver.inc @@ const std::int32_t perStrip = (stripPixels - c.reach) / c.advance + 1; @@ const std::int32_t perStrip = (stripPixels - c.reach) / c.advance + 2;"
    "AVX2's blocks 3 wide by its own strips @@ reducer/kernel.cpp @@ if (set == InstructionSet::avx2 && across == 3) set = InstructionSet::sse2; @@ if (set == InstructionSet::avx2 && across == 9) set = InstructionSet::sse2;"
)
# Left out, because no output can tell them from the kernel as it is, or the build refuses them:
# - maxReciprocalSum +-1 and its < flipped to <=: a heaviest sum is 255 times a product
#   of weights, so 2^48 itself is never one, and at 2^48 - 1 both quotients are exact.
# - maxFloatSum +-1 and its <= flipped to <: shifted sums are multiples of 255, and the
#   nearest two, 262140 and 262395, lie 4 below and 251 above 2^18.
# - maxRowsInRegisters +-1 and stripPixels +-1: they choose how many rows or pixels a loop
#   sums at a time, not whether the sums hold; every choice adds the same bytes and takes
#   the same path (the threshold table still tries both sides of each).
# - tallChunkRows +-1: a round number of rows below what a line's column holds (about
#   65790 with both ends), not a limit; chunks of one row more or less add the same sums.
# - maxRowsAtOnce +-1: the build refuses it; the row tables have a body for each count of
#   whole rows up to it, and the driver asserts that count. The rows a pass adds at once
#   are still tried on both sides by the threshold table.
# - the phases' product bound (divisor > maxBytesPerShortLane) moved either way: no two
#   totals of spans of at most maxPhaseWindow pixels multiply to 257, and makeShortDivider
#   refuses every divisor past it as well.
# - the phases' window bound (spanWeights) + 1: a fifth pixel's weight has no room in the
#   arrays, which hold maxPhaseWindow; the write past them is undefined, and this release
#   build went on as if no phase had been found. The sanitizer build stops at that write.
# - maxPhasePeriod + 1: a period of 9 needs a ratio with a ninth, which no double holds
#   exactly; its spans do not repeat.
# - the gather's exact run compared with >= instead of >: a run of exactRun columns is
#   then added one by one, which gives the same sums.

# The file a mutant changed, as it was: put back after each mutant and on any exit.
changed=
restore() {
    if [ -n "$changed" ]; then
        cp "$build/original" "$changed"
        changed=
    fi
}
trap restore EXIT

mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOXREDUCE_WERROR=OFF >/dev/null
caught=0
survived=0
for line in "${mutants[@]}"; do
    name=${line%% @@ *}
    rest=${line#* @@ }
    file=${rest%% @@ *}
    rest=${rest#* @@ }
    text=${rest%% @@ *}
    replacement=${rest#* @@ }
    if [ -n "$pattern" ] && [[ $name != *"$pattern"* ]]; then continue; fi
    cp "$file" "$build/original"
    changed=$file
    if ! python3 -c '
import sys
path, text, replacement = sys.argv[1:]
source = open(path).read()
if source.count(text) != 1:
    sys.exit(1)
open(path, "w").write(source.replace(text, replacement))
' "$file" "$text" "$replacement"; then
        echo "$name: not applied (its text is not once in $file)"
        survived=$((survived + 1))
    elif ! cmake --build "$build" -j "$(nproc)" --target reducer_test >"$build/last-build.log" 2>&1; then
        echo "$name: not built (see $build/last-build.log)"
        survived=$((survived + 1))
    elif timeout 900 "$build/tests/reducer/reducer_test" --gtest_brief=1 >"$build/last-test.log" 2>&1; then
        echo "$name: survived"
        survived=$((survived + 1))
    else
        echo "$name: caught"
        caught=$((caught + 1))
    fi
    restore
done
echo "$caught caught, $survived survived"
[ "$survived" -eq 0 ]
