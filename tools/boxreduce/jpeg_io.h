// jpeg_io.h - JPEG files to pixel rows in memory, through libjpeg-turbo.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "image_reader.h"
#include "input_file.h"
#include "progress.h"

namespace boxreduce_tool {

// Reads a JPEG as libjpeg-turbo decodes it with its defaults (the accurate integer
// inverse DCT, smooth upsampling of subsampled colour) into 8-bit RGBA with alpha 255:
// greyscale repeated into red, green and blue, YCbCr converted to RGB by the library,
// RGB taken as it is. No colour profile, gamma or Exif orientation is applied: the
// pixels come as the file stores them. CMYK and YCCK JPEGs are refused.
//
// The constructor reads the header (everything up to the first scan) and judges the
// size limits; read() decodes the rows into memory the caller provides, row by row for
// a sequential JPEG. A progressive JPEG is read whole by the library before its first
// row: 2 bytes a pixel for each component at full resolution (3 bytes a pixel for the
// usual 4:2:0 colour, 6 for 4:4:4), on top of the rows. Failures throw ToolFailure
// (kExitUsage) naming the file and what is wrong with it: it is truncated (where its
// data ends), damaged (the library's finding), not a JPEG it reads, or too large;
// std::bad_alloc when memory runs out.
class JpegReader : public ImageReader {
public:
    // input has been read up to prefixBytes bytes, given in prefix, which start a JPEG.
    JpegReader(std::unique_ptr<InputFile> input, const std::uint8_t* prefix, std::size_t prefixBytes,
               Progress* progress);
    ~JpegReader() override;
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    std::int32_t width() const override;
    std::int32_t height() const override;
    const char* format() const override { return "JPEG"; }

    void read(ByteOrder order, const std::function<std::uint8_t*(std::int32_t)>& rowAt) override;
    using ImageReader::read;

    struct State;

private:
    std::unique_ptr<State> state;
};

// Whether bytes (at least 3) start a JPEG: a start-of-image marker and another marker.
bool looksLikeJpeg(const std::uint8_t* bytes, std::size_t size);

}  // namespace boxreduce_tool
