// reference_walk.cpp - the per-pixel walk: each footprint gathered on its own, region by region.
//
// The plain statement of what every destination pixel is: the nine regions of its
// footprint (corners, edges, interior), each added with the product of its row and
// column weights when its alpha weight is not 0, divided by the product of the two
// span totals. The row functions must match it byte for byte; it also serves the
// calls whose source and destination share memory, where a pixel written earlier is
// what later footprints read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reducer/kernel_plan.h"

namespace {

std::uint32_t loadWord(const std::uint8_t* pixel) {
    std::uint32_t word;
    std::memcpy(&word, pixel, sizeof word);  // little-endian: blue in bits 0 to 7
    return word;
}

template <typename Sums>
void addPixel(Sums& sums, const std::uint8_t* pixel, std::uint32_t colorWeight, std::uint32_t alphaWeight) {
    using Sum = decltype(sums.blue);
    const std::uint32_t word = loadWord(pixel);
    sums.blue += static_cast<Sum>(word & 0xffu) * colorWeight;
    sums.green += static_cast<Sum>((word >> 8) & 0xffu) * colorWeight;
    sums.red += static_cast<Sum>((word >> 16) & 0xffu) * colorWeight;
    sums.alpha += static_cast<Sum>(word >> 24) * alphaWeight;
}

template <typename Sums, typename Divisor>
void storeQuotients(std::uint8_t* out, const Sums& sums, Divisor divisor) {
    // Quotients of byte-valued means never pass 255; the store keeps the low byte.
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(sums.blue / divisor),
        static_cast<std::uint8_t>(sums.green / divisor),
        static_cast<std::uint8_t>(sums.red / divisor),
        static_cast<std::uint8_t>(sums.alpha / divisor),
    };
    std::memcpy(out, bytes, sizeof bytes);
}

// The nine regions of one footprint, in the order of the table. Offsets are bytes
// from the source buffer, formed in std::ptrdiff_t; an address is formed only for
// a region that is read.
template <typename Sums>
void addFootprint(Sums& sums, const std::uint8_t* src, std::ptrdiff_t p, const AxisSpan& X, const AxisSpan& Y) {
    // A whole source pixel weighs axisScale across and down; an edge's alpha weight
    // times it is 0 only where the edge's own is (at most 2 * axisScale).
    constexpr std::uint32_t sx = axisScale, sy = axisScale;
    const std::ptrdiff_t P = std::ptrdiff_t{Y.offset} + std::ptrdiff_t{X.offset};
    const std::ptrdiff_t across = std::ptrdiff_t{4} * X.count;
    const std::ptrdiff_t down = p * Y.count;
    const std::int32_t pitch = static_cast<std::int32_t>(p);

    // 1: top-left corner
    if (weight(Y.leadAlpha) * weight(X.leadAlpha) != 0)
        addPixel(sums, src + (P - p - 4), weight(Y.leadColor) * weight(X.leadColor),
                 weight(Y.leadAlpha) * weight(X.leadAlpha));
    // 2: top edge
    if (Y.leadAlpha != 0 && X.count > 0)
        accumulateRow(sums, src + (P - p), X.count, weight(Y.leadColor) * sx, weight(Y.leadAlpha) * sx);
    // 3: top-right corner
    if (weight(Y.leadAlpha) * weight(X.trailAlpha) != 0)
        addPixel(sums, src + (P - p + across), weight(Y.leadColor) * weight(X.trailColor),
                 weight(Y.leadAlpha) * weight(X.trailAlpha));
    // 4: left edge
    if (X.leadAlpha != 0 && Y.count > 0)
        accumulateColumn(sums, src + (P - 4), Y.count, weight(X.leadColor) * sy, weight(X.leadAlpha) * sy, pitch);
    // 5: interior
    if (X.count > 0 && Y.count > 0) accumulateBlock(sums, src + P, X.count, Y.count, sx * sy, pitch);
    // 6: right edge
    if (X.trailAlpha != 0 && Y.count > 0)
        accumulateColumn(sums, src + (P + across), Y.count, weight(X.trailColor) * sy, weight(X.trailAlpha) * sy,
                         pitch);
    // 7: bottom-left corner
    if (weight(Y.trailAlpha) * weight(X.leadAlpha) != 0)
        addPixel(sums, src + (P + down - 4), weight(Y.trailColor) * weight(X.leadColor),
                 weight(Y.trailAlpha) * weight(X.leadAlpha));
    // 8: bottom edge
    if (Y.trailAlpha != 0 && X.count > 0)
        accumulateRow(sums, src + (P + down), X.count, weight(Y.trailColor) * sx, weight(Y.trailAlpha) * sx);
    // 9: bottom-right corner
    if (weight(Y.trailAlpha) * weight(X.trailAlpha) != 0)
        addPixel(sums, src + (P + down + across), weight(Y.trailColor) * weight(X.trailColor),
                 weight(Y.trailAlpha) * weight(X.trailAlpha));
}

