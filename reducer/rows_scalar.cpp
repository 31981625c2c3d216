// rows_scalar.cpp - the row functions in plain C++: the algorithm as it reads, and the tails of the SIMD ones.
//
// Each function is the plain twin of the SIMD bodies in its slot, byte for byte: the
// SIMD row functions hand the pixels their vectors cannot take to these. One function
// serves every count and width of its slot.
#include <cstddef>
#include <cstdint>

#include "reducer/quotients.h"
#include "reducer/row_functions.h"

namespace {

template <bool Add>
void sumRows16(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count, std::uint16_t* line,
               std::int32_t pixels) {
    for (std::ptrdiff_t b = 0; b < std::ptrdiff_t{4} * pixels; ++b) {
        std::uint32_t sum = Add ? line[b] : 0u;
        for (std::int32_t k = 0; k < count; ++k) sum += row[pitch * k + b];
        line[b] = static_cast<std::uint16_t>(sum);
    }
}

void weighRows(const SourceRows& rows, const std::uint16_t* partial, std::uint32_t* line, std::int32_t pixels) {
    for (std::ptrdiff_t b = 0; b < std::ptrdiff_t{4} * pixels; ++b) {
        const bool alpha = b % 4 == 3;
        std::uint32_t whole = partial != nullptr ? partial[b] : 0u;
        for (std::int32_t k = 0; k < rows.wholeRows; ++k) whole += rows.whole[rows.pitch * k + b];
        std::uint32_t sum = whole * axisScale;
        if (rows.lead != nullptr) sum += rows.lead[b] * (alpha ? rows.leadAlpha : rows.leadColor);
        if (rows.trail != nullptr) sum += rows.trail[b] * (alpha ? rows.trailAlpha : rows.trailColor);
        line[b + 4] = line[b] + sum;
    }
}

// The columns of line from position a to b, channel c: exact modulo 2^32.
std::uint32_t run(const std::uint32_t* line, std::int32_t a, std::int32_t b, int c) {
    return line[4 * std::ptrdiff_t{b} + c] - line[4 * std::ptrdiff_t{a} + c];
}

// Whole columns * axisScale + lead * its weight + trail * its weight, channel c,
// modulo 2^32.
std::uint32_t columnSum(const std::uint32_t* line, const ColumnTerm& t, int c) {
    return run(line, t.whole, t.end, c) * axisScale + run(line, t.lead, t.whole, c) * t.leadWeights[2 * c] +
           run(line, t.end, t.trail, c) * t.trailWeights[2 * c];
}

void gatherColumns(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns, double rowReciprocal,
                   std::uint8_t* out) {
    for (std::int32_t i = 0; i < columns; ++i) {
        const ColumnTerm& t = terms[i];
        const double reciprocal = t.reciprocal[0] * rowReciprocal;
        for (int c = 0; c < 4; ++c)
            out[4 * i + c] = static_cast<std::uint8_t>(divideByReciprocal(columnSum(line, t, c), reciprocal));
    }
}

void gatherColumnsFloat(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                        std::uint32_t shift, float rowReciprocal, std::uint8_t* out) {
    for (std::int32_t i = 0; i < columns; ++i) {
        const ColumnTerm& t = terms[i];
        const float reciprocal = t.floatReciprocal[0] * rowReciprocal;
        for (int c = 0; c < 4; ++c)
            out[4 * i + c] =
                static_cast<std::uint8_t>(divideByFloatReciprocal(columnSum(line, t, c), shift, reciprocal));
    }
}

// Channel c of block i: the plain sum of its across pixels over its rows, plus the same
// columns of the lines given (partial, and deep where withDeep).
std::uint32_t blockSum(const BlockRows& blocks, bool withDeep, std::int32_t i, int c) {
    std::uint32_t sum = 0;
    for (std::int32_t x = 0; x < blocks.across; ++x) {
        const std::ptrdiff_t b = 4 * (std::ptrdiff_t{blocks.across} * i + x) + c;
        if (blocks.partial != nullptr) sum += blocks.partial[b];
        if (withDeep && blocks.deep != nullptr) sum += blocks.deep[b];
        for (std::int32_t k = 0; k < blocks.rows; ++k) sum += blocks.top[blocks.pitch * k + b];
    }
    return sum;
}

void wholeBlocks16(const BlockRows& blocks, const ShortDivider& d, std::uint8_t* out) {
    for (std::int32_t i = 0; i < blocks.columns; ++i)
        for (int c = 0; c < 4; ++c)
            out[4 * i + c] = static_cast<std::uint8_t>(divideShort(blockSum(blocks, false, i, c), d));
}

void wholeBlocks32(const BlockRows& blocks, double reciprocal, std::uint8_t* out) {
    for (std::int32_t i = 0; i < blocks.columns; ++i)
        for (int c = 0; c < 4; ++c)
            out[4 * i + c] = static_cast<std::uint8_t>(divideByReciprocal(blockSum(blocks, true, i, c), reciprocal));
}

// Byte b of the output is channel b % 4 of column b / 4, whose pixels start at byte
// 2 * b - b % 4 of each source row.
void halves(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t columns, std::uint8_t* out) {
    const std::uint8_t* below = row + pitch;
    for (std::ptrdiff_t b = 0; b < std::ptrdiff_t{4} * columns; ++b) {
        const std::ptrdiff_t k = 2 * b - b % 4;
        out[b] = static_cast<std::uint8_t>((row[k] + row[k + 4] + below[k] + below[k + 4]) >> 2);
    }
}

// Each destination pixel from its own footprint: rows down, the window's pixels across,
// every byte times its row's and its column's weight, the sum divided.
void phases(const PhaseRows& rows, const PhaseColumns& columns, std::int32_t periods, const ShortDivider& d,
            std::uint8_t* out) {
    for (std::int32_t p = 0; p < periods; ++p)
        for (std::int32_t k = 0; k < columns.period; ++k) {
            const std::uint8_t* window =
                rows.first + std::ptrdiff_t{4} * (std::ptrdiff_t{columns.advance} * p + columns.start[k]);
            std::uint8_t* pixel = out + std::ptrdiff_t{4} * (std::ptrdiff_t{columns.period} * p + k);
            for (int c = 0; c < 4; ++c) {
                std::uint32_t sum = 0;
                for (std::int32_t r = 0; r < rows.count; ++r)
                    for (std::int32_t m = 0; m < columns.length[k]; ++m)
                        sum += rows.weights[r] * std::uint32_t{columns.weights[k][4 * m + c]} *
                               window[rows.pitch * r + 4 * m + c];
                pixel[c] = static_cast<std::uint8_t>(divideShort(sum, d));
            }
        }
}

// Column t's sum of channel c in 64 bits. Each column is exact in 32 bits, and so is a
// run of up to exactRun of them; a longer one adds its columns in 64 bits.
std::uint64_t wideColumnSum(const std::uint32_t* line, const ColumnTerm& t, int c, std::int32_t exactRun) {
    std::uint64_t whole = run(line, t.whole, t.end, c);
    if (t.end - t.whole > exactRun) {
        whole = 0;
        for (std::int32_t x = t.whole; x < t.end; ++x) whole += run(line, x, x + 1, c);
    }
    return whole * axisScale + std::uint64_t{run(line, t.lead, t.whole, c)} * t.leadWeights[2 * c] +
           std::uint64_t{run(line, t.end, t.trail, c)} * t.trailWeights[2 * c];
}

std::uint8_t wideQuotient(std::uint64_t sum, const ColumnTerm& t, std::uint32_t rowTotal, double rowReciprocal) {
    return static_cast<std::uint8_t>(rowReciprocal != 0.0 ? divideByReciprocal(sum, t.reciprocal[0] * rowReciprocal)
                                                          : sum / (std::uint64_t{t.total} * rowTotal));
}

}  // namespace

