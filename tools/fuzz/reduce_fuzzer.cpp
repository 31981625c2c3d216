// reduce_fuzzer.cpp - libFuzzer driver for the reducer: clipJob, then every kernel on exactly sized images.
//
// Half the inputs (by a hash of all their bytes, so that every mutation draws anew)
// pick a threshold of the kernel's plan from the table the threshold test uses
// (tests/reducer/thresholds.h), an offset of -3 to +3 from it, one of its reductions,
// nudged by a fraction of a pixel or not, and a white or opaque random source of rows
// overlapping or repeated in memory: every bound of the plan is met in a short run,
// though its sources have up to 17 million pixels. Every path of the kernel must give
// the reference's bytes there. A coverage-guided choice would not do: every threshold
// runs the same code on both of its sides.
//
// The other inputs decode into two images (1 to 64 pixels a side, rows top-down or
// bottom-up, 0 to 15 bytes of padding after each row), the four destination reals
// and the four source integers. A job the method would refuse ends the run. Else
// clipJob runs, and when it leaves an area every path of the kernel writes it on
// its own copy of the images. Each image lives in a heap block of exactly its size, so that
// AddressSanitizer stops any access outside it. A failed property prints the job
// and aborts.
//
// Checked: every path of the kernel (tests/reducer/reduce_checks.h) agrees with
// the reference byte for byte; nothing outside the clipped area is written, the
// source included; pixels outside the clipped source rectangle and the padding do
// not count; no channel passes the largest value of the source rectangle; a
// uniform opaque source gives its colour to every fully covered destination pixel;
// and, for jobs of plain size, clipJob writes where the source rectangle lands in
// the destination image, no less and no more.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "layer_method/argument_rule.h"
#include "reducer/reducer.h"
#include "tests/reducer/reduce_checks.h"
#include "tests/reducer/thresholds.h"
#include "tools/fuzz/fuzz_input.h"

namespace {

constexpr std::uint8_t kPaddingByte = 0x4F;
constexpr std::uint8_t kScrambledPaddingByte = 0xC7;
constexpr std::uint32_t kOldPixel = 0x44332211u;
constexpr std::uint32_t kScrambledPixel = 0x3CC35AA5u;

// One image in a block of exactly its size: rows of width * 4 bytes, padding
// between them but none after the last, so that the block ends on a pixel.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t pitch = 0;  // negative: the top row lies at the end of the block
    std::size_t size = 0;
    std::unique_ptr<std::uint8_t[]> block;

    Image() = default;
    Image(std::int32_t w, std::int32_t h, std::int32_t padding, bool bottomUp)
        : width(w), height(h), pitch((w * 4 + padding) * (bottomUp ? -1 : 1)) {
        size = static_cast<std::size_t>(h - 1) * static_cast<std::size_t>(std::abs(pitch)) +
               static_cast<std::size_t>(w) * 4;
        block.reset(new std::uint8_t[size]);
        std::memset(block.get(), kPaddingByte, size);
    }
    Image copy() const {
        Image c;
        c.width = width;
        c.height = height;
        c.pitch = pitch;
        c.size = size;
        c.block.reset(new std::uint8_t[size]);
        std::memcpy(c.block.get(), block.get(), size);
        return c;
    }
    std::uint8_t* topLeft() const {
        return pitch < 0 ? block.get() + static_cast<std::size_t>(height - 1) * static_cast<std::size_t>(-pitch)
                         : block.get();
    }
    std::size_t offset(std::int32_t x, std::int32_t y) const {
        return static_cast<std::size_t>(topLeft() - block.get() + std::ptrdiff_t{y} * pitch + std::ptrdiff_t{x} * 4);
    }
    std::uint32_t get(std::int32_t x, std::int32_t y) const {
        std::uint32_t v;
        std::memcpy(&v, block.get() + offset(x, y), 4);
        return v;
    }
    void set(std::int32_t x, std::int32_t y, std::uint32_t v) { std::memcpy(block.get() + offset(x, y), &v, 4); }
    void fillPadding(std::uint8_t value) {
        for (std::int32_t y = 0; y + 1 < height; ++y) {
            const std::size_t end = offset(0, y) + static_cast<std::size_t>(width) * 4;
            const std::size_t padding = static_cast<std::size_t>(std::abs(pitch) - width * 4);
            // Bottom-up rows: the padding after row y lies after row y + 1 in memory.
            const std::size_t start = pitch > 0 ? end : offset(0, y + 1) + static_cast<std::size_t>(width) * 4;
            std::memset(block.get() + start, value, padding);
        }
    }
    LayerImage view() const { return {topLeft(), width, height, pitch}; }
    bool sameBytes(const Image& other) const {
        return size == other.size && std::memcmp(block.get(), other.block.get(), size) == 0;
    }
};

