// class_method_registrant_test.cpp - class lookup by name; adding and removing a native method.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/class_method_registrant.h"
#include "host/host_import.h"
#include "testhost/testhost.h"

namespace {

using testhost::Host;
using testhost::ScriptError;
using testhost::Value;
using Log = std::vector<std::string>;

// registrantLists is saved before each test and restored after it. Registrants built in a test put
// themselves on those lists, and restoring them keeps later tests from seeing them. hostExporter
// is pointed at this Host, so the module's host calls reach it.
class ClassMethodRegistrant : public ::testing::Test {
protected:
    void SetUp() override {
        std::copy(std::begin(registrantLists), std::end(registrantLists), saved);
        hostExporter = host.exporter();
        layerClass = host.defineClass(u"Layer");
        layer = host.newInstance(layerClass, "layer");
    }
    void TearDown() override {
        // Any recorded misuse fails the test. The streamed message is only evaluated when the
        // check fails, so front() is never reached on an empty list.
        EXPECT_TRUE(host.misuses().empty()) << host.misuses().front();
        std::copy(std::begin(saved), std::end(saved), registrantLists);
    }

    Host host;
    testhost::Class* layerClass = nullptr;
    testhost::Object* layer = nullptr;
    ncbAutoRegister* saved[kRegistrantPhaseCount] = {};
};

// --- FindClassObject ----------------------------------------------------------------

const Log kPlainLookup = {"TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Layer", "AsObject",
                          "Release global",       "~tTJSVariant"};

TEST_F(ClassMethodRegistrant, FindClassObjectReadsAPlainNameFromTheGlobalObject) {
    const testhost::Counts before = host.counts();
    iTJSDispatch2* found = FindClassObject(u"Layer");
    EXPECT_EQ(found, layerClass);
    EXPECT_EQ(host.log(), kPlainLookup);
    // The count of 4 listed in the message includes the caller's reference from FindClassObject.
    // Releasing it returns the counts to what they were before the lookup.
    EXPECT_EQ(layerClass->refCount(), 4u) << "the test's, the global object's, the instance's and the caller's";
    found->Release();
    EXPECT_EQ(host.counts(), before);
}

// The table covers plain names, dotted names, missing members and members without an object. Each
// case also checks the exact host calls made and that the counts return to what they were before
// the case.
TEST_F(ClassMethodRegistrant, FindClassObjectNameRules) {
    // A name whose only full stop is its last character is a member under the whole name;
    // any character after the first full stop, even a second one, makes an expression.
    testhost::Object* space = host.newObject("ns");
    // The class is defined inside "ns" to give the dotted expression a target. A second class is
    // named with a trailing full stop. "Empty" holds a void value, which reads as a member that
    // exists but has no object.
    host.global()->setMember(u"ns", Value(space));
    testhost::Class* inner = host.defineClassIn(space, u"Layer");
    testhost::Class* trailing = host.defineClass(u"Layer.");
    host.global()->setMember(u"Empty", Value());

    struct Case {
        const char* what;
        const char16_t* name;
        testhost::Object* expected;
        Log log;
    };
    const Case cases[] = {
        {"trailing full stop is plain",
         u"Layer.",
         trailing,
         {"TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Layer.", "AsObject", "Release global",
          "~tTJSVariant"}},
        {"a lone full stop is plain",
         u".",
         nullptr,
         {"TVPGetScriptDispatch", "tTJSVariant()", "GetMember global..", "AsObject", "Release global",
          "~tTJSVariant"}},
        {"dotted name is an expression",
         u"ns.Layer",
         inner,
         {"TVPGetScriptDispatch", "tTJSVariant()", "tTJSString(ns.Layer)", "TVPExecuteExpression ns.Layer",
          "~tTJSString", "AsObject", "Release global", "~tTJSVariant"}},
        {"leading full stop is an expression", u".x", nullptr, {}},
        {"missing member gives null",
         u"Nothing",
         nullptr,
         {"TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Nothing", "AsObject", "Release global",
          "~tTJSVariant"}},
        {"member without an object gives null",
         u"Empty",
         nullptr,
         {"TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Empty", "AsObject", "Release global",
          "~tTJSVariant"}},
    };
    // Clearing the log and taking the counts per case means each case must balance its own
    // strings, values and references.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.clearLog();
        const testhost::Counts before = host.counts();
        // An empty expected log marks the throwing case. On that path the variant is destroyed
        // before the global object is released, which is the reverse of the order on the success
        // paths.
        if (c.log.empty()) {
            // The host cannot evaluate it: its error passes, the value and the string are destroyed.
            EXPECT_THROW(FindClassObject(c.name), ScriptError);
            EXPECT_EQ(host.log(), (Log{"TVPGetScriptDispatch", "tTJSVariant()", "tTJSString(.x)",
                                       "TVPExecuteExpression .x", "~tTJSString", "~tTJSVariant", "Release global"}));
        } else {
            iTJSDispatch2* found = FindClassObject(c.name);
            EXPECT_EQ(found, c.expected);
            EXPECT_EQ(host.log(), c.log);
            if (found != nullptr) found->Release();
        }
        EXPECT_EQ(host.counts(), before);
    }
}

