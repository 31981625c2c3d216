// rows_sse2.cpp - the SSE2 bodies of the row functions, and their table.
//
// Lanes hold blue, green, red and alpha in the order of the pixel word. Every body
// reads only the bytes its plain twin reads: a vector load never passes the last pixel
// of its row; the pixels left over go to the twin (simd_driver.inc).
#include "reducer/row_functions.h"

#if BOXREDUCE_SSE2

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

#include "reducer/simd_helpers.inc"

constexpr std::size_t vectorAlignment = 16;

// ---- vertical sums in 16-bit lanes ----------------------------------------

// Count 0: the count of the call, else fixed, the loop over the rows unrolled.
template <bool Add, std::int32_t Count>
std::ptrdiff_t sumRows16Vectors(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                                std::uint16_t* line, std::ptrdiff_t bytes) {
    const std::int32_t rows = Count == 0 ? count : Count;
    std::ptrdiff_t b = 0;
    for (; b + 16 <= bytes; b += 16) {
        __m128i lo = Add ? load16(line + b) : zero128();
        __m128i hi = Add ? load16(line + b + 8) : zero128();
        for (std::int32_t k = 0; k < rows; ++k) {
            const __m128i v = load16(row + pitch * k + b);
            lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero128()));
            hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero128()));
        }
        store16(line + b, lo);
        store16(line + b + 8, hi);
    }
    return b;
}

// ---- weighted vertical sums in 32-bit lanes -------------------------------

// Two weight pairs of weightPairs in each pixel's four lanes.
BOXREDUCE_INLINE __m128i pairsOf(WeightPairs w) { return _mm_set_epi32(w.alpha, w.color, w.color, w.color); }

// The vectors of weighRows for Whole whole rows; returns the bytes done. The loop over
// the whole rows is unrolled.
template <std::ptrdiff_t Whole>
std::ptrdiff_t weighRowsVectors(const SourceRows& rows, const std::uint16_t* partial, std::uint32_t* line,
                                std::ptrdiff_t bytes) {
    const WeighedRows<Whole> r(rows, partial);
    const __m128i weights = pairsOf(endWeights(rows));
    const __m128i endAndWhole = pairsOf(endAndWholeWeights(rows));
    __m128i total = load16(line);  // the running totals, one pixel's four channels
    std::ptrdiff_t b = 0;
    for (; b + 16 <= bytes; b += 16) {
        r.prefetch(b);
        // Four pixels: the whole rows' bytes in 16-bit lanes (at most 4 * 255), then
        // widened, the partial sums added and the scale of 256 applied. (One row alone
        // taken into the high halves of the 16-bit lanes, 256 times each byte with no
        // shift, gained nothing measurable: 1.5 and 2.93 on both sources, 1.00x +- 0.02.)
        __m128i s[4];
        if (r.endBesideWhole) {
            const __m128i e = load16(r.end + b), v = load16(r.whole[0] + b);
            const __m128i pairs01 = _mm_unpacklo_epi8(e, v), pairs23 = _mm_unpackhi_epi8(e, v);
            s[0] = _mm_madd_epi16(_mm_unpacklo_epi8(pairs01, zero128()), endAndWhole);
            s[1] = _mm_madd_epi16(_mm_unpackhi_epi8(pairs01, zero128()), endAndWhole);
            s[2] = _mm_madd_epi16(_mm_unpacklo_epi8(pairs23, zero128()), endAndWhole);
            s[3] = _mm_madd_epi16(_mm_unpackhi_epi8(pairs23, zero128()), endAndWhole);
        } else {
            __m128i lo = zero128(), hi = zero128();
            for (std::ptrdiff_t k = 0; k < Whole; ++k) {
                const __m128i v = load16(r.whole[k] + b);
                lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero128()));
                hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero128()));
            }
            s[0] = _mm_unpacklo_epi16(lo, zero128());
            s[1] = _mm_unpackhi_epi16(lo, zero128());
            s[2] = _mm_unpacklo_epi16(hi, zero128());
            s[3] = _mm_unpackhi_epi16(hi, zero128());
            if (partial != nullptr) {
                const __m128i p0 = load16(partial + b), p1 = load16(partial + b + 8);
                s[0] = _mm_add_epi32(s[0], _mm_unpacklo_epi16(p0, zero128()));
                s[1] = _mm_add_epi32(s[1], _mm_unpackhi_epi16(p0, zero128()));
                s[2] = _mm_add_epi32(s[2], _mm_unpacklo_epi16(p1, zero128()));
                s[3] = _mm_add_epi32(s[3], _mm_unpackhi_epi16(p1, zero128()));
            }
            for (__m128i& v : s) v = _mm_slli_epi32(v, 8);  // axisScale
        }
        if (r.ends && !r.endBesideWhole) {
            // The lead and trail bytes of each channel side by side, one pmaddwd a pixel.
            const __m128i l = r.lead != nullptr ? load16(r.lead + b) : zero128();
            const __m128i t = r.trail != nullptr ? load16(r.trail + b) : zero128();
            const __m128i pairs01 = _mm_unpacklo_epi8(l, t);
            const __m128i pairs23 = _mm_unpackhi_epi8(l, t);
            s[0] = _mm_add_epi32(s[0], _mm_madd_epi16(_mm_unpacklo_epi8(pairs01, zero128()), weights));
            s[1] = _mm_add_epi32(s[1], _mm_madd_epi16(_mm_unpackhi_epi8(pairs01, zero128()), weights));
            s[2] = _mm_add_epi32(s[2], _mm_madd_epi16(_mm_unpacklo_epi8(pairs23, zero128()), weights));
            s[3] = _mm_add_epi32(s[3], _mm_madd_epi16(_mm_unpackhi_epi8(pairs23, zero128()), weights));
        }
        for (int k = 0; k < 4; ++k) {
            total = _mm_add_epi32(total, s[k]);
            store16(line + b + 4 * (k + 1), total);
        }
    }
    return b;
}