std::uint32_t mix(std::uint32_t v) {
    v ^= v >> 15;
    v *= 0x2c1b3c6du;
    v ^= v >> 12;
    v *= 0x297a2d39u;
    v ^= v >> 15;
    return v;
}

enum class SourceKind { uniformOpaque, uniform, hashed, inputBytes };

struct Case {
    Image src;
    Image dst;  // empty when the destination is the source image itself
    bool sameImage = false;
    SourceKind kind = SourceKind::uniformOpaque;
    std::uint32_t colour = 0;
    double dleft = 0, dtop = 0, dwidth = 0, dheight = 0;
    std::int32_t sleft = 0, stop = 0, swidth = 0, sheight = 0;

    const Image& target() const { return sameImage ? src : dst; }
};

Case decode(const std::uint8_t* data, std::size_t size) {
    fuzz::ByteReader in(data, size);
    Case c;
    const std::int32_t srcWidth = 1 + in.byte() % 64;
    const std::int32_t srcHeight = 1 + in.byte() % 64;
    const std::int32_t dstWidth = 1 + in.byte() % 64;
    const std::int32_t dstHeight = 1 + in.byte() % 64;
    const std::uint8_t layout = in.byte();
    const std::uint8_t paddings = in.byte();
    c.sameImage = (layout & 0x04) != 0;
    c.kind = static_cast<SourceKind>((layout >> 3) % 4);
    c.colour = in.u32();
    if (c.kind == SourceKind::uniformOpaque) c.colour |= 0xff000000u;

    c.src = Image(srcWidth, srcHeight, paddings % 16, (layout & 0x01) != 0);
    if (!c.sameImage) c.dst = Image(dstWidth, dstHeight, paddings / 16, (layout & 0x02) != 0);

    c.sleft = low32(fuzz::decodeInteger(in, srcWidth));
    c.stop = low32(fuzz::decodeInteger(in, srcHeight));
    c.swidth = low32(fuzz::decodeInteger(in, srcWidth));
    c.sheight = low32(fuzz::decodeInteger(in, srcHeight));
    const Image& target = c.target();
    c.dleft = fuzz::decodeReal(in, target.width);
    c.dtop = fuzz::decodeReal(in, target.height);
    c.dwidth = fuzz::decodeReal(in, c.swidth);
    c.dheight = fuzz::decodeReal(in, c.sheight);

    const std::uint8_t* bytes = in.rest();
    const std::size_t byteCount = in.restSize();
    std::uint32_t n = 0;
    for (std::int32_t y = 0; y < srcHeight; ++y)
        for (std::int32_t x = 0; x < srcWidth; ++x, ++n) {
            std::uint32_t v = c.colour;
            if (c.kind == SourceKind::hashed) {
                v = mix(c.colour ^ n * 0x9e3779b1u);
            } else if (c.kind == SourceKind::inputBytes) {
                v = 0;
                for (std::uint32_t k = 0; k < 4 && byteCount > 0; ++k)
                    v |= static_cast<std::uint32_t>(bytes[(4 * n + k) % byteCount]) << (8 * k);
            }
            c.src.set(x, y, v);
        }
    if (!c.sameImage)
        for (std::int32_t y = 0; y < dstHeight; ++y)
            for (std::int32_t x = 0; x < dstWidth; ++x) c.dst.set(x, y, kOldPixel);
    return c;
}

// The numeric checks of the method, which come before any layer is read.
bool methodAccepts(const Case& c) {
    ReduceJob job{};
    job.dwidth = c.dwidth;
    job.dheight = c.dheight;
    job.swidth = c.swidth;
    job.sheight = c.sheight;
    return checkArguments(job) == ArgumentCheck::accepted;
}

