// kernel.cpp - area-averaging kernels: the per-pixel reference walk and the streaming kernel.
//
// Every destination pixel is the sum of its footprint's source pixels, each times
// the product of a column weight and a row weight, divided by the product of the
// two span totals. reduceAreaReference gathers each footprint on its own, in the
// nine regions of the spans (corners, edges, interior). The streaming kernel reads
// the source once, row by row: a horizontal pass turns a source row into one sum
// per destination column, and these are added, times the row's weight, into one
// line of running sums per destination row, which is divided and stored when the
// row is complete.
//
// Exactness makes the two agree byte for byte: every weight and pixel is a
// non-negative integer and no sum wraps (32-bit sums within maxNarrowDivisor,
// 64-bit beyond it), so any grouping of the additions gives the same sums; every
// quotient the streaming kernel takes by multiplication is proven equal to the
// integer one (divideShort, divideByReciprocal).
#include "reducer/reducer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define BOXREDUCE_SSE2 1
#include <emmintrin.h>
#endif

// The AVX2 path is chosen at run time, and only in 64-bit builds: the 32-bit
// module stays within SSE2, whatever the processor it runs on.
#if BOXREDUCE_SSE2 && defined(__GNUC__) && defined(__x86_64__)
#define BOXREDUCE_AVX2 1
#include <immintrin.h>
#endif

// The host of the 32-bit Windows build may call us with a stack aligned to 4 bytes
// only; the SSE2 code spills 16-byte values, so the entry points realign it.
#if defined(__GNUC__) && defined(__i386__) && defined(_WIN32)
#define BOXREDUCE_REALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define BOXREDUCE_REALIGN_STACK
#endif

// Small helpers of the inner loops; a call each would cost more than their work.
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

std::uint32_t weight(std::int32_t spanWeight) { return static_cast<std::uint32_t>(spanWeight); }

// The span tables of one call, at the start of the call's single allocation.
struct SpanTables {
    const AxisSpan* columns;
    std::int32_t columnCount;
    const AxisSpan* rows;
    std::int32_t rowCount;
    std::uint32_t sx;  // weight of a whole source pixel across
    std::uint32_t sy;  // and down
};

// The one decision on the width of the weighted sums of a call, for every kernel:
// 64 bits when the widest column span times the widest row span passes the limit.
bool needsWideSums(const SpanTables& t) {
    std::uint64_t widestColumn = 0, widestRow = 0;
    for (std::int32_t i = 0; i < t.columnCount; ++i)
        widestColumn = std::max<std::uint64_t>(widestColumn, weight(t.columns[i].total));
    for (std::int32_t j = 0; j < t.rowCount; ++j)
        widestRow = std::max<std::uint64_t>(widestRow, weight(t.rows[j].total));
    return widestColumn * widestRow > maxNarrowDivisor;
}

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

// ---------------------------------------------------------------------------
// The reference: each footprint on its own, region by region.

// The nine regions of one footprint, in the order of the table. Offsets are bytes
// from the source buffer, formed in std::ptrdiff_t; an address is formed only for
// a region that is read.
template <typename Sums>
void addFootprint(Sums& sums, const std::uint8_t* src, std::ptrdiff_t p, const AxisSpan& X,
                  const AxisSpan& Y, std::uint32_t sx, std::uint32_t sy) {
    const std::ptrdiff_t P = std::ptrdiff_t{Y.offset} + std::ptrdiff_t{X.offset};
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
            addFootprint(sums, src, p, X, Y, t.sx, t.sy);
            storeQuotients(out, sums, static_cast<Sum>(Sum{weight(X.total)} * weight(Y.total)));
        }
    }
}

void referenceKernel(const ReduceJob& job, const SpanTables& t) {
    if (needsWideSums(t))
        referenceRows<std::uint64_t>(job, t);
    else
        referenceRows<std::uint32_t>(job, t);
}

// ---------------------------------------------------------------------------
// The streaming kernel, plain: the algorithm as it reads, for any sum type.

// Calls visit(offset, colorWeight, alphaWeight) for each source row of span Y that
// is read, top to bottom; offset is bytes from the buffer to the row's pixel 0.
template <typename Visit>
void forEachSourceRow(const AxisSpan& Y, std::ptrdiff_t p, std::uint32_t sy, Visit visit) {
    const std::ptrdiff_t first = Y.offset;
    if (Y.leadAlpha != 0) visit(first - p, weight(Y.leadColor), weight(Y.leadAlpha));
    for (std::int32_t k = 0; k < Y.count; ++k) visit(first + p * k, sy, sy);
    if (Y.trailAlpha != 0) visit(first + p * Y.count, weight(Y.trailColor), weight(Y.trailAlpha));
}

// The horizontal pass over one source row: each destination column's weighted sums.
template <typename Sum>
void horizontalSums(const std::uint8_t* row, const SpanTables& t, ChannelSumsOf<Sum>* line) {
    for (std::int32_t i = 0; i < t.columnCount; ++i) {
        const AxisSpan& X = t.columns[i];
        const std::uint8_t* whole = row + X.offset;
        ChannelSumsOf<Sum> sums = {0, 0, 0, 0};
        if (X.leadAlpha != 0) addPixel(sums, whole - 4, weight(X.leadColor), weight(X.leadAlpha));
        accumulateRow(sums, whole, X.count, t.sx, t.sx);
        if (X.trailAlpha != 0)
            addPixel(sums, whole + std::ptrdiff_t{4} * X.count, weight(X.trailColor),
                     weight(X.trailAlpha));
        line[i] = sums;
    }
}

// Two lines of Sum sums per destination column: the running sums and the last
// horizontal pass. A source row shared by two destination rows (the trailing row
// of one, the leading row of the next) is passed over once.
template <typename Sum>
void plainStreamingKernel(const ReduceJob& job, const SpanTables& t, void* lines) {
    auto* running = static_cast<ChannelSumsOf<Sum>*>(lines);
    ChannelSumsOf<Sum>* horizontal = running + t.columnCount;
    const std::uint8_t* src = job.srcImage.buffer;
    const std::ptrdiff_t p = job.srcImage.pitch;
    bool held = false;
    std::ptrdiff_t heldRow = 0;
    for (std::int32_t j = 0; j < t.rowCount; ++j) {
        const AxisSpan& Y = t.rows[j];
        std::fill(running, running + t.columnCount, ChannelSumsOf<Sum>{0, 0, 0, 0});
        forEachSourceRow(Y, p, t.sy, [&](std::ptrdiff_t row, std::uint32_t color, std::uint32_t alpha) {
            if (!held || heldRow != row) horizontalSums(src + row, t, horizontal);
            held = true;
            heldRow = row;
            for (std::int32_t i = 0; i < t.columnCount; ++i) {
                running[i].blue += horizontal[i].blue * color;
                running[i].green += horizontal[i].green * color;
                running[i].red += horizontal[i].red * color;
                running[i].alpha += horizontal[i].alpha * alpha;
            }
        });
        std::uint8_t* out = destinationRow(job, j);
        for (std::int32_t i = 0; i < t.columnCount; ++i, out += 4)
            storeQuotients(out, running[i],
                           static_cast<Sum>(Sum{weight(t.columns[i].total)} * weight(Y.total)));
    }
}

// ---------------------------------------------------------------------------
// The shape of a call whose every footprint is a block of whole pixels.

