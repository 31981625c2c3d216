// thresholds.cpp - the table of the kernel's thresholds and the reductions on both sides of each.
//
// A span that covers n whole source pixels from a pixel boundary on weighs its first
// pixel as a leading one of full weight and holds n - 1 whole ones: the geometries
// below count with that.
#include "tests/reducer/thresholds.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace thresholds {
namespace {

constexpr std::uint64_t maxShortLaneSum = 0xffffu;
constexpr std::uint64_t maxNarrowSum = 0xffffffffu;

// The whole source, w x h pixels, onto columns x rows destination pixels at the origin.
Geometry reduction(std::int64_t w, std::int64_t h, std::int32_t columns, std::int32_t rows, std::int64_t quantity) {
    return {static_cast<std::int32_t>(w),
            static_cast<std::int32_t>(h),
            0.0,
            0.0,
            double(columns),
            double(rows),
            columns,
            rows,
            quantity};
}

// Blocks of across x down whole pixels, columns x rows of them.
Geometry blocks(std::int64_t across, std::int64_t down, std::int32_t columns, std::int32_t rows) {
    return reduction(across * columns, down * rows, columns, rows, across * down);
}

// The pairs (a + offset, b) and (a, b + offset) with both factors positive: a step
// along each axis of the product a * b; the pair itself once.
std::vector<std::pair<std::int64_t, std::int64_t>> alongEachAxis(std::int64_t a, std::int64_t b,
                                                                 std::int32_t offset) {
    if (offset == 0) return {{a, b}};
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    if (a + offset >= 1) pairs.push_back({a + offset, b});
    if (b + offset >= 1) pairs.push_back({a, b + offset});
    return pairs;
}

// ---- blocks of whole pixels in 16-bit lanes --------------------------------

std::vector<Geometry> shortBlockPixels(std::int64_t value, std::int32_t offset) {
    // The product on its own along either axis, and as near a square as it factors.
    std::int64_t side = static_cast<std::int64_t>(std::sqrt(static_cast<double>(value)));
    std::vector<Geometry> out;
    for (const auto& base : {std::pair<std::int64_t, std::int64_t>{1, value}, {value, 1}, {side, value / side}})
        for (const auto& [across, down] : alongEachAxis(base.first, base.second, offset))
            out.push_back(blocks(across, down, 2, 2));
    return out;
}

bool shortBlockPath(const KernelPath& p, KernelChoice choice, std::int64_t pixels) {
    if (choice != KernelChoice::automatic) return true;
    // Some divisors a lane holds have no exact 16-bit divider: their blocks go in 32 bits.
    ShortDivider divider;
    const bool short16 = 255 * std::uint64_t(pixels) <= maxShortLaneSum &&
                         makeShortDivider(static_cast<std::uint32_t>(pixels), divider);
    return p.wholeRows && p.blocks32 == !short16;
}

// ---- whole rows of a weighed span summed ahead -----------------------------

std::vector<Geometry> weighedRowsAhead(std::int64_t value, std::int32_t offset) {
    // ahead = the span's whole rows less the last maxRowsAtOnce; n rows from a pixel
    // boundary hold n - 1 whole ones. Three columns into two: every column weighed.
    const std::int64_t ahead = value + offset;
    const std::int64_t n = ahead + maxRowsAtOnce + 1;
    Geometry plain = reduction(3, 2 * n, 2, 2, ahead);
    // Half a destination row down: where n is odd, the middle row's span has a leading
    // and a trailing row of half weight around its n - 1 whole ones.
    Geometry shifted = reduction(3, 2 * n, 2, 3, ahead);
    shifted.dtop = 0.5;
    shifted.dheight = 2.0;
    return {plain, shifted};
}

bool weighedRowsAheadPath(const KernelPath& p, KernelChoice, std::int64_t ahead) {
    return !p.walked && p.deepRows == (255 * std::uint64_t(ahead) > maxShortLaneSum);
}

// ---- the rows of blocks in 32-bit sums, summed ahead -----------------------

std::vector<Geometry> longBlockRows(std::int64_t value, std::int32_t offset) {
    const std::int64_t down = value + offset;
    std::vector<Geometry> out;
    for (const std::int64_t across : {1, 2, 5, 258}) {
        Geometry g = blocks(across, down, 2, 1);
        g.quantity = down;
        out.push_back(g);
    }
    return out;
}

bool longBlockRowsPath(const KernelPath& p, KernelChoice choice, std::int64_t down) {
    if (choice != KernelChoice::automatic || !p.blocks32) return true;
    return p.blocksAhead == (down > maxRowsInRegisters) &&
           p.deepBlocks == (255 * std::uint64_t(down) > maxShortLaneSum);
}

// ---- blocks and quotients past 32-bit sums ---------------------------------

std::vector<Geometry> footprintPixels(std::int64_t value, std::int32_t offset) {
    // 16843009 = 257 * 65537: one block of a destination pixel, tall and wide.
    std::vector<Geometry> out;
    const std::int64_t few = 257, many = value / few;
    for (const auto& [across, down] : alongEachAxis(few, many, offset)) out.push_back(blocks(across, down, 1, 1));
    for (const auto& [across, down] : alongEachAxis(many, few, offset)) out.push_back(blocks(across, down, 1, 1));
    return out;
}

bool footprintPixelsPath(const KernelPath& p, KernelChoice choice, std::int64_t pixels) {
    const std::uint64_t heaviestSum = 255 * std::uint64_t(axisScale) * axisScale * std::uint64_t(pixels);
    const bool reciprocals = p.wideReciprocals == (heaviestSum < (std::uint64_t{1} << 48));
    if (choice != KernelChoice::automatic) return p.wideSums && reciprocals;
    return p.wideSums && reciprocals && p.blocks32 == (255 * std::uint64_t(pixels) <= maxNarrowSum);
}

// ---- the product of the span totals ----------------------------------------

std::vector<Geometry> totalsProduct(std::int64_t value, std::int32_t offset) {
    // Columns of 257/256 pixels and rows of 65537/256: totals 257 and 65537, whose
    // product is the value; 256 x 256 destination pixels.
    std::vector<Geometry> out;
    const std::int64_t columnTotal = 257, rowTotal = value / columnTotal;
    for (const auto& [c, r] : alongEachAxis(columnTotal, rowTotal, offset))
        out.push_back(reduction(c, r, 256, 256, c * r));
    return out;
}

bool totalsProductPath(const KernelPath& p, KernelChoice choice, std::int64_t product) {
    return choice != KernelChoice::automatic || p.wideSums == (255 * std::uint64_t(product) > maxNarrowSum);
}

// ---- a run of whole columns in one 32-bit difference ------------------------

constexpr std::int32_t exactRunRows = 257;

// What the plan makes the exact run for spans of exactRunRows whole rows.
std::int64_t exactRunAt257Rows() {
    std::uint8_t pixels[8] = {};
    std::uint8_t out[4] = {};
    ReduceJob job{};
    job.dwidth = 1.0;
    job.dheight = 1.0;
    job.swidth = 2;
    job.sheight = exactRunRows;
    job.srcImage = {pixels, 2, exactRunRows, 0};
    job.dstImage = {out, 1, 1, 4};
    KernelPath path;
    if (!clipJob(job) || !reduceAreaWith(job, KernelChoice::wideSums, InstructionSet::scalar, &path)) return 0;
    return path.exactRun;
}

std::vector<Geometry> exactRun(std::int64_t value, std::int32_t offset) {
    // The leading column of a span from a pixel boundary lies outside its run.
    const std::int64_t run = value + offset;
    Geometry g = reduction(run + 1, exactRunRows, 1, 1, run);
    return {g, reduction(2 * (run + 1), exactRunRows, 2, 1, run)};
}

bool exactRunPath(const KernelPath& p, KernelChoice, std::int64_t) {
    // A column of the line holds at most 255 * 257 rows' weights.
    const std::uint64_t column = 255 * std::uint64_t(axisScale) * exactRunRows;
    return p.exactRun == static_cast<std::int32_t>(maxNarrowSum / column);
}

// ---- quotients in floats -----------------------------------------------------

// Whole columns u pixels wide, rows of v / 8 pixels (v odd): the columns' weights are
// multiples of 2^8, the rows' of 2^5 and no more, so the heaviest sum shifted right
// by 13 is 255 * u * v.
Geometry floatFootprint(std::int64_t u, std::int64_t v) { return reduction(2 * u, v, 2, 8, u * v); }

std::vector<Geometry> floatSums(std::int64_t value, std::int32_t offset) {
    // value = 1028 = 4 * 257: u along its axis, v by odd steps along its own.
    const std::int64_t u = 4, v = value / u;
    std::vector<Geometry> out = {floatFootprint(u, v + 2 * offset)};
    if (offset != 0 && u + offset >= 1) out.push_back(floatFootprint(u + offset, v));
    return out;
}

bool floatSumsPath(const KernelPath& p, KernelChoice choice, std::int64_t uv) {
    return choice != KernelChoice::automatic || p.floatQuotients == (255 * std::uint64_t(uv) <= maxFloatSum);
}

// ---- 2x2 blocks in bytes -------------------------------------------------------

std::vector<Geometry> halvesBlocks(std::int64_t value, std::int32_t offset) {
    std::vector<Geometry> out;
    // Along each axis from 2x2, the pixels of a block are 4 at 2x2 only.
    for (const auto& [across, down] : alongEachAxis(value, value, offset)) out.push_back(blocks(across, down, 9, 2));
    return out;
}

bool halvesPath(const KernelPath& p, KernelChoice choice, std::int64_t pixels) {
    if (choice != KernelChoice::automatic) return true;
    return p.wholeRows && p.halves == (pixels == 4);
}

// ---- columns meeting on a pixel boundary ------------------------------------

std::vector<Geometry> columnBoundary(std::int64_t value, std::int32_t offset) {
    // The destination's left edge offset / 256 of a pixel off the source's: the
    // columns meet on pixel boundaries at 0 and share a pixel otherwise; by 2, 1.5
    // and 2.5.
    std::vector<Geometry> out;
    for (const double ratio : {2.0, 1.5, 2.5}) {
        Geometry g = reduction(30, 3, 13, 2, value + offset);
        g.dleft = 1.0 + static_cast<double>(value + offset) / 256.0;
        g.dwidth = 30.0 / ratio;
        g.dheight = 1.5;
        out.push_back(g);
    }
    return out;
}

// ---- tall spans in chunks ------------------------------------------------------

std::vector<Geometry> tallSpans(std::int64_t value, std::int32_t offset) {
    // Spans of value + offset whole rows (n = that + 1 rows from a pixel boundary), and
    // of one chunk more: weighed three columns into two, half a row off the boundaries,
    // and one column as blocks.
    std::vector<Geometry> out;
    for (const std::int64_t whole : {value + offset, 2 * value + offset}) {
        const std::int64_t n = whole + 1;
        Geometry shifted = reduction(3, 2 * n, 2, 3, whole);
        shifted.dtop = 0.5;
        shifted.dheight = 2.0;
        out.push_back(reduction(3, 2 * n, 2, 2, whole));
        out.push_back(shifted);
        out.push_back(reduction(1, 2 * n, 1, 2, whole));
    }
    return out;
}

bool tallSpansPath(const KernelPath& p, KernelChoice choice, std::int64_t whole) {
    // Blocks take their tall spans whole, through the deep line.
    if (choice == KernelChoice::reference || p.wholeRows) return true;
    return !p.walked && p.tallRows == (whole > tallChunkRows);
}

// ---- the vertical pass's rows at a time ---------------------------------------

std::vector<Geometry> rowsAtOnce(std::int64_t value, std::int32_t offset) {
    // Weighed spans of value + offset whole rows, and of as many rows ahead; blocks of
    // 3 and 30 pixels that many rows tall.
    const std::int64_t k = value + offset;
    return {reduction(3, 2 * (k + 1), 2, 2, k), reduction(3, 2 * (k + value + 1), 2, 2, k), blocks(3, k, 9, 2),
            blocks(30, k, 3, 2)};
}

// ---- blocks summed in registers ------------------------------------------------

std::vector<Geometry> rowsInRegisters(std::int64_t value, std::int32_t offset) {
    const std::int64_t down = value + offset;
    std::vector<Geometry> out;
    for (const std::int64_t across : {2, 3, 5, 30}) {
        Geometry g = blocks(across, down, 9, 2);
        g.quantity = down;
        out.push_back(g);
    }
    return out;
}

bool rowsInRegistersPath(const KernelPath& p, KernelChoice choice, std::int64_t down) {
    if (choice != KernelChoice::automatic || p.halves) return true;
    return p.wholeRows && p.blocksAhead == (down > maxRowsInRegisters);
}

// ---- strips of source pixels ---------------------------------------------------

std::vector<Geometry> strips(std::int64_t value, std::int32_t offset) {
    // A run of value + offset source pixels: blocks 1 and 2 pixels wide; a strip of
    // blocks 5 wide; blocks in 32-bit sums one and two strips wide.
    const std::int64_t pixels = value + offset;
    std::vector<Geometry> out = {blocks(1, 3, static_cast<std::int32_t>(pixels), 1),
                                 blocks(5, 3, static_cast<std::int32_t>(pixels / 5), 1), blocks(pixels, 1, 2, 2),
                                 blocks(2 * pixels, 1, 2, 1)};
    if (pixels % 2 == 0) out.push_back(blocks(2, 3, static_cast<std::int32_t>(pixels / 2), 1));
    for (Geometry& g : out) g.quantity = pixels;
    return out;
}

// ---- widths with bodies of their own -------------------------------------------

std::vector<Geometry> blockWidths(std::int64_t value, std::int32_t offset) {
    // Around the widest width with a body of its own, and the step of 8 columns;
    // the narrow widths come with the halves.
    const std::int64_t across = value + offset;
    std::vector<Geometry> out;
    for (const std::int64_t down : {1, 2, 5}) {
        out.push_back(blocks(across, down, 17, 1));
        out.push_back(blocks(2, down, static_cast<std::int32_t>(across), 1));
        out.push_back(blocks(4, down, static_cast<std::int32_t>(across), 1));
    }
    for (Geometry& g : out) g.quantity = across;
    return out;
}

// ---- fixed phases -----------------------------------------------------------------

// One axis of a phase: ratio q / 8 from a pixel boundary, q odd, whose weights are
// multiples of 32 and no more, so its reduced total is q; or ratio 1 from 1/16 of a pixel
// on (q = 16), weights 16 and 240. span: the source pixels per destination pixel.
struct PhaseAxis {
    std::int64_t total;
    std::int64_t span8;  // ratio * 8
    double offset;
};

PhaseAxis phaseAxis(std::int64_t total) {
    return total == 16 ? PhaseAxis{16, 8, 1.0 / 16} : PhaseAxis{total, total, 0};
}

// 24 x 24 destination pixels (one more each way from an offset) from those two axes.
Geometry phaseGeometry(const PhaseAxis& across, const PhaseAxis& down, std::int64_t quantity) {
    Geometry g = reduction(3 * across.span8, 3 * down.span8, 24, 24, quantity);
    g.dleft = across.offset;
    g.dtop = down.offset;
    g.dstWidth += across.offset != 0 ? 1 : 0;
    g.dstHeight += down.offset != 0 ? 1 : 0;
    return g;
}

std::vector<Geometry> phaseTotals(std::int64_t value, std::int32_t offset) {
    // The reduced totals' products nearest 257 each way that spans of at most 4 pixels
    // make (257 itself is prime, past any such total): 247, 253, 255, 256 and 273, 275,
    // 289 for offsets -3 to +3; and 231, which a lane holds but no 16-bit divider divides
    // exactly. Offsets past those have no products of their own.
    (void)value;
    const std::pair<std::int64_t, std::int64_t> totals[] = {{13, 19}, {11, 23}, {15, 17}, {16, 16},
                                                            {13, 21}, {11, 25}, {17, 17}};
    if (offset < -3 || offset > 3) return {};
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs = {totals[offset + 3]};
    if (offset == -2) pairs.push_back({11, 21});
    std::vector<Geometry> out;
    for (const auto& [a, b] : pairs) {
        out.push_back(phaseGeometry(phaseAxis(a), phaseAxis(b), a * b));
        out.push_back(phaseGeometry(phaseAxis(b), phaseAxis(a), a * b));
    }
    return out;
}

bool phaseTotalsPath(const KernelPath& p, KernelChoice choice, std::int64_t product) {
    if (choice != KernelChoice::automatic) return !p.phaseRows;
    ShortDivider divider;
    const bool phases = product <= std::int64_t{maxBytesPerShortLane} &&
                        makeShortDivider(static_cast<std::uint32_t>(product), divider);
    return p.phaseRows == phases;
}

std::vector<Geometry> phasePeriods(std::int64_t value, std::int32_t offset) {
    // Ratio (2P + 1) / P repeats every P columns: P = 2 to 32 around 8 by factors of 2
    // (other periods are no exact fraction of a double), across and down, the other axis
    // by 1.5; 4P destination pixels.
    const std::int64_t period = offset < 0 ? value >> -offset : value << offset;
    const auto pixels = static_cast<std::int32_t>(4 * period);
    Geometry across = reduction(4 * (2 * period + 1), 3 * pixels / 2, pixels, pixels, period);
    Geometry down = reduction(3 * pixels / 2, 4 * (2 * period + 1), pixels, pixels, period);
    return {across, down};
}

bool phasePeriodsPath(const KernelPath& p, KernelChoice choice, std::int64_t period) {
    if (choice != KernelChoice::automatic) return !p.phaseRows;
    return p.phaseRows == (period <= maxPhasePeriod);
}

std::vector<Geometry> phaseWindows(std::int64_t value, std::int32_t offset) {
    // Ratio w - 1 + 1/8 reads w pixels where a span starts 7/8 or 6/8 into one: w = 2 to 6,
    // across and down, the other axis by 1.5.
    const std::int64_t window = value + offset;
    const PhaseAxis wide = {8 * window - 7, 8 * window - 7, 0}, third = {3, 12, 0};
    return {phaseGeometry(wide, third, window), phaseGeometry(third, wide, window)};
}

bool phaseWindowsPath(const KernelPath& p, KernelChoice choice, std::int64_t window) {
    if (choice != KernelChoice::automatic) return !p.phaseRows;
    return p.phaseRows == (window <= maxPhaseWindow);
}

}  // namespace

