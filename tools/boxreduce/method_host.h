// method_host.h - the module loaded into the simulated host, and Layer.boxReduce called as a script would.
//
// method_host.cpp is the only file of the tool that talks to the simulated host:
// everything else deals in RgbaImage and plain numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rgba_image.h"

namespace testhost {
class LayerObject;
}

namespace boxreduce_tool {

// The numbers of a script call dst.boxReduce(dleft, dtop, dwidth, dheight, src,
// sleft, stop, swidth, sheight): reals for the destination rectangle, host integers
// for the source rectangle. They reach the module as they are; it does its own cuts.
struct BoxReduceArguments {
    double dleft = 0.0;
    double dtop = 0.0;
    double dwidth = 0.0;
    double dheight = 0.0;
    std::int64_t sleft = 0;
    std::int64_t stop = 0;
    std::int64_t swidth = 0;
    std::int64_t sheight = 0;
};

struct MethodCall {
    std::int32_t result = 0;  // the method's result code: 0, -1003 or -1004
    double seconds = 0.0;     // time spent inside the call
};

// A layer of the simulated host, and its pixels for the tool to fill and read in
// place: ByteOrder::bgra, row 0 at the top whatever the pitch's sign.
struct HostLayer {
    testhost::LayerObject* object = nullptr;
    PixelRows rows;
};

// The module's file: explicit when given, else boxReduce.so beside the running
// program, else the one the build produced.
std::string defaultModulePath();

// A fresh simulated host with class Layer, into which load() loads the module and
// links it; close() unlinks and unloads it. load() throws ToolFailure when the module
// cannot be loaded (kExitUsage, naming the file) or linking fails (kExitInternal).
class MethodHost {
public:
    MethodHost();
    explicit MethodHost(const std::string& modulePath) : MethodHost() { load(modulePath); }
    void load(const std::string& modulePath);

    // A new layer of width x height pixels, all 0 (transparent black), its memory
    // taken but not touched: pages cost memory only once written. The tool may write
    // its rows until call(). With rowsBottomUp its pitch is negative.
    HostLayer newLayer(std::int32_t width, std::int32_t height, bool rowsBottomUp, const char* label);

    // Calls destination.boxReduce as a script would, with source as the source layer
    // (null: the destination is its own source). The method's effect is then in
    // destination.rows. A host exception out of the call becomes ToolFailure (kExitRefused).
    MethodCall call(const HostLayer& destination, const HostLayer* source, const BoxReduceArguments& arguments);

    ~MethodHost();
    MethodHost(const MethodHost&) = delete;
    MethodHost& operator=(const MethodHost&) = delete;

    // call() with layers made from images: makes a layer from destination (and one from *source, unless source is null:
    // then the destination layer is its own source), calls boxReduce on the
    // destination layer and copies its pixels back into destination. With
    // sourceRowsBottomUp the source layer stores its rows bottom-up (negative pitch).
    // A host exception out of the call becomes ToolFailure (kExitRefused).
    MethodCall boxReduce(RgbaImage& destination, const RgbaImage* source, const BoxReduceArguments& arguments,
                         bool sourceRowsBottomUp);

    // Unlinks and unloads the module; the layers stay readable until destruction. A V2Unlink that raises a host exception or
    // returns other than 0 throws ToolFailure (kExitInternal): the module left the
    // host in a state nobody can vouch for. Destruction without close() unlinks too,
    // and reports such a failure on stderr, as a failure is then already on its way.
    void close();

private:
    struct Session;
    std::unique_ptr<Session> session;
};

}  // namespace boxreduce_tool
