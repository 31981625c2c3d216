// image_reader.h - PNG and JPEG sources told apart by their first bytes, each read header first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "progress.h"
#include "rgba_image.h"

namespace boxreduce_tool {

// A decoder that has read its file's header and nothing of the image data: the size is
// known before any pixel is decoded or any memory taken for them, so that everything a
// size decides (limits, the call's arguments) is judged first.
class ImageReader {
public:
    virtual ~ImageReader() = default;

    virtual std::int32_t width() const = 0;
    virtual std::int32_t height() const = 0;
    // "PNG" or "JPEG", for messages and --time.
    virtual const char* format() const = 0;

    // Judges the input by its length where the format allows, before any memory is
    // taken for its pixels: a stream may be read ahead for that. read() does it too
    // when it has not been done. Throws ToolFailure (kExitUsage) naming the file.
    virtual void checkLength() {}

    // Decodes the image, each row as width pixels of four bytes in order, to rowAt(y).
    // Rows are asked for as they are decoded, top to bottom, where the format allows;
    // memory the caller takes there then grows with the rows the file holds. Call once.
    virtual void read(ByteOrder order, const std::function<std::uint8_t*(std::int32_t)>& rowAt) = 0;
    void read(const PixelRows& rows) {
        read(rows.order, [&rows](std::int32_t y) { return rows.row(y); });
    }
};

// Opens path ("-": standard input), tells the format by its first bytes (not by its
// name) and reads the header. Throws ToolFailure (kExitUsage) naming the file when it
// cannot be opened, is neither a PNG nor a JPEG, has a faulty header or passes
// sizeLimitPassed; std::bad_alloc when memory runs out.
std::unique_ptr<ImageReader> openImage(const std::string& path, Progress* progress = nullptr);

// A whole image into an RgbaImage, whose memory grows row by row as the rows arrive.
RgbaImage readImage(const std::string& path);

}  // namespace boxreduce_tool
