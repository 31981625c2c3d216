// clip_test.cpp - clipJob: source cuts, integer destination bounds, and the calls that must leave no area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "reducer/reducer.h"

void PrintTo(ClipOutcome outcome, std::ostream* out) {
    *out << (outcome == ClipOutcome::area ? "area" : outcome == ClipOutcome::noArea ? "noArea" : "unrepresentable");
}

namespace {

// Image records without memory: clipJob never touches pixels.
LayerImage fakeImage(std::int32_t width, std::int32_t height, std::int32_t pitch = 0) {
    LayerImage image = {};
    image.width = width;
    image.height = height;
    // A row of 2^29 pixels or more has no 32-bit pitch; one-row images never use it.
    image.pitch = pitch != 0 ? pitch : static_cast<std::int32_t>(std::min<std::int64_t>(width * 4LL, INT32_MAX));
    return image;
}

// One axis of a call; the other axis is a plain 1-to-1 copy of one pixel.
struct AxisCase {
    const char* name;
    double dstart;
    double dsize;
    std::int32_t sstart;
    std::int32_t ssize;
    std::int32_t srcImageSize;
    std::int32_t dstImageSize;
    ClipOutcome outcome;
    // After the clip, when an area is left.
    double clippedStart;
    double clippedSize;
    std::int32_t clippedSstart;
    std::int32_t clippedSsize;
    std::int32_t origin;  // ileft / itop
    std::int32_t extent;  // iwidth / iheight
    std::int32_t begin;
    std::int32_t end;
};

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
constexpr ClipOutcome area = ClipOutcome::area;
constexpr ClipOutcome none = ClipOutcome::noArea;
constexpr ClipOutcome unfit = ClipOutcome::unrepresentable;

const AxisCase axisCases[] = {
    // name, dstart, dsize, sstart, ssize, src, dst, outcome, clipped start, size, sstart, ssize,
    // origin, extent, begin, end
    {"left cut moves the destination", 0.0, 3.0, -2, 6, 10, 10, area, 1.0, 2.0, 0, 4, 1, 2, 0, 2},
    {"right cut narrows the destination", 0.0, 3.0, 6, 6, 10, 10, area, 0.0, 2.0, 6, 4, 0, 2, 0, 2},
    {"right cut keeps the double result", 0.0, 3.0, 9, 5, 10, 10, area, 0.0, 0.6000000000000001, 9, 1, 0, 1, 0, 1},
    {"source entirely right", 0.0, 3.0, 10, 5, 10, 10, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"source entirely left", 0.0, 3.0, -5, 5, 10, 10, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"fractional right edge adds a column", 0.25, 2.0, 0, 4, 4, 10, area, 0.25, 2.0, 0, 4, 0, 3, 0, 3},
    {"whole right edge adds none", 2.0, 2.0, 0, 4, 4, 10, area, 2.0, 2.0, 0, 4, 2, 2, 0, 2},
    {"negative fractional origin", -1.5, 3.0, 0, 3, 3, 3, area, -1.5, 3.0, 0, 3, -1, 3, 1, 3},
    {"right edge at -0.5 leaves nothing", -3.5, 3.0, 0, 3, 3, 3, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"right edge at 0.25 writes column 0", -3.5, 3.75, 0, 3, 3, 3, area, -3.5, 3.75, 0, 3, -3, 4, 3, 4},
    {"cut to the destination image", 2.0, 3.0, 0, 3, 3, 3, area, 2.0, 3.0, 0, 3, 2, 3, 0, 1},
    {"starts right of the destination", 3.0, 3.0, 0, 3, 3, 3, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"enlargement by less than a pixel", 0.0, 100.75, 0, 100, 100, 101, area, 0.0, 100.75, 0, 100, 0, 101, 0, 101},
    {"last span starting at the source end", 0.0, 27.000000000000004, 0, 59, 59, 28, area, 0.0, 27.000000000000004,
     0, 59, 0, 28, 0, 28},
    // No wrapping: a source rectangle reaching past 2^31 is cut like any other.
    {"source end past 2^31", 0.0, 2147483647.0, 5, INT32_MAX, 10, 10, area, 0.0, 5.0, 5, 5, 0, 5, 0, 5},
    {"source start at -2^31", 0.0, 2.0, INT32_MIN, INT32_MAX, 10, 10, none, 0, 0, 0, 0, 0, 0, 0, 0},
    // Sizes and edges whose integer bounds would leave 32 bits.
    {"NaN size", 0.0, nan, 0, 4, 4, 4, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"size 2^31", 0.0, 2147483648.0, 0, 4, 4, 4, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"size 2^31 bringing a far origin back", -1073741824.0, 2147483648.0, 0, INT32_MAX, 10, 10, none, 0, 0, 0, 0, 0,
     0, 0, 0},
    {"origin below -2^31", -3e9, 2147483647.0, 0, INT32_MAX, 10, 10, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"origin 3e9", 3e9, 2.0, 0, 4, 4, 4, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"NaN origin", nan, 2.0, 0, 4, 4, 4, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"infinite origin", -inf, 2.0, 0, 4, 4, 4, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"negative size", 0.0, -3.5, 0, 4, 4, 4, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"denormal size cut to 0", 0.0, 1e-323, -2, 3, 4, 4, none, 0, 0, 0, 0, 0, 0, 0, 0},
    {"size below the resolution of the edge", 1.0, 1e-17, 0, 1, 4, 4, none, 0, 0, 0, 0, 0, 0, 0, 0},
    // The far edge may pass 2^31 as long as the columns up to it can be counted.
    {"far edge past 2^31", 10.0, 2147483640.0, 0, INT32_MAX, INT32_MAX, 20, area, 10.0, 2147483640.0, 0, INT32_MAX,
     10, 2147483640, 0, 10},
    // Pixels are due, but the job's bounds or the span weights cannot hold them.
    {"extent past 2^31", 0.5, 2147483647.75, 0, INT32_MAX, INT32_MAX, 20, unfit, 0, 0, 0, 0, 0, 0, 0, 0},
    {"size 1e-8: ratio past 2^23", 0.0, 1e-8, 0, 1, 4, 4, unfit, 0, 0, 0, 0, 0, 0, 0, 0},
};

ReduceJob jobFor(const AxisCase& c, bool horizontal) {
    ReduceJob job = {};
    double* dstart = horizontal ? &job.dleft : &job.dtop;
    double* dsize = horizontal ? &job.dwidth : &job.dheight;
    std::int32_t* sstart = horizontal ? &job.sleft : &job.stop;
    std::int32_t* ssize = horizontal ? &job.swidth : &job.sheight;
    // The other axis: one source pixel onto one destination pixel.
    job.dleft = job.dtop = 0.0;
    job.dwidth = job.dheight = 1.0;
    job.sleft = job.stop = 0;
    job.swidth = job.sheight = 1;
    *dstart = c.dstart;
    *dsize = c.dsize;
    *sstart = c.sstart;
    *ssize = c.ssize;
    job.srcImage = horizontal ? fakeImage(c.srcImageSize, 1) : fakeImage(1, c.srcImageSize);
    job.dstImage = horizontal ? fakeImage(c.dstImageSize, 1) : fakeImage(1, c.dstImageSize);
    return job;
}

TEST(ClipJob, CutsAndBoundsAlongEitherAxis) {
    for (const AxisCase& c : axisCases) {
        for (bool horizontal : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (horizontal ? " (columns)" : " (rows)"));
            ReduceJob job = jobFor(c, horizontal);
            ASSERT_EQ(clipJobOutcome(job), c.outcome);
            ReduceJob again = jobFor(c, horizontal);
            EXPECT_EQ(clipJob(again), c.outcome == area);
            if (c.outcome != area) continue;
            EXPECT_EQ(horizontal ? job.dleft : job.dtop, c.clippedStart);
            EXPECT_EQ(horizontal ? job.dwidth : job.dheight, c.clippedSize);
            EXPECT_EQ(horizontal ? job.sleft : job.stop, c.clippedSstart);
            EXPECT_EQ(horizontal ? job.swidth : job.sheight, c.clippedSsize);
            EXPECT_EQ(horizontal ? job.ileft : job.itop, c.origin);
            EXPECT_EQ(horizontal ? job.iwidth : job.iheight, c.extent);
            EXPECT_EQ(horizontal ? job.columnBegin : job.rowBegin, c.begin);
            EXPECT_EQ(horizontal ? job.columnEnd : job.rowEnd, c.end);
            // The other axis stays the one-pixel copy.
            EXPECT_EQ(horizontal ? job.rowEnd : job.columnEnd, 1);
        }
    }
}

