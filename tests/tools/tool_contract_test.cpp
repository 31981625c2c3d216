// tool_contract_test.cpp - the boxreduce program run as a process: exit statuses, untouched OUT, exact pixels.
#include <fcntl.h>
#include <grp.h>
#include <png.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// After <cstdio>: jpeglib.h uses FILE and size_t without including what declares them.
#include <jpeglib.h>

#include "atomic_output.h"
#include "png_io.h"
#include "rgba_image.h"
#include "tests/known_reductions.h"

namespace {

namespace fs = std::filesystem;
using boxreduce_tool::RgbaImage;

struct ToolRun {
    int status = -1;   // exit status, or -1 when the program did not exit normally
    int signal = 0;    // the signal that ended it, if one did
    long peakKiB = 0;  // its largest resident set
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// An image from pixels given as 0xRRGGBBAA, row by row.
RgbaImage image(std::int32_t width, std::int32_t height, const std::vector<std::uint32_t>& rgba) {
    RgbaImage picture(width, height);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        for (std::size_t c = 0; c < 4; ++c) {
            picture.rgba[4 * i + c] = static_cast<std::uint8_t>(rgba[i] >> (24 - 8 * c));
        }
    }
    return picture;
}

// A side x side picture of noise, which does not compress: its PNG takes some 4 bytes a pixel.
RgbaImage noise(std::int32_t side) {
    RgbaImage picture(side, side);
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : picture.rgba) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return picture;
}

std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Whether the process pid has ended, leaving it to be waited for.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Whether the process pid ends by itself, its input left as it is; one that waits for more
// input is ended (SIGKILL) after 20 s, far beyond what answering from a header takes. It is
// left to be waited for either way.
bool endsUnprompted(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid > 0 && !hasEnded(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid > 0 && !hasEnded(pid)) {
        ::kill(pid, SIGKILL);
        return false;
    }
    return true;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::vector<std::uint32_t> pixels(const RgbaImage& picture) {
    std::vector<std::uint32_t> words(picture.rgba.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (std::size_t c = 0; c < 4; ++c) {
            words[i] = words[i] << 8 | picture.rgba[4 * i + c];
        }
    }
    return words;
}

std::string hex(const std::vector<std::uint32_t>& words) {
    std::ostringstream text;
    for (std::uint32_t word : words) {
        char buffer[12];
        std::snprintf(buffer, sizeof buffer, " %08x", word);
        text << buffer;
    }
    return text.str();
}

// Writes a PNG of any colour type and depth with libpng, for the reader's conversions.
void writeRawPng(const fs::path& path, png_uint_32 width, png_uint_32 height, int bitDepth, int colourType,
                 const std::vector<std::vector<png_byte>>& rows, const std::vector<png_color>& palette = {},
                 const std::vector<png_byte>& transparency = {}, bool interlaced = false) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rowPointers;
    rowPointers.reserve(rows.size());
    for (const auto& row : rows) {
        rowPointers.push_back(const_cast<png_bytep>(row.data()));
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, bitDepth, colourType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) {
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    if (!transparency.empty()) {
        png_set_tRNS(png, info, transparency.data(), static_cast<int>(transparency.size()), nullptr);
    }
    png_write_info(png, info);
    png_write_image(png, rowPointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// How a test JPEG is coded.
enum class JpegKind {
    colour420,  // YCbCr, colour subsampled 2 x 2, as cameras write it
    colour444,  // YCbCr at full resolution
    grey,       // the red channel alone
    cmyk,
};

// The picture (alpha dropped) as a JPEG written by libjpeg.
std::string jpegBytes(const RgbaImage& picture, JpegKind kind, int quality, bool progressive) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);  // an error ends the test program: these inputs are sound
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = kind == JpegKind::grey ? 1 : kind == JpegKind::cmyk ? 4 : 3;
    info.in_color_space = kind == JpegKind::grey ? JCS_GRAYSCALE : kind == JpegKind::cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (kind == JpegKind::colour444) {
        for (int c = 0; c < info.num_components; ++c) {
            info.comp_info[c].h_samp_factor = 1;
            info.comp_info[c].v_samp_factor = 1;
        }
    }
    if (progressive) {
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    const auto components = static_cast<std::size_t>(info.input_components);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(picture.width) * components);
    while (info.next_scanline < info.image_height) {
        const std::uint8_t* pixel = picture.pixel(0, static_cast<std::int32_t>(info.next_scanline));
        for (std::size_t x = 0; x < static_cast<std::size_t>(picture.width); ++x, pixel += 4) {
            for (std::size_t c = 0; c < components; ++c) {
                row[x * components + c] = pixel[std::min<std::size_t>(c, 2)];
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    jpeg_destroy_compress(&info);
    return bytes;
}

// A photo stand-in: smooth colour gradients with a little grain, as a camera's JPEG holds.
RgbaImage photo(std::int32_t width, std::int32_t height) {
    RgbaImage picture(width, height);
    std::uint32_t state = 777;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const int grain = static_cast<int>(state >> 29) - 4;
            std::uint8_t* pixel = picture.pixel(x, y);
            pixel[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + grain, 0, 255));
            pixel[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + grain, 0, 255));
            pixel[2] = static_cast<std::uint8_t>(std::clamp(128 + (x - y) / 8 + grain, 0, 255));
            pixel[3] = 0xff;
        }
    }
    return picture;
}

constexpr uid_t kNobody = 65534;  // uid and gid of the user nobody

// Drops root for the user nobody, groups first: after setuid no group could be changed.
bool becomeNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

// How the tool is started.
struct Launch {
    std::string program = BOXREDUCE_TOOL;
    long memoryLimitKiB = 0;      // its address space (RLIMIT_AS), unless 0
    long fileSizeLimitBytes = 0;  // the largest file it may write (RLIMIT_FSIZE), unless 0
    bool asNobody = false;        // as the user nobody: needs root
    int input = -1;               // its stdin, unless -1
};

