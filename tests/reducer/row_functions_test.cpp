// row_functions_test.cpp - every SIMD row function against its plain twin, on random rows at a page's end.
//
// Each case runs both functions on the same random input: every pixel count up to a
// few vectors and their tails, starts at every byte alignment, and the source rows
// (and the partial line) ending right before a page that faults on any access, so a
// vector load past the last pixel ends the test. Outputs are compared in full, with
// sentinel bytes after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "reducer/kernel_plan.h"

namespace {

// Bytes that end where an inaccessible page begins.
class BytesBeforeGuard {
public:
    explicit BytesBeforeGuard(std::size_t size) {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
#else
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
        const std::size_t pages = (size + page_ - 1) / page_ + 1;
        total_ = (pages + 1) * page_;
#if defined(_WIN32)
        base_ = VirtualAlloc(nullptr, total_, MEM_RESERVE, PAGE_NOACCESS);
        if (base_ != nullptr) VirtualAlloc(base_, pages * page_, MEM_COMMIT, PAGE_READWRITE);
#else
        base_ = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) base_ = nullptr;
        if (base_ != nullptr) mprotect(base_, pages * page_, PROT_READ | PROT_WRITE);
#endif
        end_ = static_cast<std::uint8_t*>(base_) + pages * page_;
    }
    ~BytesBeforeGuard() {
#if defined(_WIN32)
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, total_);
#endif
    }
    BytesBeforeGuard(const BytesBeforeGuard&) = delete;
    BytesBeforeGuard& operator=(const BytesBeforeGuard&) = delete;

    // The first of `size` bytes whose last one lies right before the guard.
    std::uint8_t* last(std::size_t size) const { return end_ - size; }

private:
    std::size_t page_ = 0;
    std::size_t total_ = 0;
    void* base_ = nullptr;
    std::uint8_t* end_ = nullptr;
};

constexpr std::int32_t maxPixels = 41;  // several vectors and every tail
// Row counts past the ones the kernel unrolls (up to maxRowsAtOnce), so that the
// loops over any count are tried too; weighed rows add a lead and a trail.
constexpr std::int32_t maxRows = 2 * maxRowsAtOnce + 2;

std::mt19937& rng() {
    static std::mt19937 generator(0x7a11u);
    return generator;
}

std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(rng()() % bound); }

// `rows` random rows (maxRows unless asked) of `pixels` pixels, `skew` bytes past a
// 16-byte boundary of the pitch, the last row ending at the guard; room for up to
// `widest` pixels a row.
struct GuardedRows {
    explicit GuardedRows(std::int32_t rowCount = maxRows, std::int32_t widest = maxPixels)
        : rows(rowCount),
          memory(static_cast<std::size_t>(rowCount) * (4 * static_cast<std::size_t>(widest) + 32) + 64) {}
    std::int32_t rows;
    BytesBeforeGuard memory;
    const std::uint8_t* first = nullptr;
    std::ptrdiff_t pitch = 0;

    void fill(std::int32_t pixels, std::int32_t skew) { first = fillLast(pixels, skew, rows); }

    // Fills the last `used` rows alone (at least one) and returns the first of them.
    const std::uint8_t* fillLast(std::int32_t pixels, std::int32_t skew, std::int32_t used) {
        std::uint8_t* block = placeLast(pixels, skew, used);
        const std::size_t bytes = static_cast<std::size_t>(pitch * (std::max(used, 1) - 1) + 4 * pixels);
        for (std::size_t i = 0; i < bytes; ++i) block[i] = static_cast<std::uint8_t>(rng()());
        return block;
    }

    // The first of the last `used` rows as they are, the last ending at the guard.
    std::uint8_t* placeLast(std::int32_t pixels, std::int32_t skew, std::int32_t used) {
        pitch = ((4 * std::ptrdiff_t{pixels} + 15) / 16) * 16 + skew;
        return memory.last(static_cast<std::size_t>(pitch * (std::max(used, 1) - 1) + 4 * pixels));
    }
};

