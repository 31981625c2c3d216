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
// the row functions for whole blocks take those columns straight from the source,
// in 16-bit sums where a block's pixels fit their lanes and in 32-bit sums past that.
// kernel_plan.h says why all of it matches the walk byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "reducer/kernel_plan.h"

namespace {

// How a call divides its weighed sums, one way for every row.
enum class Quotients {
    reciprocals,      // 32-bit sums times exact double reciprocals
    floats,           // 32-bit sums, shifted right by shiftX + shiftY, times float reciprocals
    wideReciprocals,  // 64-bit sums, every one below maxReciprocalSum, times double reciprocals
    wideIntegers,     // 64-bit sums divided in integers
};

// What a destination row does, decided once per call: the row loop only runs it.
enum class RowKind : std::uint8_t {
    weighed,  // every column through the line
    blocks,   // the run's columns straight from the source as blocks of whole pixels, the rest weighed
    // The same, blocks past what a 16-bit lane sums, in 32-bit sums. Against the weighed
    // passes they replace, as a multiple of the read-once sum in the benchmark's runs of
    // record before and after (not interleaved in one process), AVX2 8192²: factor 20 1.57
    // -> 1.24, 32 1.39 -> 1.21, 512 1.23 -> 1.15; SSE2 32 1.77 -> 1.60; 1024² AVX2 32 2.01
    // -> 1.57.
    blocks32,
    halves,  // the same, the blocks 2x2 pixels taken in bytes
    // The columns of a fixed phase by its weights, straight from the source; the rest
    // weighed. Time as a multiple of factor 2's in the same run, before and after (two
    // runs each, interleaved, minimum of 7), AVX2: 8192² ratio 1.5 6.8 -> 1.9, 1.25 8.2-9.3
    // -> 2.4-2.5, 1.75 4.9-5.0 -> 2.2; 1024² 1.5 11.2-12.1 -> 3.8-4.0, 1.25 13.8-15.0 ->
    // 4.7-5.2, 1.75 8.2-9.0 -> 4.2-4.6. SSE2: 8192² 1.5 7.8-8.5 -> 2.3, 1024² 9.6-10.0 -> 3.2.
    phases,
};

struct RowStep {
    RowKind kind;
    // The bodies picked for the row: the weighed pass's for its whole rows, and the
    // blocks' in 16-bit sums.
    WeighRowsFunction weigh;
    Blocks16Function blocks16;
    // The weighed pass: whole rows summed ahead of the last few, and whether they pass
    // what a 16-bit line holds (of the last chunk, for a tall span).
    std::int32_t ahead;
    bool deep;
    // A span of more than tallChunkRows whole rows, weighed in chunks of that many: the
    // rows ahead, the deep line and the body of every chunk but the last.
    bool tall;
    std::int32_t chunkAhead;
    bool chunkDeep;
    WeighRowsFunction chunkWeigh;
    // Blocks: bytes from the buffer to the first block's top-left pixel, the rows of the
    // blocks and those of them summed ahead, and the divider of a block's pixels.
    std::ptrdiff_t blockStart;
    std::int32_t blockRows;
    std::int32_t blockAhead;
    ShortDivider divider;
    // Blocks in 32-bit sums: whether the rows ahead pass what the 16-bit line holds, and
    // the reciprocal of their pixels, columnReciprocal(across) * raisedRowReciprocal(blockRows).
    bool blockDeep;
    double blockReciprocal;
    // The row's part of each quotient: raisedRowReciprocal of its total (reciprocals and
    // wideReciprocals), raisedRowFloatReciprocal of it shifted right by shiftY (floats).
    double reciprocal;
    float floatReciprocal;
    // The row's source rows and weights where it takes the columns of a fixed phase.
    PhaseRows phaseRows;
};

// Everything the loop over destination rows needs, made once per call.
struct Plan {
    const ReduceJob* job;
    SpanTables t;
    InstructionSet set;             // of the row functions
    const RowFunctions* functions;  // of that set
    Quotients quotients;
    std::int32_t exactRun;  // whole columns whose sum a 32-bit difference holds, with 64-bit sums
    std::uint32_t shiftX, shiftY;
    RowStep* steps;          // one per destination row
    ColumnRun run;           // columns taken as whole blocks (empty when none)
    LineRange full;          // line columns read by all columns
    LineRange beforeRun;     // by the columns before the run
    LineRange afterRun;      // and after it
    ColumnTerm* terms;       // one per destination column
    std::uint16_t* partial;  // 16-bit line: whole rows summed ahead of the weighed pass
    std::uint32_t* deep;     // 32-bit line: the partial line's sums of a span past its rows
    // 32-bit line of running totals, set to 0 once, so that every position a column
    // reads holds a defined value, even one no row writes (the empty run of a column
    // that reads nothing). A row's totals start from whatever their first position
    // holds: only differences are read.
    std::uint32_t* line;
    // 64-bit sums of the destination columns, four each, where a tall span adds its chunks.
    std::uint64_t* sums;
    // Fixed phases, where the call takes them.
    PhasePlan phases;
};

// Whole rows of a span of count whole rows that are summed ahead of the weighed pass:
// all but the last few, which are weighed with the span's ends.
std::int32_t rowsAhead(std::int32_t count) { return count - std::min(count, maxRowsAtOnce); }

// The rows of a span, or of a chunk of a tall one, as the vertical pass weighs them:
// count whole rows from first on (at the line's first column), the leading row above
// them and the trailing one below where their alpha weights are not 0, and the bodies
// the plan picked for that count.
struct WeighedRows {
    const std::uint8_t* first;
    std::int32_t count;
    std::int32_t ahead;  // rowsAhead(count)
    bool deep;           // ahead passes what the 16-bit line holds
    WeighRowsFunction weigh;
    std::uint32_t leadColor, leadAlpha, trailColor, trailAlpha;
};

// The vertical pass of rows over line columns r.
void weighRowsIntoLine(const Plan& plan, const WeighedRows& rows, LineRange r) {
    const std::ptrdiff_t p = plan.job->srcImage.pitch;
    const std::int32_t pixels = r.end - r.begin;
    if (pixels <= 0) return;
    std::uint16_t* partial = plan.partial + 4 * std::ptrdiff_t{r.begin};
    std::uint32_t* deep = plan.deep + 4 * std::ptrdiff_t{r.begin};
    std::uint32_t* line = plan.line + 4 * std::ptrdiff_t{r.begin};
    const std::int32_t ahead = rows.ahead;
    sumRowsAhead(*plan.functions, rows.first, p, ahead, rows.deep, partial, deep, pixels);
    SourceRows source;
    source.lead = rows.leadAlpha != 0 ? rows.first - p : nullptr;
    source.whole = rows.first + p * ahead;
    source.trail = rows.trailAlpha != 0 ? rows.first + p * rows.count : nullptr;
    source.pitch = p;
    source.wholeRows = rows.count - ahead;
    source.leadColor = rows.leadColor;
    source.leadAlpha = rows.leadAlpha;
    source.trailColor = rows.trailColor;
    source.trailAlpha = rows.trailAlpha;
    source.ahead = p * std::max(1, rows.count - ahead + (rows.leadAlpha != 0 ? 1 : 0));
    rows.weigh(source, ahead > 0 && !rows.deep ? partial : nullptr, line, pixels);
    if (rows.deep) addDeepTotals(deep, line, pixels);
}

// A tall span in chunks of tallChunkRows whole rows, the first with the leading row and
// the last with the trailing one: each chunk's column sums stay within the line's 32
// bits, and the 64-bit sums of the destination columns [from, to) add them up; then
// they are divided.
void tallWeighedColumns(const Plan& plan, std::int32_t j, LineRange r, std::int32_t from, std::int32_t to,
                        std::uint8_t* out) {
    const AxisSpan& Y = plan.t.rows[j];
    const RowStep& step = plan.steps[j];
    const std::ptrdiff_t p = plan.job->srcImage.pitch;
    const std::uint8_t* first =
        plan.job->srcImage.buffer + (std::ptrdiff_t{Y.offset} + 4 * (std::ptrdiff_t{plan.job->sleft} + r.begin));
    std::uint64_t* sums = plan.sums + 4 * std::ptrdiff_t{from};
    std::fill(sums, sums + 4 * std::ptrdiff_t{to - from}, std::uint64_t{0});
    for (std::int32_t k = 0; k < Y.count; k += tallChunkRows) {
        const bool last = Y.count - k <= tallChunkRows;
        WeighedRows chunk;
        chunk.first = first + p * k;
        chunk.count = last ? Y.count - k : tallChunkRows;
        chunk.ahead = last ? step.ahead : step.chunkAhead;
        chunk.deep = last ? step.deep : step.chunkDeep;
        chunk.weigh = last ? step.weigh : step.chunkWeigh;
        chunk.leadColor = k == 0 ? weight(Y.leadColor) : 0;
        chunk.leadAlpha = k == 0 ? weight(Y.leadAlpha) : 0;
        chunk.trailColor = last ? weight(Y.trailColor) : 0;
        chunk.trailAlpha = last ? weight(Y.trailAlpha) : 0;
        weighRowsIntoLine(plan, chunk, r);
        addColumnSumsWide(plan.line, plan.terms + from, to - from, plan.exactRun, sums);
    }
    divideColumnSumsWide(sums, plan.terms + from, to - from, weight(Y.total), step.reciprocal, out + 4 * from);
}

// The vertical pass of table row j over line columns r, then the horizontal pass of
// destination columns [from, to).
void weighedColumns(const Plan& plan, std::int32_t j, LineRange r, std::int32_t from, std::int32_t to,
                    std::uint8_t* out) {
    if (from >= to) return;
    const AxisSpan& Y = plan.t.rows[j];
    const RowStep& step = plan.steps[j];
    if (step.tall) {
        tallWeighedColumns(plan, j, r, from, to, out);
        return;
    }
    WeighedRows rows;
    rows.first =
        plan.job->srcImage.buffer + (std::ptrdiff_t{Y.offset} + 4 * (std::ptrdiff_t{plan.job->sleft} + r.begin));
    rows.count = Y.count;
    rows.ahead = step.ahead;
    rows.deep = step.deep;
    rows.weigh = step.weigh;
    rows.leadColor = weight(Y.leadColor);
    rows.leadAlpha = weight(Y.leadAlpha);
    rows.trailColor = weight(Y.trailColor);
    rows.trailAlpha = weight(Y.trailAlpha);
    weighRowsIntoLine(plan, rows, r);
    const ColumnTerm* terms = plan.terms + from;
    std::uint8_t* to4 = out + 4 * from;
    switch (plan.quotients) {
        case Quotients::reciprocals:
            plan.functions->gatherColumns(plan.line, terms, to - from, step.reciprocal, to4);
            break;
        case Quotients::floats:
            plan.functions->gatherColumnsFloat(plan.line, terms, to - from, plan.shiftX + plan.shiftY,
                                               step.floatReciprocal, to4);
            break;
        case Quotients::wideReciprocals:
        case Quotients::wideIntegers:
            gatherColumnsWide(plan.line, terms, to - from, weight(Y.total), step.reciprocal, plan.exactRun, to4);
            break;
    }
}

// The run's columns of table row j, whose span is a block of whole rows: straight
// from the source. A block of up to maxRowsInRegisters rows goes to the row functions
// at once, which sum its rows in registers; a taller block has the rows before its
// last few summed into the partial line first.
void wholeColumns(const Plan& plan, std::int32_t j, std::uint8_t* out) {
    const RowStep& step = plan.steps[j];
    const ColumnRun& run = plan.run;
    const std::uint8_t* top = plan.job->srcImage.buffer + step.blockStart;
    const std::ptrdiff_t p = plan.job->srcImage.pitch;
    const std::int32_t columns = run.end - run.begin;
    std::uint8_t* to = out + 4 * std::ptrdiff_t{run.begin};
    if (step.kind == RowKind::halves) {
        plan.functions->halves(top, p, columns, to);
        return;
    }
    const std::int32_t pixels = run.across * columns;
    const std::int32_t ahead = step.blockAhead;
    // As the weighed pass sums its rows ahead: in 32-bit sums past what the 16-bit line
    // holds, through the deep line; in 16-bit sums within it (blockRows * across <=
    // maxBytesPerShortLane).
    const bool deep = step.kind == RowKind::blocks32 && step.blockDeep;
    sumRowsAhead(*plan.functions, top, p, ahead, deep, plan.partial, plan.deep, pixels);
    BlockRows blocks;
    blocks.top = top + p * ahead;
    blocks.pitch = p;
    blocks.rows = step.blockRows - ahead;
    blocks.partial = ahead > 0 && !deep ? plan.partial : nullptr;
    blocks.deep = deep ? plan.deep : nullptr;
    blocks.across = run.across;
    blocks.columns = columns;
    if (step.kind == RowKind::blocks32) plan.functions->wholeBlocks32(blocks, step.blockReciprocal, to);
    else
        step.blocks16(blocks, step.divider, to);
}

const RowFunctions& rowFunctionsFor(InstructionSet set) {
#if BOXREDUCE_AVX2
    if (set >= InstructionSet::avx2) return avx2RowFunctions();
#endif
#if BOXREDUCE_SSE2
    if (set >= InstructionSet::sse2) return sse2RowFunctions();
#else
    (void)set;
#endif
    return scalarRowFunctions();
}

// A body for blocks in 16-bit sums, and what it was picked for.
struct BlocksBody {
    Blocks16Function function;
    InstructionSet set;
    std::int32_t across;  // 0: any width
    std::int32_t rows;    // 0: any count
    std::int32_t count;   // the rows of the blocks it was picked for
};

// Set's body of its own for blocks across pixels wide of `rows` rows, else of that
// width and any count, else its strips of any width (in the plain set, any width at all).
BlocksBody blocksBodyOf(InstructionSet set, std::int32_t across, std::int32_t rows) {
    const RowFunctions& f = rowFunctionsFor(set);
    if (across <= maxBodyWidth) {
        if (rows <= maxRowsAtOnce && f.wholeBlocks16[across][rows] != nullptr)
            return {f.wholeBlocks16[across][rows], set, across, rows, rows};
        if (f.wholeBlocks16[across][0] != nullptr) return {f.wholeBlocks16[across][0], set, across, 0, rows};
    }
    // The SIMD strips take blocks up to stripPixels across; the plain function any.
    if (across > stripPixels) set = InstructionSet::scalar;
    return {rowFunctionsFor(set).wholeBlocks16[0][0], set, 0, 0, rows};
}

// The body a call of that set takes for such blocks. AVX2 has no body of width 3: the
// SSE2 one, straight from the rows, beat AVX2's strips of any width from memory (8192²
// factor 3: 1.86x -> 1.46x read-once) and lost in the cache (1024²: 3.11x -> 3.73x).
// The source past the caches decides: the calls that shrink big images are the ones
// whose time is felt.
BlocksBody pickBlocksBody(InstructionSet set, std::int32_t across, std::int32_t rows) {
    if (set == InstructionSet::avx2 && across == 3) set = InstructionSet::sse2;
    return blocksBodyOf(set, across, rows);
}

// What table row j does, with the call's quotients and the bodies it runs; written in
// place, as the column terms are. Notes in path the kinds of rows and the first blocks'
// body. blocks is the body picked last, picked again only for another count of rows: a
// call's blocks have one or two counts, and a pick per row cost the smallest calls 7%.
void setRowStep(const Plan& plan, std::int32_t j, KernelPath& path, BlocksBody& blocks) {
    const AxisSpan& Y = plan.t.rows[j];
    RowStep& step = plan.steps[j];
    step.kind = RowKind::weighed;
    step.tall = Y.count > tallChunkRows;
    // The last chunk of a tall span holds the rows after its whole chunks.
    const std::int32_t lastRows = step.tall ? Y.count - (Y.count - 1) / tallChunkRows * tallChunkRows : Y.count;
    step.ahead = rowsAhead(lastRows);
    step.deep = weight(step.ahead) > maxBytesPerShortLane;
    step.weigh = plan.functions->weighRows[lastRows - step.ahead];
    step.chunkAhead = rowsAhead(tallChunkRows);
    step.chunkDeep = weight(step.chunkAhead) > maxBytesPerShortLane;
    step.chunkWeigh = plan.functions->weighRows[tallChunkRows - step.chunkAhead];
    step.blocks16 = nullptr;
    step.blockStart = 0;
    step.blockRows = step.blockAhead = 0;
    step.divider = {0, 0};
    step.blockDeep = false;
    step.blockReciprocal = 0.0;
    // Blocks where the span is whole rows and the run's columns are whole pixels: in
    // 16-bit sums where their lanes hold them, else in 32-bit sums where those do.
    const PlainRun down = plainRun(Y, plan.job->srcImage.pitch);
    const std::uint64_t pixels = std::uint64_t{weight(down.count)} * weight(plan.run.across);
    if (plan.run.end > plan.run.begin && down.plain && pixels <= maxNarrowDivisor) {
        step.blockStart = down.start + plan.run.start;
        step.blockRows = down.count;
        step.blockAhead = down.count > maxRowsInRegisters ? rowsAhead(down.count) : 0;
        if (makeShortDivider(static_cast<std::uint32_t>(pixels), step.divider)) {
            step.kind = down.count == 2 && plan.run.across == 2 ? RowKind::halves : RowKind::blocks;
            const std::int32_t rows = step.blockRows - step.blockAhead;
            if (blocks.function == nullptr || blocks.count != rows)
                blocks = pickBlocksBody(plan.set, plan.run.across, rows);
            step.blocks16 = blocks.function;
            if (step.kind == RowKind::blocks && !path.wholeRows) {
                path.blocksSet = blocks.set;
                path.blocksBodyAcross = blocks.across;
                path.blocksBodyRows = blocks.rows;
            }
        } else {
            step.kind = RowKind::blocks32;
            // The row functions add the block's last rows onto the partial line in 16-bit
            // lanes, so the deep line takes the rows ahead wherever all the block's rows
            // pass what a lane holds, not only where the rows ahead alone do.
            step.blockDeep = weight(step.blockRows) > maxBytesPerShortLane;
            step.blockReciprocal =
                columnReciprocal(weight(plan.run.across)) * raisedRowReciprocal(weight(down.count));
        }
    }
    step.phaseRows = PhaseRows{};
    const AxisPhases& phases = plan.phases.rows;
    if (step.kind == RowKind::weighed && j >= phases.begin && j < phases.end) {
        const std::int32_t k = (j - phases.begin) % phases.period;
        step.kind = RowKind::phases;
        step.phaseRows.first =
            plan.job->srcImage.buffer + (firstRead(Y, plan.job->srcImage.pitch) + plan.phases.start);
        step.phaseRows.pitch = plan.job->srcImage.pitch;
        step.phaseRows.count = phases.length[k];
        std::copy(phases.weights[k], phases.weights[k] + maxPhaseWindow, step.phaseRows.weights);
    }
    const std::uint32_t total = weight(Y.total);
    step.reciprocal = plan.quotients == Quotients::wideIntegers ? 0.0 : raisedRowReciprocal(total);
    step.floatReciprocal = plan.quotients == Quotients::floats ? raisedRowFloatReciprocal(total >> plan.shiftY) : 0;
    path.wholeRows = path.wholeRows || (step.kind != RowKind::weighed && step.kind != RowKind::phases);
    path.phaseRows = path.phaseRows || step.kind == RowKind::phases;
    path.halves = path.halves || step.kind == RowKind::halves;
    path.blocks32 = path.blocks32 || step.kind == RowKind::blocks32;
    path.deepRows = path.deepRows || step.deep || (step.tall && step.chunkDeep);
    path.tallRows = path.tallRows || step.tall;
    path.blocksAhead = path.blocksAhead || step.blockAhead > 0;
    path.deepBlocks = path.deepBlocks || step.blockDeep;
}

void writeDestinationRows(const Plan& plan) {
    const std::int32_t columns = plan.t.columnCount;
    for (std::int32_t j = 0; j < plan.t.rowCount; ++j) {
        std::uint8_t* out = destinationRow(*plan.job, j);
        const RowStep& step = plan.steps[j];
        if (step.kind == RowKind::weighed) {
            weighedColumns(plan, j, plan.full, 0, columns, out);
        } else if (step.kind == RowKind::phases) {
            const PhasePlan& phases = plan.phases;
            phases.body(step.phaseRows, phases.columns, phases.periods, phases.divider,
                        out + 4 * std::ptrdiff_t{phases.begin});
            weighedColumns(plan, j, phases.before, 0, phases.begin, out);
            weighedColumns(plan, j, phases.after, phases.end, columns, out);
        } else {
            wholeColumns(plan, j, out);
            weighedColumns(plan, j, plan.beforeRun, 0, plan.run.begin, out);
            weighedColumns(plan, j, plan.afterRun, plan.run.end, columns, out);
        }
    }
}

// The parts of the call's one allocation, in this order, each aligned to 16 bytes:
// the column and row tables, the column terms, the row steps, the 16-bit line, the
// deep line, the line of running totals (one column more: the total after the last
// column) and the 64-bit sums of the destination columns.
struct StorageLayout {
    std::uint64_t terms, steps, partial, deep, line, sums, bytes;
};

std::uint64_t alignedUp(std::uint64_t bytes) { return (bytes + 15) / 16 * 16; }

StorageLayout storageLayout(std::int32_t columns, std::int32_t rows, std::int32_t lineColumns) {
    StorageLayout s;
    const std::uint64_t spans = std::uint64_t{weight(columns)} + weight(rows);
    s.terms = alignedUp(spans * sizeof(AxisSpan));
    if (lineColumns == 0) {
        s.steps = s.partial = s.deep = s.line = s.sums = s.bytes = s.terms;
        return s;
    }
    const std::uint64_t entries = std::uint64_t{weight(lineColumns)} * 4;
    s.steps = alignedUp(s.terms + std::uint64_t{weight(columns)} * sizeof(ColumnTerm));
    s.partial = alignedUp(s.steps + std::uint64_t{weight(rows)} * sizeof(RowStep));
    s.deep = alignedUp(s.partial + entries * sizeof(std::uint16_t));
    s.line = alignedUp(s.deep + entries * sizeof(std::uint32_t));
    s.sums = alignedUp(s.line + (entries + 4) * sizeof(std::uint32_t));
    s.bytes = s.sums + std::uint64_t{weight(columns)} * 4 * sizeof(std::uint64_t);
    return s;
}

// The call's one block, freed on every path.
struct FreeStorage {
    void operator()(void* block) const { ::operator delete(block, std::nothrow); }
};
using Storage = std::unique_ptr<void, FreeStorage>;

// A block of `bytes` (0: none could hold it), or null. Sized in bytes after
// kernelStorageBytes's bound, since an array new checks its length itself and throws
// past PTRDIFF_MAX bytes even in its nothrow form.
Storage allocate(std::size_t bytes) { return Storage(bytes == 0 ? nullptr : ::operator new(bytes, std::nothrow)); }

// The span tables of a call, at the start of its storage; every table weighs a whole
// pixel axisScale along either axis.
SpanTables buildSpanTables(const ReduceJob& job, void* storage) {
    auto* spans = static_cast<AxisSpan*>(storage);
    SpanTables t;
    t.columns = spans;
    t.columnCount = job.columnEnd - job.columnBegin;
    t.rows = spans + t.columnCount;
    t.rowCount = job.rowEnd - job.rowBegin;
    buildAxisSpans(job, spans, true);
    buildAxisSpans(job, spans + t.columnCount, false);
    return t;
}

// A call's plan and the path it takes.
struct PlannedCall {
    Plan plan;
    KernelPath path;
};

// Plans the passes of a call over its storage (kernelStorageBytes with lines as wide as
// the source): the span tables, the quotients, the column terms, the run of blocks and
// every destination row's step and bodies, from the row functions of set.
PlannedCall makePlan(const ReduceJob& job, KernelChoice choice, InstructionSet set, void* storage) {
    PlannedCall call;
    Plan& plan = call.plan;
    KernelPath& path = call.path;
    auto* base = static_cast<std::uint8_t*>(storage);
    const SpanTables t = buildSpanTables(job, storage);
    const std::int32_t columns = t.columnCount;
    const bool wide = choice == KernelChoice::wideSums || needsWideSums(t);
    const std::uint64_t heaviestRow = heaviestSpan(t.rows, t.rowCount);
    const StorageLayout layout = storageLayout(columns, t.rowCount, job.swidth);
    plan.job = &job;
    plan.t = t;
    plan.set = set;
    plan.functions = &rowFunctionsFor(set);
    plan.terms = reinterpret_cast<ColumnTerm*>(base + layout.terms);
    plan.steps = reinterpret_cast<RowStep*>(base + layout.steps);
    plan.partial = reinterpret_cast<std::uint16_t*>(base + layout.partial);
    plan.deep = reinterpret_cast<std::uint32_t*>(base + layout.deep);
    plan.line = reinterpret_cast<std::uint32_t*>(base + layout.line);
    plan.sums = reinterpret_cast<std::uint64_t*>(base + layout.sums);
    std::fill(plan.line, plan.line + 4 * (std::ptrdiff_t{job.swidth} + 1), 0u);
    // Quotients in floats where every sum, its common powers of two shifted out, stays
    // within maxFloatSum: 255 times the heaviest column's weights times the heaviest
    // row's bounds them (and keeps them below 2^32).
    plan.shiftX = commonShift(t.columns, columns);
    plan.shiftY = commonShift(t.rows, t.rowCount);
    const std::uint64_t heaviestColumn = heaviestSpan(t.columns, columns);
    // Saturated where it would pass 64 bits (spans of 2^31 each way).
    const std::uint64_t heaviestSum = heaviestRow != 0 && heaviestColumn > UINT64_MAX / 255 / heaviestRow
                                          ? UINT64_MAX
                                          : 255 * heaviestColumn * heaviestRow;
    if (!wide)
        plan.quotients = heaviestSum <= 0xffffffffu && heaviestSum >> (plan.shiftX + plan.shiftY) <= maxFloatSum
                             ? Quotients::floats
                             : Quotients::reciprocals;
    else
        // The integer division reciprocals spare made 4096^2 -> 4096x15.9 (sums past 2^32)
        // take 2.2 times as long as 4096^2 -> 4096x16.
        plan.quotients = heaviestSum < maxReciprocalSum ? Quotients::wideReciprocals : Quotients::wideIntegers;
    // A column of a line holds at most 255 times the heaviest row's weights.
    plan.exactRun = static_cast<std::int32_t>(
        std::min<std::uint64_t>(0xffffffffu / std::max<std::uint64_t>(1, 255 * heaviestRow), INT32_MAX));
    for (std::int32_t i = 0; i < columns; ++i) {
        ColumnTerm& c = plan.terms[i];
        setColumnTerm(c, t.columns[i], job.sleft, job.swidth);
        const float reciprocal =
            plan.quotients == Quotients::floats ? columnFloatReciprocal(c.total >> plan.shiftX) : 0.0f;
        std::fill(c.floatReciprocal, c.floatReciprocal + 4, reciprocal);
    }
    linkColumnTerms(plan.terms, columns);
    plan.run = choice == KernelChoice::automatic ? findColumnRun(t) : ColumnRun{0, 0, 0, 0};
    plan.full = readRange(plan.terms, 0, columns);
    plan.beforeRun = readRange(plan.terms, 0, plan.run.begin);
    plan.afterRun = readRange(plan.terms, plan.run.end, columns);
    path.wideSums = wide;
    path.exactRun = plan.exactRun;
    path.floatQuotients = plan.quotients == Quotients::floats;
    path.wideReciprocals = plan.quotients == Quotients::wideReciprocals;
    path.wholeColumns = plan.run.end - plan.run.begin;
    path.across = plan.run.across;
    path.rowSet = set;
    plan.phases = choice == KernelChoice::automatic ? planPhases(t, plan.terms, *plan.functions, job.srcImage.pitch)
                                                    : PhasePlan{};
    BlocksBody blocks = {nullptr, set, 0, 0, 0};
    for (std::int32_t j = 0; j < t.rowCount; ++j) setRowStep(plan, j, path, blocks);
    if (path.phaseRows) {
        path.phaseColumns = plan.phases.end - plan.phases.begin;
        path.phasePeriodAcross = plan.phases.columns.period;
        path.phasePeriodDown = plan.phases.rows.period;
        path.phaseNarrow = plan.phases.narrow;
    }
    return call;
}

}  // namespace