class BoxreduceTool : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/boxreduce-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const std::string& name) const { return dir / name; }

    fs::path writePng(const std::string& name, const RgbaImage& picture) const {
        boxreduce_tool::writePngAtomically(file(name).string(), picture);
        return file(name);
    }

    // Runs the tool with arguments; its stdout and stderr go to files in the test's directory.
    ToolRun run(const std::vector<std::string>& arguments, const Launch& launch = Launch()) const {
        return finish(start(arguments, launch));
    }

    // Starts the tool as launch says.
    pid_t start(const std::vector<std::string>& arguments, const Launch& launch = Launch()) const {
        std::vector<std::string> all = {launch.program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        argv.reserve(all.size() + 1);
        for (std::string& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const fs::path outPath = dir / "stdout.txt";
        const fs::path errPath = dir / "stderr.txt";
        // posix_spawn shares this process's memory until the exec, where fork would copy
        // it and have the tool's peak count this process's pages: only limits and a change
        // of user, which posix_spawn cannot set, take a fork.
        if (launch.memoryLimitKiB > 0 || launch.fileSizeLimitBytes > 0 || launch.asNobody) {
            return forkAndExec(argv, outPath, errPath, launch);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (launch.input >= 0) {
            posix_spawn_file_actions_adddup2(&actions, launch.input, 0);
        }
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return -1;
        }
        return pid;
    }

    static pid_t forkAndExec(std::vector<char*>& argv, const fs::path& outPath, const fs::path& errPath,
                             const Launch& launch) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec; 126 reports a failed step.
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            bool ready = out >= 0 && err >= 0 && ::dup2(out, 1) == 1 && ::dup2(err, 2) == 2;
            if (launch.input >= 0) {
                ready = ready && ::dup2(launch.input, 0) == 0;
            }
            if (launch.memoryLimitKiB > 0) {
                const rlim_t bytes = static_cast<rlim_t>(launch.memoryLimitKiB) * 1024;
                const struct rlimit limit = {bytes, bytes};
                ready = ready && ::setrlimit(RLIMIT_AS, &limit) == 0;
            }
            if (launch.fileSizeLimitBytes > 0) {
                const rlim_t bytes = static_cast<rlim_t>(launch.fileSizeLimitBytes);
                const struct rlimit limit = {bytes, bytes};
                ready = ready && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
            }
            if (launch.asNobody) {
                ready = ready && becomeNobody();
            }
            if (ready) {
                ::execve(argv[0], argv.data(), environ);
            }
            ::_exit(126);
        }
        if (pid < 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
        }
        return pid;
    }

    // Runs the tool with SRC read from a pipe (as /dev/stdin) or from a FIFO, OUT out.png,
    // and options. The stream is bytes, then zeroBytes zeros; the feeding stops where the
    // tool stops reading.
    ToolRun runFed(bool throughFifo, const std::string& bytes, std::size_t zeroBytes,
                   const std::vector<std::string>& options) const {
        const fs::path fifo = file("in.fifo");
        std::vector<std::string> arguments = {throughFifo ? fifo.string() : "/dev/stdin", file("out.png").string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        int feed = -1;
        pid_t pid = -1;
        if (throughFifo) {
            fs::remove(fifo);
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            pid = start(arguments);
            // Opened without waiting, so that a tool that never opens it cannot hang the test.
            while (pid > 0 && (feed = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
                   errno == ENXIO && !hasEnded(pid)) {
                ::usleep(1000);
            }
            if (feed >= 0) {
                ::fcntl(feed, F_SETFL, 0);
            }
        } else {
            int ends[2] = {-1, -1};
            EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            Launch reading;
            reading.input = ends[0];
            pid = start(arguments, reading);
            ::close(ends[0]);
            feed = ends[1];
        }
        if (feed >= 0) {
            // A write after the tool has gone fails with EPIPE instead of ending the test.
            struct sigaction ignore {};
            struct sigaction previous {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGPIPE, &ignore, &previous);
            bool reading = writeAll(feed, bytes.data(), bytes.size());
            const std::vector<char> zeros(std::size_t{1} << 16);
            for (std::size_t left = zeroBytes; reading && left > 0;) {
                const std::size_t part = std::min(left, zeros.size());
                reading = writeAll(feed, zeros.data(), part);
                left -= part;
            }
            ::close(feed);
            ::sigaction(SIGPIPE, &previous, nullptr);
        }
        fs::remove(fifo);
        return finish(pid);
    }

    // Waits for the tool started as pid and collects what it left.
    ToolRun finish(pid_t pid) const {
        ToolRun result;
        if (pid < 0) {
            return result;
        }
        const fs::path outPath = dir / "stdout.txt";
        const fs::path errPath = dir / "stderr.txt";
        int status = 0;
        struct rusage usage {};
        ::wait4(pid, &status, 0, &usage);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.peakKiB = usage.ru_maxrss;
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        fs::remove(outPath);
        fs::remove(errPath);
        return result;
    }

    // Runs the tool, expects success and returns OUT's pixels.
    std::vector<std::uint32_t> reduce(const std::vector<std::string>& arguments) const {
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        return pixels(boxreduce_tool::readImage(arguments.at(1)));
    }

    std::vector<std::string> leftovers() const { return namesIn(dir); }

    fs::path dir;
};

// --- Exit statuses and OUT left alone -------------------------------------------

struct FailureCase {
    const char* name;
    std::vector<std::string> arguments;  // SRC, OUT, DST and BAD stand for the fixture's files
    int status;
    const char* message;  // part of stderr
};

TEST_F(BoxreduceTool, EveryFailureExitsWithItsStatusAndLeavesOutUntouched) {
    // 2 x 2 source, 4 x 4 destination, a file that is not a PNG and one cut short.
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    writePng("dst.png", image(4, 4, std::vector<std::uint32_t>(16, 0x102030ff)));
    writeFile(file("text.png"), "this is not a PNG file\n");
    const std::string whole = readFile(writePng("big.png", boxreduce_tool::RgbaImage(64, 64)));
    writeFile(file("cut.png"), whole.substr(0, whole.size() / 2));

    const FailureCase cases[] = {
        {"no arguments",
         {},
         2,
         "missing what to do: --size WxH, --scale F, --fit WxH, --onto DST.png or --demo DIR"},
        {"unknown option", {"SRC", "OUT", "--size", "1x1", "--frobnicate"}, 2, "frobnicate"},
        {"one file only", {"SRC", "--size", "1x1"}, 2, "missing OUT.png after SRC.png"},
        {"two modes", {"SRC", "OUT", "--size", "1x1", "--scale", "0.5"}, 2, "exclude"},
        {"size not WxH", {"SRC", "OUT", "--size", "1y1"}, 2, "--size"},
        {"size not numbers", {"SRC", "OUT", "--size", "axb"}, 2, "--size"},
        {"size zero", {"SRC", "OUT", "--size", "0x1"}, 2, "--size 0x1: the width must be more than 0"},
        {"size nan",
         {"SRC", "OUT", "--size", "1xnan"},
         2,
         "--size 1xnan: the height must be more than 0 and finite"},
        {"size enlarges past the limits", {"SRC", "OUT", "--size", "1e9x1e9"}, 3, "would enlarge"},
        {"fit zero", {"SRC", "OUT", "--fit", "10x0"}, 2, "--fit 10x0: the height must be more than 0"},
        {"fit and size", {"SRC", "OUT", "--fit", "1x1", "--size", "1x1"}, 2, "exclude"},
        {"scale trailing text", {"SRC", "OUT", "--scale", "0.5px"}, 2, "--scale"},
        {"dest three numbers",
         {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,1", "--source", "0,0,2,2"},
         2,
         "--dest"},
        {"dest blank", {"SRC", "OUT", "--onto", "DST", "--dest", "0, 0,1,1", "--source", "0,0,2,2"}, 2, "--dest"},
        {"source real",
         {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,1,1", "--source", "0,0,1.5,2"},
         2,
         "--source"},
        {"source beyond 64 bits",
         {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,1,1", "--source", "0,0,9223372036854775808,2"},
         2,
         "--source"},
        {"onto without dest", {"SRC", "OUT", "--onto", "DST", "--source", "0,0,2,2"}, 2, "--dest"},
        {"dest without onto", {"SRC", "OUT", "--size", "1x1", "--dest", "0,0,1,1"}, 2, "--onto"},
        {"same layer without onto", {"SRC", "OUT", "--size", "1x1", "--same-layer"}, 2, "--onto"},
        {"missing source", {"MISSING", "OUT", "--size", "1x1"}, 2, "missing.png: cannot open"},
        {"source not a PNG", {"BAD", "OUT", "--size", "1x1"}, 2, "text.png: not a PNG"},
        {"source cut short",
         {"CUT", "OUT", "--size", "1x1"},
         2,
         "cut.png: truncated: the image data ends at row 0 of 64"},
        {"destination not a PNG",
         {"SRC", "OUT", "--onto", "BAD", "--dest", "0,0,1,1", "--source", "0,0,2,2"},
         2,
         "text.png: not a PNG"},
        {"module missing", {"SRC", "OUT", "--size", "1x1", "--module", "MISSING"}, 2, "cannot load the module"},
        {"destination wider by a pixel", {"SRC", "OUT", "--size", "3x2"}, 3, "result -1003"},
        {"source width zero",
         {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,1,1", "--source", "0,0,0,2"},
         3,
         "result -1003"},
        {"source width zero in its low 32 bits",
         {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,1,1", "--source", "0,0,4294967296,2"},
         3,
         "result -1003"},
        {"destination width negative",
         {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,-3.5,1", "--source", "0,0,2,2"},
         3,
         "result -1003"},
    };
    const auto substitute = [&](const std::string& argument) -> std::string {
        if (argument == "SRC") return file("src.png").string();
        if (argument == "DST") return file("dst.png").string();
        if (argument == "OUT") return file("out.png").string();
        if (argument == "BAD") return file("text.png").string();
        if (argument == "CUT") return file("cut.png").string();
        if (argument == "MISSING") return file("missing.png").string();
        return argument;
    };
    const std::string before = "the old OUT, which no failure may touch";
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        writeFile(file("out.png"), before);
        std::vector<std::string> arguments;
        for (const std::string& argument : failure.arguments) {
            arguments.push_back(substitute(argument));
        }
        const auto namesBefore = leftovers();
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.status, failure.status) << result.err;
        EXPECT_NE(result.err.find(failure.message), std::string::npos) << result.err;
        if (failure.status == 3) {
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "one line: " << result.err;
        }
        EXPECT_EQ(readFile(file("out.png")), before);
        EXPECT_EQ(leftovers(), namesBefore) << "no temporary file may remain";
    }
}

// A module whose V2Unlink raises leaves the host in a state nobody can vouch for: the
// tool says so, fails and writes no OUT, though the call itself went well.
TEST_F(BoxreduceTool, AFailedUnlinkIsReportedAndLeavesOutUnwritten) {
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    const ToolRun result = run({file("src.png").string(), file("out.png").string(), "--size", "1x1", "--module",
                                BOXREDUCE_UNLINK_RAISES_MODULE});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("V2Unlink raised a host exception: unlink refused"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(file("out.png")));
}

TEST_F(BoxreduceTool, OutputDirectoryMissingIsAFileErrorNamingOut) {
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    const std::string out = file("no-such-dir/out.png").string();
    const ToolRun result = run({file("src.png").string(), out, "--size", "1x1"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(out + ": cannot create"), std::string::npos) << result.err;
}

TEST_F(BoxreduceTool, HelpAndVersionAnswerOnStdout) {
    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("boxreduce SRC.png OUT.png --onto DST.png --dest L,T,W,H --source L,T,W,H"),
              std::string::npos);
    EXPECT_NE(help.out.find("Examples:"), std::string::npos);
    // The project version, and the module a run would load: the built one, or --module's.
    const ToolRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "boxreduce " BOXREDUCE_VERSION "\nmodule: " BOXREDUCE_MODULE "\n");
    const ToolRun other = run({"--version", "--module", "elsewhere/boxReduce.so"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, "boxreduce " BOXREDUCE_VERSION "\nmodule: elsewhere/boxReduce.so\n");
}

// --- What the method makes of the pixels ------------------------------------------

// 0xRRGGBBAA of a pixel word as the module sees it (blue in bits 0-7, alpha in 24-31).
std::uint32_t rgbaOf(std::uint32_t word) {
    return (word >> 16 & 0xff) << 24 | (word >> 8 & 0xff) << 16 | (word & 0xff) << 8 | word >> 24;
}

std::vector<std::uint32_t> rgbaOf(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint32_t> rgba;
    rgba.reserve(words.size());
    for (std::uint32_t word : words) {
        rgba.push_back(rgbaOf(word));
    }
    return rgba;
}

std::string numberList(std::initializer_list<double> numbers) {
    std::string text;
    for (double number : numbers) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.17g", number);
        text += (text.empty() ? "" : ",") + std::string(buffer);
    }
    return text;
}

// The tool's modes and flags carry a call to the module: one known reduction each proves
// the plumbing; the module's own results are proven in the reducer and end-to-end tests.
TEST_F(BoxreduceTool, KnownReductionsThroughEveryModeAndFlag) {
    using known_reductions::knownReduction;
    enum class Mode { size, scale, onto };
    struct Case {
        const char* row;
        Mode mode;
        const char* flag;  // or ""
    };
    const Case cases[] = {
        {"4x4 greys into 2x2", Mode::size, ""},
        {"transparent red counts in full: colour without regard to alpha", Mode::size, ""},
        {"4x4 greys into 2x2", Mode::scale, "--pitch-negative"},
        {"quarter-pixel offset: colour kept at the start, scaled at the end", Mode::onto, ""},
        {"same layer: 10 20 30 40 into 2 at dleft 2 reads its own new pixel", Mode::onto, "--same-layer"},
        {"same layer: 10 20 30 40 into 2 at dleft 2 reads its own new pixel", Mode::onto, "--pitch-negative"},
    };
    for (const Case& c : cases) {
        const known_reductions::KnownReduction& row = knownReduction(c.row);
        SCOPED_TRACE(std::string(row.name) + " " + c.flag);
        const std::string src =
            writePng("src.png", image(row.srcWidth, row.srcHeight, rgbaOf(known_reductions::sourcePicture(row))))
                .string();
        const std::string out = file("out.png").string();
        std::vector<std::string> arguments = {src, out};
        if (c.mode == Mode::size) {
            arguments.insert(arguments.end(),
                             {"--size", std::to_string(row.dstWidth) + "x" + std::to_string(row.dstHeight)});
        } else if (c.mode == Mode::scale) {
            arguments.insert(arguments.end(), {"--scale", numberList({row.dwidth / row.swidth})});
        } else {
            // The same layer draws onto its own picture; --onto names it as the destination.
            const std::string onto =
                row.sameLayer ? src
                              : writePng("dst.png", image(row.dstWidth, row.dstHeight,
                                                          std::vector<std::uint32_t>(
                                                              static_cast<std::size_t>(row.dstWidth * row.dstHeight),
                                                              rgbaOf(known_reductions::kUntouched))))
                                    .string();
            arguments.insert(
                arguments.end(),
                {"--onto", onto, "--dest", numberList({row.dleft, row.dtop, row.dwidth, row.dheight}), "--source",
                 numberList({double(row.sleft), double(row.stop), double(row.swidth), double(row.sheight)})});
            if (row.sameLayer && std::string(c.flag) != "--same-layer") {
                arguments.push_back("--same-layer");
            }
        }
        if (*c.flag) {
            arguments.push_back(c.flag);
        }
        const std::vector<std::uint32_t> have = reduce(arguments);
        const std::vector<std::uint32_t> expected = rgbaOf(row.expected);
        EXPECT_EQ(have, expected) << "Have:    " << hex(have) << "\nExpected:" << hex(expected);
        // OUT is 8-bit RGBA whatever the input was: IHDR bit depth 8, colour type 6.
        const std::string bytes = readFile(out);
        ASSERT_GT(bytes.size(), 26u);
        EXPECT_EQ(bytes[24], 8);
        EXPECT_EQ(bytes[25], 6);
    }
}

TEST_F(BoxreduceTool, HandWorkedReductions) {
    writePng("row.png", image(4, 1, std::vector<std::uint32_t>(4, 0x808080ff)));
    writePng("dst-row.png", image(4, 1, std::vector<std::uint32_t>(4, 0x01020304)));
    const std::string out = file("out.png").string();

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"source width cut to its low 32 bits by the module",
         {file("row.png").string(), out, "--onto", file("dst-row.png").string(), "--dest", "0,0,1,1", "--source",
          "0,0,4294967298,1"},
         {0x808080ff, 0x01020304, 0x01020304, 0x01020304}},
        {"nan left edge draws nothing and succeeds",
         {file("row.png").string(), out, "--onto", file("dst-row.png").string(), "--dest", "nan,0,2,1", "--source",
          "0,0,4,1"},
         {0x01020304, 0x01020304, 0x01020304, 0x01020304}},
        {"1e300 wide draws nothing and succeeds",
         {file("row.png").string(), out, "--onto", file("dst-row.png").string(), "--dest", "0,0,1e300,1", "--source",
          "0,0,4,1"},
         {0x01020304, 0x01020304, 0x01020304, 0x01020304}},
        {"infinite top edge draws nothing and succeeds",
         {file("row.png").string(), out, "--onto", file("dst-row.png").string(), "--dest", "0,-inf,2,1", "--source",
          "0,0,4,1"},
         {0x01020304, 0x01020304, 0x01020304, 0x01020304}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint32_t> have = reduce(c.arguments);
        EXPECT_EQ(have, c.expected) << "Have:    " << hex(have) << "\nExpected:" << hex(c.expected);
    }
}

TEST_F(BoxreduceTool, AnyPngIsReadAsEightBitRgbaWithoutGammaChanges) {
    // A copy at the same size reproduces the source pixels, so OUT shows what the reader made.
    writeRawPng(file("grey.png"), 2, 1, 8, PNG_COLOR_TYPE_GRAY, {{0x00, 0x80}});
    writeRawPng(file("palette.png"), 2, 1, 8, PNG_COLOR_TYPE_PALETTE, {{0, 1}},
                {{0xff, 0x00, 0x00}, {0x00, 0x00, 0xff}}, {0x40});
    writeRawPng(file("deep.png"), 1, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA,
                {{0x12, 0xff, 0xab, 0xcd, 0xff, 0xff, 0x80, 0x00}});
    writeRawPng(file("grey2.png"), 4, 1, 2, PNG_COLOR_TYPE_GRAY, {{0x1b}});  // levels 0, 1, 2, 3
    const std::string out = file("out.png").string();
    struct Case {
        const char* name;
        std::vector<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"grey.png", {0x000000ff, 0x808080ff}},
        {"palette.png", {0xff000040, 0x0000ffff}},
        // 16-bit samples times 255/65535, rounded: 0x12ff -> 0x13 (not its high byte), 0xabcd -> 0xab.
        {"deep.png", {0x13abff80}},
        {"grey2.png", {0x000000ff, 0x555555ff, 0xaaaaaaff, 0xffffffff}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint32_t> have = reduce({file(c.name).string(), out, "--scale", "1"});
        EXPECT_EQ(have, c.expected) << "Have:    " << hex(have) << "\nExpected:" << hex(c.expected);
    }
}

// Rows are decoded straight into the layer: interlaced in seven passes over it, and
// bottom-up with --pitch-negative. A copy at the same size gives the source back.
TEST_F(BoxreduceTool, EveryRowLayoutReadsBackTheSamePixels) {
    RgbaImage picture(37, 23);
    std::uint32_t state = 99;
    for (std::uint8_t& byte : picture.rgba) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    std::vector<std::vector<png_byte>> rows;
    rows.reserve(static_cast<std::size_t>(picture.height));
    for (std::int32_t y = 0; y < picture.height; ++y) {
        rows.emplace_back(picture.pixel(0, y), picture.pixel(0, y) + picture.rowBytes());
    }
    writeRawPng(file("plain.png"), 37, 23, 8, PNG_COLOR_TYPE_RGB_ALPHA, rows);
    writeRawPng(file("interlaced.png"), 37, 23, 8, PNG_COLOR_TYPE_RGB_ALPHA, rows, {}, {}, true);
    const std::string out = file("out.png").string();
    for (const char* source : {"plain.png", "interlaced.png"}) {
        for (bool bottomUp : {false, true}) {
            SCOPED_TRACE(std::string(source) + (bottomUp ? " --pitch-negative" : ""));
            std::vector<std::string> arguments = {file(source).string(), out, "--scale", "1"};
            if (bottomUp) {
                arguments.emplace_back("--pitch-negative");
            }
            EXPECT_EQ(reduce(arguments), pixels(picture));
        }
    }
}

TEST_F(BoxreduceTool, TimePrintsTheCallsDuration) {
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    const ToolRun result = run({file("src.png").string(), file("out.png").string(), "--size", "1x1", "--time"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("boxReduce call: "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" ms"), std::string::npos) << result.out;
}

TEST_F(BoxreduceTool, DemoWritesItsPicturesAndSaysSo) {
    const ToolRun result = run({"--demo", (dir / "pictures").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    struct Picture {
        const char* name;
        std::int32_t width;
        std::int32_t height;
    };
    const Picture pictures[] = {
        {"zone-plate.png", 512, 512},     {"zone-plate-third.png", 171, 171}, {"zone-plate-4.5.png", 114, 114},
        {"zone-plate-compare.png", 0, 0}, {"test-card.png", 360, 240},        {"test-card-third.png", 120, 80},
        {"test-card-4.5.png", 80, 54},    {"test-card-onto.png", 224, 152},
    };
    for (const Picture& picture : pictures) {
        SCOPED_TRACE(picture.name);
        const fs::path path = dir / "pictures" / picture.name;
        EXPECT_NE(result.out.find(path.string()), std::string::npos) << result.out;
        const RgbaImage written = boxreduce_tool::readImage(path.string());
        if (picture.width > 0) {
            EXPECT_EQ(written.width, picture.width);
            EXPECT_EQ(written.height, picture.height);
        }
    }
}

// --- Memory: running out, and files that claim more than they hold -------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::string bigEndian32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A PNG chunk; its length field says claimedLength when that is given, data.size() otherwise.
std::string chunk(const std::string& type, const std::string& data, std::uint64_t claimedLength = ~0ull) {
    const std::string typed = type + data;
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return bigEndian32(static_cast<std::uint32_t>(claimedLength == ~0ull ? data.size() : claimedLength)) + typed +
           bigEndian32(static_cast<std::uint32_t>(crc));
}

std::string pngHeader(std::uint32_t width, std::uint32_t height, int bitDepth, int colourType, bool interlaced) {
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR", bigEndian32(width) + bigEndian32(height) + static_cast<char>(bitDepth) +
                             static_cast<char>(colourType) + std::string(2, '\0') +
                             static_cast<char>(interlaced ? 1 : 0));
}

std::string zlibStream(const std::string& raw, int level) {
    std::vector<Bytef> packed(::compressBound(static_cast<uLong>(raw.size())));
    uLongf length = static_cast<uLongf>(packed.size());
    EXPECT_EQ(::compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(raw.data()),
                          static_cast<uLong>(raw.size()), level),
              Z_OK);
    return std::string(reinterpret_cast<const char*>(packed.data()), length);
}

TEST_F(BoxreduceTool, RunningOutOfMemoryIsACleanFailureWithItsOwnStatus) {
    if (kAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow, so no "
                        "program of this build starts under a limit on it; the build without "
                        "sanitizers runs this test";
    }
    // 4096 x 4096 grey is 64 MiB as a layer, and its half-size destination 16 MiB more:
    // the first limit cannot hold the source, the second not the source and the
    // destination, whatever the program itself takes.
    std::vector<std::vector<png_byte>> rows(4096, std::vector<png_byte>(4096));
    for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t x = 0; x < rows[y].size(); ++x) {
            rows[y][x] = static_cast<png_byte>(x + y);
        }
    }
    writeRawPng(file("grey4k.png"), 4096, 4096, 8, PNG_COLOR_TYPE_GRAY, rows);
    const std::vector<std::string> arguments = {file("grey4k.png").string(), file("out.png").string(), "--scale",
                                                "0.5"};
    const std::string before = "the old OUT, which running out of memory may not touch";
    // The message says what the memory was wanted for: the file and its size, or the destination's.
    const std::string reading =
        "out of memory while reading " + file("grey4k.png").string() + " (4096 x 4096 pixels, 64.0 MiB as a layer)";
    const std::pair<long, std::string> limits[] = {
        {50000L, reading},
        {80000L, "out of memory while making the 2048 x 2048 destination (16.0 MiB)"},
    };
    for (const auto& [limitKiB, message] : limits) {
        SCOPED_TRACE("ulimit -v " + std::to_string(limitKiB));
        writeFile(file("out.png"), before);
        const auto namesBefore = leftovers();
        Launch limited;
        limited.memoryLimitKiB = limitKiB;
        const ToolRun result = run(arguments, limited);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 4) << result.err;
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
        EXPECT_EQ(readFile(file("out.png")), before);
        EXPECT_EQ(leftovers(), namesBefore) << "no temporary file may remain";
    }
    EXPECT_EQ(run(arguments).status, 0) << "with memory enough, the same run succeeds";
}

// Far above what the program itself needs, a few MiB (tens under the sanitizers), and far
// below the GiB a header can claim.
constexpr long kPeakLimitKiB = 256 * 1024;

TEST_F(BoxreduceTool, InputsThatClaimMoreThanTheyHoldAreRefusedWithoutTakingIt) {
    // Each case cost the tool 1 to 3 GiB before its refusal.
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    const std::string end = chunk("IEND", "");
    const std::string someRows = chunk("IDAT", zlibStream(std::string(100, '\0'), 9)) + end;
    struct Case {
        const char* name;
        std::string bytes;  // SRC, unless empty: then src.png
        std::vector<std::string> options;
        int status;
        const char* message;
    };
    std::vector<Case> cases;
    for (const char* textType : {"tEXt", "zTXt", "iTXt"}) {
        // The length field claims 2 GiB; the file ends after a few bytes of it.
        cases.push_back({textType,
                         pngHeader(1, 1, 8, PNG_COLOR_TYPE_GRAY, false) + bigEndian32(0x7ffffffe) + textType +
                             "key" + std::string(60, 'x'),
                         {"--scale", "1"},
                         2,
                         "truncated: the file ends before its image data"});
    }
    cases.push_back({"16384 x 16384 declared by a file of 69 bytes",
                     pngHeader(16384, 16384, 8, PNG_COLOR_TYPE_GRAY, false) + someRows,
                     {"--scale", "1"},
                     2,
                     "invalid PNG: 16384 x 16384 pixels cannot be held in 69 bytes"});
    cases.push_back({"the same interlaced",
                     pngHeader(16384, 16384, 8, PNG_COLOR_TYPE_GRAY, true) + someRows,
                     {"--scale", "1"},
                     2,
                     "invalid PNG"});
    // Long enough to hold 16384 rows of 1-bit pixels once compressed, but its data ends
    // after 19 rows.
    cases.push_back({"1-bit 16384 x 16384 whose rows run out",
                     pngHeader(16384, 16384, 1, PNG_COLOR_TYPE_GRAY, false) +
                         chunk("IDAT", zlibStream(std::string(40000, '\0'), 0)) + end,
                     {"--scale", "1"},
                     2,
                     "truncated: the image data ends at row 19 of 16384"});
    cases.push_back({"--size the method refuses", "", {"--size", "16000x16000"}, 3, "result -1003"});

    const std::string before = "the old OUT";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path source = file("src.png");
        if (!c.bytes.empty()) {
            source = file("hostile.png");
            writeFile(source, c.bytes);
        }
        writeFile(file("out.png"), before);
        std::vector<std::string> arguments = {source.string(), file("out.png").string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_LT(result.peakKiB, kPeakLimitKiB);
        EXPECT_EQ(readFile(file("out.png")), before);
    }
}

TEST_F(BoxreduceTool, StreamsAreJudgedAsRegularFilesAndHeldToWhatTheirHeaderAllows) {
    const std::string end = chunk("IEND", "");
    const std::string onePixel = pngHeader(1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, true);
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t zeroBytes;  // after bytes
        const char* message;
    };
    const Case cases[] = {
        // The 1 GiB of RGBA that 57 bytes claim: an interlaced image is given its whole
        // size before its rows, so only the stream's length can refuse it in time.
        {"16384 x 16384 interlaced in 57 bytes",
         pngHeader(16384, 16384, 8, PNG_COLOR_TYPE_RGB_ALPHA, true) + chunk("IDAT", "") + end, 0,
         "16384 x 16384 pixels cannot be held in 57 bytes"},
        {"the same not interlaced",
         pngHeader(16384, 16384, 8, PNG_COLOR_TYPE_RGB_ALPHA, false) + chunk("IDAT", "") + end, 0,
         "16384 x 16384 pixels cannot be held in 57 bytes"},
        // A 1 x 1 image whose pixel data, or a skipped chunk before it, never ends: cut off
        // some 16 MiB in, not held whole nor read to its end.
        {"pixel data that goes on", onePixel + bigEndian32(0x7fffffff) + "IDAT", std::size_t{512} << 20,
         " bytes a 1 x 1 image can fill"},
        {"a text chunk that goes on", onePixel + bigEndian32(0x7fffffff) + "tEXt", std::size_t{512} << 20,
         " bytes a 1 x 1 image can fill"},
    };
    const std::string before = "the old OUT";
    for (const Case& c : cases) {
        for (bool throughFifo : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (throughFifo ? " through a FIFO" : " through a pipe"));
            writeFile(file("out.png"), before);
            const auto namesBefore = leftovers();
            const ToolRun result = runFed(throughFifo, c.bytes, c.zeroBytes, {"--scale", "0.5"});
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_LT(result.peakKiB, kPeakLimitKiB);
            EXPECT_EQ(readFile(file("out.png")), before);
            EXPECT_EQ(leftovers(), namesBefore);
        }
    }
    // A whole PNG reads from a stream as from a file.
    const std::string whole =
        readFile(writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff})));
    for (bool throughFifo : {false, true}) {
        SCOPED_TRACE(throughFifo ? "a PNG through a FIFO" : "a PNG through a pipe");
        const ToolRun result = runFed(throughFifo, whole, 0, {"--size", "1x1"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(pixels(boxreduce_tool::readImage(file("out.png").string())),
                  std::vector<std::uint32_t>{0x606060ff});
    }
}

TEST_F(BoxreduceTool, DestinationsPastTheSizeLimitsAreRefusedBeforeTheyAreMade) {
    // One grey row of zeros: about a kilobyte of PNG at either width.
    const auto oneRow = [](std::uint32_t width) {
        return pngHeader(width, 1, 8, PNG_COLOR_TYPE_GRAY, false) +
               chunk("IDAT", zlibStream(std::string(width + 1, '\0'), 9)) + chunk("IEND", "");
    };
    writeFile(file("wide.png"), oneRow(1000000));
    writeFile(file("wider.png"), oneRow(1000001));
    // Within the pixel cap, and only a header: a destination half a row taller passes the
    // cap without enlarging, and is refused before any row would be read.
    writeFile(file("tall.png"), pngHeader(1000000, 268, 8, PNG_COLOR_TYPE_GRAY, false) + bigEndian32(1000) + "IDAT");
    const std::string tall = file("tall.png").string();
    const std::string wide = file("wide.png").string();
    const std::string wider = file("wider.png").string();
    const std::string out = file("out.png").string();
    const char* const side = "is too large: the limit is 1000000 pixels on a side";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"--size exactly at the limit", {wide, out, "--size", "1000000x1"}, 0, ""},
        {"--size a column past it",
         {wide, out, "--size", "1000000.5x1"},
         2,
         "--size: a 1000001 x 1 destination " + std::string(side)},
        {"--scale a column past it",
         {wide, out, "--scale", "1.0000005"},
         2,
         "--scale: a 1000001 x 2 destination " + std::string(side)},
        {"--size past the pixel cap",
         {tall, out, "--size", "1000000x268.5"},
         2,
         "--size: a 1000000 x 269 destination is too large: the limit is 268435456 (2^28) pixels"},
        {"--size past the pixel cap and enlarging: refused as the method would",
         {wide, out, "--size", "1000000x269"},
         3,
         "--size 1000000x269 would enlarge the 1000000 x 1 source to 1000000 x 269"},
        {"--onto a destination a column past it",
         {wide, out, "--onto", wider, "--dest", "0,0,1,1", "--source", "0,0,1,1"},
         2,
         wider + ": 1000001 x 1 pixels " + side},
        {"a source a column past it", {wider, out, "--scale", "0.5"}, 2, wider + ": 1000001 x 1 pixels " + side},
    };
    const std::string before = "the old OUT";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(out, before);
        const ToolRun result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status == 0) {
            const std::string written = readFile(out);
            ASSERT_GT(written.size(), 24u);
            EXPECT_EQ(written.substr(16, 8), bigEndian32(1000000) + bigEndian32(1)) << "IHDR width and height";
        } else {
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_EQ(readFile(out), before);
        }
    }
}

