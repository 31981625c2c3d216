// atomic_output.h - write a PNG so that its path holds either the old file or the whole new one.
#pragma once

#include <string>

#include "rgba_image.h"

namespace boxreduce_tool {

// Encodes image into a temporary file beside path, flushes it to disk and renames it
// over path. On any failure the temporary file is removed, path is left as it was,
// and ToolFailure (kExitUsage) naming path is thrown.
void writePngAtomically(const std::string& path, const RgbaImage& image);

}  // namespace boxreduce_tool