std::size_t kernelStorageBytes(std::int32_t columns, std::int32_t rows, std::int32_t lineColumns) {
    if (columns <= 0 || rows <= 0 || lineColumns < 0) return 0;
    // In 64 bits, whatever the width of size_t: every count is below 2^31.
    const std::uint64_t bytes = storageLayout(columns, rows, lineColumns).bytes;
    if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX) || bytes > SIZE_MAX) return 0;
    return static_cast<std::size_t>(bytes);
}

BOXREDUCE_REALIGN_STACK bool reduceAreaWith(const ReduceJob& job, KernelChoice choice, InstructionSet ceiling,
                                            KernelPath* path) {
    const std::int32_t columns = job.columnEnd - job.columnBegin;
    const std::int32_t destinationRows = job.rowEnd - job.rowBegin;
    if (columns <= 0 || destinationRows <= 0) return true;  // no area: nothing to write
    // The per-pixel walk needs the tables alone. It takes the calls the passes cannot:
    // pixels read after others are written.
    bool walk = choice == KernelChoice::reference || sharesPixels(job);
    Storage storage;
    if (!walk) storage = allocate(kernelStorageBytes(columns, destinationRows, job.swidth));
    // No block for the lines (none could hold them, or it was refused): the walk draws
    // with the tables alone.
    if (!storage) {
        walk = true;
        storage = allocate(kernelStorageBytes(columns, destinationRows, 0));
    }
    if (!storage) return false;  // not even the tables: nothing written
    KernelPath chosen;
    if (walk) {
        const SpanTables t = buildSpanTables(job, storage.get());
        chosen.walked = true;
        chosen.wideSums = needsWideSums(t);
        walkFootprints(job, t);
    } else {
        const PlannedCall call = makePlan(job, choice, std::min(ceiling, bestInstructionSet()), storage.get());
        writeDestinationRows(call.plan);
        chosen = call.path;
    }
    if (path != nullptr) *path = chosen;
    return true;
}

BOXREDUCE_REALIGN_STACK bool reduceArea(const ReduceJob& job) {
    return reduceAreaWith(job, KernelChoice::automatic);
}

BOXREDUCE_REALIGN_STACK bool reduceAreaReference(const ReduceJob& job) {
    return reduceAreaWith(job, KernelChoice::reference);
}
