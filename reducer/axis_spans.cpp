// axis_spans.cpp - per-axis coverage: which source pixels each destination column or row covers, and with which weights.
#include "reducer/reducer.h"

#include <cstdint>
#include <initializer_list>

namespace {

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

// One span in 64-bit integers: the formulas are evaluated once, here, and the fit
// check and the table both take their values from it. No sum or product of 32-bit
// values can leave 64 bits, except the offset, which is kept modulo 2^64.
struct WideSpan {
    bool endsInRange;     // every end truncates inside 32 bits and the start is not negative
    std::int64_t lead;    // trunc(ac): the leading pixel, in pixels from the origin
    std::int64_t trail;   // trunc(bc): the trailing pixel
    std::int64_t offset;  // (origin + lead + 1) * step, modulo 2^64
    std::int64_t count;
    std::int64_t leadAlpha;
    std::int64_t leadColor;
    std::int64_t trailAlpha;
    std::int64_t trailColor;
    std::int64_t total;
};

// Modulo 2^64, without the undefined behaviour of signed overflow; the conversion back
// is modulo 2^64 on every supported compiler.
std::int64_t wrappingProduct(std::int64_t x, std::int64_t y) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y));
}

WideSpan wideSpan(const AxisParams& params, std::int32_t index, bool edge) {
    const SpanEnds e = spanEnds(params, index, edge);
    const double scaleReal = static_cast<double>(params.scale);
    const std::int64_t scale = params.scale;
    // An end out of range truncates to INT32_MIN, as everywhere: the narrowed span then
    // holds what 32-bit arithmetic gives, and the fit check turns it away.
    const std::int64_t ia = truncToInt32(e.a);
    const std::int64_t ib = truncToInt32(e.b);
    const std::int64_t iac = truncToInt32(e.ac);
    const std::int64_t ibc = truncToInt32(e.bc);
    WideSpan s;
    // A start below 0 would weigh the leading pixel more than a whole one.
    s.endsInRange = truncatesInRange(e.a) && truncatesInRange(e.b) && truncatesInRange(e.ac) &&
                    truncatesInRange(e.bc) && e.ac >= 0.0;
    s.lead = iac;
    s.trail = ibc;
    s.offset = wrappingProduct(params.origin + iac + 1, params.step);
    s.count = ibc - iac - 1;
    // The leading weight is the scale less the truncated part before the start, so it
    // rounds up; the trailing weight truncates, so it rounds down.
    s.leadAlpha = scale - truncToInt32((e.ac - static_cast<double>(iac)) * scaleReal);
    s.leadColor = scale - truncToInt32((e.a - static_cast<double>(ia)) * scaleReal);
    s.trailAlpha = truncToInt32((e.bc - static_cast<double>(ibc)) * scaleReal);
    s.trailColor = truncToInt32((e.b - static_cast<double>(ib)) * scaleReal);
    s.total = (ib - ia - 1) * scale + s.leadColor + s.trailColor;
    return s;
}

// Leading and trailing pixel are the same source pixel: keep it once, as the
// leading pixel with the weights of both ends. The total already equals
// leadColor + trailColor - scale for such a span, so the mean stays a mean.
WideSpan mergeSharedPixel(WideSpan s, std::int64_t scale) {
    if (s.count != -1) return s;
    s.count = 0;
    s.leadColor += s.trailColor - scale;
    s.leadAlpha += s.trailAlpha - scale;
    s.trailColor = 0;
    s.trailAlpha = 0;
    return s;
}

// Stores the low 32 bits of each value: for a span that fits, the value itself.
AxisSpan narrow(const WideSpan& s) {
    return {low32(s.offset),     low32(s.count),      low32(s.leadAlpha), low32(s.leadColor),
            low32(s.trailAlpha), low32(s.trailColor), low32(s.total)};
}

