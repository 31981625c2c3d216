// png_io.cpp - PNG decoding and encoding with libpng's sequential reader and writer.
//
// libpng reports errors by longjmp. The functions that call libpng after setjmp
// hold only trivially destructible locals, so the jump skips no destructor; the
// structures and the pixel vector belong to their callers.
#include "png_io.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace boxreduce_tool {
namespace {

struct PngMessages {
    char text[256];
};

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
    std::snprintf(messages->text, sizeof messages->text, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {
    // Warnings (a bad ancillary chunk, say) do not stop the image from being usable.
}

struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct WriteStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteStructs() { png_destroy_write_struct(&png, &info); }
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads the header and sets the transformations to 8-bit RGBA. Returns false with
// the message in messages when libpng fails; width and height are then unusable.
bool readHeader(ReadStructs& s, std::FILE* file, png_uint_32& width, png_uint_32& height) {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    png_init_io(s.png, file);
    png_set_sig_bytes(s.png, 8);
    png_read_info(s.png, s.info);
    width = png_get_image_width(s.png, s.info);
    height = png_get_image_height(s.png, s.info);

    png_set_expand(s.png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_scale_16(s.png);
    png_set_gray_to_rgb(s.png);
    png_set_add_alpha(s.png, 0xff, PNG_FILLER_AFTER);  // no effect when alpha exists
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    return true;
}

bool readRows(ReadStructs& s, png_bytep* rows) {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    png_read_image(s.png, rows);
    png_read_end(s.png, nullptr);
    return true;
}

bool writeRows(WriteStructs& s, std::FILE* file, const RgbaImage& image, png_bytep* rows) {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    png_init_io(s.png, file);
    png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(s.png, s.info);
    png_write_image(s.png, rows);
    png_write_end(s.png, nullptr);
    return true;
}

}  // namespace

RgbaImage readPng(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw ToolFailure(kExitUsage, path + ": cannot open: " + std::strerror(errno));
    }
    png_byte signature[8] = {};
    const std::size_t got = std::fread(signature, 1, sizeof signature, file.get());
    if (std::ferror(file.get())) {
        throw ToolFailure(kExitUsage, path + ": cannot read: " + std::strerror(errno));
    }
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
        throw ToolFailure(kExitUsage, path + ": not a PNG file");
    }

    PngMessages messages{};
    ReadStructs s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &messages, onPngError, onPngWarning);
    if (s.png) {
        s.info = png_create_info_struct(s.png);
    }
    if (!s.png || !s.info) {
        throw ToolFailure(kExitUsage, path + ": out of memory for the PNG decoder");
    }

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    if (!readHeader(s, file.get(), width, height)) {
        throw ToolFailure(kExitUsage, path + ": invalid PNG: " + messages.text);
    }
    if (std::uint64_t{width} * height > kMaxPixels) {
        throw ToolFailure(kExitUsage, path + ": " + std::to_string(width) + " x " +
                                          std::to_string(height) + " pixels is too large");
    }
    if (png_get_rowbytes(s.png, s.info) != std::size_t{width} * 4u) {
        throw ToolFailure(kExitUsage, path + ": invalid PNG: unexpected row layout");
    }

    // libpng caps both sides at 1000000 by default, so they fit a signed 32-bit size.
    RgbaImage image(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        rows[y] = image.pixel(0, static_cast<std::int32_t>(y));
    }
    if (!readRows(s, rows.data())) {
        throw ToolFailure(kExitUsage, path + ": invalid PNG: " + messages.text);
    }
    return image;
}

bool writePng(std::FILE* file, const RgbaImage& image, std::string& error) {
    PngMessages messages{};
    WriteStructs s;
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &messages, onPngError, onPngWarning);
    if (s.png) {
        s.info = png_create_info_struct(s.png);
    }
    if (!s.png || !s.info) {
        error = "out of memory for the PNG encoder";
        return false;
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (std::int32_t y = 0; y < image.height; ++y) {
        // libpng's row pointers are not const; writing only reads them.
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.pixel(0, y));
    }
    if (!writeRows(s, file, image, rows.data())) {
        error = messages.text;
        return false;
    }
    return true;
}

}  // namespace boxreduce_tool
