// reducer_bench.cpp - the reducer on cases C1 to C6 against OpenCV's INTER_AREA (one thread) and a read-once sum.
//
// Every case runs the streaming kernel at the best instruction set this processor
// offers and at SSE2 alone (what the 32-bit module may assume), and, when OpenCV
// was found at configure time, cv::resize with INTER_AREA on one thread and a
// plain sum over the source: the floor of any kernel that reads it once. After
// the run a table gives each time as a ratio to OpenCV's, from the minimum over
// the repetitions of this one run. Interleave and repeat, on a quiet machine:
//   reducer_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=11
// BOXREDUCE_INSTRUCTIONS=sse2 (or scalar) lowers the ceiling of the "best" rows too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <emmintrin.h>

#include "reducer/kernel_plan.h"
#include "reducer/reducer.h"

#if BOXREDUCE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct BenchCase {
    const char* name;
    std::int32_t srcWidth, srcHeight, dstWidth, dstHeight;
};

const BenchCase cases[] = {
    {"C1", 4096, 4096, 1024, 1024},  // 1/4
    {"C2", 1920, 1080, 640, 360},    // 1/3
    {"C3", 3000, 2000, 1024, 683},   // about 1/2.93
    {"C4", 2048, 2048, 1365, 1365},  // about 1/1.5
    {"C5", 8192, 8192, 256, 256},    // 1/32
    {"C6", 4096, 4096, 2048, 2048},  // 1/2
};

// Random RGBA bytes, made once per case and read in place by every contender, so
// that all of them meet the same memory (pages, alignment, cache state).
std::vector<std::uint8_t>& sourcePixels(const BenchCase& c) {
    static std::map<std::string, std::vector<std::uint8_t>> made;
    std::vector<std::uint8_t>& bytes = made[c.name];
    if (bytes.empty()) {
        bytes.resize(static_cast<std::size_t>(c.srcWidth) * static_cast<std::size_t>(c.srcHeight) * 4);
        std::uint64_t state = 0x9e3779b97f4a7c15u;
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(&bytes[i], &state, std::min<std::size_t>(8, bytes.size() - i));
        }
    }
    return bytes;
}

InstructionSet ceilingFromEnvironment() {
    const char* text = std::getenv("BOXREDUCE_INSTRUCTIONS");
    if (text == nullptr) return bestInstructionSet();
    if (std::strcmp(text, "scalar") == 0) return InstructionSet::scalar;
    if (std::strcmp(text, "sse2") == 0) return InstructionSet::sse2;
    return bestInstructionSet();
}

void runReducer(benchmark::State& state, const BenchCase* c, InstructionSet ceiling) {
    std::vector<std::uint8_t>& source = sourcePixels(*c);
    std::vector<std::uint8_t> destination(static_cast<std::size_t>(c->dstWidth) *
                                          static_cast<std::size_t>(c->dstHeight) * 4);
    ReduceJob job = {};
    job.dwidth = c->dstWidth;
    job.dheight = c->dstHeight;
    job.swidth = c->srcWidth;
    job.sheight = c->srcHeight;
    job.srcImage = {source.data(), c->srcWidth, c->srcHeight, c->srcWidth * 4};
    job.dstImage = {destination.data(), c->dstWidth, c->dstHeight, c->dstWidth * 4};
    if (!clipJob(job)) {
        state.SkipWithError("no area");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(reduceAreaWith(job, KernelChoice::automatic, ceiling));
        benchmark::ClobberMemory();
    }
}

// The floor: every source byte read once, in order, and added up, 64 bytes a step
// into four independent 64-bit lane pairs, so that memory, not arithmetic, sets the pace.
void runReadOnce(benchmark::State& state, const BenchCase* c) {
    const std::vector<std::uint8_t>& source = sourcePixels(*c);
    const std::size_t blocks = source.size() / 64;  // every case's size is a multiple of 64
    for (auto _ : state) {
        __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
        const auto* p = reinterpret_cast<const __m128i*>(source.data());
        for (std::size_t i = 0; i < blocks; ++i, p += 4) {
            s0 = _mm_add_epi64(s0, _mm_loadu_si128(p));
            s1 = _mm_add_epi64(s1, _mm_loadu_si128(p + 1));
            s2 = _mm_add_epi64(s2, _mm_loadu_si128(p + 2));
            s3 = _mm_add_epi64(s3, _mm_loadu_si128(p + 3));
        }
        __m128i sum = _mm_add_epi64(_mm_add_epi64(s0, s1), _mm_add_epi64(s2, s3));
        benchmark::DoNotOptimize(sum);
    }
}

#if BOXREDUCE_BENCH_OPENCV
void runOpenCv(benchmark::State& state, const BenchCase* c) {
    cv::setNumThreads(1);
    std::vector<std::uint8_t>& source = sourcePixels(*c);
    const cv::Mat src(c->srcHeight, c->srcWidth, CV_8UC4, source.data());
    cv::Mat dst(c->dstHeight, c->dstWidth, CV_8UC4);
    for (auto _ : state) {
        cv::resize(src, dst, cv::Size(c->dstWidth, c->dstHeight), 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
}
#endif

// Keeps the console output and gathers each benchmark's minimum time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best;  // name -> minimum real time, ns

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find("/repeats"));
            const double ns = run.GetAdjustedRealTime() *
                              (run.time_unit == benchmark::kMillisecond ? 1e6
                               : run.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
            const auto it = best.find(name);
            if (it == best.end() || ns < it->second) best[name] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const InstructionSet ceiling = ceilingFromEnvironment();
    for (const BenchCase& c : cases) {
        const std::string name = c.name;
        benchmark::RegisterBenchmark((name + "/boxReduce").c_str(), runReducer, &c, ceiling)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/boxReduce_sse2").c_str(), runReducer, &c,
                                     InstructionSet::sse2)
            ->Unit(benchmark::kMillisecond);
#if BOXREDUCE_BENCH_OPENCV
        benchmark::RegisterBenchmark((name + "/opencv_area_1thread").c_str(), runOpenCv, &c)
            ->Unit(benchmark::kMillisecond);
#endif
        benchmark::RegisterBenchmark((name + "/read_once").c_str(), runReadOnce, &c)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const char* best = ceiling == InstructionSet::sse2 ? "SSE2" : "scalar";
    std::printf("\nMinimum times of this run (ms); ratios to OpenCV INTER_AREA on one thread.\n");
    std::printf("best instruction set: %s\n\n", best);
    std::printf("| case | boxReduce (%s) | boxReduce (SSE2) | OpenCV | read once | %s / OpenCV | SSE2 / OpenCV | %s / read once |\n",
                best, best, best);
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const BenchCase& c : cases) {
        const std::string name = c.name;
        const auto time = [&](const char* what) {
            const auto it = reporter.best.find(name + "/" + what);
            return it == reporter.best.end() ? 0.0 : it->second / 1e6;
        };
        const double ours = time("boxReduce"), sse2 = time("boxReduce_sse2"),
                     opencv = time("opencv_area_1thread"), floor = time("read_once");
        if (ours == 0.0) continue;
        std::printf("| %s %dx%d -> %dx%d | %.3f | %.3f | %.3f | %.3f | ", c.name, c.srcWidth, c.srcHeight,
                    c.dstWidth, c.dstHeight, ours, sse2, opencv, floor);
        if (opencv > 0.0)
            std::printf("%.2f | %.2f | ", ours / opencv, sse2 / opencv);
        else
            std::printf("- | - | ");
        if (floor > 0.0)
            std::printf("%.2f |\n", ours / floor);
        else
            std::printf("- |\n");
    }
    return 0;
}