// pixel * step in 32 bits? Beyond 2^31 in either factor no non-zero product fits,
// and the test keeps the 64-bit product itself from overflowing.
bool offsetFits(std::int64_t pixel, std::int32_t step) {
    if (step == 0) return true;
    return fitsInt32(pixel) && fitsInt32(pixel * step);
}

// A span fits the kernel when every value it stores and every byte offset the kernel
// forms from it is a 32-bit value, its weights lie in [0, 2 * scale], its total is at
// least 1, and it reads no pixel outside [0, extent) of the source rectangle.
bool spanFits(const WideSpan& raw, const AxisParams& params, std::int64_t extent) {
    if (!raw.endsInRange) return false;
    if (raw.count < -1 || !fitsInt32(raw.count) || !fitsInt32(raw.total) || raw.total < 1) return false;
    // Leading pixel, first whole pixel and trailing pixel, in bytes from the buffer.
    const std::int64_t origin = params.origin;
    if (!offsetFits(origin + raw.lead, params.step) || !offsetFits(origin + raw.lead + 1, params.step) ||
        !offsetFits(origin + raw.trail, params.step))
        return false;
    const std::int64_t scale = params.scale;
    const WideSpan s = mergeSharedPixel(raw, scale);
    for (std::int64_t w : {s.leadAlpha, s.leadColor, s.trailAlpha, s.trailColor})
        if (w < 0 || w > 2 * scale) return false;
    // Pixels read: the leading one when its alpha weight is not 0, the whole ones, the
    // trailing one when its alpha weight is not 0 (the start is not negative).
    if (s.trail > extent) return false;
    if (s.leadAlpha != 0 && s.lead >= extent) return false;
    if (s.trailAlpha != 0 && s.trail >= extent) return false;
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

AxisSpan makeEdgeSpan(const AxisParams& params, std::int32_t index) { return narrow(wideSpan(params, index, true)); }

AxisSpan makeInnerSpan(const AxisParams& params, std::int32_t index) {
    return narrow(wideSpan(params, index, false));
}

bool axisSpansFit(const ReduceJob& job, bool horizontal) {
    const AxisParams params = makeAxisParams(job, horizontal);
    // Every total lies within 2 of ratio * scale: the ratio alone bounds the totals
    // of the inner spans. Below 4 the weights of a span could not add up to a mean.
    if (!(params.ratio * params.scale >= 4.0) || !(params.ratio <= maxAxisRatio)) return false;
    const std::int32_t first = horizontal ? job.columnBegin : job.rowBegin;
    const std::int32_t end = horizontal ? job.columnEnd : job.rowEnd;
    if (first >= end) return false;
    const std::int32_t last = end - 1;
    const std::int64_t extent = horizontal ? job.swidth : job.sheight;
    // The span ends grow with the index (IEEE arithmetic is monotonic), so the spans
    // next to the two edges bound every inner one: its pixels lie between theirs,
    // and a trailing pixel at the extent has no more weight than theirs there.
    if (!spanFits(wideSpan(params, first, true), params, extent) ||
        !spanFits(wideSpan(params, last, true), params, extent))
        return false;
    if (last - first >= 2) {
        if (!spanFits(wideSpan(params, first + 1, false), params, extent) ||
            !spanFits(wideSpan(params, last - 1, false), params, extent))
            return false;
    }
    return true;
}

void buildAxisSpans(const ReduceJob& job, AxisSpan* table, bool horizontal) {
    const AxisParams params = makeAxisParams(job, horizontal);
    const std::int32_t first = horizontal ? job.columnBegin : job.rowBegin;
    const std::int32_t last = (horizontal ? job.columnEnd : job.rowEnd) - 1;
    const auto stored = [&](std::int32_t index, bool edge) {
        return narrow(mergeSharedPixel(wideSpan(params, index, edge), params.scale));
    };
    table[0] = stored(first, true);
    if (last == first) return;
    for (std::int32_t index = first + 1; index < last; ++index) table[index - first] = stored(index, false);
    table[last - first] = stored(last, true);
}
