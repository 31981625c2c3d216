// kernel_plan.h - inside the area-averaging kernel: its choice, quotients, storage and row functions.
//
// A call is planned once: the span tables, the column terms of the horizontal pass,
// the lines of per-source-column sums, and one table of row functions for the
// instruction set. The loop over destination rows then reads as the algorithm:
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

#include "reducer/reducer.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define BOXREDUCE_SSE2 1
#endif

// Every x86 build carries AVX2 row functions beside the SSE2 ones, compiled for AVX2
// in a file of their own (rows_avx2.cpp) and called only where the processor and the
// OS can run them.
#if BOXREDUCE_SSE2 && (defined(__GNUC__) || defined(_MSC_VER))
#define BOXREDUCE_AVX2 1
#endif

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
// Quotients (quotients.cpp, with their proofs).

// Bytes a 16-bit lane can add up without wrapping: 255 * 257 = 65535.
constexpr std::uint32_t maxBytesPerShortLane = 0xffffu / 255u;

// Division by multiply-and-shift in 16-bit lanes, for plain sums of blocks of whole
// pixels: q = (sum * multiplier) >> (16 + shift), or sum >> shift when multiplier is 0
// (a power of two). Made only where it equals sum / divisor for every sum from 0 to
// 255 * divisor, for divisors up to maxBytesPerShortLane.
struct ShortDivider {
    std::uint32_t multiplier;
    std::uint32_t shift;
};
bool makeShortDivider(std::uint32_t divisor, ShortDivider& divider);
inline std::uint32_t divideShort(std::uint32_t sum, const ShortDivider& d) {
    return d.multiplier == 0 ? sum >> d.shift : (sum * d.multiplier) >> (16 + d.shift);
}

// sum / (columnTotal * rowTotal): one multiply by the product of columnReciprocal
// and raisedRowReciprocal, truncated. Exact for every sum below maxReciprocalSum,
// every 32-bit sum among them.
constexpr std::uint64_t maxReciprocalSum = std::uint64_t{1} << 48;
double columnReciprocal(std::uint32_t columnTotal);
double raisedRowReciprocal(std::uint32_t rowTotal);
inline std::uint32_t divideByReciprocal(std::uint32_t sum, double reciprocal) {
    return static_cast<std::uint32_t>(static_cast<double>(sum) * reciprocal);
}
// The sum lies below maxReciprocalSum, so signed conversions hold it: they are single
// instructions, where unsigned 64-bit ones branch on the top bit.
inline std::uint64_t divideByReciprocal(std::uint64_t sum, double reciprocal) {
    return static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(sum)) * reciprocal));
}
inline std::uint32_t divideByReciprocal(std::uint32_t sum, std::uint32_t columnTotal, std::uint32_t rowTotal) {
    return divideByReciprocal(sum, columnReciprocal(columnTotal) * raisedRowReciprocal(rowTotal));
}

// Single precision, for a call whose weights across are all multiples of 2^shiftX
// and down of 2^shiftY, its totals too (a ratio that is an exact fraction of a
// power of two, such as 1.5): its sums and divisors are then multiples of
// 2^(shiftX + shiftY), and with that shifted out of both, a sum up to maxFloatSum
// divides exactly by one multiply with the product of columnFloatReciprocal and
// raisedRowFloatReciprocal of the shifted totals, truncated.
constexpr std::uint32_t maxFloatSum = 1u << 18;
float columnFloatReciprocal(std::uint32_t shiftedColumnTotal);
float raisedRowFloatReciprocal(std::uint32_t shiftedRowTotal);
inline std::uint32_t divideByFloatReciprocal(std::uint32_t sum, std::uint32_t shift, float reciprocal) {
    return static_cast<std::uint32_t>(static_cast<float>(sum >> shift) * reciprocal);
}

// ---------------------------------------------------------------------------
// Row functions. A 16-bit line holds four sums per source column, in the channel
// order of the pixel word: its element 4 * x + c belongs to source column x (counted
// from the line's first column) and channel c. A 32-bit line holds running totals
// instead: its column x holds, per channel, the sum of the weighed columns before x,
// modulo 2^32, from whatever its column 0 held. A run of columns [a, b) then sums to
// column b less column a, and one column x weighs column x + 1 less column x: the
// gather reads any run in two loads, however long, where a loop over the columns cost
// a branch the processor could not foresee. The differences are exact modulo 2^32,
// so exact wherever the true sum fits 32 bits: the narrow sums, and every single
// column (the lines hold each column's sum exactly), which the 64-bit sums add up.

// Whole source rows a vertical pass adds in one go.
constexpr std::int32_t maxRowsAtOnce = 4;

// Blocks of whole pixels up to this many rows tall go to the row functions whole, which
// sum all their rows in registers, with AVX2: 1024² factor 5: 2.72x -> 2.36x read-once,
// factor 10: 2.31x -> 2.01x; but factor 16: 1.58x -> 2.04x, so not past 12 rows.
constexpr std::int32_t maxRowsInRegisters = 12;

// Source pixels the SIMD whole-block functions sum down a block's rows at a time: their
// 16-bit line of a strip fills 4 KiB of the L1 cache.
constexpr std::int32_t stripPixels = 512;

// The source rows of one destination row's span as the vertical pass reads them,
// each address at the same source column. lead and trail are null where not read.
struct SourceRows {
    const std::uint8_t* lead;
    const std::uint8_t* whole;  // the first of wholeRows rows, pitch apart
    const std::uint8_t* trail;
    std::ptrdiff_t pitch;
    std::int32_t wholeRows;                                      // 0 to maxBytesPerShortLane
    std::uint32_t leadColor, leadAlpha, trailColor, trailAlpha;  // 0 to 2 * axisScale
    std::ptrdiff_t ahead;  // bytes to the rows the next destination row reads: a hint only
};

