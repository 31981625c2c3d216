// kernel.cpp - area-averaging kernel: writes each destination pixel from its footprint.
//
// reduceAreaReference walks the nine regions of a footprint literally;
// reduceArea's fast path regroups the same integer terms and must match it byte
// for byte. Exactness makes that hold by construction: every weight and pixel is
// a non-negative integer, the 32-bit sums of a footprint within maxNarrowDivisor
// never wrap, and beyond it both paths sum in 64 bits, so any grouping of the
// additions gives the same sums. The fast path divides by a reciprocal where its
// quotient provably equals the integer one (storeNarrowQuotients). Both paths
// read and write one destination pixel at a time in the same order, so a source
// that shares memory with the destination sees the same earlier results in both.
#include "reducer/reducer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define BOXREDUCE_SSE2 1
#include <emmintrin.h>
#endif

// The host of the 32-bit Windows build may call us with a stack aligned to 4 bytes
// only; the SSE2 code spills 16-byte values, so the entry points realign it.
#if defined(__GNUC__) && defined(__i386__) && defined(_WIN32)
#define BOXREDUCE_REALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define BOXREDUCE_REALIGN_STACK
#endif

// The fast path's small helpers run per footprint row; a call each would cost
// more than their work.
#if defined(__GNUC__)
#define BOXREDUCE_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define BOXREDUCE_INLINE __forceinline
#else
#define BOXREDUCE_INLINE inline
#endif

