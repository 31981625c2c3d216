// module_load_test.cpp - the built module loads into the simulated host, links and unlinks cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testhost/testhost.h"
#include "tests/known_reductions.h"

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
        int lookupsAfterFirstRound = 0;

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
            // Linked again without a reload, the module keeps the addresses it has.
            if (round == 0) lookupsAfterFirstRound = host.lookupCount();
            else
                EXPECT_EQ(host.lookupCount(), lookupsAfterFirstRound);
        }
        EXPECT_TRUE(host.misuses().empty()) << host.misuses().front();
        host.teardown();
        EXPECT_EQ(host.counts(), testhost::Counts{}) << testhost::toString(host.counts());
    }
}

// A host with class Layer, two layers and the module linked; reduce() makes a known
// reduction as a script call and checks the pixels.
struct LinkedHost {
    Host host;
    testhost::Class* layerClass = host.defineLayerClass();
    testhost::LayerObject* src = nullptr;
    testhost::LayerObject* dst = nullptr;
    const known_reductions::KnownReduction& row = known_reductions::knownReduction("4x4 greys into 2x2");

    LinkedHost() {
        src = host.newLayer(row.srcWidth, row.srcHeight);
        src->setPixels(known_reductions::sourcePicture(row));
        dst = host.newLayer(row.dstWidth, row.dstHeight);
    }

    HostResult reduce() {
        dst->fill(known_reductions::kUntouched);
        const HostResult result = host.callMethod(
            dst, u"boxReduce",
            {row.dleft, row.dtop, row.dwidth, row.dheight, src, row.sleft, row.stop, row.swidth, row.sheight});
        if (result == kHostOk) {
            EXPECT_EQ(dst->pixels(), row.expected);
        }
        return result;
    }
};

// Each load of the module starts with empty slots: the new host is asked for every
// function again, and no address the last host gave out is called.
TEST(ModuleLoad, ReloadedModuleStartsAfreshAndAsksForItsFunctionsAgain) {
    std::vector<std::string> firstLookups;
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load == 0 ? "first load" : "second load");
        LinkedHost linked;
        Module module(BOXREDUCE_MODULE_PATH);
        EXPECT_EQ(module.link(linked.host.exporter()), 0);
        EXPECT_EQ(linked.reduce(), kHostOk);
        EXPECT_EQ(module.unlink(), 0);
        EXPECT_EQ(linked.host.callsNotLookedUp(), std::vector<std::string>{});
        if (load == 0) {
            firstLookups = linked.host.lookups();
            EXPECT_EQ(linked.host.lookupCount("tTVReal tTJSVariant::AsReal() const"), 1);
        } else {
            EXPECT_EQ(linked.host.lookups(), firstLookups);
        }
        EXPECT_TRUE(linked.host.misuses().empty()) << linked.host.misuses().front();
    }
}

// The module passes null as every hint and takes any code that is not negative for
// success, whatever the host answers with.
TEST(ModuleLoad, EveryObjectCallHasANullHintAndAnyNonNegativeResultIsSuccess) {
    for (const HostResult success : {HostResult{0}, HostResult{1}, HostResult{0x7fffffff}}) {
        SCOPED_TRACE(success);
        LinkedHost linked;
        linked.host.setSuccessCode(success);
        Module module(BOXREDUCE_MODULE_PATH);
        EXPECT_EQ(module.link(linked.host.exporter()), 0);
        EXPECT_TRUE(linked.layerClass->hasOwnMember(u"boxReduce"));
        EXPECT_EQ(linked.reduce(), kHostOk);
        EXPECT_EQ(module.unlink(), 0);
        EXPECT_FALSE(linked.layerClass->hasOwnMember(u"boxReduce"));
        EXPECT_TRUE(linked.host.misuses().empty()) << linked.host.misuses().front();
        linked.host.teardown();
        EXPECT_EQ(linked.host.counts(), testhost::Counts{}) << testhost::toString(linked.host.counts());
    }
}

// A function the host does not know is reported through the fallback, asked for again
// on each failure with one and the same constant array of the module: never an array
// of the moment, which the host may keep.
TEST(ModuleLoad, TheFallbackIsAskedForWithOneConstantArrayOfTheModule) {
    LinkedHost linked;
    Module module(BOXREDUCE_MODULE_PATH);
    EXPECT_EQ(module.link(linked.host.exporter()), 0);
    linked.host.forget("tTVReal tTJSVariant::AsReal() const");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            linked.reduce();
            ADD_FAILURE() << "a call without AsReal did not raise";
        } catch (const testhost::ScriptError& error) {
            EXPECT_EQ(error.kind, testhost::ScriptError::Kind::unboundFunction);
        }
    }
    const std::vector<const char* const*>& arrays = linked.host.fallbackNameArrays();
    ASSERT_EQ(arrays.size(), 2u);
    EXPECT_EQ(arrays[0], arrays[1]);
    EXPECT_TRUE(module.contains(arrays[0])) << "the array lies outside the module's image";
    EXPECT_STREQ(arrays[0][0], testhost::kFallbackText);
    EXPECT_EQ(module.unlink(), 0);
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