// One destination column as the horizontal pass reads a 32-bit line: four positions
// of the running totals and the weights of its ends per channel. Its whole columns
// run from whole to end; its leading column runs from lead to whole (lead = whole -
// 1), and its trailing one from end to trail (trail = end + 1). An end not read has
// lead = whole or trail = end, a run of no columns, and weight 0. Each weight is
// written twice, channel c at 2 * c and 2 * c + 1, so that SIMD code multiplies both
// 16-bit halves of a 32-bit lane by it.
struct ColumnTerm {
    std::int32_t lead;
    std::int32_t whole;
    std::int32_t end;
    std::int32_t trail;
    std::uint16_t leadWeights[8];  // colour, colour, colour, alpha, each twice
    std::uint16_t trailWeights[8];
    std::uint32_t total;
    double reciprocal[2];  // columnReciprocal(total), twice: a pair for SIMD code as it is
    // columnFloatReciprocal(total >> shiftX) four times, for a call that divides in
    // floats; 0 otherwise.
    float floatReciprocal[4];
    // This column starts where the previous one ends: either the lead is the previous
    // column's trail, both read, and the two weights of every channel add up to
    // axisScale (that column's trailing part completes this one's leading part to a
    // whole column), or neither reads an end there and the whole columns meet (set by
    // linkColumnTerms). The gather then reads two running totals fewer and multiplies
    // once less: 4096² -> 2047.9² 1.12 to 1.15 times as fast, 1024² at ratio 2.93 1.10
    // (AVX2, against every column gathered on its own, interleaved in one process).
    bool follows;
};

// Sets follows for each of count terms in order; the first follows none.
void linkColumnTerms(ColumnTerm* terms, std::int32_t count);

struct RowFunctions {
    // line[b] = (sum over rows k < count of row[k * pitch + b]), b < 4 * pixels, for
    // any count, modulo 2^16. store starts the line, add adds to it.
    void (*storeRows16)(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count, std::uint16_t* line,
                        std::int32_t pixels);
    void (*addRows16)(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count, std::uint16_t* line,
                      std::int32_t pixels);
    // The running totals of the weighed columns: with v[b] = ((partial ? partial[b] : 0)
    // + sum of the whole rows' byte b) * axisScale + lead byte b * its weight + trail
    // byte b * its weight, line[b + 4] = line[b] + v[b], modulo 2^32, for b < 4 * pixels,
    // in order: line[0] to line[3] are read, not written. Any count of whole rows up
    // to maxBytesPerShortLane, whose bytes a 16-bit lane sums without wrapping.
    void (*weighRows)(const SourceRows& rows, const std::uint16_t* partial, std::uint32_t* line,
                      std::int32_t pixels);
    // Pixel i of out from terms[i] over the running totals of line, in 32-bit sums
    // modulo 2^32, divided by terms[i].total * the row's total (rowReciprocal:
    // raisedRowReciprocal of it).
    void (*gatherColumns)(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                          double rowReciprocal, std::uint8_t* out);
    // gatherColumns for sums at most maxFloatSum once shifted right by shift, divided
    // in floats by terms[i].floatReciprocal times rowReciprocal (raisedRowFloatReciprocal
    // of the row's total shifted right by shiftY).
    void (*gatherColumnsFloat)(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                               std::uint32_t shift, float rowReciprocal, std::uint8_t* out);
    // Blocks of whole pixels: pixel i of out is the plain sum of the across pixels
    // from row + 4 * across * i on, over the rows k < count (pitch apart) plus the
    // partial line's same columns, divided by d's divisor. The sums must stay within
    // maxBytesPerShortLane bytes a lane.
    void (*wholeBlocks16)(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                          const std::uint16_t* partial, std::int32_t across, std::int32_t columns,
                          const ShortDivider& d, std::uint8_t* out);
    // Blocks of whole pixels past what a 16-bit lane sums: pixel i of out is the plain
    // sum of the across pixels from row + 4 * across * i on, over the rows k < count
    // (pitch apart, any count), plus the partial line's and the deep line's same
    // columns (each null or not), times reciprocal, truncated. The partial line's sums
    // plus up to maxBytesPerShortLane rows' bytes must stay within a 16-bit lane, every
    // block's sum below 2^32, and reciprocal divide those sums exactly: with the block's
    // pixels across and rows down, columnReciprocal(across) * raisedRowReciprocal(down)
    // does (quotients.cpp).
    void (*wholeBlocks32)(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                          const std::uint16_t* partial, const std::uint32_t* deep, std::int32_t across,
                          std::int32_t columns, double reciprocal, std::uint8_t* out);
    // Blocks of 2x2 whole pixels, from row and the row pitch below it.
    void (*halves)(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t columns, std::uint8_t* out);
};

// The plain C++ row functions: the algorithm as it reads, and the tails of the others.
const RowFunctions& scalarRowFunctions();
#if BOXREDUCE_SSE2
const RowFunctions& sse2RowFunctions();
#endif
#if BOXREDUCE_AVX2
// Only where bestInstructionSet() is avx2: the functions run AVX2 instructions.
const RowFunctions& avx2RowFunctions();
#endif

// gatherColumns in 64-bit sums, exact for any call whose lines hold each column's sum
// exactly: a run of whole columns whose sum stays below 2^32, at most exactRun of
// them, is one difference of the running totals; a longer one adds its columns one by
// one in 64 bits. The quotients multiply by the terms' reciprocals times rowReciprocal
// (raisedRowReciprocal(rowTotal)) where every sum stays below maxReciprocalSum, and
// divide in integers where rowReciprocal is 0.
void gatherColumnsWide(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                       std::uint32_t rowTotal, double rowReciprocal, std::int32_t exactRun, std::uint8_t* out);