// ---- horizontal gathering and quotients -----------------------------------

// Low 32 bits of the lane products v * w, for weights w below 2^16 in both 16-bit
// halves of their lane: v * w = low(v) * w + (high(v) * w << 16), modulo 2^32.
BOXREDUCE_INLINE __m128i multiplyBySmall(__m128i v, __m128i w) {
    const __m128i low = _mm_mullo_epi16(v, w);   // low(low(v) * w) | low(high(v) * w)
    const __m128i high = _mm_mulhi_epu16(v, w);  // high(low(v) * w) | ...
    return _mm_add_epi32(low, _mm_slli_epi32(high, 16));
}

// The columns of the running totals from position a to b, four channels.
BOXREDUCE_INLINE __m128i run(const std::uint32_t* line, std::int32_t a, std::int32_t b) {
    return _mm_sub_epi32(load16(line + 4 * std::ptrdiff_t{b}), load16(line + 4 * std::ptrdiff_t{a}));
}

// The four 32-bit sums of one destination column over the running totals, modulo
// 2^32. Its edge is the running total, in whole-pixel weights, at its end: the
// line up to its whole columns' end times axisScale, plus the part of its trailing
// column it weighs. edge holds the previous column's and takes this one's. A column
// that follows the previous one is the difference of the two edges, no multiply for
// its lead: with lead = the previous end and whole = the previous trail, the edges
// differ by axisScale * (line[end] - line[whole]) + (axisScale - previous trail
// weight) * (line[whole] - line[lead]) + the trailing part, and axisScale less the
// previous trail weight is the lead weight. Where the two meet on a pixel boundary,
// the previous edge is axisScale * line[whole], and the edges differ by this
// column's whole columns and trailing part alone.
BOXREDUCE_INLINE __m128i columnSums(const std::uint32_t* line, const ColumnTerm& t, bool linked, __m128i& edge) {
    const __m128i end = load16(line + 4 * std::ptrdiff_t{t.end});
    const __m128i trail = _mm_sub_epi32(load16(line + 4 * std::ptrdiff_t{t.trail}), end);
    const __m128i here = _mm_add_epi32(_mm_slli_epi32(end, 8),  // axisScale
                                       multiplyBySmall(trail, load16(t.trailWeights)));
    __m128i s;
    if (linked) {
        s = _mm_sub_epi32(here, edge);
    } else {
        const __m128i whole = load16(line + 4 * std::ptrdiff_t{t.whole});
        s = _mm_add_epi32(_mm_sub_epi32(here, _mm_slli_epi32(whole, 8)),
                          multiplyBySmall(run(line, t.lead, t.whole), load16(t.leadWeights)));
    }
    edge = here;
    return s;
}

