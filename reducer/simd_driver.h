// simd_driver.h - the row functions around a SIMD set's bodies: tails, strips, groups, the table; included in its namespace.
//
// No include guard and no header of its own: each SIMD row file includes this text once,
// inside its unnamed namespace, after its bodies, so each gets its own internally linked
// copy compiled with its own flags (the linker cannot keep an AVX2 copy of a shared
// inline function or template for callers on processors without AVX2). Nothing here may
// use a template of the standard library, for the same reason; a test reads the symbols
// of the AVX2 object to hold the rule.
//
// What the including file defines first, its bodies: each does what its vectors can from
// the start of its row and returns how much it did; the rest goes to the plain twin.
//   vectorAlignment                           alignment of the file's widest vector
//   sumRows16Vectors<Add, Count>(...)         bytes of a 16-bit line (Count 0: any count)
//   weighRowsVectors<Whole>(...)              bytes of a 32-bit line, exactly Whole whole rows
//   gatherVectors(...), gatherFloatVectors(...)  destination columns
//   wholeBlockVectors<Across, Count>(...)     destination columns, blocks Across wide
//   stripSums(...)                            a strip's 16-bit sums down its rows, all its pixels
//   divideStrip<Across>(...)                  every block of a strip's sums, divided
//   widenedSum(...), deepSum(...)             a block's part of a strip's sums, in 32-bit lanes
//   reciprocalVector(r), blockQuotients(...)  a block's four totals times r, as bytes
//   halvesVectors(...)                        destination columns

// The plain twins, which take the tails. A function, not a reference made at start-up:
// nothing then depends on the order in which files are initialised.
const RowFunctions& plain() { return scalarRowFunctions(); }

// ---- vertical sums in 16-bit lanes ----------------------------------------

template <bool Add, std::int32_t Count>
void sumRows16(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t count, std::uint16_t* line,
               std::int32_t pixels) {
    const std::ptrdiff_t bytes = std::ptrdiff_t{4} * pixels;
    const std::ptrdiff_t b = sumRows16Vectors<Add, Count>(row, pitch, count, line, bytes);
    const auto rest = static_cast<std::int32_t>((bytes - b) / 4);
    (Add ? plain().addRows16 : plain().storeRows16)[0](row + b, pitch, count, line + b, rest);
}

// ---- weighted vertical sums in 32-bit lanes -------------------------------

template <std::ptrdiff_t Whole>
void weighRows(const SourceRows& rows, const std::uint16_t* partial, std::uint32_t* line, std::int32_t pixels) {
    const std::ptrdiff_t bytes = std::ptrdiff_t{4} * pixels;
    const std::ptrdiff_t b = weighRowsVectors<Whole>(rows, partial, line, bytes);
    SourceRows rest = rows;
    rest.lead = rows.lead != nullptr ? rows.lead + b : nullptr;
    rest.whole = rows.whole + b;
    rest.trail = rows.trail != nullptr ? rows.trail + b : nullptr;
    plain().weighRows[Whole](rest, partial != nullptr ? partial + b : nullptr, line + b,
                             static_cast<std::int32_t>((bytes - b) / 4));
}

// ---- horizontal gathering and quotients -----------------------------------

void gatherColumns(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns, double rowReciprocal,
                   std::uint8_t* out) {
    const std::int32_t i = gatherVectors(line, terms, columns, rowReciprocal, out);
    plain().gatherColumns(line, terms + i, columns - i, rowReciprocal, out + 4 * i);
}

void gatherColumnsFloat(const std::uint32_t* line, const ColumnTerm* terms, std::int32_t columns,
                        std::uint32_t shift, float rowReciprocal, std::uint8_t* out) {
    const std::int32_t i = gatherFloatVectors(line, terms, columns, shift, rowReciprocal, out);
    plain().gatherColumnsFloat(line, terms + i, columns - i, shift, rowReciprocal, out + 4 * i);
}

