// main.cpp - boxreduce: PNG files through Layer.boxReduce of the real module in a simulated host.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "atomic_output.h"
#include "demo.h"
#include "method_host.h"
#include "options.h"
#include "png_io.h"
#include "progress.h"

#include "layer_method/argument_rule.h"

namespace boxreduce_tool {
namespace {

// A real as a user would write it: the shortest text that reads back as the same value.
std::string shortest(double value) {
    char text[32];
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value || std::isnan(value)) {
            break;
        }
    }
    return text;
}

// The module's own argument rule, asked again only to tell the user which check failed.
std::string explainRefusal(std::int32_t result, const BoxReduceArguments& a) {
    if (result == -1004) {
        return "too few arguments";
    }
    const auto number = [](double value) { return shortest(value); };
    const ReduceJob job =
        jobFromArguments(a.dleft, a.dtop, a.dwidth, a.dheight, a.sleft, a.stop, a.swidth, a.sheight);
    switch (checkArguments(job)) {
        case ArgumentCheck::sourceWidthNotPositive:
            return "swidth " + std::to_string(a.swidth) + " is not positive as a 32-bit integer";
        case ArgumentCheck::sourceHeightNotPositive:
            return "sheight " + std::to_string(a.sheight) + " is not positive as a 32-bit integer";
        case ArgumentCheck::destinationWidthNotPositive: return "dwidth " + number(a.dwidth) + " is not positive";
        case ArgumentCheck::destinationHeightNotPositive: return "dheight " + number(a.dheight) + " is not positive";
        case ArgumentCheck::destinationWiderThanSource:
            return "dwidth " + number(a.dwidth) + " exceeds swidth " + std::to_string(job.swidth) +
                   " by a whole pixel or more";
        case ArgumentCheck::destinationTallerThanSource:
            return "dheight " + number(a.dheight) + " exceeds sheight " + std::to_string(job.sheight) +
                   " by a whole pixel or more";
        case ArgumentCheck::tooManyColumnsPerPixel:
            return "swidth " + std::to_string(job.swidth) + " into dwidth " + number(a.dwidth) + " is more than " +
                   number(maxAxisRatio) + " source pixels per destination pixel";
        case ArgumentCheck::tooManyRowsPerPixel:
            return "sheight " + std::to_string(job.sheight) + " into dheight " + number(a.dheight) +
                   " is more than " + number(maxAxisRatio) + " source pixels per destination pixel";
        case ArgumentCheck::accepted: break;
    }
    return "a layer was refused, or a bound or weight of the area would not fit in 32 bits";
}

// context: how the user asked for the call, where the arguments are the tool's own.
void checkResult(const MethodCall& call, const BoxReduceArguments& arguments, const std::string& context) {
    if (call.result == 0) {
        return;
    }
    constexpr std::int32_t kOutOfMemory = -1;  // the method's one allocation failed
    if (call.result == kOutOfMemory) {
        throw ToolFailure(kExitNoMemory,
                          "boxReduce could not allocate its working memory: result " + std::to_string(call.result));
    }
    throw ToolFailure(kExitRefused, context + "boxReduce refused the call: result " + std::to_string(call.result) +
                                        ": " + explainRefusal(call.result, arguments));
}

// How the user asked for the destination's size, in the user's own words.
std::string askedSize(const Options& options) {
    return options.mode == Mode::size ? "--size " + shortest(options.width) + "x" + shortest(options.height)
                                      : "--scale " + shortest(options.scale);
}

// The destination's size for --size and --scale: the size limits, and the call's
// refusal of a destination wider or taller than the source by a whole pixel, are
// judged before the memory for one is taken. Returns ceil(width) x ceil(height).
std::array<std::int32_t, 2> newDestinationSize(const Options& options, const BoxReduceArguments& call,
                                               std::int32_t sourceWidth, std::int32_t sourceHeight) {
    const std::string asked = askedSize(options);
    const std::string made = shortest(call.dwidth) + " x " + shortest(call.dheight);
    const std::string source = std::to_string(sourceWidth) + " x " + std::to_string(sourceHeight);
    if (!(call.dwidth > 0.0 && call.dheight > 0.0 && std::isfinite(call.dwidth) && std::isfinite(call.dheight))) {
        throw ToolFailure(kExitUsage, asked + " makes the " + source + " source " + made +
                                          " pixels: the size must be more than 0 and finite");
    }
    const double columns = std::ceil(call.dwidth);
    const double rows = std::ceil(call.dheight);
    if (const char* limit = sizeLimitPassed(columns, rows)) {
        throw ToolFailure(kExitUsage, std::string(options.mode == Mode::size ? "--size" : "--scale") + ": a " +
                                          shortest(columns) + " x " + shortest(rows) +
                                          " destination is too large: " + limit);
    }
    const ArgumentCheck verdict = checkArguments(jobFromArguments(call.dleft, call.dtop, call.dwidth, call.dheight,
                                                                  call.sleft, call.stop, call.swidth, call.sheight));
    if (verdict == ArgumentCheck::destinationWiderThanSource ||
        verdict == ArgumentCheck::destinationTallerThanSource) {
        throw ToolFailure(kExitRefused,
                          asked + " would enlarge the " + source + " source to " + made +
                              ", and boxReduce only reduces: result -1003: " + explainRefusal(-1003, call));
    }
    return {static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows)};
}