// Random 16-bit partial sums (or 32-bit deep ones) of `entries` entries at most `limit`,
// or all at it where full, ending at the guard; room for `widest` pixels.
struct GuardedPartial {
    explicit GuardedPartial(std::int32_t widest = maxPixels)
        : memory(sizeof(std::uint16_t) * 4 * static_cast<std::size_t>(widest) * 8) {}
    BytesBeforeGuard memory;
    const std::uint16_t* fill(std::size_t entries, std::uint32_t limit, bool full = false) {
        return fillLine<std::uint16_t>(entries, limit, full);
    }
    const std::uint32_t* fillDeep(std::size_t entries, std::uint32_t limit, bool full = false) {
        return fillLine<std::uint32_t>(entries, limit, full);
    }

private:
    template <typename T>
    const T* fillLine(std::size_t entries, std::uint32_t limit, bool full) {
        auto* line = reinterpret_cast<T*>(memory.last(entries * sizeof(T)));
        for (std::size_t i = 0; i < entries; ++i) line[i] = static_cast<T>(full ? limit : below(limit + 1));
        return line;
    }
};

template <typename T>
std::vector<T> withSentinels(std::size_t size) {
    return std::vector<T>(size + 8, static_cast<T>(0x5a5a5a5au));
}

// An instruction set's row functions, each slot's every body tested against its plain
// twin where this processor runs them.
struct Contender {
    const char* name;
    InstructionSet set;
    const RowFunctions& (*functions)();
};

class RowFunctionTwins : public testing::TestWithParam<Contender> {
protected:
    void SetUp() override {
        if (bestInstructionSet() < GetParam().set)
            GTEST_SKIP() << "this processor or its OS cannot run " << GetParam().name
                         << ": its row functions are not tested here";
        simd = &GetParam().functions();
    }
    const RowFunctions* simd = nullptr;
};