TEST(ClipJob, SourceLeftOfTheImageChangesNothing) {
    ReduceJob job = jobFor(axisCases[4], true);
    const ReduceJob before = job;
    EXPECT_EQ(clipJobOutcome(job), none);
    EXPECT_EQ(job.sleft, before.sleft);
    EXPECT_EQ(job.swidth, before.swidth);
    EXPECT_EQ(job.dleft, before.dleft);
    EXPECT_EQ(job.dwidth, before.dwidth);
}

TEST(ClipJob, BothAxesCutTogether) {
    // 4x4 source into 2x2 at (-1, 2) on a 3x3 destination: only pixel (0, 2) is left.
    ReduceJob job = {};
    job.dleft = -1.0;
    job.dtop = 2.0;
    job.dwidth = 2.0;
    job.dheight = 2.0;
    job.swidth = 4;
    job.sheight = 4;
    job.srcImage = fakeImage(4, 4);
    job.dstImage = fakeImage(3, 3);
    ASSERT_TRUE(clipJob(job));
    EXPECT_EQ(job.ileft + job.columnBegin, 0);
    EXPECT_EQ(job.columnEnd - job.columnBegin, 1);
    EXPECT_EQ(job.itop + job.rowBegin, 2);
    EXPECT_EQ(job.rowEnd - job.rowBegin, 1);
}