void gatherColumnsWide(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                       std::uint32_t rowTotal, double rowReciprocal, std::int32_t exactRun, std::uint8_t* out) {
    for (std::int32_t i = 0; i < columns; ++i)
        for (int c = 0; c < 4; ++c)
            out[4 * i + c] =
                wideQuotient(wideColumnSum(line, terms[i], c, exactRun), terms[i], rowTotal, rowReciprocal);
}

void addColumnSumsWide(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                       std::int32_t exactRun, std::uint64_t* sums) {
    for (std::int32_t i = 0; i < columns; ++i)
        for (int c = 0; c < 4; ++c) sums[4 * i + c] += wideColumnSum(line, terms[i], c, exactRun);
}

void divideColumnSumsWide(const std::uint64_t* sums, const ColumnTerm* terms, std::int32_t columns,
                          std::uint32_t rowTotal, double rowReciprocal, std::uint8_t* out) {
    for (std::int32_t i = 0; i < columns; ++i)
        for (int c = 0; c < 4; ++c)
            out[4 * i + c] = wideQuotient(sums[4 * i + c], terms[i], rowTotal, rowReciprocal);
}

const RowFunctions& scalarRowFunctions() {
    // Made at compile time: no guard on the calls that ask for it.
    static constexpr RowFunctions functions = [] {
        RowFunctions f = {};
        for (std::int32_t n = 0; n <= maxRowsAtOnce; ++n) {
            f.storeRows16[n] = sumRows16<false>;
            f.addRows16[n] = sumRows16<true>;
            f.weighRows[n] = weighRows;
        }
        f.gatherColumns = gatherColumns;
        f.gatherColumnsFloat = gatherColumnsFloat;
        f.wholeBlocks16[0][0] = wholeBlocks16;
        f.wholeBlocks32 = wholeBlocks32;
        f.halves = halves;
        f.phases[0] = phases;
        return f;
    }();
    return functions;
}
