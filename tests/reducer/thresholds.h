// thresholds.h - every threshold the kernel's plan and row functions decide by, and jobs on both sides of each.
//
// One table, shared by the threshold test and the reducer fuzzer. Each entry names the
// constants or the condition it stands for, the axis or product they bound, and the
// value at which the path changes, taken from the kernel's own definitions; from that
// it makes reductions whose bounded quantity lies any offset away, with the source
// pixels each needs. A source of millions of pixels stays cheap: its rows overlap in
// memory, one pixel apart, or repeat one row (CheapSource).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reducer/kernel_plan.h"
#include "reducer/reducer.h"

namespace thresholds {

// A reduction of a whole source image into a destination image of its own, at
// (dleft, dtop); quantity is the value of the bounded axis or product it meets.
struct Geometry {
    std::int32_t srcWidth, srcHeight;
    double dleft, dtop, dwidth, dheight;
    std::int32_t dstWidth, dstHeight;
    std::int64_t quantity;
};

std::string geometryText(const Geometry& g);

// The job of that reduction from source into destination, not clipped yet.
ReduceJob jobOf(const Geometry& g, const LayerImage& source, const LayerImage& destination);

struct Threshold {
    const char* name;       // what the path decides there
    const char* decidedBy;  // the constants or the condition in the kernel
    const char* axis;       // the axis or product bounded
    std::int64_t value;     // the last quantity on the first side
    // Reductions whose quantity lies `offset` steps from value, along each axis the
    // entry varies (a step of one along an axis may move a product by more).
    std::vector<Geometry> (*geometries)(std::int64_t value, std::int32_t offset);
    // Whether the path a run of that choice took is the one its quantity calls for:
    // the fast path wherever it is safe, the safe one past it. Null: any path.
    bool (*pathHolds)(const KernelPath& path, KernelChoice choice, std::int64_t quantity);
};

const std::vector<Threshold>& table();

// The heaviest source, every byte 255, and an opaque one of hashed colours.
enum class SourceKind { white, opaqueRandom };

// An image whose pixel (x, y) is pixel x + step * y of one exactly sized heap block:
// step 1 (a pitch of 4 bytes, rows overlapping) while the block stays small, else step
// 0 (a pitch of 0, every row the same). AddressSanitizer stops any read outside it.
class CheapSource {
public:
    CheapSource(std::int32_t width, std::int32_t height, SourceKind kind, std::uint32_t seed);
    LayerImage view() const { return {block_.get(), width_, height_, pitch_}; }

private:
    std::int32_t width_, height_, pitch_;
    std::unique_ptr<std::uint8_t[]> block_;
};

}  // namespace thresholds
