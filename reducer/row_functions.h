// row_functions.h - what every row function does: the lines it reads and writes, the records it takes, each set's table.
//
// Every instruction set's file (rows_scalar.cpp, rows_sse2.cpp, rows_avx2.cpp) includes
// this header and no other of the kernel's: it declares types and constants only, no
// inline function a file compiled for AVX2 could leave its copy of to the whole program.
//
// A 16-bit line holds four sums per source column, in the channel order of the pixel
// word: its element 4 * x + c belongs to source column x (counted from the line's first
// column) and channel c. A 32-bit line holds running totals instead: its column x holds,
// per channel, the sum of the weighed columns before x, modulo 2^32, from whatever its
// column 0 held. A run of columns [a, b) then sums to column b less column a, and one
// column x weighs column x + 1 less column x: the gather reads any run in two loads,
// however long, where a loop over the columns cost a branch the processor could not
// foresee. The differences are exact modulo 2^32, so exact wherever the true sum fits 32
// bits: the narrow sums, and every single column (the lines hold each column's sum
// exactly), which the 64-bit sums add up.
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

// Bytes a 16-bit lane can add up without wrapping: 255 * 257 = 65535.
constexpr std::uint32_t maxBytesPerShortLane = 0xffffu / 255u;

// Whole source rows a vertical pass adds in one go.
constexpr std::int32_t maxRowsAtOnce = 4;

// Source pixels the SIMD whole-block functions sum down a block's rows at a time: their
// 16-bit line of a strip fills 4 KiB of the L1 cache.
constexpr std::int32_t stripPixels = 512;

// The widest blocks a set may have bodies of its own for; wider ones take the strips of
// any width.
constexpr std::int32_t maxBodyWidth = 8;

// Division by multiply-and-shift in 16-bit lanes (quotients.h): q = (sum * multiplier)
// >> (16 + shift), or sum >> shift when multiplier is 0.
struct ShortDivider {
    std::uint32_t multiplier;
    std::uint32_t shift;
};

// The source rows of one destination row's span as the vertical pass reads them,
// each address at the same source column. lead and trail are null where not read.
struct SourceRows {
    const std::uint8_t* lead;
    const std::uint8_t* whole;  // the first of wholeRows rows, pitch apart
    const std::uint8_t* trail;
    std::ptrdiff_t pitch;
    std::int32_t wholeRows;                                      // 0 to maxRowsAtOnce
    std::uint32_t leadColor, leadAlpha, trailColor, trailAlpha;  // 0 to 2 * axisScale
    std::ptrdiff_t ahead;  // bytes to the rows the next destination row reads: a hint only
};

