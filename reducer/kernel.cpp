// kernel.cpp - area-averaging kernel: plans a call and runs one loop over its destination rows.
//
// Every destination pixel is the sum of its footprint's source pixels, each times
// the product of a column weight and a row weight, divided by the product of the two
// span totals (reference_walk.cpp states it pixel by pixel). Here a call is planned
// once (its one allocation, the span tables, the column terms, the row functions of
// the instruction set) and then each destination row is written in two passes: the
// vertical pass adds the source rows of the row's span into a line of per-source-
// column sums, whole rows in 16-bit lanes and the leading and trailing rows by their
// weights; the horizontal pass gathers each destination pixel's columns from the line
// and divides. Where a row's span and a run of columns are blocks of whole pixels,
// the row functions for whole blocks take those columns straight from the source.
// kernel_plan.h says why all of it matches the walk byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "reducer/kernel_plan.h"

namespace {

std::uint32_t weight(std::int32_t spanWeight) { return static_cast<std::uint32_t>(spanWeight); }

// A span whose every pixel read weighs a whole pixel, as a run: a leading pixel of
// full weight is simply the first of the run. plain is false for any other span.
struct PlainRun {
    std::ptrdiff_t start;  // bytes from the buffer (or a row's pixel 0) to the first pixel
    std::int32_t count;
    bool plain;
};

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

// The longest stretch of columns that are blocks of the same number of whole pixels,
// each right after the one before: taken from the source by the whole-block functions.
struct ColumnRun {
    std::int32_t begin;  // destination columns [begin, end)
    std::int32_t end;
    std::int32_t across;
    std::ptrdiff_t start;  // bytes from a row's pixel 0 to the first pixel of column begin
};

ColumnRun findColumnRun(const SpanTables& t) {
    ColumnRun best = {0, 0, 0, 0};
    ColumnRun current = best;
    for (std::int32_t i = 0; i < t.columnCount; ++i) {
        const PlainRun c = plainRun(t.columns[i], 4);
        if (!c.plain || static_cast<std::uint32_t>(c.count) > maxBytesPerShortLane) {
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
struct LineRange {
    std::int32_t begin;
    std::int32_t end;
};

// A span that reads nothing may lie past the source's last column: its positions
// are moved onto the line's last one, an empty run there.
ColumnTerm columnTerm(const AxisSpan& X, std::int32_t sourceLeft, std::int32_t lineColumns) {
    ColumnTerm c;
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
    return c;
}

// The exponent of the largest power of two that divides every weight a call
// multiplies by along an axis, the whole pixel's and every total among them.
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

// The largest sum of the weights of the pixels a span reads, colour or alpha.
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

// The source columns that columns [from, to) read: the positions of the running
// totals they weigh run from begin to end. A column that reads nothing weighs none.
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

// Whole rows the 16-bit partial line may take before the last ones are weighed:
// together with maxRowsAtOnce more they stay within 16 bits.
constexpr std::int32_t maxWholeRows = 256;

// Everything the loop over destination rows needs, made once per call.
struct Plan {
    const ReduceJob* job;
    SpanTables t;
    const RowFunctions* rows;
    bool wide;              // horizontal sums in 64 bits
    std::int32_t exactRun;  // whole columns whose sum a 32-bit difference holds, with wide
    bool floats;            // quotients in floats, the sums shifted right by shiftX + shiftY
    std::uint32_t shiftX, shiftY;
    ColumnRun run;           // columns taken as whole blocks (empty when none)
    LineRange full;          // line columns read by all columns
    LineRange beforeRun;     // by the columns before the run
    LineRange afterRun;      // and after it
    ColumnTerm* terms;       // one per destination column
    std::uint16_t* partial;  // 16-bit line: whole rows summed ahead of the weighed pass
    // 32-bit line of running totals, set to 0 once, so that every position a column
    // reads holds a defined value, even one no row writes (the empty run of a column
    // that reads nothing). A row's totals start from whatever their first position
    // holds: only differences are read.
    std::uint32_t* line;
    bool streamed;  // the halves' output goes past the cache
};

// The vertical pass of table row j over line columns r, then the horizontal pass of
// destination columns [from, to).
void weighedColumns(const Plan& plan, std::int32_t j, LineRange r, std::int32_t from, std::int32_t to,
                    std::uint8_t* out) {
    if (from >= to) return;
    const AxisSpan& Y = plan.t.rows[j];
    const ReduceJob& job = *plan.job;
    const std::ptrdiff_t p = job.srcImage.pitch;
    const std::int32_t pixels = r.end - r.begin;
    if (pixels > 0) {
        const std::uint8_t* first =
            job.srcImage.buffer + (std::ptrdiff_t{Y.offset} + 4 * (std::ptrdiff_t{job.sleft} + r.begin));
        std::uint16_t* partial = plan.partial + 4 * std::ptrdiff_t{r.begin};
        // Whole rows beyond the last few go into the partial line, maxRowsAtOnce a time.
        const std::int32_t ahead = Y.count > maxRowsAtOnce ? Y.count - (Y.count - 1) % maxRowsAtOnce - 1 : 0;
        for (std::int32_t k = 0; k < ahead; k += maxRowsAtOnce)
            (k == 0 ? plan.rows->storeRows16 : plan.rows->addRows16)(first + p * k, p, maxRowsAtOnce, partial,
                                                                     pixels);
        SourceRows rows;
        rows.lead = Y.leadAlpha != 0 ? first - p : nullptr;
        rows.whole = first + p * ahead;
        rows.trail = Y.trailAlpha != 0 ? first + p * Y.count : nullptr;
        rows.pitch = p;
        rows.wholeRows = Y.count - ahead;
        rows.leadColor = weight(Y.leadColor);
        rows.leadAlpha = weight(Y.leadAlpha);
        rows.trailColor = weight(Y.trailColor);
        rows.trailAlpha = weight(Y.trailAlpha);
        rows.ahead = p * std::max(1, Y.count - ahead + (Y.leadAlpha != 0 ? 1 : 0));
        plan.rows->weighRows(rows, ahead > 0 ? partial : nullptr, plan.line + 4 * std::ptrdiff_t{r.begin}, pixels);
    }
    if (plan.wide)
        gatherColumnsWide(plan.line, plan.terms + from, to - from, weight(Y.total), plan.exactRun, out + 4 * from);
    else if (plan.floats)
        plan.rows->gatherColumnsFloat(plan.line, plan.terms + from, to - from, plan.shiftX + plan.shiftY,
                                      raisedRowFloatReciprocal(weight(Y.total) >> plan.shiftY), out + 4 * from);
    else
        plan.rows->gatherColumns(plan.line, plan.terms + from, to - from, raisedRowReciprocal(weight(Y.total)),
                                 out + 4 * from);
}

// The run's columns of table row j when its span is a block of `down` whole rows from
// `top`: straight from the source, the rows before the last few summed into the
// partial line first.
void wholeColumns(const Plan& plan, const std::uint8_t* top, std::int32_t down, const ShortDivider& d,
                  std::uint8_t* out) {
    const ColumnRun& run = plan.run;
    const std::ptrdiff_t p = plan.job->srcImage.pitch;
    const std::int32_t columns = run.end - run.begin;
    std::uint8_t* to = out + 4 * std::ptrdiff_t{run.begin};
    if (down == 2 && run.across == 2) {
        plan.rows->halves(top, p, columns, to, plan.streamed);
        return;
    }
    const std::int32_t pixels = run.across * columns;
    const std::int32_t ahead = down - (down - 1) % maxRowsAtOnce - 1;
    for (std::int32_t k = 0; k < ahead; k += maxRowsAtOnce)
        (k == 0 ? plan.rows->storeRows16 : plan.rows->addRows16)(top + p * k, p, maxRowsAtOnce, plan.partial,
                                                                 pixels);
    plan.rows->wholeBlocks16(top + p * ahead, p, down - ahead, ahead > 0 ? plan.partial : nullptr, run.across,
                             columns, d, to);
}

void writeRows(const Plan& plan) {
    const ReduceJob& job = *plan.job;
    const std::ptrdiff_t p = job.srcImage.pitch;
    const std::int32_t columns = plan.t.columnCount;
    for (std::int32_t j = 0; j < plan.t.rowCount; ++j) {
        std::uint8_t* out = destinationRow(job, j);
        const PlainRun down = plainRun(plan.t.rows[j], p);
        ShortDivider d;
        if (plan.run.end > plan.run.begin && down.plain &&
            std::uint64_t{weight(down.count)} * weight(plan.run.across) <= maxBytesPerShortLane &&
            makeShortDivider(weight(down.count) * weight(plan.run.across), d)) {
            const std::uint8_t* top = job.srcImage.buffer + (down.start + plan.run.start);
            wholeColumns(plan, top, down.count, d, out);
            weighedColumns(plan, j, plan.beforeRun, 0, plan.run.begin, out);
            weighedColumns(plan, j, plan.afterRun, plan.run.end, columns, out);
        } else {
            weighedColumns(plan, j, plan.full, 0, columns, out);
        }
    }
    plan.rows->finishStores();
}

// True when the bytes the call reads and the bytes it writes overlap.
bool sharesMemory(const ReduceJob& job) {
    const auto span = [](const LayerImage& image, std::int32_t left, std::int32_t top, std::int32_t width,
                         std::int32_t height, std::uintptr_t& lo, std::uintptr_t& hi) {
        const std::ptrdiff_t firstRow = std::ptrdiff_t{top} * image.pitch;
        const std::ptrdiff_t lastRow = (std::ptrdiff_t{top} + height - 1) * image.pitch;
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(image.buffer);
        lo = base + static_cast<std::uintptr_t>(std::min(firstRow, lastRow) + std::ptrdiff_t{4} * left);
        hi = base + static_cast<std::uintptr_t>(std::max(firstRow, lastRow) +
                                                std::ptrdiff_t{4} * (std::ptrdiff_t{left} + width));
    };
    std::uintptr_t readLo, readHi, writeLo, writeHi;
    span(job.srcImage, job.sleft, job.stop, job.swidth, job.sheight, readLo, readHi);
    span(job.dstImage, job.ileft + job.columnBegin, job.itop + job.rowBegin, job.columnEnd - job.columnBegin,
         job.rowEnd - job.rowBegin, writeLo, writeHi);
    return readLo < writeHi && writeLo < readHi;
}

// True when the lines hold every row span exactly, as the 64-bit horizontal sums need
// (32-bit sums agree with the walk modulo 2^32 either way): at most maxWholeRows whole
// rows, and 255 times the weights of a column's rows (heaviestRow) below 2^32.
bool linesHoldRows(const SpanTables& t, bool wide, std::uint64_t heaviestRow) {
    for (std::int32_t j = 0; j < t.rowCount; ++j)
        if (t.rows[j].count > maxWholeRows) return false;
    return !wide || 255 * heaviestRow <= 0xffffffffu;
}

// The parts of the call's one allocation, in this order, each aligned to 16 bytes:
// the column and row tables, the column terms, the 16-bit line and the 32-bit line
// (one column more: the running total after the last column).
struct StorageLayout {
    std::uint64_t terms, partial, line, bytes;
};

std::uint64_t alignedUp(std::uint64_t bytes) { return (bytes + 15) / 16 * 16; }

StorageLayout storageLayout(std::int32_t columns, std::int32_t rows, std::int32_t lineColumns) {
    StorageLayout s;
    const std::uint64_t spans = std::uint64_t{weight(columns)} + weight(rows);
    s.terms = alignedUp(spans * sizeof(AxisSpan));
    if (lineColumns == 0) {
        s.partial = s.line = s.bytes = s.terms;
        return s;
    }
    s.partial = alignedUp(s.terms + std::uint64_t{weight(columns)} * sizeof(ColumnTerm));
    s.line = alignedUp(s.partial + std::uint64_t{weight(lineColumns)} * 4 * sizeof(std::uint16_t));
    s.bytes = s.line + (std::uint64_t{weight(lineColumns)} + 1) * 4 * sizeof(std::uint32_t);
    return s;
}

const RowFunctions& rowFunctionsFor(InstructionSet ceiling) {
#if BOXREDUCE_AVX2
    if (ceiling >= InstructionSet::avx2) return avx2RowFunctions();
#endif
#if BOXREDUCE_SSE2
    if (ceiling >= InstructionSet::sse2) return sse2RowFunctions();
#else
    (void)ceiling;
#endif
    return scalarRowFunctions();
}

}  // namespace

void linkColumnTerms(ColumnTerm* terms, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        ColumnTerm& c = terms[i];
        const ColumnTerm* before = i > 0 ? &terms[i - 1] : nullptr;
        c.follows = before != nullptr && c.lead < c.whole && before->end < before->trail && c.lead == before->end;
        for (int ch = 0; ch < 8 && c.follows; ++ch)
            c.follows = std::uint32_t{c.leadWeights[ch]} + before->trailWeights[ch] == axisScale;
    }
}

bool needsWideSums(const SpanTables& t) {
    std::uint64_t widestColumn = 0, widestRow = 0;
    for (std::int32_t i = 0; i < t.columnCount; ++i)
        widestColumn = std::max<std::uint64_t>(widestColumn, weight(t.columns[i].total));
    for (std::int32_t j = 0; j < t.rowCount; ++j)
        widestRow = std::max<std::uint64_t>(widestRow, weight(t.rows[j].total));
    return widestColumn * widestRow > maxNarrowDivisor;
}

std::uint8_t* destinationRow(const ReduceJob& job, std::int32_t row) {
    const std::ptrdiff_t y = std::ptrdiff_t{job.itop} + job.rowBegin + row;
    const std::ptrdiff_t x = std::ptrdiff_t{job.ileft} + job.columnBegin;
    return job.dstImage.buffer + y * job.dstImage.pitch + x * 4;
}

std::size_t kernelStorageBytes(std::int32_t columns, std::int32_t rows, std::int32_t lineColumns) {
    if (columns <= 0 || rows <= 0 || lineColumns < 0) return 0;
    // In 64 bits, whatever the width of size_t: every count is below 2^31.
    const std::uint64_t bytes = storageLayout(columns, rows, lineColumns).bytes;
    if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX) || bytes > SIZE_MAX) return 0;
    return static_cast<std::size_t>(bytes);
}

