// png_io.h - PNG files to and from pixel rows in memory, through libpng.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "image_reader.h"
#include "input_file.h"
#include "progress.h"
#include "rgba_image.h"

namespace boxreduce_tool {

// Reads any PNG that libpng decodes and converts it to 8-bit RGBA: palettes and grey
// expanded, 16-bit samples scaled to 8 bits, transparency chunks turned into alpha,
// opaque images given alpha 255. Samples are taken as stored: no gamma or colour
// space conversion, so a byte in the file is the byte the method sees.
// Ancillary chunks other than tRNS are skipped unread.
//
// The constructor reads the header and judges the size limits; checkLength() judges
// the file's length against the pixels it declares (a pipe, FIFO or device, standard
// input among them, is read whole into memory first, up to what its header's image can
// fill); read() decodes the rows into memory the caller provides, so the image is
// decoded in place. Failures throw ToolFailure (kExitUsage) naming the file and what is
// wrong with it: it cannot be opened, is not a PNG, is truncated (where its data ends),
// is damaged, passes sizeLimitPassed, is too short to hold the pixels it declares, or is
// a stream longer than its image can fill; std::bad_alloc when memory runs out.
class PngReader : public ImageReader {
public:
    explicit PngReader(const std::string& path, Progress* progress = nullptr);
    // input has been read up to signatureBytes bytes, given in signature.
    PngReader(std::unique_ptr<InputFile> input, const std::uint8_t* signature, std::size_t signatureBytes,
              Progress* progress);
    ~PngReader() override;
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    std::int32_t width() const override;
    std::int32_t height() const override;
    const char* format() const override { return "PNG"; }
    void checkLength() override;

    // A non-interlaced image asks for each row just before decoding it; an interlaced
    // one comes in seven passes over the whole image and asks for every row first.
    void read(ByteOrder order, const std::function<std::uint8_t*(std::int32_t)>& rowAt) override;
    using ImageReader::read;

private:
    void start(std::unique_ptr<InputFile> input, const std::uint8_t* signature, std::size_t signatureBytes,
               Progress* progress);
    std::uint64_t readAhead();

    struct State;
    std::unique_ptr<State> state;
};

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
