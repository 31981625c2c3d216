// kernel_random_test.cpp - seeded random jobs: every kernel path byte-identical, nothing written or read outside its area.
//
// BOXREDUCE_CASE=N replays case N alone and prints its job, spans and grids;
// BOXREDUCE_CASES=N changes how many cases run (and skips the golden checksum).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reducer/reducer.h"
#include "tests/reducer/reduce_checks.h"
#include "tests/reducer/test_images.h"

namespace {

std::int32_t envNumber(const char* name, std::int32_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<std::int32_t>(std::atol(text)) : fallback;
}

enum class SourceKind { uniformOpaque, random, ramp };

struct RandomCase {
    std::int32_t srcWidth, srcHeight;
    RowOrder srcOrder;
    std::int32_t srcGuard;
    SourceKind kind;
    Pixel colour;  // for uniformOpaque
    std::uint32_t pixelSeed;
    std::int32_t dstWidth, dstHeight;
    RowOrder dstOrder;
    std::int32_t dstGuard;
    bool sameImage;
    double dleft, dtop, dwidth, dheight;
    std::int32_t sleft, stop, swidth, sheight;
};

// The size over one of its divisors, 2 to 4 most often.
double wholeFactorSize(std::mt19937& rng, std::int32_t size) {
    std::vector<std::int32_t> divisors;
    for (std::int32_t d = 2; d <= size; ++d)
        if (size % d == 0) divisors.push_back(d);
    if (divisors.empty()) return size;
    const std::size_t pick = rng() % (divisors.size() + 3);
    const std::size_t common = std::min<std::size_t>(pick - divisors.size(), divisors.size() - 1);
    return static_cast<double>(size) / divisors[pick < divisors.size() ? pick : common];
}

// A destination size the method accepts for a source of `size` pixels: reductions
// of many kinds, whole factors among them, exact copies, and enlargements by less
// than one pixel.
double pickSize(std::mt19937& rng, std::int32_t size) {
    const double s = size;
    switch (rng() % 11) {
        case 9:
        case 10: return wholeFactorSize(rng, size);
        case 0: return s;
        case 1: return s / 2.0;
        case 2: return s / 3.0;
        case 3: return s / 4.5;
        case 4: return s + std::uniform_real_distribution<double>(0.0, 0.999)(rng);
        case 5: return std::max(0.05, s / 16.0);
        case 6: return std::uniform_real_distribution<double>(0.3, 2.0)(rng);
        case 7: return static_cast<double>(1 + rng() % 3) + 0.5;  // maybe an enlargement
        default: return std::uniform_real_distribution<double>(0.05, s + 0.99)(rng);
    }
}

double pickStart(std::mt19937& rng, std::int32_t dstSize) {
    const double whole =
        static_cast<double>(static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(dstSize + 3)) - 2);
    static const double fractions[] = {0.0, 0.0, 0.25, 0.5, 0.375, 0.75, 1.0 / 3.0};
    const std::uint32_t pick = rng() % 8;
    const double fraction = pick < 7 ? fractions[pick] : std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return whole + fraction;
}

