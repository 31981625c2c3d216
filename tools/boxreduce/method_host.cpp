// method_host.cpp - the tool's one contact with the simulated host: load, link, make layers, call, unlink.
#include "method_host.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "testhost/testhost.h"

#ifndef BOXREDUCE_DEFAULT_MODULE
#define BOXREDUCE_DEFAULT_MODULE "boxReduce.so"
#endif

namespace boxreduce_tool {
namespace {

// Layer pixels are 32-bit words: blue in bits 0-7, green 8-15, red 16-23, alpha 24-31,
// so the bytes in memory run blue, green, red, alpha. Alpha stays straight both ways.
void swapRedAndBlue(const std::uint8_t* from, std::uint8_t* to, std::int32_t width) {
    for (std::int32_t x = 0; x < width; ++x, from += 4, to += 4) {
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
        to[3] = from[3];
    }
}

}  // namespace

std::string defaultModulePath() {
    std::vector<char> self(4096);
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length > 0) {
        std::string path(self.data(), static_cast<std::size_t>(length));
        path = path.substr(0, path.rfind('/') + 1) + "boxReduce.so";
        if (::access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return BOXREDUCE_DEFAULT_MODULE;
}

struct MethodHost::Session {
    // Runs also when MethodHost's constructor throws half way, and when a failure is
    // already on its way out: a failed unlink then gets a line of its own on stderr.
    ~Session() {
        try {
            close();
        } catch (const ToolFailure& failure) {
            std::fprintf(stderr, "boxreduce: %s\n", failure.what());
        }
    }

    // Unlinks and unloads the module; a V2Unlink that raises or reports a failure
    // throws ToolFailure (kExitInternal), after the module is unloaded all the same.
    void close() {
        std::string failure;
        if (std::exchange(linked, false)) {
            try {
                const std::int32_t unlinked = module->unlink();
                if (unlinked != 0) failure = modulePath + ": V2Unlink returned " + std::to_string(unlinked);
            } catch (const testhost::ScriptError& e) {
                failure = modulePath + ": V2Unlink raised a host exception: " + e.message;
            }
        }
        // The layers outlive the module: the tool writes OUT from the destination's
        // pixels after the unlink has gone well. The host releases them when it goes.
        module.reset();
        if (!failure.empty()) throw ToolFailure(kExitInternal, failure);
    }

    testhost::Host host;  // first made, last gone: the module's objects live in it
    std::unique_ptr<testhost::Module> module;
    std::string modulePath;
    bool linked = false;  // V2Link was called: V2Unlink is due, even after a failed link
};

MethodHost::MethodHost() : session(std::make_unique<Session>()) { session->host.defineLayerClass(); }

void MethodHost::load(const std::string& modulePath) {
    testhost::Host& host = session->host;
    testhost::Class* layerClass = host.layerClass();
    session->modulePath = modulePath;
    try {
        session->module = std::make_unique<testhost::Module>(modulePath);
    } catch (const std::exception& e) {
        throw ToolFailure(kExitUsage, std::string("cannot load the module: ") + e.what());
    }
    try {
        session->linked = true;
        const std::int32_t linked = session->module->link(host.exporter());
        if (linked != 0) {
            throw ToolFailure(kExitInternal, modulePath + ": V2Link returned " + std::to_string(linked));
        }
    } catch (const testhost::ScriptError& e) {
        throw ToolFailure(kExitInternal, modulePath + ": V2Link raised a host exception: " + e.message);
    }
    if (!layerClass->hasOwnMember(u"boxReduce")) {
        throw ToolFailure(kExitInternal, modulePath + ": linking did not add Layer.boxReduce");
    }
}

MethodHost::~MethodHost() = default;

void MethodHost::close() { session->close(); }

HostLayer MethodHost::newLayer(std::int32_t width, std::int32_t height, bool rowsBottomUp, const char* label) {
    const std::int32_t pitch = rowsBottomUp ? -4 * width : 4 * width;
    HostLayer layer;
    layer.object = session->host.newLayer(width, height, pitch, testhost::GuardAt::end, label);
    // Writable for the tool until the call, which hands the module the memory as a host would.
    layer.object->unprotectPixels();
    layer.rows = {width, height, layer.object->buffer(), pitch, ByteOrder::bgra};
    return layer;
}

MethodCall MethodHost::call(const HostLayer& destination, const HostLayer* source,
                            const BoxReduceArguments& arguments) {
    testhost::LayerObject* dst = destination.object;
    testhost::LayerObject* src = source ? source->object : dst;
    // Read-only again: the module must ask for mainImageBufferForWrite to write.
    dst->protectPixels();
    src->protectPixels();

    // Exactly a script's dst.boxReduce(dleft, dtop, dwidth, dheight, src, sleft, stop, swidth, sheight).
    const std::vector<testhost::Value> scriptArguments = {
        arguments.dleft, arguments.dtop, arguments.dwidth, arguments.dheight, src,
        arguments.sleft, arguments.stop, arguments.swidth, arguments.sheight};
    MethodCall call;
    const auto start = std::chrono::steady_clock::now();
    try {
        call.result = session->host.callMethod(dst, u"boxReduce", scriptArguments);
    } catch (const testhost::ScriptError& e) {
        throw ToolFailure(kExitRefused, "boxReduce raised a host exception: " + e.message);
    }
    call.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return call;
}

MethodCall MethodHost::boxReduce(RgbaImage& destination, const RgbaImage* source,
                                 const BoxReduceArguments& arguments, bool sourceRowsBottomUp) {
    const auto layerOf = [this](const RgbaImage& image, bool rowsBottomUp, const char* label) {
        HostLayer layer = newLayer(image.width, image.height, rowsBottomUp, label);
        for (std::int32_t y = 0; y < image.height; ++y) {
            swapRedAndBlue(image.pixel(0, y), layer.rows.row(y), image.width);
        }
        return layer;
    };
    const HostLayer dst = layerOf(destination, source == nullptr && sourceRowsBottomUp, "destination");
    HostLayer src;
    if (source != nullptr) {
        src = layerOf(*source, sourceRowsBottomUp, "source");
    }
    const MethodCall result = call(dst, source != nullptr ? &src : nullptr, arguments);
    for (std::int32_t y = 0; y < destination.height; ++y) {
        swapRedAndBlue(dst.rows.row(y), destination.pixel(0, y), destination.width);
    }
    return result;
}

}  // namespace boxreduce_tool