// Four unsigned 32-bit sums divided by the reciprocal (quotients.cpp), each quotient
// cut to its low byte as the plain twin's store does, in the low bytes of 32-bit lanes.
BOXREDUCE_INLINE __m128i quotients(__m128i sums, __m128d reciprocal) {
    // Exact doubles from unsigned lanes: 2^52 + sum has the sum as its low mantissa
    // bits, and subtracting 2^52 leaves it.
    const __m128i exponent = _mm_set1_epi32(0x43300000);
    const __m128d offset = _mm_set1_pd(4503599627370496.0);  // 2^52
    const __m128d low = _mm_sub_pd(_mm_castsi128_pd(_mm_unpacklo_epi32(sums, exponent)), offset);
    const __m128d high = _mm_sub_pd(_mm_castsi128_pd(_mm_unpackhi_epi32(sums, exponent)), offset);
    const __m128i q = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(low, reciprocal)),
                                         _mm_cvttpd_epi32(_mm_mul_pd(high, reciprocal)));
    return _mm_and_si128(q, _mm_set1_epi32(0xff));
}

// Four quotients in floats (quotients.cpp): the sums shifted, then exact in a float.
BOXREDUCE_INLINE __m128i floatQuotients(__m128i sums, __m128i shift, __m128 reciprocal) {
    const __m128 s = _mm_cvtepi32_ps(_mm_srl_epi32(sums, shift));
    return _mm_and_si128(_mm_cvttps_epi32(_mm_mul_ps(s, reciprocal)), _mm_set1_epi32(0xff));
}

// The columns two at a time, divided by quotientsOf(sums, term); returns the columns done.
template <typename Quotients>
BOXREDUCE_INLINE std::int32_t gatherPairs(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                                          Quotients quotientsOf, std::uint8_t* out) {
    __m128i edge = zero128();
    std::int32_t i = 0;
    for (; i + 2 <= columns; i += 2) {
        const ColumnTerm& a = terms[i];
        const ColumnTerm& b = terms[i + 1];
        // The first column of the call has no edge before it, whatever it follows.
        const __m128i qa = quotientsOf(columnSums(line, a, a.follows && i > 0, edge), a);
        const __m128i qb = quotientsOf(columnSums(line, b, b.follows, edge), b);
        const __m128i words = _mm_packs_epi32(qa, qb);
        store8(out + 4 * i, _mm_packus_epi16(words, words));
    }
    return i;
}

std::int32_t gatherVectors(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                           double rowReciprocal, std::uint8_t* out) {
    const __m128d row = _mm_set1_pd(rowReciprocal);
    return gatherPairs(
        line, terms, columns,
        [row](__m128i sums, const ColumnTerm& t) {
            return quotients(sums, _mm_mul_pd(_mm_loadu_pd(t.reciprocal), row));
        },
        out);
}

// Float quotients gathered 1.21 to 1.24 times as fast as the double reciprocals on the
// same calls (ratios 1.25 to 6.5 of sums within maxFloatSum).
std::int32_t gatherFloatVectors(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                                std::uint32_t shift, float rowReciprocal, std::uint8_t* out) {
    const __m128 row = _mm_set1_ps(rowReciprocal);
    const __m128i bits = _mm_cvtsi32_si128(static_cast<std::int32_t>(shift));
    return gatherPairs(
        line, terms, columns,
        [row, bits](__m128i sums, const ColumnTerm& t) {
            return floatQuotients(sums, bits, _mm_mul_ps(_mm_loadu_ps(t.floatReciprocal), row));
        },
        out);
}

// ---- blocks of whole pixels -----------------------------------------------

BOXREDUCE_INLINE __m128i divide16(__m128i sums, const ShortDivider& d, __m128i multiplier, __m128i shift) {
    if (d.multiplier != 0) sums = _mm_mulhi_epu16(sums, multiplier);
    return _mm_srl_epi16(sums, shift);
}

