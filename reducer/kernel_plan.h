// kernel_plan.h - inside the area-averaging kernel: its choice, its path, its storage and the walk.
//
// A call is planned once: the span tables, the column terms of the horizontal pass,
// the lines of per-source-column sums, and the row functions of the instruction set
// (row_functions.h), each body picked for the call. The loop over destination rows then reads as the algorithm:
// for each destination row a vertical pass adds the source rows of its span, column
// by column, into a line; a horizontal pass gathers each destination pixel's
// columns from that line and divides.
//
// Why the two passes give the reference walk's bytes: a region of a footprint is
// read only when its alpha weight (row alpha times column alpha) is not 0, so the
// weights of what is read factor into a row part and a column part: colour weight
// = (rowAlpha ? rowColor : 0) * (columnAlpha ? columnColor : 0), alpha weight =
// rowAlpha * columnAlpha. Every sum is a sum of non-negative integer products and
// no sum wraps where the walk's does not (and where the walk's 32-bit sums wrap,
// these wrap the same, modulo 2^32), so the grouping of the additions does not
// change them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reducer/quotients.h"
#include "reducer/reducer.h"
#include "reducer/row_functions.h"

// The host of the 32-bit Windows build may call us with a stack aligned to 4 bytes
// only; the SSE2 code spills 16-byte values, so the entry points realign it.
#if defined(__GNUC__) && defined(__i386__) && defined(_WIN32)
#define BOXREDUCE_REALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define BOXREDUCE_REALIGN_STACK
#endif

// Which kernel writes the pixels. automatic takes the row functions with the
// whole-block specialisations; wideSums takes the general passes with 64-bit
// horizontal sums for every call; reference walks each footprint on its own. Where
// the source and destination share memory, every choice walks per pixel, since the
// passes read ahead of what they write.
enum class KernelChoice { automatic, reference, wideSums };

// The widest instruction set the row functions may use. A ceiling above what this
// build and processor offer is lowered to it; tests and the benchmark lower it to
// reach each path.
enum class InstructionSet { scalar, sse2, avx2 };

// What the processor says of itself, as the choice of instruction set reads it.
struct ProcessorReport {
    std::uint32_t maxLeaf;   // cpuid leaf 0: EAX, the highest leaf it answers
    std::uint32_t leaf1Ecx;  // cpuid leaf 1: ECX, OSXSAVE (bit 27) and AVX (bit 28)
    std::uint32_t leaf7Ebx;  // cpuid leaf 7, subleaf 0: EBX, AVX2 (bit 5); 0 when maxLeaf < 7
    std::uint64_t xcr0;      // xgetbv(0) where OSXSAVE is set, else 0: bits 1 and 2, the OS saves XMM and YMM
};

// The widest instruction set of this build that such a processor and its OS run.
InstructionSet instructionSetFor(const ProcessorReport& report);
// The same for this processor, asked once.
InstructionSet bestInstructionSet();

// The path a call took, as its plan chose it once for the call: the tests assert it,
// so that a change of path is seen.
struct KernelPath {
    bool walked = false;            // per pixel: the reference, shared pixels, spans past the lines, no block
    bool wideSums = false;          // 64-bit horizontal sums
    bool wideReciprocals = false;   // with them, quotients by reciprocals, not integer division
    std::int32_t exactRun = 0;      // whole columns whose sum one 32-bit difference holds
    bool floatQuotients = false;    // quotients in floats
    std::int32_t wholeColumns = 0;  // destination columns taken as blocks of whole pixels
    std::int32_t across = 0;        // source pixels across each of those blocks
    bool wholeRows = false;         // some destination row takes those blocks
    bool halves = false;            // some takes them as 2x2 blocks, in bytes
    bool deepRows = false;          // some row span passes the whole rows a 16-bit line holds
    bool blocks32 = false;          // some takes blocks past what a 16-bit lane sums, in 32-bit sums
    bool blocksAhead = false;       // some takes blocks taller than maxRowsInRegisters, rows summed ahead
    bool deepBlocks = false;        // some sums such blocks' rows ahead through the deep line
    bool tallRows = false;          // some weighs a span of more than tallChunkRows rows in chunks
    // The bodies the plan picked: the instruction set of the row functions, and of the first
    // blocks in 16-bit sums the set, width and rows of the body taken (0: any).
    InstructionSet rowSet = InstructionSet::scalar;
    InstructionSet blocksSet = InstructionSet::scalar;
    std::int32_t blocksBodyAcross = 0;
    std::int32_t blocksBodyRows = 0;
    // Destination columns and rows whose spans repeat with a fixed phase, and its period
    // along each axis (0: none); phaseRows: some row takes those columns by the phase.
    std::int32_t phaseColumns = 0;
    std::int32_t phasePeriodAcross = 0;
    std::int32_t phasePeriodDown = 0;
    bool phaseRows = false;
    bool phaseNarrow = false;  // by the bodies for windows of at most two pixels
};

