// kernel_test.cpp - known destination pixels from every kernel path, shapes, shared memory, wide sums, quotients and the one allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if defined(__unix__)
#include <sys/mman.h>
#endif

#include "reducer/kernel_plan.h"
#include "reducer/reducer.h"
#include "tests/reducer/allocation_hook.h"
#include "tests/reducer/reduce_checks.h"
#include "tests/reducer/test_images.h"
#include "tests/known_reductions.h"

namespace {

using reduceChecks::KernelRun;
const std::vector<KernelRun> allKernels = reduceChecks::kernelRuns();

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
            image.set(x, y, pixelOf(words[static_cast<std::size_t>(std::ptrdiff_t{y} * width + x)]));
    return image;
}

TEST(ReduceArea, KnownReductionsFromEveryKernel) {
    using known_reductions::KnownReduction;
    for (const KnownReduction& c : known_reductions::kKnownReductions) {
        ASSERT_EQ(c.expected.size(), static_cast<std::size_t>(c.dstWidth * c.dstHeight)) << c.name;
        const TestImage expected = pictureOf(c.dstWidth, c.dstHeight, c.expected);
        const std::vector<std::uint32_t> source = known_reductions::sourcePicture(c);
        for (const KernelRun& kernel : allKernels) {
            for (RowOrder order : {RowOrder::topDown, RowOrder::bottomUp}) {
                SCOPED_TRACE(std::string(c.name) + ", " + kernel.name +
                             (order == RowOrder::bottomUp ? ", bottom-up source" : ""));
                TestImage src = pictureOf(c.srcWidth, c.srcHeight, source, order, c.sameLayer ? 4 : 0);
                TestImage dst(c.dstWidth, c.dstHeight, RowOrder::topDown, 4);
                dst.fill(pixelOf(known_reductions::kUntouched));
                // One image as source and destination: pixels written earlier are read later.
                TestImage& written = c.sameLayer ? src : dst;
                ReduceJob job = makeJob(c.dleft, c.dtop, c.dwidth, c.dheight, src, c.sleft, c.stop, c.swidth,
                                        c.sheight, written);
                ASSERT_TRUE(clipJob(job));
                EXPECT_TRUE(reduceChecks::runKernel(job, kernel));
                EXPECT_EQ(gridText(written), gridText(expected));
                EXPECT_TRUE(written.guardsIntact());
            }
        }
    }
}

TEST(ReduceArea, LastSpanAtTheSourceEndReadsNothing) {
    // 59 columns into 27.000000000000004: the last span starts exactly at column 59,
    // one past the source, which lies in a block of exactly its size.
    for (const KernelRun& kernel : allKernels) {
        SCOPED_TRACE(kernel.name);
        TestImage src(59, 1);
        src.fill({128, 128, 128, 255});
        TestImage dst(28, 1);
        dst.fill(old);
        ReduceJob job = makeJob(0.0, 0.0, 27.000000000000004, 1.0, src, 0, 0, 59, 1, dst);
        ASSERT_TRUE(clipJob(job));
        EXPECT_TRUE(reduceChecks::runKernel(job, kernel));
        for (std::int32_t x = 0; x < 27; ++x) EXPECT_EQ(pixelText(dst.get(x, 0)), "808080ff") << x;
        EXPECT_EQ(pixelText(dst.get(27, 0)), "00000000");
    }
}

TEST(ReduceArea, RatioJustBelow2To23StillReduces) {
    // 8388607 columns into one: a span total of 2^31 - 256, which 32 bits still hold.
    TestImage src(8388607, 1);
    src.fill({255, 255, 255, 255});
    for (const KernelRun& kernel : allKernels) {
        SCOPED_TRACE(kernel.name);
        TestImage dst(1, 1);
        dst.fill(old);
        ReduceJob job = makeJob(0.0, 0.0, 1.0, 1.0, src, 0, 0, 8388607, 1, dst);
        ASSERT_TRUE(clipJob(job));
        EXPECT_TRUE(reduceChecks::runKernel(job, kernel));
        EXPECT_EQ(pixelText(dst.get(0, 0)), "ffffffff");
    }
}

// Varied pixels for long runs and wide footprints.
Pixel hashed(std::int32_t x, std::int32_t y) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16),
            static_cast<std::uint8_t>(h >> 24)};
}

// The reference's bytes against every kernel's. fresh() makes the image the call
// writes, as it was before the call (for one image as source and destination, the
// source too); jobOver(image) the clipped job that writes it. Returns the path each
// kernel took, in the order of allKernels.
std::vector<KernelPath> expectEveryKernelAsTheReference(const std::function<TestImage()>& fresh,
                                                        const std::function<ReduceJob(TestImage&)>& jobOver) {
    TestImage expected = fresh();
    EXPECT_TRUE(reduceAreaReference(jobOver(expected)));
    std::vector<KernelPath> paths;
    for (const KernelRun& kernel : allKernels) {
        TestImage image = fresh();
        KernelPath path;
        EXPECT_TRUE(reduceAreaWith(jobOver(image), kernel.choice, kernel.ceiling, &path)) << kernel.name;
        if (image.width() * image.height() <= 4096) {
            EXPECT_EQ(gridText(image), gridText(expected)) << kernel.name;
        } else {
            EXPECT_TRUE(image.bytes() == expected.bytes()) << kernel.name;
        }
        EXPECT_TRUE(image.guardsIntact()) << kernel.name;
        paths.push_back(path);
    }
    return paths;
}