// --- Judging before reading, JPEG sources, --fit ------------------------------------------

bool matchesPattern(const std::string& text, const std::string& pattern);  // below

// Where the header of a JPEG ends: after the header of its first scan.
std::size_t jpegHeaderEnd(const std::string& jpeg) {
    const auto byte = [&jpeg](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at]));
    };
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        const std::size_t end = at + 2 + (byte(at + 2) << 8 | byte(at + 3));
        if (byte(at + 1) == 0xda) {
            return end;
        }
        at = end;
    }
    ADD_FAILURE() << "no scan in the JPEG";
    return jpeg.size();
}

// A JPEG's header alone, its frame claiming width x height: what a huge photo's file
// starts with.
std::string jpegHeaderClaiming(const std::string& jpeg, std::uint16_t width, std::uint16_t height) {
    std::string header = jpeg.substr(0, jpegHeaderEnd(jpeg));
    const std::size_t frame = header.find("\xff\xc0", 0, 2);  // FF C0, length, precision, height, width
    EXPECT_NE(frame, std::string::npos);
    header[frame + 5] = static_cast<char>(height >> 8);
    header[frame + 6] = static_cast<char>(height & 0xff);
    header[frame + 7] = static_cast<char>(width >> 8);
    header[frame + 8] = static_cast<char>(width & 0xff);
    return header;
}

