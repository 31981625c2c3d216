// reduce_checks.h - what every reduction must satisfy, shared by the random test and the reducer fuzzer.
//
// Each check looks at plain pixel memory (LayerImage views) and a clipped job, and
// returns an empty string or what went wrong. Pixel words are little-endian:
// blue in bits 0 to 7, alpha in bits 24 to 31.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "reducer/kernel_plan.h"
#include "reducer/reducer.h"

namespace reduceChecks {

inline std::uint32_t pixelAt(const LayerImage& image, std::int32_t x, std::int32_t y) {
    std::uint32_t word;
    std::memcpy(&word, image.buffer + std::ptrdiff_t{y} * image.pitch + std::ptrdiff_t{x} * 4, 4);
    return word;
}

inline void setPixel(const LayerImage& image, std::int32_t x, std::int32_t y, std::uint32_t word) {
    std::memcpy(image.buffer + std::ptrdiff_t{y} * image.pitch + std::ptrdiff_t{x} * 4, &word, 4);
}

inline std::uint32_t channel(std::uint32_t word, int ch) { return (word >> (8 * ch)) & 0xffu; }

// One way the kernel can write the pixels.
struct KernelRun {
    const char* name;
    KernelChoice choice;
    InstructionSet ceiling;
};

inline bool runKernel(const ReduceJob& job, const KernelRun& run) {
    return reduceAreaWith(job, run.choice, run.ceiling);
}

// Every path of the kernel this build can take, the reference first: the row
// functions at each instruction set (with the whole-block specialisations), and the
// general passes with 64-bit horizontal sums forced.
inline std::vector<KernelRun> kernelRuns() {
    std::vector<KernelRun> runs = {
        {"reference", KernelChoice::reference, InstructionSet::scalar},
        {"automatic, scalar", KernelChoice::automatic, InstructionSet::scalar},
        {"64-bit sums, scalar", KernelChoice::wideSums, InstructionSet::scalar},
    };
    const InstructionSet best = bestInstructionSet();
    if (best >= InstructionSet::sse2) {
        runs.push_back({"automatic, SSE2", KernelChoice::automatic, InstructionSet::sse2});
        runs.push_back({"64-bit sums, SSE2", KernelChoice::wideSums, InstructionSet::sse2});
    }
    if (best >= InstructionSet::avx2) {
        runs.push_back({"automatic, AVX2", KernelChoice::automatic, InstructionSet::avx2});
        runs.push_back({"64-bit sums, AVX2", KernelChoice::wideSums, InstructionSet::avx2});
    }
    return runs;
}

// The destination pixels the clipped job writes: [x0, x1) x [y0, y1).
struct Area {
    std::int32_t x0, x1, y0, y1;
    bool holds(std::int32_t x, std::int32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

inline Area writtenArea(const ReduceJob& clipped) {
    return {clipped.ileft + clipped.columnBegin, clipped.ileft + clipped.columnEnd, clipped.itop + clipped.rowBegin,
            clipped.itop + clipped.rowEnd};
}

inline bool insideSourceRectangle(const ReduceJob& clipped, std::int32_t x, std::int32_t y) {
    return x >= clipped.sleft && x - clipped.sleft < clipped.swidth && y >= clipped.stop &&
           y - clipped.stop < clipped.sheight;
}

inline std::string at(std::int32_t x, std::int32_t y) {
    return " at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

// Pixels of `after` outside the written area still equal those of `before`.
inline std::string outsideAreaKept(const LayerImage& before, const LayerImage& after, const ReduceJob& clipped) {
    const Area area = writtenArea(clipped);
    for (std::int32_t y = 0; y < before.height; ++y)
        for (std::int32_t x = 0; x < before.width; ++x)
            if (!area.holds(x, y) && pixelAt(after, x, y) != pixelAt(before, x, y))
                return "a pixel outside the written area changed" + at(x, y);
    return "";
}

// Every channel is a mean: never above the largest value of the clipped source
// rectangle. The source must be as it was before the call (not the destination).
inline std::string meansWithinSource(const LayerImage& source, const LayerImage& result, const ReduceJob& clipped) {
    std::uint32_t highest[4] = {0, 0, 0, 0};
    for (std::int32_t y = clipped.stop; y < clipped.stop + clipped.sheight; ++y)
        for (std::int32_t x = clipped.sleft; x < clipped.sleft + clipped.swidth; ++x)
            for (int ch = 0; ch < 4; ++ch) highest[ch] = std::max(highest[ch], channel(pixelAt(source, x, y), ch));
    const Area area = writtenArea(clipped);
    for (std::int32_t y = area.y0; y < area.y1; ++y)
        for (std::int32_t x = area.x0; x < area.x1; ++x)
            for (int ch = 0; ch < 4; ++ch)
                if (channel(pixelAt(result, x, y), ch) > highest[ch])
                    return "channel " + std::to_string(ch) + " above every source pixel" + at(x, y);
    return "";
}

// Share of destination pixel (x, y) covered by the clipped real rectangle.
inline double coverage(const ReduceJob& clipped, std::int32_t x, std::int32_t y) {
    const auto overlap = [](double start, double size, std::int32_t pixel) {
        const double lo = std::max(start, static_cast<double>(pixel));
        const double hi = std::min(start + size, static_cast<double>(pixel) + 1.0);
        return std::max(0.0, hi - lo);
    };
    return overlap(clipped.dleft, clipped.dwidth, x) * overlap(clipped.dtop, clipped.dheight, y);
}

// A uniform opaque source: every fully covered pixel is exactly its colour, and
// (where checkAlpha: for jobs of plain size) alpha follows the covered share within 8.
inline std::string uniformSourceKept(std::uint32_t colour, const LayerImage& result, const ReduceJob& clipped,
                                     bool checkAlpha = true) {
    const Area area = writtenArea(clipped);
    for (std::int32_t y = area.y0; y < area.y1; ++y)
        for (std::int32_t x = area.x0; x < area.x1; ++x) {
            const std::uint32_t p = pixelAt(result, x, y);
            const double share = coverage(clipped, x, y);
            const double alpha = static_cast<double>(channel(p, 3));
            if (checkAlpha && (alpha - 255.0 * share > 8.0 || 255.0 * share - alpha > 8.0))
                return "alpha " + std::to_string(channel(p, 3)) + " for a covered share of " +
                       std::to_string(share) + at(x, y);
            if (share == 1.0 && p != colour)
                return "a fully covered pixel differs from the uniform source" + at(x, y);
        }
    return "";
}

// Overwrites every source pixel outside the clipped source rectangle with word.
inline void scrambleOutsideRectangle(const LayerImage& source, const ReduceJob& clipped, std::uint32_t word) {
    for (std::int32_t y = 0; y < source.height; ++y)
        for (std::int32_t x = 0; x < source.width; ++x)
            if (!insideSourceRectangle(clipped, x, y)) setPixel(source, x, y, word);
}

}  // namespace reduceChecks
