// demo_images.cpp - the demo's generated pictures, a tiny bitmap font and point sampling.
#include "demo_images.h"

#include <algorithm>
#include <cmath>

namespace boxreduce_tool {
namespace {

// The circle constant used by zonePlate's phase.
constexpr double kPi = 3.14159265358979323846;

// Each string is one row of five columns, top row first.
struct Glyph {
    char letter;
    const char* rows[7];  // '#' is ink
};

// A 5 x 7 font with what the demo writes: capitals, digits and a few signs.
constexpr Glyph kFont[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {'/', {".....", "....#", "...#.", "..#..", ".#...", "#....", "....."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
};

// The font is searched linearly. A space, or any sign missing from kFont, returns nullptr, and
// drawText then leaves an empty cell.
const Glyph* findGlyph(char letter) {
    for (const Glyph& glyph : kFont) {
        if (glyph.letter == letter) {
            return &glyph;
        }
    }
    return nullptr;  // a blank, or a sign the font lacks: leave a gap
}

// Rounds half away from zero and clamps to 0 to 255, so 127.5 becomes 128 and any overshoot from
// cos becomes 255.
std::uint8_t toByte(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// Points outside the image are dropped, which lets fillRect and drawText run past an edge. The
// packed value is 0xRRGGBBAA and is stored as the bytes R, G, B, A.
void setPixel(RgbaImage& image, std::int32_t x, std::int32_t y, std::uint32_t rgba) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
        return;
    }
    std::uint8_t* p = image.pixel(x, y);
    p[0] = static_cast<std::uint8_t>(rgba >> 24);
    p[1] = static_cast<std::uint8_t>(rgba >> 16);
    p[2] = static_cast<std::uint8_t>(rgba >> 8);
    p[3] = static_cast<std::uint8_t>(rgba);
}

// Clipping happens only in setPixel, pixel by pixel. A zero or negative width or height draws
// nothing.
void fillRect(RgbaImage& image, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
              std::uint32_t rgba) {
    for (std::int32_t y = top; y < top + height; ++y) {
        for (std::int32_t x = left; x < left + width; ++x) {
            setPixel(image, x, y, rgba);
        }
    }
}

// An opaque grey: grey(128) is 0x808080ff.
std::uint32_t grey(std::uint8_t value) {
    return std::uint32_t{value} << 24 | std::uint32_t{value} << 16 | std::uint32_t{value} << 8 | 0xffu;
}

}  // namespace

// Each character takes 6 * scale columns: five of glyph and one of gap. At scale 2 a glyph is 14
// pixels high, which matches sideBySide's caption height. x is a copy, so advancing it leaves the
// caller's value alone.
void drawText(RgbaImage& image, std::int32_t x, std::int32_t y, const std::string& text, std::int32_t scale,
              std::uint32_t rgba) {
    for (char letter : text) {
        if (const Glyph* glyph = findGlyph(letter)) {
            for (std::int32_t row = 0; row < 7; ++row) {
                for (std::int32_t column = 0; column < 5; ++column) {
                    if (glyph->rows[row][column] == '#') {
                        fillRect(image, x + column * scale, y + row * scale, scale, scale, rgba);
                    }
                }
            }
        }
        x += 6 * scale;
    }
}

// Sampled at pixel centres around size / 2. For size 512 the four middle pixels lie 0.5 from the
// centre on each axis and come out almost white (255).
RgbaImage zonePlate(std::int32_t size) {
    RgbaImage image(size, size);
    const double centre = size / 2.0;
    for (std::int32_t y = 0; y < size; ++y) {
        for (std::int32_t x = 0; x < size; ++x) {
            const double dx = x + 0.5 - centre;
            const double dy = y + 0.5 - centre;
            // Phase pi r^2 / size: the local frequency r / size reaches 1/2 cycle per
            // pixel at r = size / 2.
            const double value = 127.5 + 127.5 * std::cos(kPi * (dx * dx + dy * dy) / size);
            setPixel(image, x, y, grey(toByte(value)));
        }
    }
    return image;
}

RgbaImage testCard() {
    // The card's layout: colour bars fill rows 0 to 79 and a grey ramp rows 80 to 99. Below them,
    // gratings take columns 0 to 119, text columns 120 to 239 and translucent colour columns 240
    // to 359.
    RgbaImage image(360, 240);
    fillRect(image, 0, 0, 360, 240, grey(128));

    // Colour bars: every edge between them is a hard step.
    const std::uint32_t bars[8] = {0xffffffff, 0xffff00ff, 0x00ffffff, 0x00ff00ff,
                                   0xff00ffff, 0xff0000ff, 0x0000ffff, 0x000000ff};
    for (std::int32_t i = 0; i < 8; ++i) {
        fillRect(image, i * 45, 0, 45, 80, bars[i]);
    }

    for (std::int32_t x = 0; x < 360; ++x) {
        // The ramp runs x * 255 / 359, so column 0 is 0, column 359 is 255, and column 180 is
        // 127.86, which rounds to 128.
        fillRect(image, x, 80, 1, 20, grey(toByte(x * 255.0 / 359.0)));
    }

    // Gratings and checks of one and two pixels: the finest detail a reduction meets.
    for (std::int32_t y = 100; y < 240; ++y) {
        for (std::int32_t x = 0; x < 120; ++x) {
            // u and v are positions inside a 60 x 70 quadrant; the four quadrants meet at x = 60
            // and y = 170.
            const std::int32_t u = x % 60;
            const std::int32_t v = (y - 100) % 70;
            bool ink = false;
            if (x < 60 && y < 170) {
                ink = u % 2 == 0;  // vertical lines
            } else if (y < 170) {
                ink = v % 2 == 0;  // horizontal lines
            } else if (x < 60) {
                ink = (u + v) % 2 == 0;  // one-pixel checks
            } else {
                // Pairs of columns and rows alternate. For example, u = 2 and v = 0 give 1 + 0,
                // which is odd, so that pixel is white.
                ink = (u / 2 + v / 2) % 2 == 0;  // two-pixel checks
            }
            setPixel(image, x, y, ink ? grey(0) : grey(255));
        }
    }

    // Text-like detail: strokes one pixel wide.
    fillRect(image, 120, 100, 120, 140, grey(255));
    const char* lines[] = {"BOXREDUCE",      "AREA AVERAGE",  "0123456789",   "THE QUICK BROWN",
                           "FOX JUMPS OVER", "THE LAZY DOG.", "1/3 1/4.5 2/7"};
    // Lines sit 10 pixels apart: seven glyph rows and three of space. Seven lines end at y = 174,
    // and LAYER then spans 176 to 189. The longest line, 15 characters, takes 90 columns, ending
    // at 214 within the white panel.
    std::int32_t y = 104;
    for (const char* line : lines) {
        drawText(image, 124, y, line, 1, 0x000000ff);
        y += 10;
    }
    drawText(image, 124, y + 2, "LAYER", 2, 0xc00000ff);

    // Semi-transparent region: alpha runs 0 to 255 across a blue-to-red band, and a
    // green disc of alpha 160 floats on fully transparent white.
    for (std::int32_t py = 100; py < 170; ++py) {
        for (std::int32_t px = 240; px < 360; ++px) {
            // t runs from 0 at column 240 to 1 at column 359. Red and alpha rise together while
            // blue falls, and green stays at 0x40.
            const double t = (px - 240) / 119.0;
            const std::uint8_t red = toByte(255.0 * t);
            const std::uint8_t blue = toByte(255.0 * (1.0 - t));
            const std::uint8_t alpha = toByte(255.0 * t);
            setPixel(image, px, py, std::uint32_t{red} << 24 | 0x40u << 16 | std::uint32_t{blue} << 8 | alpha);
        }
    }
    for (std::int32_t py = 170; py < 240; ++py) {
        for (std::int32_t px = 240; px < 360; ++px) {
            // The disc is centred at (300, 205) with radius 30, tested at pixel centres. Its
            // colour 0x20c040a0 has alpha 160, and outside it is 0xffffff00: white, but fully
            // transparent.
            const double dx = px + 0.5 - 300.0;
            const double dy = py + 0.5 - 205.0;
            const bool inside = dx * dx + dy * dy <= 30.0 * 30.0;
            setPixel(image, px, py, inside ? 0x20c040a0u : 0xffffff00u);
        }
    }
    return image;
}

// Squares are found by integer division, and a square is dark (176) when its column and row
// indices add to an odd number, otherwise light (232). square must not be zero.
RgbaImage checkerboard(std::int32_t width, std::int32_t height, std::int32_t square) {
    RgbaImage image(width, height);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const bool dark = (x / square + y / square) % 2 != 0;
            setPixel(image, x, y, grey(dark ? 176 : 232));
        }
    }
    return image;
}

