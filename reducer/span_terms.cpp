// span_terms.cpp - what the plan reads off the span tables: column terms, their links, shifts, heaviest spans, runs, phases.
//
// Pure functions of the spans, each once per call: the plan (kernel.cpp) makes its
// column terms and chooses its quotients from them.
#include <algorithm>
#include <cstdint>

#include "reducer/kernel_plan.h"

// A span that reads nothing may lie past the source's last column: its positions
// are moved onto the line's last one, an empty run there.
// Written in place: a term built apart and copied in was read back in wide loads
// from narrow stores, which the processor cannot forward.
void setColumnTerm(ColumnTerm& c, const AxisSpan& X, std::int32_t sourceLeft, std::int32_t lineColumns) {
    c.whole = X.offset / 4 - sourceLeft;
    c.end = c.whole + X.count;
    const bool lead = X.leadAlpha != 0, trail = X.trailAlpha != 0;
    if (!lead && !trail && X.count == 0) c.whole = c.end = std::min(c.whole, lineColumns);
    c.lead = lead ? c.whole - 1 : c.whole;
    c.trail = trail ? c.end + 1 : c.end;
    for (int ch = 0; ch < 8; ++ch) {
        // At most 2 * axisScale: 16 bits hold it.
        c.leadWeights[ch] = static_cast<std::uint16_t>(lead ? (ch >= 6 ? X.leadAlpha : X.leadColor) : 0);
        c.trailWeights[ch] = static_cast<std::uint16_t>(trail ? (ch >= 6 ? X.trailAlpha : X.trailColor) : 0);
    }
    c.total = weight(X.total);
    c.reciprocal[0] = c.reciprocal[1] = columnReciprocal(c.total);
    c.follows = false;
}

// Every weight a call multiplies by along an axis, the whole pixel's and every total.
std::uint32_t commonShift(const AxisSpan* spans, std::int32_t count) {
    std::uint32_t bits = axisScale;
    for (std::int32_t i = 0; i < count; ++i) {
        const AxisSpan& s = spans[i];
        bits |= weight(s.total);
        if (s.leadAlpha != 0) bits |= weight(s.leadAlpha) | weight(s.leadColor);
        if (s.trailAlpha != 0) bits |= weight(s.trailAlpha) | weight(s.trailColor);
    }
    std::uint32_t shift = 0;
    while ((bits >> shift & 1u) == 0) ++shift;
    return shift;
}

std::uint64_t heaviestSpan(const AxisSpan* spans, std::int32_t count) {
    std::uint64_t heaviest = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const AxisSpan& s = spans[i];
        const std::uint64_t whole = std::uint64_t{axisScale} * weight(std::max(s.count, 0));
        const std::uint64_t color =
            whole + (s.leadAlpha != 0 ? weight(s.leadColor) : 0) + (s.trailAlpha != 0 ? weight(s.trailColor) : 0);
        const std::uint64_t alpha = whole + weight(s.leadAlpha) + weight(s.trailAlpha);
        heaviest = std::max(heaviest, std::max(color, alpha));
    }
    return heaviest;
}

void linkColumnTerms(ColumnTerm* terms, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        ColumnTerm& c = terms[i];
        const ColumnTerm* before = i > 0 ? &terms[i - 1] : nullptr;
        if (before == nullptr) {
            c.follows = false;
        } else if (c.lead == c.whole && before->end == before->trail) {
            // Neither reads the pixel between them: the columns meet on a pixel boundary.
            c.follows = c.whole == before->end;
        } else {
            c.follows = c.lead < c.whole && before->end < before->trail && c.lead == before->end;
            for (int ch = 0; ch < 8 && c.follows; ++ch)
                c.follows = std::uint32_t{c.leadWeights[ch]} + before->trailWeights[ch] == axisScale;
        }
    }
}