// Without a global object, both the plain and the dotted name return null after the dispatch
// lookup alone, and no value is constructed.
TEST_F(ClassMethodRegistrant, FindClassObjectWithoutGlobalObjectDoesNothingElse) {
    host.setGlobalAvailable(false);
    EXPECT_EQ(FindClassObject(u"Layer"), nullptr);
    EXPECT_EQ(FindClassObject(u"ns.Layer"), nullptr);
    EXPECT_EQ(host.log(), (Log{"TVPGetScriptDispatch", "TVPGetScriptDispatch"}));
    EXPECT_EQ(host.counts().values, 0);
}

// --- Register and Unregister ----------------------------------------------------------

std::vector<std::string> calls;

// Records the argument count, each argument converted to an integer, the label of the this-object,
// and whether a result slot was passed. The return of 7 lets the test check that the callback's
// result reaches the script's caller.
HostResult HOST_CDECL recordingCallback(tTJSVariant* result, std::int32_t argCount, tTJSVariant** args,
                                        iTJSDispatch2* thisObject) {
    std::string seen = "argCount " + std::to_string(argCount);
    for (std::int32_t i = 0; i < argCount; ++i) seen += " " + std::to_string(variantAsInteger(args[i]));
    seen += " this " + testhost::Host::current().labelFor(thisObject);
    seen += result != nullptr ? " with result" : " without result";
    calls.push_back(seen);
    return 7;
}

// Supplies the class name, method name and callback that the registrant template reads.
struct TestTag {
    static const tjs_char* className() { return u"Layer"; }
    static const tjs_char* methodName() { return u"shrink"; }
    static tTJSNativeClassMethodCallback callback() { return &recordingCallback; }
};

// The method object's own reference is released as soon as the variant holds one. The variant is
// destroyed after SetMember, which leaves the class as the method's only holder. The class found
// by the lookup is released last.
const Log kRegister = {"TVPGetScriptDispatch",
                       "tTJSVariant()",
                       "GetMember global.Layer",
                       "AsObject",
                       "Release global",
                       "~tTJSVariant",
                       "TJSCreateNativeClassMethod",
                       "tTJSVariant(method)",
                       "Release method",
                       "SetMember Layer.shrink flags=0x200",
                       "~tTJSVariant",
                       "Release Layer"};
// Unregister repeats the class lookup and removes the member directly, without creating a value.
const Log kUnregister = {"TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Layer",    "AsObject",
                         "Release global",       "~tTJSVariant",  "RemoveMember Layer.shrink", "Release Layer"};

TEST_F(ClassMethodRegistrant, RegisterAddsACallableMethodAndUnregisterRemovesIt) {
    // Constructing with phase 1 links the registrant at the head of registrantLists[1].
    ncbNativeFunctionAutoRegisterTempl<TestTag> registrant(1);
    EXPECT_EQ(registrantLists[1], &registrant);
    EXPECT_TRUE(host.log().empty()) << "constructing a registrant calls no host function";
    const testhost::Counts before = host.counts();

    registrant.Register();
    EXPECT_EQ(host.log(), kRegister);
    ASSERT_TRUE(layerClass->hasOwnMember(u"shrink"));
    EXPECT_EQ(host.counts().values, 0);
    // Register leaves exactly one new object and one new reference behind, both belonging to the
    // method held by the class.
    EXPECT_EQ(host.counts().objects, before.objects + 1) << "the method object, held by the class alone";
    EXPECT_EQ(host.counts().references, before.references + 1);

    // A script calls it on an instance: the callback sees the arguments and the instance.
    calls.clear();
    {
        Value result;
        // The first call passes a result slot and the second does not; each returns the callback's
        // 7.
        EXPECT_EQ(host.callMethod(layer, u"shrink", {1, 2, 3}, &result), 7);
        EXPECT_EQ(host.callMethod(layer, u"shrink", {}), 7);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"argCount 3 1 2 3 this layer with result",
                                               "argCount 0 this layer without result"}));

    host.clearLog();
    registrant.Unregister();
    EXPECT_EQ(host.log(), kUnregister);
    EXPECT_FALSE(layerClass->hasOwnMember(u"shrink"));
    EXPECT_EQ(host.counts(), before);

    // Already removed (a script deleted it): the refusal goes unnoticed.
    host.clearLog();
    // RemoveMember fails here because the member is gone, yet nothing throws and the logged calls
    // are the same as the first time.
    registrant.Unregister();
    EXPECT_EQ(host.log(), kUnregister);
    EXPECT_EQ(host.counts(), before);
}

