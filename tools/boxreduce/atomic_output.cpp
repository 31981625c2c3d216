// atomic_output.cpp - temporary file beside the target, then rename into place.
#include "atomic_output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "png_io.h"

namespace boxreduce_tool {
namespace {

std::string errnoText() { return std::strerror(errno); }

// The signals that end a run from the terminal or a supervisor: each removes the
// temporary file first.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kCleanupSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];

// The temporary file a signal must remove, while there is one.
std::atomic<const char*> temporaryToRemove{nullptr};

void removeTemporaryAndEnd(int signalNumber) {
    if (const char* path = temporaryToRemove.load()) {
        ::unlink(path);
    }
    // The process ends as the signal would have ended it, so that its parent sees the signal:
    // the signal is blocked in its handler and arrives again, with no handler, on return.
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// Holds off the cleanup signals while the temporary file and its handlers change together.
class CleanupSignalsBlocked {
public:
    CleanupSignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signalNumber : kCleanupSignals) {
            sigaddset(&blocked, signalNumber);
        }
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    }
    ~CleanupSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

private:
    sigset_t previous;
};

// A new file from mkstemp's pattern, removed unless kept: when it goes out of scope, and
// when a cleanup signal ends the process meanwhile.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& pattern) : name(pattern.begin(), pattern.end()) {
        name.push_back('\0');
        const CleanupSignalsBlocked blocked;
        descriptor = ::mkstemp(name.data());
        if (descriptor < 0) {
            creationError = errno;
            return;
        }
        temporaryToRemove.store(name.data());
        // A write past the file-size limit (RLIMIT_FSIZE) would end the process by
        // SIGXFSZ and leave this file; ignored, it fails with EFBIG like a full disk.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, &previousFileSize);
        struct sigaction cleanup {};
        cleanup.sa_handler = removeTemporaryAndEnd;
        sigemptyset(&cleanup.sa_mask);
        for (std::size_t i = 0; i < kCleanupSignalCount; ++i) {
            ::sigaction(kCleanupSignals[i], nullptr, &previous[i]);
            if (previous[i].sa_handler != SIG_IGN) {  // an ignored signal (nohup) stays ignored
                ::sigaction(kCleanupSignals[i], &cleanup, nullptr);
            }
        }
    }
    ~TemporaryFile() {
        if (descriptor < 0) {
            return;
        }
        const CleanupSignalsBlocked blocked;
        if (!kept) {
            ::unlink(name.data());
        }
        for (std::size_t i = 0; i < kCleanupSignalCount; ++i) {
            ::sigaction(kCleanupSignals[i], &previous[i], nullptr);
        }
        ::sigaction(SIGXFSZ, &previousFileSize, nullptr);
        temporaryToRemove.store(nullptr);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const char* path() const { return name.data(); }

    int descriptor = -1;  // open for writing; -1 when mkstemp failed, with creationError
    int creationError = 0;
    bool kept = false;  // renamed into place

private:
    std::vector<char> name;
    struct sigaction previous[kCleanupSignalCount] = {};
    struct sigaction previousFileSize = {};
};

std::string directoryOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// "." + base + ".tmp-XXXXXX" in dir, with base cut short where the whole would not fit
// a file name: OUT may itself be as long as a name can be.
std::string temporaryPattern(const std::string& dir, const std::string& base) {
    const std::string suffix = ".tmp-XXXXXX";
    long nameMax = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0) {
        nameMax = NAME_MAX;
    }
    const std::size_t affixes = 1 + suffix.size();
    const std::size_t room =
        static_cast<std::size_t>(nameMax) > affixes ? static_cast<std::size_t>(nameMax) - affixes : 0;
    std::size_t keep = std::min(base.size(), room);
    // Cut between characters of a UTF-8 name, not inside one.
    while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xc0) == 0x80) {
        --keep;
    }
    return dir + "." + base.substr(0, keep) + suffix;
}

std::string readLink(const std::string& path, const std::string& named) {
    std::vector<char> target(256);
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            throw ToolFailure(kExitUsage, named + ": cannot read the symbolic link: " + errnoText());
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            return std::string(target.data(), static_cast<std::size_t>(length));
        }
        target.resize(2 * target.size());
    }
}

}  // namespace