std::string geometryText(const Geometry& g) {
    std::ostringstream text;
    text << g.srcWidth << "x" << g.srcHeight << " -> " << g.dwidth << "x" << g.dheight << " at (" << g.dleft << ", "
         << g.dtop << ") into " << g.dstWidth << "x" << g.dstHeight << ", quantity " << g.quantity;
    return text.str();
}

ReduceJob jobOf(const Geometry& g, const LayerImage& source, const LayerImage& destination) {
    ReduceJob job = {};
    job.dleft = g.dleft;
    job.dtop = g.dtop;
    job.dwidth = g.dwidth;
    job.dheight = g.dheight;
    job.swidth = g.srcWidth;
    job.sheight = g.srcHeight;
    job.srcImage = source;
    job.dstImage = destination;
    return job;
}

const std::vector<Threshold>& table() {
    static const std::vector<Threshold> entries = {
        {"blocks in 16-bit lanes", "maxBytesPerShortLane, makeShortDivider", "pixels of a block (across x rows)",
         maxBytesPerShortLane, shortBlockPixels, shortBlockPath},
        {"rows summed ahead of a weighed span in the 16-bit line, else the deep line",
         "maxBytesPerShortLane, maxRowsAtOnce (rowsAhead)", "whole rows ahead of a weighed span",
         maxBytesPerShortLane, weighedRowsAhead, weighedRowsAheadPath},
        {"rows of a block in 32-bit sums summed ahead in the 16-bit line, else the deep line",
         "maxBytesPerShortLane (blockDeep)", "rows of a block", maxBytesPerShortLane, longBlockRows,
         longBlockRowsPath},
        {"blocks in 32-bit sums, else weighed in 64 bits; quotients by double reciprocals, else integers",
         "maxNarrowDivisor, maxReciprocalSum", "pixels of a footprint (across x rows)",
         static_cast<std::int64_t>(maxNarrowDivisor), footprintPixels, footprintPixelsPath},
        {"32-bit footprint sums, else 64-bit", "maxNarrowDivisor (needsWideSums)",
         "column total x row total, in 1/256 pixel each", static_cast<std::int64_t>(maxNarrowDivisor), totalsProduct,
         totalsProductPath},
        {"a run of whole columns in one 32-bit difference, else added one by one",
         "exactRun: (2^32 - 1) / (255 x the heaviest row)", "whole columns of a footprint 257 rows tall",
         exactRunAt257Rows(), exactRun, exactRunPath},
        {"quotients in floats, else double reciprocals", "maxFloatSum",
         "heaviest column x row weights, their common powers of two shifted out (u x v)",
         static_cast<std::int64_t>(maxFloatSum / 255), floatSums, floatSumsPath},
        {"2x2 blocks in bytes (halves)", "setRowStep: 2 rows, 2 across", "pixels across and rows of a block", 2,
         halvesBlocks, halvesPath},
        {"columns linked to the column before", "linkColumnTerms",
         "left edge off a source pixel boundary, in 1/256 pixel", 0, columnBoundary, nullptr},
        {"spans weighed whole, else in chunks", "tallChunkRows", "whole rows of a weighed span", tallChunkRows,
         tallSpans, tallSpansPath},
        {"whole rows a vertical pass adds at once", "maxRowsAtOnce", "whole rows of a span or a block",
         maxRowsAtOnce, rowsAtOnce, nullptr},
        {"blocks summed whole in registers, else rows ahead", "maxRowsInRegisters", "rows of a block",
         maxRowsInRegisters, rowsInRegisters, rowsInRegistersPath},
        {"source pixels of a strip", "stripPixels", "source pixels of a run of blocks", stripPixels, strips,
         nullptr},
        {"widths with bodies of their own, 8 columns a step", "maxBodyWidth (wholeBlocks16's widths)",
         "pixels across a block, columns of a run", maxBodyWidth, blockWidths, nullptr},
        {"fixed phases in 16-bit lanes", "maxBytesPerShortLane, makeShortDivider (planPhases)",
         "reduced column total x reduced row total", maxBytesPerShortLane, phaseTotals, phaseTotalsPath},
        {"fixed phases of a short period", "maxPhasePeriod (findAxisPhases)", "columns or rows a phase repeats over",
         maxPhasePeriod, phasePeriods, phasePeriodsPath},
        {"fixed phases of narrow spans", "maxPhaseWindow (findAxisPhases)", "pixels the widest inner span reads",
         maxPhaseWindow, phaseWindows, phaseWindowsPath},
    };
    return entries;
}

CheapSource::CheapSource(std::int32_t width, std::int32_t height, SourceKind kind, std::uint32_t seed)
    : width_(width), height_(height) {
    const std::int64_t overlapping = std::int64_t{width} + height - 1;
    const std::int64_t pixels = overlapping <= (std::int64_t{1} << 20) ? overlapping : width;
    pitch_ = pixels == overlapping && height > 1 ? 4 : 0;
    const auto bytes = static_cast<std::size_t>(4 * pixels);
    block_.reset(new std::uint8_t[bytes]);
    if (kind == SourceKind::white) {
        std::memset(block_.get(), 255, bytes);
        return;
    }
    std::uint32_t h = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < bytes; ++i) {
        h ^= h << 13;
        h ^= h >> 17;
        h ^= h << 5;
        block_[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(h >> 11);
    }
}

}  // namespace thresholds