ReduceJob makeJob(const Case& c, const Image& src, const Image& dst) {
    ReduceJob job{};
    job.dleft = c.dleft;
    job.dtop = c.dtop;
    job.dwidth = c.dwidth;
    job.dheight = c.dheight;
    job.sleft = c.sleft;
    job.stop = c.stop;
    job.swidth = c.swidth;
    job.sheight = c.sheight;
    job.srcImage = src.view();
    job.dstImage = dst.view();
    return job;
}

const Case* currentCase = nullptr;
const ReduceJob* currentClip = nullptr;

[[noreturn]] void fail(const char* what, std::int32_t x = -1, std::int32_t y = -1) {
    const Case& c = *currentCase;
    std::fprintf(stderr, "reduce_fuzzer: %s", what);
    if (x >= 0) std::fprintf(stderr, " at (%d, %d)", x, y);
    std::fprintf(stderr,
                 "\n  source %dx%d pitch %d, destination %dx%d pitch %d%s\n"
                 "  dleft %.17g dtop %.17g dwidth %.17g dheight %.17g\n"
                 "  sleft %d stop %d swidth %d sheight %d\n",
                 c.src.width, c.src.height, c.src.pitch, c.target().width, c.target().height, c.target().pitch,
                 c.sameImage ? " (the same image)" : "", c.dleft, c.dtop, c.dwidth, c.dheight, c.sleft, c.stop,
                 c.swidth, c.sheight);
    if (currentClip != nullptr) {
        const ReduceJob& j = *currentClip;
        std::fprintf(stderr,
                     "  clipped: dleft %.17g dtop %.17g dwidth %.17g dheight %.17g sleft %d stop %d swidth %d "
                     "sheight %d\n  ileft %d itop %d iwidth %d iheight %d columns [%d, %d) rows [%d, %d)\n",
                     j.dleft, j.dtop, j.dwidth, j.dheight, j.sleft, j.stop, j.swidth, j.sheight, j.ileft, j.itop,
                     j.iwidth, j.iheight, j.columnBegin, j.columnEnd, j.rowBegin, j.rowEnd);
    }
    std::abort();
}

// The source and destination of one kernel run.
struct Run {
    Image src;
    Image dst;
    const Image& target(const Case& c) const { return c.sameImage ? src : dst; }
};

Run runKernel(const Case& c, const ReduceJob& clipped, const reduceChecks::KernelRun& kernel, bool scramble) {
    Run r{c.src.copy(), c.sameImage ? Image() : c.dst.copy()};
    if (scramble) {
        r.src.fillPadding(kScrambledPaddingByte);
        reduceChecks::scrambleOutsideRectangle(r.src.view(), clipped, kScrambledPixel);
    }
    ReduceJob job = clipped;  // clipJob's results do not depend on where the pixels lie
    job.srcImage.buffer = r.src.topLeft();
    job.dstImage.buffer = r.target(c).topLeft();
    if (!reduceChecks::runKernel(job, kernel)) std::abort();  // small areas: the allocation cannot fail
    return r;
}

void check(const std::string& failure) {
    if (!failure.empty()) fail(failure.c_str());
}

// Where the part of the source rectangle inside the source image lands in the
// destination image, along one axis: [begin, end), empty when end <= begin.
struct Landing {
    bool sourceMeets;  // false: no source pixel of the rectangle lies in the image
    double begin;
    double end;
};

Landing landing(double dstart, double dsize, std::int64_t sstart, std::int64_t ssize, std::int64_t srcSize,
                std::int64_t dstSize) {
    const double perPixel = dsize / static_cast<double>(ssize);
    const std::int64_t s0 = std::max<std::int64_t>(sstart, 0);
    const std::int64_t s1 = std::min<std::int64_t>(sstart + ssize, srcSize);
    if (s1 <= s0) return {false, 0.0, 0.0};
    const double d0 = dstart + static_cast<double>(s0 - sstart) * perPixel;
    const double d1 = dstart + static_cast<double>(s1 - sstart) * perPixel;
    return {true, std::max(d0, 0.0), std::min(d1, static_cast<double>(dstSize))};
}

// A job of plain size: every number small and finite, and a ratio that keeps
// the span weights far from 32 bits. For these the landing area above is exact
// to well within the margin used below.
bool plainSize(const Case& c) {
    const double reals[] = {c.dleft, c.dtop, c.dwidth, c.dheight};
    for (double v : reals)
        if (!(std::fabs(v) <= 1048576.0)) return false;
    if (!(c.dwidth >= 1.0 / 256) || !(c.dheight >= 1.0 / 256)) return false;
    if (std::abs(std::int64_t{c.sleft}) > 1048576 || std::abs(std::int64_t{c.stop}) > 1048576) return false;
    if (c.swidth > 1048576 || c.sheight > 1048576) return false;
    return c.swidth / c.dwidth <= 1048576.0 && c.sheight / c.dheight <= 1048576.0;
}