PlainRun plainRun(const AxisSpan& s, std::ptrdiff_t step) {
    PlainRun r = {s.offset, s.count, true};
    if (s.leadAlpha != 0) {
        if (weight(s.leadColor) != axisScale || weight(s.leadAlpha) != axisScale) r.plain = false;
        r.start -= step;
        r.count += 1;
    }
    if (s.trailAlpha != 0) r.plain = false;
    if (r.count < 1 || std::uint64_t{weight(s.total)} != std::uint64_t{axisScale} * weight(r.count)) r.plain = false;
    return r;
}

ColumnRun findColumnRun(const SpanTables& t) {
    ColumnRun best = {0, 0, 0, 0};
    ColumnRun current = best;
    for (std::int32_t i = 0; i < t.columnCount; ++i) {
        const PlainRun c = plainRun(t.columns[i], 4);
        if (!c.plain) {
            current.end = current.begin = i + 1;
            continue;
        }
        const bool continues = current.end == i && current.end > current.begin && c.count == current.across &&
                               c.start == current.start + std::ptrdiff_t{4} * c.count * (i - current.begin);
        if (!continues) current = {i, i, c.count, c.start};
        current.end = i + 1;
        if (current.end - current.begin > best.end - best.begin) best = current;
    }
    return best;
}

// The source columns that columns [from, to) read, as a range of line columns.
LineRange readRange(const ColumnTerm* terms, std::int32_t from, std::int32_t to) {
    LineRange r = {0, 0};
    bool any = false;
    for (std::int32_t i = from; i < to; ++i) {
        const ColumnTerm& c = terms[i];
        if (c.lead == c.trail) continue;
        r.begin = any ? std::min(r.begin, c.lead) : c.lead;
        r.end = any ? std::max(r.end, c.trail) : c.trail;
        any = true;
    }
    return r;
}