// The 16-bit sums of the bytes from b on down the rows, plus the partial line's
// (Partial: there is one): pixels 0, 1 (lo) and 2, 3 (hi) of 16 bytes.
template <bool Partial>
BOXREDUCE_INLINE void columnSums16(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                                   const std::uint16_t* partial, std::ptrdiff_t b, __m128i& lo, __m128i& hi) {
    lo = Partial ? load16(partial + b) : zero128();
    hi = Partial ? load16(partial + b + 8) : zero128();
    for (std::int32_t k = 0; k < count; ++k) {
        // The same bytes of the next block row, count rows on: the processor's own
        // prefetch keeps too few reads in flight for several rows read side by side.
        // Against none (in one process, interleaved): 8192² factor 3 1.30x, 4 1.27x (SSE2)
        // and 1.19x (AVX2), 4096² factor 4 1.20x and 1.48x; 1024² 0.97x to 1.09x.
        prefetchAhead(row + pitch * k + b, pitch * count);
        const __m128i v = load16(row + pitch * k + b);
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero128()));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero128()));
    }
}

// The same for 8 bytes: pixels 0, 1.
template <bool Partial>
BOXREDUCE_INLINE __m128i columnSums16Half(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                                          const std::uint16_t* partial, std::ptrdiff_t b) {
    __m128i s = Partial ? load16(partial + b) : zero128();
    for (std::int32_t k = 0; k < count; ++k)
        s = _mm_add_epi16(s, _mm_unpacklo_epi8(load8(row + pitch * k + b), zero128()));
    return s;
}

// The steps of wholeBlockVectors, with the partial line or without. Each half of a step
// is reduced before the next is loaded: the DLL's 8 vector registers then hold a step
// without spilling.
template <int Across, std::int32_t Count, bool Partial>
std::int32_t wholeBlockSteps(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                             const std::uint16_t* partial, std::int32_t columns, const ShortDivider& divider,
                             std::uint8_t* out) {
    const std::int32_t rows = Count == 0 ? count : Count;
    const __m128i multiplier = _mm_set1_epi16(static_cast<std::int16_t>(divider.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<std::int32_t>(divider.shift));
    std::int32_t i = 0;
    if (Across == 2) {
        // Four columns a step: [p0 + p1 | p2 + p3] and [p4 + p5 | p6 + p7].
        for (; i + 4 <= columns; i += 4) {
            const std::ptrdiff_t b = std::ptrdiff_t{8} * i;
            __m128i a0, a1, b0, b1;
            columnSums16<Partial>(row, pitch, rows, partial, b, a0, a1);
            const __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi64(a0, a1), _mm_unpackhi_epi64(a0, a1));
            columnSums16<Partial>(row, pitch, rows, partial, b + 16, b0, b1);
            const __m128i s1 = _mm_add_epi16(_mm_unpacklo_epi64(b0, b1), _mm_unpackhi_epi64(b0, b1));
            store16(out + 4 * i, _mm_packus_epi16(divide16(s0, divider, multiplier, shift),
                                                  divide16(s1, divider, multiplier, shift)));
        }
    } else if (Across == 3) {
        // Two columns a step from pixels 0 to 5: [p0 + p1 + p2 | p3 + p4 + p5].
        for (; i + 2 <= columns; i += 2) {
            const std::ptrdiff_t b = std::ptrdiff_t{12} * i;
            __m128i s01, s23;
            columnSums16<Partial>(row, pitch, rows, partial, b, s01, s23);
            const __m128d a = _mm_castsi128_pd(s01);
            const __m128d c = _mm_castsi128_pd(columnSums16Half<Partial>(row, pitch, rows, partial, b + 16));
            const __m128d e = _mm_castsi128_pd(s23);
            const __m128i p03 = _mm_castpd_si128(_mm_move_sd(e, a));
            const __m128i p14 = _mm_castpd_si128(_mm_shuffle_pd(a, c, 1));
            const __m128i p25 = _mm_castpd_si128(_mm_move_sd(c, e));
            const __m128i q = divide16(_mm_add_epi16(_mm_add_epi16(p03, p14), p25), divider, multiplier, shift);
            store8(out + 4 * i, _mm_packus_epi16(q, q));
        }
    } else {
        // Two columns a step: [p0 + p2 | p1 + p3] and the same of p4 to p7, then paired.
        for (; i + 2 <= columns; i += 2) {
            const std::ptrdiff_t b = std::ptrdiff_t{16} * i;
            __m128i a0, a1, b0, b1;
            columnSums16<Partial>(row, pitch, rows, partial, b, a0, a1);
            const __m128i s = _mm_add_epi16(a0, a1);
            columnSums16<Partial>(row, pitch, rows, partial, b + 16, b0, b1);
            const __m128i t = _mm_add_epi16(b0, b1);
            const __m128i q = divide16(_mm_add_epi16(_mm_unpacklo_epi64(s, t), _mm_unpackhi_epi64(s, t)), divider,
                                       multiplier, shift);
            store8(out + 4 * i, _mm_packus_epi16(q, q));
        }
    }
    return i;
}