// The span tables must fit 32 bits: the ratio bounds the totals, the pitch the row
// offsets. Beyond either the pixels are due, so the clip must not call it no area.
TEST(ClipJob, UnrepresentableWhenASpanValueWouldLeave32Bits) {
    struct Case {
        const char* name;
        std::int32_t sourceColumns;
        double dwidth;
        std::int32_t sourceRows;
        std::int32_t pitch;
        ClipOutcome outcome;
    } cases[] = {
        {"ratio 8e6 keeps totals below 2^31", 8000000, 1.0, 1, 32000000, area},
        {"ratio 1e8 does not", 100000000, 1.0, 1, 400000000, unfit},
        {"ratio just below 2^23: total 2^31 - 256 fits", 8388607, 1.0, 1, 33554428, area},
        {"ratio 2^23: total 2^31 does not", 8388608, 1.0, 1, 33554432, unfit},
        {"1,000,000 columns into 0.1192", 1000000, 0.1192, 1, 4000000, unfit},
        {"rows up to 2^31 bytes fit", 1, 1.0, 3, 1 << 29, area},
        {"rows past 2^31 bytes do not", 1, 1.0, 3, 1 << 30, unfit},
        {"negative pitch down to -2^31 fits", 1, 1.0, 2, -(1 << 30), area},
        {"negative pitch below -2^31 does not", 1, 1.0, 3, -(1 << 30), unfit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReduceJob job = {};
        job.dwidth = c.dwidth;
        job.dheight = 1.0;
        job.swidth = c.sourceColumns;
        job.sheight = c.sourceRows;
        job.srcImage = fakeImage(c.sourceColumns, c.sourceRows, c.pitch);
        job.dstImage = fakeImage(4, 4);
        EXPECT_EQ(clipJobOutcome(job), c.outcome);
    }
}

TEST(ClipJob, SourcesBeyond2To40PixelsAreUnrepresentable) {
    // Their 64-bit footprint sums could wrap; no host has such an image.
    ReduceJob job = {};
    job.dwidth = 1.0;
    job.dheight = 1.0;
    job.swidth = 1 << 21;
    job.sheight = 1 << 20;
    job.srcImage = fakeImage(1 << 21, 1 << 20, 1);
    job.dstImage = fakeImage(4, 4);
    EXPECT_EQ(clipJobOutcome(job), unfit);
    job.sheight = job.srcImage.height = (1 << 19) - 8;
    EXPECT_EQ(clipJobOutcome(job), area);
}

}  // namespace
