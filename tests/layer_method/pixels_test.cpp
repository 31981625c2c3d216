// pixels_test.cpp - what script calls of Layer.boxReduce write, over every memory layout of both layers.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/layer_method/module_fixture.h"

namespace layer_method_test {
namespace {

using Pixels = std::vector<std::uint32_t>;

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

struct PixelCase {
    const char* name;
    std::int32_t srcWidth, srcHeight;
    std::function<std::uint32_t(std::int32_t x, std::int32_t y)> source;
    std::int32_t dstWidth, dstHeight;
    Arguments args;
    Pixels expected;  // kUntouched where nothing may be written
};

const std::uint32_t U = kUntouched;

std::uint32_t byteOf(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// clang-format off
const PixelCase kPixelCases[] = {
    {"4x4 greys into 2x2",
     4, 4, [](std::int32_t x, std::int32_t y) { return grey(byteOf(64 * x + 16 * y)); },
     2, 2, {0.0, 0.0, 2.0, 2.0, 0, 0, 4, 4},
     {grey(40), grey(168),
      grey(72), grey(200)}},
    {"transparent red counts in full",
     2, 2, [](std::int32_t x, std::int32_t) { return x == 0 ? bgra(255, 0, 0, 255) : bgra(0, 0, 255, 0); },
     1, 1, {0.0, 0.0, 1.0, 1.0, 0, 0, 2, 2},
     {bgra(127, 0, 127, 127)}},
    {"quarter-pixel offset scales the edge pixels",
     4, 1, [](std::int32_t, std::int32_t) { return grey(128); },
     4, 1, {0.25, 0.0, 2.0, 1.0, 0, 0, 4, 1},
     {bgra(128, 128, 128, 191), grey(128), bgra(32, 32, 32, 63), U}},
    {"half-pixel offset on both axes",
     4, 4, [](std::int32_t, std::int32_t) { return bgra(96, 64, 32, 255); },
     4, 4, {0.5, 0.5, 2.0, 2.0, 0, 0, 4, 4},
     {bgra(24, 16, 8, 63),  bgra(48, 32, 16, 127), bgra(24, 16, 8, 63),  U,
      bgra(48, 32, 16, 127), bgra(96, 64, 32, 255), bgra(48, 32, 16, 127), U,
      bgra(24, 16, 8, 63),  bgra(48, 32, 16, 127), bgra(24, 16, 8, 63),  U,
      U,                     U,                     U,                     U}},
    {"five columns into two and a half",
     5, 1, [](std::int32_t, std::int32_t) { return grey(128); },
     3, 1, {0.0, 0.0, 2.5, 1.0, 0, 0, 5, 1},
     {grey(128), grey(128), bgra(64, 64, 64, 127)}},
    {"destination reaching past the left and bottom edges",
     4, 4, [](std::int32_t x, std::int32_t y) { return bgra(byteOf(16 * (x + 4 * y)), 0, 0, 255); },
     3, 3, {-1.0, 2.0, 2.0, 2.0, 0, 0, 4, 4},
     {U, U, U,
      U, U, U,
      bgra(72, 0, 0, 255), U, U}},
    {"source reaching past the left edge",
     10, 1, [](std::int32_t x, std::int32_t) { return bgra(byteOf(10 * x), 0, 0, 255); },
     3, 1, {0.0, 0.0, 3.0, 1.0, -2, 0, 6, 1},
     {U, bgra(5, 0, 0, 255), bgra(25, 0, 0, 255)}},
    {"source reaching past the right edge",
     10, 1, [](std::int32_t x, std::int32_t) { return bgra(byteOf(10 * x), 0, 0, 255); },
     3, 1, {0.0, 0.0, 3.0, 1.0, 6, 0, 6, 1},
     {bgra(65, 0, 0, 255), bgra(85, 0, 0, 255), U}},
    {"source reaching past the top and bottom edges",
     1, 4, [](std::int32_t, std::int32_t y) { return bgra(0, byteOf(40 * y), 0, 255); },
     1, 4, {0.0, 0.0, 1.0, 4.0, 0, -2, 1, 8},
     {U, bgra(0, 20, 0, 255), bgra(0, 100, 0, 255), U}},
    {"copy at the same size keeps every byte",
     3, 2, [](std::int32_t x, std::int32_t y) {
         return bgra(byteOf(7 + 50 * x), byteOf(90 + y), byteOf(200 - 30 * x), byteOf(60 * x + 100 * y));
     },
     4, 3, {1.0, 1.0, 3.0, 2.0, 0, 0, 3, 2},
     {U, U,                    U,                     U,
      U, bgra(7, 90, 200, 0),  bgra(57, 90, 170, 60),  bgra(107, 90, 140, 120),
      U, bgra(7, 91, 200, 100), bgra(57, 91, 170, 160), bgra(107, 91, 140, 220)}},
};
// clang-format on

Pixels picture(std::int32_t width, std::int32_t height,
               const std::function<std::uint32_t(std::int32_t, std::int32_t)>& source) {
    Pixels out;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) out.push_back(source(x, y));
    }
    return out;
}

std::int32_t pitchFor(const Layout& layout, std::int32_t width) {
    return layout.pitchSign * (width * 4 + layout.extraBytes);
}

using PixelTest = LinkedTest;

TEST_F(PixelTest, ScriptCallsWriteTheAreaAverageInEveryLayout) {
    for (const Layout& layout : kLayouts) {
        for (const PixelCase& c : kPixelCases) {
            SCOPED_TRACE(std::string(c.name) + ", " + layout.name);
            LayerObject* src = host.newLayer(c.srcWidth, c.srcHeight, pitchFor(layout, c.srcWidth), layout.guard);
            const Pixels srcPixels = picture(c.srcWidth, c.srcHeight, c.source);
            src->setPixels(srcPixels);
            LayerObject* dst =
                filledLayer(c.dstWidth, c.dstHeight, kUntouched, "dst", pitchFor(layout, c.dstWidth), layout.guard);

            EXPECT_EQ(boxReduce(dst, c.args, src), kHostOk);

            expectPixels(dst, c.expected);
            expectPixels(src, srcPixels);
            EXPECT_EQ(src->writeBufferFetches(), 0) << "the source is only read";
        }
    }
    expectBalanced();
}

// Source and destination the same layer with the same memory: a destination pixel
// written earlier is what a later footprint reads.
TEST_F(PixelTest, SameLayerAsSourceAndDestinationReadsItsOwnNewPixels) {
    LayerObject* layer = host.newLayer(6, 1, 0, GuardAt::end, "layer");
    layer->setPixels({bgra(10, 0, 0, 255), bgra(20, 0, 0, 255), bgra(30, 0, 0, 255), bgra(40, 0, 0, 255),
                      bgra(50, 0, 0, 255), bgra(60, 0, 0, 255)});

    EXPECT_EQ(boxReduce(layer, {2.0, 0.0, 2.0, 1.0, 0, 0, 4, 1}, layer), kHostOk);

    expectPixels(layer, {bgra(10, 0, 0, 255), bgra(20, 0, 0, 255), bgra(15, 0, 0, 255), bgra(27, 0, 0, 255),
                         bgra(50, 0, 0, 255), bgra(60, 0, 0, 255)});
    // Both forms are fetched for the one layer, the read form first.
    const std::vector<std::string>& log = host.log();
    const auto read = std::find(log.begin(), log.end(), "GetMember layer.mainImageBuffer");
    const auto write = std::find(log.begin(), log.end(), "GetMember layer.mainImageBufferForWrite");
    ASSERT_NE(read, log.end());
    ASSERT_NE(write, log.end());
    EXPECT_LT(read, write);
    expectBalanced();
}

// A 16x16 white footprint reaches sums of 4278190080, the most 32 bits hold exactly.
TEST_F(PixelTest, SixteenBySixteenWhiteIntoOnePixelStaysWhite) {
    LayerObject* src = filledLayer(16, 16, 0xFFFFFFFFu, "src");
    LayerObject* dst = filledLayer(1, 1, kUntouched, "dst");
    EXPECT_EQ(boxReduce(dst, {0.0, 0.0, 1.0, 1.0, 0, 0, 16, 16}, src), kHostOk);
    expectPixels(dst, {0xFFFFFFFFu});
    expectBalanced();
}

// The guard pages behind every layer of these tests are real: one byte past the
// image, or one before it, ends the process.
TEST(GuardPagesDeathTest, OneByteOutsideAnImageIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto touch = [](GuardAt guard, std::ptrdiff_t offset) {
        Host host;
        host.defineLayerClass();
        LayerObject* layer = host.newLayer(3, 2, 0, guard);
        const volatile std::uint8_t* byte = layer->buffer() + offset;
        std::printf("%d\n", static_cast<int>(*byte));
    };
    EXPECT_DEATH(touch(GuardAt::end, 3 * 2 * 4), "");
    EXPECT_DEATH(touch(GuardAt::start, -1), "");
}

}  // namespace
}  // namespace layer_method_test
