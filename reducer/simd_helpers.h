// simd_helpers.h - the 128-bit loads, stores and prefetch of the SIMD row files, included inside each one's unnamed namespace.
//
// No include guard and no header of its own: each SIMD row file (rows_sse2.cpp,
// rows_avx2.cpp) includes this text once, inside its unnamed namespace, after the
// intrinsics' headers. Each file thus gets its own internally linked copy, compiled with
// its own flags; nothing here is a symbol another file could link to.

// Small helpers of the inner loops; a call each would cost more than their work.
#if defined(__GNUC__)
#define BOXREDUCE_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define BOXREDUCE_INLINE __forceinline
#else
#define BOXREDUCE_INLINE inline
#endif

BOXREDUCE_INLINE __m128i zero128() { return _mm_setzero_si128(); }

BOXREDUCE_INLINE __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

BOXREDUCE_INLINE __m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }

BOXREDUCE_INLINE __m128i load4(const void* p) {
    std::int32_t word;
    std::memcpy(&word, p, sizeof word);
    return _mm_cvtsi32_si128(word);
}

BOXREDUCE_INLINE void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

BOXREDUCE_INLINE void store8(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }

BOXREDUCE_INLINE void store4(void* p, __m128i v) {
    const std::int32_t word = _mm_cvtsi128_si32(v);
    std::memcpy(p, &word, sizeof word);
}

// A prefetch never faults, so the rows past the last one may be asked for too;
// the address is formed as an integer for that reason.
BOXREDUCE_INLINE void prefetchAhead(const std::uint8_t* pixel, std::ptrdiff_t distance) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(pixel) +
                                               static_cast<std::uintptr_t>(distance)),
                 _MM_HINT_T0);
}

// ---- the rows of a weighed pass --------------------------------------------

// Two weights per 32-bit lane for pmaddwd, the low byte's in the low half and the high
// byte's in the high half: the colour channels' and alpha's.
struct WeightPairs {
    std::int32_t color;
    std::int32_t alpha;
};

BOXREDUCE_INLINE std::int32_t weightPair(std::uint32_t low, std::uint32_t high) {
    return static_cast<std::int32_t>(low | (high << 16));
}

// A lead and a trail byte side by side (an end not read weighs 0): at most twice the
// scale of 256 each, within the signed 16-bit lanes.
BOXREDUCE_INLINE WeightPairs endWeights(const SourceRows& r) {
    return {weightPair(r.lead ? r.leadColor : 0, r.trail ? r.trailColor : 0),
            weightPair(r.lead ? r.leadAlpha : 0, r.trail ? r.trailAlpha : 0)};
}

// The one end read and a whole row side by side.
BOXREDUCE_INLINE WeightPairs endAndWholeWeights(const SourceRows& r) {
    return {weightPair(r.lead != nullptr ? r.leadColor : r.trailColor, axisScale),
            weightPair(r.lead != nullptr ? r.leadAlpha : r.trailAlpha, axisScale)};
}

// The source rows of a weighed pass with Whole whole rows, every address in a local: the
// stores to the line could otherwise be the fields of SourceRows, read again each step.
template <std::ptrdiff_t Whole>
struct WeighedRows {
    BOXREDUCE_INLINE WeighedRows(const SourceRows& rows, const std::uint16_t* partial)
        : lead(rows.lead), trail(rows.trail), end(rows.lead != nullptr ? rows.lead : rows.trail), ahead(rows.ahead),
          ends(rows.lead != nullptr || rows.trail != nullptr),
          // One whole row and one end (ratios below 2 have them): the end's bytes beside
          // the whole row's, weighed by one pmaddwd a pixel with the end's weight and
          // axisScale. It took weighRows 1.20 (SSE2) and 1.31 (AVX2) times as fast as the
          // two ends' pmaddwd beside the row.
          endBesideWhole(Whole == 1 && partial == nullptr && (rows.lead == nullptr) != (rows.trail == nullptr)) {
        for (std::ptrdiff_t k = 0; k < Whole; ++k) whole[k] = rows.whole + rows.pitch * k;
    }

    // The same bytes of the rows the next destination row reads, one cache line of each
    // per 64 bytes.
    BOXREDUCE_INLINE void prefetch(std::ptrdiff_t b) const {
        if ((b & 63) != 0) return;
        if (lead != nullptr) prefetchAhead(lead + b, ahead);
        for (std::ptrdiff_t k = 0; k < Whole; ++k) prefetchAhead(whole[k] + b, ahead);
        if (trail != nullptr) prefetchAhead(trail + b, ahead);
    }

    const std::uint8_t* lead;
    const std::uint8_t* trail;
    const std::uint8_t* end;  // the one end read, where endBesideWhole
    // One slot even for no whole rows: an array of none is not C++.
    const std::uint8_t* whole[static_cast<std::size_t>(Whole > 0 ? Whole : 1)] = {};
    std::ptrdiff_t ahead;
    bool ends;
    bool endBesideWhole;
};

// ---- strips -----------------------------------------------------------------

// Bytes a strip's sums ask for ahead along each row: a few lines on (rows_avx2.cpp gives
// the gain).
constexpr std::ptrdiff_t stripPrefetchBytes = 512;

// Pixels from row on before its first 64-byte boundary (none where the row is not
// aligned to its pixels), at most `pixels`: a strip's sums read whole cache lines from
// there on (rows_avx2.cpp says why).
BOXREDUCE_INLINE std::int32_t pixelsBeforeCacheLine(const std::uint8_t* row, std::int32_t pixels) {
    const auto address = reinterpret_cast<std::uintptr_t>(row);
    const std::int32_t x = (address & 3) != 0 ? 0 : static_cast<std::int32_t>(((64 - (address & 63)) & 63) / 4);
    return x < pixels ? x : pixels;
}