// ---- blocks of any width, in strips ----------------------------------------

// The 16-bit sums of `pixels` pixels from byte at on, down count rows, plus the partial
// line's, into sums (four per pixel, in order): two and one at a time.
BOXREDUCE_INLINE void fewSums(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                              const std::uint16_t* partial, std::ptrdiff_t at, std::int32_t pixels,
                              std::uint16_t* sums) {
    for (; pixels >= 2; pixels -= 2) {
        __m128i s = partial != nullptr ? load16(partial + at) : zero128();
        for (std::int32_t k = 0; k < count; ++k)
            s = _mm_add_epi16(s, _mm_unpacklo_epi8(load8(row + at + pitch * k), zero128()));
        store16(sums, s);
        at += 8;
        sums += 8;
    }
    if (pixels != 0) {
        __m128i s = partial != nullptr ? load8(partial + at) : zero128();
        for (std::int32_t k = 0; k < count; ++k)
            s = _mm_add_epi16(s, _mm_unpacklo_epi8(load4(row + at + pitch * k), zero128()));
        store8(sums, s);
    }
}

// The 16-bit sums of `pixels` pixels from byte b on, down count rows, plus the partial
// line's, into sums, sixteen pixels a step from the first.
BOXREDUCE_INLINE void stripSums(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                                const std::uint16_t* partial, std::ptrdiff_t b, std::int32_t pixels,
                                std::uint16_t* sums) {
    std::int32_t x = 0;
    for (; x + 16 <= pixels; x += 16) {
        const std::ptrdiff_t at = b + std::ptrdiff_t{4} * x;
        __m128i s[8];
        for (int m = 0; m < 8; ++m) s[m] = partial != nullptr ? load16(partial + at + 8 * m) : zero128();
        const std::uint8_t* r = row + at;
        for (std::int32_t k = 0; k < count; ++k, r += pitch) {
            // A few lines on along the row (rows_avx2.cpp says why).
            prefetchAhead(r, stripPrefetchBytes);
            for (int m = 0; m < 4; ++m) {
                const __m128i v = load16(r + 16 * m);
                s[2 * m] = _mm_add_epi16(s[2 * m], _mm_unpacklo_epi8(v, zero128()));
                s[2 * m + 1] = _mm_add_epi16(s[2 * m + 1], _mm_unpackhi_epi8(v, zero128()));
            }
        }
        for (int m = 0; m < 8; ++m) store16(sums + 4 * x + 8 * m, s[m]);
    }
    fewSums(row, pitch, count, partial, b + std::ptrdiff_t{4} * x, pixels - x, sums + 4 * x);
}

// The four channel sums of the across pixels of a block from sums on, in the low 64 bits
// (Across > 0: that width, else runtimeAcross).
template <int Across>
BOXREDUCE_INLINE __m128i blockSum(const std::uint16_t* sums, std::int32_t runtimeAcross) {
    const std::int32_t across = Across > 0 ? Across : runtimeAcross;
    __m128i s = zero128();
    std::int32_t x = 0;
    for (; x + 2 <= across; x += 2) s = _mm_add_epi16(s, load16(sums + 4 * x));
    s = _mm_add_epi16(s, _mm_unpackhi_epi64(s, s));
    if (x < across) s = _mm_add_epi16(s, load8(sums + 4 * x));
    return s;
}