// Checks the clip's verdict and written area against the landing area, with a
// margin of uncertainty at each edge.
void checkLanding(const Case& c, bool clipped, const ReduceJob& job) {
    if (!plainSize(c)) return;
    constexpr double margin = 1e-6;
    const Image& target = c.target();
    const Landing across = landing(c.dleft, c.dwidth, c.sleft, c.swidth, c.src.width, target.width);
    const Landing down = landing(c.dtop, c.dheight, c.stop, c.sheight, c.src.height, target.height);
    const bool surelyVisible = across.end - across.begin > margin && down.end - down.begin > margin;
    const bool surelyHidden = !across.sourceMeets || !down.sourceMeets || across.end - across.begin < -margin ||
                              down.end - down.begin < -margin;
    if (surelyVisible && !clipped) fail("clipJob left no area where the source rectangle lands in the image");
    if (surelyHidden && clipped) fail("clipJob left an area where the source rectangle does not land");
    if (!clipped) return;
    const auto within = [&](const Landing& l, std::int64_t first, std::int64_t end) {
        // Written pixels must touch the landing area; those it surely touches must be written.
        if (first < static_cast<std::int64_t>(std::floor(l.begin - margin))) return false;
        if (end > static_cast<std::int64_t>(std::ceil(l.end + margin))) return false;
        if (l.end - l.begin > 2 * margin) {
            if (first > static_cast<std::int64_t>(std::floor(l.begin + margin))) return false;
            if (end < static_cast<std::int64_t>(std::ceil(l.end - margin))) return false;
        }
        return true;
    };
    if (!within(across, std::int64_t{job.ileft} + job.columnBegin, std::int64_t{job.ileft} + job.columnEnd))
        fail("the written columns are not those the source rectangle lands on");
    if (!within(down, std::int64_t{job.itop} + job.rowBegin, std::int64_t{job.itop} + job.rowEnd))
        fail("the written rows are not those the source rectangle lands on");
}

void checkClipInvariants(const Case& c, const ReduceJob& j) {
    const Image& target = c.target();
    if (j.swidth < 1 || j.sleft < 0 || std::int64_t{j.sleft} + j.swidth > c.src.width)
        fail("clipped source columns outside the source image");
    if (j.sheight < 1 || j.stop < 0 || std::int64_t{j.stop} + j.sheight > c.src.height)
        fail("clipped source rows outside the source image");
    if (!(j.dwidth > 0.0) || !(j.dheight > 0.0)) fail("clipped destination size not positive");
    if (j.columnBegin < 0 || j.columnBegin >= j.columnEnd || j.columnEnd > j.iwidth ||
        std::int64_t{j.ileft} + j.columnBegin < 0 || std::int64_t{j.ileft} + j.columnEnd > target.width)
        fail("destination columns outside the destination image");
    if (j.rowBegin < 0 || j.rowBegin >= j.rowEnd || j.rowEnd > j.iheight || std::int64_t{j.itop} + j.rowBegin < 0 ||
        std::int64_t{j.itop} + j.rowEnd > target.height)
        fail("destination rows outside the destination image");
}