// A span whose every pixel read weighs a whole pixel, as a run: a leading pixel of
// full weight is simply the first of the run. plain is false for any other span.
struct PlainRun {
    std::ptrdiff_t start;  // bytes from the buffer (or the row) to the first pixel
    std::int32_t count;
    bool plain;
};

PlainRun plainRun(const AxisSpan& s, std::ptrdiff_t step, std::uint32_t scale) {
    PlainRun r = {s.offset, s.count, true};
    if (s.leadAlpha != 0) {
        if (weight(s.leadColor) != scale || weight(s.leadAlpha) != scale) r.plain = false;
        r.start -= step;
        r.count += 1;
    }
    if (s.trailAlpha != 0) r.plain = false;
    if (r.count < 1 || std::uint64_t{weight(s.total)} != std::uint64_t{scale} * weight(r.count))
        r.plain = false;
    return r;
}

// Whole factors: every column a run of `across` pixels right after the one before,
// every row a run of `down` rows. The pixels then weigh the same, scale * scale,
// and the divisor is scale * scale * across * down, so the mean is the plain sum of
// the block divided by across * down, whose sums fit 32 bits within the limit.
struct WholeShape {
    bool found;
    std::int32_t across;
    std::int32_t down;
    std::ptrdiff_t firstColumn;  // bytes from a row's pixel 0 to the first column's run
};

WholeShape findWholeShape(const SpanTables& t, std::ptrdiff_t p) {
    WholeShape none = {false, 0, 0, 0};
    const PlainRun c0 = plainRun(t.columns[0], 4, t.sx);
    const PlainRun r0 = plainRun(t.rows[0], p, t.sy);
    if (!c0.plain || !r0.plain) return none;
    if (std::uint64_t{weight(c0.count)} * weight(r0.count) > maxNarrowDivisor) return none;
    for (std::int32_t i = 1; i < t.columnCount; ++i) {
        const PlainRun c = plainRun(t.columns[i], 4, t.sx);
        if (!c.plain || c.count != c0.count ||
            c.start != c0.start + std::ptrdiff_t{4} * c0.count * i)
            return none;
    }
    for (std::int32_t j = 1; j < t.rowCount; ++j) {
        const PlainRun r = plainRun(t.rows[j], p, t.sy);
        if (!r.plain || r.count != r0.count) return none;
    }
    return {true, c0.count, r0.count, c0.start};
}

}  // namespace

// ---------------------------------------------------------------------------
// Quotients by multiplication.

bool makeShortDivider(std::uint32_t divisor, ShortDivider& divider) {
    if (divisor == 0 || divisor > maxBytesPerShortLane) return false;  // sums beyond 16 bits
    std::uint32_t log2 = 0;
    while ((2u << log2) <= divisor) ++log2;
    if ((1u << log2) == divisor) {
        divider = {0, log2};
        return true;
    }
    // multiplier = ceil(2^k / divisor) for k = 16 + log2 stays below 2^16. With
    // e = multiplier * divisor - 2^k, sum * multiplier / 2^k = sum / divisor +
    // sum * e / (divisor * 2^k); for sum = q * divisor + r the quotient stays q as
    // long as sum * e < 2^k, tested here for the largest sum, 255 * divisor.
    const std::uint64_t k = 16 + log2;
    const std::uint64_t multiplier = ((std::uint64_t{1} << k) + divisor - 1) / divisor;
    const std::uint64_t excess = multiplier * divisor - (std::uint64_t{1} << k);
    if (multiplier > 0xffffu || 255u * std::uint64_t{divisor} * excess >= (std::uint64_t{1} << k))
        return false;
    divider = {static_cast<std::uint32_t>(multiplier), log2};
    return true;
}

namespace {

// The reciprocal of columnTotal * rowTotal, raised by a factor 1 + 2^-49.
//
// Why the truncated product sum * reciprocal is the integer quotient, for sums
// below 2^32 of a mean of bytes (t = sum / divisor <= 255) and divisor <=
// maxNarrowDivisor < 2^25: the reciprocal takes four roundings (two reciprocals,
// their product, the raise), each off by a factor within 1 +- 2^-53, and the
// product with the sum (exact in a double) one more. The raise outweighs them, so
// the double quotient c satisfies t <= c <= t * (1 + 2^-49 + 5 * 2^-53) < t + 2^-40.
// An integer t is met or passed, never missed; a t with a fraction lies at least
// 1 / divisor > 2^-25 below the next integer, which c then stays below. So the
// truncation of c is the truncation of t, as the reference's integer division.
double raisedReciprocal(std::uint32_t columnTotal, std::uint32_t rowTotal) {
    return 1.0 / static_cast<double>(columnTotal) *
           (1.0 / static_cast<double>(rowTotal) * (1.0 + 0x1p-49));
}

}  // namespace

std::uint32_t divideByReciprocal(std::uint32_t sum, std::uint32_t columnTotal,
                                 std::uint32_t rowTotal) {
    return static_cast<std::uint32_t>(static_cast<double>(sum) *
                                      raisedReciprocal(columnTotal, rowTotal));
}

namespace {

#if BOXREDUCE_SSE2

// ---------------------------------------------------------------------------
// The streaming kernel in SSE2. Lanes hold blue, green, red and alpha; weights
// are at most twice the scale of 256, so they fit the signed 16-bit lanes of
// pmaddwd.

constexpr std::uint32_t simdScale = 256;

__m128i zero128() { return _mm_setzero_si128(); }

BOXREDUCE_INLINE __m128i loadPixel(const std::uint8_t* pixel) {
    std::int32_t word;
    std::memcpy(&word, pixel, sizeof word);
    return _mm_cvtsi32_si128(word);
}

BOXREDUCE_INLINE __m128i loadTwoPixels(const std::uint8_t* pixel) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel));
}

BOXREDUCE_INLINE __m128i loadFourPixels(const std::uint8_t* pixel) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel));
}

BOXREDUCE_INLINE void storeWord(std::uint8_t* out, __m128i v) {
    const std::int32_t word = _mm_cvtsi128_si32(v);
    std::memcpy(out, &word, sizeof word);
}

// Low 32 bits of the lane products (pmulld is SSE4.1).
BOXREDUCE_INLINE __m128i multiplyLanes(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Four 32-bit sums of at most 255 divided by the reciprocal, stored as one pixel.
BOXREDUCE_INLINE void storeByReciprocal(std::uint8_t* out, __m128i sums, double reciprocal) {
    // Unsigned lanes to double: flip the sign bit, convert as signed, add 2^31 back.
    const __m128i flipped = _mm_xor_si128(sums, _mm_set1_epi32(INT32_MIN));
    const __m128d bias = _mm_set1_pd(2147483648.0);
    const __m128d low = _mm_add_pd(_mm_cvtepi32_pd(flipped), bias);
    const __m128d high =
        _mm_add_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(flipped, _MM_SHUFFLE(1, 0, 3, 2))), bias);
    const __m128d r = _mm_set1_pd(reciprocal);
    const __m128i q = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(low, r)),
                                         _mm_cvttpd_epi32(_mm_mul_pd(high, r)));
    storeWord(out, _mm_packus_epi16(_mm_packs_epi32(q, q), q));
}