// A 16000 x 16000 source whose file ends after its header: every request that the header
// suffices to judge is answered with its own status; a tool that decoded first would find
// the file truncated instead. Through a pipe kept open after the header, each must be
// answered without waiting for more: the tool reads no further than the header.
TEST_F(BoxreduceTool, RequestsAreJudgedFromTheHeaderBeforeAnyPixelIsRead) {
    writePng("dst.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    const std::string out = file("out.png").string();
    const std::string missing = file("missing.so").string();
    struct Source {
        const char* format;
        std::string header;
        const char* whenRead;  // what reading the pixels finds
    };
    const Source sources[] = {
        {"PNG", pngHeader(16000, 16000, 8, PNG_COLOR_TYPE_RGB, false) + bigEndian32(1u << 20) + "IDAT",
         "invalid PNG: 16000 x 16000 pixels cannot be held in 41 bytes"},
        {"JPEG", jpegHeaderClaiming(jpegBytes(photo(64, 48), JpegKind::colour420, 90, false), 16000, 16000),
         "truncated: the image data ends at row 0 of 16000"},
    };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"--size a column wider",
         {"--size", "16001x100"},
         3,
         "--size 16001x100 would enlarge the 16000 x 16000 source to 16001 x 100, and boxReduce only reduces: "
         "result -1003"},
        {"--size past the limits as well", {"--size", "20000x20000"}, 3, "--size 20000x20000 would enlarge"},
        {"--scale 2", {"--scale", "2"}, 3, "--scale 2 would enlarge the 16000 x 16000 source to 32000 x 32000"},
        {"more source pixels a pixel than the method takes",
         {"--size", "0.001x1"},
         3,
         "--size 0.001x1: boxReduce would refuse the call: result -1003: swidth 16000 into dwidth 0.001 is more "
         "than"},
        {"the module missing", {"--scale", "0.25", "--module", missing}, 2, "cannot load the module"},
        {"--onto with a source rectangle the method refuses",
         {"--onto", file("dst.png").string(), "--dest", "0,0,1,1", "--source", "0,0,0,16000"},
         3,
         "boxReduce would refuse the call: result -1003: swidth 0 is not positive"},
    };
    const std::string before = "the old OUT";
    for (const Source& source : sources) {
        const fs::path huge = file("huge");
        writeFile(huge, source.header);
        for (const Case& c : cases) {
            for (bool throughPipe : {false, true}) {
                SCOPED_TRACE(std::string(source.format) + ", " + c.name + (throughPipe ? ", through a pipe" : ""));
                writeFile(out, before);
                std::vector<std::string> arguments = {throughPipe ? "-" : huge.string(), out};
                arguments.insert(arguments.end(), c.options.begin(), c.options.end());
                ToolRun result;
                if (throughPipe) {
                    int ends[2] = {-1, -1};
                    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
                    ASSERT_TRUE(writeAll(ends[1], source.header.data(), source.header.size()));
                    Launch reading;
                    reading.input = ends[0];
                    const pid_t pid = start(arguments, reading);
                    ::close(ends[0]);
                    // The pipe stays open: a tool that wants more than the header waits here.
                    EXPECT_TRUE(endsUnprompted(pid)) << "the tool waited for more than the header";
                    ::close(ends[1]);
                    result = finish(pid);
                } else {
                    result = run(arguments);
                }
                EXPECT_EQ(result.status, c.status) << result.err;
                EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
                EXPECT_EQ(readFile(out), before);
            }
        }
        // What the header cannot tell is found once the pixels are read: here, that there are none.
        SCOPED_TRACE(std::string(source.format) + ", a request the header allows");
        const ToolRun result = run({huge.string(), out, "--scale", "0.25"});
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find(huge.string() + ": " + source.whenRead), std::string::npos) << result.err;
    }
}