namespace {

std::uint32_t loadWord(const std::uint8_t* pixel) {
    std::uint32_t word;
    std::memcpy(&word, pixel, sizeof word);  // little-endian: blue in bits 0 to 7
    return word;
}

template <typename Sums>
void addPixel(Sums& sums, const std::uint8_t* pixel, std::uint32_t colorWeight,
              std::uint32_t alphaWeight) {
    using Sum = decltype(sums.blue);
    const std::uint32_t word = loadWord(pixel);
    sums.blue += static_cast<Sum>(word & 0xffu) * colorWeight;
    sums.green += static_cast<Sum>((word >> 8) & 0xffu) * colorWeight;
    sums.red += static_cast<Sum>((word >> 16) & 0xffu) * colorWeight;
    sums.alpha += static_cast<Sum>(word >> 24) * alphaWeight;
}

template <typename Sums>
void addRow(Sums& sums, const std::uint8_t* pixel, std::int32_t count, std::uint32_t colorWeight,
            std::uint32_t alphaWeight) {
    for (std::int32_t i = 0; i < count; ++i)
        addPixel(sums, pixel + std::ptrdiff_t{4} * i, colorWeight, alphaWeight);
}

template <typename Sums>
void addColumn(Sums& sums, const std::uint8_t* pixel, std::int32_t count,
               std::uint32_t colorWeight, std::uint32_t alphaWeight, std::int32_t pitch) {
    if (alphaWeight == 0) return;
    for (std::int32_t i = 0; i < count; ++i)
        addPixel(sums, pixel + std::ptrdiff_t{pitch} * i, colorWeight, alphaWeight);
}

template <typename Sums>
void addBlock(Sums& sums, const std::uint8_t* pixel, std::int32_t columns, std::int32_t rows,
              std::uint32_t weight, std::int32_t pitch) {
    if (weight == 0) return;
    for (std::int32_t y = 0; y < rows; ++y)
        addRow(sums, pixel + std::ptrdiff_t{pitch} * y, columns, weight, weight);
}

std::uint32_t weight(std::int32_t spanWeight) { return static_cast<std::uint32_t>(spanWeight); }

// The span tables of one call, in the call's single allocation.
struct SpanTables {
    const AxisSpan* columns;
    std::int32_t columnCount;
    const AxisSpan* rows;
    std::int32_t rowCount;
    std::uint32_t sx;  // weight of a whole source pixel across
    std::uint32_t sy;  // and down
};

// Address of the first destination pixel of table row `row`.
std::uint8_t* destinationRow(const ReduceJob& job, std::int32_t row) {
    const std::ptrdiff_t y = std::ptrdiff_t{job.itop} + job.rowBegin + row;
    const std::ptrdiff_t x = std::ptrdiff_t{job.ileft} + job.columnBegin;
    return job.dstImage.buffer + y * job.dstImage.pitch + x * 4;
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
// from the source buffer; an address is formed only for a region that is read.
template <typename Sums>
void addFootprint(Sums& sums, const std::uint8_t* src, std::ptrdiff_t p, const AxisSpan& X,
                  const AxisSpan& Y, std::uint32_t sx, std::uint32_t sy) {
    const std::ptrdiff_t P = std::ptrdiff_t{Y.offset} + X.offset;
    const std::ptrdiff_t across = std::ptrdiff_t{4} * X.count;
    const std::ptrdiff_t down = p * Y.count;
    const std::int32_t pitch = static_cast<std::int32_t>(p);

    // 1: top-left corner
    if (weight(Y.leadAlpha) * weight(X.leadAlpha) != 0)
        addPixel(sums, src + (P - p - 4), weight(Y.leadColor) * weight(X.leadColor),
                 weight(Y.leadAlpha) * weight(X.leadAlpha));
    // 2: top edge
    if (weight(Y.leadAlpha) * sx != 0 && X.count > 0)
        accumulateRow(sums, src + (P - p), X.count, weight(Y.leadColor) * sx,
                      weight(Y.leadAlpha) * sx);
    // 3: top-right corner
    if (weight(Y.leadAlpha) * weight(X.trailAlpha) != 0)
        addPixel(sums, src + (P - p + across), weight(Y.leadColor) * weight(X.trailColor),
                 weight(Y.leadAlpha) * weight(X.trailAlpha));
    // 4: left edge
    if (weight(X.leadAlpha) * sy != 0 && Y.count > 0)
        accumulateColumn(sums, src + (P - 4), Y.count, weight(X.leadColor) * sy,
                  weight(X.leadAlpha) * sy, pitch);
    // 5: interior
    if (sx * sy != 0 && X.count > 0 && Y.count > 0)
        accumulateBlock(sums, src + P, X.count, Y.count, sx * sy, pitch);
    // 6: right edge
    if (weight(X.trailAlpha) * sy != 0 && Y.count > 0)
        accumulateColumn(sums, src + (P + across), Y.count, weight(X.trailColor) * sy,
                  weight(X.trailAlpha) * sy, pitch);
    // 7: bottom-left corner
    if (weight(Y.trailAlpha) * weight(X.leadAlpha) != 0)
        addPixel(sums, src + (P + down - 4), weight(Y.trailColor) * weight(X.leadColor),
                 weight(Y.trailAlpha) * weight(X.leadAlpha));
    // 8: bottom edge
    if (weight(Y.trailAlpha) * sx != 0 && X.count > 0)
        accumulateRow(sums, src + (P + down), X.count, weight(Y.trailColor) * sx,
               weight(Y.trailAlpha) * sx);
    // 9: bottom-right corner
    if (weight(Y.trailAlpha) * weight(X.trailAlpha) != 0)
        addPixel(sums, src + (P + down + across), weight(Y.trailColor) * weight(X.trailColor),
                 weight(Y.trailAlpha) * weight(X.trailAlpha));
}

void referenceKernel(const ReduceJob& job, const SpanTables& t) {
    const std::uint8_t* src = job.srcImage.buffer;
    const std::ptrdiff_t p = job.srcImage.pitch;
    for (std::int32_t j = 0; j < t.rowCount; ++j) {
        const AxisSpan& Y = t.rows[j];
        std::uint8_t* out = destinationRow(job, j);
        for (std::int32_t i = 0; i < t.columnCount; ++i, out += 4) {
            const AxisSpan& X = t.columns[i];
            const std::uint64_t divisor = std::uint64_t{weight(X.total)} * weight(Y.total);
            if (divisor <= maxNarrowDivisor) {
                ChannelSums sums = {0, 0, 0, 0};
                addFootprint(sums, src, p, X, Y, t.sx, t.sy);
                storeQuotients(out, sums, static_cast<std::uint32_t>(divisor));
            } else {
                ChannelSums64 sums = {0, 0, 0, 0};
                addFootprint(sums, src, p, X, Y, t.sx, t.sy);
                storeQuotients(out, sums, divisor);
            }
        }
    }
}

#if BOXREDUCE_SSE2

// The fast path takes each footprint row by row. With Sx = Sy = 256, a footprint
// row r of row weights (wc, wa) contributes
//   wr * (lead * X.lead + trail * X.trail + 256 * sum of its whole pixels),
// so the sums are
//   Y.lead (.) H(lead row) + Y.trail (.) H(trail row) + 256 * (E + 256 * B),
// where H is that bracket, E the sum of the weighted leading and trailing pixels
// of the whole rows and B the plain sum of the whole block. Lanes hold blue,
// green, red and alpha; (.) multiplies the colour lanes by the colour weight and
// the alpha lane by the alpha weight.

__m128i zero128() { return _mm_setzero_si128(); }

BOXREDUCE_INLINE __m128i loadPixel(const std::uint8_t* pixel) {
    std::int32_t word;
    std::memcpy(&word, pixel, sizeof word);
    return _mm_cvtsi32_si128(word);
}

// Low 32 bits of the lane products (pmulld is SSE4.1).
BOXREDUCE_INLINE __m128i multiplyLanes(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Plain sum of runs of whole pixels. The bytes add up in 16-bit lanes, where a lane
// holds at most 257 bytes (255 * 257 = 65535) before it is widened into 32 bits.
struct WholeSum {
    __m128i narrow = zero128();  // 8 x 16 bits: two pixels' channels
    __m128i wide = zero128();    // 4 x 32 bits: blue, green, red, alpha
    std::int32_t used = 0;     // bytes added to the fullest 16-bit lane

    BOXREDUCE_INLINE void widen() {
        wide = _mm_add_epi32(wide, _mm_add_epi32(_mm_unpacklo_epi16(narrow, zero128()),
                                                 _mm_unpackhi_epi16(narrow, zero128())));
        narrow = zero128();
        used = 0;
    }

    BOXREDUCE_INLINE void add(const std::uint8_t* pixel, std::int32_t count) {
        if (count <= 2 * (257 - used)) {
            used += (count + 1) / 2;
            addWithinBudget(pixel, count);
            return;
        }
        while (count > 0) {
            std::int32_t n = 2 * (257 - used);
            if (n == 0) {
                widen();
                continue;
            }
            if (n > count) n = count;
            used += (n + 1) / 2;
            count -= n;
            addWithinBudget(pixel, n);
            pixel += std::ptrdiff_t{4} * n;
        }
    }

    // n pixels put at most ceil(n / 2) bytes into a lane: four pixels as two pairs,
    // then one pair, then a single pixel in the low half.
    BOXREDUCE_INLINE void addWithinBudget(const std::uint8_t* pixel, std::int32_t n) {
        for (; n >= 4; n -= 4, pixel += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel));
            narrow = _mm_add_epi16(narrow, _mm_add_epi16(_mm_unpacklo_epi8(v, zero128()),
                                                         _mm_unpackhi_epi8(v, zero128())));
        }
        if (n >= 2) {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel));
            narrow = _mm_add_epi16(narrow, _mm_unpacklo_epi8(v, zero128()));
            pixel += 8;
            n -= 2;
        }
        if (n == 1) narrow = _mm_add_epi16(narrow, _mm_unpacklo_epi8(loadPixel(pixel), zero128()));
    }

    BOXREDUCE_INLINE __m128i total() {
        widen();
        return wide;
    }
};

