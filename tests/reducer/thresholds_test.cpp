// thresholds_test.cpp - no fast path may change a pixel: every threshold of the plan tried on both sides against the walk.
//
// The heaviest source (every byte 255) makes every sum the largest its footprint can
// reach, so a path taken one step past what its sums hold wraps a white pixel into
// another value; an opaque source of hashed colours catches a wrong column or row.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "reducer/kernel_plan.h"
#include "reducer/reducer.h"
#include "tests/reducer/reduce_checks.h"
#include "tests/reducer/test_images.h"
#include "tests/reducer/thresholds.h"

namespace {

using reduceChecks::KernelRun;
using thresholds::CheapSource;
using thresholds::Geometry;
using thresholds::SourceKind;

const std::vector<KernelRun> allKernels = reduceChecks::kernelRuns();
const Pixel old = {0xde, 0xad, 0xbe, 0xef};

const char* sourceName(SourceKind kind) { return kind == SourceKind::white ? "white" : "opaque random"; }

struct Outcome {
    std::vector<std::uint8_t> bytes;  // the destination's block, guards included
    KernelPath path;
};

Outcome reduceWith(const Geometry& g, const CheapSource& source, const KernelRun& run) {
    TestImage dst(g.dstWidth, g.dstHeight, RowOrder::topDown, 4);
    dst.fill(old);
    ReduceJob job = thresholds::jobOf(g, source.view(), dst.view());
    Outcome outcome;
    EXPECT_TRUE(clipJob(job));
    EXPECT_TRUE(reduceAreaWith(job, run.choice, run.ceiling, &outcome.path));
    EXPECT_TRUE(dst.guardsIntact());
    outcome.bytes = dst.bytes();
    return outcome;
}

// The first pixel in which two destination blocks differ, as text.
std::string firstDifference(const Geometry& g, const std::vector<std::uint8_t>& got,
                            const std::vector<std::uint8_t>& expected) {
    TestImage layout(g.dstWidth, g.dstHeight, RowOrder::topDown, 4);
    for (std::int32_t y = 0; y < g.dstHeight; ++y)
        for (std::int32_t x = 0; x < g.dstWidth; ++x) {
            const std::size_t at = layout.position(x, y);
            const Pixel a = {got[at], got[at + 1], got[at + 2], got[at + 3]};
            const Pixel b = {expected[at], expected[at + 1], expected[at + 2], expected[at + 3]};
            if (a != b)
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): " + pixelText(a) +
                       ", the walk " + pixelText(b);
        }
    return "a guard byte";
}

// Every kernel run of this build against the walk, on one source; each run's path
// checked by pathHolds where given. False on the first difference.
bool everyRunAsTheWalk(const Geometry& g, SourceKind kind, const thresholds::Threshold* entry) {
    const CheapSource source(g.srcWidth, g.srcHeight, kind, static_cast<std::uint32_t>(g.quantity));
    const Outcome expected = reduceWith(g, source, allKernels.front());
    for (std::size_t k = 1; k < allKernels.size(); ++k) {
        const KernelRun& run = allKernels[k];
        const Outcome got = reduceWith(g, source, run);
        const std::string where = thresholds::geometryText(g) + ", " + sourceName(kind) + " source, " + run.name;
        if (got.bytes != expected.bytes) {
            ADD_FAILURE() << where << ": " << firstDifference(g, got.bytes, expected.bytes);
            return false;
        }
        if (entry != nullptr && entry->pathHolds != nullptr && !entry->pathHolds(got.path, run.choice, g.quantity)) {
            ADD_FAILURE() << where << ": not the path its quantity calls for (" << entry->name << ")";
            return false;
        }
    }
    return true;
}

TEST(Thresholds, TallBlocksPastA16BitLaneKeepEveryPixel) {
    // Blocks of 258 to 261 rows once summed their last 4 rows onto 254 to 257 rows ahead
    // in 16-bit lanes: a white layer's mean came out 00000000 to 03030303. Every such
    // height and its neighbours, narrow and wide, on every instruction set.
    std::vector<Geometry> cases;
    for (std::int32_t down = 250; down <= 270; ++down)
        for (const std::int32_t across : {1, 2, 3, 4, 5, 255, 256, 257, 258, 259, 260})
            cases.push_back({across, down, 0.0, 0.0, 1.0, 1.0, 1, 1, down});
    // Mean colours of whole layers, as a script asks for them.
    for (const auto& [width, height] :
         {std::pair{300, 257}, {300, 258}, {300, 259}, {300, 260}, {300, 261}, {300, 262}, {1920, 259}, {4000, 260}})
        cases.push_back({width, height, 0.0, 0.0, 1.0, 1.0, 1, 1, height});
    cases.push_back({2600, 2600, 0.0, 0.0, 10.0, 10.0, 10, 10, 260});
    for (const Geometry& g : cases)
        for (const SourceKind kind : {SourceKind::white, SourceKind::opaqueRandom})
            if (!everyRunAsTheWalk(g, kind, nullptr)) return;
}

TEST(Thresholds, EveryThresholdOnBothSidesAgreesWithTheWalk) {
    // From each threshold of the table, the reductions 2 steps below to 2 above it, on
    // the heaviest and an opaque random source, by every kernel run of this build, byte
    // for byte as the walk, and each run on the path its quantity calls for.
    for (const thresholds::Threshold& entry : thresholds::table()) {
        std::int32_t geometries = 0;
        for (std::int32_t offset = -2; offset <= 2; ++offset)
            for (const Geometry& g : entry.geometries(entry.value, offset)) {
                ++geometries;
                for (const SourceKind kind : {SourceKind::white, SourceKind::opaqueRandom})
                    if (!everyRunAsTheWalk(g, kind, &entry)) return;
            }
        std::printf("%9lld, %3d geometries: %s\n", static_cast<long long>(entry.value), geometries, entry.decidedBy);
    }
}

}  // namespace
