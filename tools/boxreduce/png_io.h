// png_io.h - PNG files to and from RgbaImage, through libpng.
#pragma once

#include <cstdio>
#include <string>

#include "rgba_image.h"

namespace boxreduce_tool {

// Reads any PNG that libpng decodes and converts it to 8-bit RGBA: palettes and grey
// expanded, 16-bit samples scaled to 8 bits, transparency chunks turned into alpha,
// opaque images given alpha 255. Samples are taken as stored: no gamma or colour
// space conversion, so a byte in the file is the byte the method sees.
// Ancillary chunks other than tRNS are skipped unread. Memory grows with the rows
// the file holds, not with the size its header declares. A pipe, FIFO or device is
// read whole into memory first, up to what its header's image can fill, and then
// judged by its length as a regular file is.
// Throws ToolFailure (kExitUsage) naming path when the file cannot be opened, is not
// a PNG, is damaged, passes sizeLimitPassed, is too short to hold the pixels it
// declares, or is a stream longer than its image can fill; std::bad_alloc when
// memory runs out.
RgbaImage readPng(const std::string& path);

// Writes image as an 8-bit RGBA PNG to file. Returns false with a reason in error on
// a libpng or write failure (the system's, as strerror gives it, for a failed write),
// the file's content then unusable; throws std::bad_alloc when memory runs out.
bool writePng(std::FILE* file, const RgbaImage& image, std::string& error);

}  // namespace boxreduce_tool
