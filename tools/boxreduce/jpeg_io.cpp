// jpeg_io.cpp - JPEG decoding with libjpeg-turbo's decompressor, its failures told as the tool's.
//
// libjpeg reports errors through error_exit, which here jumps back by longjmp, as
// png_io.cpp does for libpng. The functions that call libjpeg after setjmp hold only
// trivially destructible locals; what a failure needs to be told (the phase, the rows
// decoded, why the input stopped) is kept in the reader's state. The input goes through
// a source manager of the tool's own: libjpeg's would turn the end of a truncated file
// into a warning and grey rows, where the tool reports the truncation.
#include "jpeg_io.h"

// clang-format off: jpeglib.h uses FILE and size_t without including what declares them.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace boxreduce_tool {
namespace {

// The input is handed to libjpeg in blocks of this size.
constexpr std::size_t kSourceBlockBytes = std::size_t{64} << 10;

// Where decoding has come, for the message when it fails.
enum class JpegPhase {
    header,  // up to the first scan
    scans,   // a progressive image's scans, all read before its first row
    rows,
    end,  // after the last row, up to the end marker
};

}  // namespace

struct JpegReader::State {
    // libjpeg's managers, each followed by the way back to this state.
    struct Errors {
        jpeg_error_mgr manager;
        State* state;
    };
    struct Source {
        jpeg_source_mgr manager;
        State* state;
    };

    std::unique_ptr<InputFile> file;
    Progress* progress = nullptr;
    Errors errors{};
    Source source{};
    jpeg_decompress_struct info{};
    std::jmp_buf jump{};
    std::vector<JOCTET> prefix;  // the bytes read to tell the format, handed over first
    bool prefixGiven = false;
    std::vector<JOCTET> block;
    JpegPhase phase = JpegPhase::header;
    // Why libjpeg's work stopped, when it did not stop with an error of its own.
    bool endReached = false;
    bool readFailed = false;
    bool outOfMemory = false;
    char libraryMessage[JMSG_LENGTH_MAX] = {};
    bool used = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { jpeg_destroy_decompress(&info); }  // safe on a structure never set up

    [[noreturn]] void fail(const std::string& what) const { file->fail(what); }

    // libjpeg's failure as the tool reports it: out of memory, or what is wrong with the file.
    [[noreturn]] void failFromLibrary() const {
        if (outOfMemory) {
            throw std::bad_alloc();
        }
        if (readFailed) {
            fail("cannot read: " + file->errorText());
        }
        if (endReached) {
            switch (phase) {
                case JpegPhase::header: fail("truncated: the file ends before its image data");
                case JpegPhase::scans:
                    fail("truncated: the image data ends in scan " + std::to_string(info.input_scan_number) +
                         " (a progressive image, read whole before its first row)");
                case JpegPhase::rows:
                    fail("truncated: the image data ends at row " + std::to_string(info.output_scanline) + " of " +
                         std::to_string(info.image_height));
                case JpegPhase::end: fail("truncated: the file ends after the image data, before its end marker");
            }
        }
        fail((phase == JpegPhase::header ? "invalid JPEG: " : "damaged: ") + std::string(libraryMessage));
    }

    // Sets libjpeg up and reads the header. Returns false when libjpeg's work stopped.
    bool readHeader() {
        if (setjmp(jump)) {
            return false;
        }
        info.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = onError;
        errors.manager.emit_message = onMessage;
        errors.state = this;
        jpeg_create_decompress(&info);
        source.manager.init_source = [](j_decompress_ptr) {};
        source.manager.fill_input_buffer = onFill;
        source.manager.skip_input_data = onSkip;
        source.manager.resync_to_restart = jpeg_resync_to_restart;
        source.manager.term_source = [](j_decompress_ptr) {};
        source.state = this;
        info.src = &source.manager;
        jpeg_read_header(&info, TRUE);
        return true;
    }

