// known_reductions.h - reductions worked out by hand, shared by the reducer, end-to-end and tool tests.
//
// Each row is one call: a source picture, the nine arguments and the whole destination
// afterwards. The reducer test runs every row through every kernel, the end-to-end test
// runs every row as a script call in every memory layout, and the tool test runs one row
// per mode or flag. A pixel is a 32-bit word as it lies in memory, read little-endian:
// blue in bits 0-7, alpha in bits 24-31.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace known_reductions {

constexpr std::uint32_t bgra(std::uint32_t blue, std::uint32_t green, std::uint32_t red, std::uint32_t alpha) {
    return blue | green << 8 | red << 16 | alpha << 24;
}
constexpr std::uint32_t grey(std::uint32_t level) { return bgra(level, level, level, 255); }
constexpr std::uint32_t level(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// What the destination holds before the call; a pixel the call must not write keeps it.
constexpr std::uint32_t kUntouched = 0x5EC0FFEEu;

struct KnownReduction {
    const char* name;
    std::int32_t srcWidth, srcHeight;
    std::uint32_t (*source)(std::int32_t x, std::int32_t y);
    double dleft, dtop, dwidth, dheight;
    std::int32_t sleft, stop, swidth, sheight;
    std::int32_t dstWidth, dstHeight;
    std::vector<std::uint32_t> expected;  // the whole destination, row by row
    bool sameLayer;                       // the source is the destination: expected is the whole picture afterwards
};

// The source picture of a row, row by row.
inline std::vector<std::uint32_t> sourcePicture(const KnownReduction& row) {
    std::vector<std::uint32_t> pixels;
    for (std::int32_t y = 0; y < row.srcHeight; ++y) {
        for (std::int32_t x = 0; x < row.srcWidth; ++x) pixels.push_back(row.source(x, y));
    }
    return pixels;
}

constexpr std::uint32_t U = kUntouched;

inline std::uint32_t uniform128(std::int32_t, std::int32_t) { return grey(128); }
inline std::uint32_t white(std::int32_t, std::int32_t) { return 0xFFFFFFFFu; }

// clang-format off
inline const KnownReduction kKnownReductions[] = {
    {"4x4 greys into 2x2",
     4, 4, [](std::int32_t x, std::int32_t y) { return grey(level(64 * x + 16 * y)); },
     0.0, 0.0, 2.0, 2.0, 0, 0, 4, 4, 2, 2,
     {grey(40), grey(168),
      grey(72), grey(200)}, false},
    {"transparent red counts in full: colour without regard to alpha",
     2, 2, [](std::int32_t x, std::int32_t) { return x == 0 ? bgra(255, 0, 0, 255) : bgra(0, 0, 255, 0); },
     0.0, 0.0, 1.0, 1.0, 0, 0, 2, 2, 1, 1,
     {bgra(127, 0, 127, 127)}, false},
    {"40 blue steps into 2",
     40, 1, [](std::int32_t x, std::int32_t) { return bgra(level(6 * x), 0, 0, 255); },
     0.0, 0.0, 2.0, 1.0, 0, 0, 40, 1, 2, 1,
     {bgra(57, 0, 0, 255), bgra(177, 0, 0, 255)}, false},
    // 16x16 white footprints reach sums of 4278190080, the most 32 bits hold exactly.
    {"16x16 white stays exact",
     16, 16, white, 0.0, 0.0, 1.0, 1.0, 0, 0, 16, 16, 1, 1, {0xFFFFFFFFu}, false},
    // Three quarters covered keeps the colour and scales alpha; a quarter covered scales both.
    {"quarter-pixel offset: colour kept at the start, scaled at the end",
     4, 1, uniform128, 0.25, 0.0, 2.0, 1.0, 0, 0, 4, 1, 4, 1,
     {bgra(128, 128, 128, 191), grey(128), bgra(32, 32, 32, 63), U}, false},
    {"quarter-pixel offset from 3 source pixels",
     3, 1, uniform128, 0.25, 0.0, 2.0, 1.0, 0, 0, 3, 1, 4, 1,
     {bgra(128, 128, 128, 191), grey(128), bgra(32, 32, 32, 63), U}, false},
    {"a stretch of 1.5 source pixels before the rectangle",
     8, 1, uniform128, 0.375, 0.0, 2.0, 1.0, 0, 0, 8, 1, 4, 1,
     {bgra(96, 96, 96, 159), grey(128), bgra(48, 48, 48, 95), U}, false},
    {"half-pixel offset on both axes",
     4, 4, [](std::int32_t, std::int32_t) { return bgra(96, 64, 32, 255); },
     0.5, 0.5, 2.0, 2.0, 0, 0, 4, 4, 4, 4,
     {bgra(24, 16, 8, 63),   bgra(48, 32, 16, 127), bgra(24, 16, 8, 63),   U,
      bgra(48, 32, 16, 127), bgra(96, 64, 32, 255), bgra(48, 32, 16, 127), U,
      bgra(24, 16, 8, 63),   bgra(48, 32, 16, 127), bgra(24, 16, 8, 63),   U,
      U,                     U,                     U,                     U}, false},
    {"five columns into two and a half",
     5, 1, uniform128, 0.0, 0.0, 2.5, 1.0, 0, 0, 5, 1, 3, 1,
     {grey(128), grey(128), bgra(64, 64, 64, 127)}, false},
    {"destination reaching past the left and bottom edges: one pixel inside",
     4, 4, [](std::int32_t x, std::int32_t y) { return bgra(level(16 * (x + 4 * y)), 0, 0, 255); },
     -1.0, 2.0, 2.0, 2.0, 0, 0, 4, 4, 3, 3,
     {U, U, U,
      U, U, U,
      bgra(72, 0, 0, 255), U, U}, false},
    {"source reaching past the left edge",
     10, 1, [](std::int32_t x, std::int32_t) { return bgra(level(10 * x), 0, 0, 255); },
     0.0, 0.0, 3.0, 1.0, -2, 0, 6, 1, 3, 1,
     {U, bgra(5, 0, 0, 255), bgra(25, 0, 0, 255)}, false},
    {"source reaching past the right edge",
     10, 1, [](std::int32_t x, std::int32_t) { return bgra(level(10 * x), 0, 0, 255); },
     0.0, 0.0, 3.0, 1.0, 6, 0, 6, 1, 3, 1,
     {bgra(65, 0, 0, 255), bgra(85, 0, 0, 255), U}, false},
    {"source reaching past the top and bottom edges",
     1, 4, [](std::int32_t, std::int32_t y) { return bgra(0, level(40 * y), 0, 255); },
     0.0, 0.0, 1.0, 4.0, 0, -2, 1, 8, 1, 4,
     {U, bgra(0, 20, 0, 255), bgra(0, 100, 0, 255), U}, false},
    {"copy at the same size keeps every byte",
     3, 2, [](std::int32_t x, std::int32_t y) {
         return bgra(level(7 + 50 * x), level(90 + y), level(200 - 30 * x), level(60 * x + 100 * y));
     },
     1.0, 1.0, 3.0, 2.0, 0, 0, 3, 2, 5, 3,
     {U, U,                     U,                      U,                       U,
      U, bgra(7, 90, 200, 0),   bgra(57, 90, 170, 60),  bgra(107, 90, 140, 120), U,
      U, bgra(7, 91, 200, 100), bgra(57, 91, 170, 160), bgra(107, 91, 140, 220), U}, false},
    {"a single row",
     6, 2, [](std::int32_t x, std::int32_t) { return grey(level(10 * x)); },
     0.0, 0.0, 3.0, 1.0, 0, 0, 6, 1, 3, 2,
     {grey(5), grey(25), grey(45),
      U,       U,        U}, false},
    {"a single column",
     2, 6, [](std::int32_t, std::int32_t y) { return grey(level(10 * y)); },
     0.0, 0.0, 1.0, 3.0, 0, 0, 1, 6, 2, 3,
     {grey(5),  U,
      grey(25), U,
      grey(45), U}, false},
    // A pixel both leading and trailing in its span is read once, with both weights.
    {"shared pixel read once: alpha 127, colour kept",
     3, 1, uniform128, 0.5, 0.0, 2.0, 1.0, 0, 0, 3, 1, 3, 1,
     {bgra(128, 128, 128, 127), grey(128), bgra(64, 64, 64, 127)}, false},
    {"shared pixel read once: enlargement keeps the colour",
     4, 1, uniform128, 0.0, 0.0, 4.5, 1.0, 0, 0, 4, 1, 5, 1,
     {grey(128), grey(128), grey(128), grey(128), bgra(64, 64, 64, 128)}, false},
    // Beyond the 32-bit limit of the sums.
    {"17x17 white stays white",
     17, 17, white, 0.0, 0.0, 1.0, 1.0, 0, 0, 17, 17, 1, 1, {0xFFFFFFFFu}, false},
    {"256x256 white stays white",
     256, 256, white, 0.0, 0.0, 1.0, 1.0, 0, 0, 256, 256, 1, 1, {0xFFFFFFFFu}, false},
    // Blue 10, 20, 30, 40, 50, 60 in one row; its first four pixels into 2.0 at dleft 2:
    // pixel 2 becomes 15, then pixel 3 averages that new 15 with 40.
    {"same layer: 10 20 30 40 into 2 at dleft 2 reads its own new pixel",
     6, 1, [](std::int32_t x, std::int32_t) { return bgra(level(10 * (x + 1)), 0, 0, 255); },
     2.0, 0.0, 2.0, 1.0, 0, 0, 4, 1, 6, 1,
     {bgra(10, 0, 0, 255), bgra(20, 0, 0, 255), bgra(15, 0, 0, 255), bgra(27, 0, 0, 255),
      bgra(50, 0, 0, 255), bgra(60, 0, 0, 255)}, true},
};
// clang-format on

// The row named name; a test that names a row the table lacks is wrong.
inline const KnownReduction& knownReduction(const char* name) {
    for (const KnownReduction& row : kKnownReductions) {
        if (std::strcmp(row.name, name) == 0) return row;
    }
    throw std::logic_error(std::string("no known reduction named ") + name);
}

}  // namespace known_reductions
