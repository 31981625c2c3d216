// tool_contract_test.cpp - the boxreduce program run as a process: exit statuses, untouched OUT, exact pixels.
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "atomic_output.h"
#include "png_io.h"
#include "rgba_image.h"
#include "tests/known_reductions.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using boxreduce_tool::RgbaImage;

struct ToolRun {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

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
                 const std::vector<png_byte>& transparency = {}) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rowPointers;
    for (const auto& row : rows) {
        rowPointers.push_back(const_cast<png_bytep>(row.data()));
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, bitDepth, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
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
    ToolRun run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> all = {BOXREDUCE_TOOL};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const fs::path outPath = dir / "stdout.txt";
        const fs::path errPath = dir / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        ToolRun result;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return result;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        return pixels(boxreduce_tool::readPng(arguments.at(1)));
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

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
        {"no arguments", {}, 2, "say what to do"},
        {"unknown option", {"SRC", "OUT", "--size", "1x1", "--frobnicate"}, 2, "frobnicate"},
        {"one file only", {"SRC", "--size", "1x1"}, 2, "expected SRC.png and OUT.png"},
        {"two modes", {"SRC", "OUT", "--size", "1x1", "--scale", "0.5"}, 2, "exclude"},
        {"size not WxH", {"SRC", "OUT", "--size", "1y1"}, 2, "--size"},
        {"size not numbers", {"SRC", "OUT", "--size", "axb"}, 2, "--size"},
        {"size zero", {"SRC", "OUT", "--size", "0x1"}, 2, "positive"},
        {"size nan", {"SRC", "OUT", "--size", "nanx1"}, 2, "positive"},
        {"size too large", {"SRC", "OUT", "--size", "1e9x1e9"}, 2, "too large"},
        {"scale trailing text", {"SRC", "OUT", "--scale", "0.5px"}, 2, "--scale"},
        {"dest three numbers", {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,1", "--source", "0,0,2,2"}, 2,
         "--dest"},
        {"dest blank", {"SRC", "OUT", "--onto", "DST", "--dest", "0, 0,1,1", "--source", "0,0,2,2"}, 2, "--dest"},
        {"source real", {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,1,1", "--source", "0,0,1.5,2"}, 2,
         "--source"},
        {"source beyond 64 bits",
         {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,1,1", "--source", "0,0,9223372036854775808,2"}, 2,
         "--source"},
        {"onto without dest", {"SRC", "OUT", "--onto", "DST", "--source", "0,0,2,2"}, 2, "--dest"},
        {"dest without onto", {"SRC", "OUT", "--size", "1x1", "--dest", "0,0,1,1"}, 2, "--onto"},
        {"same layer without onto", {"SRC", "OUT", "--size", "1x1", "--same-layer"}, 2, "--onto"},
        {"missing source", {"MISSING", "OUT", "--size", "1x1"}, 2, "missing.png: cannot open"},
        {"source not a PNG", {"BAD", "OUT", "--size", "1x1"}, 2, "text.png: not a PNG"},
        {"source cut short", {"CUT", "OUT", "--size", "1x1"}, 2, "cut.png: invalid PNG"},
        {"destination not a PNG",
         {"SRC", "OUT", "--onto", "BAD", "--dest", "0,0,1,1", "--source", "0,0,2,2"}, 2, "text.png: not a PNG"},
        {"module missing", {"SRC", "OUT", "--size", "1x1", "--module", "MISSING"}, 2, "cannot load the module"},
        {"destination wider by a pixel", {"SRC", "OUT", "--size", "3x2"}, 3, "result -1003"},
        {"source width zero", {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,1,1", "--source", "0,0,0,2"}, 3,
         "result -1003"},
        {"source width zero in its low 32 bits",
         {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,1,1", "--source", "0,0,4294967296,2"}, 3, "result -1003"},
        {"destination width negative",
         {"SRC", "OUT", "--onto", "DST", "--dest", "0,0,-3.5,1", "--source", "0,0,2,2"}, 3, "result -1003"},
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
    const ToolRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("boxreduce ", 0), 0u) << version.out;
}

// --- What the method makes of the pixels ------------------------------------------

// 0xRRGGBBAA of a pixel word as the module sees it (blue in bits 0-7, alpha in 24-31).
std::uint32_t rgbaOf(std::uint32_t word) {
    return (word >> 16 & 0xff) << 24 | (word >> 8 & 0xff) << 16 | (word & 0xff) << 8 | word >> 24;
}

std::vector<std::uint32_t> rgbaOf(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint32_t> rgba;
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
        const std::string src = writePng("src.png", image(row.srcWidth, row.srcHeight,
                                                          rgbaOf(known_reductions::sourcePicture(row))))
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
            arguments.insert(arguments.end(),
                             {"--onto", onto, "--dest", numberList({row.dleft, row.dtop, row.dwidth, row.dheight}),
                              "--source", numberList({double(row.sleft), double(row.stop), double(row.swidth),
                                                      double(row.sheight)})});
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
         {file("row.png").string(), out, "--onto", file("dst-row.png").string(), "--dest", "nan,0,2,1",
          "--source", "0,0,4,1"},
         {0x01020304, 0x01020304, 0x01020304, 0x01020304}},
        {"1e300 wide draws nothing and succeeds",
         {file("row.png").string(), out, "--onto", file("dst-row.png").string(), "--dest", "0,0,1e300,1",
          "--source", "0,0,4,1"},
         {0x01020304, 0x01020304, 0x01020304, 0x01020304}},
        {"infinite top edge draws nothing and succeeds",
         {file("row.png").string(), out, "--onto", file("dst-row.png").string(), "--dest", "0,-inf,2,1",
          "--source", "0,0,4,1"},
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
    writeRawPng(file("deep.png"), 1, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, {{0x12, 0xff, 0xab, 0xcd, 0xff, 0xff, 0x80, 0x00}});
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
        {"zone-plate.png", 512, 512},      {"zone-plate-third.png", 171, 171}, {"zone-plate-4.5.png", 114, 114},
        {"zone-plate-compare.png", 0, 0},  {"test-card.png", 360, 240},        {"test-card-third.png", 120, 80},
        {"test-card-4.5.png", 80, 54},     {"test-card-onto.png", 224, 152},
    };
    for (const Picture& picture : pictures) {
        SCOPED_TRACE(picture.name);
        const fs::path path = dir / "pictures" / picture.name;
        EXPECT_NE(result.out.find(path.string()), std::string::npos) << result.out;
        const RgbaImage written = boxreduce_tool::readPng(path.string());
        if (picture.width > 0) {
            EXPECT_EQ(written.width, picture.width);
            EXPECT_EQ(written.height, picture.height);
        }
    }
}

}  // namespace
