// reducer_bench.cpp - the reducer against a read-once sum, OpenCV's INTER_AREA and libyuv's box.
//
// Every case runs the same contenders on the same source bytes:
//   sse2      this kernel with the SSE2 ceiling (what the shipped 32-bit DLL runs on a processor
//             without AVX2);
//   best      this kernel at the best instruction set of this build and processor (AVX2 where the
//             processor and the OS have it), registered only when that is more than SSE2, and
//             named by it;
//   budget    the same, built a second time nearer the shipped 32-bit DLL's register budget:
//             its 8 vector registers (xmm8-xmm15 kept free) and 12 general ones where it has 8
//             (r8-r11 kept free), in a 64-bit GCC build (bench/CMakeLists.txt says why);
//   read_once a plain SSE2 sum over the source, once per source: the floor of any kernel that
//             reads it once;
//   opencv    cv::resize(..., INTER_AREA) on one thread, when OpenCV was found at configure time;
//   libyuv    ARGBScale(..., kFilterBox), when libyuv was found at configure time. Its box is a
//             true box (rounding up) only at factors 2 and 4; elsewhere it samples points or
//             interpolates bilinearly, so its time there is not that of an area average.
// OpenCV and libyuv take whole destination sizes: a real size is rounded up for them.
//
// The groups of cases: C1 to C6; one 8192x8192 source (256 MiB, past every cache, made once)
// at ratios from 1.5 to 32, also 8190x8190 of it at ratio 3 (whole) beside 8192/3 (the last
// column and row partial), and spans of many rows (ratio 512, and the whole source into one
// pixel); the same ratios on a 1024x1024 source (4 MiB, in the cache), where the arithmetic
// shows even on a machine whose memory is slow; photo and screen thumbnails; small calls, whose
// cost is per call (clipping, the allocation, the span tables, the choice of path); pairs of
// calls that differ a little in their arguments, whose times should too; and common calls of
// scripts, time per call. Every call clips its job, as the method does.
//
// Run interleaved and repeated, and read ratios within the one run:
//   reducer_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=11
// After the run the minimum of each contender over the repetitions goes into markdown tables;
// --table_out=FILE writes them to FILE as well. --benchmark_out=FILE --benchmark_out_format=json
// keeps every run for scripts/plot-bench.py. BOXREDUCE_INSTRUCTIONS=sse2 (or scalar, or avx2)
// lowers the ceiling of the "best" rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <emmintrin.h>
#include <unistd.h>

#include "reducer/kernel_plan.h"
#include "reducer/reducer.h"

#if BOXREDUCE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#if BOXREDUCE_BENCH_LIBYUV
#include <libyuv/scale_argb.h>
#endif

#if BOXREDUCE_BENCH_BUDGET
// reduceAreaWith of the copy of the reducer built with the 32-bit register budget: its
// symbols carry the prefix budget_, so it is named here by its mangled name.
bool budgetReduceAreaWith(
    const ReduceJob& job, KernelChoice choice, InstructionSet ceiling,
    KernelPath* path) __asm__("budget__Z14reduceAreaWithRK9ReduceJob12KernelChoice14InstructionSetP10KernelPath");
#endif

namespace {

// The peers this build measures against.
const char* const peers =
#if BOXREDUCE_BENCH_OPENCV
    "OpenCV " CV_VERSION
#else
    "no OpenCV"
#endif
#if BOXREDUCE_BENCH_LIBYUV
    ", libyuv"
#else
    ", no libyuv"
#endif
    ;

enum class Group { classic, sweep, cachedSweep, thumbnail, small, pairs, scriptCalls };

struct BenchCase {
    const char* name;  // benchmark names are name/contender
    Group group;
    std::int32_t sourceWidth, sourceHeight;  // the source image, shared by cases of the same size
    std::int32_t width, height;              // the source rectangle read, from its top-left corner
    double dstWidth, dstHeight;              // the real destination size
    // Pairs: the case it is compared with (the first of a pair has none), and whether the
    // destination is the source's own layer, right of the source rectangle.
    const char* pairedWith = nullptr;
    bool sameLayer = false;