// A run of blocks of whole pixels as the whole-block functions read them: block i spans
// the across pixels from top + 4 * across * i on, down `rows` rows pitch apart, plus the
// same columns of the lines of rows summed ahead (each null where there are none).
struct BlockRows {
    const std::uint8_t* top;
    std::ptrdiff_t pitch;
    std::int32_t rows;
    const std::uint16_t* partial;
    const std::uint32_t* deep;  // read by wholeBlocks32 only
    std::int32_t across;
    std::int32_t columns;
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

// line[b] = (sum over rows k < count of row[k * pitch + b]), b < 4 * pixels, modulo
// 2^16: store starts the line, add adds to it.
using SumRowsFunction = void (*)(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                                 std::uint16_t* line, std::int32_t pixels);
// The running totals of the weighed columns: with v[b] = ((partial ? partial[b] : 0)
// + sum of the whole rows' byte b) * axisScale + lead byte b * its weight + trail
// byte b * its weight, line[b + 4] = line[b] + v[b], modulo 2^32, for b < 4 * pixels,
// in order: line[0] to line[3] are read, not written. The partial line's sums plus the
// whole rows' bytes stay within a 16-bit lane.
using WeighRowsFunction = void (*)(const SourceRows& rows, const std::uint16_t* partial, std::uint32_t* line,
                                   std::int32_t pixels);
// Pixel i of out from terms[i] over the running totals of line, in 32-bit sums
// modulo 2^32, divided by terms[i].total * the row's total (rowReciprocal:
// raisedRowReciprocal of it).
using GatherFunction = void (*)(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                                double rowReciprocal, std::uint8_t* out);
// The same for sums at most maxFloatSum once shifted right by shift, divided in floats
// by terms[i].floatReciprocal times rowReciprocal (raisedRowFloatReciprocal of the
// row's total shifted right by shiftY).
using GatherFloatFunction = void (*)(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                                     std::uint32_t shift, float rowReciprocal, std::uint8_t* out);
// Destination columns (or rows) over which the spans of a fixed phase may repeat, and the
// source pixels (or rows) the span of one phase may read: ratios below about 3 read at
// most 4, and the cheap ones repeat every 2 (1.5), 4 (1.25, 1.75) or 2 (2.5) pixels.
constexpr std::int32_t maxPhasePeriod = 8;
constexpr std::int32_t maxPhaseWindow = 4;

// Destination columns whose spans repeat period by period: column k of period p reads
// length[k] source pixels from pixel p * advance + start[k] (counted from the first
// pixel column 0 reads), pixel m weighing weights[k][4 * m + c] for each channel c, the
// weights divided by their common factor; the weights past length[k] are 0. reach: the
// pixels one period reads, the largest start[k] + length[k].
struct PhaseColumns {
    std::int32_t period;
    std::int32_t advance;
    std::int32_t reach;
    std::int32_t start[maxPhasePeriod];
    std::int32_t length[maxPhasePeriod];
    std::uint16_t weights[maxPhasePeriod][4 * maxPhaseWindow];
};

// The source rows of one destination row of a fixed phase: count rows (1 to
// maxPhaseWindow) from first on, pitch apart, row k weighing weights[k]; first is at the
// first pixel of the phase's first column.
struct PhaseRows {
    const std::uint8_t* first;
    std::ptrdiff_t pitch;
    std::int32_t count;
    std::uint16_t weights[maxPhaseWindow];
};

// Pixel i of out is the plain sum of block i (BlockRows; no deep line), divided by d's
// divisor. The sums stay within maxBytesPerShortLane bytes a lane.
using Blocks16Function = void (*)(const BlockRows& blocks, const ShortDivider& d, std::uint8_t* out);
// Pixel i of out is the plain sum of block i, any count of rows, times reciprocal,
// truncated. The partial line's sums plus up to maxBytesPerShortLane rows' bytes stay
// within a 16-bit lane, every block's sum below 2^32, and reciprocal divides those sums
// exactly: with the block's pixels across and rows down, columnReciprocal(across) *
// raisedRowReciprocal(down) does (quotients.cpp).
using Blocks32Function = void (*)(const BlockRows& blocks, double reciprocal, std::uint8_t* out);
// Pixel p * period + k of out, for p < periods: the sum over the rows and the pixels
// of column k's window of row weight * column weight * byte, divided by d's divisor.
// Every such sum stays within a 16-bit lane (the two totals' product is at most
// maxBytesPerShortLane).
using PhasesFunction = void (*)(const PhaseRows& rows, const PhaseColumns& columns, std::int32_t periods,
                                const ShortDivider& d, std::uint8_t* out);
// Blocks of 2x2 whole pixels, from row and the row pitch below it.
using HalvesFunction = void (*)(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t columns,
                                std::uint8_t* out);

// One instruction set's row functions. Each takes every pixel it is given: its bodies do
// what their vectors can, and its plain twin in rows_scalar.cpp the rest. Where a slot
// has variants, the plan picks one per call; a null one is a body this set leaves to the
// slot of any count or width.
struct RowFunctions {
    // [n]: exactly n rows, 1 <= n <= maxRowsAtOnce; [0]: any count from 1.
    SumRowsFunction storeRows16[maxRowsAtOnce + 1];
    SumRowsFunction addRows16[maxRowsAtOnce + 1];
    // [n]: exactly n whole rows, 0 <= n <= maxRowsAtOnce.
    WeighRowsFunction weighRows[maxRowsAtOnce + 1];
    GatherFunction gatherColumns;
    GatherFloatFunction gatherColumnsFloat;
    // [w][n]: blocks w pixels wide, 1 <= w <= maxBodyWidth, of exactly n rows, 1 <= n <=
    // maxRowsAtOnce; [w][0]: of any count; [0][0]: any width and count (up to stripPixels
    // across in the SIMD sets, any in the plain one).
    Blocks16Function wholeBlocks16[maxBodyWidth + 1][maxRowsAtOnce + 1];
    Blocks32Function wholeBlocks32;
    HalvesFunction halves;
    // [p]: a period of p columns, 1 <= p <= maxPhasePeriod; [0]: any period.
    PhasesFunction phases[maxPhasePeriod + 1];
    // The same for columns whose windows read at most 2 pixels; null where none of its own.
    PhasesFunction narrowPhases[maxPhasePeriod + 1];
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

// gatherColumns in 64-bit sums, in plain C++ (rows_scalar.cpp), exact for any call whose lines hold each column's sum
// exactly: a run of whole columns whose sum stays below 2^32, at most exactRun of
// them, is one difference of the running totals; a longer one adds its columns one by
// one in 64 bits. The quotients multiply by the terms' reciprocals times rowReciprocal
// (raisedRowReciprocal(rowTotal)) where every sum stays below maxReciprocalSum, and
// divide in integers where rowReciprocal is 0.
void gatherColumnsWide(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                       std::uint32_t rowTotal, double rowReciprocal, std::int32_t exactRun, std::uint8_t* out);

// gatherColumnsWide in two halves, for a span weighed in chunks: sums[4 * i + c] += the
// 64-bit sum of column i, channel c, over one chunk's line; then each sum divided as
// gatherColumnsWide divides it.
void addColumnSumsWide(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                       std::int32_t exactRun, std::uint64_t* sums);
void divideColumnSumsWide(const std::uint64_t* sums, const ColumnTerm* terms, std::int32_t columns,
                          std::uint32_t rowTotal, double rowReciprocal, std::uint8_t* out);