RandomCase makeCase(std::int32_t number) {
    std::mt19937 rng(0x5eed0000u + static_cast<std::uint32_t>(number));
    RandomCase c;
    c.srcWidth = 1 + static_cast<std::int32_t>(rng() % 24);
    c.srcHeight = 1 + static_cast<std::int32_t>(rng() % 24);
    c.srcOrder = rng() % 3 == 0 ? RowOrder::bottomUp : RowOrder::topDown;
    c.srcGuard = rng() % 4 == 0 ? static_cast<std::int32_t>(rng() % 9) : 0;
    c.kind = static_cast<SourceKind>(rng() % 3);
    c.colour = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                255};
    if (rng() % 4 == 0) c.colour = {255, 255, 255, 255};
    c.pixelSeed = static_cast<std::uint32_t>(rng());
    c.dstWidth = 1 + static_cast<std::int32_t>(rng() % 12);
    c.dstHeight = 1 + static_cast<std::int32_t>(rng() % 12);
    c.dstOrder = rng() % 3 == 0 ? RowOrder::bottomUp : RowOrder::topDown;
    c.dstGuard = 1 + static_cast<std::int32_t>(rng() % 8);
    c.sameImage = rng() % 10 == 0;
    if (c.sameImage) {
        c.dstWidth = c.srcWidth;
        c.dstHeight = c.srcHeight;
        c.dstOrder = c.srcOrder;
        c.dstGuard = c.srcGuard;
    }
    // The source rectangle: usually inside the image, often reaching past an edge.
    if (rng() % 3 == 0) {
        c.sleft = 0;
        c.stop = 0;
        c.swidth = c.srcWidth;
        c.sheight = c.srcHeight;
    } else {
        c.sleft = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(c.srcWidth + 4)) - 3;
        c.stop = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(c.srcHeight + 4)) - 3;
        c.swidth = 1 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(c.srcWidth + 3));
        c.sheight = 1 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(c.srcHeight + 3));
    }
    c.dwidth = pickSize(rng, c.swidth);
    c.dheight = pickSize(rng, c.sheight);
    c.dleft = pickStart(rng, c.dstWidth);
    c.dtop = pickStart(rng, c.dstHeight);
    if (rng() % 5 == 0) {
        // Whole factors both ways from a whole destination position: every footprint
        // a block of whole pixels.
        c.dwidth = wholeFactorSize(rng, c.swidth);
        c.dheight = wholeFactorSize(rng, c.sheight);
        c.dleft = std::floor(c.dleft);
        c.dtop = std::floor(c.dtop);
    }
    if (!c.sameImage && rng() % 12 == 0) {
        // Whole factors of 17 to 20 pixels both ways: blocks past 16-bit sums.
        const std::int32_t across = 17 + static_cast<std::int32_t>(rng() % 4);
        const std::int32_t down = 17 + static_cast<std::int32_t>(rng() % 4);
        const std::int32_t blocksAcross = 1 + static_cast<std::int32_t>(rng() % 3);
        const std::int32_t blocksDown = 1 + static_cast<std::int32_t>(rng() % 3);
        c.swidth = c.srcWidth = across * blocksAcross;
        c.sheight = c.srcHeight = down * blocksDown;
        c.sleft = c.stop = 0;
        c.dwidth = blocksAcross;
        c.dheight = blocksDown;
        c.dleft = static_cast<double>(rng() % 3);
        c.dtop = static_cast<double>(rng() % 3);
    } else if (!c.sameImage && rng() % 6 == 0) {
        // Strong reductions on both axes: footprints past the 32-bit limit of the sums.
        c.srcWidth = c.swidth = 16 + static_cast<std::int32_t>(rng() % 32);
        c.srcHeight = c.sheight = 16 + static_cast<std::int32_t>(rng() % 32);
        c.sleft = c.stop = 0;
        c.dwidth = std::uniform_real_distribution<double>(0.5, 2.5)(rng);
        c.dheight = std::uniform_real_distribution<double>(0.5, 2.5)(rng);
        c.dleft = std::uniform_real_distribution<double>(-1.0, 2.0)(rng);
        c.dtop = std::uniform_real_distribution<double>(-1.0, 2.0)(rng);
    }
    return c;
}

