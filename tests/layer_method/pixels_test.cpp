// pixels_test.cpp - what script calls of Layer.boxReduce write, over every memory layout of both layers.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/layer_method/module_fixture.h"

namespace layer_method_test {
namespace {

using Pixels = std::vector<std::uint32_t>;
using known_reductions::KnownReduction;

// Where rows lie in memory: the same pictures must come out of every layout, and
// the guard pages on either side of the image catch any stray read or write.
struct Layout {
    const char* name;
    int pitchSign;            // -1: rows run toward lower addresses
    std::int32_t extraBytes;  // padding after each row
    GuardAt guard;
};
const Layout kLayouts[] = {
    {"top-down, guard after the image", 1, 0, GuardAt::end},
    {"top-down, guard before the image", 1, 0, GuardAt::start},
    {"bottom-up, guard after the image", -1, 0, GuardAt::end},
    {"bottom-up, guard before the image", -1, 0, GuardAt::start},
    {"padded rows", 1, 12, GuardAt::end},
};

std::int32_t pitchFor(const Layout& layout, std::int32_t width) {
    return layout.pitchSign * (width * 4 + layout.extraBytes);
}

using PixelTest = LinkedTest;

Arguments argumentsOf(const KnownReduction& c) {
    return {c.dleft, c.dtop, c.dwidth, c.dheight, c.sleft, c.stop, c.swidth, c.sheight};
}

TEST_F(PixelTest, KnownReductionsAsScriptCallsInEveryLayout) {
    for (const Layout& layout : kLayouts) {
        for (const KnownReduction& c : known_reductions::kKnownReductions) {
            SCOPED_TRACE(std::string(c.name) + ", " + layout.name);
            LayerObject* src = host.newLayer(c.srcWidth, c.srcHeight, pitchFor(layout, c.srcWidth), layout.guard,
                                             c.sameLayer ? "layer" : "src");
            const Pixels srcPixels = known_reductions::sourcePicture(c);
            src->setPixels(srcPixels);
            if (c.sameLayer) {
                host.clearLog();
                EXPECT_EQ(boxReduce(src, argumentsOf(c), src), kHostOk);
                expectPixels(src, c.expected);
                // Both forms are fetched for the one layer, the read form first.
                const std::vector<std::string>& log = host.log();
                const auto read = std::find(log.begin(), log.end(), "GetMember layer.mainImageBuffer");
                const auto write = std::find(log.begin(), log.end(), "GetMember layer.mainImageBufferForWrite");
                EXPECT_NE(read, log.end());
                EXPECT_NE(write, log.end());
                EXPECT_LT(read, write);
                continue;
            }
            LayerObject* dst =
                filledLayer(c.dstWidth, c.dstHeight, kUntouched, "dst", pitchFor(layout, c.dstWidth), layout.guard);

            EXPECT_EQ(boxReduce(dst, argumentsOf(c), src), kHostOk);

            expectPixels(dst, c.expected);
            expectPixels(src, srcPixels);
            EXPECT_EQ(src->writeBufferFetches(), 0) << "the source is only read";
        }
    }
    expectBalanced();
}

}  // namespace
}  // namespace layer_method_test
