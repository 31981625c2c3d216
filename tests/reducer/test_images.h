// test_images.h - pixel images in exactly sized heap blocks, jobs and grid printing for the reducer tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reducer/reducer.h"

// Bytes of one pixel in memory order: blue, green, red, alpha.
using Pixel = std::array<std::uint8_t, 4>;

// Rows as they lie in memory.
enum class RowOrder { topDown, bottomUp };

// One image in a heap block of exactly its size, so that AddressSanitizer catches
// any access before or after it. guardBytes are added after every row and before
// the first one, filled with guardByte; they belong to no pixel.
class TestImage {
public:
    static constexpr std::uint8_t guardByte = 79;

    TestImage(std::int32_t width, std::int32_t height, RowOrder order = RowOrder::topDown,
              std::int32_t guardBytes = 0);
    TestImage(const TestImage& other);
    TestImage& operator=(const TestImage&) = delete;

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    LayerImage view();

    Pixel get(std::int32_t x, std::int32_t y) const;
    void set(std::int32_t x, std::int32_t y, Pixel p);
    void fill(Pixel p);

    // Every byte of the block, guards included.
    std::vector<std::uint8_t> bytes() const;
    // Byte offset of pixel (x, y) in the block.
    std::size_t position(std::int32_t x, std::int32_t y) const;
    std::size_t size() const { return size_; }
    // True while every byte outside the pixels still holds guardByte.
    bool guardsIntact() const;
    // Sets every byte outside the pixels to value.
    void fillGuards(std::uint8_t value);

private:
    std::int32_t width_;
    std::int32_t height_;
    RowOrder order_;
    std::int32_t guardBytes_;
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> block_;
};

// A job as the method builds it: arguments and both images, nothing clipped yet.
ReduceJob makeJob(double dleft, double dtop, double dwidth, double dheight, TestImage& src, std::int32_t sleft,
                  std::int32_t stop, std::int32_t swidth, std::int32_t sheight, TestImage& dst);

// The pixels as a grid of bbggrraa words, one row a line.
std::string gridText(const TestImage& image);
std::string pixelText(Pixel p);
std::string jobText(const ReduceJob& job);
std::string spanText(const AxisSpan& s);

bool operator==(const AxisSpan& a, const AxisSpan& b);