// Plain sum of a run of whole pixels, any length. The bytes add up in 16-bit lanes,
// where a lane holds at most maxBytesPerShortLane bytes before it is widened.
struct WholeSum {
    __m128i narrow = zero128();  // 8 x 16 bits: two pixels' channels
    __m128i wide = zero128();    // 4 x 32 bits: blue, green, red, alpha
    std::int32_t used = 0;       // bytes added to the fullest 16-bit lane

    BOXREDUCE_INLINE void widen() {
        wide = _mm_add_epi32(wide, _mm_add_epi32(_mm_unpacklo_epi16(narrow, zero128()),
                                                 _mm_unpackhi_epi16(narrow, zero128())));
        narrow = zero128();
        used = 0;
    }

    BOXREDUCE_INLINE void add(const std::uint8_t* pixel, std::int32_t count) {
        while (count > 0) {
            std::int32_t n = 2 * (static_cast<std::int32_t>(maxBytesPerShortLane) - used);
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
            const __m128i v = loadFourPixels(pixel);
            narrow = _mm_add_epi16(narrow, _mm_add_epi16(_mm_unpacklo_epi8(v, zero128()),
                                                         _mm_unpackhi_epi8(v, zero128())));
        }
        if (n >= 2) {
            narrow = _mm_add_epi16(narrow, _mm_unpacklo_epi8(loadTwoPixels(pixel), zero128()));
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

// ---- whole factors --------------------------------------------------------

// Where a source row stands in the running sums of its destination row.
enum class Pass { first, middle, last, only };

// Sums of the n pixels of one column in the low four 16-bit lanes
// (n <= maxBytesPerShortLane).
BOXREDUCE_INLINE __m128i oneColumn16(const std::uint8_t* pixel, std::int32_t n) {
    __m128i s = zero128();
    std::int32_t k = 0;
    for (; k + 2 <= n; k += 2)
        s = _mm_add_epi16(s, _mm_unpacklo_epi8(loadTwoPixels(pixel + 4 * k), zero128()));
    s = _mm_add_epi16(s, _mm_srli_si128(s, 8));
    if (k < n) s = _mm_add_epi16(s, _mm_unpacklo_epi8(loadPixel(pixel + 4 * k), zero128()));
    return s;
}

// Sums of two neighbouring columns of N pixels each, as [first | second] in 16-bit
// lanes; reads exactly their 2N pixels. N = 0: any n, column by column.
template <int N>
BOXREDUCE_INLINE __m128i twoColumns16(const std::uint8_t* pixel, std::int32_t n) {
    return _mm_unpacklo_epi64(oneColumn16(pixel, n), oneColumn16(pixel + 4 * n, n));
}

template <>
BOXREDUCE_INLINE __m128i twoColumns16<2>(const std::uint8_t* pixel, std::int32_t) {
    const __m128i v = loadFourPixels(pixel);
    const __m128i lo = _mm_unpacklo_epi8(v, zero128());  // pixels 0, 1
    const __m128i hi = _mm_unpackhi_epi8(v, zero128());  // pixels 2, 3
    return _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
}

template <>
BOXREDUCE_INLINE __m128i twoColumns16<3>(const std::uint8_t* pixel, std::int32_t) {
    const __m128i v = loadFourPixels(pixel);
    const __m128d a = _mm_castsi128_pd(_mm_unpacklo_epi8(v, zero128()));  // pixels 0, 1
    const __m128d b = _mm_castsi128_pd(_mm_unpackhi_epi8(v, zero128()));  // 2, 3
    const __m128d c =
        _mm_castsi128_pd(_mm_unpacklo_epi8(loadTwoPixels(pixel + 16), zero128()));  // 4, 5
    const __m128i p03 = _mm_castpd_si128(_mm_move_sd(b, a));
    const __m128i p14 = _mm_castpd_si128(_mm_shuffle_pd(a, c, 1));
    const __m128i p25 = _mm_castpd_si128(_mm_move_sd(c, b));
    return _mm_add_epi16(_mm_add_epi16(p03, p14), p25);
}

template <>
BOXREDUCE_INLINE __m128i twoColumns16<4>(const std::uint8_t* pixel, std::int32_t) {
    const __m128i v = loadFourPixels(pixel);
    const __m128i w = loadFourPixels(pixel + 16);
    const __m128i s = _mm_add_epi16(_mm_unpacklo_epi8(v, zero128()), _mm_unpackhi_epi8(v, zero128()));
    const __m128i t = _mm_add_epi16(_mm_unpacklo_epi8(w, zero128()), _mm_unpackhi_epi8(w, zero128()));
    return _mm_add_epi16(_mm_unpacklo_epi64(s, t), _mm_unpackhi_epi64(s, t));
}

BOXREDUCE_INLINE __m128i divide16(__m128i sums, bool byMultiplier, __m128i multiplier,
                                  __m128i shift) {
    if (byMultiplier) sums = _mm_mulhi_epu16(sums, multiplier);
    return _mm_srl_epi16(sums, shift);
}

// One source row of a whole-factor call into 16-bit running sums (8 bytes a column).
template <int N, Pass P>
void wholeRow16(const std::uint8_t* row, std::int32_t columns, std::int32_t n,
                std::uint16_t* running, std::uint8_t* out, const ShortDivider& d) {
    // The divider in locals: the stores to `out` could otherwise be its bytes.
    const bool byMultiplier = d.multiplier != 0;
    const __m128i multiplier = _mm_set1_epi16(static_cast<std::int16_t>(d.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<std::int32_t>(d.shift));
    const std::ptrdiff_t pair = std::ptrdiff_t{8} * n;  // bytes of two columns
    std::int32_t i = 0;
    // Halves: four columns a step, so that a finished step stores 16 bytes at once
    // (wider blocks measured no faster so).
    for (; N == 2 && i + 4 <= columns; i += 4, row += 2 * pair) {
        const __m128i h0 = twoColumns16<N>(row, n);
        const __m128i h1 = twoColumns16<N>(row + pair, n);
        __m128i* sums = reinterpret_cast<__m128i*>(running + 4 * i);
        if (P == Pass::first) {
            _mm_storeu_si128(sums, h0);
            _mm_storeu_si128(sums + 1, h1);
        } else if (P == Pass::middle) {
            _mm_storeu_si128(sums, _mm_add_epi16(_mm_loadu_si128(sums), h0));
            _mm_storeu_si128(sums + 1, _mm_add_epi16(_mm_loadu_si128(sums + 1), h1));
        } else {
            const __m128i s0 = P == Pass::last ? _mm_add_epi16(_mm_loadu_si128(sums), h0) : h0;
            const __m128i s1 = P == Pass::last ? _mm_add_epi16(_mm_loadu_si128(sums + 1), h1) : h1;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i),
                             _mm_packus_epi16(divide16(s0, byMultiplier, multiplier, shift),
                                              divide16(s1, byMultiplier, multiplier, shift)));
        }
    }
    for (; i + 2 <= columns; i += 2, row += pair) {
        const __m128i h = twoColumns16<N>(row, n);
        __m128i* sums = reinterpret_cast<__m128i*>(running + 4 * i);
        if (P == Pass::first) {
            _mm_storeu_si128(sums, h);
        } else if (P == Pass::middle) {
            _mm_storeu_si128(sums, _mm_add_epi16(_mm_loadu_si128(sums), h));
        } else {
            const __m128i s = P == Pass::last ? _mm_add_epi16(_mm_loadu_si128(sums), h) : h;
            const __m128i q = divide16(s, byMultiplier, multiplier, shift);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * i), _mm_packus_epi16(q, q));
        }
    }
    if (i < columns) {
        const __m128i h = oneColumn16(row, n);
        __m128i* sums = reinterpret_cast<__m128i*>(running + 4 * i);
        if (P == Pass::first) {
            _mm_storel_epi64(sums, h);
        } else if (P == Pass::middle) {
            _mm_storel_epi64(sums, _mm_add_epi16(_mm_loadl_epi64(sums), h));
        } else {
            const __m128i s = P == Pass::last ? _mm_add_epi16(_mm_loadl_epi64(sums), h) : h;
            const __m128i q = divide16(s, byMultiplier, multiplier, shift);
            storeWord(out + 4 * i, _mm_packus_epi16(q, q));
        }
    }
}