OutputFile resolveOutputFile(const std::string& path) {
    constexpr int kMaxLinks = 40;  // as the kernel allows in one path
    std::string current = path;
    for (int links = 0;; ++links) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                return {current, false, 0};
            }
            throw ToolFailure(kExitUsage, path + ": cannot examine: " + errnoText());
        }
        if (S_ISREG(status.st_mode)) {
            // The rename would replace a file the caller may not write, as long as the
            // directory is writable: ask as the file's own permissions would.
            if (::faccessat(AT_FDCWD, current.c_str(), W_OK, AT_EACCESS) != 0) {
                throw ToolFailure(kExitUsage, path + ": cannot be written (" + errnoText() +
                                                  "); a file the caller may not write is not replaced");
            }
            return {current, true, static_cast<mode_t>(status.st_mode & 0777)};
        }
        if (!S_ISLNK(status.st_mode)) {
            throw ToolFailure(kExitUsage, path + ": not a regular file; only a regular file is replaced");
        }
        if (links == kMaxLinks) {
            throw ToolFailure(kExitUsage, path + ": too many levels of symbolic links");
        }
        const std::string target = readLink(current, path);
        current = !target.empty() && target[0] == '/' ? target : directoryOf(current).append(target);
    }
}

void writePngAtomically(const std::string& path, const PixelRows& rows, Compression compression,
                        Progress* progress) {
    const OutputFile output = resolveOutputFile(path);
    // Same directory as the file replaced, so that the rename stays within one file
    // system and is atomic; a symbolic link to it stays as it is.
    const std::string dir = directoryOf(output.path);
    TemporaryFile temporary(temporaryPattern(dir, output.path.substr(dir.size())));
    if (temporary.descriptor < 0) {
        throw ToolFailure(kExitUsage,
                          path + ": cannot create a file beside it: " + std::strerror(temporary.creationError));
    }

    // mkstemp makes the file private (0600): give it the mode of the file it replaces,
    // else the mode a plain create would.
    mode_t mode = output.mode;
    if (!output.exists) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(temporary.descriptor, mode) != 0) {
        throw ToolFailure(kExitUsage, path + ": cannot set the mode: " + errnoText());
    }

    std::FILE* file = ::fdopen(temporary.descriptor, "wb");
    if (!file) {
        const std::string reason = errnoText();
        ::close(temporary.descriptor);
        throw ToolFailure(kExitUsage, path + ": cannot write: " + reason);
    }
    std::string error;
    bool encoded = false;
    try {
        encoded = writePng(file, rows, compression, error, progress);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    const bool flushed = encoded && std::fflush(file) == 0 && ::fsync(temporary.descriptor) == 0;
    const std::string flushError = flushed ? std::string() : errnoText();
    const bool closed = std::fclose(file) == 0;
    if (!encoded) {
        throw ToolFailure(kExitUsage, path + ": cannot write: " + error);
    }
    if (!flushed || !closed) {
        throw ToolFailure(kExitUsage, path + ": cannot write: " + (flushed ? errnoText() : flushError));
    }
    if (std::rename(temporary.path(), output.path.c_str()) != 0) {
        throw ToolFailure(kExitUsage, path + ": cannot replace: " + errnoText());
    }
    temporary.kept = true;
}

void checkStandardOutputTakesAPng() {
    if (::isatty(STDOUT_FILENO) == 1) {
        throw ToolFailure(kExitUsage, "standard output is a terminal: redirect it to a file or a pipe, or name OUT");
    }
}

void writePngToStandardOutput(const PixelRows& rows, Progress* progress) {
    checkStandardOutputTakesAPng();
    std::string error;
    if (!writePng(stdout, rows, Compression::fast, error, progress)) {
        throw ToolFailure(kExitUsage, "standard output: cannot write: " + error);
    }
    if (std::fflush(stdout) != 0) {
        throw ToolFailure(kExitUsage, "standard output: cannot write: " + errnoText());
    }
}

}  // namespace boxreduce_tool