// A span as the fast path walks it. A leading pixel of full weight (256 for colour
// and alpha) is simply the first whole pixel, so it joins the run: whole-number
// starts, the common case, then need no weighted pixel at all.
struct FastSpan {
    std::ptrdiff_t start;  // first whole pixel (or row), bytes from the buffer
    std::int32_t count;    // whole pixels (or rows)
    bool readLead;         // the leading and trailing one: read only with alpha weight
    bool readTrail;
    std::int32_t leadColor, leadAlpha, trailColor, trailAlpha;
};

BOXREDUCE_INLINE FastSpan fastSpan(const AxisSpan& s, std::ptrdiff_t step) {
    FastSpan f;
    f.start = s.offset;
    f.count = s.count;
    f.leadColor = s.leadColor;
    f.leadAlpha = s.leadAlpha;
    f.trailColor = s.trailColor;
    f.trailAlpha = s.trailAlpha;
    if (s.leadColor == 256 && s.leadAlpha == 256) {
        f.start -= step;
        f.count += 1;
        f.leadColor = f.leadAlpha = 0;
    }
    f.readLead = f.leadAlpha != 0;
    f.readTrail = f.trailAlpha != 0;
    return f;
}

// The column span with its weights ready for pmaddwd.
struct ColumnTerms {
    FastSpan span;
    __m128i weights;  // 16-bit: lead, trail colour weights x3, then lead, trail alpha
};