std::vector<Contender> contenders() {
    std::vector<Contender> all = {
#if BOXREDUCE_SSE2
        {"SSE2", InstructionSet::sse2, sse2RowFunctions},
#endif
#if BOXREDUCE_AVX2
        {"AVX2", InstructionSet::avx2, avx2RowFunctions},
#endif
    };
#if defined(_WIN32)
    // GoogleTest reports a skip through OutputDebugStringA, which ends the process under
    // Wine: there a set this processor cannot run is left out rather than skipped.
    all.erase(
        std::remove_if(all.begin(), all.end(), [](const Contender& c) { return bestInstructionSet() < c.set; }),
        all.end());
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(RowFunctions, RowFunctionTwins, testing::ValuesIn(contenders()),
                         [](const testing::TestParamInfo<Contender>& param) {
                             return std::string(param.param.name);
                         });

const RowFunctions& twin = scalarRowFunctions();

std::string where(std::int32_t pixels, std::int32_t skew, std::int32_t rows) {
    return std::to_string(pixels) + " pixels, skew " + std::to_string(skew) + ", " + std::to_string(rows) + " rows";
}

TEST_P(RowFunctionTwins, VerticalSumsIn16BitLanesMatchTheTwin) {
    GuardedRows src;
    for (std::int32_t pixels = 0; pixels <= maxPixels; ++pixels)
        for (std::int32_t skew = 0; skew < 16; skew += 4 - (pixels & 1) * 3)
            for (std::int32_t rows = 1; rows <= maxRows; ++rows) {
                // The body for any count, and the one for exactly this count.
                const std::int32_t slot = rows <= maxRowsAtOnce ? rows : 0;
                SCOPED_TRACE(std::string(GetParam().name) + ", " + where(pixels, skew, rows));
                src.fill(pixels, skew);
                const std::size_t entries = 4 * static_cast<std::size_t>(pixels);
                auto expected = withSentinels<std::uint16_t>(entries);
                auto got = expected;
                const auto blank = expected;
                twin.storeRows16[0](src.first, src.pitch, rows, expected.data(), pixels);
                for (const std::int32_t body : {0, slot}) {
                    got = blank;
                    simd->storeRows16[body](src.first, src.pitch, rows, got.data(), pixels);
                    ASSERT_EQ(got, expected) << "store, body " << body;
                }
                // Adding wraps modulo 2^16 in both: any starting line will do.
                for (std::size_t i = 0; i < entries; ++i) expected[i] = got[i] = static_cast<std::uint16_t>(rng()());
                auto start = expected;
                twin.addRows16[0](src.first, src.pitch, rows, expected.data(), pixels);
                for (const std::int32_t body : {0, slot}) {
                    got = start;
                    simd->addRows16[body](src.first, src.pitch, rows, got.data(), pixels);
                    ASSERT_EQ(got, expected) << "add, body " << body;
                }
            }
}

TEST_P(RowFunctionTwins, WeighedRowsMatchTheTwin) {
    GuardedRows src;
    GuardedPartial partialLine;
    for (std::int32_t pixels = 0; pixels <= maxPixels; ++pixels)
        for (std::int32_t skew = 0; skew < 16; skew += 1 + (pixels & 2))
            for (std::int32_t shape = 0; shape < 4 * (maxRowsAtOnce + 1) * 2; ++shape) {
                // Each count of whole rows by its own body.
                const std::int32_t whole = shape % (maxRowsAtOnce + 1);
                const bool lead = (shape / (maxRowsAtOnce + 1)) % 2 != 0;
                const bool trail = (shape / (maxRowsAtOnce + 1) / 2) % 2 != 0;
                const bool partial = shape >= 4 * (maxRowsAtOnce + 1);
                SCOPED_TRACE(std::string(GetParam().name) + ", " + where(pixels, skew, whole) +
                             (lead ? ", lead" : "") + (trail ? ", trail" : "") + (partial ? ", partial" : ""));
                src.fill(pixels, skew);
                // Lead, whole rows, trail: the last row used ends at the guard.
                const std::int32_t used = (lead ? 1 : 0) + whole + (trail ? 1 : 0);
                const std::uint8_t* top = src.first + src.pitch * (maxRows - std::max(used, 1));
                SourceRows rows;
                rows.lead = lead ? top : nullptr;
                rows.whole = top + (lead ? src.pitch : 0);
                rows.trail = trail ? rows.whole + src.pitch * whole : nullptr;
                rows.pitch = src.pitch;
                rows.wholeRows = whole;
                rows.leadColor = below(2 * axisScale + 1);
                rows.leadAlpha = below(2 * axisScale + 1);
                rows.trailColor = below(2 * axisScale + 1);
                rows.trailAlpha = below(2 * axisScale + 1);
                rows.ahead = src.pitch;
                const std::size_t entries = 4 * static_cast<std::size_t>(pixels);
                const std::uint16_t* sums = partial ? partialLine.fill(entries, 252u * 255u) : nullptr;
                // Running totals from any start: a random one, so that they wrap.
                auto expected = withSentinels<std::uint32_t>(entries + 4);
                for (std::size_t c = 0; c < 4; ++c) expected[c] = static_cast<std::uint32_t>(rng()());
                auto got = expected;
                twin.weighRows[whole](rows, sums, expected.data(), pixels);
                simd->weighRows[whole](rows, sums, got.data(), pixels);
                ASSERT_EQ(got, expected);
            }
}

// Random column terms over the running totals of lineColumns columns, their weights
// and totals multiples of step; an end is left unread one time in four. Half the
// columns start where the one before ends, as inner columns do: its trail is their
// lead, the two weights adding up to a whole pixel, or, where it reads no trail, their
// whole columns start at its end and they read no lead.
std::vector<ColumnTerm> randomTerms(std::int32_t columns, std::int32_t lineColumns, std::uint32_t step) {
    std::vector<ColumnTerm> terms(static_cast<std::size_t>(columns));
    const auto weightOf = [step](std::uint32_t most) {
        return static_cast<std::uint16_t>(step * below(most / step + 1));
    };
    for (std::size_t i = 0; i < terms.size(); ++i) {
        ColumnTerm& t = terms[i];
        t.whole = 1 + static_cast<std::int32_t>(below(static_cast<std::uint32_t>(lineColumns) - 7));
        t.end = t.whole + static_cast<std::int32_t>(below(6));
        const bool lead = below(4) != 0, trail = below(4) != 0;
        t.lead = lead ? t.whole - 1 : t.whole;
        t.trail = trail ? t.end + 1 : t.end;
        for (int c = 0; c < 4; ++c) {
            const std::uint16_t l = lead ? weightOf(2 * axisScale) : 0, r = trail ? weightOf(2 * axisScale) : 0;
            t.leadWeights[2 * c] = t.leadWeights[2 * c + 1] = l;
            t.trailWeights[2 * c] = t.trailWeights[2 * c + 1] = r;
        }
        const ColumnTerm* before = i > 0 ? &terms[i - 1] : nullptr;
        if (before != nullptr && below(2) == 0 && before->end == before->trail && before->end < lineColumns - 7) {
            const std::int32_t count = t.end - t.whole;
            t.lead = t.whole = before->end;
            t.end = t.whole + count;
            t.trail = trail ? t.end + 1 : t.end;
            std::fill(t.leadWeights, t.leadWeights + 8, std::uint16_t{0});
        } else if (before != nullptr && below(2) == 0 && before->end < before->trail &&
                   before->end < lineColumns - 7 &&
                   *std::max_element(before->trailWeights, before->trailWeights + 8) <= axisScale) {
            const std::int32_t count = t.end - t.whole;
            t.lead = before->end;
            t.whole = t.lead + 1;
            t.end = t.whole + count;
            t.trail = trail ? t.end + 1 : t.end;
            for (int ch = 0; ch < 8; ++ch)
                t.leadWeights[ch] = static_cast<std::uint16_t>(axisScale - before->trailWeights[ch]);
        }
        t.total = step * (1 + below(1u << 12));
        t.reciprocal[0] = t.reciprocal[1] = columnReciprocal(t.total);
    }
    linkColumnTerms(terms.data(), columns);
    return terms;
}

// Running totals of columns that each sum to a multiple of 2^shift below limit << shift,
// from a random start, so that they wrap.
void fillRunningTotals(std::vector<std::uint32_t>& line, std::uint32_t limit, std::uint32_t shift) {
    for (std::size_t c = 0; c < 4; ++c) line[c] = static_cast<std::uint32_t>(rng()());
    for (std::size_t i = 4; i < line.size(); ++i) line[i] = line[i - 4] + (below(limit) << shift);
}

TEST_P(RowFunctionTwins, GatheredColumnsMatchTheTwin) {
    // Random lines and terms; sums stay below 2^31 times the divisor, as a mean's do.
    constexpr std::int32_t lineColumns = 64;
    std::vector<std::uint32_t> line(4 * (lineColumns + 1));
    for (std::int32_t columns = 0; columns <= 19; ++columns)
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(std::string(GetParam().name) + ", " + std::to_string(columns) + " columns, round " +
                         std::to_string(round));
            fillRunningTotals(line, 1u << 17, 0);
            const std::vector<ColumnTerm> terms = randomTerms(columns, lineColumns, 1);
            const double rowReciprocal = raisedRowReciprocal(1 + below(1u << 12));
            auto expected = withSentinels<std::uint8_t>(4 * static_cast<std::size_t>(columns));
            auto got = expected;
            twin.gatherColumns(line.data(), terms.data(), columns, rowReciprocal, expected.data());
            simd->gatherColumns(line.data(), terms.data(), columns, rowReciprocal, got.data());
            ASSERT_EQ(got, expected);
        }
}

