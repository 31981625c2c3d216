// rows_avx2.cpp - the AVX2 bodies of the row functions, and their table.
//
// This file alone is compiled for AVX2, and the kernel calls its functions only where
// bestInstructionSet() says the processor and the OS run AVX2. Nothing here may be
// shared with other files: every function is in the unnamed namespace, the texts it
// includes there too (simd_helpers.inc and simd_driver.inc, which rows_sse2.cpp includes
// as well, and gather_avx2.inc, its own), and no header's inline function or template is
// used, since the linker could keep this file's AVX2 copy of one for the whole program. The symbols test (tests/reducer/CMakeLists.txt) reads this object's
// symbols and fails on any but avx2RowFunctions.
//
// A 256-bit register is two 128-bit lanes, and most AVX2 shuffles stay within a lane:
// where the SSE2 bodies hold one pixel (or one destination column) in a register, these
// hold two, one in each lane. Every body reads only the bytes its plain twin reads: a
// vector load never passes the last pixel of its row; the pixels left over go to the
// twin (simd_driver.inc).
#include "reducer/row_functions.h"

#if BOXREDUCE_AVX2

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The build compiles this file with -mavx2; the pragma makes the file say so itself, so
// that a program that compiles every reducer file with the same flags still builds it.
// It comes after the standard headers: their inline functions stay compiled for the
// build's own instruction set.
#if defined(__GNUC__) && !defined(__AVX2__)
#pragma GCC target("avx2")
#endif

namespace {

#include "reducer/simd_helpers.inc"

constexpr std::size_t vectorAlignment = 32;

BOXREDUCE_INLINE __m256i zero256() { return _mm256_setzero_si256(); }

BOXREDUCE_INLINE __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

BOXREDUCE_INLINE void store32(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// 16 bytes from a in the low lane and 16 from b in the high one.
BOXREDUCE_INLINE __m256i loadLanes(const void* a, const void* b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(a)), load16(b), 1);
}

// ---- vertical sums in 16-bit lanes ----------------------------------------

// 32 bytes a step: the low 16 bytes widened into one register, the high 16 into
// another, each in order. Count 0: the count of the call, else fixed.
template <bool Add, std::int32_t Count>
std::ptrdiff_t sumRows16Vectors(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                                std::uint16_t* line, std::ptrdiff_t bytes) {
    const std::int32_t rows = Count == 0 ? count : Count;
    std::ptrdiff_t b = 0;
    for (; b + 32 <= bytes; b += 32) {
        __m256i lo = Add ? load32(line + b) : zero256();
        __m256i hi = Add ? load32(line + b + 16) : zero256();
        for (std::int32_t k = 0; k < rows; ++k) {
            lo = _mm256_add_epi16(lo, _mm256_cvtepu8_epi16(load16(row + pitch * k + b)));
            hi = _mm256_add_epi16(hi, _mm256_cvtepu8_epi16(load16(row + pitch * k + b + 16)));
        }
        store32(line + b, lo);
        store32(line + b + 16, hi);
    }
    return b;
}

// ---- weighted vertical sums in 32-bit lanes -------------------------------

// Two weight pairs of weightPairs in each pixel's four lanes.
BOXREDUCE_INLINE __m256i pairsOf(WeightPairs w) {
    return _mm256_set_epi32(w.alpha, w.color, w.color, w.color, w.alpha, w.color, w.color, w.color);
}

