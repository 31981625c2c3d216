// main.cpp - boxreduce: PNG and JPEG files through Layer.boxReduce of the real module in a simulated host.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <memory>
#include <optional>
#include <string>

#include "atomic_output.h"
#include "demo.h"
#include "method_host.h"
#include "options.h"
#include "image_reader.h"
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

std::string sizeText(double columns, double rows) { return shortest(columns) + " x " + shortest(rows); }

// 4 bytes a pixel, in the unit that reads best.
std::string layerBytes(double columns, double rows) {
    const double bytes = 4.0 * columns * rows;
    char text[32];
    if (bytes >= 1024.0 * 1024.0 * 1024.0) {
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    } else if (bytes >= 1024.0 * 1024.0) {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    } else {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    }
    return text;
}

// context: how the user asked for the call, where the arguments are the tool's own.
void checkResult(const MethodCall& call, const BoxReduceArguments& arguments, const std::string& context) {
    if (call.result == 0) {
        return;
    }
    constexpr std::int32_t kOutOfMemory = -1;  // the method's one allocation failed
    if (call.result == kOutOfMemory) {
        throw ToolFailure(kExitNoMemory, context + "boxReduce could not allocate its working memory for " +
                                             std::to_string(arguments.swidth) + " x " +
                                             std::to_string(arguments.sheight) + " source pixels into " +
                                             sizeText(arguments.dwidth, arguments.dheight) + ": result " +
                                             std::to_string(call.result));
    }
    throw ToolFailure(kExitRefused, context + "boxReduce refused the call: result " + std::to_string(call.result) +
                                        ": " + explainRefusal(call.result, arguments));
}

// The module's argument rule, judged before any pixel is decoded: a call it refuses
// fails as the call would, with the result the method gives for it.
void checkArgumentsFirst(const BoxReduceArguments& a, const std::string& context) {
    const ReduceJob job =
        jobFromArguments(a.dleft, a.dtop, a.dwidth, a.dheight, a.sleft, a.stop, a.swidth, a.sheight);
    if (checkArguments(job) != ArgumentCheck::accepted) {
        throw ToolFailure(kExitRefused,
                          context + "boxReduce would refuse the call: result -1003: " + explainRefusal(-1003, a));
    }
}

// How the user asked for the destination's size, in the user's own words.
std::string askedSize(const Options& options) {
    switch (options.mode) {
        case Mode::size: return "--size " + shortest(options.width) + "x" + shortest(options.height);
        case Mode::scale: return "--scale " + shortest(options.scale);
        case Mode::fit: return "--fit " + shortest(options.width) + "x" + shortest(options.height);
        case Mode::onto:
        case Mode::demo: break;
    }
    return std::string();
}

// The destination's real size for --size, --scale and --fit, from the source's.
// --fit: the largest size of the source's aspect ratio within the box, the box's own
// side exact along the axis that limits it; a source within the box keeps its size,
// since the method only reduces.
std::array<double, 2> askedDestination(const Options& options, std::int32_t width, std::int32_t height) {
    switch (options.mode) {
        case Mode::size: return {options.width, options.height};
        case Mode::scale: return {options.scale * width, options.scale * height};
        case Mode::fit:
            if (width <= options.width && height <= options.height) {
                return {static_cast<double>(width), static_cast<double>(height)};
            }
            if (options.width * height <= options.height * width) {
                return {options.width, std::min(options.height, options.width * height / width)};
            }
            return {std::min(options.width, options.height * width / height), options.height};
        case Mode::onto:
        case Mode::demo: break;
    }
    return {0.0, 0.0};
}

