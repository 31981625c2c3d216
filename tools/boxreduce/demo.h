// demo.h - the built-in demo: generated sources, their reductions and a comparison picture.
#pragma once

#include <string>

#include "method_host.h"

namespace boxreduce_tool {

// Writes the demo's pictures into directory (made when missing) through the module
// in host, printing one line per file to stdout; with printTimes, each call's time too.
void runDemo(const std::string& directory, MethodHost& host, bool printTimes);

}  // namespace boxreduce_tool