BOXREDUCE_INLINE ColumnTerms columnTerms(const AxisSpan& X) {
    ColumnTerms c;
    c.span = fastSpan(X, 4);
    // Weights are at most 512, so they fit the signed 16-bit lanes of pmaddwd.
    const std::int32_t colorPair = c.span.leadColor | (c.span.trailColor << 16);
    const std::int32_t alphaPair = c.span.leadAlpha | (c.span.trailAlpha << 16);
    c.weights = _mm_set_epi32(alphaPair, colorPair, colorPair, colorPair);
    return c;
}

// lead (.) X.lead + trail (.) X.trail for the footprint row at rowOffset.
BOXREDUCE_INLINE __m128i leadAndTrail(const std::uint8_t* src, std::ptrdiff_t rowOffset,
                                      const ColumnTerms& c) {
    const std::ptrdiff_t whole = rowOffset + c.span.start;
    const __m128i lead = c.span.readLead ? loadPixel(src + (whole - 4)) : zero128();
    const __m128i trail =
        c.span.readTrail ? loadPixel(src + (whole + std::ptrdiff_t{4} * c.span.count)) : zero128();
    // Bytes as 16-bit lanes, lead and trail interleaved: bL bT gL gT rL rT aL aT.
    const __m128i pairs = _mm_unpacklo_epi8(_mm_unpacklo_epi8(lead, trail), zero128());
    return _mm_madd_epi16(pairs, c.weights);
}

// Plain sum of the whole pixels of the footprint row at rowOffset.
BOXREDUCE_INLINE __m128i wholeRow(const std::uint8_t* src, std::ptrdiff_t rowOffset,
                                  const ColumnTerms& c) {
    if (c.span.count == 0) return zero128();
    WholeSum sum;
    sum.add(src + (rowOffset + c.span.start), c.span.count);
    return sum.total();
}

BOXREDUCE_INLINE __m128i rowWeights(std::int32_t color, std::int32_t alpha) {
    return _mm_set_epi32(alpha, color, color, color);
}