// The path of a call in a few words, for tables of shapes.
std::string pathText(const KernelPath& p) {
    if (p.walked) return "walk";
    std::string text = p.halves      ? "halves"
                       : p.wholeRows ? "blocks of " + std::to_string(p.across) + (p.blocks32 ? " in 32 bits" : "")
                                     : "weighed";
    if (p.phaseRows)
        text += ", phases " + std::to_string(p.phasePeriodAcross) + "x" + std::to_string(p.phasePeriodDown) +
                " over " + std::to_string(p.phaseColumns) + " columns";
    if (p.wideSums) text += ", wide";
    if (p.floatQuotients) text += ", floats";
    if (p.deepRows) text += ", deep";
    return text;
}

TEST(ReduceArea, SameMemoryReadsEarlierResults) {
    // Blue 10, 20, 30, 40 reduced into 2.0 at dleft 2.0 of the same row: pixel 2
    // becomes 15, then pixel 3 averages that new 15 with 40. A kernel that read the
    // whole row first would write 35.
    for (const KernelRun& kernel : allKernels) {
        SCOPED_TRACE(kernel.name);
        TestImage image(4, 1);
        for (std::int32_t x = 0; x < 4; ++x) image.set(x, 0, {static_cast<std::uint8_t>(10 * (x + 1)), 0, 0, 255});
        ReduceJob job = makeJob(2.0, 0.0, 2.0, 1.0, image, 0, 0, 4, 1, image);
        ASSERT_TRUE(clipJob(job));
        EXPECT_TRUE(reduceChecks::runKernel(job, kernel));
        EXPECT_EQ(image.get(2, 0)[0], 15);
        EXPECT_EQ(image.get(3, 0)[0], 27);
        EXPECT_EQ(image.get(0, 0)[0], 10);
        EXPECT_EQ(image.get(1, 0)[0], 20);
    }
}

TEST(ReduceArea, SameMemoryAgreesWithTheReferenceInEveryShape) {
    // Rows written early are read by later footprints: down, across, by whole and
    // fractional factors, in both row orders. Rectangles of one image whose pixels do
    // not meet, though their rows interleave, take the passes; those that share a
    // pixel, even one, walk.
    const struct Case {
        const char* name;
        double dleft, dtop, dwidth, dheight;
        std::int32_t sleft, stop, swidth, sheight;
        bool walks;
    } cases[] = {
        {"halved into its own lower half", 0.0, 4.0, 8.0, 4.0, 0, 0, 8, 8, true},
        {"by 1.5 into its lower right", 2.0, 2.5, 5.0, 5.0, 0, 0, 8, 8, true},
        {"by thirds onto itself", 0.0, 0.0, 2.0, 2.0, 0, 0, 6, 6, true},
        {"the left half into the right half", 4.0, 0.0, 2.0, 4.0, 0, 0, 4, 8, false},
        {"beside the source's right edge", 4.0, 1.0, 2.0, 2.0, 0, 1, 4, 4, false},
        {"over the source's last column", 3.0, 1.0, 2.0, 2.0, 0, 1, 4, 4, true},
        {"beside the source's left edge", 1.0, 2.0, 2.0, 3.0, 3, 0, 4, 6, false},
        {"over the source's first column", 1.5, 2.0, 2.0, 3.0, 3, 0, 4, 6, true},
        {"below the source's last row", 1.0, 4.0, 3.0, 2.0, 1, 0, 6, 4, false},
        {"over the source's last row", 1.0, 3.0, 3.0, 2.0, 1, 0, 6, 4, true},
        {"above the source's first row", 0.0, 0.0, 4.0, 2.0, 0, 2, 8, 6, false},
        {"over the source's first row", 0.0, 0.5, 4.0, 2.0, 0, 2, 8, 6, true},
    };
    for (const Case& c : cases) {
        for (RowOrder order : {RowOrder::topDown, RowOrder::bottomUp}) {
            SCOPED_TRACE(std::string(c.name) + (order == RowOrder::bottomUp ? ", bottom-up" : ""));
            const std::vector<KernelPath> paths = expectEveryKernelAsTheReference(
                [order] {
                    TestImage image(8, 8, order, 4);
                    fillSource(image, hashed);
                    return image;
                },
                [&c](TestImage& image) {
                    ReduceJob job = makeJob(c.dleft, c.dtop, c.dwidth, c.dheight, image, c.sleft, c.stop, c.swidth,
                                            c.sheight, image);
                    EXPECT_TRUE(clipJob(job));
                    return job;
                });
            for (std::size_t k = 0; k < paths.size(); ++k)
                EXPECT_EQ(paths[k].walked, c.walks || allKernels[k].choice == KernelChoice::reference)
                    << allKernels[k].name;
        }
    }
}

