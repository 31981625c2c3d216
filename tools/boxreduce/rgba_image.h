// rgba_image.h - an 8-bit RGBA picture in memory, the tool's common currency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace boxreduce_tool {

// The order of a pixel's four bytes in memory: as in a PNG file, or as in a layer
// (whose 32-bit pixels hold blue in bits 0-7 and alpha in bits 24-31).
enum class ByteOrder { rgba, bgra };

// Pixels in memory owned elsewhere (a layer's, an RgbaImage's): row y starts at
// topLeft + y * pitch, four bytes a pixel in the given order, alpha straight.
struct PixelRows {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t* topLeft = nullptr;
    std::ptrdiff_t pitch = 0;  // bytes; negative when rows run toward lower addresses
    ByteOrder order = ByteOrder::rgba;

    std::uint8_t* row(std::int32_t y) const { return topLeft + static_cast<std::ptrdiff_t>(y) * pitch; }
};

// Rows top to bottom, four bytes per pixel in the order red, green, blue, alpha;
// alpha straight (not premultiplied), as in a PNG file.
struct RgbaImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> rgba;

    RgbaImage() = default;
    RgbaImage(std::int32_t w, std::int32_t h)
        : width(w), height(h), rgba(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4u, 0) {}

    std::size_t rowBytes() const { return static_cast<std::size_t>(width) * 4u; }
    std::uint8_t* pixel(std::int32_t x, std::int32_t y) {
        return rgba.data() + static_cast<std::size_t>(y) * rowBytes() + static_cast<std::size_t>(x) * 4u;
    }
    const std::uint8_t* pixel(std::int32_t x, std::int32_t y) const {
        return rgba.data() + static_cast<std::size_t>(y) * rowBytes() + static_cast<std::size_t>(x) * 4u;
    }
    // The pixels for reading (the encoder never writes through them).
    PixelRows rows() const {
        return {width, height, const_cast<std::uint8_t*>(rgba.data()), static_cast<std::ptrdiff_t>(rowBytes()),
                ByteOrder::rgba};
    }
};

// The largest picture the tool reads or makes: 2^28 pixels, 1 GiB of RGBA. Beyond
// that a mistyped size would exhaust memory before anything useful happened.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// The widest and tallest picture: libpng's default limit, judged by the tool itself
// whatever libpng's build says, so that its message can name it.
constexpr std::uint32_t kMaxSide = 1000000;

// The limit a picture of columns x rows would pass, as the messages name it; nullptr
// within both. Doubles, so that a size asked for on the command line is judged before
// any conversion: within kMaxSide on each side, their product is exact.
inline const char* sizeLimitPassed(double columns, double rows) {
    static_assert(kMaxSide == 1000000 && kMaxPixels == 268435456, "the messages name the limits");
    if (columns > kMaxSide || rows > kMaxSide) {
        return "the limit is 1000000 pixels on a side";
    }
    if (columns * rows > static_cast<double>(kMaxPixels)) {
        return "the limit is 268435456 (2^28) pixels";
    }
    return nullptr;
}

// A failure the tool reports and exits with: the message goes to stderr, prefixed
// with the program name, and status becomes the exit status.
class ToolFailure : public std::runtime_error {
public:
    ToolFailure(int exitStatus, const std::string& message) : std::runtime_error(message), status(exitStatus) {}
    int status;
};

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitInternal = 1;  // a fault of the tool itself
constexpr int kExitUsage = 2;     // bad arguments, or a file that cannot be read or written
constexpr int kExitRefused = 3;   // the method refused the call
constexpr int kExitNoMemory = 4;  // memory ran out (the method's result -1 included)

}  // namespace boxreduce_tool