TEST(RowFunctions, WideGatherDividesByReciprocalsAsByIntegers) {
    // The 64-bit gather's two quotient methods on the same random lines and terms.
    constexpr std::int32_t lineColumns = 64;
    std::vector<std::uint32_t> line(4 * (lineColumns + 1));
    for (std::int32_t columns = 0; columns <= 19; ++columns)
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(std::to_string(columns) + " columns, round " + std::to_string(round));
            fillRunningTotals(line, 1u << 17, 0);
            const std::vector<ColumnTerm> terms = randomTerms(columns, lineColumns, 1);
            const std::uint32_t rowTotal = 1 + below(1u << 12);
            const auto exactRun = static_cast<std::int32_t>(below(4));
            auto expected = withSentinels<std::uint8_t>(4 * static_cast<std::size_t>(columns));
            auto got = expected;
            gatherColumnsWide(line.data(), terms.data(), columns, rowTotal, 0.0, exactRun, expected.data());
            gatherColumnsWide(line.data(), terms.data(), columns, rowTotal, raisedRowReciprocal(rowTotal), exactRun,
                              got.data());
            ASSERT_EQ(got, expected);
        }
}

TEST_P(RowFunctionTwins, GatheredColumnsInFloatsMatchTheTwin) {
    // Weights across multiples of 2^shiftX, line values (sums down) of 2^shiftY, so
    // that every sum shifted right by both stays within maxFloatSum: at most 2304
    // (five whole columns and two ends of twice a whole pixel) times 99.
    constexpr std::int32_t lineColumns = 64;
    std::vector<std::uint32_t> line(4 * (lineColumns + 1));
    for (const std::uint32_t shiftX : {0u, 3u, 7u, 8u})
        for (const std::uint32_t shiftY : {0u, 5u, 8u})
            for (std::int32_t columns = 0; columns <= 19; ++columns)
                for (int round = 0; round < 10; ++round) {
                    SCOPED_TRACE(std::string(GetParam().name) + ", shifts " + std::to_string(shiftX) + " and " +
                                 std::to_string(shiftY) + ", " + std::to_string(columns) + " columns, round " +
                                 std::to_string(round));
                    fillRunningTotals(line, 100, shiftY);
                    std::vector<ColumnTerm> terms = randomTerms(columns, lineColumns, 1u << shiftX);
                    for (ColumnTerm& t : terms)
                        std::fill(t.floatReciprocal, t.floatReciprocal + 4,
                                  columnFloatReciprocal(t.total >> shiftX));
                    const float rowReciprocal = raisedRowFloatReciprocal(1 + below(1u << 12));
                    auto expected = withSentinels<std::uint8_t>(4 * static_cast<std::size_t>(columns));
                    auto got = expected;
                    twin.gatherColumnsFloat(line.data(), terms.data(), columns, shiftX + shiftY, rowReciprocal,
                                            expected.data());
                    simd->gatherColumnsFloat(line.data(), terms.data(), columns, shiftX + shiftY, rowReciprocal,
                                             got.data());
                    ASSERT_EQ(got, expected);
                }
}

