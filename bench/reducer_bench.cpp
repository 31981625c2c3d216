// reducer_bench.cpp - reduceArea against the plain nine-region reduceAreaReference on typical reductions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reducer/reducer.h"

namespace {

constexpr std::int32_t sourceWidth = 1024;
constexpr std::int32_t sourceHeight = 768;

std::vector<std::uint8_t> noisePixels(std::int32_t width, std::int32_t height) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) *
                                    static_cast<std::size_t>(height) * 4);
    std::uint32_t state = 2463534242u;
    for (std::uint8_t& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

// 1024x768 reduced by `factor` along both axes, to a sub-pixel origin.
void reduce(benchmark::State& state, double factor, KernelChoice kernel) {
    std::vector<std::uint8_t> source = noisePixels(sourceWidth, sourceHeight);
    const double dwidth = sourceWidth / factor;
    const double dheight = sourceHeight / factor;
    const std::int32_t dstWidth = static_cast<std::int32_t>(dwidth) + 2;
    const std::int32_t dstHeight = static_cast<std::int32_t>(dheight) + 2;
    std::vector<std::uint8_t> destination(static_cast<std::size_t>(dstWidth) *
                                          static_cast<std::size_t>(dstHeight) * 4);

    ReduceJob job = {};
    job.dleft = 0.25;
    job.dtop = 0.5;
    job.dwidth = dwidth;
    job.dheight = dheight;
    job.swidth = sourceWidth;
    job.sheight = sourceHeight;
    job.srcImage = {source.data(), sourceWidth, sourceHeight, sourceWidth * 4};
    job.dstImage = {destination.data(), dstWidth, dstHeight, dstWidth * 4};
    if (!clipJob(job)) {
        state.SkipWithError("no area");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(reduceAreaWith(job, kernel));
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * sourceWidth * sourceHeight);  // source pixels
}

// Each reduction twice in the same run, reference first: the ratio of the two
// times is the speed-up of reduceArea.
const bool registered = [] {
    const struct {
        const char* name;
        double factor;
    } reductions[] = {
        {"half", 2.0},
        {"third", 3.0},
        {"one_4_5th", 4.5},
        {"sixteenth", 16.0},
        {"one_20th", 20.0},  // past the 32-bit limit of the sums: both take 64 bits
    };
    for (const auto& r : reductions) {
        const std::string name = std::string("reduce/") + r.name;
        benchmark::RegisterBenchmark((name + "_reference").c_str(), reduce, r.factor,
                                     KernelChoice::reference)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((name + "_fast").c_str(), reduce, r.factor,
                                     KernelChoice::automatic)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