// Writes the pixels of a clipped job by the kernel of that choice; path, when given,
// receives the path taken. False only when not even the span tables could be had:
// nothing is written then.
[[nodiscard]] bool reduceAreaWith(const ReduceJob& job, KernelChoice choice,
                                  InstructionSet ceiling = bestInstructionSet(), KernelPath* path = nullptr);

// Bytes of the one allocation of a call over that many destination columns and rows
// with lines over lineColumns source columns (0 for the per-pixel walk), or 0 when
// no size holds it.
std::size_t kernelStorageBytes(std::int32_t columns, std::int32_t rows, std::int32_t lineColumns);

// The span tables of one call, at the start of the call's allocation.
struct SpanTables {
    const AxisSpan* columns;
    std::int32_t columnCount;
    const AxisSpan* rows;
    std::int32_t rowCount;
};

// Products of the two span totals up to this keep every channel sum of a footprint
// below 2^32: a mean is at most 255, and 255 * 16843009 = 2^32 - 1. A call whose
// widest footprint passes it sums in 64 bits.
constexpr std::uint64_t maxNarrowDivisor = 0xffffffffu / 255u;

// A span's weight or count as the unsigned value the sums multiply by.
inline std::uint32_t weight(std::int32_t spanWeight) { return static_cast<std::uint32_t>(spanWeight); }

// The one decision on the width of a call's footprint sums, for every kernel.
inline bool needsWideSums(const SpanTables& t) {
    std::uint64_t widestColumn = 0, widestRow = 0;
    for (std::int32_t i = 0; i < t.columnCount; ++i)
        if (weight(t.columns[i].total) > widestColumn) widestColumn = weight(t.columns[i].total);
    for (std::int32_t j = 0; j < t.rowCount; ++j)
        if (weight(t.rows[j].total) > widestRow) widestRow = weight(t.rows[j].total);
    return widestColumn * widestRow > maxNarrowDivisor;
}

// Address of the first destination pixel of table row `row`.
inline std::uint8_t* destinationRow(const ReduceJob& job, std::int32_t row) {
    const std::ptrdiff_t y = std::ptrdiff_t{job.itop} + job.rowBegin + row;
    const std::ptrdiff_t x = std::ptrdiff_t{job.ileft} + job.columnBegin;
    return job.dstImage.buffer + y * job.dstImage.pitch + x * 4;
}

// ---------------------------------------------------------------------------
// The per-pixel walk over the nine regions of every footprint (reference_walk.cpp).

void walkFootprints(const ReduceJob& job, const SpanTables& t);

// Channel sums of one footprint, in the order of the pixel word.
template <typename Sum>
struct ChannelSumsOf {
    Sum blue;
    Sum green;
    Sum red;
    Sum alpha;
};
using ChannelSums = ChannelSumsOf<std::uint32_t>;
using ChannelSums64 = ChannelSumsOf<std::uint64_t>;  // for footprints past 32-bit sums

// Adds count pixels along a row from pixel on; nothing when count <= 0.
template <typename Sums>
void accumulateRow(Sums& sums, const std::uint8_t* pixel, std::int32_t count, std::uint32_t colorWeight,
                   std::uint32_t alphaWeight);

// Adds count pixels down a column from pixel on, each pitch bytes below the last;
// nothing when alphaWeight is 0 or count <= 0.
template <typename Sums>
void accumulateColumn(Sums& sums, const std::uint8_t* pixel, std::int32_t count, std::uint32_t colorWeight,
                      std::uint32_t alphaWeight, std::int32_t pitch);

// Adds the rows x columns block whose top-left pixel that is, all four channels
// times weight; nothing when weight is 0 or rows <= 0 or columns <= 0.
template <typename Sums>
void accumulateBlock(Sums& sums, const std::uint8_t* pixel, std::int32_t columns, std::int32_t rows,
                     std::uint32_t weight, std::int32_t pitch);

// ---------------------------------------------------------------------------
// The plan's bounds.

// Blocks of whole pixels up to this many rows tall go to the row functions whole, which
// sum all their rows in registers, with AVX2: 1024² factor 5: 2.72x -> 2.36x read-once,
// factor 10: 2.31x -> 2.01x; but factor 16: 1.58x -> 2.04x, so not past 12 rows.
constexpr std::int32_t maxRowsInRegisters = 12;

// A span of more whole rows than this is weighed in chunks of this many, the first with
// its leading row and the last with its trailing one: a line's column then holds at most
// 255 * (65536 + 4) * axisScale < 2^32 (an end weighs at most twice axisScale), exactly,
// as the 64-bit sums need, and they add the chunks up. Below what a line could hold
// (about 65790 rows with both ends): a round number, not a limit.
constexpr std::int32_t tallChunkRows = 65536;

// ---------------------------------------------------------------------------
// What the plan reads off the span tables (span_terms.cpp).

// The term of a destination column over a line of lineColumns columns from source column
// sourceLeft, with its column reciprocal; follows false.
void setColumnTerm(ColumnTerm& c, const AxisSpan& X, std::int32_t sourceLeft, std::int32_t lineColumns);

// Sets follows for each of count terms in order; the first follows none.
void linkColumnTerms(ColumnTerm* terms, std::int32_t count);

