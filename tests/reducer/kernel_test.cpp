// kernel_test.cpp - known destination pixels from every kernel, shared memory, wide sums and the one allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reducer/reducer.h"
#include "tests/reducer/allocation_hook.h"
#include "tests/reducer/test_images.h"
#include "tests/known_reductions.h"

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

using SourceFn = std::function<Pixel(std::int32_t x, std::int32_t y)>;

void fillSource(TestImage& image, const SourceFn& source) {
    for (std::int32_t y = 0; y < image.height(); ++y)
        for (std::int32_t x = 0; x < image.width(); ++x) image.set(x, y, source(x, y));
}

Pixel pixelOf(std::uint32_t word) {
    return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

TestImage pictureOf(std::int32_t width, std::int32_t height, const std::vector<std::uint32_t>& words,
                    RowOrder order = RowOrder::topDown, std::int32_t guardBytes = 0) {
    TestImage image(width, height, order, guardBytes);
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            image.set(x, y, pixelOf(words[static_cast<std::size_t>(y * width + x)]));
    return image;
}

TEST(ReduceArea, KnownReductionsFromEveryKernel) {
    using known_reductions::KnownReduction;
    for (const KnownReduction& c : known_reductions::kKnownReductions) {
        ASSERT_EQ(c.expected.size(), static_cast<std::size_t>(c.dstWidth * c.dstHeight)) << c.name;
        const TestImage expected = pictureOf(c.dstWidth, c.dstHeight, c.expected);
        const std::vector<std::uint32_t> source = known_reductions::sourcePicture(c);
        for (KernelChoice kernel : allKernels) {
            for (RowOrder order : {RowOrder::topDown, RowOrder::bottomUp}) {
                SCOPED_TRACE(std::string(c.name) + ", " + kernelName(kernel) +
                             (order == RowOrder::bottomUp ? ", bottom-up source" : ""));
                TestImage src = pictureOf(c.srcWidth, c.srcHeight, source, order, c.sameLayer ? 4 : 0);
                TestImage dst(c.dstWidth, c.dstHeight, RowOrder::topDown, 4);
                dst.fill(pixelOf(known_reductions::kUntouched));
                // One image as source and destination: pixels written earlier are read later.
                TestImage& written = c.sameLayer ? src : dst;
                ReduceJob job = makeJob(c.dleft, c.dtop, c.dwidth, c.dheight, src, c.sleft,
                                        c.stop, c.swidth, c.sheight, written);
                ASSERT_TRUE(clipJob(job));
                EXPECT_TRUE(reduceAreaWith(job, kernel));
                EXPECT_EQ(gridText(written), gridText(expected));
                EXPECT_TRUE(written.guardsIntact());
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
