// options.h - the boxreduce command line, parsed and checked.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "method_host.h"

namespace boxreduce_tool {

enum class Mode {
    size,   // SRC OUT --size WxH
    scale,  // SRC OUT --scale F
    fit,    // SRC OUT --fit WxH
    onto,   // SRC OUT --onto DST --dest L,T,W,H --source L,T,W,H
    demo,   // --demo DIR
};

struct Options {
    Mode mode = Mode::size;
    std::string sourcePath;  // "-": standard input
    std::string outputPath;  // "-": standard output
    std::string ontoPath;    // "-": standard input
    std::string demoDir;
    std::string modulePath;  // --module, else defaultModulePath()
    double width = 0.0;      // --size, or --fit's box
    double height = 0.0;
    double scale = 0.0;
    BoxReduceArguments arguments;  // --onto: --dest and --source as given
    bool time = false;
    bool quiet = false;  // no progress line, even on a terminal
    bool pitchNegative = false;
    bool sameLayer = false;
};

// Parses the command line. Returns nullopt when --help or --version has been
// answered on stdout (exit 0); throws ToolFailure (kExitUsage) for anything wrong.
std::optional<Options> parseOptions(int argc, const char* const* argv);

}  // namespace boxreduce_tool
