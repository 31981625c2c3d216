// demo_images.h - pictures the demo draws in code, and nearest-neighbour sampling to compare with.
#pragma once

#include <cstdint>
#include <string>

#include "rgba_image.h"

namespace boxreduce_tool {

// Concentric rings whose frequency rises with the distance from the centre up to
// half a cycle per pixel at the middle of each side: any reduction that skips
// pixels turns the outer rings into false patterns. Opaque grey, size x size.
RgbaImage zonePlate(std::int32_t size);

// 360 x 240: colour bars with sharp edges, a grey ramp, one- and two-pixel gratings
// and checks, lines of small bitmap text, and a region whose alpha runs from 0 to 255.
RgbaImage testCard();

// Opaque two-tone checks of square pixels, a background to reduce onto.
RgbaImage checkerboard(std::int32_t width, std::int32_t height, std::int32_t square);

// Point sampling: each destination pixel copies the source pixel under its centre.
RgbaImage nearestNeighbour(const RgbaImage& source, std::int32_t width, std::int32_t height);

// Each pixel repeated factor times along both axes, so small results stay visible.
RgbaImage magnify(const RgbaImage& image, std::int32_t factor);

// left and right next to each other on an opaque white sheet, each with a caption
// drawn below it in the bitmap font.
RgbaImage sideBySide(const RgbaImage& left, const std::string& leftCaption, const RgbaImage& right,
                     const std::string& rightCaption);

// Draws text in a 5 x 7 bitmap font (capitals, digits, a few signs), scale pixels
// per font pixel, top-left corner at (x, y); pixels outside the image are skipped.
void drawText(RgbaImage& image, std::int32_t x, std::int32_t y, const std::string& text, std::int32_t scale,
              std::uint32_t rgba);

}  // namespace boxreduce_tool