TEST_F(BoxreduceTool, JpegPhotosReduceAsTheirDecodedPixelsAndFitABox) {
    const RgbaImage picture = photo(512, 600);
    writeFile(file("photo.jpg"), jpegBytes(picture, JpegKind::colour420, 90, false));
    writeFile(file("progressive.jpg"), jpegBytes(picture, JpegKind::colour420, 90, true));
    // The JPEG's pixels as the library decodes them, as a PNG: both must make the same layer.
    const RgbaImage decoded = boxreduce_tool::readImage(file("photo.jpg").string());
    writePng("decoded.png", decoded);
    const std::string out = file("out.png").string();
    const auto reduce = [&](const std::string& source, const std::vector<std::string>& options,
                            const Launch& launch = Launch()) {
        std::vector<std::string> arguments = {source, out};
        arguments.insert(arguments.end(), options.begin(), options.end());
        fs::remove(out);
        const ToolRun result = run(arguments, launch);
        EXPECT_EQ(result.status, 0) << result.err;
        return fs::exists(out) ? boxreduce_tool::readImage(out) : RgbaImage();
    };
    const std::string jpeg = file("photo.jpg").string();

    // --fit is --size with the largest size of the source's aspect ratio in the box; the
    // box's side is exact along the axis that limits it.
    char across[64];
    std::snprintf(across, sizeof across, "%.17gx256", 256.0 * 512 / 600);
    struct Fit {
        const char* box;
        std::string size;
        std::int32_t columns;  // OUT's
        std::int32_t rows;
    };
    const Fit fits[] = {
        {"160x120", "102.4x120", 103, 120},  // where a thumbnailer makes 102 x 120
        {"256x256", across, 219, 256},
        {"300x1000", "300x351.5625", 300, 352},
        {"1000x1000", "512x600", 512, 600},  // already within the box: kept, never enlarged
    };
    for (const Fit& fit : fits) {
        SCOPED_TRACE(std::string("--fit ") + fit.box);
        const RgbaImage fitted = reduce(jpeg, {"--fit", fit.box});
        EXPECT_EQ(fitted.width, fit.columns);
        EXPECT_EQ(fitted.height, fit.rows);
        EXPECT_EQ(pixels(fitted), pixels(reduce(jpeg, {"--size", fit.size})));
    }
    // The last column of 102.4 is four tenths covered, and shows it in alpha alone.
    const RgbaImage thumb = reduce(jpeg, {"--fit", "160x120"});
    for (std::int32_t y = 0; y < thumb.height; ++y) {
        EXPECT_EQ(thumb.pixel(101, y)[3], 255);
        EXPECT_GT(thumb.pixel(102, y)[3], 90);
        EXPECT_LT(thumb.pixel(102, y)[3], 110);
    }

    // The JPEG, its decoded pixels as a PNG, the JPEG through a pipe and as progressive
    // (the same coefficients sent in another order) all reduce alike.
    const auto expected = pixels(reduce(jpeg, {"--fit", "256x256"}));
    EXPECT_EQ(pixels(reduce(file("decoded.png").string(), {"--fit", "256x256"})), expected);
    EXPECT_EQ(pixels(reduce(file("progressive.jpg").string(), {"--fit", "256x256"})), expected);
    Launch piped;
    piped.input = ::open(jpeg.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pixels(reduce("-", {"--fit", "256x256"}, piped)), expected);
    ::close(piped.input);

    // Each colour lands in its own channel: uniform pictures come back within the coding error.
    struct Uniform {
        const char* name;
        JpegKind kind;
        std::uint32_t rgba;
        int tolerance;
    };
    const Uniform uniforms[] = {
        {"YCbCr 4:4:4", JpegKind::colour444, 0xc86432ff, 2},
        {"YCbCr 4:2:0", JpegKind::colour420, 0x3278c8ff, 2},
        {"greyscale", JpegKind::grey, 0x646464ff, 0},
    };
    for (const Uniform& u : uniforms) {
        SCOPED_TRACE(u.name);
        writeFile(file("uniform.jpg"),
                  jpegBytes(image(32, 16, std::vector<std::uint32_t>(32 * 16, u.rgba)), u.kind, 100, false));
        const RgbaImage half = reduce(file("uniform.jpg").string(), {"--scale", "0.5"});
        ASSERT_EQ(half.rgba.size(), 16u * 8u * 4u);
        for (std::size_t i = 0; i < half.rgba.size(); ++i) {
            const int want = static_cast<int>(u.rgba >> (24 - 8 * (i % 4)) & 0xff);
            ASSERT_LE(std::abs(half.rgba[i] - want), i % 4 == 3 ? 0 : u.tolerance) << "byte " << i;
        }
    }
}

