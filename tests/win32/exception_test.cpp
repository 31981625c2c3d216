// exception_test.cpp - host exceptions passing through the module, against the
// shared-runtime build: the only Windows build whose frames the host's unwinder knows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testhost/testhost.h"
#include "tests/win32/win32_modules.h"

namespace {

// How many host calls a clean link makes that the host could have made raise.
long faultableCallsOfLink() {
    testhost::Host host;
    host.defineLayerClass();
    testhost::Module module(sharedRuntimeModulePath());
    host.raiseAtCall(0);
    module.link(host.exporter());
    const long calls = host.faultableCalls();
    module.unlink();
    return calls;
}

// Every host call of V2Link raising in turn: the error reaches the host unchanged,
// the module destroys every value and string it made on the way out, and unlinking
// afterwards gives back what the completed phases took.
TEST(SharedRuntimeDll, HostErrorAtAnyCallOfLinkPassesOutAndLeavesNothingBehind) {
    const long calls = faultableCallsOfLink();
    ASSERT_GT(calls, 0);
    for (long n = 1; n <= calls; ++n) {
        SCOPED_TRACE("host call " + std::to_string(n) + " of " + std::to_string(calls) + " raises");
        testhost::Host host;
        testhost::Class* layerClass = host.defineLayerClass();
        {
            testhost::Module module(sharedRuntimeModulePath());
            host.raiseAtCall(n);
            try {
                module.link(host.exporter());
                ADD_FAILURE() << "V2Link returned";
            } catch (const testhost::ScriptError& error) {
                EXPECT_EQ(error.kind, testhost::ScriptError::Kind::injected);
            }
            EXPECT_EQ(module.unlink(), 0);
            EXPECT_FALSE(layerClass->hasOwnMember(u"boxReduce"));
        }
        host.teardown();
        EXPECT_EQ(host.counts(), testhost::Counts{}) << testhost::toString(host.counts());
        EXPECT_TRUE(host.misuses().empty());
    }
}

// A script passing text where the method wants a number sees the host's own
// conversion error; no pixel changes.
TEST(SharedRuntimeDll, ConversionErrorPassesOutOfTheMethodUnchanged) {
    testhost::Host host;
    host.defineLayerClass();
    testhost::LayerObject* src = host.newLayer(8, 8);
    testhost::LayerObject* dst = host.newLayer(4, 4);
    src->fill(0xff804020u);
    dst->fill(0x11223344u);
    const std::vector<std::uint32_t> before = dst->pixels();
    {
        testhost::Module module(sharedRuntimeModulePath());
        ASSERT_EQ(module.link(host.exporter()), 0);
        try {
            host.callMethod(dst, u"boxReduce", {u"left", 0.0, 4.0, 4.0, src, 0, 0, 8, 8});
            ADD_FAILURE() << "the method returned";
        } catch (const testhost::ScriptError& error) {
            EXPECT_EQ(error.kind, testhost::ScriptError::Kind::script);
        }
        EXPECT_EQ(dst->pixels(), before);
        EXPECT_EQ(module.unlink(), 0);
    }
    host.teardown();
    EXPECT_EQ(host.counts(), testhost::Counts{}) << testhost::toString(host.counts());
    EXPECT_TRUE(host.misuses().empty());
}

}  // namespace
