// kernel_test.cpp - known destination pixels from every kernel, shared memory, wide sums and the one allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reducer/reducer.h"
#include "tests/reducer/allocation_hook.h"
#include "tests/reducer/test_images.h"

namespace {

const KernelChoice allKernels[] = {KernelChoice::reference, KernelChoice::fast,
                                   KernelChoice::fastWide, KernelChoice::automatic};

const char* kernelName(KernelChoice k) {
    switch (k) {
    case KernelChoice::reference: return "reference";
    case KernelChoice::fast: return "fast";
    case KernelChoice::fastWide: return "fast, 64-bit sums";
    case KernelChoice::automatic: return "automatic";
    }
    return "?";
}

// What the destination holds before the call; pixels the call must not write keep it.
const Pixel old = {0xde, 0xad, 0xbe, 0xef};

Pixel grey(std::uint8_t v) { return {v, v, v, 255}; }

using SourceFn = std::function<Pixel(std::int32_t x, std::int32_t y)>;

struct PixelCase {
    const char* name;
    std::int32_t srcWidth, srcHeight;
    SourceFn source;
    double dleft, dtop, dwidth, dheight;
    std::int32_t sleft, stop, swidth, sheight;
    std::int32_t dstWidth, dstHeight;
    std::vector<Pixel> expected;  // the whole destination, row by row
};

Pixel uniform128(std::int32_t, std::int32_t) { return {128, 128, 128, 255}; }

const PixelCase pixelCases[] = {
    {"4x4 greys into 2x2", 4, 4,
     [](std::int32_t x, std::int32_t y) { return grey(static_cast<std::uint8_t>(64 * x + 16 * y)); },
     0.0, 0.0, 2.0, 2.0, 0, 0, 4, 4, 2, 2, {grey(40), grey(168), grey(72), grey(200)}},
    {"colour counts without regard to alpha", 2, 2,
     [](std::int32_t x, std::int32_t) { return x == 0 ? Pixel{255, 0, 0, 255} : Pixel{0, 0, 255, 0}; },
     0.0, 0.0, 1.0, 1.0, 0, 0, 2, 2, 1, 1, {{127, 0, 127, 127}}},
    {"40 blue steps into 2", 40, 1,
     [](std::int32_t x, std::int32_t) { return Pixel{static_cast<std::uint8_t>(6 * x), 0, 0, 255}; },
     0.0, 0.0, 2.0, 1.0, 0, 0, 40, 1, 2, 1, {{57, 0, 0, 255}, {177, 0, 0, 255}}},
    {"16x16 white stays exact", 16, 16, [](std::int32_t, std::int32_t) { return Pixel{255, 255, 255, 255}; },
     0.0, 0.0, 1.0, 1.0, 0, 0, 16, 16, 1, 1, {{255, 255, 255, 255}}},
    {"quarter-pixel origin: colour kept at the start, scaled at the end", 4, 1, uniform128, 0.25,
     0.0, 2.0, 1.0, 0, 0, 4, 1, 4, 1,
     {{128, 128, 128, 191}, {128, 128, 128, 255}, {32, 32, 32, 63}, old}},
    {"the same from 3 source pixels", 3, 1, uniform128, 0.25, 0.0, 2.0, 1.0, 0, 0, 3, 1, 4, 1,
     {{128, 128, 128, 191}, {128, 128, 128, 255}, {32, 32, 32, 63}, old}},
    {"a stretch of 1.5 source pixels before the rectangle", 8, 1, uniform128, 0.375, 0.0, 2.0,
     1.0, 0, 0, 8, 1, 4, 1, {{96, 96, 96, 159}, {128, 128, 128, 255}, {48, 48, 48, 95}, old}},
    {"half-pixel origin on both axes", 4, 4, [](std::int32_t, std::int32_t) { return Pixel{96, 64, 32, 255}; },
     0.5, 0.5, 2.0, 2.0, 0, 0, 4, 4, 4, 4,
     {{24, 16, 8, 63}, {48, 32, 16, 127}, {24, 16, 8, 63}, old,
      {48, 32, 16, 127}, {96, 64, 32, 255}, {48, 32, 16, 127}, old,
      {24, 16, 8, 63}, {48, 32, 16, 127}, {24, 16, 8, 63}, old,
      old, old, old, old}},
    {"5 into 2.5", 5, 1, uniform128, 0.0, 0.0, 2.5, 1.0, 0, 0, 5, 1, 3, 1,
     {{128, 128, 128, 255}, {128, 128, 128, 255}, {64, 64, 64, 127}}},
    {"only one pixel inside the destination", 4, 4,
     [](std::int32_t x, std::int32_t y) { return Pixel{static_cast<std::uint8_t>(16 * (x + 4 * y)), 0, 0, 255}; },
     -1.0, 2.0, 2.0, 2.0, 0, 0, 4, 4, 3, 3,
     {old, old, old, old, old, old, {72, 0, 0, 255}, old, old}},
    {"same size at whole positions copies exactly", 3, 2,
     [](std::int32_t x, std::int32_t y) {
         return Pixel{static_cast<std::uint8_t>(1 + x), static_cast<std::uint8_t>(50 + y),
                      static_cast<std::uint8_t>(200 + x + y), static_cast<std::uint8_t>(x * 100 + y)};
     },
     1.0, 1.0, 3.0, 2.0, 0, 0, 3, 2, 5, 3,
     {old, old, old, old, old,
      old, {1, 50, 200, 0}, {2, 50, 201, 100}, {3, 50, 202, 200}, old,
      old, {1, 51, 201, 1}, {2, 51, 202, 101}, {3, 51, 203, 201}, old}},
    {"a single row", 6, 2, [](std::int32_t x, std::int32_t) { return grey(static_cast<std::uint8_t>(10 * x)); },
     0.0, 0.0, 3.0, 1.0, 0, 0, 6, 1, 3, 2, {grey(5), grey(25), grey(45), old, old, old}},
    {"a single column", 2, 6, [](std::int32_t, std::int32_t y) { return grey(static_cast<std::uint8_t>(10 * y)); },
     0.0, 0.0, 1.0, 3.0, 0, 0, 1, 6, 2, 3, {grey(5), old, grey(25), old, grey(45), old}},
    // A pixel both leading and trailing in its span is read once, with both weights.
    {"shared pixel read once: alpha 127, colour kept", 3, 1, uniform128, 0.5, 0.0, 2.0, 1.0, 0, 0,
     3, 1, 3, 1, {{128, 128, 128, 127}, {128, 128, 128, 255}, {64, 64, 64, 127}}},
    {"shared pixel read once: enlargement keeps the colour", 4, 1, uniform128, 0.0, 0.0, 4.5,
     1.0, 0, 0, 4, 1, 5, 1,
     {{128, 128, 128, 255}, {128, 128, 128, 255}, {128, 128, 128, 255}, {128, 128, 128, 255},
      {64, 64, 64, 128}}},
    // Beyond the 32-bit limit of the sums.
    {"17x17 white stays white", 17, 17, [](std::int32_t, std::int32_t) { return Pixel{255, 255, 255, 255}; },
     0.0, 0.0, 1.0, 1.0, 0, 0, 17, 17, 1, 1, {{255, 255, 255, 255}}},
    {"256x256 white stays white", 256, 256, [](std::int32_t, std::int32_t) { return Pixel{255, 255, 255, 255}; },
     0.0, 0.0, 1.0, 1.0, 0, 0, 256, 256, 1, 1, {{255, 255, 255, 255}}},
};

void fillSource(TestImage& image, const SourceFn& source) {
    for (std::int32_t y = 0; y < image.height(); ++y)
        for (std::int32_t x = 0; x < image.width(); ++x) image.set(x, y, source(x, y));
}

TestImage expectedImage(const PixelCase& c) {
    TestImage image(c.dstWidth, c.dstHeight);
    for (std::int32_t y = 0; y < c.dstHeight; ++y)
        for (std::int32_t x = 0; x < c.dstWidth; ++x)
            image.set(x, y, c.expected[static_cast<std::size_t>(y * c.dstWidth + x)]);
    return image;
}

TEST(ReduceArea, KnownPixelsFromEveryKernel) {
    for (const PixelCase& c : pixelCases) {
        ASSERT_EQ(c.expected.size(), static_cast<std::size_t>(c.dstWidth * c.dstHeight)) << c.name;
        const TestImage expected = expectedImage(c);
        for (KernelChoice kernel : allKernels) {
            for (RowOrder order : {RowOrder::topDown, RowOrder::bottomUp}) {
                SCOPED_TRACE(std::string(c.name) + ", " + kernelName(kernel) +
                             (order == RowOrder::bottomUp ? ", bottom-up source" : ""));
                TestImage src(c.srcWidth, c.srcHeight, order);
                fillSource(src, c.source);
                TestImage dst(c.dstWidth, c.dstHeight, RowOrder::topDown, 4);
                dst.fill(old);
                ReduceJob job = makeJob(c.dleft, c.dtop, c.dwidth, c.dheight, src, c.sleft,
                                        c.stop, c.swidth, c.sheight, dst);
                ASSERT_TRUE(clipJob(job));
                EXPECT_TRUE(reduceAreaWith(job, kernel));
                EXPECT_EQ(gridText(dst), gridText(expected));
                EXPECT_TRUE(dst.guardsIntact());
            }
        }
    }
}

TEST(ReduceArea, LastSpanAtTheSourceEndReadsNothing) {
    // 59 columns into 27.000000000000004: the last span starts exactly at column 59,
    // one past the source, which lies in a block of exactly its size.
    for (KernelChoice kernel : allKernels) {
        SCOPED_TRACE(kernelName(kernel));
        TestImage src(59, 1);
        src.fill({128, 128, 128, 255});
        TestImage dst(28, 1);
        dst.fill(old);
        ReduceJob job = makeJob(0.0, 0.0, 27.000000000000004, 1.0, src, 0, 0, 59, 1, dst);
        ASSERT_TRUE(clipJob(job));
        EXPECT_TRUE(reduceAreaWith(job, kernel));
        for (std::int32_t x = 0; x < 27; ++x) EXPECT_EQ(pixelText(dst.get(x, 0)), "808080ff") << x;
        EXPECT_EQ(pixelText(dst.get(27, 0)), "00000000");
    }
}

TEST(ReduceArea, RatioJustBelow2To23StillReduces) {
    // 8388607 columns into one: a span total of 2^31 - 256, which 32 bits still hold.
    TestImage src(8388607, 1);
    src.fill({255, 255, 255, 255});
    for (KernelChoice kernel : allKernels) {
        SCOPED_TRACE(kernelName(kernel));
        TestImage dst(1, 1);
        dst.fill(old);
        ReduceJob job = makeJob(0.0, 0.0, 1.0, 1.0, src, 0, 0, 8388607, 1, dst);
        ASSERT_TRUE(clipJob(job));
        EXPECT_TRUE(reduceAreaWith(job, kernel));
        EXPECT_EQ(pixelText(dst.get(0, 0)), "ffffffff");
    }
}

TEST(ReduceArea, SameMemoryReadsEarlierResults) {
    // Blue 10, 20, 30, 40 reduced into 2.0 at dleft 2.0 of the same row: pixel 2
    // becomes 15, then pixel 3 averages that new 15 with 40.
    for (KernelChoice kernel : allKernels) {
        SCOPED_TRACE(kernelName(kernel));
        TestImage image(4, 1);
        for (std::int32_t x = 0; x < 4; ++x)
            image.set(x, 0, {static_cast<std::uint8_t>(10 * (x + 1)), 0, 0, 255});
        ReduceJob job = makeJob(2.0, 0.0, 2.0, 1.0, image, 0, 0, 4, 1, image);
        ASSERT_TRUE(clipJob(job));
        EXPECT_TRUE(reduceAreaWith(job, kernel));
        EXPECT_EQ(image.get(2, 0)[0], 15);
        EXPECT_EQ(image.get(3, 0)[0], 27);
        EXPECT_EQ(image.get(0, 0)[0], 10);
        EXPECT_EQ(image.get(1, 0)[0], 20);
    }
}

// Varied pixels for long runs and wide footprints.
Pixel hashed(std::int32_t x, std::int32_t y) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
            static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 24)};
}

