// atomic_output.h - write a PNG so that its path holds either the old file or the whole new one.
#pragma once

#include <sys/types.h>

#include <string>

#include "png_io.h"
#include "progress.h"
#include "rgba_image.h"

namespace boxreduce_tool {

// The file an output path names: a symbolic link is followed to its target, which
// need not exist yet.
struct OutputFile {
    std::string path;     // the file to replace or create
    bool exists = false;  // a regular file is there now
    mode_t mode = 0;      // its permission bits, when it exists
};

// Follows path's symbolic links. Throws ToolFailure (kExitUsage) naming path when
// it, or what it leads to, is there but is not a regular file (a FIFO, a device, a
// directory) or is one the caller may not write, when a link cannot be read or the
// links run in a loop.
OutputFile resolveOutputFile(const std::string& path);

// Encodes image into a temporary file beside the file path names (resolveOutputFile),
// flushes it to disk and renames it over that file, which keeps its permission bits.
// On any failure (a write past the file-size limit included), and on SIGINT, SIGTERM
// or SIGHUP meanwhile, the temporary file is removed and the file is left as it was;
// a failure throws ToolFailure (kExitUsage) naming path, or std::bad_alloc.
void writePngAtomically(const std::string& path, const PixelRows& rows, Compression compression,
                        Progress* progress = nullptr);
inline void writePngAtomically(const std::string& path, const RgbaImage& image) {
    writePngAtomically(path, image.rows(), Compression::compact);
}

// Writes the rows as a PNG (Compression::fast) to standard output, which must not be a terminal; a
// failure throws ToolFailure (kExitUsage) naming standard output.
void writePngToStandardOutput(const PixelRows& rows, Progress* progress = nullptr);

// Refuses (ToolFailure, kExitUsage) a terminal as standard output, before any work:
// a PNG there is noise on the screen.
void checkStandardOutputTakesAPng();

}  // namespace boxreduce_tool