Pixel sourcePixel(const RandomCase& c, std::int32_t x, std::int32_t y) {
    switch (c.kind) {
        case SourceKind::uniformOpaque: return c.colour;
        case SourceKind::ramp:
            return {static_cast<std::uint8_t>(11 * x), static_cast<std::uint8_t>(13 * y),
                    static_cast<std::uint8_t>(7 * (x + y)), static_cast<std::uint8_t>(255 - 9 * x)};
        case SourceKind::random: break;
    }
    std::uint32_t v =
        c.pixelSeed ^ (static_cast<std::uint32_t>(x) * 0x9e3779b1u) ^ (static_cast<std::uint32_t>(y) * 0x85ebca77u);
    v ^= v >> 15;
    v *= 0x2c1b3c6du;
    v ^= v >> 12;
    v *= 0x297a2d39u;
    v ^= v >> 15;
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

const Pixel oldPixel = {0x11, 0x22, 0x33, 0x44};

// The images of one run: a fresh source and destination (one image when shared).
struct Images {
    TestImage src;
    TestImage dst;
    explicit Images(const RandomCase& c)
        : src(c.srcWidth, c.srcHeight, c.srcOrder, c.srcGuard),
          dst(c.dstWidth, c.dstHeight, c.dstOrder, c.dstGuard) {
        for (std::int32_t y = 0; y < c.srcHeight; ++y)
            for (std::int32_t x = 0; x < c.srcWidth; ++x) src.set(x, y, sourcePixel(c, x, y));
        dst.fill(oldPixel);
    }
    TestImage& target(const RandomCase& c) { return c.sameImage ? src : dst; }
};

ReduceJob jobFor(const RandomCase& c, Images& images) {
    return makeJob(c.dleft, c.dtop, c.dwidth, c.dheight, images.src, c.sleft, c.stop, c.swidth, c.sheight,
                   images.target(c));
}

std::string spansText(const ReduceJob& clipped) {
    const std::int32_t columns = clipped.columnEnd - clipped.columnBegin;
    const std::int32_t rows = clipped.rowEnd - clipped.rowBegin;
    std::vector<AxisSpan> table(static_cast<std::size_t>(columns + rows));
    buildAxisSpans(clipped, table.data(), true);
    buildAxisSpans(clipped, table.data() + columns, false);
    std::string text = "  columns:";
    for (std::int32_t i = 0; i < columns; ++i) text += " " + spanText(table[static_cast<std::size_t>(i)]);
    text += "\n  rows:";
    for (std::int32_t j = 0; j < rows; ++j)
        text += " " + spanText(table[static_cast<std::size_t>(std::ptrdiff_t{columns} + j)]);
    return text + "\n";
}

std::string describe(std::int32_t number, const RandomCase& c, const ReduceJob& job, const ReduceJob& clipped) {
    Images images(c);
    std::ostringstream out;
    out << "case " << number << " (replay: BOXREDUCE_CASE=" << number << ")\n"
        << "  job     " << jobText(job) << (c.sameImage ? " [same image]" : "") << "\n"
        << "  clipped " << jobText(clipped) << "\n  bounds ileft " << clipped.ileft << " itop " << clipped.itop
        << " iwidth " << clipped.iwidth << " iheight " << clipped.iheight << " columns [" << clipped.columnBegin
        << ", " << clipped.columnEnd << ") rows [" << clipped.rowBegin << ", " << clipped.rowEnd << ")\n"
        << spansText(clipped) << "  source:\n"
        << gridText(images.src);
    return out.str();
}

// FNV-1a over the bytes of every reference result, in case order.
struct Checksum {
    std::uint64_t value = 0xcbf29ce484222325u;
    void add(const std::vector<std::uint8_t>& bytes) {
        for (std::uint8_t b : bytes) value = (value ^ b) * 0x100000001b3u;
    }
};

// The reference results of the 6000 seeded cases on every build. The kernels are
// compared with each other below; this catches a change in what they share, the
// clip and the span tables, and in the reference itself.
constexpr std::uint64_t goldenChecksum = 0xd3943e379d441510u;

std::string failureOf(const std::string& check) { return check.empty() ? "" : "  " + check + "\n"; }

// Runs one case; returns an empty string or what went wrong.
std::string runCase(std::int32_t number, bool verbose, Checksum& checksum) {
    const RandomCase c = makeCase(number);
    Images probe(c);
    const ReduceJob job = jobFor(c, probe);
    ReduceJob clipped = job;
    if (!clipJob(clipped)) {
        if (verbose) std::printf("case %d: no area\n  job %s\n", number, jobText(job).c_str());
        return "";
    }
    const std::string header = describe(number, c, job, clipped);
    if (verbose) std::printf("%s", header.c_str());

    // The reference result, then every other path of the kernel against it.
    const std::vector<reduceChecks::KernelRun> runs = reduceChecks::kernelRuns();
    Images reference(c);
    ReduceJob referenceJob = jobFor(c, reference);
    clipJob(referenceJob);
    EXPECT_TRUE(reduceChecks::runKernel(referenceJob, runs[0]));
    const TestImage& expected = reference.target(c);
    checksum.add(expected.bytes());
    if (verbose) std::printf("  reference result:\n%s", gridText(expected).c_str());

    std::string failures;
    for (std::size_t k = 1; k < runs.size(); ++k) {
        // Pixels outside the source rectangle, and the padding after its rows, must
        // not count: each path runs on a source where they are scrambled (unless the
        // destination shares the image).
        Images run(c);
        if (!c.sameImage) {
            run.src.fillGuards(0xc7);
            reduceChecks::scrambleOutsideRectangle(run.src.view(), clipped, 0x3cc35aa5u);
        }
        ReduceJob runJob = jobFor(c, run);
        clipJob(runJob);
        EXPECT_TRUE(reduceChecks::runKernel(runJob, runs[k]));
        if (run.target(c).bytes() != expected.bytes())
            failures += std::string("  the path ") + runs[k].name + " differs from the reference\n  have:\n" +
                        gridText(run.target(c)) + "  expected:\n" + gridText(expected);
    }

    // Nothing outside the written area changes, guards included.
    if (!expected.guardsIntact()) failures += "  a guard byte changed\n";
    if (c.sameImage) return failures.empty() ? "" : header + failures;
    failures += failureOf(reduceChecks::outsideAreaKept(probe.dst.view(), reference.dst.view(), clipped));
    failures += failureOf(reduceChecks::meansWithinSource(probe.src.view(), reference.dst.view(), clipped));
    if (c.kind == SourceKind::uniformOpaque) {
        const Pixel& k = c.colour;
        const std::uint32_t colour =
            std::uint32_t{k[0]} | std::uint32_t{k[1]} << 8 | std::uint32_t{k[2]} << 16 | std::uint32_t{k[3]} << 24;
        failures += failureOf(reduceChecks::uniformSourceKept(colour, reference.dst.view(), clipped));
    }
    return failures.empty() ? "" : header + failures;
}

TEST(ReduceAreaRandom, EveryKernelPathAgreesAndStaysInsideItsArea) {
    Checksum checksum;
    const std::int32_t replay = envNumber("BOXREDUCE_CASE", -1);
    if (replay >= 0) {
        const std::string failure = runCase(replay, true, checksum);
        EXPECT_TRUE(failure.empty()) << failure;
        return;
    }
    const std::int32_t defaultCases = 6000;
    const std::int32_t cases = envNumber("BOXREDUCE_CASES", defaultCases);
    std::int32_t failed = 0;
    for (std::int32_t number = 0; number < cases; ++number) {
        const std::string failure = runCase(number, false, checksum);
        if (!failure.empty()) {
            ADD_FAILURE() << failure;
            if (++failed == 5) return;  // a few grids are enough to go on
        }
    }
    if (cases == defaultCases) {
        EXPECT_EQ(checksum.value, goldenChecksum)
            << "the reference results of the seeded cases changed (0x" << std::hex << checksum.value << ")";
    }
}

}  // namespace
