// module_load_test.cpp - the built module loads into the simulated host, links and unlinks cleanly.
#include <gtest/gtest.h>

#include <string>

#include "testhost/testhost.h"

namespace {

using testhost::Host;
using testhost::Module;

// The host states a link may meet; in every one link and unlink return 0 and leave
// no value, string or reference behind.
struct HostSetup {
    const char* what;
    bool layerClass;
    bool global;
};
const HostSetup kSetups[] = {
    {"class Layer defined", true, true},
    {"no class Layer", false, true},
    {"no global object", true, false},
};

TEST(ModuleLoad, LinksUnlinksAndLinksAgainWithEveryCountBalanced) {
    for (const HostSetup& setup : kSetups) {
        SCOPED_TRACE(setup.what);
        Host host;
        if (setup.layerClass) host.defineLayerClass();
        host.setGlobalAvailable(setup.global);
        Module module(BOXREDUCE_MODULE_PATH);
        const testhost::Counts before = host.counts();

        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(module.link(host.exporter()), 0);
            EXPECT_EQ(host.counts().values, 0);
            EXPECT_EQ(host.counts().strings, 0);
            const bool reachable = setup.layerClass && setup.global;
            if (setup.layerClass) {
                EXPECT_EQ(host.layerClass()->hasOwnMember(u"boxReduce"), reachable);
            }
            EXPECT_EQ(module.unlink(), 0);
            if (setup.layerClass) {
                EXPECT_FALSE(host.layerClass()->hasOwnMember(u"boxReduce"));
            }
            EXPECT_EQ(host.counts(), before) << testhost::toString(host.counts());
        }
        EXPECT_TRUE(host.misuses().empty()) << host.misuses().front();
        host.teardown();
        EXPECT_EQ(host.counts(), testhost::Counts{}) << testhost::toString(host.counts());
    }
}

TEST(ModuleLoad, ReloadedModuleStartsAfreshAndAsksForItsFunctionsAgain) {
    int firstLookups = 0;
    for (int load = 0; load < 2; ++load) {
        Host host;
        host.defineLayerClass();
        Module module(BOXREDUCE_MODULE_PATH);
        EXPECT_EQ(module.link(host.exporter()), 0);
        EXPECT_EQ(module.unlink(), 0);
        if (load == 0) firstLookups = host.lookupCount();
        else EXPECT_EQ(host.lookupCount(), firstLookups);
    }
}

#if !defined(_WIN32)
TEST(ModuleLoad, ExportsTheEntryPointsAndHidesEverythingElse) {
    Host host;
    Module module(BOXREDUCE_MODULE_PATH);
    EXPECT_NE(module.symbol("V2Link"), nullptr);
    EXPECT_NE(module.symbol("V2Unlink"), nullptr);
    for (const char* hidden : {"hostExporter", "registrantLists", "_Z19ResolveHostFunctionPKc",
                               "_Z15FindClassObjectPKDs", "_Z20TVPGetScriptDispatchv"}) {
        EXPECT_EQ(module.symbol(hidden), nullptr) << hidden;
    }
}
#endif

}  // namespace
