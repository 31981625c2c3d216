// png_io.h - PNG files to and from pixel rows in memory, through libpng.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "progress.h"
#include "rgba_image.h"

namespace boxreduce_tool {

// The name of path in messages: "-" is standard input or output.
std::string displayName(const std::string& path);

// Reads any PNG that libpng decodes and converts it to 8-bit RGBA: palettes and grey
// expanded, 16-bit samples scaled to 8 bits, transparency chunks turned into alpha,
// opaque images given alpha 255. Samples are taken as stored: no gamma or colour
// space conversion, so a byte in the file is the byte the method sees.
// Ancillary chunks other than tRNS are skipped unread. A pipe, FIFO or device
// (standard input among them) is read whole into memory first, up to what its
// header's image can fill, and then judged by its length as a regular file is.
//
// The constructor opens path ("-": standard input) and reads the header; read()
// decodes the rows into memory the caller provides, so the image is decoded in
// place. Failures throw ToolFailure (kExitUsage) naming the file and what is wrong
// with it: it cannot be opened, is not a PNG, is truncated (where its data ends), is
// damaged, passes sizeLimitPassed, is too short to hold the pixels it declares, or is
// a stream longer than its image can fill; std::bad_alloc when memory runs out.
class PngReader {
public:
    explicit PngReader(const std::string& path, Progress* progress = nullptr);
    ~PngReader();
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    std::int32_t width() const;
    std::int32_t height() const;

    // Decodes the image, each row as width pixels of four bytes in order, to rowAt(y).
    // A non-interlaced image asks for each row just before decoding it, so memory the
    // caller takes there grows with the rows the file holds; an interlaced one comes in
    // seven passes over the whole image and asks for every row first. Call once.
    void read(ByteOrder order, const std::function<std::uint8_t*(std::int32_t)>& rowAt);
    void read(const PixelRows& rows) {
        read(rows.order, [&rows](std::int32_t y) { return rows.row(y); });
    }

private:
    std::uint64_t readAhead();

    struct State;
    std::unique_ptr<State> state;
};

// A whole PNG into an RgbaImage, whose memory grows row by row as the rows arrive.
RgbaImage readPng(const std::string& path);

// How hard a PNG is compressed. fast: zlib's level 3, for OUT, which the next program
// reads; on a 4000 x 4000 photo-like image it took 1.7 s of CPU where libpng's default
// level 6 took 4.4 s, for a file 19% larger. compact: libpng's default, for the demo's
// pictures, which are small and kept.
enum class Compression { fast, compact };

// Writes the rows as an 8-bit RGBA PNG to file, one row at a time. Returns false with
// a reason in error on a libpng or write failure (the system's, as strerror gives it,
// for a failed write), the file's content then unusable; throws std::bad_alloc when
// memory runs out.
bool writePng(std::FILE* file, const PixelRows& rows, Compression compression, std::string& error,
              Progress* progress = nullptr);

}  // namespace boxreduce_tool