// The SIMD functions take blocks in strips of stripPixels source pixels at most: the
// widths and column counts below cross a strip's end.

// The body in slot [w][n] of the blocks in 16-bit sums for blocks across pixels wide of
// `rows` rows, or null where that slot does not take them.
Blocks16Function blocksBody(const RowFunctions& f, std::int32_t w, std::int32_t n, std::int32_t across,
                            std::int32_t rows) {
    const bool width = w == 0 ? across <= stripPixels : across == w;
    const bool count = n == 0 || rows == n;
    return width && count ? f.wholeBlocks16[w][n] : nullptr;
}

TEST_P(RowFunctionTwins, WholeBlocksMatchTheTwin) {
    // Every width the sets have bodies of their own for (up to maxBodyWidth), the ones
    // the strips of any width take, and the widest a 16-bit lane holds; each through every
    // body that takes it.
    for (const std::int32_t across : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 24, 32, 100, 257}) {
        // Every count of rows up to past the unrolled ones, and the most a lane holds.
        const std::int32_t mostRows = static_cast<std::int32_t>(maxBytesPerShortLane) / across;
        std::vector<std::int32_t> rowCounts;
        for (std::int32_t rows = 0; rows <= std::min(maxRows, mostRows); ++rows) rowCounts.push_back(rows);
        if (mostRows > maxRows) rowCounts.push_back(mostRows);
        // Every count of columns over a few vectors, then around one and two strips.
        std::vector<std::int32_t> columnCounts;
        const std::int32_t perStrip = stripPixels / across;
        for (std::int32_t columns = 0; columns * across <= maxPixels || columns <= 5; ++columns)
            columnCounts.push_back(columns);
        for (const std::int32_t columns : {perStrip - 1, perStrip, perStrip + 1, 2 * perStrip + 3})
            if (columns > columnCounts.back()) columnCounts.push_back(columns);
        const std::int32_t widest = across * columnCounts.back();
        GuardedRows src(std::max(mostRows, 1), widest);
        GuardedPartial partialLine(widest);
        for (const std::int32_t columns : columnCounts)
            for (const std::int32_t rows : rowCounts)
                for (const bool partial : {false, true}) {
                    if (rows == 0 && !partial) continue;
                    const std::int32_t pixels = across * columns;
                    // Rows summed into the partial line ahead, within 16-bit lanes.
                    const std::int32_t room = mostRows - rows;
                    if (partial && room < 1) continue;
                    const std::int32_t ahead =
                        partial ? 1 + static_cast<std::int32_t>(below(static_cast<std::uint32_t>(room))) : 0;
                    ShortDivider d;
                    if (!makeShortDivider(static_cast<std::uint32_t>(across * (rows + ahead)), d)) continue;
                    const std::int32_t skew = static_cast<std::int32_t>(below(16));
                    SCOPED_TRACE(std::string(GetParam().name) + ", across " + std::to_string(across) + ", " +
                                 where(pixels, skew, rows) + ", ahead " + std::to_string(ahead));
                    BlockRows blocks;
                    blocks.top = src.fillLast(pixels, skew, rows);
                    blocks.pitch = src.pitch;
                    blocks.rows = rows;
                    blocks.partial = partial ? partialLine.fill(4 * static_cast<std::size_t>(pixels),
                                                                255u * static_cast<std::uint32_t>(ahead))
                                             : nullptr;
                    blocks.deep = nullptr;
                    blocks.across = across;
                    blocks.columns = columns;
                    auto expected = withSentinels<std::uint8_t>(4 * static_cast<std::size_t>(columns));
                    twin.wholeBlocks16[0][0](blocks, d, expected.data());
                    for (std::int32_t w = 0; w <= maxBodyWidth; ++w)
                        for (std::int32_t n = 0; n <= maxRowsAtOnce; ++n) {
                            const Blocks16Function body = blocksBody(*simd, w, n, across, rows);
                            if (body == nullptr) continue;
                            auto got = withSentinels<std::uint8_t>(4 * static_cast<std::size_t>(columns));
                            body(blocks, d, got.data());
                            ASSERT_EQ(got, expected) << "the body of width " << w << " and " << n << " rows";
                        }
                }
    }
}