// Picks the source pixel under each destination pixel's centre: s = floor((2d + 1) * sourceSize /
// (2 * size)). Halving 512 to 128, for example, column 0 takes source column 2 of each block of
// four. The product is computed in 64 bits and capped at the last source pixel.
RgbaImage nearestNeighbour(const RgbaImage& source, std::int32_t width, std::int32_t height) {
    RgbaImage image(width, height);
    for (std::int32_t y = 0; y < height; ++y) {
        const auto sy = static_cast<std::int32_t>(
            std::min<std::int64_t>(source.height - 1, (2 * std::int64_t{y} + 1) * source.height / (2 * height)));
        for (std::int32_t x = 0; x < width; ++x) {
            const auto sx = static_cast<std::int32_t>(
                std::min<std::int64_t>(source.width - 1, (2 * std::int64_t{x} + 1) * source.width / (2 * width)));
            std::copy_n(source.pixel(sx, sy), 4, image.pixel(x, y));
        }
    }
    return image;
}

// Each pixel becomes a factor x factor block by integer division of the large coordinates.
RgbaImage magnify(const RgbaImage& image, std::int32_t factor) {
    RgbaImage large(image.width * factor, image.height * factor);
    for (std::int32_t y = 0; y < large.height; ++y) {
        for (std::int32_t x = 0; x < large.width; ++x) {
            std::copy_n(image.pixel(x / factor, y / factor), 4, large.pixel(x, y));
        }
    }
    return large;
}

