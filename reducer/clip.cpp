// clip.cpp - cuts the source rectangle to the source image and the touched destination area to the destination image.
#include "reducer/reducer.h"

#include <cstdint>

namespace {

// A footprint's 64-bit channel sums stay exact while (swidth + 4) * (sheight + 4)
// is at most this: along an axis the weights of the pixels read add up to at most
// 256 * (count + 4), and 255 * 256 * 256 * 2^40 < 2^64. No image of a 32-bit host
// comes near it.
constexpr std::int64_t maxSourcePixels = std::int64_t{1} << 40;

// One axis of the source rectangle, in 64 bits so that a rectangle reaching past
// 2^31 is cut rather than wrapped, with the real destination interval it maps onto.
struct SourceAxis {
    std::int64_t start;  // sleft or stop
    std::int64_t size;   // swidth or sheight
    double* dstart;      // dleft or dtop
    double* dsize;       // dwidth or dheight
};

bool missesImage(const SourceAxis& s, std::int64_t imageSize) {
    return s.start + s.size <= 0 || s.start >= imageSize;
}

// Each source pixel cut away takes its share of the destination interval with it,
// so the remaining ones land where they would have landed uncut. perPixel comes from
// the rectangles as they arrived, before any cut.
void cutToImage(SourceAxis& s, std::int64_t imageSize, double perPixel) {
    if (s.start < 0) {
        const std::int64_t cut = -s.start;
        s.size = s.start + s.size;
        s.start = 0;
        const double shift = static_cast<double>(cut) * perPixel;
        *s.dsize = *s.dsize - shift;
        *s.dstart = *s.dstart + shift;
    }
    const std::int64_t over = s.start + s.size - imageSize;
    if (over > 0) {
        s.size = s.size - over;
        *s.dsize = *s.dsize - static_cast<double>(over) * perPixel;
    }
}

// One axis of the integer destination area: the origin, the extent up to the pixel
// that holds the far edge, and the part of it inside the image.
struct AxisBounds {
    std::int64_t origin;  // ileft or itop
    std::int64_t extent;  // iwidth or iheight
    std::int64_t begin;   // columnBegin or rowBegin
    std::int64_t end;     // columnEnd or rowEnd
};

// The near edge truncates inside 32 bits (the caller checked) and the size is below
// 2^31, so both edges lie in (-2^31 - 1, 2^32): truncated in 64 bits, neither wraps.
AxisBounds integerBounds(double start, double size) {
    AxisBounds a;
    a.origin = static_cast<std::int64_t>(start);
    const double farEdge = start + size;
    const std::int64_t farInt = static_cast<std::int64_t>(farEdge);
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

ClipOutcome clipJobOutcome(ReduceJob& job) {
    // A size that is NaN or reaches 2^31 leaves no edge whose integer bounds could be
    // trusted: such a rectangle is taken to cover nothing. A non-positive source size
    // or image has nothing to read or write.
    if (!(job.dwidth < 2147483648.0) || !(job.dheight < 2147483648.0)) return ClipOutcome::noArea;
    if (job.swidth < 1 || job.sheight < 1) return ClipOutcome::noArea;
    if (job.srcImage.width < 1 || job.srcImage.height < 1 || job.dstImage.width < 1 || job.dstImage.height < 1)
        return ClipOutcome::noArea;

    // Destination pixels per source pixel, from the rectangles as they arrive.
    const double hx = job.dwidth / job.swidth;
    const double hy = job.dheight / job.sheight;

    SourceAxis across = {job.sleft, job.swidth, &job.dleft, &job.dwidth};
    SourceAxis down = {job.stop, job.sheight, &job.dtop, &job.dheight};
    const std::int64_t srcWidth = job.srcImage.width;
    const std::int64_t srcHeight = job.srcImage.height;
    // Both axes are tested before either is cut: a job that misses stays as it came.
    if (missesImage(across, srcWidth) || missesImage(down, srcHeight)) return ClipOutcome::noArea;
    cutToImage(across, srcWidth, hx);
    cutToImage(down, srcHeight, hy);
    // Now 0 <= start < image size and 1 <= size <= image size - start: all fit 32 bits.
    job.sleft = static_cast<std::int32_t>(across.start);
    job.stop = static_cast<std::int32_t>(down.start);
    job.swidth = static_cast<std::int32_t>(across.size);
    job.sheight = static_cast<std::int32_t>(down.size);

    // A cut can leave a size of 0 (a denormal width) or, from a negative or NaN one,
    // anything but a positive size.
    if (!(job.dwidth > 0.0) || !(job.dheight > 0.0)) return ClipOutcome::noArea;

    // A near edge outside the 32-bit range lies beyond any image: below -2^31 the far
    // edge, less than 2^31 further on, is still left of column 0.
    if (!truncatesInRange(job.dleft) || !truncatesInRange(job.dtop)) return ClipOutcome::noArea;
    AxisBounds columns = integerBounds(job.dleft, job.dwidth);
    AxisBounds rows = integerBounds(job.dtop, job.dheight);

    // The four destination exits, in 64 bits so that no sum wraps into the image.
    const std::int64_t dstWidth = job.dstImage.width;
    const std::int64_t dstHeight = job.dstImage.height;
    if (columns.origin + columns.extent <= 0) return ClipOutcome::noArea;  // ends left of column 0
    if (rows.origin + rows.extent <= 0) return ClipOutcome::noArea;        // ends above row 0
    if (columns.origin >= dstWidth) return ClipOutcome::noArea;            // starts right of the image
    if (rows.origin >= dstHeight) return ClipOutcome::noArea;              // starts below the image

    // The rectangle meets the destination image, so pixels are due: bounds that leave
    // 32 bits, or a source too large for exact 64-bit sums, make it unrepresentable,
    // never no area.
    if ((across.size + 4) * (down.size + 4) > maxSourcePixels) return ClipOutcome::unrepresentable;
    cutToImage(columns, dstWidth);
    cutToImage(rows, dstHeight);
    if (!boundsFit(columns) || !boundsFit(rows)) return ClipOutcome::unrepresentable;
    job.ileft = static_cast<std::int32_t>(columns.origin);
    job.itop = static_cast<std::int32_t>(rows.origin);
    job.iwidth = static_cast<std::int32_t>(columns.extent);
    job.iheight = static_cast<std::int32_t>(rows.extent);
    job.columnBegin = static_cast<std::int32_t>(columns.begin);
    job.rowBegin = static_cast<std::int32_t>(rows.begin);
    job.columnEnd = static_cast<std::int32_t>(columns.end);
    job.rowEnd = static_cast<std::int32_t>(rows.end);

    // A rectangle thinner than the resolution of its edge touches no pixel.
    if (job.columnBegin >= job.columnEnd || job.rowBegin >= job.rowEnd) return ClipOutcome::noArea;
    if (!axisSpansFit(job, true) || !axisSpansFit(job, false)) return ClipOutcome::unrepresentable;
    return ClipOutcome::area;
}