namespace {

// The weights of the pixels a span reads, in order.
struct SpanWeights {
    std::int32_t length;
    std::uint32_t weights[maxPhaseWindow];
};

// False where the span weighs colour and alpha apart (an edge's clamp), reads more than
// maxPhaseWindow pixels, or its weights do not add up to its total.
bool spanWeights(const AxisSpan& s, SpanWeights& w) {
    if (s.leadAlpha != s.leadColor || s.trailAlpha != s.trailColor || s.count < 0) return false;
    const std::int64_t length = std::int64_t{s.leadAlpha != 0} + s.count + std::int64_t{s.trailAlpha != 0};
    if (length < 1 || length > maxPhaseWindow) return false;
    w.length = 0;
    if (s.leadAlpha != 0) w.weights[w.length++] = weight(s.leadColor);
    for (std::int32_t k = 0; k < s.count; ++k) w.weights[w.length++] = axisScale;
    if (s.trailAlpha != 0) w.weights[w.length++] = weight(s.trailColor);
    std::uint32_t sum = 0;
    for (std::int32_t m = 0; m < w.length; ++m) sum += w.weights[m];
    return sum == weight(s.total);
}

bool sameWeights(const AxisSpan& a, const AxisSpan& b) {
    return a.count == b.count && a.leadAlpha == b.leadAlpha && a.leadColor == b.leadColor &&
           a.trailAlpha == b.trailAlpha && a.trailColor == b.trailColor && a.total == b.total;
}

std::uint32_t greatestCommonDivisor(std::uint32_t a, std::uint32_t b) {
    while (b != 0) {
        const std::uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

}  // namespace

AxisPhases findAxisPhases(const AxisSpan* spans, std::int32_t count, std::ptrdiff_t step) {
    AxisPhases phases = {};
    // The inner spans, [first, first + inner); at least two periods of them, so that the
    // advance is seen.
    const std::int32_t first = 1, inner = count - 2;
    std::int32_t period = 0;
    std::ptrdiff_t advance = 0;
    for (std::int32_t p = 1; p <= maxPhasePeriod && 2 * p <= inner && period == 0; ++p) {
        advance = firstRead(spans[first + p], step) - firstRead(spans[first], step);
        bool repeats = true;
        for (std::int32_t i = first; i + p < first + inner && repeats; ++i)
            repeats = sameWeights(spans[i], spans[i + p]) &&
                      firstRead(spans[i + p], step) - firstRead(spans[i], step) == advance;
        if (repeats) period = p;
    }
    if (period == 0) return phases;
    SpanWeights w[maxPhasePeriod];
    std::uint32_t factor = 0;
    for (std::int32_t k = 0; k < period; ++k) {
        if (!spanWeights(spans[first + k], w[k]) || spans[first + k].total != spans[first].total) return phases;
        for (std::int32_t m = 0; m < w[k].length; ++m) factor = greatestCommonDivisor(factor, w[k].weights[m]);
    }
    phases.period = period;
    phases.advance = advance;
    phases.total = weight(spans[first].total) / factor;
    for (std::int32_t k = 0; k < period; ++k) {
        phases.start[k] = firstRead(spans[first + k], step) - firstRead(spans[first], step);
        phases.length[k] = w[k].length;
        for (std::int32_t m = 0; m < w[k].length; ++m)
            phases.weights[k][m] = static_cast<std::uint16_t>(w[k].weights[m] / factor);
    }
    phases.begin = first;
    phases.end = first + inner / period * period;
    return phases;
}

// Fixed phases where both axes repeat with one (findAxisPhases) and the product of
// their reduced totals keeps every footprint's sum within a 16-bit lane (255 * 257 =
// 65535) with an exact 16-bit divider of it: the phase rows then take those columns,
// except where their rows are blocks of whole pixels, which have faster paths.
//
// Why the quotient is the walk's: the walk divides the sum S of a footprint at full
// weights by the product T of the two full totals, in integers (the other paths match
// it by their proofs). With every column weight and the column total divided by gx, and
// every row weight and the row total by gy, the reduced sum is S / (gx * gy) and the
// reduced product T / (gx * gy), both exact, so floor(S' / T') = floor(S / T); and
// makeShortDivider's divider gives floor(S' / T') for every S' up to 255 * T'.
PhasePlan planPhases(const SpanTables& t, const ColumnTerm* terms, const RowFunctions& f, std::ptrdiff_t pitch) {
    PhasePlan none = {};
    const AxisPhases across = findAxisPhases(t.columns, t.columnCount, 4);
    const AxisPhases down = findAxisPhases(t.rows, t.rowCount, pitch);
    if (across.begin == across.end || down.begin == down.end) return none;
    PhasePlan p = {};
    const std::uint64_t divisor = std::uint64_t{across.total} * down.total;
    if (divisor > maxBytesPerShortLane || !makeShortDivider(static_cast<std::uint32_t>(divisor), p.divider))
        return none;
    PhaseColumns& c = p.columns;
    c.period = across.period;
    c.advance = static_cast<std::int32_t>(across.advance / 4);
    for (std::int32_t k = 0; k < c.period; ++k) {
        c.start[k] = static_cast<std::int32_t>(across.start[k] / 4);
        c.length[k] = across.length[k];
        c.reach = std::max(c.reach, c.start[k] + c.length[k]);
        for (std::int32_t m = 0; m < across.length[k]; ++m)
            std::fill(c.weights[k] + 4 * m, c.weights[k] + 4 * m + 4, across.weights[k][m]);
        // Spans go left to right: none starts before the period's first.
        if (c.start[k] < 0) return none;
    }
    if (c.advance < 1) return none;
    p.rows = down;
    // Windows of at most two pixels (1.5, 1.25) take two columns a multiply where the set
    // has such a body for the period.
    const bool narrow = std::all_of(c.length, c.length + c.period, [](std::int32_t n) { return n <= 2; });
    p.narrow = narrow && f.narrowPhases[c.period] != nullptr;
    p.body = p.narrow ? f.narrowPhases[c.period] : f.phases[c.period] != nullptr ? f.phases[c.period] : f.phases[0];
    p.begin = across.begin;
    p.end = across.end;
    p.periods = (across.end - across.begin) / across.period;
    p.start = firstRead(t.columns[across.begin], 4);
    p.before = readRange(terms, 0, p.begin);
    p.after = readRange(terms, p.end, t.columnCount);
    return p;
}