TEST_P(RowFunctionTwins, WholeBlocksIn32BitSumsMatchTheTwin) {
    // Blocks narrower and wider than a strip, over row counts up to past the 257 rows a
    // 16-bit lane of a strip's sums holds and past twice that, alone, with the partial
    // line's sums of the rows ahead (as many as a lane still holds) or the deep line's:
    // on random bytes, then on white ones (all 255, the lines at their largest), which
    // fill those lanes.
    const std::vector<std::int32_t> rowCounts = {0, 1, 2, 3, 4, 5, 7, 9, 17, 256, 257, 258, 515};
    enum class Ahead { none, partial, deep };
    for (const std::int32_t across : {1, 2, 17, 24, 32, 100, 257, 513, 1000}) {
        std::vector<std::int32_t> columnCounts;
        for (std::int32_t columns = 0; columns * across <= maxPixels || columns <= 3; ++columns)
            columnCounts.push_back(columns);
        const std::int32_t perStrip = stripPixels / across;
        for (const std::int32_t columns : {perStrip - 1, perStrip, perStrip + 1, 2 * perStrip + 3})
            if (columns > columnCounts.back()) columnCounts.push_back(columns);
        const std::int32_t widest = across * columnCounts.back();
        GuardedRows src(rowCounts.back(), widest);
        GuardedPartial lines(widest);
        for (const bool white : {false, true}) {
            // Every row of every case lies within the widest rows of the most rows.
            std::uint8_t* all = src.placeLast(widest, 15, rowCounts.back());
            const std::size_t filled = static_cast<std::size_t>(src.pitch * (rowCounts.back() - 1) + 4 * widest);
            for (std::size_t i = 0; i < filled; ++i) all[i] = white ? 255 : static_cast<std::uint8_t>(rng()());
            for (const std::int32_t columns : columnCounts)
                for (const std::int32_t rows : rowCounts)
                    for (const Ahead mode : {Ahead::none, Ahead::partial, Ahead::deep}) {
                        const std::int32_t room = static_cast<std::int32_t>(maxBytesPerShortLane) - rows;
                        if ((mode == Ahead::none && rows == 0) || (mode == Ahead::partial && room < 1)) continue;
                        const std::int32_t ahead =
                            mode == Ahead::none ? 0
                            : mode == Ahead::partial
                                ? 1 + static_cast<std::int32_t>(below(static_cast<std::uint32_t>(room)))
                                : 1 + static_cast<std::int32_t>(below(2000));
                        const std::int32_t pixels = across * columns;
                        const std::int32_t skew = static_cast<std::int32_t>(below(16));
                        SCOPED_TRACE(std::string(GetParam().name) + ", across " + std::to_string(across) + ", " +
                                     where(pixels, skew, rows) + ", ahead " + std::to_string(ahead) +
                                     (mode == Ahead::deep ? " deep" : "") + (white ? ", white" : ""));
                        const std::size_t entries = 4 * static_cast<std::size_t>(pixels);
                        const auto limit = 255u * static_cast<std::uint32_t>(ahead);
                        BlockRows blocks;
                        blocks.top = src.placeLast(pixels, skew, rows);
                        blocks.pitch = src.pitch;
                        blocks.rows = rows;
                        blocks.partial = mode == Ahead::partial ? lines.fill(entries, limit, white) : nullptr;
                        blocks.deep = mode == Ahead::deep ? lines.fillDeep(entries, limit, white) : nullptr;
                        blocks.across = across;
                        blocks.columns = columns;
                        const double reciprocal = columnReciprocal(static_cast<std::uint32_t>(across)) *
                                                  raisedRowReciprocal(static_cast<std::uint32_t>(rows + ahead));
                        auto expected = withSentinels<std::uint8_t>(4 * static_cast<std::size_t>(columns));
                        auto got = expected;
                        twin.wholeBlocks32(blocks, reciprocal, expected.data());
                        simd->wholeBlocks32(blocks, reciprocal, got.data());
                        ASSERT_EQ(got, expected);
                        if (white && columns > 0) {
                            ASSERT_EQ(got[0], 255);
                        }
                    }
        }
    }
}