    double ratio() const { return width / dstWidth; }
    std::int32_t wholeWidth() const { return static_cast<std::int32_t>(std::ceil(dstWidth)); }
    std::int32_t wholeHeight() const { return static_cast<std::int32_t>(std::ceil(dstHeight)); }
    // A box of whole pixels, 2 or 4 wide and high: where libyuv's kFilterBox averages boxes.
    bool libyuvBox() const {
        for (std::int32_t f : {2, 4})
            if (width == f * wholeWidth() && height == f * wholeHeight() && dstWidth == wholeWidth() &&
                dstHeight == wholeHeight())
                return true;
        return false;
    }
};

constexpr std::int32_t side = 8192;
constexpr std::int32_t cached = 1024;

const BenchCase cases[] = {
    {"C1", Group::classic, 4096, 4096, 4096, 4096, 1024, 1024},  // 1/4
    {"C2", Group::classic, 1920, 1080, 1920, 1080, 640, 360},    // 1/3
    {"C3", Group::classic, 3000, 2000, 3000, 2000, 1024, 683},   // about 1/2.93
    {"C4", Group::classic, 2048, 2048, 2048, 2048, 1365, 1365},  // about 1/1.5
    {"C5", Group::classic, side, side, side, side, 256, 256},    // 1/32
    {"C6", Group::classic, 4096, 4096, 4096, 4096, 2048, 2048},  // 1/2
    // Fits to a window: 5:4, 4:3 (3:4 of each side), 3:2 and 7:4.
    {"R1.25", Group::sweep, side, side, side, side, side / 1.25, side / 1.25},
    {"R1.33", Group::sweep, side, side, side, side, side * 0.75, side * 0.75},
    {"R1.5", Group::sweep, side, side, side, side, side / 1.5, side / 1.5},
    {"R1.75", Group::sweep, side, side, side, side, side / 1.75, side / 1.75},
    {"R2", Group::sweep, side, side, side, side, side / 2.0, side / 2.0},
    {"R2.93", Group::sweep, side, side, side, side, side / 2.93, side / 2.93},
    // At 3 the last column and row are partial; 8190x8190 of the same source has whole ones.
    {"R3", Group::sweep, side, side, side, side, side / 3.0, side / 3.0},
    {"R3_8190", Group::sweep, side, side, 8190, 8190, 2730, 2730},
    {"R4", Group::sweep, side, side, side, side, side / 4.0, side / 4.0},
    {"R7.875", Group::sweep, side, side, side, side, side / 7.875, side / 7.875},
    {"R10.08", Group::sweep, side, side, side, side, side / 10.08, side / 10.08},
    {"R8", Group::sweep, side, side, side, side, side / 8.0, side / 8.0},
    {"R10", Group::sweep, side, side, side, side, side / 10.0, side / 10.0},
    {"R32", Group::sweep, side, side, side, side, side / 32.0, side / 32.0},
    {"R512", Group::sweep, side, side, side, side, side / 512.0, side / 512.0},
    {"R8192", Group::sweep, side, side, side, side, 1, 1},  // the mean colour of the source
    {"K1.25", Group::cachedSweep, cached, cached, cached, cached, cached / 1.25, cached / 1.25},
    {"K1.33", Group::cachedSweep, cached, cached, cached, cached, cached * 0.75, cached * 0.75},
    {"K1.5", Group::cachedSweep, cached, cached, cached, cached, cached / 1.5, cached / 1.5},
    {"K1.75", Group::cachedSweep, cached, cached, cached, cached, cached / 1.75, cached / 1.75},
    {"K2", Group::cachedSweep, cached, cached, cached, cached, cached / 2.0, cached / 2.0},
    {"K2.93", Group::cachedSweep, cached, cached, cached, cached, cached / 2.93, cached / 2.93},
    {"K3", Group::cachedSweep, cached, cached, cached, cached, cached / 3.0, cached / 3.0},
    {"K3_1023", Group::cachedSweep, cached, cached, 1023, 1023, 341, 341},
    {"K4", Group::cachedSweep, cached, cached, cached, cached, cached / 4.0, cached / 4.0},
    {"K7.875", Group::cachedSweep, cached, cached, cached, cached, cached / 7.875, cached / 7.875},
    {"K8", Group::cachedSweep, cached, cached, cached, cached, cached / 8.0, cached / 8.0},
    {"K10", Group::cachedSweep, cached, cached, cached, cached, cached / 10.0, cached / 10.0},
    {"K10.08", Group::cachedSweep, cached, cached, cached, cached, cached / 10.08, cached / 10.08},
    {"K32", Group::cachedSweep, cached, cached, cached, cached, cached / 32.0, cached / 32.0},
    {"T1920x1080_256x144", Group::thumbnail, 1920, 1080, 1920, 1080, 256, 144},
    {"T4032x3024_512x384", Group::thumbnail, 4032, 3024, 4032, 3024, 512, 384},
    {"T4032x3024_400x300", Group::thumbnail, 4032, 3024, 4032, 3024, 400, 300},
    {"T1366x768_1024x576", Group::thumbnail, 1366, 768, 1366, 768, 1024, 576},
    {"S64_16", Group::small, 64, 64, 64, 64, 16, 16},
    {"S64_21.33", Group::small, 64, 64, 64, 64, 64 / 3.0, 64 / 3.0},
    {"S256_85.3", Group::small, 256, 256, 256, 256, 256 / 3.0, 256 / 3.0},
    // Each second case differs a little from the first of its pair.
    {"P4096_4096x16", Group::pairs, 4096, 4096, 4096, 4096, 4096, 16},
    {"P4096_4096x15.9", Group::pairs, 4096, 4096, 4096, 4096, 4096, 15.9, "P4096_4096x16"},
    {"P64x65536_64x256", Group::pairs, 64, 65536, 64, 65536, 64, 256},
    {"P64x65536_64x255", Group::pairs, 64, 65536, 64, 65536, 64, 255, "P64x65536_64x256"},
    {"P8192_32", Group::pairs, side, side, side, side, 32, 32},
    {"P8192_32x31.5", Group::pairs, side, side, side, side, 32, 31.5, "P8192_32"},
    {"P8192_64", Group::pairs, side, side, side, side, 64, 64},
    {"P8192_1", Group::pairs, side, side, side, side, 1, 1, "P8192_64"},
    // A 4096x4096 rectangle of a 5120x4096 layer into 1024x1024: of another layer, then the
    // same layer's columns right of it, rows shared but no pixel.
    {"P5120_1024_another", Group::pairs, 5120, 4096, 4096, 4096, 1024, 1024},
    {"P5120_1024_same", Group::pairs, 5120, 4096, 4096, 4096, 1024, 1024, "P5120_1024_another", true},
    {"P4096_2048", Group::pairs, 4096, 4096, 4096, 4096, 2048, 2048},
    {"P4096_2047.9", Group::pairs, 4096, 4096, 4096, 4096, 2047.9, 2047.9, "P4096_2048"},
    // A hair off factors 3 and 4.
    {"P4095_1365", Group::pairs, 4095, 4095, 4095, 4095, 1365, 1365},
    {"P4095_1364.9", Group::pairs, 4095, 4095, 4095, 4095, 1364.9, 1364.9, "P4095_1365"},
    {"P4096_1024", Group::pairs, 4096, 4096, 4096, 4096, 1024, 1024},
    {"P4096_1023.9", Group::pairs, 4096, 4096, 4096, 4096, 1023.9, 1023.9, "P4096_1024"},
    // Two rows of 65792 source rows, and of 65793: past what a line's column holds.
    {"P256x131584_256x2", Group::pairs, 256, 131586, 256, 131584, 256, 2},
    {"P256x131586_256x2", Group::pairs, 256, 131586, 256, 131586, 256, 2, "P256x131584_256x2"},
    // Common calls of scripts: thumbnails that keep the aspect ratio, a layer halved, its mean colour.
    {"U1920x1080_160x90", Group::scriptCalls, 1920, 1080, 1920, 1080, 160, 90},
    {"U4032x3024_256x192", Group::scriptCalls, 4032, 3024, 4032, 3024, 256, 192},
    {"U4096_2048", Group::scriptCalls, 4096, 4096, 4096, 4096, 2048, 2048},
    {"U4096_1", Group::scriptCalls, 4096, 4096, 4096, 4096, 1, 1},
};

// The groups measured against the read-once sum and the peers.
bool againstPeers(Group group) { return group != Group::pairs && group != Group::scriptCalls; }

std::string sourceName(std::int32_t width, std::int32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Random BGRA bytes, made once per source size and read in place by every contender of every
// case of that size, so that all of them meet the same memory (pages, alignment, cache state).
std::vector<std::uint8_t>& sourcePixels(std::int32_t width, std::int32_t height) {
    static std::map<std::string, std::vector<std::uint8_t>> made;
    std::vector<std::uint8_t>& bytes = made[sourceName(width, height)];
    if (bytes.empty()) {
        bytes.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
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
std::vector<std::uint8_t>& sourcePixels(const BenchCase& c) { return sourcePixels(c.sourceWidth, c.sourceHeight); }

const char* instructionSetName(InstructionSet set) {
    switch (set) {
        case InstructionSet::scalar: return "scalar";
        case InstructionSet::sse2: return "SSE2";
        case InstructionSet::avx2: return "AVX2";
    }
    return "?";
}

// The name of this kernel's contender at that ceiling: boxReduce_sse2, boxReduce_scalar.
std::string contenderName(InstructionSet set) {
    std::string name = instructionSetName(set);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char ch) { return static_cast<char>(std::tolower(ch)); });
    return "boxReduce_" + name;
}

// The contender of the copy with the 32-bit register budget: boxReduce_avx2_budget.
std::string budgetContenderName(InstructionSet set) { return contenderName(set) + "_budget"; }

InstructionSet ceilingFromEnvironment() {
    const char* text = std::getenv("BOXREDUCE_INSTRUCTIONS");
    if (text != nullptr && std::strcmp(text, "scalar") == 0) return InstructionSet::scalar;
    if (text != nullptr && std::strcmp(text, "sse2") == 0) return InstructionSet::sse2;
    if (text != nullptr && std::strcmp(text, "avx2") == 0)
        return std::min(InstructionSet::avx2, bestInstructionSet());
    return bestInstructionSet();
}

// Which build of the reducer a contender times.
enum class Registers { full, budget };

void runReducer(benchmark::State& state, const BenchCase* c, InstructionSet ceiling, Registers registers) {
#if BOXREDUCE_BENCH_BUDGET
    const auto reduce = registers == Registers::budget ? budgetReduceAreaWith : reduceAreaWith;
#else
    (void)registers;
    const auto reduce = reduceAreaWith;
#endif
    std::vector<std::uint8_t>& source = sourcePixels(*c);
    const std::int32_t dstWidth = c->wholeWidth(), dstHeight = c->wholeHeight();
    std::vector<std::uint8_t> destination(static_cast<std::size_t>(dstWidth) * static_cast<std::size_t>(dstHeight) *
                                          4);
    ReduceJob job = {};
    job.dwidth = c->dstWidth;
    job.dheight = c->dstHeight;
    job.swidth = c->width;
    job.sheight = c->height;
    job.srcImage = {source.data(), c->sourceWidth, c->sourceHeight, c->sourceWidth * 4};
    job.dstImage = {destination.data(), dstWidth, dstHeight, dstWidth * 4};
    if (c->sameLayer) {  // right of the source rectangle, in the source's own memory
        job.dleft = c->width;
        job.dstImage = job.srcImage;
    }
    ReduceJob clipped = job;
    if (!clipJob(clipped)) {
        state.SkipWithError("no area");
        return;
    }
    for (auto _ : state) {
        clipped = job;
        const bool wrote = clipJob(clipped) && reduce(clipped, KernelChoice::automatic, ceiling, nullptr);
        benchmark::DoNotOptimize(wrote);
        benchmark::ClobberMemory();
    }
}

// The floor: every source byte read once, in order, and added up, 64 bytes a step into four
// independent pairs of 64-bit lanes, so that memory, not arithmetic, sets the pace.
__attribute__((noinline)) void readOnce(const std::uint8_t* p, std::size_t n) {
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (std::size_t i = 0; i + 64 <= n; i += 64) {
        a = _mm_add_epi64(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        b = _mm_add_epi64(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
        c = _mm_add_epi64(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)));
        d = _mm_add_epi64(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)));
    }
    __m128i s = _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d));
    asm volatile("" ::"x"(s) : "memory");
}