BOXREDUCE_REALIGN_STACK bool reduceAreaWith(const ReduceJob& job, KernelChoice choice, InstructionSet ceiling) {
    const std::int32_t columns = job.columnEnd - job.columnBegin;
    const std::int32_t rows = job.rowEnd - job.rowBegin;
    if (columns <= 0 || rows <= 0) return true;  // no area: nothing to write
    // The per-pixel walk needs the tables alone; so does a call whose lines no size
    // could hold.
    bool walk = choice == KernelChoice::reference || sharesMemory(job);
    std::size_t bytes = walk ? 0 : kernelStorageBytes(columns, rows, job.swidth);
    if (bytes == 0) {
        walk = true;
        bytes = kernelStorageBytes(columns, rows, 0);
    }
    if (bytes == 0) return false;  // no block could hold the tables: nothing written
    // The call's one allocation. Sized in bytes after the bound above, since an array
    // new checks its length itself and throws past PTRDIFF_MAX bytes even in its
    // nothrow form.
    struct FreeStorage {
        void operator()(void* block) const { ::operator delete(block, std::nothrow); }
    };
    const std::unique_ptr<void, FreeStorage> storage(::operator new(bytes, std::nothrow));
    if (!storage) return false;  // nothing written
    auto* base = static_cast<std::uint8_t*>(storage.get());
    auto* spans = reinterpret_cast<AxisSpan*>(base);
    SpanTables t;
    t.columns = spans;
    t.columnCount = columns;
    t.rows = spans + columns;
    t.rowCount = rows;
    t.sx = buildAxisSpans(job, spans, true);
    t.sy = buildAxisSpans(job, spans + columns, false);

    Plan plan;
    plan.wide = choice == KernelChoice::wideSums || needsWideSums(t);
    const std::uint64_t heaviestRow = heaviestSpan(t.rows, rows);
    // The row functions weigh whole pixels by axisScale, which every table has.
    if (walk || t.sx != axisScale || t.sy != axisScale || !linesHoldRows(t, plan.wide, heaviestRow)) {
        walkFootprints(job, t);
        return true;
    }
    const StorageLayout layout = storageLayout(columns, rows, job.swidth);
    plan.job = &job;
    plan.t = t;
    plan.rows = &rowFunctionsFor(std::min(ceiling, bestInstructionSet()));
    plan.terms = reinterpret_cast<ColumnTerm*>(base + layout.terms);
    plan.partial = reinterpret_cast<std::uint16_t*>(base + layout.partial);
    plan.line = reinterpret_cast<std::uint32_t*>(base + layout.line);
    std::fill(plan.line, plan.line + 4 * (std::ptrdiff_t{job.swidth} + 1), 0u);
    // Quotients in floats where every sum, its common powers of two shifted out, stays
    // within maxFloatSum: 255 times the heaviest column's weights times the heaviest
    // row's bounds them (and keeps them below 2^32).
    plan.shiftX = commonShift(t.columns, columns);
    plan.shiftY = commonShift(t.rows, rows);
    const std::uint64_t heaviestSum = 255 * heaviestSpan(t.columns, columns) * heaviestRow;
    plan.floats =
        !plan.wide && heaviestSum <= 0xffffffffu && heaviestSum >> (plan.shiftX + plan.shiftY) <= maxFloatSum;
    // A column of a line holds at most 255 times the heaviest row's weights.
    plan.exactRun = static_cast<std::int32_t>(
        std::min<std::uint64_t>(0xffffffffu / std::max<std::uint64_t>(1, 255 * heaviestRow), INT32_MAX));
    for (std::int32_t i = 0; i < columns; ++i) {
        ColumnTerm& c = plan.terms[i];
        c = columnTerm(t.columns[i], job.sleft, job.swidth);
        const float reciprocal = plan.floats ? columnFloatReciprocal(c.total >> plan.shiftX) : 0.0f;
        std::fill(c.floatReciprocal, c.floatReciprocal + 4, reciprocal);
    }
    linkColumnTerms(plan.terms, columns);
    plan.run = choice == KernelChoice::automatic ? findColumnRun(t) : ColumnRun{0, 0, 0, 0};
    plan.full = readRange(plan.terms, 0, columns);
    plan.beforeRun = readRange(plan.terms, 0, plan.run.begin);
    plan.afterRun = readRange(plan.terms, plan.run.end, columns);
    // Destinations of at least 8 MiB are written past the cache: they would only push
    // the source out of it, and such a write needs no read of the line first.
    plan.streamed = std::uint64_t{weight(columns)} * weight(rows) * 4 >= (std::uint64_t{8} << 20);
    writeRows(plan);
    return true;
}

BOXREDUCE_REALIGN_STACK bool reduceArea(const ReduceJob& job) {
    return reduceAreaWith(job, KernelChoice::automatic);
}

BOXREDUCE_REALIGN_STACK bool reduceAreaReference(const ReduceJob& job) {
    return reduceAreaWith(job, KernelChoice::reference);
}
