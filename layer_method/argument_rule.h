// argument_rule.h - the numbers Layer.boxReduce accepts, as one pure rule.
//
// File: checkArguments judges a call on its numbers alone, before any layer is
// read, and names the first check that fails. The method refuses what it turns
// away with -1003; the command-line tool explains the same verdict in words, and
// the fuzz drivers predict the method's result from it. Nothing here calls the host.
#pragma once

#include <cstdint>

#include "reducer/reducer.h"

// The checks in the order they are made; accepted when all pass.
enum class ArgumentCheck {
    accepted,
    sourceWidthNotPositive,        // swidth below 1
    sourceHeightNotPositive,       // sheight below 1
    destinationWidthNotPositive,   // dwidth 0.0 or less
    destinationHeightNotPositive,  // dheight 0.0 or less
    destinationWiderThanSource,    // dwidth truncated exceeds swidth: by a whole pixel or more
    destinationTallerThanSource,   // the same for dheight and sheight
    tooManyColumnsPerPixel,        // swidth / dwidth above maxAxisRatio
    tooManyRowsPerPixel,           // sheight / dheight above maxAxisRatio
};

// The job fields the method fills from its numeric arguments, as it fills them: the
// destination rectangle as given, the source rectangle's 64-bit integers cut to their
// low 32 bits. The layers and images are left empty.
inline ReduceJob jobFromArguments(double dleft, double dtop, double dwidth, double dheight, std::int64_t sleft,
                                  std::int64_t stop, std::int64_t swidth, std::int64_t sheight) {
    ReduceJob job{};
    job.dleft = dleft;
    job.dtop = dtop;
    job.dwidth = dwidth;
    job.dheight = dheight;
    job.sleft = low32(sleft);
    job.stop = low32(stop);
    job.swidth = low32(swidth);
    job.sheight = low32(sheight);
    return job;
}

// Judges the argument fields of a job as the method received them, before clipping.
// NaN sizes pass every check: the clip leaves them no area. So do sizes of 2^31 or
// more, which truncate to INT32_MIN.
inline ArgumentCheck checkArguments(const ReduceJob& job) {
    if (job.swidth <= 0) return ArgumentCheck::sourceWidthNotPositive;
    if (job.sheight <= 0) return ArgumentCheck::sourceHeightNotPositive;
    // Written as "<= 0.0 refuses" so that a NaN passes.
    if (job.dwidth <= 0.0) return ArgumentCheck::destinationWidthNotPositive;
    if (job.dheight <= 0.0) return ArgumentCheck::destinationHeightNotPositive;
    // The destination may exceed the source by less than one pixel per axis.
    if (job.swidth < truncToInt32(job.dwidth)) return ArgumentCheck::destinationWiderThanSource;
    if (job.sheight < truncToInt32(job.dheight)) return ArgumentCheck::destinationTallerThanSource;
    // The span tables weigh a destination pixel's source pixels in 32 bits; the cuts
    // keep the ratio, so it can be judged here. A NaN ratio passes.
    if (job.swidth / job.dwidth > maxAxisRatio) return ArgumentCheck::tooManyColumnsPerPixel;
    if (job.sheight / job.dheight > maxAxisRatio) return ArgumentCheck::tooManyRowsPerPixel;
    return ArgumentCheck::accepted;
}
