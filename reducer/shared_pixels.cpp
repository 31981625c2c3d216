// shared_pixels.cpp - which calls the passes cannot take: pixels shared by source and destination.
#include <algorithm>
#include <cstdint>

#include "reducer/kernel_plan.h"

namespace {

// Floor of n / d for d > 0, whatever the sign of n.
std::int64_t floorDivide(std::int64_t n, std::int64_t d) { return n / d - (n % d < 0 ? 1 : 0); }

}  // namespace

// True when a pixel the call writes shares a byte with a pixel of the source
// rectangle, so that the passes, which read ahead of what they write, could read a
// pixel already written. Images of one pitch are compared row against row: source
// row i and destination row k + i overlap where the distance between their first
// pixels, delta + k * pitch, lies within (-destination row bytes, source row bytes).
// Images of different pitches (other layers) are compared by their address ranges.
bool sharesPixels(const ReduceJob& job) {
    const LayerImage& src = job.srcImage;
    const LayerImage& dst = job.dstImage;
    const std::int64_t readRows = job.sheight, writeRows = job.rowEnd - job.rowBegin;
    const std::int64_t readBytes = 4 * std::int64_t{job.swidth};
    const std::int64_t writeBytes = 4 * std::int64_t{job.columnEnd - job.columnBegin};
    const auto firstPixel = [](const LayerImage& image, std::int64_t left, std::int64_t top) {
        return reinterpret_cast<std::uintptr_t>(image.buffer) +
               static_cast<std::uintptr_t>(top * image.pitch + 4 * left);
    };
    const std::uintptr_t read = firstPixel(src, job.sleft, job.stop);
    const std::uintptr_t write =
        firstPixel(dst, std::int64_t{job.ileft} + job.columnBegin, std::int64_t{job.itop} + job.rowBegin);
    if (src.pitch != dst.pitch) {
        const auto range = [](std::uintptr_t first, std::int64_t pitch, std::int64_t rows, std::int64_t bytes,
                              std::uintptr_t& lo, std::uintptr_t& hi) {
            const std::int64_t last = (rows - 1) * pitch;
            lo = first + static_cast<std::uintptr_t>(std::min<std::int64_t>(0, last));
            hi = first + static_cast<std::uintptr_t>(std::max<std::int64_t>(0, last) + bytes);
        };
        std::uintptr_t readLo, readHi, writeLo, writeHi;
        range(read, src.pitch, readRows, readBytes, readLo, readHi);
        range(write, dst.pitch, writeRows, writeBytes, writeLo, writeHi);
        return readLo < writeHi && writeLo < readHi;
    }
    // Addresses lie below 2^63: their difference is exact in 64 bits.
    const std::int64_t delta =
        static_cast<std::int64_t>(std::uint64_t{write}) - static_cast<std::int64_t>(std::uint64_t{read});
    // With a negative pitch, row k + i of the destination lies k rows of |pitch| lower.
    const std::int64_t step = src.pitch > 0 ? src.pitch : -std::int64_t{src.pitch};
    const std::int64_t lowest = src.pitch > 0 ? 1 - readRows : 1 - writeRows;
    const std::int64_t highest = src.pitch > 0 ? writeRows - 1 : readRows - 1;
    // delta + k * step > -writeBytes and < readBytes.
    const std::int64_t kMin = floorDivide(-writeBytes - delta, step) + 1;
    const std::int64_t kMax = -floorDivide(delta - readBytes, step) - 1;
    return std::max(kMin, lowest) <= std::min(kMax, highest);
}