// The vectors of weighRows for Whole whole rows, eight pixels a step; returns the bytes
// done. The in-lane unpacks leave pixel k of the step in the low lane of s[k] and pixel
// k + 4 in its high lane, k < 4: the running totals add s[0] to s[3] in each lane,
// then the high lane adds the low lane's last total, and the registers are put back in
// order by lane for the stores.
template <std::ptrdiff_t Whole>
std::ptrdiff_t weighRowsVectors(const SourceRows& rows, const std::uint16_t* partial, std::uint32_t* line,
                                std::ptrdiff_t bytes) {
    const WeighedRows<Whole> r(rows, partial);
    const __m256i weights = pairsOf(endWeights(rows));
    const __m256i endAndWhole = pairsOf(endAndWholeWeights(rows));
    // The running totals before the step, one pixel's four channels in both lanes.
    __m256i total = _mm256_broadcastsi128_si256(load16(line));
    std::ptrdiff_t b = 0;
    for (; b + 32 <= bytes; b += 32) {
        r.prefetch(b);
        // The whole rows' bytes in 16-bit lanes (at most 4 * 255), then widened, the
        // partial sums added and the scale of 256 applied (rows_sse2.cpp says why one row
        // alone takes no branch of its own).
        __m256i s[4];
        if (r.endBesideWhole) {
            const __m256i e = load32(r.end + b), v = load32(r.whole[0] + b);
            const __m256i pairs01 = _mm256_unpacklo_epi8(e, v), pairs23 = _mm256_unpackhi_epi8(e, v);
            s[0] = _mm256_madd_epi16(_mm256_unpacklo_epi8(pairs01, zero256()), endAndWhole);
            s[1] = _mm256_madd_epi16(_mm256_unpackhi_epi8(pairs01, zero256()), endAndWhole);
            s[2] = _mm256_madd_epi16(_mm256_unpacklo_epi8(pairs23, zero256()), endAndWhole);
            s[3] = _mm256_madd_epi16(_mm256_unpackhi_epi8(pairs23, zero256()), endAndWhole);
        } else {
            __m256i lo = zero256(), hi = zero256();
            for (std::ptrdiff_t k = 0; k < Whole; ++k) {
                const __m256i v = load32(r.whole[k] + b);
                lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(v, zero256()));
                hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(v, zero256()));
            }
            s[0] = _mm256_unpacklo_epi16(lo, zero256());
            s[1] = _mm256_unpackhi_epi16(lo, zero256());
            s[2] = _mm256_unpacklo_epi16(hi, zero256());
            s[3] = _mm256_unpackhi_epi16(hi, zero256());
            if (partial != nullptr) {
                // Pixels 0 to 3 and 4 to 7 in order, then by lane as the bytes are.
                const __m256i p0 = load32(partial + b), p1 = load32(partial + b + 16);
                const __m256i p01 = _mm256_permute2x128_si256(p0, p1, 0x20);  // pixels 0, 1 | 4, 5
                const __m256i p23 = _mm256_permute2x128_si256(p0, p1, 0x31);  // pixels 2, 3 | 6, 7
                s[0] = _mm256_add_epi32(s[0], _mm256_unpacklo_epi16(p01, zero256()));
                s[1] = _mm256_add_epi32(s[1], _mm256_unpackhi_epi16(p01, zero256()));
                s[2] = _mm256_add_epi32(s[2], _mm256_unpacklo_epi16(p23, zero256()));
                s[3] = _mm256_add_epi32(s[3], _mm256_unpackhi_epi16(p23, zero256()));
            }
            for (__m256i& v : s) v = _mm256_slli_epi32(v, 8);  // axisScale
        }
        if (r.ends && !r.endBesideWhole) {
            // The lead and trail bytes of each channel side by side, one pmaddwd a pixel.
            const __m256i l = r.lead != nullptr ? load32(r.lead + b) : zero256();
            const __m256i t = r.trail != nullptr ? load32(r.trail + b) : zero256();
            const __m256i pairs01 = _mm256_unpacklo_epi8(l, t);
            const __m256i pairs23 = _mm256_unpackhi_epi8(l, t);
            s[0] = _mm256_add_epi32(s[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(pairs01, zero256()), weights));
            s[1] = _mm256_add_epi32(s[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(pairs01, zero256()), weights));
            s[2] = _mm256_add_epi32(s[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(pairs23, zero256()), weights));
            s[3] = _mm256_add_epi32(s[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(pairs23, zero256()), weights));
        }
        // Totals within each lane, then the low lane's four pixels carried into the high
        // lane; the next step starts from the sum of all eight.
        const __m256i t1 = _mm256_add_epi32(s[0], s[1]);
        const __m256i t2 = _mm256_add_epi32(t1, s[2]);
        const __m256i t3 = _mm256_add_epi32(t2, s[3]);
        const __m256i base = _mm256_add_epi32(total, _mm256_permute2x128_si256(t3, t3, 0x08));  // 0 | low
        const __m256i r0 = _mm256_add_epi32(base, s[0]), r1 = _mm256_add_epi32(base, t1);
        const __m256i r2 = _mm256_add_epi32(base, t2), r3 = _mm256_add_epi32(base, t3);
        store32(line + b + 4, _mm256_permute2x128_si256(r0, r1, 0x20));   // after pixels 0, 1
        store32(line + b + 12, _mm256_permute2x128_si256(r2, r3, 0x20));  // 2, 3
        store32(line + b + 20, _mm256_permute2x128_si256(r0, r1, 0x31));  // 4, 5
        store32(line + b + 28, _mm256_permute2x128_si256(r2, r3, 0x31));  // 6, 7
        total = _mm256_add_epi32(total, _mm256_add_epi32(t3, _mm256_permute2x128_si256(t3, t3, 0x01)));
    }
    return b;
}

