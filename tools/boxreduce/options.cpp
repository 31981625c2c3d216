// options.cpp - command-line parsing with CLI11, number syntax checked by numbers.h.
#include "options.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <iostream>
#include <utility>
#include <vector>

#include "numbers.h"

#ifndef BOXREDUCE_VERSION
// Used only when the build defines no version; --version prints it next to the module path.
#define BOXREDUCE_VERSION "unknown"
#endif

namespace boxreduce_tool {
namespace {

// Opens the --help text; parseOptions puts kUsage after it as the description, so the usage forms
// appear once, right under it.
constexpr const char* kDescription =
    "boxreduce - reduce a PNG or JPEG with Layer.boxReduce, the area-averaging method of the\n"
    "boxReduce module, loaded into a simulated host and called exactly as a script calls it.\n";

// Ends with a line end: usageError appends it directly before its pointer to --help, and
// parseOptions drops that last character before handing it to CLI11.
constexpr const char* kUsage =
    "Usage:\n"
    "  boxreduce SRC.png OUT.png --size WxH\n"
    "  boxreduce SRC.png OUT.png --scale F\n"
    "  boxreduce SRC.png OUT.png --fit WxH\n"
    "  boxreduce SRC.png OUT.png --onto DST.png --dest L,T,W,H --source L,T,W,H\n"
    "  boxreduce --demo DIR\n";

// Printed by CLI11 after the option list; the usage error messages repeat none of it.
constexpr const char* kFooter =
    "SRC (and DST) may be a PNG or a JPEG, told by its first bytes; OUT is always a PNG.\n"
    "--size, --scale and --fit reduce the whole source into a new transparent image of\n"
    "ceil(W) x ceil(H) pixels: the call is boxReduce(0, 0, W, H, src, 0, 0, width, height).\n"
    "W and H must be more than 0, and at most less than a pixel more than the source's.\n"
    "--fit takes the largest W x H of the source's aspect ratio within the box (reals; a\n"
    "source already within it keeps its size).\n"
    "--onto starts from DST.png and calls\n"
    "  dst.boxReduce(dleft, dtop, dwidth, dheight, src, sleft, stop, swidth, sheight)\n"
    "with --dest giving the four reals (strtod syntax: nan, inf, 1e300 pass as they are)\n"
    "and --source the four 64-bit integers; pixels the call does not reach keep their value.\n"
    "\n"
    "A file name '-' is standard input (SRC.png or DST.png, not both) or standard output\n"
    "(OUT.png); neither may then be a terminal. OUT, when a file, is replaced only on\n"
    "success, through a symbolic link, keeping its mode; a file the caller may not write,\n"
    "and any other kind of file than a regular one, is refused. On a terminal, work that\n"
    "lasts more than a second shows its progress on stderr (--quiet: never).\n"
    "\n"
    "Examples:\n"
    "  boxreduce photo.png thumb.png --scale 0.25\n"
    "  boxreduce photo.jpg thumb.png --fit 256x256\n"
    "  boxreduce card.png out.png --onto background.png --dest 10.5,4.25,120,80 --source 0,0,360,240\n"
    "  boxreduce - - --size 160x120 < photo.png > thumb.png\n"
    "\n"
    "Exit status: 0 the method returned 0 (also when nothing was drawn); 3 it refused the\n"
    "call (-1003 or -1004, printed with a reason); 2 a usage error or a file that cannot be\n"
    "read or written, named with what is wrong with it; 4 out of memory (the method's\n"
    "result -1 included); 1 a fault of the tool itself. Everything that can be judged\n"
    "without the pixels (the sizes in the headers, the limits, the call's arguments, the\n"
    "module) is judged before any pixel is decoded.\n"
    "The full contract: docs/boxreduce.md.";

// The usage forms are in the description; CLI11's generic usage line would repeat them.
class HelpFormatter : public CLI::Formatter {
public:
    // An empty usage line leaves the forms from kUsage, already in the description, as the only
    // ones shown.
    std::string make_usage(const CLI::App*, std::string) const override { return ""; }
};

// The option library's complaint in the tool's own words: the option it concerns and
// what is wrong with it.
std::string parseErrorText(const CLI::ParseError& error, const CLI::App& app) {
    const std::string text = error.what();
    // Extras are arguments CLI11 could not place, such as a third positional or an unknown flag;
    // each is quoted from app.remaining(), e.g. "unknown option '--foo', 'x'". When that list is
    // empty the library's own text is used instead.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        std::string unknown;
        for (const std::string& extra : app.remaining()) {
            unknown += (unknown.empty() ? "" : ", ") + ("'" + extra + "'");
        }
        return "unknown option " + (unknown.empty() ? text : unknown) + " (the options are listed by --help)";
    }
    // The library names the option first: "--scale: ...".
    const std::string option = text.rfind('-', 0) == 0 ? text.substr(0, text.find(':')) : std::string();
    // Only an ArgumentMismatch whose text begins with the option name takes this path, e.g.
    // "--scale: ..." gives "--scale". A text that mentions "missing" or "requires" means no value
    // came; every other mismatch is reported as a repeated option.
    if (!option.empty() && dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        if (text.find("missing") != std::string::npos || text.find("requires") != std::string::npos) {
            return option + " needs a value";
        }
        return option + " is given more than once: give it once";
    }
    // Any other library error keeps its own text behind a fixed prefix.
    return "the command line cannot be read: " + text;
}

// Never returns, so callers may dereference an empty optional right after a failed check; every
// message ends with the usage forms and a pointer to --help.
[[noreturn]] void usageError(const std::string& message) {
    throw ToolFailure(kExitUsage, message + "\n" + kUsage + "Run 'boxreduce --help' for more.");
}

}  // namespace

