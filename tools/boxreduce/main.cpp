// main.cpp - boxreduce: PNG files through Layer.boxReduce of the real module in a simulated host.
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "atomic_output.h"
#include "demo.h"
#include "method_host.h"
#include "options.h"
#include "png_io.h"

#include "layer_method/argument_rule.h"

namespace boxreduce_tool {
namespace {

// The module's own argument rule, asked again only to tell the user which check failed.
std::string explainRefusal(std::int32_t result, const BoxReduceArguments& a) {
    if (result == -1004) {
        return "too few arguments";
    }
    const auto number = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        return std::string(text);
    };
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

void checkResult(const MethodCall& call, const BoxReduceArguments& arguments) {
    if (call.result == 0) {
        return;
    }
    constexpr std::int32_t kOutOfMemory = -1;  // the method's one allocation failed
    if (call.result == kOutOfMemory) {
        throw ToolFailure(kExitNoMemory,
                          "boxReduce could not allocate its working memory: result " + std::to_string(call.result));
    }
    throw ToolFailure(kExitRefused, "boxReduce refused the call: result " + std::to_string(call.result) + ": " +
                                        explainRefusal(call.result, arguments));
}

// A new destination of ceil(width) x ceil(height) pixels for a reduction of the whole of
// source; the size limits, and the call's refusal of a destination wider or taller than
// the source by a whole pixel, come before the memory for one is taken.
RgbaImage newDestination(double width, double height, const std::string& what, const BoxReduceArguments& call) {
    if (!(width > 0.0 && height > 0.0 && std::isfinite(width) && std::isfinite(height))) {
        throw ToolFailure(kExitUsage, what + ": the size must be positive and finite, got " + std::to_string(width) +
                                          " x " + std::to_string(height));
    }
    const double columns = std::ceil(width);
    const double rows = std::ceil(height);
    if (const char* limit = sizeLimitPassed(columns, rows)) {
        char size[64];
        std::snprintf(size, sizeof size, "%.17g x %.17g", columns, rows);
        throw ToolFailure(kExitUsage, what + ": a " + size + " destination is too large: " + limit);
    }
    const ArgumentCheck verdict = checkArguments(jobFromArguments(call.dleft, call.dtop, call.dwidth, call.dheight,
                                                                  call.sleft, call.stop, call.swidth, call.sheight));
    if (verdict == ArgumentCheck::destinationWiderThanSource ||
        verdict == ArgumentCheck::destinationTallerThanSource) {
        throw ToolFailure(kExitRefused,
                          "boxReduce would refuse the call: result -1003: " + explainRefusal(-1003, call));
    }
    return RgbaImage(static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows));
}

int run(const Options& options) {
    const std::string& modulePath = options.modulePath;
    if (options.mode == Mode::demo) {
        MethodHost host(modulePath);
        runDemo(options.demoDir, host, options.time);
        host.close();
        return kExitOk;
    }

    // A FIFO, a device or a directory as OUT is refused before any work is done.
    resolveOutputFile(options.outputPath);

    RgbaImage source;
    if (!options.sameLayer) {
        source = readPng(options.sourcePath);
    }
    RgbaImage destination;
    BoxReduceArguments arguments;
    switch (options.mode) {
        case Mode::size:
        case Mode::scale: {
            const double width = options.mode == Mode::size ? options.width : options.scale * source.width;
            const double height = options.mode == Mode::size ? options.height : options.scale * source.height;
            arguments = {0.0, 0.0, width, height, 0, 0, source.width, source.height};
            destination =
                newDestination(width, height, options.mode == Mode::size ? "--size" : "--scale", arguments);
            break;
        }
        case Mode::onto:
            destination = readPng(options.ontoPath);
            arguments = options.arguments;
            break;
        case Mode::demo: break;
    }

    MethodHost host(modulePath);
    const MethodCall call =
        host.boxReduce(destination, options.sameLayer ? nullptr : &source, arguments, options.pitchNegative);
    if (options.time) {
        std::printf("boxReduce call: %.3f ms\n", call.seconds * 1e3);
    }
    checkResult(call, arguments);
    host.close();
    writePngAtomically(options.outputPath, destination);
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