// ---- horizontal gathering and quotients -----------------------------------

#include "reducer/gather_avx2.inc"

// ---- blocks of whole pixels -----------------------------------------------

BOXREDUCE_INLINE __m256i divide16(__m256i sums, bool multiply, __m256i multiplier, __m128i shift) {
    if (multiply) sums = _mm256_mulhi_epu16(sums, multiplier);
    return _mm256_srl_epi16(sums, shift);
}

// The 16-bit sums of 8 pixels from byte b on, down count rows, plus the partial line's
// (Partial: there is one), in order: pixels 0 to 3 in lo, 4 to 7 in hi.
template <bool Partial>
BOXREDUCE_INLINE void columnSums16(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                                   const std::uint16_t* partial, std::ptrdiff_t b, __m256i& lo, __m256i& hi) {
    lo = Partial ? load32(partial + b) : zero256();
    hi = Partial ? load32(partial + b + 16) : zero256();
    for (std::int32_t k = 0; k < count; ++k) {
        // The same bytes of the next block row, count rows on (rows_sse2.cpp says why).
        prefetchAhead(row + pitch * k + b, pitch * count);
        lo = _mm256_add_epi16(lo, _mm256_cvtepu8_epi16(load16(row + pitch * k + b)));
        hi = _mm256_add_epi16(hi, _mm256_cvtepu8_epi16(load16(row + pitch * k + b + 16)));
    }
}

// Of the sums of pixels 0 to 7: the pairs 0 + 1, 4 + 5 | 2 + 3, 6 + 7.
BOXREDUCE_INLINE __m256i pairSums(__m256i lo, __m256i hi) {
    return _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
}

// The pair sums of 8 pixels from byte b on, each half of a step reduced before the next
// is loaded: the DLL's 8 vector registers then hold a step without spilling.
template <bool Partial>
BOXREDUCE_INLINE __m256i pairSumsDown(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                                      const std::uint16_t* partial, std::ptrdiff_t b) {
    __m256i lo, hi;
    columnSums16<Partial>(row, pitch, count, partial, b, lo, hi);
    return pairSums(lo, hi);
}

// The steps of wholeBlockVectors, with the partial line or without.
template <int Across, std::int32_t Count, bool Partial>
std::int32_t wholeBlockSteps(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                             const std::uint16_t* partial, std::int32_t columns, const ShortDivider& divider,
                             std::uint8_t* out) {
    const std::int32_t rows = Count == 0 ? count : Count;
    const bool multiply = divider.multiplier != 0;
    const __m256i multiplier = _mm256_set1_epi16(static_cast<std::int16_t>(divider.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<std::int32_t>(divider.shift));
    std::int32_t i = 0;
    if (Across == 2) {
        // Eight columns a step, from pixels 0 to 15: columns 0, 2 | 1, 3 and 4, 6 | 5, 7,
        // packed, then put in order by 32-bit column.
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        for (; i + 8 <= columns; i += 8) {
            const std::ptrdiff_t b = std::ptrdiff_t{8} * i;
            const __m256i first =
                divide16(pairSumsDown<Partial>(row, pitch, rows, partial, b), multiply, multiplier, shift);
            const __m256i second =
                divide16(pairSumsDown<Partial>(row, pitch, rows, partial, b + 32), multiply, multiplier, shift);
            store32(out + 4 * i, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(first, second), order));
        }
    } else {
        // Four columns a step, from pixels 0 to 15: the pairs of both halves, then their
        // lanes added: columns 0, 1 | 2, 3.
        for (; i + 4 <= columns; i += 4) {
            const std::ptrdiff_t b = std::ptrdiff_t{16} * i;
            const __m256i first = pairSumsDown<Partial>(row, pitch, rows, partial, b);
            const __m256i second = pairSumsDown<Partial>(row, pitch, rows, partial, b + 32);
            const __m256i sums = _mm256_add_epi16(_mm256_permute2x128_si256(first, second, 0x20),
                                                  _mm256_permute2x128_si256(first, second, 0x31));
            const __m256i q = divide16(sums, multiply, multiplier, shift);
            // Bytes of columns 0, 1 twice | 2, 3 twice: the first 64 bits of each lane.
            const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(q, q), _MM_SHUFFLE(3, 1, 2, 0));
            store16(out + 4 * i, _mm256_castsi256_si128(bytes));
        }
    }
    return i;
}