// The exponent of the largest power of two that divides every weight of those spans,
// axisScale and every total among them.
std::uint32_t commonShift(const AxisSpan* spans, std::int32_t count);

// The largest sum of the weights of the pixels a span reads, colour or alpha.
std::uint64_t heaviestSpan(const AxisSpan* spans, std::int32_t count);

// A span whose every pixel read weighs a whole pixel, as a run: a leading pixel of
// full weight is simply the first of the run. plain is false for any other span.
struct PlainRun {
    std::ptrdiff_t start;  // bytes from the buffer (or a row's pixel 0) to the first pixel
    std::int32_t count;
    bool plain;
};

PlainRun plainRun(const AxisSpan& s, std::ptrdiff_t step);

// The longest stretch of columns that are blocks of the same number of whole pixels,
// each right after the one before: taken from the source by the whole-block functions.
// Against the weighed passes they replace (AVX2, interleaved in one process), whole
// factors 2 to 16 run 1.28 (16) to 3.5 (2) times as fast on an 8192² source and 1.28
// to 6.9 times on a 1024² one.
struct ColumnRun {
    std::int32_t begin;  // destination columns [begin, end)
    std::int32_t end;
    std::int32_t across;
    std::ptrdiff_t start;  // bytes from a row's pixel 0 to the first pixel of column begin
};

ColumnRun findColumnRun(const SpanTables& t);

// Spans [begin, end) of an axis that repeat with a fixed phase: span begin + period * p + k
// is span begin + k, advance * p bytes on. Its weights are divided by their common factor,
// so the quotient of a footprint is that of its reduced sum by the reduced totals' product:
// both are the full ones divided by the same factor. Empty (begin = end) where the inner
// spans repeat with no period up to maxPhasePeriod, read more than maxPhaseWindow pixels,
// or differ in their totals. The first and last spans, clamped to the source, stay out.
struct AxisPhases {
    std::int32_t begin;
    std::int32_t end;
    std::int32_t period;
    std::ptrdiff_t advance;                // bytes per period: 4 per pixel across, the pitch per row down
    std::uint32_t total;                   // of every span, reduced
    std::ptrdiff_t start[maxPhasePeriod];  // bytes from the first pixel span begin reads to the first of span k
    std::int32_t length[maxPhasePeriod];   // pixels read
    std::uint16_t weights[maxPhasePeriod][maxPhaseWindow];  // reduced
};

// The first byte span s reads, from the buffer: its leading pixel, where read.
inline std::ptrdiff_t firstRead(const AxisSpan& s, std::ptrdiff_t step) {
    return std::ptrdiff_t{s.offset} - (s.leadAlpha != 0 ? step : 0);
}

AxisPhases findAxisPhases(const AxisSpan* spans, std::int32_t count, std::ptrdiff_t step);

// The source columns that columns [from, to) read, as a range of line columns.
struct LineRange {
    std::int32_t begin;
    std::int32_t end;
};

// The source columns that columns [from, to) read: the positions of the running
// totals they weigh run from begin to end. A column that reads nothing weighs none.
LineRange readRange(const ColumnTerm* terms, std::int32_t from, std::int32_t to);

// Sums the `ahead` whole rows (ahead >= 0) from first on, p bytes apart, over `pixels`
// pixels with the row functions f: into the 16-bit line partial, or, where deepRows says
// they pass what it holds, into the deep line deep (rows_ahead.cpp).
void sumRowsAhead(const RowFunctions& f, const std::uint8_t* first, std::ptrdiff_t p, std::int32_t ahead,
                  bool deepRows, std::uint16_t* partial, std::uint32_t* deep, std::int32_t pixels);

// Adds the running totals of the deep line's columns, each weighing axisScale, to the
// running totals of the line (rows_ahead.cpp).
void addDeepTotals(const std::uint32_t* deep, std::uint32_t* line, std::int32_t pixels);

// Where a call takes fixed phases: the columns [begin, end) in `periods` periods, the
// rows that may take them (rows, empty when none), the divider of the reduced totals'
// product, the bytes from the buffer to the first pixel column begin reads, and the
// line columns that the columns before and after them read.
struct PhasePlan {
    PhaseColumns columns;
    PhasesFunction body;  // the set's body for the period, else for any
    bool narrow;          // the body for windows of at most two pixels
    std::int32_t begin, end, periods;
    AxisPhases rows;
    ShortDivider divider;
    std::ptrdiff_t start;
    LineRange before, after;
};

// The fixed phases of a call whose span tables are t, column terms terms, row functions f
// and source pitch pitch: none (begin = end, rows empty) unless both axes repeat with one
// and the footprints' reduced sums keep within 16-bit lanes with an exact divider.
PhasePlan planPhases(const SpanTables& t, const ColumnTerm* terms, const RowFunctions& f, std::ptrdiff_t pitch);

// ---------------------------------------------------------------------------
// The calls the passes cannot take (shared_pixels.cpp): they walk.

// True when a pixel the call writes shares a byte with a pixel of its source rectangle.
bool sharesPixels(const ReduceJob& job);