// ---- blocks of whole pixels -----------------------------------------------

// The blocks a body has for their width and count of rows (Count 0: any).
template <int Across, std::int32_t Count>
void blocksOfWidth(const BlockRows& blocks, const ShortDivider& d, std::uint8_t* out) {
    // The divider in a local: the stores to `out` could otherwise be its bytes.
    const ShortDivider divider = d;
    const std::int32_t i = wholeBlockVectors<Across, Count>(blocks.top, blocks.pitch, blocks.rows, blocks.partial,
                                                            blocks.columns, divider, out);
    const std::ptrdiff_t done = std::ptrdiff_t{4} * Across * i;
    BlockRows rest = blocks;
    rest.top = blocks.top + done;
    rest.partial = blocks.partial != nullptr ? blocks.partial + done : nullptr;
    rest.columns = blocks.columns - i;
    plain().wholeBlocks16[0][0](rest, divider, out + 4 * i);
}

// Blocks up to stripPixels wide (Across > 0: that width, the loops over a block's
// pixels unrolled), in strips: a strip of whole destination columns takes the sums down
// all the rows of each of its source columns, in registers, into a small 16-bit line in
// the L1 cache; then each block's columns of that line are added up. No line of partial
// sums goes out to the L2 cache and back.
template <int Across>
void blocksInStrips(const BlockRows& blocks, const ShortDivider& divider, std::uint8_t* out) {
    alignas(vectorAlignment) std::uint16_t sums[4 * stripPixels];
    const std::int32_t across = Across > 0 ? Across : blocks.across;
    const std::int32_t columns = blocks.columns;
    const std::int32_t perStrip = stripPixels / across;
    for (std::int32_t first = 0; first < columns; first += perStrip) {
        const std::int32_t n = columns - first < perStrip ? columns - first : perStrip;
        stripSums(blocks.top, blocks.pitch, blocks.rows, blocks.partial, std::ptrdiff_t{4} * across * first,
                  across * n, sums);
        divideStrip<Across>(sums, across, n, divider, out + std::ptrdiff_t{4} * first);
    }
}

// ---- blocks past 16-bit sums ----------------------------------------------
//
// A strip's 16-bit sums down at most maxBytesPerShortLane rows at a time (one source
// column's bytes fill a lane no further), each block's columns of them added up in
// 32-bit lanes into the block's totals, and the four totals of a block divided by the
// exact double reciprocal. A block wider than a strip adds the strips it spans.

// Adds the 16-bit sums of pixels [x, x + pixels) of a group of blocks across pixels
// wide, from sums on, to the totals of their blocks (four per block).
BOXREDUCE_INLINE void addToBlocks(const std::uint16_t* sums, std::int32_t x, std::int32_t pixels,
                                  std::int32_t across, std::uint32_t* totals) {
    const std::int32_t end = x + pixels;
    while (x < end) {
        const std::int32_t block = x / across;
        const std::int32_t blockEnd = (block + 1) * across < end ? (block + 1) * across : end;
        std::uint32_t* total = totals + std::ptrdiff_t{4} * block;
        store16(total, _mm_add_epi32(load16(total), widenedSum(sums, blockEnd - x)));
        sums += std::ptrdiff_t{4} * (blockEnd - x);
        x = blockEnd;
    }
}

// Adds the deep line's sums of pixels [x, x + pixels) of a group of blocks, from deep
// on, to the totals of their blocks.
BOXREDUCE_INLINE void addDeep(const std::uint32_t* deep, std::int32_t x, std::int32_t pixels, std::int32_t across,
                              std::uint32_t* totals) {
    const std::int32_t end = x + pixels;
    while (x < end) {
        const std::int32_t block = x / across;
        const std::int32_t blockEnd = (block + 1) * across < end ? (block + 1) * across : end;
        std::uint32_t* total = totals + std::ptrdiff_t{4} * block;
        store16(total, _mm_add_epi32(load16(total), deepSum(deep, blockEnd - x)));
        deep += std::ptrdiff_t{4} * (blockEnd - x);
        x = blockEnd;
    }
}