// ---- blocks of any width, in strips ----------------------------------------
//
// A strip's sums down its rows (simd_driver.inc), sixteen pixels at a time, two rows at a
// time: their bytes interleaved (unpack) and the pairs added by vpmaddubsw with ones, each
// 16-bit lane the sum of one byte of each row. Against one row at a time (in one process,
// interleaved): 8192² factor 8 1.32x, 10 1.31x, 32 1.09x; 1024² 8 1.28x, 10 1.17x.

// The 16-bit sums of a few pixels from byte at on, down count rows, plus the
// partial line's, into sums (four per pixel, in order): four, two and one at a time,
// each load no wider than they are.
BOXREDUCE_INLINE void fewSums(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                              const std::uint16_t* partial, std::ptrdiff_t at, std::int32_t pixels,
                              std::uint16_t* sums) {
    for (; pixels >= 4; pixels -= 4) {
        __m256i s = partial != nullptr ? load32(partial + at) : zero256();
        for (std::int32_t k = 0; k < count; ++k)
            s = _mm256_add_epi16(s, _mm256_cvtepu8_epi16(load16(row + at + pitch * k)));
        store32(sums, s);
        at += 16;
        sums += 16;
    }
    if ((pixels & 2) != 0) {
        __m128i s = partial != nullptr ? load16(partial + at) : _mm_setzero_si128();
        for (std::int32_t k = 0; k < count; ++k)
            s = _mm_add_epi16(s, _mm_cvtepu8_epi16(load8(row + at + pitch * k)));
        store16(sums, s);
        at += 8;
        sums += 8;
    }
    if ((pixels & 1) != 0) {
        __m128i s = partial != nullptr ? load8(partial + at) : _mm_setzero_si128();
        for (std::int32_t k = 0; k < count; ++k)
            s = _mm_add_epi16(s, _mm_cvtepu8_epi16(load4(row + at + pitch * k)));
        store8(sums, s);
    }
}

// Pixels 0, 1 | 4, 5 and 2, 3 | 6, 7 of the partial line's eight from at on, as the
// in-lane unpacks of the rows' bytes leave them.
BOXREDUCE_INLINE void partialByLane(const std::uint16_t* partial, std::ptrdiff_t at, __m256i& lo, __m256i& hi) {
    if (partial == nullptr) {
        lo = hi = zero256();
        return;
    }
    const __m256i p0 = load32(partial + at), p1 = load32(partial + at + 16);
    lo = _mm256_permute2x128_si256(p0, p1, 0x20);
    hi = _mm256_permute2x128_si256(p0, p1, 0x31);
}

// The sums of eight pixels' bytes, by lane as partialByLane has them, stored in order.
BOXREDUCE_INLINE void storeByLane(std::uint16_t* sums, __m256i lo, __m256i hi) {
    store32(sums, _mm256_permute2x128_si256(lo, hi, 0x20));
    store32(sums + 16, _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Adds the bytes of eight pixels of two rows, a from one and c from the next, to the
// sums by lane as partialByLane has them: each byte beside its pair, added by vpmaddubsw.
BOXREDUCE_INLINE void addRowPair(__m256i a, __m256i c, __m256i ones, __m256i& lo, __m256i& hi) {
    lo = _mm256_add_epi16(lo, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, c), ones));
    hi = _mm256_add_epi16(hi, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, c), ones));
}

// The same for one row's eight pixels.
BOXREDUCE_INLINE void addRow(__m256i a, __m256i& lo, __m256i& hi) {
    lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(a, zero256()));
    hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(a, zero256()));
}

