// input_file.cpp - the tool's inputs read through one buffer, by one system read at a time.
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rgba_image.h"

namespace boxreduce_tool {
namespace {

// Large enough that a big file costs few system calls, small beside any image.
constexpr std::size_t kBufferBytes = std::size_t{64} << 10;

}  // namespace

std::string displayName(const std::string& path) { return path == "-" ? "standard input" : path; }

InputFile::InputFile(const std::string& path) : fileName(displayName(path)) {
    if (path == "-") {
        descriptor = STDIN_FILENO;
    } else {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            fail(std::string("cannot open: ") + std::strerror(errno));
        }
        owned = true;
    }
    struct stat status {};
    stream = ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode);
    if (!stream) {
        // Standard input may be a file opened part way through: its length is what is left.
        const off_t start = std::max<off_t>(0, ::lseek(descriptor, 0, SEEK_CUR));
        regularLength = static_cast<std::uint64_t>(std::max<off_t>(0, status.st_size - start));
    }
    buffer.resize(kBufferBytes);
}

InputFile::~InputFile() {
    if (owned) {
        ::close(descriptor);
    }
}

std::ptrdiff_t InputFile::readSome(std::uint8_t* data, std::size_t size) {
    if (size == 0 || failed()) {
        return failed() ? -1 : 0;
    }
    if (begin == end) {
        ssize_t got = 0;
        do {
            got = ::read(descriptor, buffer.data(), buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            error = std::strerror(errno);
            return -1;
        }
        begin = 0;
        end = static_cast<std::size_t>(got);
        if (got == 0) {
            return 0;
        }
    }
    const std::size_t part = std::min(size, end - begin);
    std::memcpy(data, buffer.data() + begin, part);
    begin += part;
    consumed += part;
    return static_cast<std::ptrdiff_t>(part);
}

std::size_t InputFile::readFull(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::ptrdiff_t got = readSome(data + done, size - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void InputFile::fail(const std::string& what) const { throw ToolFailure(kExitUsage, fileName + ": " + what); }

}  // namespace boxreduce_tool
