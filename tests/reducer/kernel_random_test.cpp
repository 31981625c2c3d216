// kernel_random_test.cpp - seeded random jobs: every kernel byte-identical, nothing written or read outside its area.
//
// BOXREDUCE_CASE=N replays case N alone and prints its job, spans and grids;
// BOXREDUCE_CASES=N changes how many cases run.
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

// A destination size the method accepts for a source of `size` pixels: reductions
// of many kinds, exact copies, and enlargements by less than one pixel.
double pickSize(std::mt19937& rng, std::int32_t size) {
    const double s = size;
    switch (rng() % 9) {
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
    c.colour = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                static_cast<std::uint8_t>(rng()), 255};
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
    if (!c.sameImage && rng() % 6 == 0) {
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
    std::uint32_t v = c.pixelSeed ^ (static_cast<std::uint32_t>(x) * 0x9e3779b1u) ^
                      (static_cast<std::uint32_t>(y) * 0x85ebca77u);
    v ^= v >> 15;
    v *= 0x2c1b3c6du;
    v ^= v >> 12;
    v *= 0x297a2d39u;
    v ^= v >> 15;
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

const Pixel oldPixel = {0x11, 0x22, 0x33, 0x44};

const char* kernelName(KernelChoice k) {
    switch (k) {
    case KernelChoice::reference: return "reference";
    case KernelChoice::fast: return "fast";
    case KernelChoice::fastWide: return "fast 64-bit";
    case KernelChoice::automatic: return "automatic";
    }
    return "?";
}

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
    return makeJob(c.dleft, c.dtop, c.dwidth, c.dheight, images.src, c.sleft, c.stop, c.swidth,
                   c.sheight, images.target(c));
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
        text += " " + spanText(table[static_cast<std::size_t>(columns + j)]);
    return text + "\n";
}

std::string describe(std::int32_t number, const RandomCase& c, const ReduceJob& job,
                     const ReduceJob& clipped) {
    Images images(c);
    std::ostringstream out;
    out << "case " << number << " (replay: BOXREDUCE_CASE=" << number << ")\n"
        << "  job     " << jobText(job) << (c.sameImage ? " [same image]" : "") << "\n"
        << "  clipped " << jobText(clipped) << "\n  bounds ileft " << clipped.ileft << " itop "
        << clipped.itop << " iwidth " << clipped.iwidth << " iheight " << clipped.iheight
        << " columns [" << clipped.columnBegin << ", " << clipped.columnEnd << ") rows ["
        << clipped.rowBegin << ", " << clipped.rowEnd << ")\n"
        << spansText(clipped) << "  source:\n" << gridText(images.src);
    return out.str();
}

// Share of destination pixel (x, y) covered by the clipped real rectangle.
double coverage(const ReduceJob& clipped, std::int32_t x, std::int32_t y) {
    const auto overlap = [](double start, double size, std::int32_t pixel) {
        const double lo = std::max(start, static_cast<double>(pixel));
        const double hi = std::min(start + size, static_cast<double>(pixel) + 1.0);
        return std::max(0.0, hi - lo);
    };
    return overlap(clipped.dleft, clipped.dwidth, x) * overlap(clipped.dtop, clipped.dheight, y);
}

// Runs one case; returns an empty string or what went wrong.
std::string runCase(std::int32_t number, bool verbose) {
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

    // The reference result, then every other kernel against it.
    Images reference(c);
    ReduceJob referenceJob = jobFor(c, reference);
    clipJob(referenceJob);
    EXPECT_TRUE(reduceAreaReference(referenceJob));
    const TestImage& expected = reference.target(c);
    if (verbose) std::printf("  reference result:\n%s", gridText(expected).c_str());

    std::string failures;
    for (KernelChoice kernel : {KernelChoice::fast, KernelChoice::fastWide, KernelChoice::automatic}) {
        Images run(c);
        ReduceJob runJob = jobFor(c, run);
        clipJob(runJob);
        EXPECT_TRUE(reduceAreaWith(runJob, kernel));
        if (run.target(c).bytes() != expected.bytes())
            failures += std::string("  the ") + kernelName(kernel) +
                        " kernel differs from the reference\n  have:\n" + gridText(run.target(c)) +
                        "  expected:\n" + gridText(expected);
    }

    // Nothing outside the written area changes, guards included.
    const std::int32_t x0 = clipped.ileft + clipped.columnBegin;
    const std::int32_t x1 = clipped.ileft + clipped.columnEnd;
    const std::int32_t y0 = clipped.itop + clipped.rowBegin;
    const std::int32_t y1 = clipped.itop + clipped.rowEnd;
    if (!expected.guardsIntact()) failures += "  a guard byte changed\n";
    if (!c.sameImage) {
        for (std::int32_t y = 0; y < c.dstHeight; ++y)
            for (std::int32_t x = 0; x < c.dstWidth; ++x) {
                const bool written = x >= x0 && x < x1 && y >= y0 && y < y1;
                if (!written && expected.get(x, y) != oldPixel)
                    failures += "  pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") outside the area changed\n";
            }
    }

    if (!c.sameImage) {
        // Each channel is a mean: never above the largest value of the source rectangle.
        Pixel highest = {0, 0, 0, 0};
        for (std::int32_t y = clipped.stop; y < clipped.stop + clipped.sheight; ++y)
            for (std::int32_t x = clipped.sleft; x < clipped.sleft + clipped.swidth; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    highest[static_cast<std::size_t>(ch)] = std::max(
                        highest[static_cast<std::size_t>(ch)], sourcePixel(c, x, y)[static_cast<std::size_t>(ch)]);
        for (std::int32_t y = y0; y < y1; ++y)
            for (std::int32_t x = x0; x < x1; ++x) {
                const Pixel p = expected.get(x, y);
                for (std::size_t ch = 0; ch < 4; ++ch)
                    if (p[ch] > highest[ch])
                        failures += "  pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                    ") channel " + std::to_string(ch) + " above the source\n";
                if (c.kind != SourceKind::uniformOpaque) continue;
                // A uniform opaque source: alpha follows the covered share, colour never
                // passes the source colour, and a fully covered pixel is exactly it.
                const double share = coverage(clipped, x, y);
                if (std::fabs(p[3] - 255.0 * share) > 8.0)
                    failures += "  pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") alpha " + std::to_string(p[3]) + " for coverage " +
                                std::to_string(share) + "\n";
                if (share == 1.0 && p != c.colour)
                    failures += "  fully covered pixel (" + std::to_string(x) + ", " +
                                std::to_string(y) + ") is " + pixelText(p) + ", not " +
                                pixelText(c.colour) + "\n";
            }

        // No pixel outside the source rectangle, nor the padding after its rows,
        // counts: scrambling them changes nothing.
        Images scrambled(c);
        scrambled.src.fillGuards(0xc7);
        for (std::int32_t y = 0; y < c.srcHeight; ++y)
            for (std::int32_t x = 0; x < c.srcWidth; ++x) {
                const bool inside = x >= clipped.sleft && x < clipped.sleft + clipped.swidth &&
                                    y >= clipped.stop && y < clipped.stop + clipped.sheight;
                if (!inside) scrambled.src.set(x, y, {0xa5, 0x5a, 0xc3, 0x3c});
            }
        ReduceJob scrambledJob = jobFor(c, scrambled);
        clipJob(scrambledJob);
        EXPECT_TRUE(reduceArea(scrambledJob));
        if (scrambled.dst.bytes() != expected.bytes())
            failures += "  pixels outside the source rectangle changed the result\n";
    }
    return failures.empty() ? "" : header + failures;
}

TEST(ReduceAreaRandom, KernelsAgreeAndStayInsideTheirAreas) {
    const std::int32_t replay = envNumber("BOXREDUCE_CASE", -1);
    if (replay >= 0) {
        const std::string failure = runCase(replay, true);
        EXPECT_TRUE(failure.empty()) << failure;
        return;
    }
    const std::int32_t cases = envNumber("BOXREDUCE_CASES", 6000);
    std::int32_t failed = 0;
    for (std::int32_t number = 0; number < cases; ++number) {
        const std::string failure = runCase(number, false);
        if (!failure.empty()) {
            ADD_FAILURE() << failure;
            if (++failed == 5) break;  // a few grids are enough to go on
        }
    }
}

}  // namespace