// One source row of a whole-factor call into 32-bit running sums (16 bytes a
// column), for blocks past maxBytesPerShortLane pixels.
template <Pass P>
void wholeRow32(const std::uint8_t* row, std::int32_t columns, std::int32_t n,
                std::uint32_t* running, std::uint8_t* out, std::uint32_t shift, double reciprocal) {
    const __m128i shiftCount = _mm_cvtsi32_si128(static_cast<std::int32_t>(shift));
    for (std::int32_t i = 0; i < columns; ++i, row += std::ptrdiff_t{4} * n) {
        WholeSum run;
        run.add(row, n);
        const __m128i h = run.total();
        __m128i* sums = reinterpret_cast<__m128i*>(running + 4 * i);
        if (P == Pass::first) {
            _mm_storeu_si128(sums, h);
        } else if (P == Pass::middle) {
            _mm_storeu_si128(sums, _mm_add_epi32(_mm_loadu_si128(sums), h));
        } else {
            const __m128i s = P == Pass::last ? _mm_add_epi32(_mm_loadu_si128(sums), h) : h;
            if (reciprocal == 0.0) {
                const __m128i q = _mm_srl_epi32(s, shiftCount);
                storeWord(out + 4 * i, _mm_packus_epi16(_mm_packs_epi32(q, q), q));
            } else {
                storeByReciprocal(out + 4 * i, s, reciprocal);
            }
        }
    }
}

Pass passOf(std::int32_t k, std::int32_t down) {
    if (down == 1) return Pass::only;
    if (k == 0) return Pass::first;
    return k + 1 == down ? Pass::last : Pass::middle;
}

#if BOXREDUCE_AVX2
#define BOXREDUCE_AVX2_TARGET __attribute__((target("avx2")))

// Four neighbouring columns of N pixels each, in column order, 16-bit lanes.
template <int N>
BOXREDUCE_AVX2_TARGET BOXREDUCE_INLINE __m256i fourColumns16(const std::uint8_t* pixel);

template <>
BOXREDUCE_AVX2_TARGET BOXREDUCE_INLINE __m256i fourColumns16<2>(const std::uint8_t* pixel) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixel));
    // Each channel's bytes of a pixel pair side by side, then added pairwise (at
    // most 510: pmaddubsw does not saturate here).
    const __m256i pairs = _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2,
                            6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
    return _mm256_maddubs_epi16(pairs, _mm256_set1_epi8(1));
}

template <>
BOXREDUCE_AVX2_TARGET BOXREDUCE_INLINE __m256i fourColumns16<4>(const std::uint8_t* pixel) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixel));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixel + 32));
    const __m256i z = _mm256_setzero_si256();
    const __m256i s = _mm256_add_epi16(_mm256_unpacklo_epi8(v, z), _mm256_unpackhi_epi8(v, z));
    const __m256i t = _mm256_add_epi16(_mm256_unpacklo_epi8(w, z), _mm256_unpackhi_epi8(w, z));
    // Columns 0, 2 | 1, 3, then put in order.
    const __m256i h = _mm256_add_epi16(_mm256_unpacklo_epi64(s, t), _mm256_unpackhi_epi64(s, t));
    return _mm256_permute4x64_epi64(h, _MM_SHUFFLE(3, 1, 2, 0));
}

// wholeRow16 four columns at a time; the last few columns go the SSE2 way.
template <int N, Pass P>
BOXREDUCE_AVX2_TARGET void wholeRow16Avx2(const std::uint8_t* row, std::int32_t columns, std::int32_t n,
                                          std::uint16_t* running, std::uint8_t* out,
                                          const ShortDivider& d) {
    const bool byMultiplier = d.multiplier != 0;
    const __m256i multiplier = _mm256_set1_epi16(static_cast<std::int16_t>(d.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<std::int32_t>(d.shift));
    std::int32_t i = 0;
    // Halves: eight columns a step, stored as 32 bytes at once.
    for (; N == 2 && i + 8 <= columns; i += 8, row += 32 * N) {
        const __m256i h0 = fourColumns16<N>(row);
        const __m256i h1 = fourColumns16<N>(row + 16 * N);
        __m256i* sums = reinterpret_cast<__m256i*>(running + 4 * i);
        if (P == Pass::first) {
            _mm256_storeu_si256(sums, h0);
            _mm256_storeu_si256(sums + 1, h1);
        } else if (P == Pass::middle) {
            _mm256_storeu_si256(sums, _mm256_add_epi16(_mm256_loadu_si256(sums), h0));
            _mm256_storeu_si256(sums + 1, _mm256_add_epi16(_mm256_loadu_si256(sums + 1), h1));
        } else {
            __m256i q0 = P == Pass::last ? _mm256_add_epi16(_mm256_loadu_si256(sums), h0) : h0;
            __m256i q1 = P == Pass::last ? _mm256_add_epi16(_mm256_loadu_si256(sums + 1), h1) : h1;
            if (byMultiplier) {
                q0 = _mm256_mulhi_epu16(q0, multiplier);
                q1 = _mm256_mulhi_epu16(q1, multiplier);
            }
            // Columns 0, 1, 4, 5 | 2, 3, 6, 7 after the pack; put in order.
            const __m256i bytes = _mm256_permute4x64_epi64(
                _mm256_packus_epi16(_mm256_srl_epi16(q0, shift), _mm256_srl_epi16(q1, shift)),
                _MM_SHUFFLE(3, 1, 2, 0));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), bytes);
        }
    }
    for (; i + 4 <= columns; i += 4, row += 16 * N) {
        const __m256i h = fourColumns16<N>(row);
        __m256i* sums = reinterpret_cast<__m256i*>(running + 4 * i);
        if (P == Pass::first) {
            _mm256_storeu_si256(sums, h);
        } else if (P == Pass::middle) {
            _mm256_storeu_si256(sums, _mm256_add_epi16(_mm256_loadu_si256(sums), h));
        } else {
            __m256i q = P == Pass::last ? _mm256_add_epi16(_mm256_loadu_si256(sums), h) : h;
            if (byMultiplier) q = _mm256_mulhi_epu16(q, multiplier);
            q = _mm256_srl_epi16(q, shift);
            const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(q, q), _MM_SHUFFLE(3, 1, 2, 0));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm256_castsi256_si128(bytes));
        }
    }
    // Clear the upper halves before any SSE code runs again: the compiler does not
    // for a function of its own target, and SSE code after dirty upper halves
    // runs several times slower on some processors.
    _mm256_zeroupper();
    wholeRow16<N, P>(row, columns - i, n, running + 4 * i, out + 4 * i, d);
}
#endif  // BOXREDUCE_AVX2