TEST(ReduceArea, EveryShapeAgreesWithTheReference) {
    // Whole factors take specialised paths (2, 3 and 4 pixels across, any other,
    // blocks past 16-bit sums in 32-bit ones); other ratios, long runs and wide footprints take
    // the general one. Odd column counts, clipped ends and offsets included. Each
    // row names the path the plan takes with the row functions (pathText).
    const struct Case {
        const char* name;
        std::int32_t width, height;
        double dleft, dtop, dwidth, dheight;
        std::int32_t dstWidth, dstHeight;
        const char* path;
    } cases[] = {
        {"halves, odd columns", 14, 6, 0.0, 0.0, 7.0, 3.0, 7, 3, "halves, floats"},
        {"halves, 8 columns and a tail of 4 and 1", 26, 4, 0.0, 0.0, 13.0, 2.0, 13, 2, "halves, floats"},
        {"quarters, 8 columns and a tail of 3", 44, 8, 0.0, 0.0, 11.0, 2.0, 11, 2, "blocks of 4, floats"},
        {"thirds", 15, 9, 1.0, 0.0, 5.0, 3.0, 7, 4, "blocks of 3, floats"},
        {"quarters, one row", 20, 4, 0.0, 0.0, 5.0, 1.0, 5, 1, "blocks of 4, floats"},
        {"fifths across, halves down", 25, 8, 0.0, 1.0, 5.0, 4.0, 5, 5, "blocks of 5, floats"},
        {"one column of a whole factor", 3, 9, 0.0, 0.0, 1.0, 3.0, 1, 3, "blocks of 3, floats"},
        {"halves cut by the left edge", 16, 8, -2.0, 0.0, 8.0, 4.0, 5, 4, "halves, floats"},
        {"halves cut by the right and bottom edges", 16, 8, 1.0, 1.0, 8.0, 4.0, 6, 3, "halves, floats"},
        {"17x18 blocks: past 16-bit sums", 51, 36, 0.0, 0.0, 3.0, 2.0, 3, 2, "blocks of 17 in 32 bits, wide"},
        {"32x32 blocks: a power of two", 64, 64, 0.0, 0.0, 2.0, 2.0, 2, 2, "blocks of 32 in 32 bits, wide"},
        {"24x24 blocks cut by the right and bottom edges", 96, 72, 1.0, 1.0, 4.0, 3.0, 4, 3,
         "blocks of 24 in 32 bits, wide"},
        {"20x300 blocks, the rows past a 16-bit lane of sums", 80, 600, 0.0, 0.0, 4.0, 2.0, 4, 2,
         "blocks of 20 in 32 bits, wide, deep"},
        {"600x2 blocks, wider than a strip", 1800, 4, 0.0, 0.0, 3.0, 2.0, 3, 2, "blocks of 600 in 32 bits, wide"},
        {"halves at a fractional origin", 16, 16, 0.5, 0.25, 8.0, 8.0, 9, 9,
         "weighed, phases 1x1 over 7 columns, floats"},
        {"by 1.5", 24, 12, 0.0, 0.0, 16.0, 8.0, 16, 8, "weighed, phases 2x2 over 14 columns, floats"},
        {"by 1.5, a column and a row past whole periods", 25, 14, 0.0, 0.0, 50.0 / 3, 28.0 / 3, 17, 10,
         "weighed, phases 2x2 over 14 columns, floats"},
        {"by 1.25", 40, 20, 0.0, 0.0, 32.0, 16.0, 32, 16, "weighed, phases 4x4 over 28 columns, floats"},
        {"by 1.75", 56, 28, 0.0, 0.0, 32.0, 16.0, 32, 16, "weighed, phases 4x4 over 28 columns, floats"},
        {"by 2.5", 40, 20, 0.0, 0.0, 16.0, 8.0, 16, 8, "weighed, phases 2x2 over 14 columns, floats"},
        {"by 1.5 across, halves down", 24, 16, 0.0, 0.0, 16.0, 8.0, 16, 8,
         "weighed, phases 2x1 over 14 columns, floats"},
        {"by 2.875: past the product a 16-bit lane holds", 46, 46, 0.0, 0.0, 16.0, 16.0, 16, 16, "weighed, floats"},
        {"by 1.5625: no period of 8 or less", 50, 12, 0.0, 0.0, 32.0, 8.0, 32, 8, "weighed, floats"},
        {"by 2.93", 41, 30, 0.0, 0.0, 14.0, 10.2, 14, 11, "weighed"},
        {"enlarged by less than a pixel", 7, 5, 0.25, 0.0, 7.5, 5.5, 8, 6, "weighed"},
        {"1100 columns into one: runs longer than 514 pixels", 1100, 3, 0.0, 0.0, 1.0, 1.0, 1, 1,
         "blocks of 1100 in 32 bits, wide"},
        {"1100 columns into 1.7 at 0.6", 1100, 2, 0.6, 0.0, 1.7, 1.0, 3, 1, "weighed, wide"},
        {"600x600 into 2.5x1.5 at fractions", 600, 600, 0.25, 0.75, 2.5, 1.5, 3, 3,
         "blocks of 240 in 32 bits, wide, deep"},
        {"16x16 footprints at the limit", 64, 64, 0.0, 0.0, 4.0, 4.0, 4, 4, "blocks of 16, floats"},
        {"17x16 footprints just past it", 68, 64, 0.0, 0.0, 4.0, 4.0, 4, 4, "blocks of 17 in 32 bits, wide"},
        {"17000 rows into one", 3, 17000, 0.0, 0.0, 1.0, 1.0, 1, 1, "blocks of 3 in 32 bits, wide, deep"},
        {"17000 rows into one at a quarter pixel down", 3, 17000, 0.0, 0.25, 1.0, 1.0, 1, 2, "weighed, wide, deep"},
        {"600 rows into 1.99: lead and trail rows around the deep line", 5, 600, 0.0, 0.3, 2.0, 1.99, 2, 3,
         "weighed, wide, deep"},
        {"300 rows into 1.5 at fractions", 6, 300, 0.5, 0.25, 3.0, 1.5, 4, 2, "weighed, wide"},
    };
    for (const Case& c : cases) {
        for (RowOrder order : {RowOrder::topDown, RowOrder::bottomUp}) {
            SCOPED_TRACE(std::string(c.name) + (order == RowOrder::bottomUp ? ", bottom-up" : ""));
            TestImage src(c.width, c.height, order, 3);
            fillSource(src, hashed);
            const std::vector<KernelPath> paths = expectEveryKernelAsTheReference(
                [&c] {
                    TestImage dst(c.dstWidth, c.dstHeight, RowOrder::topDown, 4);
                    dst.fill(old);
                    return dst;
                },
                [&](TestImage& dst) {
                    ReduceJob job = makeJob(c.dleft, c.dtop, c.dwidth, c.dheight, src, 0, 0, c.width, c.height, dst);
                    EXPECT_TRUE(clipJob(job));
                    return job;
                });
            for (std::size_t k = 0; k < paths.size(); ++k) {
                if (allKernels[k].choice == KernelChoice::automatic) {
                    EXPECT_EQ(pathText(paths[k]), c.path) << allKernels[k].name;
                }
            }
        }
    }
}