// With Layer removed from the global object, Register and Unregister each stop after the lookup.
// No method is created and no RemoveMember is attempted, which is why the expected log is the
// lookup twice.
TEST_F(ClassMethodRegistrant, WithoutClassNothingIsCreatedOrRemoved) {
    ncbNativeFunctionAutoRegisterTempl<TestTag> registrant(1);
    host.global()->removeOwnMember(u"Layer");
    host.clearLog();
    const testhost::Counts before = host.counts();
    registrant.Register();
    registrant.Unregister();
    const Log lookup = {"TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Layer", "AsObject",
                        "Release global",       "~tTJSVariant"};
    Log expected = lookup;
    expected.insert(expected.end(), lookup.begin(), lookup.end());
    EXPECT_EQ(host.log(), expected);
    EXPECT_EQ(host.counts(), before);
}

TEST_F(ClassMethodRegistrant, WithoutMethodObjectTheClassIsStillReleased) {
    ncbNativeFunctionAutoRegisterTempl<TestTag> registrant(1);
    // When TJSCreateNativeClassMethod produces no method, Register stops there but still releases
    // the class it looked up.
    host.setNativeMethodsAvailable(false);
    const testhost::Counts before = host.counts();
    registrant.Register();
    EXPECT_EQ(host.log(), (Log{"TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Layer", "AsObject",
                               "Release global", "~tTJSVariant", "TJSCreateNativeClassMethod", "Release Layer"}));
    EXPECT_FALSE(layerClass->hasOwnMember(u"shrink"));
    EXPECT_EQ(host.counts(), before);
}

// A host exception at any single host call of Register or Unregister passes out,
// and everything the module held on its way is destroyed or released.
TEST_F(ClassMethodRegistrant, HostExceptionAtEveryCallLeavesNothingBehind) {
    ncbNativeFunctionAutoRegisterTempl<TestTag> registrant(1);
    // The dotted registrant reaches the same class through the expression "ns.Layer", so both
    // lookup paths are exercised under fault injection.
    for (const bool dotted : {false, true}) {
        struct DottedTag : TestTag {
            static const tjs_char* className() { return u"ns.Layer"; }
        };
        ncbNativeFunctionAutoRegisterTempl<DottedTag> dottedRegistrant(1);
        ncbAutoRegister& subject = dotted ? static_cast<ncbAutoRegister&>(dottedRegistrant) : registrant;
        if (dotted) {
            testhost::Object* space = host.newObject("ns");
            host.global()->setMember(u"ns", Value(space));
            space->setMember(u"Layer", Value(layerClass));
        }
        for (const bool unregister : {false, true}) {
            SCOPED_TRACE(std::string(dotted ? "dotted " : "plain ") + (unregister ? "Unregister" : "Register"));
            // For the Unregister pass the method is registered first, so Unregister has a member
            // to remove.
            if (unregister) subject.Register();
            const testhost::Counts before = host.counts();
            // Call 0 raises nothing. This clean run only counts the faultable host calls, and the
            // next line undoes its effect.
            host.raiseAtCall(0);
            unregister ? subject.Unregister() : subject.Register();
            const long callCount = host.faultableCalls();
            unregister ? subject.Register() : subject.Unregister();  // back to where it was
            ASSERT_EQ(host.counts(), before);
            // Each run raises at exactly one call number n, from 1 up to the number counted in the
            // clean run.
            for (long n = 1; n <= callCount; ++n) {
                SCOPED_TRACE("raising at call " + std::to_string(n));
                host.raiseAtCall(n);
                try {
                    unregister ? subject.Unregister() : subject.Register();
                    ADD_FAILURE() << "no exception";
                } catch (const ScriptError& error) {
                    EXPECT_EQ(error.kind, ScriptError::Kind::injected);
                }
                host.raiseAtCall(0);
                // Whatever call failed, no value or string may be left constructed.
                EXPECT_EQ(host.counts().values, 0);
                EXPECT_EQ(host.counts().strings, 0);
                // Put the class back as it was before the attempt, then compare everything.
                if (unregister) {
                    // A failed Unregister may already have removed the member, and a failed
                    // Register may already have added it. Either way the class is put back to its
                    // state before the attempt.
                    if (!layerClass->hasOwnMember(u"shrink")) subject.Register();
                } else {
                    layerClass->removeOwnMember(u"shrink");
                }
                EXPECT_EQ(host.counts(), before) << testhost::toString(host.counts());
            }
            // Ends each Unregister pass with the method removed, so the next pass starts from a
            // class without it.
            if (unregister) subject.Unregister();
        }
    }
}

}  // namespace