// sum / divisor for four lanes in double precision, by one reciprocal per pixel.
// The reciprocal is raised by a factor 1 + 2^-49, which outweighs its rounding
// and that of the product: the double quotient c then satisfies t <= c < t + 2^-40
// for the true quotient t = sum / divisor <= 255. A t with a fraction lies at least
// 1 / divisor > 2^-25 below the next integer, so truncating c gives the integer
// quotient, exactly as the reference's integer division.
void storeNarrowQuotients(std::uint8_t* out, __m128i sums, std::uint32_t divisor) {
    // Unsigned lanes to double: flip the sign bit, convert as signed, add 2^31 back.
    const __m128i flipped = _mm_xor_si128(sums, _mm_set1_epi32(INT32_MIN));
    const __m128d bias = _mm_set1_pd(2147483648.0);
    const __m128d low = _mm_add_pd(_mm_cvtepi32_pd(flipped), bias);
    const __m128i upper = _mm_shuffle_epi32(flipped, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128d high = _mm_add_pd(_mm_cvtepi32_pd(upper), bias);
    const double reciprocal = 1.0 / static_cast<double>(divisor) * (1.0 + 0x1p-49);
    const __m128d r = _mm_set1_pd(reciprocal);
    const __m128i qLow = _mm_cvttpd_epi32(_mm_mul_pd(low, r));
    const __m128i qHigh = _mm_cvttpd_epi32(_mm_mul_pd(high, r));
    // Keep the low byte of each quotient, as a byte store of it would.
    const __m128i q = _mm_and_si128(_mm_unpacklo_epi64(qLow, qHigh), _mm_set1_epi32(0xff));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    const std::int32_t word = _mm_cvtsi128_si32(bytes);
    std::memcpy(out, &word, sizeof word);
}

// Sums within maxNarrowDivisor: 32-bit lanes, which never wrap there.
void narrowFootprint(std::uint8_t* out, const std::uint8_t* src, std::ptrdiff_t p,
                     const ColumnTerms& c, const FastSpan& y, std::uint32_t divisor) {
    __m128i edges = zero128();
    WholeSum block;
    std::ptrdiff_t rowOffset = y.start;
    for (std::int32_t k = 0; k < y.count; ++k, rowOffset += p) {
        edges = _mm_add_epi32(edges, leadAndTrail(src, rowOffset, c));
        if (c.span.count > 0) block.add(src + (rowOffset + c.span.start), c.span.count);
    }
    __m128i sums = _mm_slli_epi32(_mm_add_epi32(edges, _mm_slli_epi32(block.total(), 8)), 8);
    if (y.readLead) {
        const std::ptrdiff_t row = y.start - p;
        const __m128i h = _mm_add_epi32(leadAndTrail(src, row, c),
                                        _mm_slli_epi32(wholeRow(src, row, c), 8));
        sums = _mm_add_epi32(sums, multiplyLanes(h, rowWeights(y.leadColor, y.leadAlpha)));
    }
    if (y.readTrail) {
        const std::ptrdiff_t row = y.start + p * y.count;
        const __m128i h = _mm_add_epi32(leadAndTrail(src, row, c),
                                        _mm_slli_epi32(wholeRow(src, row, c), 8));
        sums = _mm_add_epi32(sums, multiplyLanes(h, rowWeights(y.trailColor, y.trailAlpha)));
    }
    storeNarrowQuotients(out, sums, divisor);
}

// Adds the four 32-bit lanes of v to two pairs of 64-bit lanes.
BOXREDUCE_INLINE void addWide(__m128i& low, __m128i& high, __m128i v) {
    low = _mm_add_epi64(low, _mm_unpacklo_epi32(v, zero128()));
    high = _mm_add_epi64(high, _mm_unpackhi_epi32(v, zero128()));
}

struct Lanes64 {
    std::uint64_t v[4];
};

Lanes64 lanes64(__m128i low, __m128i high) {
    alignas(16) std::uint64_t parts[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(parts), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(parts + 2), high);
    return {{parts[0], parts[1], parts[2], parts[3]}};
}

Lanes64 lanes64(__m128i v) {
    return lanes64(_mm_unpacklo_epi32(v, zero128()), _mm_unpackhi_epi32(v, zero128()));
}

// Any footprint. The parts gather in 32-bit lanes and move into 64-bit lanes
// before they could wrap: a weighted leading and trailing pair adds at most
// 255 * 1024 per row, a row's whole pixels at most 255 * count.
void wideFootprint(std::uint8_t* out, const std::uint8_t* src, std::ptrdiff_t p,
                   const ColumnTerms& c, const FastSpan& y, std::uint64_t divisor) {
    __m128i edgesLow = zero128(), edgesHigh = zero128();
    __m128i blockLow = zero128(), blockHigh = zero128();
    const std::int32_t rowsPerFlush =
        c.span.count > 1 ? std::min(16384, 16843009 / c.span.count) : 16384;
    std::ptrdiff_t rowOffset = y.start;
    for (std::int32_t k = 0; k < y.count;) {
        const std::int32_t rows = std::min(rowsPerFlush, y.count - k);
        __m128i edges = zero128();
        WholeSum block;
        for (std::int32_t r = 0; r < rows; ++r, rowOffset += p) {
            edges = _mm_add_epi32(edges, leadAndTrail(src, rowOffset, c));
            if (c.span.count > 0) block.add(src + (rowOffset + c.span.start), c.span.count);
        }
        addWide(edgesLow, edgesHigh, edges);
        addWide(blockLow, blockHigh, block.total());
        k += rows;
    }
    const Lanes64 edges = lanes64(edgesLow, edgesHigh);
    const Lanes64 block = lanes64(blockLow, blockHigh);
    std::uint64_t sums[4];
    for (int ch = 0; ch < 4; ++ch) sums[ch] = (edges.v[ch] + (block.v[ch] << 8)) << 8;

    const auto addEdgeRow = [&](std::ptrdiff_t row, std::int32_t color, std::int32_t alpha) {
        const Lanes64 e = lanes64(leadAndTrail(src, row, c));
        const Lanes64 w = lanes64(wholeRow(src, row, c));
        for (int ch = 0; ch < 4; ++ch) {
            const std::uint64_t rowWeight = weight(ch == 3 ? alpha : color);
            sums[ch] += (e.v[ch] + (w.v[ch] << 8)) * rowWeight;
        }
    };
    if (y.readLead) addEdgeRow(y.start - p, y.leadColor, y.leadAlpha);
    if (y.readTrail) addEdgeRow(y.start + p * y.count, y.trailColor, y.trailAlpha);
    const ChannelSums64 s = {sums[0], sums[1], sums[2], sums[3]};
    storeQuotients(out, s, divisor);
}

void fastKernel(const ReduceJob& job, const SpanTables& t, bool allWide) {
    std::uint64_t widestColumn = 0, widestRow = 0;
    for (std::int32_t i = 0; i < t.columnCount; ++i)
        if (weight(t.columns[i].total) > widestColumn) widestColumn = weight(t.columns[i].total);
    for (std::int32_t j = 0; j < t.rowCount; ++j)
        if (weight(t.rows[j].total) > widestRow) widestRow = weight(t.rows[j].total);
    const bool wide = allWide || widestColumn * widestRow > maxNarrowDivisor;

    const std::uint8_t* src = job.srcImage.buffer;
    const std::ptrdiff_t p = job.srcImage.pitch;
    for (std::int32_t j = 0; j < t.rowCount; ++j) {
        const AxisSpan& Y = t.rows[j];
        const FastSpan y = fastSpan(Y, p);
        std::uint8_t* out = destinationRow(job, j);
        for (std::int32_t i = 0; i < t.columnCount; ++i, out += 4) {
            const AxisSpan& X = t.columns[i];
            const ColumnTerms c = columnTerms(X);
            const std::uint64_t divisor = std::uint64_t{weight(X.total)} * weight(Y.total);
            if (wide)
                wideFootprint(out, src, p, c, y, divisor);
            else
                narrowFootprint(out, src, p, c, y, static_cast<std::uint32_t>(divisor));
        }
    }
}

#endif  // BOXREDUCE_SSE2

// The one place that picks the kernel. The fast path assumes whole pixels of
// weight 256 along both axes, which is what buildAxisSpans gives.
void runKernel(const ReduceJob& job, const SpanTables& t, KernelChoice choice) {
#if BOXREDUCE_SSE2
    if (choice != KernelChoice::reference && t.sx == 256 && t.sy == 256) {
        fastKernel(job, t, choice == KernelChoice::fastWide);
        return;
    }
#endif
    referenceKernel(job, t);
}

}  // namespace