template <int N, bool Avx2, Pass P>
void wholeRow16At(const std::uint8_t* row, std::int32_t columns, std::int32_t n,
                  std::uint16_t* running, std::uint8_t* out, const ShortDivider& d) {
#if BOXREDUCE_AVX2
    if constexpr (Avx2) {
        wholeRow16Avx2<N, P>(row, columns, n, running, out, d);
        return;
    }
#endif
    wholeRow16<N, P>(row, columns, n, running, out, d);
}

// Hands every source row of a whole-factor shape, destination row by destination row,
// to rowPass, with its place in its block as a constant (first, middle, last or only)
// so that each pass is compiled for it.
template <typename RowPass>
void forEachWholeRow(const ReduceJob& job, const SpanTables& t, const WholeShape& shape,
                     RowPass rowPass) {
    const std::ptrdiff_t p = job.srcImage.pitch;
    for (std::int32_t j = 0; j < t.rowCount; ++j) {
        const PlainRun rows = plainRun(t.rows[j], p, t.sy);
        std::uint8_t* out = destinationRow(job, j);
        for (std::int32_t k = 0; k < shape.down; ++k) {
            const std::uint8_t* row = job.srcImage.buffer + (rows.start + p * k + shape.firstColumn);
            switch (passOf(k, shape.down)) {
            case Pass::first: rowPass(std::integral_constant<Pass, Pass::first>{}, row, out); break;
            case Pass::middle: rowPass(std::integral_constant<Pass, Pass::middle>{}, row, out); break;
            case Pass::last: rowPass(std::integral_constant<Pass, Pass::last>{}, row, out); break;
            case Pass::only: rowPass(std::integral_constant<Pass, Pass::only>{}, row, out); break;
            }
        }
    }
}

template <int N, bool Avx2>
void wholeRows16(const ReduceJob& job, const SpanTables& t, const WholeShape& shape,
                 std::uint16_t* running, const ShortDivider& d) {
    forEachWholeRow(job, t, shape, [&](auto pass, const std::uint8_t* row, std::uint8_t* out) {
        wholeRow16At<N, Avx2, decltype(pass)::value>(row, t.columnCount, shape.across, running, out, d);
    });
}

// ---- halves both ways -----------------------------------------------------
//
// A block of 2x2 whole pixels: each channel's mean is floor((a + b + c + d) / 4),
// taken here in bytes, with no line of running sums. With avg(x, y) =
// (x + y + 1) >> 1 (pavgb):
//   h = floor((a + b) / 2) = avg(a, b) - r, where r = (a ^ b) & 1 and a + b = 2h + r;
//   likewise c + d = 2g + s. Then floor((a + b + c + d) / 4) =
//   floor((h + g + (r + s) / 2) / 2), and since h + g is whole, a half (r + s = 1)
//   does not move the floor: the mean is floor((h + g + (r & s)) / 2) =
//   avg(h, g) - ((h ^ g) & 1 & ~(r & s)).
// Every step stays within a byte.
//
// The two source rows of a destination row are read side by side. Left to the
// processor's own prefetch, that ran slower than reading them one after the
// other (the two streams, a pitch apart, kept too few reads in flight); asking
// for the same bytes of the next block row, two source rows on, fixes it.

// Destinations of at least this many bytes are written past the cache: they would
// only push the source out of it, and such a write needs no read of the line first.
constexpr std::size_t streamedDestinationBytes = std::size_t{8} << 20;

// A prefetch never faults, so the rows past the last one may be asked for too;
// the address is formed as an integer for that reason.
BOXREDUCE_INLINE void prefetchAhead(const std::uint8_t* pixel, std::ptrdiff_t distance) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(pixel) +
                                               static_cast<std::uintptr_t>(distance)),
                 _MM_HINT_T0);
}

// floor((x + y) / 2) per byte; odd gets the low bit it drops, (x ^ y) & 1.
BOXREDUCE_INLINE __m128i halfSum(__m128i x, __m128i y, __m128i one, __m128i& odd) {
    odd = _mm_and_si128(_mm_xor_si128(x, y), one);
    return _mm_sub_epi8(_mm_avg_epu8(x, y), odd);
}

// Pixels 0, 2, 4, 6 (even) or 1, 3, 5, 7 (odd) of the eight in a and b.
BOXREDUCE_INLINE __m128i evenPixels(__m128i a, __m128i b) {
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

BOXREDUCE_INLINE __m128i oddPixels(__m128i a, __m128i b) {
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

// The columns of one destination row: `head` single ones until the output is
// aligned for streaming stores, then whole groups of a step, then single ones.
struct HalvesColumns {
    std::int32_t head;
    std::int32_t groupsEnd;
    std::int32_t count;
};

HalvesColumns halvesColumns(const std::uint8_t* out, std::int32_t count, std::int32_t step,
                            bool streamed) {
    std::int32_t head = 0;
    if (streamed) {
        const auto misaligned = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(out) & 15);
        head = std::min<std::int32_t>(count, ((16 - misaligned) & 15) / 4);
    }
    return {head, head + (count - head) / step * step, count};
}

// Columns [from, to) one byte at a time: byte b of the output is channel b % 4 of
// column b / 4, whose pixels start at byte 2 * b - b % 4 of each source row.
void halvesSingles(const std::uint8_t* top, const std::uint8_t* bottom, std::int32_t from,
                   std::int32_t to, std::uint8_t* out) {
    for (std::int32_t b = 4 * from; b < 4 * to; ++b) {
        const std::int32_t k = 2 * b - b % 4;
        out[b] = static_cast<std::uint8_t>((top[k] + top[k + 4] + bottom[k] + bottom[k + 4]) >> 2);
    }
}

BOXREDUCE_INLINE void storeMeans(std::uint8_t* out, __m128i means, bool streamed) {
    if (streamed)
        _mm_stream_si128(reinterpret_cast<__m128i*>(out), means);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), means);
}

// One destination row from source rows top and bottom (their first blocks on);
// ahead is the distance to the next block row.
void halvesRow(const std::uint8_t* top, const std::uint8_t* bottom, const HalvesColumns& c,
               std::uint8_t* out, bool streamed, std::ptrdiff_t ahead) {
    const __m128i one = _mm_set1_epi8(1);
    halvesSingles(top, bottom, 0, c.head, out);
    for (std::int32_t i = c.head; i < c.groupsEnd; i += 4) {
        if (((i - c.head) & 4) == 0) {  // one prefetch per 64 bytes of each row
            prefetchAhead(top + 8 * i, ahead);
            prefetchAhead(bottom + 8 * i, ahead);
        }
        const __m128i t0 = loadFourPixels(top + 8 * i), t1 = loadFourPixels(top + 8 * i + 16);
        const __m128i b0 = loadFourPixels(bottom + 8 * i), b1 = loadFourPixels(bottom + 8 * i + 16);
        __m128i r, s;
        const __m128i h = halfSum(evenPixels(t0, t1), oddPixels(t0, t1), one, r);
        const __m128i g = halfSum(evenPixels(b0, b1), oddPixels(b0, b1), one, s);
        const __m128i lost =
            _mm_andnot_si128(_mm_and_si128(r, s), _mm_and_si128(_mm_xor_si128(h, g), one));
        storeMeans(out + 4 * i, _mm_sub_epi8(_mm_avg_epu8(h, g), lost), streamed);
    }
    halvesSingles(top, bottom, c.groupsEnd, c.count, out);
}