// Both pictures are top-aligned one margin down. The captions sit one margin below the taller
// picture, and the sheet is sized so that each copied row fits inside it.
RgbaImage sideBySide(const RgbaImage& left, const std::string& leftCaption, const RgbaImage& right,
                     const std::string& rightCaption) {
    constexpr std::int32_t margin = 8;
    constexpr std::int32_t gap = 16;
    constexpr std::int32_t captionHeight = 14;  // the font at scale 2
    const std::int32_t pictureHeight = std::max(left.height, right.height);
    RgbaImage sheet(margin + left.width + gap + right.width + margin,
                    margin + pictureHeight + margin + captionHeight + margin);
    fillRect(sheet, 0, 0, sheet.width, sheet.height, grey(255));
    const auto place = [&](const RgbaImage& picture, std::int32_t left0) {
        for (std::int32_t y = 0; y < picture.height; ++y) {
            // Copies a whole row at once, rowBytes bytes, starting at the picture's left edge
            // within the sheet.
            std::copy_n(picture.pixel(0, y), picture.rowBytes(), sheet.pixel(left0, margin + y));
        }
    };
    place(left, margin);
    place(right, margin + left.width + gap);
    const std::int32_t captionTop = margin + pictureHeight + margin;
    drawText(sheet, margin, captionTop, leftCaption, 2, 0x000000ff);
    drawText(sheet, margin + left.width + gap, captionTop, rightCaption, 2, 0x000000ff);
    return sheet;
}

}  // namespace boxreduce_tool
