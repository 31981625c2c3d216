// link_test.cpp - linking and unlinking the module: the size property objects and Layer.boxReduce.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/layer_method/module_fixture.h"

namespace layer_method_test {
namespace {

using LinkTest = ModuleTest;

// Returns the index of the first matching entry, or -1. Tests use >= 0 for presence and compare
// two positions for order.
std::ptrdiff_t position(const std::vector<std::string>& log, const std::string& entry) {
    const auto it = std::find(log.begin(), log.end(), entry);
    return it == log.end() ? -1 : it - log.begin();
}

// Linking takes one extra reference to each size property, the call works while linked, and
// unlinking gives every reference back.
TEST_F(LinkTest, ALinkACallAndAnUnlinkLeaveEveryCountAtZero) {
    LayerObject* src = filledLayer(8, 8, grey(10), "src");
    LayerObject* dst = filledLayer(4, 4, kUntouched, "dst");
    // Looked up before link(), while only the class holds them, so the counts below show exactly
    // what the module adds.
    Object* widthProperty = memberObject(layerClass, u"imageWidth");
    Object* heightProperty = memberObject(layerClass, u"imageHeight");

    link();
    // The expected opening of the link log. The global object is released before the two
    // temporaries are destroyed, and both property objects are taken with AsObject, whose
    // references show as the refCount of 2 checked below.
    const std::vector<std::string> fetch = {
        "TVPGetScriptDispatch",
        "tTJSVariant()",
        "GetMember global.Layer",
        "AsObjectNoAddRef",
        "Release global",  // before either value goes
        "tTJSVariant()",
        "GetMember Layer.imageWidth flags=0x800",
        "AsObject",
        "Clear",
        "GetMember Layer.imageHeight flags=0x800",
        "AsObject",
        "~tTJSVariant",
        "~tTJSVariant",
    };
    const std::vector<std::string> linkLog = host.log();
    // Strictly greater, so the prefix slice stays in range and the method's SetMember can follow
    // it.
    ASSERT_GT(linkLog.size(), fetch.size());
    EXPECT_EQ(std::vector<std::string>(linkLog.begin(), linkLog.begin() + static_cast<std::ptrdiff_t>(fetch.size())),
              fetch);
    // The method is added only after both property objects are held.
    EXPECT_GT(position(linkLog, "SetMember Layer.boxReduce flags=0x200"), static_cast<std::ptrdiff_t>(fetch.size()));
    EXPECT_TRUE(layerClass->hasOwnMember(u"boxReduce"));
    EXPECT_EQ(widthProperty->refCount(), 2u);  // the class's and the module's
    EXPECT_EQ(heightProperty->refCount(), 2u);

    // Uses the Arguments overload, which places the source object fifth among the nine script
    // arguments.
    EXPECT_EQ(boxReduce(dst, {0.0, 0.0, 4.0, 4.0, 0, 0, 8, 8}, src), kHostOk);
    expectPixels(dst, std::vector<std::uint32_t>(16, grey(10)));

    host.clearLog();
    unlink();
    // The method goes first; the property objects it reads are released last.
    const std::vector<std::string>& unlinkLog = host.log();
    ASSERT_GE(unlinkLog.size(), 3u);
    EXPECT_GE(position(unlinkLog, "RemoveMember Layer.boxReduce"), 0);
    // The last two entries must be the two releases, so the property objects outlive the method's
    // removal.
    EXPECT_EQ(std::vector<std::string>(unlinkLog.end() - 2, unlinkLog.end()),
              (std::vector<std::string>{"Release Layer.imageWidth", "Release Layer.imageHeight"}));
    EXPECT_FALSE(layerClass->hasOwnMember(u"boxReduce"));
    EXPECT_EQ(widthProperty->refCount(), 1u);
    EXPECT_EQ(heightProperty->refCount(), 1u);
    expectBalanced();
}

// No global object, or no class object under Layer: the link and the unlink pass
// quietly, and nothing is added.
TEST(LinkWithoutLayerTest, PassesQuietlyAndAddsNothing) {
    const struct {
        const char* name;
        std::function<void(Session&)> prepare;
        std::vector<std::string> fetch;
    } cases[] = {
        {"no global object", [](Session& s) { s.host.setGlobalAvailable(false); }, {"TVPGetScriptDispatch"}},
        {"no member Layer",
         [](Session& s) { s.host.global()->removeOwnMember(u"Layer"); },
         {"TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Layer", "Release global", "~tTJSVariant"}},
        {"Layer holds no object",
         [](Session& s) { s.host.global()->setMember(u"Layer", Value()); },
         {"TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Layer", "AsObjectNoAddRef", "Release global",
          "~tTJSVariant"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        c.prepare(s);
        s.link();
        const std::vector<std::string>& log = s.host.log();
        ASSERT_GE(log.size(), c.fetch.size());
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(c.fetch.size())),
                  c.fetch);
        EXPECT_FALSE(s.layerClass->hasOwnMember(u"boxReduce"));
        // The property was never taken, so only the class holds it.
        EXPECT_EQ(s.memberObject(s.layerClass, u"imageWidth")->refCount(), 1u);
        // An unlink after such a quiet link must still return 0 and balance.
        s.unlink();
        s.expectBalanced();
    }
}

// Without both size property objects the link stops with the module's message
// before the method is added; what it did get is held until the unlink.
TEST(LinkWithoutSizePropertyTest, RaisesAndHoldsWhatItGot) {
    // heightHoldsNothing replaces imageHeight with a void value, so that member exists but holds
    // no object.
    const struct {
        const char* name;
        std::vector<std::u16string> removed;
        bool heightHoldsNothing;
    } cases[] = {
        {"imageHeight missing", {u"imageHeight"}, false},
        {"imageWidth missing", {u"imageWidth"}, false},
        {"both missing", {u"imageWidth", u"imageHeight"}, false},
        {"imageHeight holds no object", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        for (const std::u16string& name : c.removed) s.layerClass->removeOwnMember(name);
        if (c.heightHoldsNothing) s.layerClass->setMember(u"imageHeight", Value());
        // Null for a removed or void member, which is why every refCount check below is guarded.
        Object* widthProperty = s.memberObject(s.layerClass, u"imageWidth");
        Object* heightProperty = s.memberObject(s.layerClass, u"imageHeight");

        try {
            // Session::link marks the session linked before calling the module, so after the raise
            // the unlink below, or the Session destructor, still releases what the link took.
            s.link();
            ADD_FAILURE() << "the link went through";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.kind, ScriptError::Kind::message);
            EXPECT_EQ(e.message, "invoking of Layer.image{Width/Height} failed.");
        }
        EXPECT_FALSE(s.layerClass->hasOwnMember(u"boxReduce"));
        EXPECT_EQ(s.host.counts().values, 0) << "both values are destroyed as the message passes";
        if (widthProperty != nullptr) {
            // A property present when the link raised stays held by the module until the unlink.
            EXPECT_EQ(widthProperty->refCount(), 2u);
        }
        if (heightProperty != nullptr) {
            EXPECT_EQ(heightProperty->refCount(), 2u);
        }

        // Releases what the failed link took, bringing each held property back to the class's
        // single reference.
        s.unlink();
        if (widthProperty != nullptr) {
            EXPECT_EQ(widthProperty->refCount(), 1u);
        }
        if (heightProperty != nullptr) {
            EXPECT_EQ(heightProperty->refCount(), 1u);
        }
        s.expectBalanced();
    }
}

// The unlink still tries to remove the method, as the log shows, and must stay balanced when the
// member is already gone.
TEST_F(LinkTest, AScriptThatDeletedTheMethodDoesNotUpsetTheUnlink) {
    link();
    layerClass->removeOwnMember(u"boxReduce");
    host.clearLog();
    unlink();
    EXPECT_GE(position(host.log(), "RemoveMember Layer.boxReduce"), 0);
    expectBalanced();
}

TEST_F(LinkTest, LinkUnlinkAndLinkAgain) {
    LayerObject* src = filledLayer(8, 8, grey(30), "src");
    LayerObject* dst = filledLayer(4, 4, kUntouched, "dst");
    link();
    EXPECT_EQ(boxReduce(dst, {0.0, 0.0, 4.0, 4.0, 0, 0, 8, 8}, src), kHostOk);
    unlink();
    // After the unlink the class no longer has the method, so the host reports the member as not
    // found.
    EXPECT_EQ(boxReduce(dst, {0.0, 0.0, 4.0, 4.0, 0, 0, 8, 8}, src), testhost::kMemberNotFound);

    const int lookupsBefore = host.lookupCount();
    host.clearLog();
    // Refilling with a different grey makes the second result distinguishable from the first
    // reduction's.
    src->fill(grey(60));
    link();
    // The property objects are fetched again; the host functions are not looked up again.
    EXPECT_EQ(host.lookupCount(), lookupsBefore);
    EXPECT_GE(position(host.log(), "GetMember Layer.imageWidth flags=0x800"), 0);
    EXPECT_EQ(memberObject(layerClass, u"imageWidth")->refCount(), 2u);
    EXPECT_EQ(boxReduce(dst, {0.0, 0.0, 4.0, 4.0, 0, 0, 8, 8}, src), kHostOk);
    expectPixels(dst, std::vector<std::uint32_t>(16, grey(60)));
    expectBalanced();
}

// A second link without an unlink replaces the held property objects and releases
// the ones it held, so one unlink still balances everything.
TEST_F(LinkTest, LinkingTwiceWithoutAnUnlinkLosesNoReference) {
    // The second link takes new references and releases the old ones, so each count stays at 2
    // instead of 3.
    link();
    link();
    EXPECT_EQ(memberObject(layerClass, u"imageWidth")->refCount(), 2u);
    EXPECT_EQ(memberObject(layerClass, u"imageHeight")->refCount(), 2u);
    expectBalanced();
}

// After the unlink the property objects are gone; a method object a script kept
// must refuse rather than read a released object.
TEST_F(LinkTest, AMethodKeptPastTheUnlinkRefusesEveryCall) {
    LayerObject* src = filledLayer(8, 8, grey(30), "src");
    LayerObject* dst = filledLayer(4, 4, kUntouched, "dst");
    link();
    // Storing the method object on dst keeps it reachable after the unlink removes it from the
    // class, so the call below reaches the module.
    dst->setMember(u"boxReduce", Value(memberObject(layerClass, u"boxReduce")));
    unlink();

    host.clearLog();
    EXPECT_EQ(boxReduce(dst, {0.0, 0.0, 4.0, 4.0, 0, 0, 8, 8}, src), kHostArgumentsRefused);
    // Refused before any layer member is read or tested, since no property objects are held.
    EXPECT_FALSE(logHasPrefix(host.log(), "GetMember"));
    EXPECT_FALSE(logHasPrefix(host.log(), "InstanceOf"));
    expectPixels(dst, std::vector<std::uint32_t>(16, kUntouched));
    EXPECT_FALSE(dst->writable());

    // Linked again, the kept method works again.
    link();
    EXPECT_EQ(boxReduce(dst, {0.0, 0.0, 4.0, 4.0, 0, 0, 8, 8}, src), kHostOk);
    expectPixels(dst, std::vector<std::uint32_t>(16, grey(30)));
    expectBalanced();
}

}  // namespace
}  // namespace layer_method_test
