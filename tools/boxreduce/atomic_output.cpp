// atomic_output.cpp - temporary file beside the target, then rename into place.
#include "atomic_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "png_io.h"

namespace boxreduce_tool {
namespace {

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string name) : path(std::move(name)) {}
    ~TemporaryFile() {
        if (!kept) {
            ::unlink(path.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    std::string path;
    bool kept = false;
};

std::string errnoText() { return std::strerror(errno); }

}  // namespace

void writePngAtomically(const std::string& path, const RgbaImage& image) {
    // Same directory, so the rename stays within one file system and is atomic.
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = dir + "." + base + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        throw ToolFailure(kExitUsage, path + ": cannot create a file beside it: " + errnoText());
    }
    TemporaryFile temporary(name.data());

    // mkstemp makes the file private (0600); give it the mode a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);

    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        const std::string reason = errnoText();
        ::close(fd);
        throw ToolFailure(kExitUsage, path + ": cannot write: " + reason);
    }
    std::string error;
    const bool encoded = writePng(file, image, error);
    bool flushed = encoded && std::fflush(file) == 0 && ::fsync(fd) == 0;
    const std::string flushError = flushed ? std::string() : errnoText();
    const bool closed = std::fclose(file) == 0;
    if (!encoded) {
        throw ToolFailure(kExitUsage, path + ": cannot write: " + error);
    }
    if (!flushed || !closed) {
        throw ToolFailure(kExitUsage,
                          path + ": cannot write: " + (flushed ? errnoText() : flushError));
    }
    if (std::rename(temporary.path.c_str(), path.c_str()) != 0) {
        throw ToolFailure(kExitUsage, path + ": cannot replace: " + errnoText());
    }
    temporary.kept = true;
}

}  // namespace boxreduce_tool