// The 16-bit sums of `pixels` pixels from byte b on, down count rows, plus the partial
// line's, into sums (four per pixel, in order), sixteen pixels a step from the first.
// (Steps from the first 64-byte boundary of the first row on, so that each read whole
// cache lines, gained nothing in one process against these: 8192² factors 8 and 10 0.95x
// to 1.01x, 1024² 0.96x to 1.04x.)
BOXREDUCE_INLINE void stripSums(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count,
                                const std::uint16_t* partial, std::ptrdiff_t b, std::int32_t pixels,
                                std::uint16_t* sums) {
    const __m256i ones = _mm256_set1_epi8(1);
    std::int32_t x = 0;
    for (; x + 16 <= pixels; x += 16) {
        const std::ptrdiff_t at = b + std::ptrdiff_t{4} * x;
        __m256i lo0, hi0, lo1, hi1;
        partialByLane(partial, at, lo0, hi0);
        partialByLane(partial, at + 32, lo1, hi1);
        const std::uint8_t* r = row + at;
        std::int32_t k = 0;
        for (; k + 2 <= count; k += 2, r += 2 * pitch) {
            // A few lines on along each row: 8192² factor 10: 1.75x -> 1.30x read-once
            // with it, 1024² factor 8: 2.05x -> 1.60x. (The same bytes of the next block
            // row, as columnSums16 asks for them, made 1024² factor 16 4.10x against 2.55x
            // with no prefetch.)
            prefetchAhead(r, stripPrefetchBytes);
            prefetchAhead(r + pitch, stripPrefetchBytes);
            addRowPair(load32(r), load32(r + pitch), ones, lo0, hi0);
            addRowPair(load32(r + 32), load32(r + pitch + 32), ones, lo1, hi1);
        }
        if (k < count) {
            addRow(load32(r), lo0, hi0);
            addRow(load32(r + 32), lo1, hi1);
        }
        storeByLane(sums + 4 * x, lo0, hi0);
        storeByLane(sums + 4 * x + 32, lo1, hi1);
    }
    for (; x + 8 <= pixels; x += 8) {
        const std::ptrdiff_t at = b + std::ptrdiff_t{4} * x;
        __m256i lo, hi;
        partialByLane(partial, at, lo, hi);
        const std::uint8_t* r = row + at;
        std::int32_t k = 0;
        for (; k + 2 <= count; k += 2, r += 2 * pitch) addRowPair(load32(r), load32(r + pitch), ones, lo, hi);
        if (k < count) addRow(load32(r), lo, hi);
        storeByLane(sums + 4 * x, lo, hi);
    }
    fewSums(row, pitch, count, partial, b + std::ptrdiff_t{4} * x, pixels - x, sums + 4 * x);
}

// The four channel sums of the across pixels of a block from sums on, in the low 64 bits
// (Across > 0: that width, the loops unrolled; else runtimeAcross).
template <int Across>
BOXREDUCE_INLINE __m128i blockSum(const std::uint16_t* sums, std::int32_t runtimeAcross) {
    const std::int32_t across = Across > 0 ? Across : runtimeAcross;
    __m256i wide = zero256();
    std::int32_t x = 0;
    for (; x + 4 <= across; x += 4) wide = _mm256_add_epi16(wide, load32(sums + 4 * x));
    __m128i s = _mm_add_epi16(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    if (x + 2 <= across) {
        s = _mm_add_epi16(s, load16(sums + 4 * x));
        x += 2;
    }
    s = _mm_add_epi16(s, _mm_unpackhi_epi64(s, s));
    if (x < across) s = _mm_add_epi16(s, load8(sums + 4 * x));
    return s;
}

// Every block of a strip's sums, divided (Across > 0: that width, else across).
template <int Across>
BOXREDUCE_INLINE void divideStrip(const std::uint16_t* sums, std::int32_t across, std::int32_t n,
                                  const ShortDivider& divider, std::uint8_t* to) {
    const bool multiply = divider.multiplier != 0;
    const __m256i multiplier = _mm256_set1_epi16(static_cast<std::int16_t>(divider.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<std::int32_t>(divider.shift));
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::uint16_t* s = sums + std::ptrdiff_t{4} * across * i;
        const __m128i c0 = blockSum<Across>(s, across), c1 = blockSum<Across>(s + 4 * across, across);
        const __m128i c2 = blockSum<Across>(s + 8 * across, across), c3 = blockSum<Across>(s + 12 * across, across);
        const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(c0, c1)),
                                                  _mm_unpacklo_epi64(c2, c3), 1);
        const __m256i q = divide16(v, multiply, multiplier, shift);
        // Bytes of columns 0, 1 twice | 2, 3 twice: the first 64 bits of each lane.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(q, q), _MM_SHUFFLE(3, 1, 2, 0));
        store16(to + 4 * i, _mm256_castsi256_si128(bytes));
    }
    for (; i < n; ++i) {
        __m128i s = blockSum<Across>(sums + std::ptrdiff_t{4} * across * i, across);
        if (multiply) s = _mm_mulhi_epu16(s, _mm256_castsi256_si128(multiplier));
        s = _mm_srl_epi16(s, shift);
        store4(to + 4 * i, _mm_packus_epi16(s, s));
    }
}