// Every block of a strip's sums, divided (Across > 0: that width, else across).
template <int Across>
BOXREDUCE_INLINE void divideStrip(const std::uint16_t* sums, std::int32_t across, std::int32_t n,
                                  const ShortDivider& divider, std::uint8_t* to) {
    const __m128i multiplier = _mm_set1_epi16(static_cast<std::int16_t>(divider.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<std::int32_t>(divider.shift));
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::uint16_t* s = sums + std::ptrdiff_t{4} * across * i;
        const __m128i c01 =
            _mm_unpacklo_epi64(blockSum<Across>(s, across), blockSum<Across>(s + 4 * across, across));
        const __m128i c23 =
            _mm_unpacklo_epi64(blockSum<Across>(s + 8 * across, across), blockSum<Across>(s + 12 * across, across));
        store16(to + 4 * i, _mm_packus_epi16(divide16(c01, divider, multiplier, shift),
                                             divide16(c23, divider, multiplier, shift)));
    }
    for (; i < n; ++i) {
        const __m128i q =
            divide16(blockSum<Across>(sums + std::ptrdiff_t{4} * across * i, across), divider, multiplier, shift);
        store4(to + 4 * i, _mm_packus_epi16(q, q));
    }
}

// ---- blocks past 16-bit sums ----------------------------------------------

// The sums of `pixels` pixels' 16-bit sums from sums on, per channel, in 32-bit lanes.
BOXREDUCE_INLINE __m128i widenedSum(const std::uint16_t* sums, std::int32_t pixels) {
    __m128i a = zero128(), b = zero128();
    std::int32_t x = 0;
    for (; x + 2 <= pixels; x += 2) {
        const __m128i v = load16(sums + 4 * x);
        a = _mm_add_epi32(a, _mm_unpacklo_epi16(v, zero128()));
        b = _mm_add_epi32(b, _mm_unpackhi_epi16(v, zero128()));
    }
    if (x < pixels) a = _mm_add_epi32(a, _mm_unpacklo_epi16(load8(sums + 4 * x), zero128()));
    return _mm_add_epi32(a, b);
}

// The sums of `pixels` pixels' 32-bit sums from deep on, per channel.
BOXREDUCE_INLINE __m128i deepSum(const std::uint32_t* deep, std::int32_t pixels) {
    __m128i a = zero128(), b = zero128();
    std::int32_t x = 0;
    for (; x + 2 <= pixels; x += 2) {
        a = _mm_add_epi32(a, load16(deep + 4 * x));
        b = _mm_add_epi32(b, load16(deep + 4 * x + 4));
    }
    if (x < pixels) a = _mm_add_epi32(a, load16(deep + 4 * x));
    return _mm_add_epi32(a, b);
}

BOXREDUCE_INLINE __m128d reciprocalVector(double reciprocal) { return _mm_set1_pd(reciprocal); }

// The four totals of a block divided by reciprocal, as bytes in the low 32 bits.
BOXREDUCE_INLINE __m128i blockQuotients(const std::uint32_t* total, __m128d reciprocal) {
    const __m128i q = quotients(load16(total), reciprocal);
    const __m128i words = _mm_packs_epi32(q, q);
    return _mm_packus_epi16(words, words);
}

// ---- halves both ways -----------------------------------------------------
//
// A block of 2x2 whole pixels: each channel's mean is floor((a + b + c + d) / 4),
// taken here in bytes, with no line. With avg(x, y) = (x + y + 1) >> 1 (pavgb):
//   h = floor((a + b) / 2) = avg(a, b) - r, where r = (a ^ b) & 1 and a + b = 2h + r;
//   likewise c + d = 2g + s. Then floor((a + b + c + d) / 4) =
//   floor((h + g + (r + s) / 2) / 2), and since h + g is whole, a half (r + s = 1)
//   does not move the floor: the mean is floor((h + g + (r & s)) / 2) =
//   avg(h, g) - ((h ^ g) & 1 & ~(r & s)).
// Every step stays within a byte.
//
// Against wholeBlocks16 over the same two rows: 8192² factor 2: 1.61x -> 1.35x
// read-once, 1024²: 4.35x -> 3.04x (and with AVX2, 1024²: 2.46x -> 1.84x; 8192² even).
//
// The two source rows of a destination row are read side by side. Left to the
// processor's own prefetch, that ran slower than reading them one after the
// other (the two streams, a pitch apart, kept too few reads in flight); asking
// for the same bytes of the next block row, two source rows on, fixes it.

// floor((x + y) / 2) per byte; odd gets the low bit it drops, (x ^ y) & 1.
BOXREDUCE_INLINE __m128i halfSum(__m128i x, __m128i y, __m128i one, __m128i& odd) {
    odd = _mm_and_si128(_mm_xor_si128(x, y), one);
    return _mm_sub_epi8(_mm_avg_epu8(x, y), odd);
}