void runReadOnce(benchmark::State& state, std::int32_t width, std::int32_t height) {
    const std::vector<std::uint8_t>& source = sourcePixels(width, height);
    for (auto _ : state) readOnce(source.data(), source.size());
}

#if BOXREDUCE_BENCH_OPENCV
void runOpenCv(benchmark::State& state, const BenchCase* c) {
    cv::setNumThreads(1);
    std::vector<std::uint8_t>& source = sourcePixels(*c);
    const cv::Mat image(c->sourceHeight, c->sourceWidth, CV_8UC4, source.data());
    const cv::Mat src = image(cv::Rect(0, 0, c->width, c->height));
    const cv::Size size(c->wholeWidth(), c->wholeHeight());
    cv::Mat dst(size, CV_8UC4);
    for (auto _ : state) {
        cv::resize(src, dst, size, 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
}
#endif

#if BOXREDUCE_BENCH_LIBYUV
void runLibyuv(benchmark::State& state, const BenchCase* c) {
    std::vector<std::uint8_t>& source = sourcePixels(*c);
    const int dstWidth = c->wholeWidth(), dstHeight = c->wholeHeight();
    std::vector<std::uint8_t> destination(static_cast<std::size_t>(dstWidth) * static_cast<std::size_t>(dstHeight) *
                                          4);
    for (auto _ : state) {
        const int failed =
            libyuv::ARGBScale(source.data(), c->sourceWidth * 4, c->width, c->height, destination.data(),
                              dstWidth * 4, dstWidth, dstHeight, libyuv::kFilterBox);
        benchmark::DoNotOptimize(failed);
        benchmark::ClobberMemory();
    }
}
#endif

// Keeps the console output and gathers each benchmark's minimum time per call over the
// repetitions.
class MinimumReporter : public benchmark::ConsoleReporter {
public:
    // In colour on a terminal only, so that a log or a pipe gets plain text.
    MinimumReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    std::map<std::string, double> best;  // name -> minimum seconds per call

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find("/repeats"));
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            const auto it = best.find(name);
            if (it == best.end() || seconds < it->second) best[name] = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Google Benchmark's context lines, but for its warning that the library was "built as
    // DEBUG", said plainly instead: Debian's package is built with its assertions on. They
    // run where a batch of iterations starts and ends, outside the timed code; the loop
    // around each call and the code it times are compiled here, optimised.
    bool ReportContext(const Context& context) override {
        std::ostringstream text;
        std::ostream& err = GetErrorStream();
        SetErrorStream(&text);
        const bool ok = ConsoleReporter::ReportContext(context);
        SetErrorStream(&err);
        std::istringstream lines(text.str());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Library was built as DEBUG") == std::string::npos) {
                err << line << '\n';
            } else {
                err << "Note: the Google Benchmark library was built with its assertions on (Debian's package is);\n"
                       "they run outside the timed code, and the code timed is this program's, optimised.\n";
            }
        }
        return ok;
    }

    // The minimum of name, or NaN when it did not run.
    double operator()(const std::string& name) const {
        const auto it = best.find(name);
        return it == best.end() ? NAN : it->second;
    }
};