BOXREDUCE_REALIGN_STACK bool reduceAreaWith(const ReduceJob& job, KernelChoice choice) {
    const std::int32_t columns = job.columnEnd - job.columnBegin;
    const std::int32_t rows = job.rowEnd - job.rowBegin;
    if (columns <= 0 || rows <= 0) return true;  // no area: nothing to write
    const std::size_t spans = static_cast<std::size_t>(columns) + static_cast<std::size_t>(rows);
    if (spans > SIZE_MAX / sizeof(AxisSpan)) return false;
    // The call's one allocation: the column table, then the row table. Sized in bytes
    // after the bound above, since an array new checks its length itself and throws
    // past PTRDIFF_MAX bytes even in its nothrow form.
    struct FreeStorage {
        void operator()(AxisSpan* spans) const { ::operator delete(spans, std::nothrow); }
    };
    const std::unique_ptr<AxisSpan, FreeStorage> storage(
        static_cast<AxisSpan*>(::operator new(spans * sizeof(AxisSpan), std::nothrow)));
    if (!storage) return false;  // nothing written
    SpanTables t;
    t.columns = storage.get();
    t.columnCount = columns;
    t.rows = storage.get() + columns;
    t.rowCount = rows;
    t.sx = buildAxisSpans(job, storage.get(), true);
    t.sy = buildAxisSpans(job, storage.get() + columns, false);
    runKernel(job, t, choice);
    return true;
}

