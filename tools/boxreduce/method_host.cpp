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
std::vector<std::uint32_t> toLayerWords(const RgbaImage& image) {
    std::vector<std::uint32_t> words(image.rgba.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint8_t* p = &image.rgba[4 * i];
        words[i] = std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
    return words;
}

void fromLayerWords(const std::vector<std::uint32_t>& words, RgbaImage& image) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::uint8_t* p = &image.rgba[4 * i];
        p[0] = static_cast<std::uint8_t>(words[i] >> 16);
        p[1] = static_cast<std::uint8_t>(words[i] >> 8);
        p[2] = static_cast<std::uint8_t>(words[i]);
        p[3] = static_cast<std::uint8_t>(words[i] >> 24);
    }
}

testhost::LayerObject* newLayer(testhost::Host& host, const RgbaImage& image, bool rowsBottomUp, const char* label) {
    const std::int32_t pitch = rowsBottomUp ? -4 * image.width : 4 * image.width;
    testhost::LayerObject* layer = host.newLayer(image.width, image.height, pitch, testhost::GuardAt::end, label);
    layer->setPixels(toLayerWords(image));
    return layer;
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
        module.reset();
        host.teardown();
        if (!failure.empty()) throw ToolFailure(kExitInternal, failure);
    }

    testhost::Host host;  // first made, last gone: the module's objects live in it
    std::unique_ptr<testhost::Module> module;
    std::string modulePath;
    bool linked = false;  // V2Link was called: V2Unlink is due, even after a failed link
};

MethodHost::MethodHost(const std::string& modulePath) : session(std::make_unique<Session>()) {
    testhost::Host& host = session->host;
    testhost::Class* layerClass = host.defineLayerClass();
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

MethodCall MethodHost::boxReduce(RgbaImage& destination, const RgbaImage* source,
                                 const BoxReduceArguments& arguments, bool sourceRowsBottomUp) {
    testhost::Host& host = session->host;
    testhost::LayerObject* dst = newLayer(host, destination, source == nullptr && sourceRowsBottomUp, "destination");
    testhost::LayerObject* src = source ? newLayer(host, *source, sourceRowsBottomUp, "source") : dst;

    // Exactly a script's dst.boxReduce(dleft, dtop, dwidth, dheight, src, sleft, stop, swidth, sheight).
    const std::vector<testhost::Value> scriptArguments = {
        arguments.dleft, arguments.dtop, arguments.dwidth, arguments.dheight, src,
        arguments.sleft, arguments.stop, arguments.swidth, arguments.sheight};
    MethodCall call;
    const auto start = std::chrono::steady_clock::now();
    try {
        call.result = host.callMethod(dst, u"boxReduce", scriptArguments);
    } catch (const testhost::ScriptError& e) {
        throw ToolFailure(kExitRefused, "boxReduce raised a host exception: " + e.message);
    }
    call.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fromLayerWords(dst->pixels(), destination);
    return call;
}

}  // namespace boxreduce_tool