// The body a call's first blocks in 16-bit sums took, in a few words.
std::string bodyText(const KernelPath& p) {
    const char* const sets[] = {"scalar", "sse2", "avx2"};
    std::string text = sets[static_cast<int>(p.blocksSet)];
    text += p.blocksBodyAcross != 0 ? " " + std::to_string(p.blocksBodyAcross) + " wide" : " any width";
    if (p.blocksBodyRows != 0) text += ", " + std::to_string(p.blocksBodyRows) + " rows";
    return text;
}

TEST(KernelPlan, TakesTheNarrowPhaseBodiesWhereEveryWindowReadsTwoPixels) {
    // By 1.5 and 1.25 every column reads two source pixels; by 1.75 and 2.5 some read three.
    // The SIMD sets have bodies of their own for the narrow windows; the plain set has not.
    const struct Case {
        const char* name;
        std::int32_t width, height;
        double dwidth, dheight;
        bool narrow;
    } cases[] = {
        {"by 1.5", 24, 12, 16.0, 8.0, true},
        {"by 1.25", 40, 20, 32.0, 16.0, true},
        {"by 1.75", 56, 28, 32.0, 16.0, false},
        {"by 2.5", 40, 20, 16.0, 8.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage src(c.width, c.height, RowOrder::topDown, 3);
        fillSource(src, hashed);
        for (const KernelRun& kernel : allKernels) {
            if (kernel.choice != KernelChoice::automatic) continue;
            SCOPED_TRACE(kernel.name);
            TestImage dst(static_cast<std::int32_t>(c.dwidth), static_cast<std::int32_t>(c.dheight),
                          RowOrder::topDown, 4);
            ReduceJob job = makeJob(0.0, 0.0, c.dwidth, c.dheight, src, 0, 0, c.width, c.height, dst);
            ASSERT_TRUE(clipJob(job));
            KernelPath path;
            ASSERT_TRUE(reduceAreaWith(job, kernel.choice, kernel.ceiling, &path));
            const InstructionSet set = std::min(kernel.ceiling, bestInstructionSet());
            EXPECT_TRUE(path.phaseRows);
            EXPECT_EQ(path.phaseNarrow, c.narrow && set != InstructionSet::scalar);
        }
    }
}

TEST(KernelPlan, PicksTheBodyOfEachWidthAndCountOnce) {
    // Blocks in 16-bit sums by a body of their own width and count where the set has
    // one, of their width and any count, else the strips of any width. With AVX2, blocks
    // 3 pixels wide take the SSE2 body. Blocks taller than maxRowsInRegisters sum the rows
    // before their last few ahead.
    const struct Case {
        const char* name;
        std::int32_t width, height;
        double dwidth, dheight;
        const char* sse2;
        const char* avx2;
    } cases[] = {
        {"quarters", 44, 8, 11.0, 2.0, "sse2 4 wide, 4 rows", "avx2 4 wide, 4 rows"},
        {"quarters, one row", 20, 4, 5.0, 1.0, "sse2 4 wide, 4 rows", "avx2 4 wide, 4 rows"},
        {"thirds", 15, 9, 5.0, 3.0, "sse2 3 wide, 3 rows", "sse2 3 wide, 3 rows"},
        {"halves across, thirds down", 16, 9, 8.0, 3.0, "sse2 2 wide, 3 rows", "avx2 2 wide"},
        {"fifths across, halves down", 25, 8, 5.0, 4.0, "sse2 5 wide", "avx2 5 wide"},
        {"sevenths", 21, 7, 3.0, 1.0, "sse2 7 wide", "avx2 any width"},
        {"eighths", 24, 8, 3.0, 1.0, "sse2 any width", "avx2 8 wide"},
        {"16x16 blocks, 12 rows ahead", 64, 64, 4.0, 4.0, "sse2 any width", "avx2 any width"},
        {"257x1 blocks", 514, 1, 2.0, 1.0, "sse2 any width", "avx2 any width"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestImage src(c.width, c.height, RowOrder::topDown, 3);
        fillSource(src, hashed);
        const auto dstWidth = static_cast<std::int32_t>(c.dwidth), dstHeight = static_cast<std::int32_t>(c.dheight);
        for (const KernelRun& kernel : allKernels) {
            if (kernel.choice != KernelChoice::automatic) continue;
            SCOPED_TRACE(kernel.name);
            TestImage dst(dstWidth, dstHeight, RowOrder::topDown, 4);
            ReduceJob job = makeJob(0.0, 0.0, c.dwidth, c.dheight, src, 0, 0, c.width, c.height, dst);
            ASSERT_TRUE(clipJob(job));
            KernelPath path;
            ASSERT_TRUE(reduceAreaWith(job, kernel.choice, kernel.ceiling, &path));
            const InstructionSet set = std::min(kernel.ceiling, bestInstructionSet());
            EXPECT_EQ(path.rowSet, set);
            ASSERT_TRUE(path.wholeRows && !path.halves && !path.blocks32);
            EXPECT_EQ(bodyText(path), set == InstructionSet::avx2   ? c.avx2
                                      : set == InstructionSet::sse2 ? c.sse2
                                                                    : "scalar any width");
        }
    }
}

TEST(KernelPlan, ThresholdsHoldAtTheirBoundariesWithTheHeaviestSource) {
    // Each threshold of the plan one step inside and one step outside, on white
    // (all 255) sources whose every sum is the largest its footprint can reach: a
    // threshold one step too long turns a white pixel into another value. Each
    // source lies wholly under its destination, so every pixel stays white.
    const struct Case {
        const char* name;
        std::int32_t width, height;
        double dwidth, dheight;
        std::function<bool(const KernelPath&)> path;
    } cases[] = {
        // 32 rows: a line column holds at most 255 * 32 * 256, and 2056 of them fit 32 bits.
        {"a run of 2056 whole columns, one difference", 2057, 32, 1.0, 1.0,
         [](const KernelPath& p) { return p.wideSums && p.exactRun == 2056; }},
        {"a run of 2057 whole columns, added one by one", 2058, 32, 1.0, 1.0,
         [](const KernelPath& p) { return p.wideSums && p.exactRun == 2056; }},
        // 257 white pixels sum to 65535: 32 bits hold 255 times 256 * 257 * 256, and a
        // 16-bit lane holds 255 * 257. No pair of span totals has the product one past
        // the narrow sums' limit (16843010 = 2 * 5 * 1684301, and totals pass 128):
        // needsWideSums is tried at that product alone, below.
        {"257 pixels across: 32-bit sums, one 16-bit block", 257, 1, 1.0, 1.0,
         [](const KernelPath& p) { return !p.wideSums && p.wholeRows && p.across == 257; }},
        {"258 pixels across: 32-bit blocks", 258, 1, 1.0, 1.0,
         [](const KernelPath& p) { return p.wideSums && p.blocks32 && p.across == 258; }},
        {"129 x 2 pixels: past the 16-bit lanes", 258, 2, 2.0, 1.0,
         [](const KernelPath& p) { return p.wideSums && p.blocks32 && p.across == 129; }},
        // A block of 16843009 white pixels sums to 2^32 - 1 (255 * 16843009), in 257 rows
        // (each source column's rows fill a 16-bit lane) or 65537 (255 such sums and two
        // rows). 16843010 = 10 * 1684301 pixels pass 32 bits.
        {"65537 x 257 pixels: the largest block in 32 bits", 65537, 257, 1.0, 1.0,
         [](const KernelPath& p) { return p.blocks32 && p.across == 65537; }},
        {"257 x 65537 pixels: the largest block in 32 bits", 257, 65537, 1.0, 1.0,
         [](const KernelPath& p) { return p.blocks32 && p.across == 257; }},
        {"1684301 x 10 pixels: one past, 64-bit sums, weighed", 1684301, 10, 1.0, 1.0,
         [](const KernelPath& p) { return p.wideSums && !p.wholeRows; }},
        // A span of 261 whole rows sums 257 of them ahead of the weighed pass.
        {"257 rows ahead in the 16-bit line", 1, 262, 1.0, 1.0,
         [](const KernelPath& p) { return !p.walked && !p.deepRows; }},
        {"258 rows ahead through the deep line", 1, 263, 1.0, 1.0,
         [](const KernelPath& p) { return !p.walked && p.deepRows; }},
        {"2 x 515 rows ahead through the deep line", 3, 1035, 1.0, 1.0,
         [](const KernelPath& p) { return !p.walked && p.deepRows; }},
    };
    for (const Case& c : cases) {
        TestImage src(c.width, c.height);
        src.fill({255, 255, 255, 255});
        const auto dstWidth = static_cast<std::int32_t>(c.dwidth), dstHeight = static_cast<std::int32_t>(c.dheight);
        for (const KernelRun& kernel : allKernels) {
            SCOPED_TRACE(std::string(c.name) + ", " + kernel.name);
            TestImage dst(dstWidth, dstHeight, RowOrder::topDown, 4);
            dst.fill(old);
            ReduceJob job = makeJob(0.0, 0.0, c.dwidth, c.dheight, src, 0, 0, c.width, c.height, dst);
            ASSERT_TRUE(clipJob(job));
            KernelPath path;
            EXPECT_TRUE(reduceAreaWith(job, kernel.choice, kernel.ceiling, &path));
            for (std::int32_t y = 0; y < dstHeight; ++y)
                for (std::int32_t x = 0; x < dstWidth; ++x) EXPECT_EQ(pixelText(dst.get(x, y)), "ffffffff");
            EXPECT_TRUE(dst.guardsIntact());
            if (kernel.choice == KernelChoice::automatic) {
                EXPECT_TRUE(c.path(path));
            }
        }
    }
}

TEST(KernelPlan, NarrowSumsUpToTheirLimitOfTheTotalsProduct) {
    // 255 * 16843009 = 2^32 - 1: the largest product of two span totals whose sums
    // stay in 32 bits.
    const auto wide = [](std::int32_t columnTotal, std::int32_t rowTotal) {
        const AxisSpan column = {0, 0, 0, 0, 0, 0, columnTotal}, row = {0, 0, 0, 0, 0, 0, rowTotal};
        return needsWideSums({&column, 1, &row, 1});
    };
    EXPECT_FALSE(wide(257, 65537));
    EXPECT_TRUE(wide(2, 8421505));
    EXPECT_FALSE(wide(1, 16843009));
    EXPECT_TRUE(wide(16843010, 1));
}

TEST(ReduceArea, OneAllocationSizedByColumnsRowsAndSourceWidth) {
    // The same 5x4 destination area from a small and a tall source: one block of the
    // same size, whatever the source's height; a wider source adds its lines, the walk
    // per pixel needs the tables alone.
    for (const std::int32_t wide : {1, 40}) {
        for (const std::int32_t tall : {1, 40}) {
            TestImage src(9 * wide, 7 * tall);
            fillSource(src, hashed);
            TestImage dst(5, 4);
            dst.fill(old);
            ReduceJob job = makeJob(0.5, 0.0, 4.0, 3.5, src, 0, 0, 9 * wide, 7 * tall, dst);
            ASSERT_TRUE(clipJob(job));
            for (const KernelRun& kernel : allKernels) {
                allocationHook::Watch watch;
                EXPECT_TRUE(reduceChecks::runKernel(job, kernel));
                EXPECT_EQ(watch.count(), 1) << kernel.name;
                const std::int32_t lines = kernel.choice == KernelChoice::reference ? 0 : 9 * wide;
                EXPECT_EQ(watch.lastSize(), kernelStorageBytes(5, 4, lines)) << kernel.name;
            }
        }
    }
    // Linear in columns, rows and line columns, up to the rounding of each part to
    // 16 bytes.
    const auto growth = [](std::int32_t c, std::int32_t r, std::int32_t l) {
        return static_cast<double>(kernelStorageBytes(c, r, l));
    };
    for (const std::int32_t n : {1, 1000, 100000}) {
        EXPECT_NEAR(growth(2 * n + 10, 10, 7) - growth(n + 10, 10, 7), growth(n + 10, 10, 7) - growth(10, 10, 7),
                    64.0);
        EXPECT_NEAR(growth(10, 2 * n + 10, 7) - growth(10, n + 10, 7), growth(10, n + 10, 7) - growth(10, 10, 7),
                    64.0);
        EXPECT_NEAR(growth(10, 10, 2 * n + 10) - growth(10, 10, n + 10), growth(10, 10, n + 10) - growth(10, 10, 10),
                    64.0);
    }
}

TEST(ReduceArea, RefusedBlockFallsBackToTheWalk) {
    // The block with the lines refused, the call takes a block for the tables alone and
    // walks: the same pixels as the reference. Only when that one is refused too is
    // nothing written. The reference asks for the tables' block first.
    TestImage src(9, 7);
    fillSource(src, hashed);
    TestImage expected(5, 4, RowOrder::topDown, 4);
    expected.fill(old);
    ReduceJob reference = makeJob(0.5, 0.0, 4.0, 3.5, src, 0, 0, 9, 7, expected);
    ASSERT_TRUE(clipJob(reference));
    ASSERT_TRUE(reduceAreaReference(reference));
    for (const KernelRun& kernel : allKernels) {
        SCOPED_TRACE(kernel.name);
        const bool walks = kernel.choice == KernelChoice::reference;
        for (const int refused : {1, 2}) {
            TestImage dst(5, 4, RowOrder::topDown, 4);
            dst.fill(old);
            const std::vector<std::uint8_t> before = dst.bytes();
            ReduceJob job = makeJob(0.5, 0.0, 4.0, 3.5, src, 0, 0, 9, 7, dst);
            ASSERT_TRUE(clipJob(job));
            allocationHook::Watch watch;
            watch.failNext(refused);
            KernelPath path;
            const bool drawn = reduceAreaWith(job, kernel.choice, kernel.ceiling, &path);
            const int allocations = watch.count();
            const std::size_t lastSize = watch.lastSize();
            if (walks || refused == 2) {
                EXPECT_FALSE(drawn);
                EXPECT_TRUE(dst.bytes() == before);
                EXPECT_EQ(allocations, walks ? 1 : 2);
            } else {
                EXPECT_TRUE(drawn);
                EXPECT_TRUE(path.walked);
                EXPECT_EQ(allocations, 2);
                EXPECT_EQ(lastSize, kernelStorageBytes(5, 4, 0));
                EXPECT_EQ(gridText(dst), gridText(expected));
                EXPECT_TRUE(dst.guardsIntact());
            }
        }
    }
}

TEST(ReduceArea, AreaTooLargeForAnyBlockFailsWithoutThrowing) {
    // 76,695,844 destination columns and rows need 2,147,483,632 bytes of span tables,
    // and more than 2^31 - 1 with the column terms and lines: a 32-bit build refuses
    // that size before it asks for a block, where an array new would throw, and asks
    // for the tables of the per-pixel walk alone (2^32 - 2 columns and rows: not even
    // those); a 64-bit build asks for the whole, then for the tables alone. Every block
    // is refused here. Either way nothing is written and the call fails. The job is made by hand: the call must
    // fail before it reads a pixel or builds a span.
    TestImage src(1, 1);
    TestImage dst(2, 2, RowOrder::topDown, 4);
    dst.fill(old);
    const std::vector<std::uint8_t> before = dst.bytes();
    const struct { std::int32_t columns, rows; } areas[] = {{76695843, 1}, {1, 76695843}, {INT32_MAX, INT32_MAX}};
    for (const auto& area : areas) {
        for (const KernelRun& kernel : allKernels) {
            SCOPED_TRACE(kernel.name);
            ReduceJob job = makeJob(0.0, 0.0, 1.0, 1.0, src, 0, 0, 1, 1, dst);
            job.columnBegin = 0;
            job.columnEnd = area.columns;
            job.rowBegin = 0;
            job.rowEnd = area.rows;
            allocationHook::Watch watch;
            watch.failNext(2);
            bool written = true;
            EXPECT_NO_THROW(written = reduceChecks::runKernel(job, kernel));
            EXPECT_FALSE(written);
            EXPECT_LE(watch.count(), 2);
            EXPECT_TRUE(dst.bytes() == before);
            if (sizeof(void*) == 4) {
                EXPECT_EQ(kernelStorageBytes(area.columns, area.rows, 1), 0u);
                if (area.columns == INT32_MAX) {
                    EXPECT_EQ(kernelStorageBytes(area.columns, area.rows, 0), 0u);
                }
            }
        }
    }
}

#if defined(__unix__)
TEST(ReduceArea, OffsetsNearTwoGibibytesDoNotOverflow) {
    // A source of 8192 x 65535 with a pitch of 32768: the last row starts 32 KiB
    // below 2^31 bytes, and its last pixel and the row one past it lie within a few
    // bytes of 2^31. The address range is reserved, never backed: every page read is
    // the same zero page. Offsets formed in 32 bits overflow there, which the native
    // build's UndefinedBehaviorSanitizer turns into a failure.
    const std::size_t bytes = std::size_t{65535} * 32768;
    void* range = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) GTEST_SKIP() << "no 2 GiB of address space to reserve";
    const LayerImage source = {static_cast<std::uint8_t*>(range), 8192, 65535, 32768};
    const struct {
        const char* name;
        double dleft, dtop, dwidth, dheight;
        std::int32_t sleft, swidth;
    } cases[] = {
        {"the last two columns into one pixel", 0.0, 0.0, 1.0, 1.0, 8190, 2},
        {"the last column by halves down", 0.0, 0.0, 1.0, 32767.5, 8191, 1},
        {"the last three columns at fractions", 0.25, 0.5, 2.0, 3.5, 8189, 3},
    };
    for (const auto& c : cases) {
        for (const KernelRun& kernel : allKernels) {
            SCOPED_TRACE(std::string(c.name) + ", " + kernel.name);
            TestImage dst(3, 32769);
            dst.fill(old);
            ReduceJob job = {};
            job.dleft = c.dleft;
            job.dtop = c.dtop;
            job.dwidth = c.dwidth;
            job.dheight = c.dheight;
            job.sleft = c.sleft;
            job.stop = 0;
            job.swidth = c.swidth;
            job.sheight = 65535;
            job.srcImage = source;
            job.dstImage = dst.view();
            ASSERT_TRUE(clipJob(job));
            EXPECT_TRUE(reduceChecks::runKernel(job, kernel));
            EXPECT_EQ(pixelText(dst.get(0, 0)), "00000000");
        }
    }
    munmap(range, bytes);
}
#endif

TEST(Quotients, ShortDividerExactForEverySumOfEveryDivisorItAccepts) {
    // Every divisor a block of whole pixels within 16-bit sums can have, and every
    // sum such a block can reach.
    std::int32_t accepted = 0;
    for (std::uint32_t divisor = 1; divisor <= maxBytesPerShortLane; ++divisor) {
        ShortDivider d;
        if (!makeShortDivider(divisor, d)) continue;
        ++accepted;
        for (std::uint32_t sum = 0; sum <= 255 * divisor; ++sum)
            if (divideShort(sum, d) != sum / divisor) {
                ADD_FAILURE() << sum << " / " << divisor << " gives " << divideShort(sum, d);
                return;
            }
    }
    // The common whole factors and their products take it, and so does the lane's bound
    // itself: one past it is refused.
    for (std::uint32_t divisor : {1u, 2u, 3u, 4u, 6u, 9u, 12u, 16u, 25u, 36u, 64u, 256u, maxBytesPerShortLane}) {
        ShortDivider d;
        EXPECT_TRUE(makeShortDivider(divisor, d)) << divisor;
    }
    ShortDivider d;
    EXPECT_FALSE(makeShortDivider(maxBytesPerShortLane + 1, d));
    EXPECT_FALSE(makeShortDivider(0, d));
    EXPECT_GT(accepted, 200);
}

TEST(Quotients, HalvesExactForEveryPairOfRowSums) {
    // A block of 2x2 whole pixels is averaged in bytes by halving pairs (the proof
    // is beside the code); its mean depends on the sums of its top pair and its
    // bottom pair alone. Every two such sums, 0 to 510 each, meet in one channel of
    // one block here.
    constexpr std::int32_t sums = 511, columns = 256;
    constexpr std::int32_t rows = (sums * sums + 4 * columns - 1) / (4 * columns);
    TestImage src(2 * columns, 2 * rows);
    src.fill({0, 0, 0, 0});
    const auto setChannel = [&](std::int32_t x, std::int32_t y, std::size_t ch, std::int32_t value) {
        Pixel p = src.get(x, y);
        p[ch] = static_cast<std::uint8_t>(value);
        src.set(x, y, p);
    };
    for (std::int32_t k = 0; k < sums * sums; ++k) {
        const std::int32_t x = 2 * (k / 4 % columns), y = 2 * (k / 4 / columns);
        const auto ch = static_cast<std::size_t>(k % 4);
        const std::int32_t top = k / sums, bottom = k % sums;
        setChannel(x, y, ch, std::min(top, 255));
        setChannel(x + 1, y, ch, top - std::min(top, 255));
        setChannel(x, y + 1, ch, std::min(bottom, 255));
        setChannel(x + 1, y + 1, ch, bottom - std::min(bottom, 255));
    }
    for (const KernelRun& kernel : allKernels) {
        TestImage dst(columns, rows);
        ReduceJob job = makeJob(0.0, 0.0, columns, rows, src, 0, 0, 2 * columns, 2 * rows, dst);
        ASSERT_TRUE(clipJob(job));
        EXPECT_TRUE(reduceChecks::runKernel(job, kernel));
        for (std::int32_t k = 0; k < sums * sums; ++k) {
            const std::int32_t top = k / sums, bottom = k % sums;
            const Pixel p = dst.get(k / 4 % columns, k / 4 / columns);
            const std::uint8_t mean = p[static_cast<std::size_t>(k % 4)];
            if (mean != (top + bottom) / 4) {
                ADD_FAILURE() << kernel.name << ": pair sums " << top << " and " << bottom << " give " << int{mean};
                break;
            }
        }
    }
}

TEST(Quotients, ReciprocalExactOnSampledSumsAroundEveryQuotient) {
    // The proof is beside the code; this samples the sums where a wrong quotient
    // would show: each multiple of the divisor and the sum just below it, for every
    // quotient up to 255 (a mean's), for the quotients of the largest 32-bit sums
    // (the horizontal pass's sums wrap modulo 2^32 where the walk's do), over divisors
    // up to the limit and a few past it.
    std::mt19937 rng(0xd1u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> totals = {{1, 1},
                                                                   {256, 256},
                                                                   {257, 65537},
                                                                   {65537, 257},
                                                                   {4103, 4105},
                                                                   {1, maxNarrowDivisor},
                                                                   {maxNarrowDivisor, 1},
                                                                   {65536, 65535},
                                                                   {0xffffffffu, 1},
                                                                   {3, 0x55555555u}};
    for (int i = 0; i < 400; ++i) {
        const std::uint32_t column = 1 + static_cast<std::uint32_t>(rng() % 65536);
        const std::uint32_t row = 1 + static_cast<std::uint32_t>(rng() % (maxNarrowDivisor / column));
        totals.push_back({column, row});
    }
    const auto check = [](std::uint64_t sum, std::uint32_t column, std::uint32_t row) {
        const std::uint64_t divisor = std::uint64_t{column} * row;
        if (sum > 0xffffffffu) return true;
        // As the gather takes it: the column's reciprocal once per call, the row's per row.
        const std::uint32_t got =
            divideByReciprocal(static_cast<std::uint32_t>(sum), columnReciprocal(column) * raisedRowReciprocal(row));
        if (got == sum / divisor) return true;
        ADD_FAILURE() << sum << " / (" << column << " * " << row << ") gives " << got;
        return false;
    };
    for (const auto& [column, row] : totals) {
        const std::uint64_t divisor = std::uint64_t{column} * row;
        const std::uint64_t top = 0xffffffffu / divisor;
        for (std::uint64_t q = 0; q <= 255 + 4; ++q) {
            const std::uint64_t quotient = q <= 255 ? q : top + 256 - q;  // the last four too
            for (std::uint64_t sum :
                 {quotient * divisor, quotient * divisor + divisor - 1, quotient * divisor + divisor / 2})
                if (!check(sum, column, row)) return;
        }
        if (!check(0xffffffffu, column, row)) return;
    }
}

TEST(Quotients, ReciprocalExactForWideSumsBelowItsLimit) {
    // The 64-bit sums of the wide pass divide by the same reciprocals while every sum
    // stays below maxReciprocalSum: around each quotient of a mean, for divisors whose
    // 255-fold comes near that limit, and right below the limit itself.
    std::mt19937 rng(0xd2u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> totals = {
        {65537, 65539}, {(1u << 20) + 1, (1u << 20) - 3}, {0x7fffff00u, 257}, {1u << 31, 513}, {3, 0x55555555u}};
    for (int i = 0; i < 300; ++i) {
        const std::uint32_t column = 256 + static_cast<std::uint32_t>(rng() % (1u << 24));
        const std::uint64_t most = (maxReciprocalSum - 1) / 255 / column;
        totals.push_back(
            {column, 1 + static_cast<std::uint32_t>(rng() % std::min<std::uint64_t>(most, 0x7fffffff))});
    }
    for (const auto& [column, row] : totals) {
        const std::uint64_t divisor = std::uint64_t{column} * row;
        const double reciprocal = columnReciprocal(column) * raisedRowReciprocal(row);
        for (std::uint64_t q = 0; q <= 256; ++q)
            for (const std::uint64_t sum : {q * divisor, q * divisor + divisor - 1, maxReciprocalSum - 1 - q}) {
                if (sum >= maxReciprocalSum) continue;
                if (divideByReciprocal(sum, reciprocal) != sum / divisor) {
                    ADD_FAILURE() << sum << " / (" << column << " * " << row << ") gives "
                                  << divideByReciprocal(sum, reciprocal);
                    return;
                }
            }
    }
}

TEST(Quotients, FloatReciprocalExactAroundEveryQuotientUpToItsLargestSum) {
    // The proof is beside the code; this checks every quotient a shifted sum up to
    // maxFloatSum can have, at each multiple of the divisor and the sum just below the
    // next, over shifted totals small and large and every shift of a sum.
    std::mt19937 rng(0xf1u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> totals = {
        {1, 1}, {3, 3}, {9, 7}, {255, 257}, {1, maxFloatSum}, {maxFloatSum, 1}, {4095, 4097}, {65535, 65537}};
    for (int i = 0; i < 200; ++i)
        totals.push_back(
            {1 + static_cast<std::uint32_t>(rng() % 4096), 1 + static_cast<std::uint32_t>(rng() % 4096)});
    for (const auto& [column, row] : totals) {
        const std::uint64_t divisor = std::uint64_t{column} * row;
        const float reciprocal = columnFloatReciprocal(column) * raisedRowFloatReciprocal(row);
        for (std::uint64_t quotient = 0; quotient * divisor <= maxFloatSum; ++quotient)
            for (const std::uint64_t shifted : {quotient * divisor, quotient * divisor + divisor - 1}) {
                if (shifted > maxFloatSum) continue;
                const std::uint32_t shift = static_cast<std::uint32_t>(quotient % 15);
                const auto sum = static_cast<std::uint32_t>(shifted << shift | ((1u << shift) - 1));
                const std::uint32_t got = divideByFloatReciprocal(sum, shift, reciprocal);
                if (got != shifted / divisor) {
                    ADD_FAILURE() << shifted << " / (" << column << " * " << row << ") gives " << got;
                    return;
                }
            }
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
