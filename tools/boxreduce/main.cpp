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

namespace boxreduce_tool {
namespace {

// The module's checks, restated only to tell the user which one failed.
std::string explainRefusal(std::int32_t result, const BoxReduceArguments& a) {
    if (result == -1004) {
        return "too few arguments";
    }
    const auto low32 = [](std::int64_t value) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
    };
    // Truncation toward zero as the module does it: NaN and out of range give INT32_MIN.
    const auto whole = [](double value) -> std::int64_t {
        return std::isnan(value) || value <= -2147483649.0 || value >= 2147483648.0
                   ? std::int64_t{INT32_MIN}
                   : static_cast<std::int64_t>(std::trunc(value));
    };
    const auto number = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        return std::string(text);
    };
    if (low32(a.swidth) <= 0) {
        return "swidth " + std::to_string(a.swidth) + " is not positive as a 32-bit integer";
    }
    if (low32(a.sheight) <= 0) {
        return "sheight " + std::to_string(a.sheight) + " is not positive as a 32-bit integer";
    }
    if (a.dwidth <= 0.0) {
        return "dwidth " + number(a.dwidth) + " is not positive";
    }
    if (a.dheight <= 0.0) {
        return "dheight " + number(a.dheight) + " is not positive";
    }
    if (whole(a.dwidth) > low32(a.swidth)) {
        return "dwidth " + number(a.dwidth) + " exceeds swidth " + std::to_string(low32(a.swidth)) +
               " by a whole pixel or more";
    }
    if (whole(a.dheight) > low32(a.sheight)) {
        return "dheight " + number(a.dheight) + " exceeds sheight " + std::to_string(low32(a.sheight)) +
               " by a whole pixel or more";
    }
    return "a layer was refused";
}

void checkResult(const MethodCall& call, const BoxReduceArguments& arguments) {
    if (call.result == 0) {
        return;
    }
    throw ToolFailure(kExitRefused, "boxReduce refused the call: result " + std::to_string(call.result) + ": " +
                                        explainRefusal(call.result, arguments));
}

RgbaImage newDestination(double width, double height, const std::string& what) {
    if (!(width > 0.0 && height > 0.0 && std::isfinite(width) && std::isfinite(height))) {
        throw ToolFailure(kExitUsage, what + ": the size must be positive and finite, got " +
                                          std::to_string(width) + " x " + std::to_string(height));
    }
    const double columns = std::ceil(width);
    const double rows = std::ceil(height);
    if (columns * rows > static_cast<double>(kMaxPixels)) {
        throw ToolFailure(kExitUsage, what + ": a " + std::to_string(static_cast<long long>(columns)) + " x " +
                                          std::to_string(static_cast<long long>(rows)) +
                                          " destination is too large");
    }
    return RgbaImage(static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows));
}

int run(const Options& options) {
    const std::string modulePath = options.modulePath.empty() ? defaultModulePath() : options.modulePath;
    if (options.mode == Mode::demo) {
        MethodHost host(modulePath);
        runDemo(options.demoDir, host, options.time);
        host.close();
        return kExitOk;
    }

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
        destination = newDestination(width, height, options.mode == Mode::size ? "--size" : "--scale");
        arguments = {0.0, 0.0, width, height, 0, 0, source.width, source.height};
        break;
    }
    case Mode::onto:
        destination = readPng(options.ontoPath);
        arguments = options.arguments;
        break;
    case Mode::demo:
        break;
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
        return kExitInternal;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boxreduce: internal error: %s\n", e.what());
        return kExitInternal;
    }
}