TEST_P(RowFunctionTwins, HalvesMatchTheTwin) {
    GuardedRows src;
    for (std::int32_t columns = 0; 2 * columns <= maxPixels; ++columns)
        for (std::int32_t skew = 0; skew < 16; ++skew) {
            SCOPED_TRACE(std::string(GetParam().name) + ", " + where(2 * columns, skew, 2));
            src.fill(2 * columns, skew);
            const std::uint8_t* top = src.first + src.pitch * (maxRows - 2);
            // Outputs at every alignment, on and off 4-byte boundaries.
            auto expected = withSentinels<std::uint8_t>(4 * static_cast<std::size_t>(columns) + 16);
            auto got = expected;
            const auto at = static_cast<std::size_t>(skew);
            twin.halves(top, src.pitch, columns, expected.data() + at);
            simd->halves(top, src.pitch, columns, got.data() + at);
            ASSERT_EQ(got, expected);
        }
}

// `parts` positive weights (parts <= total) that add up to total, at random.
std::vector<std::uint16_t> weightsAddingUpTo(std::uint32_t total, std::int32_t parts) {
    std::vector<std::uint16_t> w(static_cast<std::size_t>(parts), 1);
    for (std::uint32_t left = total - static_cast<std::uint32_t>(parts); left > 0; --left)
        ++w[below(static_cast<std::uint32_t>(parts))];
    return w;
}