// The destination's size for --size, --scale and --fit, judged before any memory is
// taken for it or for the source's pixels: an enlargement (what the method refuses
// first for such a call), then the size limits, then the rest of the method's rule.
// Returns ceil(width) x ceil(height).
std::array<std::int32_t, 2> newDestinationSize(const Options& options, const BoxReduceArguments& call,
                                               std::int32_t sourceWidth, std::int32_t sourceHeight) {
    const std::string asked = askedSize(options);
    const std::string made = sizeText(call.dwidth, call.dheight);
    const std::string source = std::to_string(sourceWidth) + " x " + std::to_string(sourceHeight);
    if (!(call.dwidth > 0.0 && call.dheight > 0.0 && std::isfinite(call.dwidth) && std::isfinite(call.dheight))) {
        throw ToolFailure(kExitUsage, asked + " makes the " + source + " source " + made +
                                          " pixels: the size must be more than 0 and finite");
    }
    const ArgumentCheck verdict = checkArguments(jobFromArguments(call.dleft, call.dtop, call.dwidth, call.dheight,
                                                                  call.sleft, call.stop, call.swidth, call.sheight));
    if (verdict == ArgumentCheck::destinationWiderThanSource ||
        verdict == ArgumentCheck::destinationTallerThanSource) {
        throw ToolFailure(kExitRefused,
                          asked + " would enlarge the " + source + " source to " + made +
                              ", and boxReduce only reduces: result -1003: " + explainRefusal(-1003, call));
    }
    const double columns = std::ceil(call.dwidth);
    const double rows = std::ceil(call.dheight);
    if (const char* limit = sizeLimitPassed(columns, rows)) {
        throw ToolFailure(kExitUsage, asked.substr(0, asked.find(' ')) + ": a " + sizeText(columns, rows) +
                                          " destination is too large: " + limit);
    }
    checkArgumentsFirst(call, asked + ": ");
    return {static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows)};
}

// Where --time's lines go: stdout, unless the PNG itself goes there.
std::FILE* timeOutput(const Options& options) { return options.outputPath == "-" ? stderr : stdout; }

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// An input whose header has been read, and the time spent reading it so far.
struct OpenedInput {
    std::string path;
    std::unique_ptr<ImageReader> reader;
    double milliseconds = 0.0;
};

// Opens path ("-": standard input) and reads its header, as the stage of reading it.
OpenedInput openInput(const std::string& path, Progress& progress) {
    const auto start = std::chrono::steady_clock::now();
    progress.begin("reading " + displayName(path));
    OpenedInput input{path, openImage(path, &progress), 0.0};
    input.milliseconds = millisecondsSince(start);
    return input;
}

// What the tool is doing, for the message when memory runs out there.
std::string reading(const OpenedInput& input) {
    const double columns = input.reader->width();
    const double rows = input.reader->height();
    return "reading " + displayName(input.path) + " (" + sizeText(columns, rows) + " pixels, " +
           layerBytes(columns, rows) + " as a layer)";
}

// Decodes an opened input straight into a new layer of the host.
HostLayer readLayer(MethodHost& host, OpenedInput& input, bool rowsBottomUp, const char* label, Progress& progress,
                    const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    progress.begin("reading " + displayName(input.path));
    ImageReader& reader = *input.reader;
    reader.checkLength();
    const HostLayer layer = host.newLayer(reader.width(), reader.height(), rowsBottomUp, label);
    reader.read(layer.rows);
    progress.end();
    if (options.time) {
        std::fprintf(timeOutput(options), "read %s (%s): %.3f ms\n", displayName(input.path).c_str(),
                     reader.format(), input.milliseconds + millisecondsSince(start));
    }
    return layer;
}

// Standard input as SRC or DST: a terminal holds no image, and would only be waited on.
void checkStandardInputHoldsAnImage(const std::string& which) {
    if (::isatty(STDIN_FILENO) == 1) {
        throw ToolFailure(kExitUsage, "standard input is a terminal: give " + which +
                                          " as a file name, or redirect or pipe a PNG or JPEG into it");
    }
}