#if BOXREDUCE_AVX2
BOXREDUCE_AVX2_TARGET BOXREDUCE_INLINE __m256i halfSum(__m256i x, __m256i y, __m256i one,
                                                       __m256i& odd) {
    odd = _mm256_and_si256(_mm256_xor_si256(x, y), one);
    return _mm256_sub_epi8(_mm256_avg_epu8(x, y), odd);
}

// floor((p + q) / 2) of the eight pixel pairs (p, q) from row on, within each
// 128-bit half in the order 0, 1, 4, 5 | 2, 3, 6, 7; odd as for halfSum.
BOXREDUCE_AVX2_TARGET BOXREDUCE_INLINE __m256i halfSumOfPairs(const std::uint8_t* row, __m256i one,
                                                              __m256i& odd) {
    // Two 16-byte loads each: a 32-byte one would cross a cache line every other
    // time on a source aligned to 16 bytes only, which measured slower.
    const __m256 a = _mm256_loadu2_m128(reinterpret_cast<const float*>(row + 16),
                                        reinterpret_cast<const float*>(row));
    const __m256 b = _mm256_loadu2_m128(reinterpret_cast<const float*>(row + 48),
                                        reinterpret_cast<const float*>(row + 32));
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i rest = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    return halfSum(even, rest, one, odd);
}

// halvesRow eight columns a step.
BOXREDUCE_AVX2_TARGET void halvesRowAvx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                         const HalvesColumns& c, std::uint8_t* out, bool streamed,
                                         std::ptrdiff_t ahead) {
    halvesSingles(top, bottom, 0, c.head, out);
    const __m256i one = _mm256_set1_epi8(1);
    for (std::int32_t i = c.head; i < c.groupsEnd; i += 8) {
        prefetchAhead(top + 8 * i, ahead);
        prefetchAhead(bottom + 8 * i, ahead);
        __m256i r, s;
        const __m256i h = halfSumOfPairs(top + 8 * i, one, r);
        const __m256i g = halfSumOfPairs(bottom + 8 * i, one, s);
        const __m256i lost = _mm256_andnot_si256(_mm256_and_si256(r, s),
                                                 _mm256_and_si256(_mm256_xor_si256(h, g), one));
        const __m256i means = _mm256_permute4x64_epi64(
            _mm256_sub_epi8(_mm256_avg_epu8(h, g), lost), _MM_SHUFFLE(3, 1, 2, 0));
        if (streamed) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm256_castsi256_si128(means));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16),
                             _mm256_extracti128_si256(means, 1));
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), means);
        }
    }
    _mm256_zeroupper();  // as in wholeRow16Avx2
    halvesSingles(top, bottom, c.groupsEnd, c.count, out);
}
#endif  // BOXREDUCE_AVX2

void halvesKernel(const ReduceJob& job, const SpanTables& t, const WholeShape& shape, bool avx2) {
    const bool streamed = std::uint64_t{weight(t.columnCount)} * weight(t.rowCount) * 4 >=
                          streamedDestinationBytes;
    const std::ptrdiff_t p = job.srcImage.pitch;
    for (std::int32_t j = 0; j < t.rowCount; ++j) {
        const std::uint8_t* top =
            job.srcImage.buffer + (plainRun(t.rows[j], p, t.sy).start + shape.firstColumn);
        std::uint8_t* out = destinationRow(job, j);
        // An output not on 4-byte boundaries never reaches 16: stored plainly.
        const bool streamRow = streamed && (reinterpret_cast<std::uintptr_t>(out) & 3) == 0;
#if BOXREDUCE_AVX2
        if (avx2) {
            halvesRowAvx2(top, top + p, halvesColumns(out, t.columnCount, 8, streamRow), out,
                          streamRow, 2 * p);
            continue;
        }
#else
        (void)avx2;
#endif
        halvesRow(top, top + p, halvesColumns(out, t.columnCount, 4, streamRow), out, streamRow,
                  2 * p);
    }
    // Streaming stores are weakly ordered: make them visible before the call returns.
    if (streamed) _mm_sfence();
}

void wholeKernelSimd(const ReduceJob& job, const SpanTables& t, const WholeShape& shape,
                     bool avx2, void* lines) {
    if (shape.across == 2 && shape.down == 2) {
        halvesKernel(job, t, shape, avx2);
        return;
    }
    const std::uint32_t divisor = weight(shape.across) * weight(shape.down);
    ShortDivider d;
    if (makeShortDivider(divisor, d)) {
        auto* running = static_cast<std::uint16_t*>(lines);
        switch (shape.across) {
        case 2:
            if (avx2)
                wholeRows16<2, true>(job, t, shape, running, d);
            else
                wholeRows16<2, false>(job, t, shape, running, d);
            break;
        case 3: wholeRows16<3, false>(job, t, shape, running, d); break;
        case 4:
            if (avx2)
                wholeRows16<4, true>(job, t, shape, running, d);
            else
                wholeRows16<4, false>(job, t, shape, running, d);
            break;
        default: wholeRows16<0, false>(job, t, shape, running, d); break;
        }
        return;
    }
    // Blocks past maxBytesPerShortLane pixels (or a divisor without a 16-bit multiplier): 32-bit sums,
    // divided by a shift for a power of two, else by the reciprocal.
    std::uint32_t shift = 0;
    while ((1u << shift) < divisor && shift < 31) ++shift;
    const double reciprocal =
        (1u << shift) == divisor ? 0.0 : raisedReciprocal(weight(shape.across), weight(shape.down));
    auto* running = static_cast<std::uint32_t*>(lines);
    forEachWholeRow(job, t, shape, [&](auto pass, const std::uint8_t* row, std::uint8_t* out) {
        wholeRow32<decltype(pass)::value>(row, t.columnCount, shape.across, running, out, shift,
                                          reciprocal);
    });
}

// ---- any spans, 32-bit sums -------------------------------------------------

// One destination column as the horizontal pass reads it. A span of at most four
// pixels in a row (leading, whole, trailing) whose four-pixel load stays inside the
// source rectangle is taken in one load with a weight per pixel; others take the
// leading and trailing pixel by weight and the whole ones as a plain run.
struct alignas(16) ColumnTerms {
    __m128i weights01;  // 16-bit weights of pixels 0 and 1, interleaved per channel
    __m128i weights23;  // of pixels 2 and 3; or, for a long span, of lead and trail
    std::int32_t first;  // bytes from a row's pixel 0: the first pixel read (short), the
                         // first whole pixel (long)
    std::int32_t count;  // whole pixels (long spans); -1 marks a short span
    std::int32_t lead;   // bytes from a row's pixel 0 to the leading and trailing pixel,
    std::int32_t trail;  // or to a pixel of the rectangle when that one is not read
    double reciprocal;   // 1 / the span's total
};

