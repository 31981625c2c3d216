// module_fixture.h - the built module loaded into a simulated host with class Layer, for script calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "testhost/testhost.h"
#include "tests/known_reductions.h"

namespace layer_method_test {

using testhost::Class;
using testhost::Counts;
using testhost::GuardAt;
using testhost::Host;
using testhost::LayerObject;
using testhost::MemberOverride;
using testhost::Module;
using testhost::Object;
using testhost::ScriptError;
using testhost::Value;

using known_reductions::bgra;
using known_reductions::grey;
using known_reductions::kUntouched;

inline std::string pixelGrid(const std::vector<std::uint32_t>& pixels, std::int32_t width) {
    std::ostringstream out;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        out << std::hex << std::setw(8) << std::setfill('0') << pixels[i];
        out << ((i + 1) % static_cast<std::size_t>(width) == 0 ? "\n" : " ");
    }
    return out.str();
}

// Pixel mismatches print both grids, in hex, as (alpha red green blue) words.
inline void expectPixels(const LayerObject* layer, const std::vector<std::uint32_t>& expected) {
    const std::vector<std::uint32_t> have = layer->pixels();
    EXPECT_EQ(have, expected) << "Have:\n"
                              << pixelGrid(have, layer->width()) << "Expected:\n"
                              << pixelGrid(expected, layer->width());
    EXPECT_TRUE(layer->paddingIntact()) << "a byte between the rows of " << layer->label() << " was written";
}

inline std::size_t countEntries(const std::vector<std::string>& log, const std::string& entry) {
    std::size_t n = 0;
    for (const std::string& e : log) n += e == entry ? 1u : 0u;
    return n;
}

inline bool logHasPrefix(const std::vector<std::string>& log, const std::string& prefix) {
    for (const std::string& e : log) {
        if (e.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// The nine arguments of Layer.boxReduce, in script order.
struct Arguments {
    double dleft, dtop, dwidth, dheight;
    std::int64_t sleft, stop, swidth, sheight;
};

// A simulated host with class Layer and the module loaded into it. Tests link and
// unlink through link() and unlink(), so that a module still linked at the end is
// unlinked before its host goes.
class Session {
public:
    Host host;
    Class* layerClass = host.defineLayerClass();
    Module module{BOXREDUCE_MODULE_PATH};
    bool linked = false;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (!linked) return;
        host.raiseAtCall(0);
        try {
            module.unlink();
        } catch (const ScriptError&) {
            ADD_FAILURE() << "the closing unlink raised";
        }
    }

    void link() {
        linked = true;  // also when the link raises: what it did get must be released
        EXPECT_EQ(module.link(host.exporter()), 0);
    }
    void unlink() {
        linked = false;
        EXPECT_EQ(module.unlink(), 0);
    }

    HostResult boxReduce(Object* dst, const std::vector<Value>& args, Value* result = nullptr) {
        return host.callMethod(dst, u"boxReduce", args, result);
    }
    HostResult boxReduce(Object* dst, const Arguments& a, Object* src, Value* result = nullptr) {
        return boxReduce(dst,
                         {a.dleft, a.dtop, a.dwidth, a.dheight, src, tTVInteger{a.sleft}, tTVInteger{a.stop},
                          tTVInteger{a.swidth}, tTVInteger{a.sheight}},
                         result);
    }

    LayerObject* filledLayer(std::int32_t width, std::int32_t height, std::uint32_t value, std::string label,
                             std::int32_t pitch = 0, GuardAt guard = GuardAt::end) {
        LayerObject* layer = host.newLayer(width, height, pitch, guard, std::move(label));
        layer->fill(value);
        return layer;
    }

    // The object a class member holds, or null.
    Object* memberObject(Object* owner, const std::u16string& name) { return owner->memberObject(name); }

    // Unlinks, drops everything the test holds, and expects every value, string,
    // object and reference the module touched to be gone, with no misuse seen.
    void expectBalanced() {
        if (linked) unlink();
        host.teardown();
        EXPECT_EQ(testhost::toString(host.counts()), testhost::toString(Counts{}));
        EXPECT_TRUE(host.misuses().empty()) << host.misuses().front();
    }
};

class ModuleTest : public ::testing::Test, public Session {};

// The same, linked before each test.
class LinkedTest : public ModuleTest {
protected:
    void SetUp() override { link(); }
};

}  // namespace layer_method_test