TEST_P(RowFunctionTwins, PhasesMatchTheTwin) {
    // Periods of 1 to maxPhasePeriod columns, windows of 1 to maxPhaseWindow pixels and
    // rows (at most 2 pixels for the narrow bodies), footprints whose totals' product
    // reaches the most a 16-bit lane holds; every count of periods over a few vectors,
    // then around one and two strips. On random bytes, then on white ones, whose sums fill
    // the lanes and must divide back to 255.
    const std::pair<std::uint32_t, std::uint32_t> totals[] = {{1, 1},  {3, 3},   {5, 5},   {2, 128}, {4, 64},
                                                              {5, 51}, {1, 257}, {257, 1}, {15, 17}};
    for (const bool white : {false, true})
        for (const bool narrow : {false, true})
            for (const auto& [across, down] : totals)
                for (const std::int32_t period : {1, 2, 3, 4, 8}) {
                    ShortDivider d;
                    ASSERT_TRUE(makeShortDivider(across * down, d));
                    PhaseColumns columns = {};
                    columns.period = period;
                    for (std::int32_t k = 0; k < period; ++k) {
                        const auto most = std::min<std::uint32_t>(narrow ? 2 : maxPhaseWindow, across);
                        columns.length[k] = 1 + static_cast<std::int32_t>(below(most));
                        columns.start[k] = k == 0 ? 0 : columns.start[k - 1] + static_cast<std::int32_t>(below(3));
                        columns.reach = std::max(columns.reach, columns.start[k] + columns.length[k]);
                        const std::vector<std::uint16_t> w = weightsAddingUpTo(across, columns.length[k]);
                        for (std::int32_t m = 0; m < columns.length[k]; ++m)
                            std::fill(columns.weights[k] + 4 * m, columns.weights[k] + 4 * m + 4,
                                      w[static_cast<std::size_t>(m)]);
                    }
                    columns.advance = columns.start[period - 1] + 1 + static_cast<std::int32_t>(below(2));
                    const std::int32_t perStrip = (stripPixels - columns.reach) / columns.advance + 1;
                    std::vector<std::int32_t> periodCounts = {0, 1, 2, 3, 4, 5, 6, 7, 9};
                    for (const std::int32_t n : {perStrip - 1, perStrip, perStrip + 1, 2 * perStrip + 3})
                        if (n > periodCounts.back()) periodCounts.push_back(n);
                    const std::int32_t widest = (periodCounts.back() - 1) * columns.advance + columns.reach;
                    GuardedRows src(maxPhaseWindow, widest);
                    for (const std::int32_t periods : periodCounts) {
                        const auto count = static_cast<std::int32_t>(
                            1 + below(static_cast<std::uint32_t>(std::min<std::uint32_t>(maxPhaseWindow, down))));
                        const std::int32_t pixels =
                            periods == 0 ? 0 : (periods - 1) * columns.advance + columns.reach;
                        const auto skew = static_cast<std::int32_t>(below(16));
                        SCOPED_TRACE(std::string(GetParam().name) + ", totals " + std::to_string(across) + "x" +
                                     std::to_string(down) + ", period " + std::to_string(period) + ", " +
                                     std::to_string(periods) + " periods, " + where(pixels, skew, count) +
                                     (white ? ", white" : "") + (narrow ? ", narrow" : ""));
                        PhaseRows rows = {};
                        std::uint8_t* first = src.placeLast(pixels, skew, count);
                        const std::size_t bytes = static_cast<std::size_t>(src.pitch * (count - 1) + 4 * pixels);
                        for (std::size_t i = 0; i < bytes; ++i)
                            first[i] = white ? 255 : static_cast<std::uint8_t>(rng()());
                        rows.first = first;
                        rows.pitch = src.pitch;
                        rows.count = count;
                        const std::vector<std::uint16_t> w = weightsAddingUpTo(down, count);
                        std::copy(w.begin(), w.end(), rows.weights);
                        const std::size_t out =
                            4 * static_cast<std::size_t>(periods) * static_cast<std::size_t>(period);
                        auto expected = withSentinels<std::uint8_t>(out);
                        twin.phases[0](rows, columns, periods, d, expected.data());
                        for (const std::int32_t slot : {0, period})
                            for (const bool narrowBody : {false, true}) {
                                const PhasesFunction body = (narrowBody ? simd->narrowPhases : simd->phases)[slot];
                                if (body == nullptr || (narrowBody && !narrow)) continue;
                                auto got = withSentinels<std::uint8_t>(out);
                                body(rows, columns, periods, d, got.data());
                                ASSERT_EQ(got, expected)
                                    << "the " << (narrowBody ? "narrow " : "") << "body of period " << slot;
                            }
                        if (white && out > 0) {
                            ASSERT_EQ(std::count(expected.begin(),
                                                 expected.begin() + static_cast<std::ptrdiff_t>(out), 255),
                                      static_cast<std::ptrdiff_t>(out));
                        }
                    }
                }
}

}  // namespace