// ---- blocks past 16-bit sums ----------------------------------------------

// The sums of `pixels` pixels' 16-bit sums from sums on, per channel, in 32-bit lanes.
BOXREDUCE_INLINE __m128i widenedSum(const std::uint16_t* sums, std::int32_t pixels) {
    __m256i a = zero256(), b = zero256();
    std::int32_t x = 0;
    for (; x + 4 <= pixels; x += 4) {
        const __m256i v = load32(sums + 4 * x);
        a = _mm256_add_epi32(a, _mm256_unpacklo_epi16(v, zero256()));
        b = _mm256_add_epi32(b, _mm256_unpackhi_epi16(v, zero256()));
    }
    const __m256i ab = _mm256_add_epi32(a, b);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(ab), _mm256_extracti128_si256(ab, 1));
    if (x + 2 <= pixels) {
        const __m128i v = load16(sums + 4 * x);
        s = _mm_add_epi32(s, _mm_add_epi32(_mm_unpacklo_epi16(v, _mm_setzero_si128()),
                                           _mm_unpackhi_epi16(v, _mm_setzero_si128())));
        x += 2;
    }
    if (x < pixels) s = _mm_add_epi32(s, _mm_cvtepu16_epi32(load8(sums + 4 * x)));
    return s;
}

BOXREDUCE_INLINE __m256d reciprocalVector(double reciprocal) { return _mm256_set1_pd(reciprocal); }

// The four totals of a block divided by reciprocal, as bytes in the low 32 bits.
BOXREDUCE_INLINE __m128i blockQuotients(const std::uint32_t* total, __m256d reciprocal) {
    // Exact doubles from unsigned lanes: 2^52 + sum has the sum as its low mantissa bits.
    const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000);
    const __m256d offset = _mm256_set1_pd(4503599627370496.0);  // 2^52
    const __m256i bits = _mm256_or_si256(_mm256_cvtepu32_epi64(load16(total)), exponent);
    const __m256d sums = _mm256_sub_pd(_mm256_castsi256_pd(bits), offset);
    const __m128i q = _mm256_cvttpd_epi32(_mm256_mul_pd(sums, reciprocal));
    const __m128i words = _mm_packs_epi32(q, q);
    return _mm_packus_epi16(words, words);
}

// The sums of `pixels` pixels' 32-bit sums from deep on, per channel.
BOXREDUCE_INLINE __m128i deepSum(const std::uint32_t* deep, std::int32_t pixels) {
    __m256i a = zero256();
    std::int32_t x = 0;
    for (; x + 2 <= pixels; x += 2) a = _mm256_add_epi32(a, load32(deep + 4 * x));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    if (x < pixels) s = _mm_add_epi32(s, load16(deep + 4 * x));
    return s;
}

// ---- halves both ways -----------------------------------------------------
//
// The SSE2 body's bytes, 32 at a time (rows_sse2.cpp says why they are the floor of the
// sum over 4): h = floor((a + b) / 2) = avg(a, b) - ((a ^ b) & 1), and so g below; the
// mean is avg(h, g) - ((h ^ g) & 1 & ~(r & s)), r and s the low bits the two halvings
// dropped. Against wholeBlocks16 over the same two rows: 1024² factor 2: 2.46x -> 1.84x
// read-once; 8192² even (1.35x and 1.42x).