__m128i pairWeights(std::uint32_t colorA, std::uint32_t alphaA, std::uint32_t colorB,
                    std::uint32_t alphaB) {
    const std::int32_t colorPair = static_cast<std::int32_t>(colorA | (colorB << 16));
    const std::int32_t alphaPair = static_cast<std::int32_t>(alphaA | (alphaB << 16));
    return _mm_set_epi32(alphaPair, colorPair, colorPair, colorPair);
}

ColumnTerms columnTerms(const AxisSpan& X, std::ptrdiff_t rectangleStart,
                        std::ptrdiff_t rectangleEnd) {
    ColumnTerms c;
    const bool readLead = X.leadAlpha != 0;
    const bool readTrail = X.trailAlpha != 0;
    const std::ptrdiff_t whole = X.offset;
    const std::ptrdiff_t firstRead = readLead ? whole - 4 : whole;
    const std::int32_t pixels = (readLead ? 1 : 0) + X.count + (readTrail ? 1 : 0);
    c.reciprocal = 1.0 / static_cast<double>(weight(X.total));
    if (pixels >= 1 && pixels <= 4 && firstRead + 16 <= rectangleEnd) {
        std::uint32_t colors[4] = {0, 0, 0, 0}, alphas[4] = {0, 0, 0, 0};
        std::int32_t k = 0;
        if (readLead) {
            colors[k] = weight(X.leadColor);
            alphas[k++] = weight(X.leadAlpha);
        }
        for (std::int32_t w = 0; w < X.count; ++w) {
            colors[k] = simdScale;
            alphas[k++] = simdScale;
        }
        if (readTrail) {
            colors[k] = weight(X.trailColor);
            alphas[k] = weight(X.trailAlpha);
        }
        c.weights01 = pairWeights(colors[0], alphas[0], colors[1], alphas[1]);
        c.weights23 = pairWeights(colors[2], alphas[2], colors[3], alphas[3]);
        c.first = static_cast<std::int32_t>(firstRead);
        c.count = -1;
        c.lead = c.trail = 0;
        return c;
    }
    c.weights01 = zero128();
    c.weights23 = pairWeights(readLead ? weight(X.leadColor) : 0, readLead ? weight(X.leadAlpha) : 0,
                              readTrail ? weight(X.trailColor) : 0,
                              readTrail ? weight(X.trailAlpha) : 0);
    c.first = static_cast<std::int32_t>(whole);
    c.count = X.count;
    c.lead = static_cast<std::int32_t>(readLead ? whole - 4 : rectangleStart);
    c.trail = static_cast<std::int32_t>(readTrail ? whole + std::ptrdiff_t{4} * X.count : rectangleStart);
    return c;
}

// The weighted sums of one column over one source row: at most 255 * 1024 for a
// short span, 255 times the span's total for any; both fit 32 bits within the limit.
BOXREDUCE_INLINE __m128i columnSums(const std::uint8_t* row, const ColumnTerms& c) {
    if (c.count < 0) {
        const __m128i v = loadFourPixels(row + c.first);
        // Pixels 0 and 1, then 2 and 3, with their bytes interleaved per channel.
        const __m128i shifted = _mm_srli_si128(v, 4);
        const __m128i pairs = _mm_unpacklo_epi64(_mm_unpacklo_epi8(v, shifted),
                                                 _mm_unpackhi_epi8(v, shifted));
        return _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero128()), c.weights01),
                             _mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero128()), c.weights23));
    }
    const __m128i ends = _mm_unpacklo_epi8(
        _mm_unpacklo_epi8(loadPixel(row + c.lead), loadPixel(row + c.trail)), zero128());
    __m128i sums = _mm_madd_epi16(ends, c.weights23);
    if (c.count > 0) {
        WholeSum run;
        run.add(row + c.first, c.count);
        sums = _mm_add_epi32(sums, _mm_slli_epi32(run.total(), 8));
    }
    return sums;
}

BOXREDUCE_INLINE __m128i rowWeights(std::uint32_t color, std::uint32_t alpha) {
    return _mm_set_epi32(static_cast<std::int32_t>(alpha), static_cast<std::int32_t>(color),
                         static_cast<std::int32_t>(color), static_cast<std::int32_t>(color));
}

// Lines in the call's storage: the column terms, the running sums and the last
// leading or trailing row's horizontal sums, 16 bytes a column each.
void spansKernelSse2(const ReduceJob& job, const SpanTables& t, void* lines) {
    auto* terms = static_cast<ColumnTerms*>(lines);
    auto* running = reinterpret_cast<__m128i*>(terms + t.columnCount);
    __m128i* horizontal = running + t.columnCount;
    const std::ptrdiff_t rectangleStart = std::ptrdiff_t{4} * job.sleft;
    const std::ptrdiff_t rectangleEnd = rectangleStart + std::ptrdiff_t{4} * job.swidth;
    for (std::int32_t i = 0; i < t.columnCount; ++i) {
        terms[i] = columnTerms(t.columns[i], rectangleStart, rectangleEnd);
    }
    const std::uint8_t* src = job.srcImage.buffer;
    const std::ptrdiff_t p = job.srcImage.pitch;
    const std::int32_t columns = t.columnCount;
    bool held = false;
    std::ptrdiff_t heldRow = 0;
    for (std::int32_t j = 0; j < t.rowCount; ++j) {
        const AxisSpan& Y = t.rows[j];
        for (std::int32_t i = 0; i < columns; ++i) running[i] = zero128();
        forEachSourceRow(Y, p, simdScale, [&](std::ptrdiff_t offset, std::uint32_t color, std::uint32_t alpha) {
            const std::uint8_t* row = src + offset;
            if (color == simdScale && alpha == simdScale) {
                for (std::int32_t i = 0; i < columns; ++i)
                    running[i] = _mm_add_epi32(running[i], _mm_slli_epi32(columnSums(row, terms[i]), 8));
                return;
            }
            if (!held || heldRow != offset)
                for (std::int32_t i = 0; i < columns; ++i) horizontal[i] = columnSums(row, terms[i]);
            held = true;
            heldRow = offset;
            const __m128i w = rowWeights(color, alpha);
            for (std::int32_t i = 0; i < columns; ++i)
                running[i] = _mm_add_epi32(running[i], multiplyLanes(horizontal[i], w));
        });
        // The proof beside raisedReciprocal holds for this order of the roundings.
        const double rowReciprocal = 1.0 / static_cast<double>(weight(Y.total)) * (1.0 + 0x1p-49);
        std::uint8_t* out = destinationRow(job, j);
        for (std::int32_t i = 0; i < columns; ++i, out += 4)
            storeByReciprocal(out, running[i], terms[i].reciprocal * rowReciprocal);
    }
}

#endif  // BOXREDUCE_SSE2

// ---------------------------------------------------------------------------
// Choosing the kernel.

[[maybe_unused]] bool processorHasAvx2() {
#if BOXREDUCE_AVX2
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
#else
    return false;
#endif
}

