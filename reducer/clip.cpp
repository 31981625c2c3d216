// clip.cpp - cuts the source rectangle to the source image and the touched destination area to the destination image.
#include "reducer/reducer.h"

#include <cstdint>

namespace {

bool fitsInt32(std::int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// True when value truncates toward zero inside the signed 32-bit range; false for NaN.
bool truncatesInRange(double value) { return value > -2147483649.0 && value < 2147483648.0; }

// A footprint's 64-bit channel sums stay exact while (swidth + 4) * (sheight + 4)
// is at most this: along an axis the weights of the pixels read add up to at most
// 256 * (count + 4), and 255 * 256 * 256 * 2^40 < 2^64. No image of a 32-bit host
// comes near it.
constexpr std::int64_t maxSourcePixels = std::int64_t{1} << 40;

// One axis of the integer destination area: the origin, the extent up to the pixel
// that holds the far edge, and the part of it inside the image.
struct AxisBounds {
    std::int64_t origin;  // ileft or itop
    std::int64_t extent;  // iwidth or iheight
    std::int64_t begin;   // columnBegin or rowBegin
    std::int64_t end;     // columnEnd or rowEnd
};

AxisBounds integerBounds(double start, double size) {
    AxisBounds a;
    a.origin = truncToInt32(start);
    const double farEdge = start + size;
    const std::int64_t farInt = truncToInt32(farEdge);
    // A fractional far edge gets the pixel that holds it; a negative one is
    // already rounded up by the truncation.
    a.extent = farInt - a.origin + (static_cast<double>(farInt) < farEdge ? 1 : 0);
    return a;
}

void cutToImage(AxisBounds& a, std::int64_t imageSize) {
    a.begin = a.origin < 0 ? -a.origin : 0;
    a.end = a.origin + a.extent > imageSize ? imageSize - a.origin : a.extent;
}

bool boundsFit(const AxisBounds& a) {
    return fitsInt32(a.origin) && fitsInt32(a.extent) && fitsInt32(a.begin) && fitsInt32(a.end);
}

}  // namespace

bool clipJob(ReduceJob& job) {
    // A size that is NaN or reaches 2^31 leaves no edge whose integer bounds could be
    // trusted; a non-positive source size or image has nothing to read or write.
    if (!(job.dwidth < 2147483648.0) || !(job.dheight < 2147483648.0)) return false;
    if (job.swidth < 1 || job.sheight < 1) return false;
    if (job.srcImage.width < 1 || job.srcImage.height < 1 || job.dstImage.width < 1 ||
        job.dstImage.height < 1)
        return false;

    // Destination pixels per source pixel, from the rectangles as they arrive.
    const double hx = job.dwidth / job.swidth;
    const double hy = job.dheight / job.sheight;

    // The source bounds in 64 bits, so that a rectangle reaching past 2^31 is cut
    // rather than wrapped.
    std::int64_t sleft = job.sleft;
    std::int64_t stop = job.stop;
    std::int64_t swidth = job.swidth;
    std::int64_t sheight = job.sheight;
    const std::int64_t srcWidth = job.srcImage.width;
    const std::int64_t srcHeight = job.srcImage.height;
    if (sleft + swidth <= 0) return false;   // entirely left of the source image
    if (stop + sheight <= 0) return false;   // entirely above
    if (sleft >= srcWidth) return false;     // entirely right
    if (stop >= srcHeight) return false;     // entirely below

    // Each source pixel cut away takes its share of the destination rectangle with
    // it, so the remaining ones land where they would have landed uncut.
    if (sleft < 0) {
        const std::int64_t cut = -sleft;
        swidth = sleft + swidth;
        sleft = 0;
        const double shift = static_cast<double>(cut) * hx;
        job.dwidth = job.dwidth - shift;
        job.dleft = job.dleft + shift;
    }
    if (stop < 0) {
        const std::int64_t cut = -stop;
        sheight = stop + sheight;
        stop = 0;
        const double shift = static_cast<double>(cut) * hy;
        job.dheight = job.dheight - shift;
        job.dtop = job.dtop + shift;
    }
    const std::int64_t overRight = sleft + swidth - srcWidth;
    if (overRight > 0) {
        swidth = swidth - overRight;
        job.dwidth = job.dwidth - static_cast<double>(overRight) * hx;
    }
    const std::int64_t overBottom = stop + sheight - srcHeight;
    if (overBottom > 0) {
        sheight = sheight - overBottom;
        job.dheight = job.dheight - static_cast<double>(overBottom) * hy;
    }
    // Now 0 <= sleft < srcWidth and 1 <= swidth <= srcWidth - sleft: all fit 32 bits.
    job.sleft = static_cast<std::int32_t>(sleft);
    job.stop = static_cast<std::int32_t>(stop);
    job.swidth = static_cast<std::int32_t>(swidth);
    job.sheight = static_cast<std::int32_t>(sheight);

    // A cut can leave a size of 0 (a denormal width) or, from a negative or NaN one,
    // anything but a positive size.
    if (!(job.dwidth > 0.0) || !(job.dheight > 0.0)) return false;
    if ((swidth + 4) * (sheight + 4) > maxSourcePixels) return false;

    // Every edge of the real rectangle must truncate inside 32 bits; otherwise the
    // integer bounds below would not describe it.
    if (!truncatesInRange(job.dleft) || !truncatesInRange(job.dtop) ||
        !truncatesInRange(job.dleft + job.dwidth) || !truncatesInRange(job.dtop + job.dheight))
        return false;
    AxisBounds columns = integerBounds(job.dleft, job.dwidth);
    AxisBounds rows = integerBounds(job.dtop, job.dheight);

    // The four destination exits, in 64 bits so that no sum wraps into the image.
    const std::int64_t dstWidth = job.dstImage.width;
    const std::int64_t dstHeight = job.dstImage.height;
    if (columns.origin + columns.extent <= 0) return false;  // ends at or left of column 0
    if (rows.origin + rows.extent <= 0) return false;        // ends at or above row 0
    if (columns.origin >= dstWidth) return false;            // starts right of the image
    if (rows.origin >= dstHeight) return false;              // starts below the image

    cutToImage(columns, dstWidth);
    cutToImage(rows, dstHeight);
    if (!boundsFit(columns) || !boundsFit(rows)) return false;
    job.ileft = static_cast<std::int32_t>(columns.origin);
    job.itop = static_cast<std::int32_t>(rows.origin);
    job.iwidth = static_cast<std::int32_t>(columns.extent);
    job.iheight = static_cast<std::int32_t>(rows.extent);
    job.columnBegin = static_cast<std::int32_t>(columns.begin);
    job.rowBegin = static_cast<std::int32_t>(rows.begin);
    job.columnEnd = static_cast<std::int32_t>(columns.end);
    job.rowEnd = static_cast<std::int32_t>(rows.end);

    // A rectangle thinner than the resolution of its edge touches no pixel.
    if (job.columnBegin >= job.columnEnd || job.rowBegin >= job.rowEnd) return false;
    return axisSpansFit(job, true) && axisSpansFit(job, false);
}