BOXREDUCE_REALIGN_STACK bool reduceArea(const ReduceJob& job) {
    return reduceAreaWith(job, KernelChoice::automatic);
}

BOXREDUCE_REALIGN_STACK bool reduceAreaReference(const ReduceJob& job) {
    return reduceAreaWith(job, KernelChoice::reference);
}

void accumulateRow(ChannelSums& sums, const std::uint8_t* pixel, std::int32_t count,
                   std::uint32_t colorWeight, std::uint32_t alphaWeight) {
    addRow(sums, pixel, count, colorWeight, alphaWeight);
}
void accumulateRow(ChannelSums64& sums, const std::uint8_t* pixel, std::int32_t count,
                   std::uint32_t colorWeight, std::uint32_t alphaWeight) {
    addRow(sums, pixel, count, colorWeight, alphaWeight);
}

void accumulateColumn(ChannelSums& sums, const std::uint8_t* pixel, std::int32_t count,
                      std::uint32_t colorWeight, std::uint32_t alphaWeight, std::int32_t pitch) {
    addColumn(sums, pixel, count, colorWeight, alphaWeight, pitch);
}
void accumulateColumn(ChannelSums64& sums, const std::uint8_t* pixel, std::int32_t count,
                      std::uint32_t colorWeight, std::uint32_t alphaWeight, std::int32_t pitch) {
    addColumn(sums, pixel, count, colorWeight, alphaWeight, pitch);
}

void accumulateBlock(ChannelSums& sums, const std::uint8_t* pixel, std::int32_t columns,
                     std::int32_t rows, std::uint32_t weight, std::int32_t pitch) {
    addBlock(sums, pixel, columns, rows, weight, pitch);
}
void accumulateBlock(ChannelSums64& sums, const std::uint8_t* pixel, std::int32_t columns,
                     std::int32_t rows, std::uint32_t weight, std::int32_t pitch) {
    addBlock(sums, pixel, columns, rows, weight, pitch);
}