// Pixels 0, 2, 4, 6 (even) or 1, 3, 5, 7 (odd) of the eight in a and b.
BOXREDUCE_INLINE __m128i evenPixels(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

BOXREDUCE_INLINE __m128i oddPixels(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

std::int32_t halvesVectors(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t columns, std::uint8_t* out) {
    const std::uint8_t* below = row + pitch;
    const __m128i one = _mm_set1_epi8(1);
    const std::ptrdiff_t ahead = 2 * pitch;
    std::int32_t i = 0;
    for (; i + 4 <= columns; i += 4) {
        // Against none (in one process, interleaved): 4096² factor 2 1.80x (SSE2) and 1.59x
        // (AVX2), 8192² 1.48x and 1.34x, 1024² 0.98x and 1.23x.
        if ((i & 4) == 0) {  // one prefetch per 64 bytes of each row
            prefetchAhead(row + 8 * i, ahead);
            prefetchAhead(below + 8 * i, ahead);
        }
        const __m128i t0 = load16(row + 8 * i), t1 = load16(row + 8 * i + 16);
        const __m128i b0 = load16(below + 8 * i), b1 = load16(below + 8 * i + 16);
        __m128i r, s;
        const __m128i h = halfSum(evenPixels(t0, t1), oddPixels(t0, t1), one, r);
        const __m128i g = halfSum(evenPixels(b0, b1), oddPixels(b0, b1), one, s);
        const __m128i lost = _mm_andnot_si128(_mm_and_si128(r, s), _mm_and_si128(_mm_xor_si128(h, g), one));
        const __m128i means = _mm_sub_epi8(_mm_avg_epu8(h, g), lost);
        store16(out + 4 * i, means);
    }
    return i;
}

// ---- fixed phases -----------------------------------------------------------

// sums[b] = the sum over the phase's rows of weight * byte b, from byte `at` of each row
// on, for the bytes of `pixels` pixels: four pixels a step, then one, Count rows
// unrolled. A sum stays within the footprint's, 255 times the two totals' product at
// most: a lane holds it. The same bytes of the rows the next destination row reads are
// asked for ahead, as the weighed pass does (simd_helpers.inc gives the gain there).
template <std::int32_t Count>
void phaseRowSums(const PhaseRows& rows, std::ptrdiff_t at, std::int32_t pixels, std::uint16_t* sums) {
    const std::uint8_t* row = rows.first + at;
    const std::ptrdiff_t pitch = rows.pitch;
    __m128i w[static_cast<std::size_t>(Count)];
    for (std::int32_t r = 0; r < Count; ++r) w[r] = _mm_set1_epi16(static_cast<std::int16_t>(rows.weights[r]));
    const std::ptrdiff_t bytes = std::ptrdiff_t{4} * pixels;
    std::ptrdiff_t b = 0;
    for (; b + 16 <= bytes; b += 16) {
        if ((b & 63) == 0)
            for (std::int32_t r = 0; r < Count; ++r) prefetchAhead(row + pitch * r + b, pitch * Count);
        __m128i lo = zero128(), hi = zero128();
        for (std::int32_t r = 0; r < Count; ++r) {
            const __m128i v = load16(row + pitch * r + b);
            lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero128()), w[r]));
            hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero128()), w[r]));
        }
        store16(sums + b, lo);
        store16(sums + b + 8, hi);
    }
    for (; b < bytes; b += 4) {
        __m128i s = zero128();
        for (std::int32_t r = 0; r < Count; ++r)
            s = _mm_add_epi16(s, _mm_mullo_epi16(_mm_unpacklo_epi8(load4(row + pitch * r + b), zero128()), w[r]));
        store8(sums + b, s);
    }
}

// The four channel sums of one destination pixel in the low 64 bits: the four pixels of
// its window in the strip's sums, each times its weight.
BOXREDUCE_INLINE __m128i phaseSum(const std::uint16_t* window, const std::uint16_t* weights) {
    const __m128i s = _mm_add_epi16(_mm_mullo_epi16(load16(window), load16(weights)),
                                    _mm_mullo_epi16(load16(window + 8), load16(weights + 8)));
    return _mm_add_epi16(s, _mm_unpackhi_epi64(s, s));
}

