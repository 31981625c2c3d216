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
