// axis_spans_test.cpp - span tables: exact 7-tuples of edge and inner spans, and the shared pixel stored once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <utility>
#include <vector>

#include "reducer/reducer.h"
#include "tests/reducer/test_images.h"

// gtest uses this overload to print AxisSpan values in failed expectations, through spanText.
void PrintTo(const AxisSpan& s, std::ostream* out) { *out << spanText(s); }

namespace {

// position is counted from the first index of the clipped range, not from the source origin.
struct Entry {
    std::int32_t position;  // in the table
    AxisSpan span;
};

// Describes one axis only; clippedJob fixes the other axis to a one-pixel source onto 1.0 at 0.
struct SpanCase {
    const char* name;
    bool horizontal;
    std::int32_t sourceSize;  // source image columns (or rows)
    std::int32_t sstart;
    std::int32_t ssize;
    std::int32_t pitch;  // source pitch for row tables
    double dstart;
    double dsize;
    // raw entries are checked against makeEdgeSpan or makeInnerSpan, chosen by whether the index
    // is first or last in the clipped range. stored entries give the table's form where
    // buildAxisSpans changes a raw span.
    std::vector<Entry> raw;     // what makeEdgeSpan / makeInnerSpan give
    std::vector<Entry> stored;  // what buildAxisSpans stores, where it differs
};

// Every raw entry with count -1 has a stored entry at the same position, because the table
// comparison skips it. The stored form always has count 0.
const SpanCase spanCases[] = {
    {"4 into 2: two whole pixels each",
     true,
     4,
     0,
     4,
     0,
     0.0,
     2.0,
     {{0, {4, 1, 256, 256, 0, 0, 512}}, {1, {12, 1, 256, 256, 0, 0, 512}}},
     {}},
    {"rows step by the pitch",
     false,
     4,
     0,
     4,
     16,
     0.0,
     2.0,
     {{0, {16, 1, 256, 256, 0, 0, 512}}, {1, {48, 1, 256, 256, 0, 0, 512}}},
     {}},
    {"rows of a negative pitch",
     false,
     4,
     0,
     4,
     -16,
     0.0,
     2.0,
     {{0, {-16, 1, 256, 256, 0, 0, 512}}, {1, {-48, 1, 256, 256, 0, 0, 512}}},
     {}},
    {"40 into 2",
     true,
     40,
     0,
     40,
     0,
     0.0,
     2.0,
     {{0, {4, 19, 256, 256, 0, 0, 5120}}, {1, {84, 19, 256, 256, 0, 0, 5120}}},
     {}},
    {"4 into 2 at 0.25: clamped start and end",
     true,
     4,
     0,
     4,
     0,
     0.25,
     2.0,
     {{0, {4, 0, 256, 384, 128, 128, 512}},
      {1, {8, 1, 128, 128, 128, 128, 512}},
      {2, {16, 0, 128, 128, 0, 128, 512}}},
     {}},
    {"3 into 2 at 0.25",
     true,
     3,
     0,
     3,
     0,
     0.25,
     2.0,
     {{0, {4, 0, 256, 352, 32, 32, 384}}, {1, {8, 0, 224, 224, 160, 160, 384}}, {2, {12, 0, 96, 96, 0, 32, 384}}},
     {}},
    {"4 into 2 at 0.5: whole-number start", true, 4, 0, 4, 0, 0.5, 2.0, {{0, {4, 0, 256, 256, 0, 0, 512}}}, {}},
    {"5 into 2.5: end clamped to the source", true, 5, 0, 5, 0, 0.0, 2.5, {{2, {20, 0, 256, 256, 0, 0, 512}}}, {}},
    {"2 into 1: one edge entry", true, 2, 0, 2, 0, 0.0, 1.0, {{0, {4, 1, 256, 256, 0, 0, 512}}}, {}},
    {"source origin 6",
     true,
     10,
     6,
     4,
     0,
     0.0,
     2.0,
     {{0, {28, 1, 256, 256, 0, 0, 512}}, {1, {36, 1, 256, 256, 0, 0, 512}}},
     {}},
    // Leading and trailing pixel coincide (count -1): stored once, with both weights.
    {"3 into 2 at 0.5: shared pixel",
     true,
     3,
     0,
     3,
     0,
     0.5,
     2.0,
     {{0, {4, -1, 256, 448, 192, 192, 384}}},
     {{0, {4, 0, 192, 384, 0, 0, 384}}}},
    {"4 into 4.5: enlargement",
     true,
     4,
     0,
     4,
     0,
     0.0,
     4.5,
     {{0, {4, -1, 256, 256, 227, 227, 227}},
      {1, {4, 0, 29, 29, 199, 199, 228}},
      {2, {8, 0, 57, 57, 170, 170, 227}},
      {3, {12, 0, 86, 86, 142, 142, 228}},
      {4, {16, 0, 114, 114, 0, 113, 227}}},
     {{0, {4, 0, 227, 227, 0, 0, 227}}}},
    {"shared pixel in rows",
     false,
     4,
     0,
     4,
     -20,
     0.0,
     4.5,
     {{0, {-20, -1, 256, 256, 227, 227, 227}}},
     {{0, {-20, 0, 227, 227, 0, 0, 227}}}},
    // The widest ratio the tables take: its total, computed in 64 bits, is stored whole.
    {"8,388,607 into 1: the largest total",
     true,
     8388607,
     0,
     8388607,
     0,
     0.0,
     1.0,
     {{0, {4, 8388606, 256, 256, 0, 0, 2147483392}}},
     {}},
    // The last span starts exactly at the source's end: its one pixel gets no weight.
    {"59 into 27.000000000000004: start at the end",
     true,
     59,
     0,
     59,
     0,
     0.0,
     27.000000000000004,
     {{27, {240, -1, 256, 256, 0, 47, 559}}},
     {{27, {240, 0, 0, 47, 0, 0, 559}}}},
};

// Builds a job whose pixel pointers are null, since span tests never touch pixels. Horizontal
// cases, and row cases with pitch 0, get 4 bytes per column. Other row cases get the case's pitch,
// which may be negative. For example, "rows step by the pitch" becomes a 1x4 source with pitch 16.
ReduceJob clippedJob(const SpanCase& c) {
    ReduceJob job = {};
    job.dleft = job.dtop = 0.0;
    job.dwidth = job.dheight = 1.0;
    job.swidth = job.sheight = 1;
    (c.horizontal ? job.dleft : job.dtop) = c.dstart;
    (c.horizontal ? job.dwidth : job.dheight) = c.dsize;
    (c.horizontal ? job.sleft : job.stop) = c.sstart;
    (c.horizontal ? job.swidth : job.sheight) = c.ssize;
    const std::int32_t columns = c.horizontal ? c.sourceSize : 1;
    const std::int32_t rows = c.horizontal ? 1 : c.sourceSize;
    job.srcImage = {nullptr, columns, rows, c.horizontal || c.pitch == 0 ? columns * 4 : c.pitch};
    // A 64x64 destination with pitch 64 * 4 is large enough that clipping never cuts a case's
    // destination range.
    job.dstImage = {nullptr, 64, 64, 256};
    return job;
}

// Each case is clipped first, because the span functions take their range and origin from the
// clipped job.
TEST(AxisSpans, RawAndStoredSpans) {
    for (const SpanCase& c : spanCases) {
        SCOPED_TRACE(c.name);
        ReduceJob job = clippedJob(c);
        ASSERT_TRUE(clipJob(job));
        const std::int32_t first = c.horizontal ? job.columnBegin : job.rowBegin;
        const std::int32_t end = c.horizontal ? job.columnEnd : job.rowEnd;
        const AxisParams params = makeAxisParams(job, c.horizontal);
        for (const Entry& e : c.raw) {
            const std::int32_t index = first + e.position;
            // A range with one entry is both first and last, so it is an edge.
            const bool edge = index == first || index == end - 1;
            SCOPED_TRACE(e.position);
            EXPECT_EQ(edge ? makeEdgeSpan(params, index) : makeInnerSpan(params, index), e.span);
        }
        // One table slot per clipped index, from first up to end.
        std::vector<AxisSpan> table(static_cast<std::size_t>(end - first));
        buildAxisSpans(job, table.data(), c.horizontal);
        for (const Entry& e : c.raw) {
            if (e.span.count == -1) continue;
            SCOPED_TRACE(e.position);
            EXPECT_EQ(table[static_cast<std::size_t>(e.position)], e.span);
        }
        for (const Entry& e : c.stored) {
            SCOPED_TRACE(e.position);
            EXPECT_EQ(table[static_cast<std::size_t>(e.position)], e.span);
        }
    }
}

// Spans that are not first or last in the range must not depend on which maker builds them. Only
// the first start and the last end differ.
TEST(AxisSpans, InnerSpansEqualTheEdgeTreatmentInside) {
    // 7 columns into 3.0 at 0.5: only the first start and the last end are clamped.
    SpanCase c = {"", true, 7, 0, 7, 0, 0.5, 3.0, {}, {}};
    ReduceJob job = clippedJob(c);
    ASSERT_TRUE(clipJob(job));
    const AxisParams params = makeAxisParams(job, true);
    for (std::int32_t index = job.columnBegin + 1; index < job.columnEnd - 1; ++index)
        EXPECT_EQ(makeEdgeSpan(params, index), makeInnerSpan(params, index));
    EXPECT_FALSE(makeEdgeSpan(params, job.columnBegin) == makeInnerSpan(params, job.columnBegin));
    EXPECT_FALSE(makeEdgeSpan(params, job.columnEnd - 1) == makeInnerSpan(params, job.columnEnd - 1));
}

TEST(AxisSpans, NaNStartStaysUnclamped) {
    // With a NaN among the params, makeEdgeSpan must still give exactly the inner span at index 0.
    AxisParams params = {256, 4.0, 2.0, std::numeric_limits<double>::quiet_NaN(), 0, 4};
    EXPECT_EQ(makeEdgeSpan(params, 0), makeInnerSpan(params, 0));
}

// The source reaches from -2 to 4 over a 4-column image, so clipping drops its two leftmost
// columns. At ratio 6 / 3.0 = 2.0 these equal 1.0 destination units, so dleft 0.25 becomes 1.25.
// Its integer part goes to ileft and 0.25 to originOffset, and the 4 columns left are the extent.
TEST(AxisSpans, ParamsFromTheClippedJob) {
    ReduceJob job = clippedJob(spanCases[4]);  // 4 into 2 at 0.25
    job.sleft = -2;
    job.swidth = 6;
    job.dwidth = 3.0;
    job.srcImage.width = 4;
    ASSERT_TRUE(clipJob(job));
    const AxisParams columns = makeAxisParams(job, true);
    EXPECT_EQ(columns.scale, 256u);
    EXPECT_EQ(columns.extent, 4.0);
    EXPECT_EQ(columns.ratio, 2.0);
    EXPECT_EQ(columns.originOffset, 0.25);  // dleft 1.25 after the left cut, ileft 1
    EXPECT_EQ(columns.origin, 0);
    EXPECT_EQ(columns.step, 4);
    const AxisParams rows = makeAxisParams(job, false);
    // Rows step by the source pitch, where columns step by 4 bytes.
    EXPECT_EQ(rows.step, job.srcImage.pitch);
}

}  // namespace