// A short divider's vectors, made once per strip.
struct PhaseDivider {
    explicit PhaseDivider(const ShortDivider& d)
        : divider(d), multiplier(_mm_set1_epi16(static_cast<std::int16_t>(d.multiplier))),
          shift(_mm_cvtsi32_si128(static_cast<std::int32_t>(d.shift))) {}
    BOXREDUCE_INLINE __m128i operator()(__m128i sums) const { return divide16(sums, divider, multiplier, shift); }
    ShortDivider divider;
    __m128i multiplier;
    __m128i shift;
};

// Four columns whose windows read at most two pixels, from base + at[i] weighed by
// weights[i]: two columns a vector, one multiply each.
BOXREDUCE_INLINE void narrowColumns4(const std::uint16_t* base, const std::ptrdiff_t* at,
                                     const std::uint16_t* const* weights, const PhaseDivider& divide,
                                     std::uint8_t* to) {
    __m128i q[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i x = _mm_mullo_epi16(load16(base + at[2 * h]), load16(weights[2 * h]));
        const __m128i y = _mm_mullo_epi16(load16(base + at[2 * h + 1]), load16(weights[2 * h + 1]));
        q[h] = divide(_mm_add_epi16(_mm_unpacklo_epi64(x, y), _mm_unpackhi_epi64(x, y)));
    }
    store16(to, _mm_packus_epi16(q[0], q[1]));
}

#include "reducer/simd_driver.inc"

}  // namespace

const RowFunctions& sse2RowFunctions() {
    // Made at compile time: no guard on the calls that ask for it.
    static constexpr RowFunctions functions = [] {
        RowFunctions f = driverTable();
        // Blocks 2, 3 and 4 pixels wide straight from the rows (against the strips: 8192²
        // factor 4: 1.62x -> 1.17x read-once, 1024²: 4.23x -> 3.18x; factor 3, against the
        // strips of width 3: 1024² 4.62x -> 3.80x, 8192² alike), with two, three and four
        // rows unrolled, the counts of the square blocks these widths take, against the loop
        // over the call's count: 8192² factor 3: 2.75x -> 2.03x read-once, 1024²: 5.42x ->
        // 3.80x; factor 4: 1.71x -> 1.17x, 4.52x -> 3.18x; factor 2 (without the halves):
        // 2.08x -> 1.61x, 5.58x -> 4.35x.
        f.wholeBlocks16[2][0] = blocksOfWidth<2, 0>;
        f.wholeBlocks16[2][2] = blocksOfWidth<2, 2>;
        f.wholeBlocks16[2][3] = blocksOfWidth<2, 3>;
        f.wholeBlocks16[2][4] = blocksOfWidth<2, 4>;
        f.wholeBlocks16[3][0] = blocksOfWidth<3, 0>;
        f.wholeBlocks16[3][2] = blocksOfWidth<3, 2>;
        f.wholeBlocks16[3][3] = blocksOfWidth<3, 3>;
        f.wholeBlocks16[3][4] = blocksOfWidth<3, 4>;
        f.wholeBlocks16[4][0] = blocksOfWidth<4, 0>;
        f.wholeBlocks16[4][2] = blocksOfWidth<4, 2>;
        f.wholeBlocks16[4][3] = blocksOfWidth<4, 3>;
        f.wholeBlocks16[4][4] = blocksOfWidth<4, 4>;
        // Widths of their own, the loops over a block's pixels unrolled, against the strips
        // of any width: 8192² factor 5: 1.58x -> 1.32x read-once, 1024²: 4.18x -> 3.61x;
        // factor 6: 1.41x -> 1.46x, 3.74x -> 3.31x; factor 7: 1.49x -> 1.30x, 3.60x ->
        // 3.24x. (Factor 8 gained 9% and 8%: it takes the strips of any width.) Factor 6
        // loses 4% from memory and gains 13% in the cache: the larger gain decides.
        f.wholeBlocks16[5][0] = blocksInStrips<5>;
        f.wholeBlocks16[6][0] = blocksInStrips<6>;
        f.wholeBlocks16[7][0] = blocksInStrips<7>;
        return f;
    }();
    return functions;
}

#endif  // BOXREDUCE_SSE2
