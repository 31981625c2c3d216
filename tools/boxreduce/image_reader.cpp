// image_reader.cpp - the format of an input told by its first bytes, and the decoder for it.
#include "image_reader.h"

#include <utility>

#include "input_file.h"
#include "jpeg_io.h"
#include "png_io.h"

namespace boxreduce_tool {

std::unique_ptr<ImageReader> openImage(const std::string& path, Progress* progress) {
    auto file = std::make_unique<InputFile>(path);
    std::uint8_t signature[8] = {};  // a PNG's whole signature; a JPEG's first marker and more
    const std::size_t got = file->readFull(signature, sizeof signature);
    if (file->failed()) {
        file->fail("cannot read: " + file->errorText());
    }
    if (got == 0) {
        file->fail("not a PNG or JPEG file: it is empty");
    }
    if (looksLikeJpeg(signature, got)) {
        return std::make_unique<JpegReader>(std::move(file), signature, got, progress);
    }
    static const std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (got != sizeof pngSignature || !std::equal(signature, signature + got, pngSignature)) {
        file->fail("not a PNG or JPEG file");
    }
    return std::make_unique<PngReader>(std::move(file), signature, got, progress);
}

RgbaImage readImage(const std::string& path) {
    const std::unique_ptr<ImageReader> reader = openImage(path);
    RgbaImage image;
    image.width = reader->width();
    image.height = reader->height();
    reader->checkLength();
    // Address space for the whole image, but no page touched before its row arrives.
    // kMaxSide and kMaxPixels keep both sides and the byte count within a signed 32-bit size.
    image.rgba.reserve(image.rowBytes() * static_cast<std::size_t>(image.height));
    reader->read(ByteOrder::rgba, [&image](std::int32_t y) {
        const std::size_t rowEnd = image.rowBytes() * (static_cast<std::size_t>(y) + 1);
        if (image.rgba.size() < rowEnd) {
            image.rgba.resize(rowEnd);
        }
        return image.pixel(0, y);
    });
    return image;
}

}  // namespace boxreduce_tool
