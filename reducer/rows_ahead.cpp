// rows_ahead.cpp - the whole rows a span or a block sums before its last few: in the 16-bit line, or through the deep line.
//
// The loops around the row functions' bodies that the vertical pass and the blocks share;
// the bodies do the vectors, these say which rows go where.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "reducer/kernel_plan.h"

namespace {

// line = the sum of the n rows (n > 0) from first on, maxRowsAtOnce a time, modulo 2^16,
// each step by the body for its count of rows.
void sumRows16(const RowFunctions& f, const std::uint8_t* first, std::ptrdiff_t p, std::int32_t n,
               std::uint16_t* line, std::int32_t pixels) {
    for (std::int32_t k = 0; k < n; k += maxRowsAtOnce) {
        const std::int32_t count = std::min(maxRowsAtOnce, n - k);
        (k == 0 ? f.storeRows16 : f.addRows16)[count](first + p * k, p, count, line, pixels);
    }
}

// deep = partial (store) or deep + partial, modulo 2^32. Once per maxBytesPerShortLane
// source rows: plain code is fast enough.
void widenRows(const std::uint16_t* partial, std::uint32_t* deep, std::int32_t pixels, bool store) {
    for (std::ptrdiff_t b = 0; b < std::ptrdiff_t{4} * pixels; ++b) deep[b] = (store ? 0u : deep[b]) + partial[b];
}

}  // namespace

// Sums the `ahead` whole rows (ahead >= 0) from first on into the 16-bit line, or,
// where deepRows says they pass what it holds, into the deep line, as many rows at a time
// as a 16-bit lane sums.
void sumRowsAhead(const RowFunctions& f, const std::uint8_t* first, std::ptrdiff_t p, std::int32_t ahead,
                  bool deepRows, std::uint16_t* partial, std::uint32_t* deep, std::int32_t pixels) {
    if (!deepRows) {
        if (ahead > 0) sumRows16(f, first, p, ahead, partial, pixels);
        return;
    }
    const auto lane = static_cast<std::int32_t>(maxBytesPerShortLane);
    for (std::int32_t k = 0; k < ahead; k += lane) {
        sumRows16(f, first + p * k, p, std::min(lane, ahead - k), partial, pixels);
        widenRows(partial, deep, pixels, k == 0);
    }
}

// Adds the running totals of the deep line's columns, each weighing axisScale, to the
// running totals of the line: line[b + 4] += the sum over b' <= b of the same channel
// of deep[b'] * axisScale, modulo 2^32. Once per destination row whose span sums more
// than maxBytesPerShortLane whole rows ahead.
void addDeepTotals(const std::uint32_t* deep, std::uint32_t* line, std::int32_t pixels) {
    std::uint32_t running[4] = {0, 0, 0, 0};
    for (std::ptrdiff_t b = 0; b < std::ptrdiff_t{4} * pixels; ++b) {
        running[b % 4] += deep[b] * axisScale;
        line[b + 4] += running[b % 4];
    }
}