// Where --time's lines go: stdout, unless the PNG itself goes there.
std::FILE* timeOutput(const Options& options) { return options.outputPath == "-" ? stderr : stdout; }

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Reads the PNG at path ("-": standard input) straight into a new layer of the host.
HostLayer readLayer(MethodHost& host, const std::string& path, bool rowsBottomUp, const char* label,
                    Progress& progress, const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    progress.begin("reading " + displayName(path));
    PngReader reader(path, &progress);
    const HostLayer layer = host.newLayer(reader.width(), reader.height(), rowsBottomUp, label);
    reader.read(layer.rows);
    progress.end();
    if (options.time) {
        std::fprintf(timeOutput(options), "read %s: %.3f ms\n", displayName(path).c_str(), millisecondsSince(start));
    }
    return layer;
}

int run(const Options& options) {
    const std::string& modulePath = options.modulePath;
    if (options.mode == Mode::demo) {
        MethodHost host(modulePath);
        runDemo(options.demoDir, host, options.time);
        host.close();
        return kExitOk;
    }

    // A terminal, a FIFO, a device or a directory as OUT is refused before any work is done.
    const bool toStandardOutput = options.outputPath == "-";
    if (toStandardOutput) {
        checkStandardOutputTakesAPng();
    } else {
        resolveOutputFile(options.outputPath);
    }

    // The images are decoded straight into the host's layers and encoded from there:
    // a source of N pixels costs 4N bytes once, not once per copy.
    MethodHost host;
    Progress progress(Progress::wanted(options.quiet));
    HostLayer source;
    if (!options.sameLayer) {
        source = readLayer(host, options.sourcePath, options.pitchNegative, "source", progress, options);
    }
    HostLayer destination;
    BoxReduceArguments arguments;
    switch (options.mode) {
        case Mode::size:
        case Mode::scale: {
            const std::int32_t width = source.rows.width;
            const std::int32_t height = source.rows.height;
            arguments = {0.0,
                         0.0,
                         options.mode == Mode::size ? options.width : options.scale * width,
                         options.mode == Mode::size ? options.height : options.scale * height,
                         0,
                         0,
                         width,
                         height};
            const auto size = newDestinationSize(options, arguments, width, height);
            destination = host.newLayer(size[0], size[1], false, "destination");
            // The call writes every pixel of it: its pages are touched here, so that the
            // kernel's first faults on them count as the tool's time, not the method's.
            for (std::int32_t y = 0; y < size[1]; ++y) {
                std::memset(destination.rows.row(y), 0, static_cast<std::size_t>(size[0]) * 4u);
            }
            break;
        }
        case Mode::onto:
            destination = readLayer(host, options.ontoPath, options.sameLayer && options.pitchNegative,
                                    "destination", progress, options);
            arguments = options.arguments;
            break;
        case Mode::demo: break;
    }

    host.load(modulePath);
    progress.begin("reducing");
    const MethodCall call = host.call(destination, options.sameLayer ? nullptr : &source, arguments);
    progress.end();
    if (options.time) {
        std::fprintf(timeOutput(options), "boxReduce call: %.3f ms\n", call.seconds * 1e3);
    }
    checkResult(call, arguments, options.mode == Mode::onto ? std::string() : askedSize(options) + ": ");
    host.close();

    const auto start = std::chrono::steady_clock::now();
    const std::string outputName = toStandardOutput ? "standard output" : options.outputPath;
    progress.begin("writing " + outputName);
    if (toStandardOutput) {
        writePngToStandardOutput(destination.rows, &progress);
    } else {
        writePngAtomically(options.outputPath, destination.rows, Compression::fast, &progress);
    }
    progress.end();
    if (options.time) {
        std::fprintf(timeOutput(options), "write %s: %.3f ms\n", outputName.c_str(), millisecondsSince(start));
    }
    return kExitOk;
}

}  // namespace
}  // namespace boxreduce_tool

int main(int argc, char** argv) {
    using namespace boxreduce_tool;
    try {
        const std::optional<Options> options = parseOptions(argc, argv);
        return options ? run(*options) : kExitOk;
    } catch (const ToolFailure& failure) {
        std::fprintf(stderr, "boxreduce: %s\n", failure.what());
        return failure.status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "boxreduce: out of memory\n");
        return kExitNoMemory;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boxreduce: internal error: %s\n", e.what());
        return kExitInternal;
    }
}