std::string caseLabel(const BenchCase& c) {
    char text[160];
    const auto size = [](double value) {
        char s[32];
        std::snprintf(s, sizeof s, value == std::floor(value) ? "%.0f" : "%.2f", value);
        return std::string(s);
    };
    std::snprintf(text, sizeof text, "%dx%d -> %sx%s (%.4g)", c.width, c.height, size(c.dstWidth).c_str(),
                  size(c.dstHeight).c_str(), c.ratio());
    return c.group == Group::classic ? std::string(c.name) + " " + text : std::string(text);
}

// One column of a table: a header and a cell from the minimums of one case (NaN: no figure).
struct Column {
    std::string header;
    std::function<double(const BenchCase&)> value;
    int decimals;
    bool markNonBox;  // a libyuv figure: marked where its box filter does not average boxes
};

// Prints the table of one group; true when it marked a libyuv figure.
bool printTable(std::FILE* out, const MinimumReporter& times, Group group, const std::vector<Column>& all,
                const char* caption) {
    std::vector<const Column*> columns;  // only those with a figure in some row
    for (const Column& column : all)
        for (const BenchCase& c : cases)
            if (c.group == group && !std::isnan(column.value(c))) {
                columns.push_back(&column);
                break;
            }
    const auto ran = [&](const BenchCase& c) {
        return c.group == group &&
               !std::isnan(times(std::string(c.name) + "/" + contenderName(InstructionSet::sse2)));
    };
    if (std::none_of(std::begin(cases), std::end(cases), ran)) return false;
    std::fprintf(out, "\n%s\n\n| case |", caption);
    for (const Column* column : columns) std::fprintf(out, " %s |", column->header.c_str());
    std::fprintf(out, "\n|---|");
    for (std::size_t i = 0; i < columns.size(); ++i) std::fprintf(out, "---:|");
    std::fprintf(out, "\n");
    bool marked = false;
    for (const BenchCase& c : cases) {
        if (!ran(c)) continue;
        std::fprintf(out, "| %s |", caseLabel(c).c_str());
        for (const Column* column : columns) {
            const double value = column->value(c);
            const bool mark = column->markNonBox && !c.libyuvBox() && !std::isnan(value);
            marked = marked || mark;
            if (std::isnan(value)) std::fprintf(out, " - |");
            else
                std::fprintf(out, " %.*f%s |", column->decimals, value, mark ? "*" : "");
        }
        std::fprintf(out, "\n");
    }
    return marked;
}