// A reduction next to a threshold of the plan: every path against the reference.
// The next 32 bits of a splitmix64 sequence from state.
std::uint32_t draw(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

void checkNearAThreshold(std::uint64_t state) {
    const std::vector<thresholds::Threshold>& table = thresholds::table();
    const thresholds::Threshold& entry = table[draw(state) % table.size()];
    const auto offset = static_cast<std::int32_t>(draw(state) % 7) - 3;
    const std::vector<thresholds::Geometry> geometries = entry.geometries(entry.value, offset);
    const std::uint32_t pick = draw(state);
    if (geometries.empty()) return;
    thresholds::Geometry g = geometries[pick % geometries.size()];
    // A quarter of the draws move the destination by up to 1/4 pixel each way, in
    // 1/256: the same bounds with fractional spans.
    if (draw(state) % 4 == 0) {
        g.dleft += static_cast<double>(draw(state) % 64) / 256.0;
        g.dtop += static_cast<double>(draw(state) % 64) / 256.0;
        g.dstWidth += 1;
        g.dstHeight += 1;
    }
    const auto kind = draw(state) % 2 == 0 ? thresholds::SourceKind::white : thresholds::SourceKind::opaqueRandom;
    const thresholds::CheapSource source(g.srcWidth, g.srcHeight, kind, draw(state));

    Case c;  // for the report
    c.src.width = g.srcWidth;
    c.src.height = g.srcHeight;
    c.src.pitch = source.view().pitch;
    c.dst = Image(g.dstWidth, g.dstHeight, 0, false);
    c.dleft = g.dleft;
    c.dtop = g.dtop;
    c.dwidth = g.dwidth;
    c.dheight = g.dheight;
    c.swidth = g.srcWidth;
    c.sheight = g.srcHeight;
    currentCase = &c;
    currentClip = nullptr;

    const auto reduceBy = [&](const reduceChecks::KernelRun& run) {
        Image dst(g.dstWidth, g.dstHeight, 0, false);
        for (std::int32_t y = 0; y < dst.height; ++y)
            for (std::int32_t x = 0; x < dst.width; ++x) dst.set(x, y, kOldPixel);
        ReduceJob job = thresholds::jobOf(g, source.view(), dst.view());
        if (!clipJob(job)) fail("a threshold's reduction left no area");
        if (!reduceChecks::runKernel(job, run)) fail("a threshold's reduction found no memory");
        return dst;
    };
    const std::vector<reduceChecks::KernelRun> runs = reduceChecks::kernelRuns();
    const Image expected = reduceBy(runs[0]);
    for (std::size_t k = 1; k < runs.size(); ++k)
        if (!reduceBy(runs[k]).sameBytes(expected))
            fail((std::string("near the threshold of ") + entry.decidedBy + ", the path " + runs[k].name +
                  " differs from the reference")
                     .c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3u;
    if ((hash & 1) != 0) {
        checkNearAThreshold(hash);
        return 0;
    }
    const Case c = decode(data, size);
    currentCase = &c;
    currentClip = nullptr;
    if (!methodAccepts(c)) return 0;

    ReduceJob clipped = makeJob(c, c.src, c.target());
    const bool area = clipJob(clipped);
    if (area) {
        currentClip = &clipped;
        checkClipInvariants(c, clipped);
    }
    checkLanding(c, area, clipped);
    if (!area) return 0;

    // The reference, then every other path on a source scrambled outside the clipped
    // rectangle (unless the destination shares the image): only the rectangle counts.
    const std::vector<reduceChecks::KernelRun> runs = reduceChecks::kernelRuns();
    const Run expected = runKernel(c, clipped, runs[0], false);
    for (std::size_t k = 1; k < runs.size(); ++k) {
        const Run r = runKernel(c, clipped, runs[k], !c.sameImage);
        if (!r.target(c).sameBytes(expected.target(c)))
            fail((std::string("the path ") + runs[k].name + " differs from the reference").c_str());
    }
    if (!c.sameImage) {
        const reduceChecks::KernelRun automatic = {"automatic", KernelChoice::automatic, bestInstructionSet()};
        const Run r = runKernel(c, clipped, automatic, false);
        if (!r.src.sameBytes(c.src)) fail("the kernel wrote into the source");
        if (!r.dst.sameBytes(expected.dst)) fail("the automatic path differs from the reference");
    }

    // Nothing outside the area changes: padding bytes, and pixels outside the area.
    const Image& before = c.target();
    const Image& after = expected.target(c);
    check(reduceChecks::outsideAreaKept(before.view(), after.view(), clipped));
    {
        Image padding = after.copy();
        for (std::int32_t y = 0; y < before.height; ++y)
            for (std::int32_t x = 0; x < before.width; ++x) padding.set(x, y, before.get(x, y));
        if (!padding.sameBytes(before)) fail("a padding byte changed");
    }
    if (c.sameImage) return 0;  // the properties below assume the source stays as it was
    check(reduceChecks::meansWithinSource(c.src.view(), after.view(), clipped));
    if (c.kind == SourceKind::uniformOpaque)
        check(reduceChecks::uniformSourceKept(c.colour, after.view(), clipped, plainSize(c)));
    return 0;
}