template <typename Sum>
void referenceRows(const ReduceJob& job, const SpanTables& t) {
    const std::uint8_t* src = job.srcImage.buffer;
    const std::ptrdiff_t p = job.srcImage.pitch;
    for (std::int32_t j = 0; j < t.rowCount; ++j) {
        const AxisSpan& Y = t.rows[j];
        std::uint8_t* out = destinationRow(job, j);
        for (std::int32_t i = 0; i < t.columnCount; ++i, out += 4) {
            const AxisSpan& X = t.columns[i];
            ChannelSumsOf<Sum> sums = {0, 0, 0, 0};
            addFootprint(sums, src, p, X, Y);
            storeQuotients(out, sums, static_cast<Sum>(Sum{weight(X.total)} * weight(Y.total)));
        }
    }
}

}  // namespace

void walkFootprints(const ReduceJob& job, const SpanTables& t) {
    if (needsWideSums(t)) referenceRows<std::uint64_t>(job, t);
    else
        referenceRows<std::uint32_t>(job, t);
}

template <typename Sums>
void accumulateRow(Sums& sums, const std::uint8_t* pixel, std::int32_t count, std::uint32_t colorWeight,
                   std::uint32_t alphaWeight) {
    for (std::int32_t i = 0; i < count; ++i) addPixel(sums, pixel + std::ptrdiff_t{4} * i, colorWeight, alphaWeight);
}

template <typename Sums>
void accumulateColumn(Sums& sums, const std::uint8_t* pixel, std::int32_t count, std::uint32_t colorWeight,
                      std::uint32_t alphaWeight, std::int32_t pitch) {
    if (alphaWeight == 0) return;
    for (std::int32_t i = 0; i < count; ++i)
        addPixel(sums, pixel + std::ptrdiff_t{pitch} * i, colorWeight, alphaWeight);
}

template <typename Sums>
void accumulateBlock(Sums& sums, const std::uint8_t* pixel, std::int32_t columns, std::int32_t rows,
                     std::uint32_t weight, std::int32_t pitch) {
    if (weight == 0) return;
    for (std::int32_t y = 0; y < rows; ++y)
        accumulateRow(sums, pixel + std::ptrdiff_t{pitch} * y, columns, weight, weight);
}

// NOLINTBEGIN(bugprone-macro-parentheses): the argument is a type, which parentheses would break.
#define BOXREDUCE_ACCUMULATE_FOR(Sums)                                                                     \
    template void accumulateRow(Sums&, const std::uint8_t*, std::int32_t, std::uint32_t, std::uint32_t);   \
    template void accumulateColumn(Sums&, const std::uint8_t*, std::int32_t, std::uint32_t, std::uint32_t, \
                                   std::int32_t);                                                          \
    template void accumulateBlock(Sums&, const std::uint8_t*, std::int32_t, std::int32_t, std::uint32_t,   \
                                  std::int32_t);
BOXREDUCE_ACCUMULATE_FOR(ChannelSums)
BOXREDUCE_ACCUMULATE_FOR(ChannelSums64)
#undef BOXREDUCE_ACCUMULATE_FOR
// NOLINTEND(bugprone-macro-parentheses)
