// reduce_example.cpp - the reducer alone on a built-in 8x8 pattern: job, bounds, span tables, result pixels.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "reducer/reducer.h"

namespace {

void printSpans(const char* axis, const std::vector<AxisSpan>& table) {
    std::printf("%s spans (offset, count, leadAlpha, leadColor, trailAlpha, trailColor, total):\n", axis);
    for (const AxisSpan& s : table)
        std::printf("  (%d, %d, %d, %d, %d, %d, %d)\n", s.offset, s.count, s.leadAlpha, s.leadColor, s.trailAlpha,
                    s.trailColor, s.total);
}

void printPixels(const char* title, const LayerImage& image) {
    std::printf("%s (blue green red alpha):\n", title);
    for (std::int32_t y = 0; y < image.height; ++y) {
        for (std::int32_t x = 0; x < image.width; ++x) {
            // Pixels sit at byte offset y * pitch + 4 * x, so rows may be padded beyond width * 4;
            // the four bytes print in blue, green, red, alpha order.
            const std::uint8_t* p = image.buffer + y * image.pitch + 4 * x;
            std::printf(" %3u %3u %3u %3u |", p[0], p[1], p[2], p[3]);
        }
        std::printf("\n");
    }
}

}  // namespace

int main() {
    // An opaque 8x8 pattern: a horizontal blue ramp, a vertical green ramp, red checks.
    constexpr std::int32_t size = 8;
    std::vector<std::uint8_t> source(size * size * 4);
    for (std::int32_t y = 0; y < size; ++y)
        for (std::int32_t x = 0; x < size; ++x) {
            // For x 3, y 2 this gives blue 96, green 64 and red 0 because 3 + 2 is odd; 32 * x
            // peaks at 224, so no value wraps.
            std::uint8_t* p = &source[static_cast<std::size_t>((std::ptrdiff_t{y} * size + x) * 4)];
            p[0] = static_cast<std::uint8_t>(32 * x);
            p[1] = static_cast<std::uint8_t>(32 * y);
            p[2] = (x + y) % 2 == 0 ? 255 : 0;
            p[3] = 255;
        }
    constexpr std::int32_t dstWidth = 5, dstHeight = 4;
    // The destination starts zeroed, so any pixel the reduction leaves untouched prints as all
    // zeros.
    std::vector<std::uint8_t> destination(dstWidth * dstHeight * 4, 0);

    ReduceJob job = {};
    // Fractional placement: with dleft 0.5 and dwidth 3.0 the target spans x 0.5 to 3.5, and dtop
    // 0.25 with dheight 2.5 spans y 0.25 to 2.75, so the edges fall partway into destination
    // pixels.
    job.dleft = 0.5;
    job.dtop = 0.25;
    job.dwidth = 3.0;
    job.dheight = 2.5;
    // The whole 8x8 source is reduced.
    job.sleft = 0;
    job.stop = 0;
    job.swidth = size;
    job.sheight = size;
    job.srcImage = {source.data(), size, size, size * 4};
    job.dstImage = {destination.data(), dstWidth, dstHeight, dstWidth * 4};

    printPixels("source", job.srcImage);
    std::printf("job: destination (%g, %g, %g, %g), source (%d, %d, %d, %d)\n", job.dleft, job.dtop, job.dwidth,
                job.dheight, job.sleft, job.stop, job.swidth, job.sheight);
    // clipJob must run first, because it fills the clipped fields and the column and row ranges
    // that size the span tables below.
    if (!clipJob(job)) {
        std::printf("no area to write\n");
        return 0;
    }
    std::printf("clipped: ileft %d itop %d iwidth %d iheight %d, columns [%d, %d), rows [%d, %d)\n", job.ileft,
                job.itop, job.iwidth, job.iheight, job.columnBegin, job.columnEnd, job.rowBegin, job.rowEnd);
    // Each table holds one span per index in its half-open range.
    std::vector<AxisSpan> columns(static_cast<std::size_t>(job.columnEnd - job.columnBegin));
    std::vector<AxisSpan> rows(static_cast<std::size_t>(job.rowEnd - job.rowBegin));
    buildAxisSpans(job, columns.data(), true);
    buildAxisSpans(job, rows.data(), false);
    printSpans("column", columns);
    printSpans("row", rows);
    // Failure exits with 1, unlike the empty-area case, which exits with 0.
    if (!reduceArea(job)) {
        std::fputs("out of memory\n", stderr);
        return 1;
    }
    printPixels("destination", job.dstImage);
    return 0;
}