using Contenders = std::vector<std::pair<std::string, std::string>>;  // benchmark name, label

const BenchCase* findCase(const char* name) {
    for (const BenchCase& c : cases)
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

std::string callLabel(const BenchCase& c) {
    std::string label = caseLabel(c);
    label = label.substr(0, label.rfind(" ("));  // the ratio says little here
    if (c.sourceWidth != c.width || c.sourceHeight != c.height)
        label += " of a " + sourceName(c.sourceWidth, c.sourceHeight) + " layer";
    return label + (c.sameLayer ? ", into the same layer beside it" : "");
}

// Pairs of calls that differ a little: each one's time per call, and how much slower the
// second is at the SSE2 ceiling, the last contender.
void printPairs(std::FILE* out, const MinimumReporter& times, const Contenders& ours) {
    const auto ms = [&times](const BenchCase& c, const std::string& who) {
        return times(std::string(c.name) + "/" + who) * 1e3;
    };
    bool header = false;
    for (const BenchCase& second : cases) {
        const BenchCase* first = second.pairedWith != nullptr ? findCase(second.pairedWith) : nullptr;
        if (first == nullptr || std::isnan(ms(*first, ours.front().first)) ||
            std::isnan(ms(second, ours.front().first)))
            continue;
        if (!header) {
            std::fprintf(out, "\nPairs of calls that differ a little, time per call:\n\n| call |");
            for (const auto& contender : ours) std::fprintf(out, " %s ms |", contender.second.c_str());
            std::fprintf(out, " the same with |");
            for (const auto& contender : ours) std::fprintf(out, " %s ms |", contender.second.c_str());
            std::fprintf(out, " second / first, %s |\n|---|", ours.back().second.c_str());
            for (std::size_t i = 0; i < 2 * ours.size() + 1; ++i)
                std::fprintf(out, "%s", i == ours.size() ? "---|" : "---:|");
            std::fprintf(out, "---:|\n");
            header = true;
        }
        std::fprintf(out, "| %s |", callLabel(*first).c_str());
        for (const auto& contender : ours) std::fprintf(out, " %.3f |", ms(*first, contender.first));
        std::fprintf(out, " %s |", callLabel(second).c_str());
        for (const auto& contender : ours) std::fprintf(out, " %.3f |", ms(second, contender.first));
        std::fprintf(out, " %.2f |\n", ms(second, ours.back().first) / ms(*first, ours.back().first));
    }
}

// Common calls of scripts, time per call.
void printScriptCalls(std::FILE* out, const MinimumReporter& times, const Contenders& ours) {
    bool header = false;
    for (const BenchCase& c : cases) {
        if (c.group != Group::scriptCalls || std::isnan(times(std::string(c.name) + "/" + ours.front().first)))
            continue;
        if (!header) {
            std::fprintf(out, "\nCommon calls of scripts, time per call:\n\n| call |");
            for (const auto& contender : ours) std::fprintf(out, " %s ms |", contender.second.c_str());
            std::fprintf(out, "\n|---|");
            for (std::size_t i = 0; i < ours.size(); ++i) std::fprintf(out, "---:|");
            std::fprintf(out, "\n");
            header = true;
        }
        std::fprintf(out, "| %s |", callLabel(c).c_str());
        for (const auto& contender : ours)
            std::fprintf(out, " %.3f |", times(std::string(c.name) + "/" + contender.first) * 1e3);
        std::fprintf(out, "\n");
    }
}

// Bytes a second the read-once sum of that source reached, in GB/s.
double readOnceRate(const MinimumReporter& times, std::int32_t width, std::int32_t height) {
    return 4.0 * width * height / times("read_once/" + sourceName(width, height)) / 1e9;
}

void printTables(std::FILE* out, const MinimumReporter& times, InstructionSet best, bool hasBest) {
    const auto time = [&times](const BenchCase& c, const char* who) {
        return times(std::string(c.name) + "/" + who);
    };
    const auto floor = [&times](const BenchCase& c) {
        return times("read_once/" + sourceName(c.sourceWidth, c.sourceHeight));
    };
    std::fprintf(out, "Best instruction set of this build and processor: %s; peers: %s.\n",
                 instructionSetName(bestInstructionSet()), peers);
    // A filtered run may leave out either read-once sum: only those that ran are named.
    std::string floors;
    char rate[96];
    if (const double memory = readOnceRate(times, side, side); !std::isnan(memory)) {
        std::snprintf(rate, sizeof rate, "the 8192x8192 source (256 MiB) at %.1f GB/s", memory);
        floors = rate;
    }
    if (const double cache = readOnceRate(times, cached, cached); !std::isnan(cache)) {
        std::snprintf(rate, sizeof rate, "the 1024x1024 one (4 MiB, in the cache) at %.1f GB/s", cache);
        floors += (floors.empty() ? "" : ", ") + std::string(rate);
    }
    if (!floors.empty()) std::fprintf(out, "Read once, the floor of every ratio below: %s.\n", floors.c_str());
    // Names of this kernel's contenders and their labels in the tables: the best, when it ran,
    // then the SSE2 ceiling.
    Contenders ours;
    if (hasBest) ours.push_back({contenderName(best), instructionSetName(best)});
#if BOXREDUCE_BENCH_BUDGET
    ours.push_back({budgetContenderName(best), std::string(instructionSetName(best)) + ", DLL vector registers"});
#endif
    ours.push_back({contenderName(InstructionSet::sse2), "SSE2"});

    std::vector<Column> ratios = {{"read once ms", [=](const BenchCase& c) { return floor(c) * 1e3; }, 3, false}};
    for (const auto& [name, label] : ours)
        ratios.push_back({"this " + label + " / read once",
                          [=](const BenchCase& c) { return time(c, name.c_str()) / floor(c); }, 2, false});
    ratios.push_back(
        {"OpenCV / read once", [=](const BenchCase& c) { return time(c, "opencv") / floor(c); }, 2, false});
    ratios.push_back(
        {"libyuv / read once", [=](const BenchCase& c) { return time(c, "libyuv") / floor(c); }, 2, true});
    for (const auto& [name, label] : ours)
        ratios.push_back({"this " + label + " / OpenCV",
                          [=](const BenchCase& c) { return time(c, name.c_str()) / time(c, "opencv"); }, 2, false});
    for (const auto& [name, label] : ours)
        ratios.push_back({"this " + label + " / libyuv",
                          [=](const BenchCase& c) { return time(c, name.c_str()) / time(c, "libyuv"); }, 2, true});

    std::vector<Column> calls;
    for (const auto& [name, label] : ours)
        calls.push_back(
            {"this " + label + " µs", [=](const BenchCase& c) { return time(c, name.c_str()) * 1e6; }, 2, false});
    calls.push_back({"OpenCV µs", [=](const BenchCase& c) { return time(c, "opencv") * 1e6; }, 2, false});
    calls.push_back({"libyuv µs", [=](const BenchCase& c) { return time(c, "libyuv") * 1e6; }, 2, true});
    for (const auto& [name, label] : ours)
        calls.push_back({"this " + label + " / OpenCV",
                         [=](const BenchCase& c) { return time(c, name.c_str()) / time(c, "opencv"); }, 2, false});

    bool marked = printTable(out, times, Group::sweep, ratios,
                             "One 8192x8192 source (256 MiB), time as a multiple of the read-once sum of it:");
    marked = printTable(out, times, Group::cachedSweep, ratios,
                        "One 1024x1024 source (4 MiB, in the cache), time as a multiple of the read-once sum of "
                        "it:") ||
             marked;
    marked = printTable(out, times, Group::classic, ratios, "Cases C1 to C6:") || marked;
    marked = printTable(out, times, Group::thumbnail, ratios, "Thumbnails:") || marked;
    marked = printTable(out, times, Group::small, calls,
                        "Small calls, time per call (OpenCV and libyuv at the destination size "
                        "rounded up):") ||
             marked;
    if (marked)
        std::fprintf(out,
                     "\n\\* libyuv's kFilterBox averages true boxes (rounding up) only at factors 2 and 4; "
                     "in the cases marked it samples points or interpolates bilinearly instead.\n");
    printPairs(out, times, ours);
    printScriptCalls(out, times, ours);
}

// Takes --table_out=FILE out of the arguments; empty when absent.
std::string takeTableOut(int& argc, char** argv) {
    const char* flag = "--table_out=";
    std::string file;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) file = argv[i] + std::strlen(flag);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string tableOut = takeTableOut(argc, argv);
    const InstructionSet best = ceilingFromEnvironment();
    const bool hasBest = best != InstructionSet::sse2;
    std::vector<std::string> sources;
    for (const BenchCase& c : cases) {
        const std::string name = c.name;
        const benchmark::TimeUnit unit = c.group == Group::small ? benchmark::kMicrosecond : benchmark::kMillisecond;
        benchmark::RegisterBenchmark((name + "/" + contenderName(InstructionSet::sse2)).c_str(), runReducer, &c,
                                     InstructionSet::sse2, Registers::full)
            ->Unit(unit);
        if (hasBest)
            benchmark::RegisterBenchmark((name + "/" + contenderName(best)).c_str(), runReducer, &c, best,
                                         Registers::full)
                ->Unit(unit);
#if BOXREDUCE_BENCH_BUDGET
        benchmark::RegisterBenchmark((name + "/" + budgetContenderName(best)).c_str(), runReducer, &c, best,
                                     Registers::budget)
            ->Unit(unit);
#endif
        if (!againstPeers(c.group)) continue;
#if BOXREDUCE_BENCH_OPENCV
        benchmark::RegisterBenchmark((name + "/opencv").c_str(), runOpenCv, &c)->Unit(unit);
#endif
#if BOXREDUCE_BENCH_LIBYUV
        benchmark::RegisterBenchmark((name + "/libyuv").c_str(), runLibyuv, &c)->Unit(unit);
#endif
        const std::string source = sourceName(c.sourceWidth, c.sourceHeight);
        if (c.group != Group::small && std::find(sources.begin(), sources.end(), source) == sources.end()) {
            sources.push_back(source);
            benchmark::RegisterBenchmark(("read_once/" + source).c_str(), runReadOnce, c.sourceWidth, c.sourceHeight)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::AddCustomContext("boxreduce_best_instruction_set", instructionSetName(best));
    benchmark::AddCustomContext("boxreduce_peers", peers);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MinimumReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nMinimum over the repetitions of this run.\n");
    printTables(stdout, reporter, best, hasBest);
    if (!tableOut.empty()) {
        std::FILE* file = std::fopen(tableOut.c_str(), "w");
        if (file == nullptr) {
            std::perror(tableOut.c_str());
            return 1;
        }
        printTables(file, reporter, best, hasBest);
        std::fclose(file);
    }
    return 0;
}
