// png_io.cpp - PNG decoding and encoding with libpng's sequential reader and writer.
//
// libpng reports errors by longjmp. The functions that call libpng after setjmp
// hold only trivially destructible locals, so the jump skips no destructor; the
// structures and the pixel vector belong to their callers.
#include "png_io.h"

#include <png.h>

#include <sys/stat.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace boxreduce_tool {
namespace {

struct PngMessages {
    char text[256];
    bool outOfMemory;  // an allocation of libpng's failed: its error is then about memory
};

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
    std::snprintf(messages->text, sizeof messages->text, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {
    // Warnings (a bad ancillary chunk, say) do not stop the image from being usable.
}

png_voidp onPngAllocate(png_structp png, png_alloc_size_t size) {
    void* block = std::malloc(size);
    if (block == nullptr) {
        static_cast<PngMessages*>(png_get_mem_ptr(png))->outOfMemory = true;
    }
    return block;
}

void onPngFree(png_structp, png_voidp block) { std::free(block); }

// libpng's failure as the tool reports it: out of memory, or the file's fault.
[[noreturn]] void throwReadFailure(const std::string& path, const PngMessages& messages) {
    if (messages.outOfMemory) {
        throw std::bad_alloc();
    }
    throw ToolFailure(kExitUsage, path + ": invalid PNG: " + messages.text);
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

struct Header {
    png_uint_32 width;
    png_uint_32 height;
    unsigned bitsPerPixel;  // as stored in the file
    bool interlaced;
};

// The widest and tallest image read: libpng's default, kept whatever its build says.
constexpr png_uint_32 kMaxSide = 1000000;

// Deflate turns at most 1032 bytes into one (a 258-byte match in two bits), so a
// file shorter than its pixel data over 1032 cannot hold its image.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Limits and chunk handling first, then the header and the transformations to 8-bit
// RGBA. Returns false with the message in messages when libpng fails; header is then
// unusable.
bool readHeader(ReadStructs& s, std::FILE* file, Header& header) {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    png_set_user_limits(s.png, kMaxSide, kMaxSide);
    // Nothing here uses an ancillary chunk but tRNS, which libpng still handles.
    // Skipping the others unread also skips their buffers: a text chunk whose length
    // claims 2 GiB would otherwise have that much allocated before the file runs out.
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_chunk_cache_max(s.png, 16);
    png_set_chunk_malloc_max(s.png, 1u << 20);
    png_init_io(s.png, file);
    png_set_sig_bytes(s.png, 8);
    png_read_info(s.png, s.info);
    header.width = png_get_image_width(s.png, s.info);
    header.height = png_get_image_height(s.png, s.info);
    header.bitsPerPixel = unsigned{png_get_bit_depth(s.png, s.info)} * png_get_channels(s.png, s.info);
    header.interlaced = png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE;

    png_set_expand(s.png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_scale_16(s.png);
    png_set_gray_to_rgb(s.png);
    png_set_add_alpha(s.png, 0xff, PNG_FILLER_AFTER);  // no effect when alpha exists
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    return true;
}

// Interlaced rows come in seven passes over the whole image, so image holds every
// row before the first is read.
bool readInterlacedRows(ReadStructs& s, png_bytep* rows) {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    png_read_image(s.png, rows);
    png_read_end(s.png, nullptr);
    return true;
}

// Rows one by one, each given memory as it arrives: a file that declares more rows
// than it holds costs only the rows it holds.
bool readRowsInTurn(ReadStructs& s, RgbaImage& image) {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    for (std::int32_t y = 0; y < image.height; ++y) {
        image.rgba.resize(image.rgba.size() + image.rowBytes());
        png_read_row(s.png, image.pixel(0, y), nullptr);
    }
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
    s.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &messages, onPngError, onPngWarning, &messages,
                                     onPngAllocate, onPngFree);
    if (s.png) {
        s.info = png_create_info_struct(s.png);
    }
    if (!s.png || !s.info) {
        throw std::bad_alloc();
    }

    Header header{};
    if (!readHeader(s, file.get(), header)) {
        throwReadFailure(path, messages);
    }
    const std::uint64_t pixelCount = std::uint64_t{header.width} * header.height;
    if (pixelCount > kMaxPixels) {
        throw ToolFailure(kExitUsage, path + ": " + std::to_string(header.width) + " x " +
                                          std::to_string(header.height) + " pixels is too large");
    }
    struct stat status {};
    if (::fstat(::fileno(file.get()), &status) == 0 && S_ISREG(status.st_mode)) {
        const std::uint64_t pixelBytes = pixelCount * header.bitsPerPixel / 8;
        if (static_cast<std::uint64_t>(status.st_size) * kMaxDeflateRatio < pixelBytes) {
            throw ToolFailure(kExitUsage, path + ": invalid PNG: " + std::to_string(header.width) + " x " +
                                              std::to_string(header.height) + " pixels cannot be held in " +
                                              std::to_string(status.st_size) + " bytes");
        }
    }
    if (png_get_rowbytes(s.png, s.info) != std::size_t{header.width} * 4u) {
        throw ToolFailure(kExitUsage, path + ": invalid PNG: unexpected row layout");
    }

    // kMaxSide and kMaxPixels keep both sides and the byte count within a signed 32-bit size.
    RgbaImage image;
    image.width = static_cast<std::int32_t>(header.width);
    image.height = static_cast<std::int32_t>(header.height);
    const std::size_t imageBytes = image.rowBytes() * header.height;
    bool read = false;
    if (header.interlaced) {
        image.rgba.resize(imageBytes);
        std::vector<png_bytep> rows(header.height);
        for (std::int32_t y = 0; y < image.height; ++y) {
            rows[static_cast<std::size_t>(y)] = image.pixel(0, y);
        }
        read = readInterlacedRows(s, rows.data());
    } else {
        // Address space for the whole image, but no page touched before its row arrives.
        image.rgba.reserve(imageBytes);
        read = readRowsInTurn(s, image);
    }
    if (!read) {
        throwReadFailure(path, messages);
    }
    return image;
}

bool writePng(std::FILE* file, const RgbaImage& image, std::string& error) {
    PngMessages messages{};
    WriteStructs s;
    s.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &messages, onPngError, onPngWarning, &messages,
                                      onPngAllocate, onPngFree);
    if (s.png) {
        s.info = png_create_info_struct(s.png);
    }
    if (!s.png || !s.info) {
        throw std::bad_alloc();
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (std::int32_t y = 0; y < image.height; ++y) {
        // libpng's row pointers are not const; writing only reads them.
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.pixel(0, y));
    }
    if (!writeRows(s, file, image, rows.data())) {
        if (messages.outOfMemory) {
            throw std::bad_alloc();
        }
        error = messages.text;
        return false;
    }
    return true;
}

}  // namespace boxreduce_tool