TEST_F(BoxreduceTool, JpegErrorsNameTheFileAndWhatIsWrongWithIt) {
    const std::string jpeg = jpegBytes(photo(256, 192), JpegKind::colour420, 90, false);
    const std::string progressive = jpegBytes(photo(256, 192), JpegKind::colour420, 90, true);
    const std::size_t scan = jpegHeaderEnd(jpeg);
    const std::size_t middle = scan + (jpeg.size() - scan) / 2;
    std::string endInTheMiddle = jpeg;
    endInTheMiddle.replace(middle, 2, "\xff\xd9");  // an end marker amid the image data
    struct Case {
        const char* name;
        std::string bytes;
        const char* pattern;  // what stderr says after "boxreduce: FILE: "
    };
    const Case cases[] = {
        {"cut in the middle of its image data", jpeg.substr(0, middle),
         "truncated: the image data ends at row # of 192"},
        {"cut before its image data", jpeg.substr(0, scan - 20), "truncated: the file ends before its image data"},
        {"only its first marker", "\xff\xd8\xff", "truncated: the file ends before its image data"},
        {"a progressive image cut", progressive.substr(0, progressive.size() / 2),
         "truncated: the image data ends in scan # (a progressive image, read whole before its first row)"},
        {"an end marker amid its image data", endInTheMiddle,
         "damaged: Corrupt JPEG data: premature end of data segment"},
        {"a scan before any frame", std::string("\xff\xd8\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 12),
         "invalid JPEG: Invalid JPEG file structure: SOS before SOF"},
        {"CMYK", jpegBytes(photo(16, 16), JpegKind::cmyk, 90, false),
         "a CMYK JPEG, which is not read: only greyscale and colour (YCbCr or RGB) JPEGs are"},
    };
    const std::string out = file("out.png").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bad = file("bad.jpg");
        writeFile(bad, c.bytes);
        const ToolRun result = run({bad.string(), out, "--scale", "0.5"});
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(matchesPattern(result.err, "boxreduce: " + bad.string() + ": " + c.pattern + "\n"))
            << result.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// --- OUT: links, other kinds of file, mode, long names, signals ---------------------------

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

TEST_F(BoxreduceTool, OutIsReplacedThroughItsLinksAndKeepsItsMode) {
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    const mode_t mask = ::umask(022);
    writeFile(file("plain.png"), "old");
    fs::permissions(file("plain.png"), fs::perms(0600));
    writeFile(file("target.png"), "old");
    fs::permissions(file("target.png"), fs::perms(0640));
    fs::create_symlink("target.png", file("link.png"));
    fs::create_symlink("link.png", file("out.png"));  // a chain of two
    fs::create_symlink("created.png", file("dangling.png"));

    struct Case {
        const char* out;      // the name given as OUT
        const char* written;  // the regular file that receives the image
        mode_t mode;
    };
    const Case cases[] = {
        {"plain.png", "plain.png", 0600},
        {"out.png", "target.png", 0640},
        {"dangling.png", "created.png", 0644},  // a new file: 0666 less the umask
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const ToolRun result = run({file("src.png").string(), file(c.out).string(), "--size", "1x1"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file(c.written))));
        EXPECT_EQ(pixels(boxreduce_tool::readImage(file(c.written).string())),
                  std::vector<std::uint32_t>{0x606060ff});
        EXPECT_EQ(modeOf(file(c.written)), c.mode);
    }
    ::umask(mask);
    EXPECT_EQ(fs::read_symlink(file("out.png")), "link.png");
    EXPECT_EQ(fs::read_symlink(file("link.png")), "target.png");
    EXPECT_EQ(fs::read_symlink(file("dangling.png")), "created.png");
    const std::vector<std::string> expected = {"created.png", "dangling.png", "link.png",  "out.png",
                                               "plain.png",   "src.png",      "target.png"};
    std::vector<std::string> names = leftovers();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected) << "no temporary file may remain";
}

TEST_F(BoxreduceTool, OutThatIsNotARegularFileIsRefusedAndLeftAlone) {
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0644), 0);
    fs::create_symlink("fifo", file("link-to-fifo"));
    fs::create_symlink("/dev/null", file("link-to-device"));
    fs::create_directory(file("directory"));
    fs::create_symlink("loop-b", file("loop-a"));
    fs::create_symlink("loop-a", file("loop-b"));
    struct Case {
        const char* out;
        fs::file_type type;  // of OUT itself, before and after
        const char* message;
    };
    const Case cases[] = {
        {"fifo", fs::file_type::fifo, "not a regular file"},
        {"link-to-fifo", fs::file_type::symlink, "not a regular file"},
        {"link-to-device", fs::file_type::symlink, "not a regular file"},
        {"directory", fs::file_type::directory, "not a regular file"},
        {"loop-a", fs::file_type::symlink, "symbolic links"},
    };
    const auto namesBefore = leftovers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const ToolRun result = run({file("src.png").string(), file(c.out).string(), "--size", "1x1"});
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find(file(c.out).string() + ": "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(fs::symlink_status(file(c.out)).type(), c.type);
        EXPECT_EQ(leftovers(), namesBefore) << "no temporary file may remain";
    }
    EXPECT_EQ(fs::read_symlink(file("link-to-device")), "/dev/null");
}

TEST_F(BoxreduceTool, OutNamesAsLongAsAFileNameCanBeWork) {
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    const long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GE(nameMax, 255);
    // Up to 243 bytes the temporary name fitted beside the name; 244 and more need it cut.
    for (std::size_t length : {std::size_t{243}, std::size_t{244}, std::size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'o') + ".png";
        const ToolRun result = run({file("src.png").string(), file(name).string(), "--size", "1x1"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(pixels(boxreduce_tool::readImage(file(name).string())), std::vector<std::uint32_t>{0x606060ff});
        fs::remove(file(name));
        EXPECT_EQ(leftovers(), std::vector<std::string>{"src.png"}) << "no temporary file may remain";
    }
}

TEST_F(BoxreduceTool, SignalsWhileOutIsWrittenRemoveTheTemporaryFile) {
    // Noise compresses slowly: writing this much of it takes long enough to be caught at it.
    writePng("noise.png", noise(2048));
    const std::vector<std::string> arguments = {file("noise.png").string(), file("out.png").string(), "--scale",
                                                "1"};
    const std::string before = "the old OUT";
    const auto isTemporary = [](const std::string& name) { return name.find(".tmp-") != std::string::npos; };

    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signalNumber));
        writeFile(file("out.png"), before);
        bool caught = false;
        // A run that finishes before it is seen writing is started again.
        for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
            const pid_t pid = start(arguments);
            ASSERT_GT(pid, 0);
            for (;;) {
                const auto names = leftovers();
                if (std::any_of(names.begin(), names.end(), isTemporary)) {
                    caught = true;
                    ::kill(pid, signalNumber);
                    break;
                }
                if (hasEnded(pid)) {
                    break;  // it ended unseen
                }
                ::usleep(1000);
            }
            const ToolRun result = finish(pid);
            if (!caught) {
                writeFile(file("out.png"), before);
                continue;
            }
            EXPECT_EQ(result.status, -1) << "ended by the signal, not by exit";
            EXPECT_EQ(result.signal, signalNumber);
            EXPECT_EQ(readFile(file("out.png")), before);
            const auto names = leftovers();
            EXPECT_FALSE(std::any_of(names.begin(), names.end(), isTemporary)) << "the temporary file remains";
        }
        ASSERT_TRUE(caught) << "three runs ended before their temporary file was seen";
    }
}

