// input_file.h - a file or standard input opened for a decoder, read in the sizes the decoder asks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace boxreduce_tool {

// The name of path in messages: "-" is standard input or output.
std::string displayName(const std::string& path);

// The bytes of an input file ("-": standard input), through a buffer of its own. One
// read from the system fills the buffer with what is there, so a pipe that holds only
// a header is not waited on for more than the decoder asks: a decoder that stops after
// the header has read no further. Reads do not throw: a decoder calls them from inside
// its library, where only the library's own error path may leave.
class InputFile {
public:
    // Opens path; throws ToolFailure (kExitUsage) naming it when it cannot be opened.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& name() const { return fileName; }

    // A pipe, FIFO or device has no length to judge by; a regular file has.
    bool isStream() const { return stream; }
    // A regular file's bytes from where it was opened (standard input may be part way).
    std::uint64_t length() const { return regularLength; }

    // Up to size bytes into data: what the buffer holds, else one read from the system.
    // Returns 0 at the end of the input, -1 on a read error (then errorText() says why).
    std::ptrdiff_t readSome(std::uint8_t* data, std::size_t size);
    // size bytes, fewer only at the end or on an error (then errorText() says why).
    std::size_t readFull(std::uint8_t* data, std::size_t size);

    // Bytes handed to the decoder so far.
    std::uint64_t bytesRead() const { return consumed; }
    bool failed() const { return !error.empty(); }
    const std::string& errorText() const { return error; }

    [[noreturn]] void fail(const std::string& what) const;

private:
    std::string fileName;  // as messages name it
    int descriptor = -1;
    bool owned = false;
    bool stream = false;
    std::uint64_t regularLength = 0;
    std::uint64_t consumed = 0;
    std::vector<std::uint8_t> buffer;
    std::size_t begin = 0;  // the unread bytes of buffer are [begin, end)
    std::size_t end = 0;
    std::string error;
};

}  // namespace boxreduce_tool