void wholeBlocks32(const BlockRows& blocks, double reciprocal, std::uint8_t* out) {
    alignas(vectorAlignment) std::uint16_t sums[4 * stripPixels];
    alignas(vectorAlignment) std::uint32_t totals[4 * stripPixels];
    const std::uint8_t* const row = blocks.top;
    const std::ptrdiff_t pitch = blocks.pitch;
    const std::int32_t count = blocks.rows, across = blocks.across, columns = blocks.columns;
    const std::uint16_t* const partial = blocks.partial;
    const std::uint32_t* const deep = blocks.deep;
    const auto r = reciprocalVector(reciprocal);
    // Rows of a strip's 16-bit sums at a time.
    const auto lane = static_cast<std::int32_t>(maxBytesPerShortLane);
    // Blocks a strip holds, or one block over several strips.
    const std::int32_t perGroup = across <= stripPixels ? stripPixels / across : 1;
    for (std::int32_t first = 0; first < columns; first += perGroup) {
        const std::int32_t n = columns - first < perGroup ? columns - first : perGroup;
        const std::int32_t pixels = across * n;
        std::memset(totals, 0, sizeof(std::uint32_t) * 4 * static_cast<std::size_t>(n));
        for (std::int32_t x = 0; x < pixels; x += stripPixels) {
            const std::int32_t width = pixels - x < stripPixels ? pixels - x : stripPixels;
            const std::ptrdiff_t at = std::ptrdiff_t{4} * (std::ptrdiff_t{across} * first + x);
            // The partial line with the first rows; at least one pass, for it.
            for (std::int32_t k = 0; k < count || (k == 0 && partial != nullptr); k += lane) {
                const std::int32_t rows = count - k < lane ? count - k : lane;
                stripSums(row + pitch * k, pitch, rows, k == 0 ? partial : nullptr, at, width, sums);
                addToBlocks(sums, x, width, across, totals);
            }
            if (deep != nullptr) addDeep(deep + at, x, width, across, totals);
        }
        for (std::int32_t i = 0; i < n; ++i)
            store4(out + std::ptrdiff_t{4} * (first + i), blockQuotients(totals + 4 * i, r));
    }
}

// ---- halves both ways -----------------------------------------------------

void halves(const std::uint8_t* row, std::ptrdiff_t pitch, std::int32_t columns, std::uint8_t* out) {
    const std::int32_t i = halvesVectors(row, pitch, columns, out);
    plain().halves(row + 8 * i, pitch, columns - i, out + 4 * i);
}

// ---- the table ------------------------------------------------------------

// Every slot but the blocks of a width of their own, which the including file adds by name.
RowFunctions driverTable() {
    RowFunctions f = {};
    for (std::int32_t n = 0; n <= maxRowsAtOnce; ++n) {
        f.storeRows16[n] = sumRows16<false, 0>;
        f.addRows16[n] = sumRows16<true, 0>;
    }
    // Four rows unrolled, the count the weighed pass and taller blocks sum at a time.
    f.storeRows16[maxRowsAtOnce] = sumRows16<false, maxRowsAtOnce>;
    f.addRows16[maxRowsAtOnce] = sumRows16<true, maxRowsAtOnce>;
    static_assert(maxRowsAtOnce == 4, "a body for each count of whole rows");
    f.weighRows[0] = weighRows<0>;
    f.weighRows[1] = weighRows<1>;
    f.weighRows[2] = weighRows<2>;
    f.weighRows[3] = weighRows<3>;
    f.weighRows[4] = weighRows<4>;
    f.gatherColumns = gatherColumns;
    f.gatherColumnsFloat = gatherColumnsFloat;
    f.wholeBlocks16[0][0] = blocksInStrips<0>;
    f.wholeBlocks32 = wholeBlocks32;
    f.halves = halves;
    return f;
}