    // Decodes every row in order to rowAt(y). Returns false when libjpeg's work stopped.
    bool decode(ByteOrder order, const std::function<std::uint8_t*(std::int32_t)>& rowAt) {
        if (setjmp(jump)) {
            return false;
        }
        // Alpha comes out as 255. libjpeg-turbo converts greyscale, YCbCr and RGB to these.
        info.out_color_space = order == ByteOrder::bgra ? JCS_EXT_BGRA : JCS_EXT_RGBA;
        phase = info.progressive_mode ? JpegPhase::scans : JpegPhase::rows;
        jpeg_start_decompress(&info);
        if (info.output_components != 4 || info.output_width != info.image_width ||
            info.output_height != info.image_height) {
            fail("invalid JPEG: unexpected row layout");
        }
        phase = JpegPhase::rows;
        if (progress != nullptr) {
            progress->setTotal(info.output_height);
        }
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = rowAt(static_cast<std::int32_t>(info.output_scanline));
            jpeg_read_scanlines(&info, &row, 1);
            if (progress != nullptr) {
                progress->advance(info.output_scanline);
            }
        }
        phase = JpegPhase::end;
        jpeg_finish_decompress(&info);
        return true;
    }

    static State& of(j_common_ptr info) { return *reinterpret_cast<Errors*>(info->err)->state; }
    static State& of(j_decompress_ptr info) { return *reinterpret_cast<Source*>(info->src)->state; }

    [[noreturn]] static void stop(State& state) { std::longjmp(state.jump, 1); }

    [[noreturn]] static void onError(j_common_ptr info) {
        State& state = of(info);
        state.outOfMemory = info->err->msg_code == JERR_OUT_OF_MEMORY;
        (*info->err->format_message)(info, state.libraryMessage);
        stop(state);
    }

    // Warnings (level -1) that mean damaged data stop the work: the library would go on
    // and make up pixels. Those about metadata do not. Trace messages are dropped.
    static void onMessage(j_common_ptr info, int level) {
        if (level != -1) {
            return;
        }
        const int code = info->err->msg_code;
        if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC) {
            return;
        }
        State& state = of(info);
        (*info->err->format_message)(info, state.libraryMessage);
        stop(state);
    }

    static boolean onFill(j_decompress_ptr info) {
        State& state = of(info);
        jpeg_source_mgr& source = state.source.manager;
        if (!std::exchange(state.prefixGiven, true) && !state.prefix.empty()) {
            source.next_input_byte = state.prefix.data();
            source.bytes_in_buffer = state.prefix.size();
            return TRUE;
        }
        const std::ptrdiff_t got = state.file->readSome(state.block.data(), state.block.size());
        if (got <= 0) {
            (got < 0 ? state.readFailed : state.endReached) = true;
            stop(state);
        }
        source.next_input_byte = state.block.data();
        source.bytes_in_buffer = static_cast<std::size_t>(got);
        return TRUE;
    }

    static void onSkip(j_decompress_ptr info, long count) {
        jpeg_source_mgr& source = of(info).source.manager;
        while (count > 0 && static_cast<unsigned long>(count) > source.bytes_in_buffer) {
            count -= static_cast<long>(source.bytes_in_buffer);
            onFill(info);
        }
        if (count > 0) {
            source.next_input_byte += count;
            source.bytes_in_buffer -= static_cast<std::size_t>(count);
        }
    }
};

bool looksLikeJpeg(const std::uint8_t* bytes, std::size_t size) {
    return size >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
}

JpegReader::JpegReader(std::unique_ptr<InputFile> input, const std::uint8_t* prefix, std::size_t prefixBytes,
                       Progress* progress)
    : state(std::make_unique<State>()) {
    State& st = *state;
    st.file = std::move(input);
    st.progress = progress;
    st.prefix.assign(prefix, prefix + prefixBytes);
    st.block.resize(kSourceBlockBytes);
    if (!st.readHeader()) {
        st.failFromLibrary();
    }
    const jpeg_decompress_struct& info = st.info;
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        st.fail("a CMYK JPEG, which is not read: only greyscale and colour (YCbCr or RGB) JPEGs are");
    }
    if (info.jpeg_color_space != JCS_GRAYSCALE && info.jpeg_color_space != JCS_YCbCr &&
        info.jpeg_color_space != JCS_RGB) {
        st.fail("invalid JPEG: " + std::to_string(info.num_components) + " components of no known colour space");
    }
    if (const char* limit = sizeLimitPassed(info.image_width, info.image_height)) {
        st.fail(std::to_string(info.image_width) + " x " + std::to_string(info.image_height) +
                " pixels is too large: " + limit);
    }
}

JpegReader::~JpegReader() = default;

std::int32_t JpegReader::width() const { return static_cast<std::int32_t>(state->info.image_width); }
std::int32_t JpegReader::height() const { return static_cast<std::int32_t>(state->info.image_height); }

void JpegReader::read(ByteOrder order, const std::function<std::uint8_t*(std::int32_t)>& rowAt) {
    State& st = *state;
    if (std::exchange(st.used, true)) {
        throw std::logic_error("JpegReader::read called twice");
    }
    if (!st.decode(order, rowAt)) {
        st.failFromLibrary();
    }
}

}  // namespace boxreduce_tool
