// reducer.h - area-averaging reducer: the job record, clipping, span tables, kernel.
//
// File: a ReduceJob carries one call of Layer.boxReduce from its arguments to the
// written pixels. clipJob cuts the source rectangle to the source image, moves the
// real destination rectangle with it and cuts the touched integer area to the
// destination image; buildAxisSpans turns the clipped job into one AxisSpan per
// destination column and per destination row; reduceArea writes every destination
// pixel of the area as the weighted mean of the source pixels under it.
//
// Plain C++ on plain memory: nothing here calls the host. Pixels are 32-bit words,
// bytes blue, green, red, alpha; rows are reached through a signed pitch in bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The layer objects ride along in the job for the caller; the reducer never
// dereferences them.
class iTJSDispatch2;

// The pixel memory of one layer. Pixel (x, y) lies at buffer + y * pitch + 4 * x.
// Neither owns the memory nor holds a reference to the layer.
struct LayerImage {
    std::uint8_t* buffer;  // top-left pixel
    std::int32_t width;    // pixels per row
    std::int32_t height;   // rows
    std::int32_t pitch;    // bytes from one row to the next; negative for bottom-up rows
};

// One method call. The argument fields are rewritten in place by clipJob; the
// eight integer bounds from ileft to rowEnd are set only by clipJob.
struct ReduceJob {
    iTJSDispatch2* dst;  // the destination layer, no reference held
    double dleft;        // real destination rectangle, in destination pixels
    double dtop;
    double dwidth;
    double dheight;
    std::int32_t ileft;        // dleft truncated toward zero
    std::int32_t itop;         // dtop truncated toward zero
    std::int32_t iwidth;       // columns from ileft up to the one holding the right edge
    std::int32_t iheight;      // rows from itop up to the one holding the bottom edge
    std::int32_t columnBegin;  // first column to write, relative to ileft
    std::int32_t rowBegin;     // first row to write, relative to itop
    std::int32_t columnEnd;    // end (exclusive) of the columns to write, relative to ileft
    std::int32_t rowEnd;       // end (exclusive) of the rows to write, relative to itop
    iTJSDispatch2* src;        // the source layer, no reference held
    std::int32_t sleft;        // source rectangle, whole pixels
    std::int32_t stop;
    std::int32_t swidth;
    std::int32_t sheight;
    LayerImage srcImage;  // read form
    LayerImage dstImage;  // write form
};

// The source coverage of one destination column (or row) and its integer weights,
// in units where one whole source pixel weighs the axis's scale. The leading pixel
// lies at offset - step, the count whole pixels from offset on, the trailing pixel
// at offset + count * step (step: 4 across, the source pitch down).
struct AxisSpan {
    std::int32_t offset;      // bytes from the source buffer to the first whole pixel
    std::int32_t count;       // whole pixels
    std::int32_t leadAlpha;   // leading weight from the start clamped to the source rectangle
    std::int32_t leadColor;   // leading weight from the unclamped start
    std::int32_t trailAlpha;  // trailing weight from the end clamped to the source rectangle
    std::int32_t trailColor;  // trailing weight from the unclamped end
    std::int32_t total;       // weight of the whole unclamped span
};

// The parameters of one axis, from a clipped job.
struct AxisParams {
    std::uint32_t scale;  // weight of one whole source pixel (256)
    double extent;        // clipped source size along the axis
    double ratio;         // source pixels per destination pixel
    double originOffset;  // dleft - ileft (or dtop - itop), in (-1, 1)
    std::int32_t origin;  // sleft (or stop)
    std::int32_t step;    // 4 across, the source pitch down
};

// True when value truncates toward zero inside the signed 32-bit range; false for
// NaN and the infinities.
constexpr bool truncatesInRange(double value) { return value > -2147483649.0 && value < 2147483648.0; }

constexpr bool fitsInt32(std::int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// Truncates toward zero to a signed 32-bit integer. NaN, or a value whose truncation
// lies outside the signed 32-bit range, gives INT32_MIN, on every compiler: a bare
// cast is undefined outside the range and differs between x87 and SSE.
inline std::int32_t truncToInt32(double value) {
    return truncatesInRange(value) ? static_cast<std::int32_t>(value) : INT32_MIN;
}

// The low 32 bits of a 64-bit integer, as a signed 32-bit integer (modulo 2^32).
// Host integers that serve as sizes, coordinates and pitches are read this way.
constexpr std::int32_t low32(std::int64_t value) {
    const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
    // Written without a cast of an out-of-range value, which C++17 leaves to the compiler.
    return bits <= 0x7fffffffu ? static_cast<std::int32_t>(bits)
                               : static_cast<std::int32_t>(bits - 0x80000000u) + INT32_MIN;
}

// The weight of one whole source pixel along either axis of every span table.
constexpr std::uint32_t axisScale = 256;

// The most source pixels per destination pixel along an axis (just below 2^23): a
// span's total weight lies within 2 of the ratio times axisScale, and must stay
// within 32 bits.
constexpr double maxAxisRatio = (2147483647.0 - 2.0) / axisScale;

// What clipping left of a call.
enum class ClipOutcome {
    area,             // a non-empty destination area, with every bound and span value in 32 bits
    noArea,           // nothing to write: the rectangles miss the images or are thinner than an
                      // edge's resolution, or the destination size is NaN or 2^31 or more
    unrepresentable,  // pixels are due, but a bound or span value of them would leave
                      // 32 bits (a ratio past maxAxisRatio, rows past 2 GiB of pitch)
};

// Clips both rectangles and sets the integer bounds. The job's fields are of no
// further use unless the outcome is area.
ClipOutcome clipJobOutcome(ReduceJob& job);

// The same, for callers to whom any outcome but area means "nothing to write".
inline bool clipJob(ReduceJob& job) { return clipJobOutcome(job) == ClipOutcome::area; }

// The parameters of the column axis (horizontal) or the row axis of a clipped job.
AxisParams makeAxisParams(const ReduceJob& job, bool horizontal);

// True when every span of that axis fits the kernel: each value in 32 bits, weights
// from 0 to twice the scale, totals positive, and every pixel read with a non-zero
// weight inside the clipped source rectangle. clipJobOutcome asks it for both axes.
bool axisSpansFit(const ReduceJob& job, bool horizontal);

// Fills table with one span per destination column (horizontal) or row of the
// clipped area, in weights of axisScale to a whole pixel. A span whose leading and trailing
// pixel coincide (count -1) is stored as that one leading pixel, count 0, with the
// weights of both ends, so that the kernel reads it once.
void buildAxisSpans(const ReduceJob& job, AxisSpan* table, bool horizontal);

// The span of destination column (or row) index, counted from ileft (or itop):
// the first and last of the area take the edge treatment, the others the inner one.
AxisSpan makeEdgeSpan(const AxisParams& params, std::int32_t index);
AxisSpan makeInnerSpan(const AxisParams& params, std::int32_t index);

// Writes every destination pixel of the clipped area. One heap allocation per
// call, sized by the destination columns and rows and a few lines as wide as the
// clipped source; when that block cannot be had, one for the span tables alone, and
// the pixels are walked one by one. Only when not even that block can be had is
// nothing written, and the result is false.
// reduceArea runs the row functions of the processor, reduceAreaReference the plain
// nine-region walk per pixel; their outputs are identical byte for byte.
[[nodiscard]] bool reduceArea(const ReduceJob& job);
[[nodiscard]] bool reduceAreaReference(const ReduceJob& job);