TEST(ReduceArea, KernelsAgreeOnLongRunsAndWideFootprints) {
    struct Case {
        const char* name;
        std::int32_t width, height;
        double dleft, dtop, dwidth, dheight;
        std::int32_t dstWidth, dstHeight;
    } cases[] = {
        {"1100 columns into one: runs longer than 514 pixels", 1100, 3, 0.0, 0.0, 1.0, 1.0, 1, 1},
        {"1100 columns into 1.7 at 0.6", 1100, 2, 0.6, 0.0, 1.7, 1.0, 3, 1},
        {"600x600 into 2.5x1.5 at fractions", 600, 600, 0.25, 0.75, 2.5, 1.5, 3, 3},
        {"16x16 footprints at the limit", 64, 64, 0.0, 0.0, 4.0, 4.0, 4, 4},
        {"17x16 footprints just past it", 68, 64, 0.0, 0.0, 4.0, 4.0, 4, 4},
        {"17000 rows into one: rows gathered in chunks", 3, 17000, 0.0, 0.0, 1.0, 1.0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage src(c.width, c.height);
        fillSource(src, hashed);
        TestImage reference(c.dstWidth, c.dstHeight);
        reference.fill(old);
        ReduceJob job = makeJob(c.dleft, c.dtop, c.dwidth, c.dheight, src, 0, 0, c.width,
                                c.height, reference);
        ASSERT_TRUE(clipJob(job));
        EXPECT_TRUE(reduceAreaReference(job));
        for (KernelChoice kernel : {KernelChoice::fast, KernelChoice::fastWide}) {
            TestImage dst(c.dstWidth, c.dstHeight);
            dst.fill(old);
            ReduceJob other = job;
            other.dstImage = dst.view();
            EXPECT_TRUE(reduceAreaWith(other, kernel));
            EXPECT_EQ(gridText(dst), gridText(reference)) << kernelName(kernel);
        }
    }
}

TEST(ReduceArea, OneAllocationSizedByColumnsAndRows) {
    TestImage src(9, 7);
    fillSource(src, hashed);
    TestImage dst(5, 4);
    dst.fill(old);
    ReduceJob job = makeJob(0.5, 0.0, 4.0, 3.5, src, 0, 0, 9, 7, dst);
    ASSERT_TRUE(clipJob(job));
    for (KernelChoice kernel : allKernels) {
        allocationHook::Watch watch;
        EXPECT_TRUE(reduceAreaWith(job, kernel));
        EXPECT_EQ(watch.count(), 1) << kernelName(kernel);
        EXPECT_EQ(watch.lastSize(), (5u + 4u) * sizeof(AxisSpan)) << kernelName(kernel);
    }
}

TEST(ReduceArea, FailedAllocationWritesNothing) {
    TestImage src(9, 7);
    fillSource(src, hashed);
    for (KernelChoice kernel : allKernels) {
        TestImage dst(5, 4, RowOrder::topDown, 4);
        dst.fill(old);
        const std::vector<std::uint8_t> before = dst.bytes();
        ReduceJob job = makeJob(0.5, 0.0, 4.0, 3.5, src, 0, 0, 9, 7, dst);
        ASSERT_TRUE(clipJob(job));
        allocationHook::Watch watch;
        watch.failNext();
        EXPECT_FALSE(reduceAreaWith(job, kernel));
        EXPECT_EQ(watch.count(), 1);
        EXPECT_TRUE(dst.bytes() == before) << kernelName(kernel);
    }
}

TEST(Accumulate, AddsWeightedChannelsAndSkipsEmptyRegions) {
    TestImage image(3, 2);
    image.set(0, 0, {1, 2, 3, 4});
    image.set(1, 0, {10, 20, 30, 40});
    image.set(2, 0, {100, 0, 0, 200});
    image.set(0, 1, {5, 6, 7, 8});
    image.set(1, 1, {50, 60, 70, 80});
    image.set(2, 1, {0, 0, 1, 255});
    const LayerImage v = image.view();

    ChannelSums row = {0, 0, 0, 0};
    accumulateRow(row, v.buffer, 2, 3, 5);
    EXPECT_EQ(row.blue, 33u);
    EXPECT_EQ(row.green, 66u);
    EXPECT_EQ(row.red, 99u);
    EXPECT_EQ(row.alpha, 220u);
    accumulateRow(row, v.buffer, 0, 3, 5);
    accumulateRow(row, v.buffer, -1, 3, 5);
    EXPECT_EQ(row.blue, 33u);

    ChannelSums column = {0, 0, 0, 0};
    accumulateColumn(column, v.buffer + 4, 2, 2, 1, v.pitch);
    EXPECT_EQ(column.blue, 120u);
    EXPECT_EQ(column.alpha, 120u);
    accumulateColumn(column, v.buffer + 4, 2, 2, 0, v.pitch);  // alpha weight 0: nothing
    EXPECT_EQ(column.blue, 120u);

    ChannelSums64 block = {0, 0, 0, 0};
    accumulateBlock(block, v.buffer + 4, 2, 2, 65536, v.pitch);
    EXPECT_EQ(block.blue, 160u * 65536u);
    EXPECT_EQ(block.red, 101u * 65536u);
    EXPECT_EQ(block.alpha, 575u * 65536u);
    accumulateBlock(block, v.buffer, 2, 2, 0, v.pitch);
    accumulateBlock(block, v.buffer, 0, 2, 1, v.pitch);
    accumulateBlock(block, v.buffer, 2, 0, 1, v.pitch);
    EXPECT_EQ(block.blue, 160u * 65536u);
}

}  // namespace