// True when the bytes the call reads and the bytes it writes overlap.
bool sharesMemory(const ReduceJob& job) {
    const auto span = [](const LayerImage& image, std::int32_t left, std::int32_t top,
                         std::int32_t width, std::int32_t height, std::uintptr_t& lo,
                         std::uintptr_t& hi) {
        const std::ptrdiff_t firstRow = std::ptrdiff_t{top} * image.pitch;
        const std::ptrdiff_t lastRow = (std::ptrdiff_t{top} + height - 1) * image.pitch;
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(image.buffer);
        lo = base + static_cast<std::uintptr_t>(std::min(firstRow, lastRow) + std::ptrdiff_t{4} * left);
        hi = base + static_cast<std::uintptr_t>(std::max(firstRow, lastRow) +
                                                std::ptrdiff_t{4} * (std::ptrdiff_t{left} + width));
    };
    std::uintptr_t readLo, readHi, writeLo, writeHi;
    span(job.srcImage, job.sleft, job.stop, job.swidth, job.sheight, readLo, readHi);
    span(job.dstImage, job.ileft + job.columnBegin, job.itop + job.rowBegin,
         job.columnEnd - job.columnBegin, job.rowEnd - job.rowBegin, writeLo, writeHi);
    return readLo < writeHi && writeLo < readHi;
}

// Running sums and the horizontal line: two lines of 64-bit sums, or of the SIMD
// column terms with two 16-byte lines, per destination column.
constexpr std::size_t lineBytesPerColumn = std::max<std::size_t>(
    2 * sizeof(ChannelSums64),
#if BOXREDUCE_SSE2
    sizeof(ColumnTerms) + 2 * sizeof(__m128i)
#else
    0
#endif
);
constexpr std::size_t lineAlignment = 32;

void streamingKernel(const ReduceJob& job, const SpanTables& t, KernelChoice choice,
                     InstructionSet ceiling, void* lines) {
    const bool wide = choice == KernelChoice::wideSums || needsWideSums(t);
#if BOXREDUCE_SSE2
    if (ceiling != InstructionSet::scalar && t.sx == simdScale && t.sy == simdScale) {
        if (choice == KernelChoice::automatic) {
            const WholeShape shape = findWholeShape(t, job.srcImage.pitch);
            if (shape.found) {
                wholeKernelSimd(job, t, shape, ceiling == InstructionSet::avx2, lines);
                return;
            }
        }
        if (!wide) {
            spansKernelSse2(job, t, lines);
            return;
        }
    }
#else
    (void)ceiling;
#endif
    if (wide)
        plainStreamingKernel<std::uint64_t>(job, t, lines);
    else
        plainStreamingKernel<std::uint32_t>(job, t, lines);
}

}  // namespace

InstructionSet bestInstructionSet() {
#if BOXREDUCE_SSE2
    return processorHasAvx2() ? InstructionSet::avx2 : InstructionSet::sse2;
#else
    return InstructionSet::scalar;
#endif
}

std::size_t kernelStorageBytes(std::int32_t columns, std::int32_t rows) {
    if (columns <= 0 || rows <= 0) return 0;
    // In 64 bits, whatever the width of size_t: columns and rows are below 2^31.
    const std::uint64_t spans = std::uint64_t{weight(columns)} + weight(rows);
    const std::uint64_t bytes = spans * sizeof(AxisSpan) + lineAlignment +
                                std::uint64_t{weight(columns)} * lineBytesPerColumn;
    if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX) || bytes > SIZE_MAX) return 0;
    return static_cast<std::size_t>(bytes);
}

BOXREDUCE_REALIGN_STACK bool reduceAreaWith(const ReduceJob& job, KernelChoice choice,
                                            InstructionSet ceiling) {
    const std::int32_t columns = job.columnEnd - job.columnBegin;
    const std::int32_t rows = job.rowEnd - job.rowBegin;
    if (columns <= 0 || rows <= 0) return true;  // no area: nothing to write
    const std::size_t bytes = kernelStorageBytes(columns, rows);
    if (bytes == 0) return false;  // no block could hold the tables: nothing written
    // The call's one allocation: the column table, the row table, then the lines of
    // the streaming kernel. Sized in bytes after the bound above, since an array new
    // checks its length itself and throws past PTRDIFF_MAX bytes even in its nothrow form.
    struct FreeStorage {
        void operator()(void* block) const { ::operator delete(block, std::nothrow); }
    };
    const std::unique_ptr<void, FreeStorage> storage(::operator new(bytes, std::nothrow));
    if (!storage) return false;  // nothing written
    auto* spans = static_cast<AxisSpan*>(storage.get());
    SpanTables t;
    t.columns = spans;
    t.columnCount = columns;
    t.rows = spans + columns;
    t.rowCount = rows;
    t.sx = buildAxisSpans(job, spans, true);
    t.sy = buildAxisSpans(job, spans + columns, false);

    if (choice == KernelChoice::reference || sharesMemory(job)) {
        referenceKernel(job, t);
        return true;
    }
    if (ceiling > bestInstructionSet()) ceiling = bestInstructionSet();
    const std::uintptr_t tablesEnd = reinterpret_cast<std::uintptr_t>(spans + columns + rows);
    void* lines = static_cast<std::uint8_t*>(storage.get()) +
                  ((tablesEnd + lineAlignment - 1) / lineAlignment * lineAlignment -
                   reinterpret_cast<std::uintptr_t>(storage.get()));
    streamingKernel(job, t, choice, ceiling, lines);
    return true;
}

BOXREDUCE_REALIGN_STACK bool reduceArea(const ReduceJob& job) {
    return reduceAreaWith(job, KernelChoice::automatic);
}

BOXREDUCE_REALIGN_STACK bool reduceAreaReference(const ReduceJob& job) {
    return reduceAreaWith(job, KernelChoice::reference);
}

template <typename Sums>
void accumulateRow(Sums& sums, const std::uint8_t* pixel, std::int32_t count,
                   std::uint32_t colorWeight, std::uint32_t alphaWeight) {
    for (std::int32_t i = 0; i < count; ++i)
        addPixel(sums, pixel + std::ptrdiff_t{4} * i, colorWeight, alphaWeight);
}

template <typename Sums>
void accumulateColumn(Sums& sums, const std::uint8_t* pixel, std::int32_t count,
                      std::uint32_t colorWeight, std::uint32_t alphaWeight, std::int32_t pitch) {
    if (alphaWeight == 0) return;
    for (std::int32_t i = 0; i < count; ++i)
        addPixel(sums, pixel + std::ptrdiff_t{pitch} * i, colorWeight, alphaWeight);
}

template <typename Sums>
void accumulateBlock(Sums& sums, const std::uint8_t* pixel, std::int32_t columns,
                     std::int32_t rows, std::uint32_t weight, std::int32_t pitch) {
    if (weight == 0) return;
    for (std::int32_t y = 0; y < rows; ++y)
        accumulateRow(sums, pixel + std::ptrdiff_t{pitch} * y, columns, weight, weight);
}

#define BOXREDUCE_ACCUMULATE_FOR(Sums)                                                        \
    template void accumulateRow(Sums&, const std::uint8_t*, std::int32_t, std::uint32_t,       \
                                std::uint32_t);                                                \
    template void accumulateColumn(Sums&, const std::uint8_t*, std::int32_t, std::uint32_t,    \
                                   std::uint32_t, std::int32_t);                               \
    template void accumulateBlock(Sums&, const std::uint8_t*, std::int32_t, std::int32_t,     \
                                  std::uint32_t, std::int32_t);
BOXREDUCE_ACCUMULATE_FOR(ChannelSums)
BOXREDUCE_ACCUMULATE_FOR(ChannelSums64)
#undef BOXREDUCE_ACCUMULATE_FOR