// Returns nullopt when --help or --version has already printed its answer and there is nothing
// more to do; otherwise Options with one mode and its checked inputs. Every usage problem throws
// ToolFailure(kExitUsage).
std::optional<Options> parseOptions(int argc, const char* const* argv) {
    std::string description = std::string(kDescription) + "\n" + kUsage;
    description.pop_back();  // the formatter adds the line end
    CLI::App app{description, "boxreduce"};
    app.footer(kFooter);
    app.formatter(std::make_shared<HelpFormatter>());
    bool version = false;
    app.add_flag("--version", version, "print the version and the module that would be loaded");

    std::vector<std::string> files;
    std::string size;
    std::string scale;
    std::string dest;
    std::string source;
    Options options;
    // Positionals go into a vector with no fixed count, so the checks further down can name what
    // is missing or extra in the tool's own words.
    app.add_option("files", files, "the source (PNG or JPEG) and the output PNG; - for standard input or output")
        ->type_name("SRC.png OUT.png");
    // The number options are kept as raw text and parsed later through numbers.h, so a refusal
    // names the option and quotes the text as given.
    app.add_option("--size", size, "reduce the whole source into W x H (reals)")->type_name("WxH");
    app.add_option("--scale", scale, "the same with W = F * width, H = F * height")->type_name("F");
    std::string fit;
    app.add_option("--fit", fit, "the same with the largest W x H of the source's aspect ratio within the box")
        ->type_name("WxH");
    app.add_option("--onto", options.ontoPath, "the destination layer starts as this image")->type_name("DST.png");
    app.add_option("--dest", dest, "destination rectangle: four reals (with --onto)")->type_name("L,T,W,H");
    app.add_option("--source", source, "source rectangle: four integers (with --onto)")->type_name("L,T,W,H");
    app.add_option("--demo", options.demoDir, "write the demo pictures into DIR")->type_name("DIR");
    app.add_option("--module", options.modulePath,
                   "the module to load (default: boxReduce.so beside this program, else the built one)")
        ->type_name("PATH");
    app.add_flag("--time", options.time,
                 "print the time of reading, of the method call and of writing (on stderr when OUT is -)");
    app.add_flag("-q,--quiet", options.quiet, "show no progress, even on a terminal");
    app.add_flag("--pitch-negative", options.pitchNegative,
                 "store the source layer's rows bottom-up (negative pitch)");
    app.add_flag("--same-layer", options.sameLayer,
                 "use the destination layer as its own source (with --onto; SRC is not read)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help or --version
        app.exit(e, std::cout, std::cerr);
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        usageError(parseErrorText(e, app));
    }
    // Resolved before the --version check so that --version reports the module that a real run
    // would load.
    if (options.modulePath.empty()) {
        options.modulePath = defaultModulePath();
    }
    if (version) {
        std::cout << "boxreduce " << BOXREDUCE_VERSION << "\nmodule: " << options.modulePath << "\n";
        return std::nullopt;
    }

    // Each of --size, --scale, --fit, --onto and --demo counts as one mode; e.g. --size together
    // with --onto gives 2 and is refused below.
    const bool demo = app.count("--demo") > 0;
    const bool onto = app.count("--onto") > 0;
    const bool rectangles = app.count("--dest") > 0 || app.count("--source") > 0;
    const int modes = static_cast<int>(app.count("--size") + app.count("--scale") + app.count("--fit")) +
                      (onto ? 1 : 0) + (demo ? 1 : 0);
    // These two checks come before the mode count, so --dest without --onto is reported as a
    // missing --onto even when another mode is present.
    if (rectangles && !onto) {
        usageError("--dest and --source go with --onto DST.png, which is missing");
    }
    if (options.sameLayer && !onto) {
        usageError("--same-layer goes with --onto DST.png, which is missing");
    }
    if (modes == 0) {
        usageError("missing what to do: --size WxH, --scale F, --fit WxH, --onto DST.png or --demo DIR");
    }
    if (modes > 1) {
        usageError("--size, --scale, --fit, --onto and --demo exclude one another: give one");
    }

    // Demo mode returns here, before any file name checks, since it takes no SRC or OUT.
    if (demo) {
        options.mode = Mode::demo;
        if (!files.empty()) {
            usageError("--demo takes no SRC.png or OUT.png");
        }
        if (options.demoDir.empty()) {
            usageError("--demo: the directory name is empty");
        }
        return options;
    }
    if (files.empty()) {
        usageError("missing SRC.png and OUT.png");
    }
    if (files.size() == 1) {
        usageError("missing OUT.png after SRC.png '" + files[0] + "'");
    }
    if (files.size() > 2) {
        usageError("expected SRC.png and OUT.png, got " + std::to_string(files.size()) + " file names");
    }
    options.sourcePath = files[0];
    options.outputPath = files[1];
    // With --same-layer SRC is never read, so giving '-' for both is allowed only then.
    if (options.sourcePath == "-" && options.ontoPath == "-" && !options.sameLayer) {
        usageError("SRC.png and --onto DST.png cannot both be standard input ('-')");
    }

    // --size and --fit share one syntax; parseRealPair splits at the last x, so "0x10x20" reads as
    // width 0x10 (hexadecimal 16) and height 20.
    if (app.count("--size") > 0 || app.count("--fit") > 0) {
        const bool sized = app.count("--size") > 0;
        options.mode = sized ? Mode::size : Mode::fit;
        const std::string name = sized ? "--size" : "--fit";
        const std::string& text = sized ? size : fit;
        const auto pair = parseRealPair(text);
        if (!pair) {
            usageError(name + ": expected WxH with two real numbers, got '" + text + "'");
        }
        options.width = (*pair)[0];
        options.height = (*pair)[1];
        // A width or height of 0 or less, or one not finite, makes no picture.
        const char* refused = nullptr;
        // Only the first bad side is named, width before height: "0x-1" reports the width. NaN
        // fails value > 0.0 because every comparison with NaN is false, and an infinity fails
        // isfinite.
        for (const auto& [side, value] : {std::pair<const char*, double>{"width", options.width},
                                          std::pair<const char*, double>{"height", options.height}}) {
            if (refused == nullptr && !(value > 0.0 && std::isfinite(value))) {
                refused = side;
            }
        }
        if (refused != nullptr) {
            usageError(name + " " + text + ": the " + refused + " must be more than 0 and finite");
        }
    } else if (app.count("--scale") > 0) {
        options.mode = Mode::scale;
        const auto factor = parseReal(scale);
        if (!factor) {
            usageError("--scale: expected a real number, got '" + scale + "'");
        }
        options.scale = *factor;
        // The negated form also refuses NaN, which "options.scale <= 0.0" would let through.
        if (!(options.scale > 0.0 && std::isfinite(options.scale))) {
            usageError("--scale " + scale + ": the factor must be more than 0 and finite (0.5 halves each side)");
        }
    } else {
        // Reaching here means the single mode is --onto, since the other four are handled above.
        options.mode = Mode::onto;
        // When both are missing, only --dest is named.
        if (app.count("--dest") == 0 || app.count("--source") == 0) {
            usageError(std::string("--onto needs --dest L,T,W,H and --source L,T,W,H: ") +
                       (app.count("--dest") == 0 ? "--dest" : "--source") + " is missing");
        }
        const auto reals = parseRealQuad(dest);
        if (!reals) {
            usageError("--dest: expected four real numbers L,T,W,H, got '" + dest + "'");
        }
        const auto integers = parseIntegerQuad(source);
        if (!integers) {
            usageError("--source: expected four 64-bit integers L,T,W,H, got '" + source + "'");
        }
        // Order matches BoxReduceArguments: the four reals dleft, dtop, dwidth, dheight, then
        // sleft, stop, swidth, sheight. Nothing is range-checked here; values such as nan or 1e300
        // reach the module unchanged.
        options.arguments = {(*reals)[0],    (*reals)[1],    (*reals)[2],    (*reals)[3],
                             (*integers)[0], (*integers)[1], (*integers)[2], (*integers)[3]};
    }
    // Size, fit and scale modes leave arguments at zero here; their call numbers come from the
    // source's size later.
    return options;
}

}  // namespace boxreduce_tool