BOXREDUCE_INLINE __m256i halfSum(__m256i x, __m256i y, __m256i one, __m256i& odd) {
    odd = _mm256_and_si256(_mm256_xor_si256(x, y), one);
    return _mm256_sub_epi8(_mm256_avg_epu8(x, y), odd);
}

// Of the sixteen pixels in a and b, within each lane: pixels 0, 2, 8, 10 | 4, 6, 12, 14
// (even) or 1, 3, 9, 11 | 5, 7, 13, 15 (odd).
BOXREDUCE_INLINE __m256i evenPixels(__m256i a, __m256i b) {
    return _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

BOXREDUCE_INLINE __m256i oddPixels(__m256i a, __m256i b) {
    return _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

std::int32_t halvesVectors(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t columns, std::uint8_t* out) {
    const std::uint8_t* below = row + pitch;
    const __m256i one = _mm256_set1_epi8(1);
    const std::ptrdiff_t ahead = 2 * pitch;
    std::int32_t i = 0;
    for (; i + 8 <= columns; i += 8) {
        // The same bytes two source rows on, one cache line of each row a step (rows_sse2.cpp
        // gives the gain).
        prefetchAhead(row + 8 * i, ahead);
        prefetchAhead(below + 8 * i, ahead);
        const __m256i t0 = load32(row + 8 * i), t1 = load32(row + 8 * i + 32);
        const __m256i b0 = load32(below + 8 * i), b1 = load32(below + 8 * i + 32);
        __m256i r, s;
        const __m256i h = halfSum(evenPixels(t0, t1), oddPixels(t0, t1), one, r);
        const __m256i g = halfSum(evenPixels(b0, b1), oddPixels(b0, b1), one, s);
        const __m256i lost =
            _mm256_andnot_si256(_mm256_and_si256(r, s), _mm256_and_si256(_mm256_xor_si256(h, g), one));
        // Destination pixels 0, 1, 4, 5 | 2, 3, 6, 7, put in order by 64-bit pairs.
        const __m256i means =
            _mm256_permute4x64_epi64(_mm256_sub_epi8(_mm256_avg_epu8(h, g), lost), _MM_SHUFFLE(3, 1, 2, 0));
        store32(out + 4 * i, means);
    }
    return i;
}

// ---- fixed phases -----------------------------------------------------------

// sums[b] = the sum over the phase's rows of weight * byte b, from byte `at` of each row
// on, for the bytes of `pixels` pixels: four pixels a step, then one, Count rows unrolled
// (rows_sse2.cpp says why a lane holds it).
template <std::int32_t Count>
void phaseRowSums(const PhaseRows& rows, std::ptrdiff_t at, std::int32_t pixels, std::uint16_t* sums) {
    const std::uint8_t* row = rows.first + at;
    const std::ptrdiff_t pitch = rows.pitch;
    __m256i w[static_cast<std::size_t>(Count)];
    for (std::int32_t r = 0; r < Count; ++r) w[r] = _mm256_set1_epi16(static_cast<std::int16_t>(rows.weights[r]));
    const std::ptrdiff_t bytes = std::ptrdiff_t{4} * pixels;
    std::ptrdiff_t b = 0;
    for (; b + 16 <= bytes; b += 16) {
        if ((b & 63) == 0)
            for (std::int32_t r = 0; r < Count; ++r) prefetchAhead(row + pitch * r + b, pitch * Count);
        __m256i s = zero256();
        for (std::int32_t r = 0; r < Count; ++r)
            s = _mm256_add_epi16(s, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(load16(row + pitch * r + b)), w[r]));
        store32(sums + b, s);
    }
    for (; b < bytes; b += 4) {
        __m128i s = zero128();
        for (std::int32_t r = 0; r < Count; ++r)
            s = _mm_add_epi16(
                s, _mm_mullo_epi16(_mm_cvtepu8_epi16(load4(row + pitch * r + b)), _mm256_castsi256_si128(w[r])));
        store8(sums + b, s);
    }
}

// The four channel sums of one destination pixel in the low 64 bits: the four pixels of
// its window in the strip's sums, each times its weight.
BOXREDUCE_INLINE __m128i phaseSum(const std::uint16_t* window, const std::uint16_t* weights) {
    const __m256i s = _mm256_mullo_epi16(load32(window), load32(weights));
    const __m128i t = _mm_add_epi16(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return _mm_add_epi16(t, _mm_unpackhi_epi64(t, t));
}

// A short divider's vectors, made once per strip.
struct PhaseDivider {
    explicit PhaseDivider(const ShortDivider& d)
        : multiply(d.multiplier != 0), multiplier(_mm256_set1_epi16(static_cast<std::int16_t>(d.multiplier))),
          shift(_mm_cvtsi32_si128(static_cast<std::int32_t>(d.shift))) {}
    BOXREDUCE_INLINE __m128i operator()(__m128i sums) const {
        return _mm_srl_epi16(multiply ? _mm_mulhi_epu16(sums, _mm256_castsi256_si128(multiplier)) : sums, shift);
    }
    BOXREDUCE_INLINE __m256i operator()(__m256i sums) const { return divide16(sums, multiply, multiplier, shift); }
    bool multiply;
    __m256i multiplier;
    __m128i shift;
};

// Four columns whose windows read at most two pixels, from base + at[i] weighed by
// weights[i]: columns 0 and 2, then 1 and 3, in the two lanes of a vector, one multiply
// each.
BOXREDUCE_INLINE void narrowColumns4(const std::uint16_t* base, const std::ptrdiff_t* at,
                                     const std::uint16_t* const* weights, const PhaseDivider& divide,
                                     std::uint8_t* to) {
    __m256i s[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i v =
            _mm256_inserti128_si256(_mm256_castsi128_si256(load16(base + at[h])), load16(base + at[h + 2]), 1);
        const __m256i w =
            _mm256_inserti128_si256(_mm256_castsi128_si256(load16(weights[h])), load16(weights[h + 2]), 1);
        const __m256i x = _mm256_mullo_epi16(v, w);
        s[h] = _mm256_add_epi16(x, _mm256_unpackhi_epi64(x, x));  // in the low 64 bits of each lane
    }
    // Columns 0, 1 | 2, 3; their bytes twice in each lane, the first 64 bits of each taken.
    const __m256i q = divide(_mm256_unpacklo_epi64(s[0], s[1]));
    store16(to,
            _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(q, q), _MM_SHUFFLE(3, 1, 2, 0))));
}

