// png_io.cpp - PNG decoding and encoding with libpng's sequential reader and writer.
//
// libpng reports errors by longjmp. The functions that call libpng after setjmp
// hold only trivially destructible locals, so the jump skips no destructor; the
// structures and the pixel memory belong to their callers. What a failure needs to
// be told (the row reached, the end of the input) is kept in the reader's state, not
// in locals, which a longjmp leaves indeterminate.
#include "png_io.h"

#include <png.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace boxreduce_tool {
namespace {

struct PngMessages {
    char text[256];
    bool outOfMemory;  // an allocation of libpng's failed: its error is then about memory
};

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
    std::snprintf(messages->text, sizeof messages->text, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {
    // Warnings (a bad ancillary chunk, say) do not stop the image from being usable.
}

png_voidp onPngAllocate(png_structp png, png_alloc_size_t size) {
    void* block = std::malloc(size);
    if (block == nullptr) {
        static_cast<PngMessages*>(png_get_mem_ptr(png))->outOfMemory = true;
    }
    return block;
}

void onPngFree(png_structp, png_voidp block) { std::free(block); }

struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct WriteStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteStructs() { png_destroy_write_struct(&png, &info); }
};

struct Header {
    png_uint_32 width;
    png_uint_32 height;
    unsigned bitsPerPixel;  // as stored in the file
    bool interlaced;
};

// Deflate turns at most 1032 bytes into one (a 258-byte match in two bits), so a
// file shorter than its pixel data over 1032 cannot hold its image.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Room in a stream for the chunks that are not pixel data (text, profiles, a
// thumbnail), skipped unread but still to be read past.
constexpr std::uint64_t kOtherChunkBytes = std::uint64_t{16} << 20;

// A stream is read ahead in blocks of this size: no one block as large as the stream.
constexpr std::size_t kAheadBlockBytes = std::size_t{1} << 20;

// The most bytes a PNG with this header is taken to fill. Its rows filtered and
// unpacked: a filter byte a row, and for an interlaced row up to four filter bytes and
// four bytes of rounding over its passes; an eighth more for deflate's stored blocks
// (5 bytes in 65535) and the chunks that carry them (12 bytes each); kOtherChunkBytes
// for the rest. The side is clamped for the sum only: a wider image is refused later.
std::uint64_t streamBound(png_uint_32 width, png_uint_32 height, unsigned bitsPerPixel) {
    const std::uint64_t rowBytes = (std::uint64_t{std::min(width, png_uint_32{kMaxSide})} * bitsPerPixel + 7) / 8;
    const std::uint64_t rows = std::uint64_t{std::min(height, png_uint_32{kMaxSide})} * (rowBytes + 8);
    return 8 + 25 + rows + rows / 8 + kOtherChunkBytes;
}

// Where libpng's bytes come from. A regular file is read as libpng asks. A pipe, FIFO
// or device has no size to judge its header by: once the header is known, the rest is
// read ahead into memory, up to what the header's image can fill, and then judged as a
// regular file of the same length would be.
struct Input {
    InputFile* file = nullptr;
    png_infop info = nullptr;  // holds the header once libpng has read it
    bool stream = false;
    std::uint64_t bytesRead = 0;  // from file, the signature included
    std::uint64_t bound = 0;      // a stream's streamBound; 0 until its header is known
    bool pastBound = false;       // libpng's error is a stream longer than its bound
    bool endReached = false;      // libpng's error is the input ending before it should
    bool aheadOnly = false;       // a stream's rest is in ahead: read from there
    std::vector<std::vector<png_byte>> ahead;
    std::size_t aheadBlock = 0;
    std::size_t aheadOffset = 0;
};

void setStreamBound(png_const_structp png, Input& input) {
    input.bound = streamBound(png_get_image_width(png, input.info), png_get_image_height(png, input.info),
                              unsigned{png_get_bit_depth(png, input.info)} * png_get_channels(png, input.info));
}

// libpng's read function: fails as libpng's own does on a short read. libpng reads the
// header chunk before anything else, so its first read after that sets a stream's bound.
void readInput(png_structp png, png_bytep data, std::size_t length) {
    auto& input = *static_cast<Input*>(png_get_io_ptr(png));
    if (input.aheadOnly) {
        while (length > 0 && input.aheadBlock < input.ahead.size()) {
            const std::vector<png_byte>& block = input.ahead[input.aheadBlock];
            const std::size_t part = std::min(length, block.size() - input.aheadOffset);
            std::memcpy(data, block.data() + input.aheadOffset, part);
            data += part;
            length -= part;
            input.aheadOffset += part;
            if (input.aheadOffset == block.size()) {
                ++input.aheadBlock;
                input.aheadOffset = 0;
            }
        }
        if (length > 0) {
            input.endReached = true;
            png_error(png, "Read Error");
        }
        return;
    }
    if (input.stream && input.bound == 0 && png_get_image_width(png, input.info) != 0) {
        setStreamBound(png, input);
    }
    if (input.bound != 0 && input.bytesRead + length > input.bound) {
        input.pastBound = true;
        png_error(png, "Read Error");
    }
    const std::size_t got = input.file->readFull(data, length);
    input.bytesRead += got;
    if (got != length) {
        input.endReached = !input.file->failed();
        png_error(png, input.endReached ? "Read Error" : input.file->errorText().c_str());
    }
}

// Limits and chunk handling first, then the header. Returns false with the message in
// messages when libpng fails; header is then unusable.
bool readHeader(ReadStructs& s, Input& input, Header& header) {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    // The sides are judged after the header, where the message can name the limit.
    png_set_user_limits(s.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Nothing here uses an ancillary chunk but tRNS, which libpng still handles.
    // Skipping the others unread also skips their buffers: a text chunk whose length
    // claims 2 GiB would otherwise have that much allocated before the file runs out.
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_chunk_cache_max(s.png, 16);
    png_set_chunk_malloc_max(s.png, 1u << 20);
    png_set_read_fn(s.png, &input, readInput);
    png_set_sig_bytes(s.png, 8);
    png_read_info(s.png, s.info);
    header.width = png_get_image_width(s.png, s.info);
    header.height = png_get_image_height(s.png, s.info);
    header.bitsPerPixel = unsigned{png_get_bit_depth(s.png, s.info)} * png_get_channels(s.png, s.info);
    header.interlaced = png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE;
    return true;
}

// The transformations to 8-bit RGBA (or BGRA). libpng takes its row buffers here: the
// size has been judged by then. passes receives the number of interlace passes.
bool setUpTransformations(ReadStructs& s, ByteOrder order, int& passes) {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    png_set_expand(s.png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_scale_16(s.png);
    png_set_gray_to_rgb(s.png);
    png_set_add_alpha(s.png, 0xff, PNG_FILLER_AFTER);  // no effect when alpha exists
    if (order == ByteOrder::bgra) {
        png_set_bgr(s.png);
    }
    passes = png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    return true;
}

// libpng's write functions, failing with the system's reason (a full disk, a file-size
// limit, a closed pipe) where libpng's own only say "Write Error".
void writeToFile(png_structp png, png_bytep data, std::size_t length) {
    if (std::fwrite(data, 1, length, static_cast<std::FILE*>(png_get_io_ptr(png))) != length) {
        png_error(png, std::strerror(errno));
    }
}

void flushFile(png_structp png) {
    if (std::fflush(static_cast<std::FILE*>(png_get_io_ptr(png))) != 0) {
        png_error(png, std::strerror(errno));
    }
}

bool writeRows(WriteStructs& s, std::FILE* file, const PixelRows& rows, Compression compression,
               Progress* progress) {
    if (setjmp(png_jmpbuf(s.png))) {
        return false;
    }
    png_set_write_fn(s.png, file, writeToFile, flushFile);
    png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(rows.width), static_cast<png_uint_32>(rows.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (compression == Compression::fast) {
        png_set_compression_level(s.png, 3);
    }
    png_write_info(s.png, s.info);
    if (rows.order == ByteOrder::bgra) {
        png_set_bgr(s.png);
    }
    for (std::int32_t y = 0; y < rows.height; ++y) {
        png_write_row(s.png, rows.row(y));
        if (progress != nullptr) {
            progress->advance(static_cast<std::uint64_t>(y) + 1);
        }
    }
    png_write_end(s.png, nullptr);
    return true;
}

}  // namespace

// Where reading has come, for the message when it fails.
enum class ReadPhase { header, rows, end };

struct PngReader::State {
    std::string name;  // the file as messages name it
    std::unique_ptr<InputFile> file;
    Progress* progress = nullptr;
    PngMessages messages{};
    ReadStructs s;
    Input input;
    Header header{};
    ReadPhase phase = ReadPhase::header;
    int passes = 1;
    int pass = 0;               // of the interlace passes, counted from 0
    std::int32_t rowsDone = 0;  // rows of the pass under way decoded whole
    bool used = false;
    bool lengthChecked = false;

    [[noreturn]] void fail(const std::string& what) const { throw ToolFailure(kExitUsage, name + ": " + what); }

    [[noreturn]] void failPastBound() const {
        fail("invalid PNG: longer than the " + std::to_string(input.bound) + " bytes a " +
             std::to_string(png_get_image_width(s.png, input.info)) + " x " +
             std::to_string(png_get_image_height(s.png, input.info)) + " image can fill");
    }

    // libpng's failure as the tool reports it: out of memory, or what is wrong with the file.
    [[noreturn]] void failFromLibpng() const {
        if (messages.outOfMemory) {
            throw std::bad_alloc();
        }
        if (input.pastBound) {
            failPastBound();
        }
        const std::string text = messages.text;
        if (input.file->failed()) {
            fail("cannot read: " + input.file->errorText());
        }
        // libpng says "Not enough image data" when the image data chunks end before the rows do.
        if (input.endReached || text == "Not enough image data") {
            switch (phase) {
                case ReadPhase::header: fail("truncated: the file ends before its image data");
                case ReadPhase::rows: {
                    std::string where = "truncated: the image data ends at row " + std::to_string(rowsDone) +
                                        " of " + std::to_string(header.height);
                    if (passes > 1) {
                        where += " in pass " + std::to_string(pass + 1) + " of " + std::to_string(passes) +
                                 " (an interlaced image)";
                    }
                    fail(where);
                }
                case ReadPhase::end: fail("truncated: the file ends after the image data, before its end chunk");
            }
        }
        if (text.find("CRC") != std::string::npos) {
            fail("damaged: a chunk's checksum does not match its data (" + text + ")");
        }
        if (phase == ReadPhase::rows) {
            fail("damaged: the compressed image data is corrupt (" + text + ")");
        }
        fail("invalid PNG: " + text);
    }

    // Rows one by one, each asked for as it comes, pass by pass for an interlaced image.
    bool readRows(const std::function<std::uint8_t*(std::int32_t)>& rowAt) {
        if (setjmp(png_jmpbuf(s.png))) {
            return false;
        }
        const auto height = static_cast<std::int32_t>(header.height);
        if (passes > 1) {
            // Every pass spreads its pixels over the whole image.
            for (std::int32_t y = 0; y < height; ++y) {
                rowAt(y);
            }
        }
        for (pass = 0; pass < passes; ++pass) {
            for (rowsDone = 0; rowsDone < height;) {
                png_read_row(s.png, rowAt(rowsDone), nullptr);
                ++rowsDone;
                if (progress != nullptr) {
                    progress->advance(static_cast<std::uint64_t>(pass) * header.height +
                                      static_cast<std::uint64_t>(rowsDone));
                }
            }
        }
        phase = ReadPhase::end;
        png_read_end(s.png, nullptr);
        return true;
    }
};

PngReader::PngReader(const std::string& path, Progress* progress) : state(std::make_unique<State>()) {
    auto file = std::make_unique<InputFile>(path);
    std::uint8_t signature[8] = {};
    const std::size_t got = file->readFull(signature, sizeof signature);
    start(std::move(file), signature, got, progress);
}

PngReader::PngReader(std::unique_ptr<InputFile> input, const std::uint8_t* signature, std::size_t signatureBytes,
                     Progress* progress)
    : state(std::make_unique<State>()) {
    start(std::move(input), signature, signatureBytes, progress);
}

void PngReader::start(std::unique_ptr<InputFile> input, const std::uint8_t* signature, std::size_t signatureBytes,
                      Progress* progress) {
    State& st = *state;
    st.name = input->name();
    st.progress = progress;
    st.file = std::move(input);
    if (st.file->failed()) {
        st.fail("cannot read: " + st.file->errorText());
    }
    if (signatureBytes == 0) {
        st.fail("not a PNG file: it is empty");
    }
    if (signatureBytes != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        st.fail("not a PNG file");
    }

    st.s.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &st.messages, onPngError, onPngWarning, &st.messages,
                                        onPngAllocate, onPngFree);
    if (st.s.png) {
        st.s.info = png_create_info_struct(st.s.png);
    }
    if (!st.s.png || !st.s.info) {
        throw std::bad_alloc();
    }

    st.input.file = st.file.get();
    st.input.info = st.s.info;
    st.input.bytesRead = 8;
    st.input.stream = st.file->isStream();

    if (!readHeader(st.s, st.input, st.header)) {
        st.failFromLibpng();
    }
    const Header& header = st.header;
    if (const char* limit = sizeLimitPassed(header.width, header.height)) {
        st.fail(std::to_string(header.width) + " x " + std::to_string(header.height) +
                " pixels is too large: " + limit);
    }
}

void PngReader::checkLength() {
    State& st = *state;
    if (std::exchange(st.lengthChecked, true)) {
        return;
    }
    const Header& header = st.header;
    const std::uint64_t fileBytes = st.input.stream ? readAhead() : st.file->length();
    const std::uint64_t pixelBytes = std::uint64_t{header.width} * header.height * header.bitsPerPixel / 8;
    if (fileBytes * kMaxDeflateRatio < pixelBytes) {
        st.fail("invalid PNG: " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                " pixels cannot be held in " + std::to_string(fileBytes) + " bytes");
    }
}

PngReader::~PngReader() = default;

std::int32_t PngReader::width() const { return static_cast<std::int32_t>(state->header.width); }
std::int32_t PngReader::height() const { return static_cast<std::int32_t>(state->header.height); }

// Reads the rest of a stream into input.ahead, one byte past its bound at most, and
// has libpng read from there. Returns the stream's length.
std::uint64_t PngReader::readAhead() {
    State& st = *state;
    Input& input = st.input;
    if (input.bound == 0) {
        setStreamBound(st.s.png, input);
    }
    for (;;) {
        const std::uint64_t room = input.bound - std::min(input.bytesRead, input.bound) + 1;
        std::vector<png_byte> block(static_cast<std::size_t>(std::min<std::uint64_t>(kAheadBlockBytes, room)));
        const std::size_t got = input.file->readFull(block.data(), block.size());
        if (input.file->failed()) {
            st.fail("cannot read: " + input.file->errorText());
        }
        input.bytesRead += got;
        if (input.bytesRead > input.bound) {
            st.failPastBound();
        }
        if (got == 0) {
            break;
        }
        block.resize(got);
        input.ahead.push_back(std::move(block));
    }
    input.aheadOnly = true;
    return input.bytesRead;
}

void PngReader::read(ByteOrder order, const std::function<std::uint8_t*(std::int32_t)>& rowAt) {
    State& st = *state;
    if (std::exchange(st.used, true)) {
        throw std::logic_error("PngReader::read called twice");
    }
    checkLength();
    if (!setUpTransformations(st.s, order, st.passes)) {
        st.failFromLibpng();
    }
    if (png_get_rowbytes(st.s.png, st.s.info) != std::size_t{st.header.width} * 4u) {
        st.fail("invalid PNG: unexpected row layout");
    }
    if (st.progress != nullptr) {
        st.progress->setTotal(std::uint64_t{st.header.height} * static_cast<std::uint64_t>(st.passes));
    }
    st.phase = ReadPhase::rows;
    if (!st.readRows(rowAt)) {
        st.failFromLibpng();
    }
}

bool writePng(std::FILE* file, const PixelRows& rows, Compression compression, std::string& error,
              Progress* progress) {
    PngMessages messages{};
    WriteStructs s;
    s.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &messages, onPngError, onPngWarning, &messages,
                                      onPngAllocate, onPngFree);
    if (s.png) {
        s.info = png_create_info_struct(s.png);
    }
    if (!s.png || !s.info) {
        throw std::bad_alloc();
    }
    if (progress != nullptr) {
        progress->setTotal(static_cast<std::uint64_t>(rows.height));
    }
    if (!writeRows(s, file, rows, compression, progress)) {
        if (messages.outOfMemory) {
            throw std::bad_alloc();
        }
        error = messages.text;
        return false;
    }
    return true;
}

}  // namespace boxreduce_tool
