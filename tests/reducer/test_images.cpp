// test_images.cpp - pixel images in exactly sized heap blocks, jobs and grid printing for the reducer tests.
#include "tests/reducer/test_images.h"

#include <cstdio>
#include <cstring>
#include <sstream>

// The block is one leading run of guardBytes, then each row's width * 4 pixel bytes followed by
// guardBytes more. For example, width 3, height 2 and guards 4 give 4 + 2 * (12 + 4) = 36 bytes.
TestImage::TestImage(std::int32_t width, std::int32_t height, RowOrder order, std::int32_t guardBytes)
    : width_(width), height_(height), order_(order), guardBytes_(guardBytes),
      size_(static_cast<std::size_t>(guardBytes) +
            static_cast<std::size_t>(height) * static_cast<std::size_t>(width * 4 + guardBytes)),
      block_(new std::uint8_t[size_]) {
    // Pixels start out as guardByte too, not only the guards, so unwritten pixels are
    // recognisable.
    std::memset(block_.get(), guardByte, size_);
}

// The copy gets a block of its own with the same bytes, so writing one image never changes the
// other.
TestImage::TestImage(const TestImage& other)
    : width_(other.width_), height_(other.height_), order_(other.order_), guardBytes_(other.guardBytes_),
      size_(other.size_), block_(new std::uint8_t[size_]) {
    std::memcpy(block_.get(), other.block_.get(), size_);
}

std::size_t TestImage::position(std::int32_t x, std::int32_t y) const {
    // bottomUp stores row y at memory row height - 1 - y, so y = 0 is the last row in the block.
    const std::int32_t memoryRow = order_ == RowOrder::topDown ? y : height_ - 1 - y;
    // For width 3, height 2, guards 4 and bottomUp, pixel (1, 0) lies at 4 + 1 * 16 + 4 = 24.
    return static_cast<std::size_t>(guardBytes_) +
           static_cast<std::size_t>(memoryRow) * static_cast<std::size_t>(width_ * 4 + guardBytes_) +
           static_cast<std::size_t>(x) * 4;
}

LayerImage TestImage::view() {
    const std::int32_t rowBytes = width_ * 4 + guardBytes_;
    LayerImage image;
    // The buffer starts at logical row 0, which for bottomUp is the last row in memory.
    image.buffer = block_.get() + position(0, 0);
    image.width = width_;
    image.height = height_;
    // The pitch includes the trailing guard bytes. It is negative for bottomUp, so buffer + y *
    // pitch reaches row y at lower addresses.
    image.pitch = order_ == RowOrder::topDown ? rowBytes : -rowBytes;
    return image;
}

// x and y must lie within the image, because position applies no range check.
Pixel TestImage::get(std::int32_t x, std::int32_t y) const {
    Pixel p;
    std::memcpy(p.data(), block_.get() + position(x, y), 4);
    return p;
}

void TestImage::set(std::int32_t x, std::int32_t y, Pixel p) {
    std::memcpy(block_.get() + position(x, y), p.data(), 4);
}

void TestImage::fill(Pixel p) {
    for (std::int32_t y = 0; y < height_; ++y)
        for (std::int32_t x = 0; x < width_; ++x) set(x, y, p);
}

std::vector<std::uint8_t> TestImage::bytes() const {
    return std::vector<std::uint8_t>(block_.get(), block_.get() + size_);
}

namespace {

// i < guard is the leading run. After that, each stride of rowBytes + guard ends in guard bytes.
// For width 3 and guard 4, i = 16 gives 12 % 16 = 12, a guard byte, and i = 15 gives 11, a pixel
// byte.
bool isGuard(std::size_t i, std::int32_t width, std::int32_t guardBytes) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    const std::size_t guard = static_cast<std::size_t>(guardBytes);
    return i < guard || (i - guard) % (rowBytes + guard) >= rowBytes;
}

}  // namespace

// With guardBytes 0 no byte counts as a guard, so this returns true.
bool TestImage::guardsIntact() const {
    for (std::size_t i = 0; i < size_; ++i)
        if (isGuard(i, width_, guardBytes_) && block_[i] != guardByte) return false;
    return true;
}

void TestImage::fillGuards(std::uint8_t value) {
    for (std::size_t i = 0; i < size_; ++i)
        if (isGuard(i, width_, guardBytes_)) block_[i] = value;
}

ReduceJob makeJob(double dleft, double dtop, double dwidth, double dheight, TestImage& src, std::int32_t sleft,
                  std::int32_t stop, std::int32_t swidth, std::int32_t sheight, TestImage& dst) {
    // Zero-initialised, so every field not set here stays zero.
    ReduceJob job = {};
    job.dleft = dleft;
    job.dtop = dtop;
    job.dwidth = dwidth;
    job.dheight = dheight;
    job.sleft = sleft;
    job.stop = stop;
    job.swidth = swidth;
    job.sheight = sheight;
    // The views point into src's and dst's blocks, so both images must outlive the job.
    job.srcImage = src.view();
    job.dstImage = dst.view();
    return job;
}

std::string pixelText(Pixel p) {
    char text[16];
    // Eight hex digits in memory order plus the terminator fit in 16 chars.
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", p[0], p[1], p[2], p[3]);
    return text;
}

std::string gridText(const TestImage& image) {
    std::string text;
    // Rows print from logical y = 0 down, whatever the row order in memory.
    for (std::int32_t y = 0; y < image.height(); ++y) {
        text += "  ";
        for (std::int32_t x = 0; x < image.width(); ++x) {
            text += pixelText(image.get(x, y));
            text += x + 1 < image.width() ? " " : "\n";
        }
    }
    return text;
}

std::string jobText(const ReduceJob& job) {
    std::ostringstream out;
    // Seventeen significant digits keep distinct doubles distinct in the text.
    out.precision(17);
    out << "d(" << job.dleft << ", " << job.dtop << ", " << job.dwidth << ", " << job.dheight << ") s(" << job.sleft
        << ", " << job.stop << ", " << job.swidth << ", " << job.sheight << ") src " << job.srcImage.width << "x"
        << job.srcImage.height << " pitch " << job.srcImage.pitch << ", dst " << job.dstImage.width << "x"
        << job.dstImage.height << " pitch " << job.dstImage.pitch;
    return out.str();
}

std::string spanText(const AxisSpan& s) {
    std::ostringstream out;
    out << "(" << s.offset << ", " << s.count << ", " << s.leadAlpha << ", " << s.leadColor << ", " << s.trailAlpha
        << ", " << s.trailColor << ", " << s.total << ")";
    return out.str();
}

bool operator==(const AxisSpan& a, const AxisSpan& b) {
    // Fields are compared exactly, with no tolerance.
    return a.offset == b.offset && a.count == b.count && a.leadAlpha == b.leadAlpha && a.leadColor == b.leadColor &&
           a.trailAlpha == b.trailAlpha && a.trailColor == b.trailColor && a.total == b.total;
}
