// axis_spans.cpp - per-axis coverage: which source pixels each destination column or row covers, and with which weights.
#include "reducer/reducer.h"

#include <cstdint>

namespace {

// Every span table the method builds weighs a whole source pixel 256 along its axis.
constexpr std::uint32_t axisScale = 256;

// The real end points of one span, before and after the clamp to the source rectangle.
struct SpanEnds {
    double a;   // start, in source pixels from the origin
    double b;   // end
    double ac;  // start clamped to the rectangle (edge spans only)
    double bc;  // end clamped likewise
};

SpanEnds spanEnds(const AxisParams& params, std::int32_t index, bool clampToSource) {
    SpanEnds e;
    e.a = (static_cast<double>(index) - params.originOffset) * params.ratio;
    e.b = params.ratio + e.a;
    e.ac = e.a;
    e.bc = e.b;
    if (clampToSource) {
        // Written as "below" and "above" so that a NaN end, false both ways, stays unclamped.
        if (e.a < 0.0) e.ac = 0.0;
        if (e.b > params.extent) e.bc = params.extent;
    }
    return e;
}

// 32-bit two's-complement arithmetic without the undefined behaviour of signed
// overflow: the tables hold what the 32-bit formulas give. clipJob has made sure
// that nothing wraps for the spans the kernel uses.
std::int32_t wrap32(std::uint32_t value) {
    return static_cast<std::int32_t>(value);  // modulo 2^32 on every supported compiler
}
std::uint32_t bits(std::int32_t value) { return static_cast<std::uint32_t>(value); }

AxisSpan spanFromEnds(const AxisParams& params, const SpanEnds& e) {
    const double scale = static_cast<double>(params.scale);
    const std::int32_t ia = truncToInt32(e.a);
    const std::int32_t ib = truncToInt32(e.b);
    const std::int32_t iac = truncToInt32(e.ac);
    const std::int32_t ibc = truncToInt32(e.bc);
    AxisSpan s;
    s.offset = wrap32((bits(params.origin) + bits(iac) + 1u) * bits(params.step));
    s.count = wrap32(bits(ibc) - bits(iac) - 1u);
    // The leading weight is the scale less the truncated part before the start, so
    // it rounds up; the trailing weight truncates, so it rounds down.
    s.leadAlpha = wrap32(params.scale - bits(truncToInt32((e.ac - iac) * scale)));
    s.leadColor = wrap32(params.scale - bits(truncToInt32((e.a - ia) * scale)));
    s.trailAlpha = truncToInt32((e.bc - ibc) * scale);
    s.trailColor = truncToInt32((e.b - ib) * scale);
    s.total = wrap32((bits(ib) - bits(ia) - 1u) * params.scale + bits(s.leadColor) +
                     bits(s.trailColor));
    return s;
}

// Leading and trailing pixel are the same source pixel: keep it once, as the
// leading pixel with the weights of both ends. The total already equals
// leadColor + trailColor - scale for such a span, so the mean stays a mean.
AxisSpan mergeSharedPixel(AxisSpan s, std::uint32_t scale) {
    if (s.count != -1) return s;
    s.count = 0;
    s.leadColor = wrap32(bits(s.leadColor) + bits(s.trailColor) - scale);
    s.leadAlpha = wrap32(bits(s.leadAlpha) + bits(s.trailAlpha) - scale);
    s.trailColor = 0;
    s.trailAlpha = 0;
    return s;
}

bool truncatesInRange(double value) { return value > -2147483649.0 && value < 2147483648.0; }
bool fitsInt32(std::int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// position * step in 32 bits? Beyond 2^31 in either factor no non-zero product fits,
// and the test keeps the 64-bit product itself from overflowing.
bool productFitsInt32(std::int64_t position, std::int32_t step) {
    if (step == 0) return true;
    if (position < INT32_MIN || position > INT32_MAX) return false;
    return fitsInt32(position * step);
}

// Checks one span in 64-bit arithmetic: the same formulas as spanFromEnds, but
// any value that leaves 32 bits, any weight out of [0, 2 * scale], a total below 1
// or a read outside [0, extent) source pixels makes it unfit.
bool spanFits(const AxisParams& params, std::int32_t index, bool edge, std::int64_t extent) {
    const SpanEnds e = spanEnds(params, index, edge);
    if (!truncatesInRange(e.a) || !truncatesInRange(e.b) || !truncatesInRange(e.ac) ||
        !truncatesInRange(e.bc))
        return false;
    // An unclamped start below 0 would weigh the leading pixel more than a whole one.
    if (!(e.ac >= 0.0)) return false;
    const double scaleReal = static_cast<double>(params.scale);
    const std::int64_t scale = params.scale;
    const std::int64_t ia = truncToInt32(e.a);
    const std::int64_t ib = truncToInt32(e.b);
    const std::int64_t iac = truncToInt32(e.ac);
    const std::int64_t ibc = truncToInt32(e.bc);
    const std::int64_t origin = params.origin;
    // Leading pixel, first whole pixel and trailing pixel, in bytes from the buffer.
    if (!productFitsInt32(origin + iac, params.step) ||
        !productFitsInt32(origin + iac + 1, params.step) ||
        !productFitsInt32(origin + ibc, params.step))
        return false;
    std::int64_t count = ibc - iac - 1;
    std::int64_t leadAlpha = scale - truncToInt32((e.ac - static_cast<double>(iac)) * scaleReal);
    std::int64_t leadColor = scale - truncToInt32((e.a - static_cast<double>(ia)) * scaleReal);
    std::int64_t trailAlpha = truncToInt32((e.bc - static_cast<double>(ibc)) * scaleReal);
    std::int64_t trailColor = truncToInt32((e.b - static_cast<double>(ib)) * scaleReal);
    const std::int64_t total = (ib - ia - 1) * scale + leadColor + trailColor;
    if (count < -1 || !fitsInt32(count) || !fitsInt32(total) || total < 1) return false;
    if (count == -1) {
        count = 0;
        leadColor += trailColor - scale;
        leadAlpha += trailAlpha - scale;
        trailColor = 0;
        trailAlpha = 0;
    }
    const std::int64_t weights[] = {leadAlpha, leadColor, trailAlpha, trailColor};
    for (std::int64_t w : weights)
        if (w < 0 || w > 2 * scale) return false;
    // Pixels read: the leading one when its alpha weight is not 0, the whole ones, the
    // trailing one when its alpha weight is not 0 (iac >= 0 holds from ac >= 0).
    if (ibc > extent) return false;
    if (leadAlpha != 0 && iac >= extent) return false;
    if (trailAlpha != 0 && ibc >= extent) return false;
    return true;
}

}  // namespace

AxisParams makeAxisParams(const ReduceJob& job, bool horizontal) {
    AxisParams params;
    params.scale = axisScale;
    if (horizontal) {
        params.extent = static_cast<double>(job.swidth);
        params.ratio = params.extent / job.dwidth;
        params.originOffset = job.dleft - static_cast<double>(job.ileft);
        params.origin = job.sleft;
        params.step = 4;
    } else {
        params.extent = static_cast<double>(job.sheight);
        params.ratio = params.extent / job.dheight;
        params.originOffset = job.dtop - static_cast<double>(job.itop);
        params.origin = job.stop;
        params.step = job.srcImage.pitch;
    }
    return params;
}

AxisSpan makeEdgeSpan(const AxisParams& params, std::int32_t index) {
    return spanFromEnds(params, spanEnds(params, index, true));
}

AxisSpan makeInnerSpan(const AxisParams& params, std::int32_t index) {
    return spanFromEnds(params, spanEnds(params, index, false));
}

bool axisSpansFit(const ReduceJob& job, bool horizontal) {
    const AxisParams params = makeAxisParams(job, horizontal);
    // Every total lies within 1 of ratio * scale (plus the rounding of b - a, far
    // below 1): the ratio alone bounds the totals of the inner spans, and a margin of
    // 2 keeps each of them in 32 bits.
    const double scale = static_cast<double>(params.scale);
    if (!(params.ratio * scale >= 4.0) || !(params.ratio * scale + 2.0 <= 2147483647.0))
        return false;
    const std::int32_t first = horizontal ? job.columnBegin : job.rowBegin;
    const std::int32_t end = horizontal ? job.columnEnd : job.rowEnd;
    if (first >= end) return false;
    const std::int32_t last = end - 1;
    const std::int64_t extent = horizontal ? job.swidth : job.sheight;
    // The span ends grow with the index (IEEE arithmetic is monotonic), so the spans
    // next to the two edges bound every inner one: its pixels lie between theirs,
    // and a trailing pixel at the extent has no more weight than theirs there.
    if (!spanFits(params, first, true, extent) || !spanFits(params, last, true, extent))
        return false;
    if (last - first >= 2) {
        if (!spanFits(params, first + 1, false, extent) ||
            !spanFits(params, last - 1, false, extent))
            return false;
    }
    return true;
}

std::uint32_t buildAxisSpans(const ReduceJob& job, AxisSpan* table, bool horizontal) {
    const AxisParams params = makeAxisParams(job, horizontal);
    const std::int32_t first = horizontal ? job.columnBegin : job.rowBegin;
    const std::int32_t last = (horizontal ? job.columnEnd : job.rowEnd) - 1;
    table[0] = mergeSharedPixel(makeEdgeSpan(params, first), params.scale);
    if (last == first) return params.scale;
    for (std::int32_t index = first + 1; index < last; ++index)
        table[index - first] = mergeSharedPixel(makeInnerSpan(params, index), params.scale);
    table[last - first] = mergeSharedPixel(makeEdgeSpan(params, last), params.scale);
    return params.scale;
}
