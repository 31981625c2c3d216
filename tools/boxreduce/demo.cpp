// demo.cpp - what `boxreduce --demo DIR` draws, reduces and writes.
#include "demo.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "atomic_output.h"
#include "demo_images.h"

namespace boxreduce_tool {
namespace {

// Each reduction's timing line waits in calls until the next write, which prints it beneath that
// picture's own line and then empties the list. In runDemo every reduction is made just before the
// write that uses it, so each time lands under the right file. The quarter reduction is the
// exception: it is made one statement early, and its time appears under the comparison picture.
class Demo {
public:
    Demo(const std::string& directory, MethodHost& methodHost, bool printTimes)
        : dir(directory), host(methodHost), times(printTimes) {}

    // The name is joined to the directory with std::filesystem. Each picture goes through
    // writePngAtomically with compact compression, so an interrupted demo leaves either the old
    // file or the whole new one. The printed size is padded so that the lines align.
    void write(const std::string& name, const RgbaImage& image, const std::string& what) {
        const std::string path = (std::filesystem::path(dir) / name).string();
        writePngAtomically(path, image);
        std::printf("wrote %-40s %4d x %-4d %s\n", path.c_str(), static_cast<int>(image.width),
                    static_cast<int>(image.height), what.c_str());
        for (const std::string& call : calls) {
            std::printf("      %s\n", call.c_str());
        }
        calls.clear();
    }

    // The whole source into a new transparent width x height rectangle, as --size does.
    RgbaImage reduce(const RgbaImage& source, double width, double height) {
        // A fractional size is rounded up. For example, 512 / 3 = 170.67 gives a 171-pixel
        // rectangle whose last column the call only partly covers.
        RgbaImage destination(static_cast<std::int32_t>(std::ceil(width)),
                              static_cast<std::int32_t>(std::ceil(height)));
        // The source rectangle is the whole image: left and top 0, with its full width and height.
        return reduceOnto(destination, source, {0.0, 0.0, width, height, 0, 0, source.width, source.height});
    }

    // The destination is taken by value and returned, so the call draws into a copy. A prepared
    // background such as the checkerboard is therefore reduced onto, not replaced.
    RgbaImage reduceOnto(RgbaImage destination, const RgbaImage& source, const BoxReduceArguments& arguments) {
        const MethodCall call = host.boxReduce(destination, &source, arguments, false);
        // The demo's arguments are fixed, so any refusal means the module misbehaved, and it is
        // reported as an internal failure rather than a usage error.
        if (call.result != 0) {
            throw ToolFailure(kExitInternal,
                              "the demo's call was refused with result " + std::to_string(call.result));
        }
        if (times) {
            // Printed under the picture it made, when that is written.
            char line[200];
            std::snprintf(line, sizeof line, "boxReduce(%g, %g, %g, %g, src, %lld, %lld, %lld, %lld): %.3f ms",
                          arguments.dleft, arguments.dtop, arguments.dwidth, arguments.dheight,
                          static_cast<long long>(arguments.sleft), static_cast<long long>(arguments.stop),
                          static_cast<long long>(arguments.swidth), static_cast<long long>(arguments.sheight),
                          call.seconds * 1e3);
            calls.push_back(line);
        }
        return destination;
    }

private:
    std::string dir;
    MethodHost& host;
    bool times;
    std::vector<std::string> calls;  // timed calls not yet printed
};

}  // namespace

// With an error_code, create_directories reports failure instead of throwing, and an existing
// directory is not an error.
void runDemo(const std::string& directory, MethodHost& host, bool printTimes) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        throw ToolFailure(kExitUsage, directory + ": cannot create the directory: " + error.message());
    }
    Demo demo(directory, host, printTimes);

    const RgbaImage plate = zonePlate(512);
    demo.write("zone-plate.png", plate, "zone plate, the source");
    // 512 / 3 = 170.67 becomes a 171 x 171 picture.
    demo.write("zone-plate-third.png", demo.reduce(plate, 512 / 3.0, 512 / 3.0), "reduced to 1/3");
    // 512 / 4.5 = 113.78 becomes a 114 x 114 picture.
    demo.write("zone-plate-4.5.png", demo.reduce(plate, 512 / 4.5, 512 / 4.5), "reduced to 1/4.5");
    // Both halves at 1/4, shown twice as large so that single pixels can be seen.
    const RgbaImage quarter = demo.reduce(plate, 128.0, 128.0);
    // Nearest neighbour and boxReduce both make 128 x 128 pictures, each magnified to 256 x 256.
    // The sheet is then 8 + 256 + 16 + 256 + 8 = 544 wide and 8 + 256 + 8 + 14 + 8 = 294 high.
    demo.write("zone-plate-compare.png",
               sideBySide(magnify(nearestNeighbour(plate, 128, 128), 2), "NEAREST NEIGHBOUR", magnify(quarter, 2),
                          "BOXREDUCE"),
               "1/4: nearest neighbour | boxReduce, enlarged 2x");

    const RgbaImage card = testCard();
    demo.write("test-card.png", card, "colour test card, the source");
    // 360 x 240 divides exactly by 3, giving 120 x 80.
    demo.write("test-card-third.png", demo.reduce(card, 120.0, 80.0), "reduced to 1/3");
    // 360 / 4.5 = 80 exactly, but 240 / 4.5 = 53.33, so the rectangle has 54 rows and only a third
    // of the last row is covered.
    demo.write("test-card-4.5.png", demo.reduce(card, 80.0, 240 / 4.5),
               "reduced to 1/4.5 (the last row is a third covered)");
    // The card lands at 10.25 to 210.75 across and 7.5 to 141.25 down, inside the 224 x 152
    // checks, so its fractional edges blend with the background.
    demo.write("test-card-onto.png",
               demo.reduceOnto(checkerboard(224, 152, 8), card, {10.25, 7.5, 200.5, 133.75, 0, 0, 360, 240}),
               "onto checks at (10.25, 7.5), 200.5 x 133.75");
}

}  // namespace boxreduce_tool