TEST_F(BoxreduceTool, AWritePastTheFileSizeLimitFailsLikeAFullDisk) {
    // Some 256 KiB of PNG, four times what the limit lets the tool write.
    writePng("noise.png", noise(256));
    const std::string out = file("out.png").string();
    const std::string before = "the old OUT";
    writeFile(out, before);
    const auto namesBefore = leftovers();
    Launch limited;
    limited.fileSizeLimitBytes = 64 * 1024;
    const ToolRun result = run({file("noise.png").string(), out, "--scale", "1"}, limited);
    EXPECT_EQ(result.signal, 0) << "ended by a signal, not by exit";
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find(out + ": cannot write: " + std::strerror(EFBIG)), std::string::npos) << result.err;
    EXPECT_EQ(readFile(out), before);
    EXPECT_EQ(leftovers(), namesBefore) << "no temporary file may remain";
}

// Whether a child of this process can take the user and group ids of nobody.
bool canBecomeNobody() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(becomeNobody() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(BoxreduceTool, AnOutTheCallerMayNotWriteIsRefusedBeforeAnyWork) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs the tool as the user nobody, which only root can do; not root here";
    }
    if (!canBecomeNobody()) {
        GTEST_SKIP() << "runs the tool as the user nobody; this root may not change its user id (no CAP_SETUID, "
                        "or no uid 65534 in its user namespace)";
    }
    // A directory anyone may write, outside the fixture's private one, with copies of the
    // tool and its module that nobody can run wherever the build tree is.
    char pattern[] = "/tmp/boxreduce-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path shared = pattern;
    const struct Remover {
        fs::path path;
        ~Remover() { fs::remove_all(path); }
    } remover{shared};
    fs::permissions(shared, fs::perms::all);
    Launch asNobody;
    asNobody.asNobody = true;
    asNobody.program = (shared / "boxreduce").string();
    fs::copy_file(BOXREDUCE_TOOL, asNobody.program);
    fs::copy_file(BOXREDUCE_MODULE, shared / "boxReduce.so");
    boxreduce_tool::writePngAtomically((shared / "src.png").string(),
                                       image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    fs::permissions(shared / "src.png", fs::perms(0644));
    const fs::path out = shared / "out.png";

    struct Case {
        const char* name;
        mode_t mode;         // of root's OUT
        const char* source;  // in shared
        int status;
    };
    const Case cases[] = {
        {"root's OUT, mode 0644", 0644, "src.png", 2},
        {"the same with SRC missing: OUT is judged first", 0644, "missing.png", 2},
        {"root's OUT, mode 0666: nobody may write it", 0666, "src.png", 0},
    };
    const std::string before = "root's OUT";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        writeFile(out, before);
        fs::permissions(out, fs::perms(c.mode));
        const auto namesBefore = namesIn(shared);
        const ToolRun result = run({(shared / c.source).string(), out.string(), "--size", "1x1"}, asNobody);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status == 0) {
            EXPECT_EQ(pixels(boxreduce_tool::readImage(out.string())), std::vector<std::uint32_t>{0x606060ff});
            continue;
        }
        EXPECT_NE(result.err.find(out.string() + ": cannot be written"), std::string::npos) << result.err;
        EXPECT_EQ(readFile(out), before);
        struct stat status {};
        ASSERT_EQ(::stat(out.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u) << "still root's";
        EXPECT_EQ(namesIn(shared), namesBefore) << "no temporary file may remain";
    }
    // A new OUT in a directory the caller may write is made, and is the caller's.
    const fs::path created = shared / "new.png";
    const ToolRun result = run({(shared / "src.png").string(), created.string(), "--size", "1x1"}, asNobody);
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat status {};
    ASSERT_EQ(::stat(created.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kNobody);
    EXPECT_EQ(pixels(boxreduce_tool::readImage(created.string())), std::vector<std::uint32_t>{0x606060ff});
}

// --- Standard input and output, messages, usage, progress ------------------------------

TEST_F(BoxreduceTool, DashReadsStandardInputAndWritesStandardOutput) {
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    writePng("dst.png", image(2, 1, {0x102030ff, 0x405060ff}));
    writeFile(file("empty.png"), "");
    const std::string src = file("src.png").string();
    const std::string out = file("out.png").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;   // "-" as given
        const char* input;                    // the fixture's file on stdin, or nullptr
        bool throughPipe;                     // stdin a pipe rather than the file itself
        std::vector<std::uint32_t> expected;  // OUT's pixels, from out.png or from stdout
    };
    const Case cases[] = {
        {"SRC from a redirected file", {"-", out, "--size", "1x1"}, "src.png", false, {0x606060ff}},
        {"SRC from a pipe", {"-", out, "--size", "1x1"}, "src.png", true, {0x606060ff}},
        {"OUT to stdout, with --time on stderr",
         {src, "-", "--size", "1x1", "--time"},
         nullptr,
         false,
         {0x606060ff}},
        {"both", {"-", "-", "--scale", "0.5"}, "src.png", true, {0x606060ff}},
        {"--onto DST from stdin",
         {src, out, "--onto", "-", "--dest", "1,0,1,1", "--source", "0,0,2,2"},
         "dst.png",
         true,
         {0x102030ff, 0x606060ff}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        Launch launch;
        int ends[2] = {-1, -1};
        if (c.input != nullptr && c.throughPipe) {
            // Small enough for the pipe's buffer: written whole before the tool starts.
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            const std::string bytes = readFile(file(c.input));
            ASSERT_TRUE(writeAll(ends[1], bytes.data(), bytes.size()));
            ::close(ends[1]);
            launch.input = ends[0];
        } else if (c.input != nullptr) {
            launch.input = ::open(file(c.input).c_str(), O_RDONLY | O_CLOEXEC);
        }
        const ToolRun result = run(c.arguments, launch);
        if (launch.input >= 0) {
            ::close(launch.input);
        }
        ASSERT_EQ(result.status, 0) << result.err;
        const bool toStdout = c.arguments[1] == "-";
        if (toStdout) {
            writeFile(out, result.out);
            EXPECT_EQ(result.out.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "stdout holds the PNG and nothing else";
        }
        EXPECT_EQ(pixels(boxreduce_tool::readImage(out)), c.expected);
        if (std::find(c.arguments.begin(), c.arguments.end(), "--time") != c.arguments.end()) {
            EXPECT_NE(result.err.find("boxReduce call: "), std::string::npos) << result.err;
        }
        EXPECT_FALSE(fs::exists(fs::current_path() / "-")) << "no file named -";
    }
    // Failures name standard input.
    Launch empty;
    empty.input = ::open(file("empty.png").c_str(), O_RDONLY | O_CLOEXEC);
    const ToolRun result = run({"-", out, "--size", "1x1"}, empty);
    ::close(empty.input);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("standard input: not a PNG or JPEG file: it is empty"), std::string::npos)
        << result.err;
}