#include "reducer/simd_driver.inc"

}  // namespace

const RowFunctions& avx2RowFunctions() {
    // Made at compile time: no guard on the calls that ask for it.
    static constexpr RowFunctions functions = [] {
        RowFunctions f = driverTable();
        // Blocks 2 and 4 pixels wide, the factors of most calls, straight from the rows
        // (against the strips: 8192² factor 4: 1.86x -> 1.32x read-once, 1024²: 3.04x ->
        // 1.88x; factor 2 without the halves: 8192² 4.47x -> 1.35x), four rows unrolled, the
        // count of a 4x4 block: 1024² factor 4: 2.17x -> 1.88x read-once with this step.
        // Other counts (1 to 3 unrolled gained at most 5%) take the loop over the call's
        // count. Width 3 has no body here: the plan takes the SSE2 one.
        f.wholeBlocks16[2][0] = blocksOfWidth<2, 0>;
        f.wholeBlocks16[4][0] = blocksOfWidth<4, 0>;
        f.wholeBlocks16[2][4] = blocksOfWidth<2, 4>;
        f.wholeBlocks16[4][4] = blocksOfWidth<4, 4>;
        // Widths of their own, the loops over a block's pixels unrolled, against the strips
        // of any width: 8192² factor 5: 1.74x -> 1.36x read-once, 1024²: 2.55x -> 2.31x;
        // factor 6: 1.65x -> 1.52x, 2.50x -> 1.97x; factor 8: 1.50x -> 1.35x, 1.80x ->
        // 1.53x. (Factor 7 gained 7% and 8%: it takes the strips of any width.)
        f.wholeBlocks16[5][0] = blocksInStrips<5>;
        f.wholeBlocks16[6][0] = blocksInStrips<6>;
        f.wholeBlocks16[8][0] = blocksInStrips<8>;
        return f;
    }();
    return functions;
}

#endif  // BOXREDUCE_AVX2