int run(const Options& options, std::string& doing) {
    const std::string& modulePath = options.modulePath;
    if (options.mode == Mode::demo) {
        doing = "drawing the demo";
        MethodHost host(modulePath);
        runDemo(options.demoDir, host, options.time);
        host.close();
        return kExitOk;
    }

    // Everything that can be judged without the pixels is, before any pixel is decoded:
    // OUT, standard input, the headers and the size limits, the call's arguments, the module.
    const bool toStandardOutput = options.outputPath == "-";
    if (toStandardOutput) {
        checkStandardOutputTakesAPng();
    } else {
        resolveOutputFile(options.outputPath);
    }
    const bool onto = options.mode == Mode::onto;
    if (!options.sameLayer && options.sourcePath == "-") {
        checkStandardInputHoldsAnImage("SRC");
    }
    if (onto && options.ontoPath == "-") {
        checkStandardInputHoldsAnImage("--onto's DST");
    }

    Progress progress(Progress::wanted(options.quiet));
    // The source is opened last, so that its stage goes on into its decoding.
    std::optional<OpenedInput> ontoInput;
    std::optional<OpenedInput> sourceInput;
    if (onto) {
        doing = "reading " + displayName(options.ontoPath);
        ontoInput = openInput(options.ontoPath, progress);
    }
    if (!options.sameLayer) {
        doing = "reading " + displayName(options.sourcePath);
        sourceInput = openInput(options.sourcePath, progress);
    }

    BoxReduceArguments arguments;
    std::array<std::int32_t, 2> newSize{};
    if (onto) {
        arguments = options.arguments;
        checkArgumentsFirst(arguments, std::string());
    } else {
        const std::int32_t width = sourceInput->reader->width();
        const std::int32_t height = sourceInput->reader->height();
        const std::array<double, 2> size = askedDestination(options, width, height);
        arguments = {0.0, 0.0, size[0], size[1], 0, 0, width, height};
        newSize = newDestinationSize(options, arguments, width, height);
    }

    doing = "loading the module " + modulePath;
    MethodHost host;
    host.load(modulePath);

    // The images are decoded straight into the host's layers and encoded from there:
    // a source of N pixels costs 4N bytes once, not once per copy.
    HostLayer source;
    if (sourceInput) {
        doing = reading(*sourceInput);
        source = readLayer(host, *sourceInput, options.pitchNegative, "source", progress, options);
        sourceInput.reset();
    }
    HostLayer destination;
    if (onto) {
        doing = reading(*ontoInput);
        destination = readLayer(host, *ontoInput, options.sameLayer && options.pitchNegative, "destination",
                                progress, options);
        ontoInput.reset();
    } else {
        doing = "making the " + sizeText(newSize[0], newSize[1]) + " destination (" +
                layerBytes(newSize[0], newSize[1]) + ")";
        destination = host.newLayer(newSize[0], newSize[1], false, "destination");
        // The call writes every pixel of it: its pages are touched here, so that the
        // kernel's first faults on them count as the tool's time, not the method's.
        for (std::int32_t y = 0; y < newSize[1]; ++y) {
            std::memset(destination.rows.row(y), 0, static_cast<std::size_t>(newSize[0]) * 4u);
        }
    }

    doing = "calling boxReduce";
    progress.begin("reducing");
    const MethodCall call = host.call(destination, options.sameLayer ? nullptr : &source, arguments);
    progress.end();
    if (options.time) {
        std::fprintf(timeOutput(options), "boxReduce call: %.3f ms\n", call.seconds * 1e3);
    }
    checkResult(call, arguments, onto ? std::string() : askedSize(options) + ": ");
    host.close();

    const auto start = std::chrono::steady_clock::now();
    const std::string outputName = toStandardOutput ? "standard output" : options.outputPath;
    doing = "writing " + outputName;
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
    std::string doing = "reading the command line";  // what ran out of memory, if memory runs out
    try {
        const std::optional<Options> options = parseOptions(argc, argv);
        return options ? run(*options, doing) : kExitOk;
    } catch (const ToolFailure& failure) {
        std::fprintf(stderr, "boxreduce: %s\n", failure.what());
        return failure.status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "boxreduce: out of memory while %s\n", doing.c_str());
        return kExitNoMemory;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boxreduce: internal error: %s\n", e.what());
        return kExitInternal;
    }
}