// Whether text matches pattern, where '#' stands for a run of digits and '*' for any text.
bool matchesPattern(const std::string& text, const std::string& pattern) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star = std::string::npos;  // the last '*' seen, to widen on a mismatch
    std::size_t starText = 0;              // where the text under that '*' ends now
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '#' && isDigit(text[t])) {
            while (t < text.size() && isDigit(text[t])) {
                ++t;
            }
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starText = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

TEST_F(BoxreduceTool, ErrorsNameTheFileAndWhatIsWrongWithIt) {
    const std::string noisy = readFile(writePng("noise.png", noise(256)));
    const RgbaImage smallNoise = noise(64);
    std::vector<std::vector<png_byte>> rows;
    rows.reserve(static_cast<std::size_t>(smallNoise.height));
    for (std::int32_t y = 0; y < smallNoise.height; ++y) {
        rows.emplace_back(smallNoise.pixel(0, y), smallNoise.pixel(0, y) + smallNoise.rowBytes());
    }
    writeRawPng(file("interlaced.png"), 64, 64, 8, PNG_COLOR_TYPE_RGB_ALPHA, rows, {}, {}, true);
    const std::string interlaced = readFile(file("interlaced.png"));
    const std::string small =
        readFile(writePng("small.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff})));
    std::string badChecksum = small;
    const std::size_t idat = small.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    const std::size_t idatLength =
        static_cast<unsigned char>(small[idat - 2]) * 256u + static_cast<unsigned char>(small[idat - 1]);
    badChecksum[idat + 4 + idatLength] = static_cast<char>(badChecksum[idat + 4 + idatLength] ^ 0x55);
    const std::string header = pngHeader(2, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, false);
    struct Case {
        const char* name;
        std::string bytes;
        const char* pattern;  // what stderr says after "boxreduce: FILE: "
    };
    const Case cases[] = {
        // libpng reads ahead by up to 8 KiB, some 8 of these rows: the row is near half.
        {"cut in the middle of its image data", noisy.substr(0, noisy.size() / 2),
         "truncated: the image data ends at row # of 256"},
        {"an interlaced image cut", interlaced.substr(0, interlaced.size() * 3 / 4),
         "truncated: the image data ends at row # of 64 in pass # of 7 (an interlaced image)"},
        {"cut before its end chunk", small.substr(0, small.size() - 12),
         "truncated: the file ends after the image data, before its end chunk"},
        {"only a header", header, "truncated: the file ends before its image data"},
        {"its image data's checksum changed", badChecksum,
         "damaged: a chunk's checksum does not match its data (IDAT: CRC error)"},
        {"image data that is not deflate", header + chunk("IDAT", "not deflate at all") + chunk("IEND", ""),
         "damaged: the compressed image data is corrupt (*)"},
        {"empty", "", "not a PNG or JPEG file: it is empty"},
        {"text", "GIF89a, not a PNG", "not a PNG or JPEG file"},
    };
    const std::string out = file("out.png").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bad = file("bad.png");
        writeFile(bad, c.bytes);
        const ToolRun result = run({bad.string(), out, "--scale", "0.5"});
        EXPECT_EQ(result.status, 2);
        const std::string expected = "boxreduce: " + bad.string() + ": " + c.pattern + "\n";
        EXPECT_TRUE(matchesPattern(result.err, expected)) << result.err;
        EXPECT_FALSE(fs::exists(out));
    }
    // The row is where the data ends, not merely some row: half the file is near half the rows.
    writeFile(file("bad.png"), noisy.substr(0, noisy.size() / 2));
    const ToolRun result = run({file("bad.png").string(), out, "--scale", "0.5"});
    const std::size_t at = result.err.find("at row ");
    ASSERT_NE(at, std::string::npos) << result.err;
    const long row = std::strtol(result.err.c_str() + at + 7, nullptr, 10);
    EXPECT_GE(row, 100) << result.err;
    EXPECT_LE(row, 128) << result.err;
}

TEST_F(BoxreduceTool, UsageErrorsSayWhatIsMissingAndShowTheUsage) {
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    const std::string src = file("src.png").string();
    const std::string out = file("out.png").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {"--dest without --onto",
         {src, out, "--dest", "0,0,1,1"},
         "--dest and --source go with --onto DST.png, which is missing"},
        {"no mode",
         {src, out},
         "missing what to do: --size WxH, --scale F, --fit WxH, --onto DST.png or --demo DIR"},
        {"no files", {"--size", "1x1"}, "missing SRC.png and OUT.png"},
        {"--onto without --source", {src, out, "--onto", src, "--dest", "0,0,1,1"}, "--source is missing"},
        {"stdin twice",
         {"-", out, "--onto", "-", "--dest", "0,0,1,1", "--source", "0,0,2,2"},
         "SRC.png and --onto DST.png cannot both be standard input"},
        {"an option without its value", {src, out, "--size"}, "--size needs a value"},
        {"an unknown option", {src, out, "--scale", "0.5", "--width", "3"}, "unknown option '--width'"},
        {"an option twice", {src, out, "--scale", "0.5", "--scale", "0.25"}, "--scale is given more than once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err.find(std::string("boxreduce: ")), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("\nUsage:\n  boxreduce SRC.png OUT.png --size WxH\n"), std::string::npos)
            << result.err;
    }
}

TEST_F(BoxreduceTool, DegenerateSizesAreRefusedInTheUsersTerms) {
    writePng("src.png", image(2, 2, {0x000000ff, 0x404040ff, 0x808080ff, 0xc0c0c0ff}));
    const std::string src = file("src.png").string();
    const std::string out = file("out.png").string();
    struct Case {
        const char* name;
        std::vector<std::string> size;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"scale 0",
         {"--scale", "0"},
         2,
         "--scale 0: the factor must be more than 0 and finite (0.5 halves each side)"},
        {"scale negative", {"--scale", "-0.5"}, 2, "--scale -0.5: the factor must be more than 0"},
        {"scale infinite", {"--scale", "inf"}, 2, "--scale inf: the factor must be more than 0 and finite"},
        {"size negative height", {"--size", "1x-1"}, 2, "--size 1x-1: the height must be more than 0"},
        {"scale 2 enlarges",
         {"--scale", "2"},
         3,
         "--scale 2 would enlarge the 2 x 2 source to 4 x 4, and boxReduce only reduces: result -1003"},
        {"size 3x1 enlarges", {"--size", "3x1"}, 3, "--size 3x1 would enlarge the 2 x 2 source to 3 x 1"},
        {"scale too small for the method",
         {"--scale", "1e-300"},
         3,
         "--scale 1e-300: boxReduce would refuse the call: result -1003: swidth 2 into dwidth 2e-300 is more than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {src, out};
        arguments.insert(arguments.end(), c.size.begin(), c.size.end());
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("0.000000"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// What a run shows on stderr when that is a terminal (a pseudo-terminal here) or not.
struct TerminalRun {
    int status = -1;
    std::string terminal;  // what the tool wrote to its terminal
};

// Starts the tool with arguments and its file descriptors as actions arrange them.
pid_t spawnTool(const std::vector<std::string>& arguments, const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> all = {BOXREDUCE_TOOL};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ), 0);
    return pid;
}

TEST_F(BoxreduceTool, ProgressShowsOnATerminalOnlyAndNotWithQuiet) {
    const std::string png = readFile(writePng("src.png", noise(64)));
    const std::string out = file("out.png").string();
    // SRC comes from a pipe that stalls after its header for longer than the second
    // after which progress shows: the run is long however fast the machine.
    const auto runStalled = [&](bool onTerminal, bool quiet) {
        TerminalRun result;
        int master = -1;
        int slave = -1;
        if (onTerminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return result;
        }
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        std::vector<std::string> arguments = {"-", out, "--scale", "0.5"};
        if (quiet) {
            arguments.emplace_back("--quiet");
        }
        const fs::path errPath = dir / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        if (onTerminal) {
            posix_spawn_file_actions_adddup2(&actions, slave, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        const pid_t pid = spawnTool(arguments, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[0]);
        if (onTerminal) {
            ::close(slave);
        }
        EXPECT_TRUE(writeAll(ends[1], png.data(), 33));  // signature and header
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        // A second stall, in the pixels, for a line redrawn a few times after the header.
        EXPECT_TRUE(writeAll(ends[1], png.data() + 33, 100));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_TRUE(writeAll(ends[1], png.data() + 133, png.size() - 133));
        ::close(ends[1]);
        if (onTerminal) {
            // The terminal's buffer holds a few lines; it is read until the tool's end closes it.
            char buffer[4096];
            for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) {
                result.terminal.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(master);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (!onTerminal) {
            result.terminal = readFile(errPath);
        }
        return result;
    };

    const TerminalRun shown = runStalled(true, false);
    EXPECT_EQ(shown.status, 0) << shown.terminal;
    EXPECT_NE(shown.terminal.find("boxreduce: reading standard input: "), std::string::npos) << shown.terminal;
    EXPECT_NE(shown.terminal.find("done in "), std::string::npos) << shown.terminal;
    // The header and the pixels are one stage, shown and ended once.
    const std::string readingDone = "reading standard input: done in ";
    const std::size_t first = shown.terminal.find(readingDone);
    EXPECT_EQ(shown.terminal.find(readingDone, first + 1), std::string::npos) << shown.terminal;
    EXPECT_EQ(pixels(boxreduce_tool::readImage(out)).size(), 32u * 32u);

    const TerminalRun quiet = runStalled(true, true);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.terminal, "") << "--quiet shows nothing";

    const TerminalRun logged = runStalled(false, false);
    EXPECT_EQ(logged.status, 0);
    EXPECT_EQ(logged.terminal, "") << "stderr that is no terminal stays clean";

    // A PNG is not written to a terminal.
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const fs::path errPath = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = spawnTool({file("src.png").string(), "-", "--scale", "0.5"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(pid, 0);
    ::close(slave);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_NE(readFile(errPath).find("standard output is a terminal"), std::string::npos) << readFile(errPath);

    // Nor is one waited for on a terminal: SRC '-' with a terminal as standard input is refused.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t reading = spawnTool({"-", out, "--scale", "0.5"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(reading, 0);
    ::close(slave);
    EXPECT_TRUE(endsUnprompted(reading)) << "the tool waited on the terminal";
    ::waitpid(reading, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_NE(readFile(errPath).find("standard input is a terminal: give SRC as a file name"), std::string::npos)
        << readFile(errPath);
}

// A source of N pixels costs 4N bytes once, decoded straight into its layer, and the
// destination is encoded from its own: three copies of the source cost 3 x 4N.
TEST_F(BoxreduceTool, PeakMemoryIsTheSourceOnceAndTheDestination) {
    constexpr std::uint32_t kWidth = 8192;
    constexpr std::uint32_t kHeight = 4096;  // 128 MiB as a layer; its half 32 MiB
    std::vector<std::vector<png_byte>> rows(kHeight, std::vector<png_byte>(kWidth));
    for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t x = 0; x < rows[y].size(); ++x) {
            rows[y][x] = static_cast<png_byte>((x >> 5) + (y >> 4));
        }
    }
    writeRawPng(file("large.png"), kWidth, kHeight, 8, PNG_COLOR_TYPE_GRAY, rows);
    rows.clear();
    rows.shrink_to_fit();
    const ToolRun result = run({file("large.png").string(), file("out.png").string(), "--scale", "0.5"});
    ASSERT_EQ(result.status, 0) << result.err;
    const long sourceKiB = long{kWidth} * kHeight * 4 / 1024;
    const long destinationKiB = sourceKiB / 4;
    // The program, its libraries and libpng's rows take some MiB, tens under the sanitizers.
    constexpr long kProgramKiB = 64 * 1024;
    EXPECT_LT(result.peakKiB, sourceKiB + destinationKiB + kProgramKiB)
        << "peak " << result.peakKiB / 1024 << " MiB for a " << sourceKiB / 1024 << " MiB source";
}

}  // namespace
