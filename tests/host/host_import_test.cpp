// host_import_test.cpp - host functions are looked up once, by their exact texts, on first use.
//
// The cache slots live as long as the process, so every scenario runs in a forked
// child whose slots are all still empty; this file's parent process never calls a
// host function itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_import.h"
#include "host/ncb_guards.h"
#include "host/registrants.h"
#include "testhost/testhost.h"

namespace {

using testhost::Host;
using testhost::ScriptError;
using testhost::Value;

// The texts as the host knows them, typed here from the host's contract.
const std::vector<std::string> kExpectedTexts = {
    "tTJSVariant::tTJSVariant()",
    "tTJSVariant::tTJSVariant(iTJSDispatch2 *)",
    "tTJSVariant::~ tTJSVariant()",
    "void tTJSVariant::Clear()",
    "iTJSDispatch2 * tTJSVariant::AsObject() const",
    "iTJSDispatch2 * tTJSVariant::AsObjectNoAddRef() const",
    "tTVInteger tTJSVariant::AsInteger() const",
    "tTVReal tTJSVariant::AsReal() const",
    "tTJSString::tTJSString(const tjs_char *)",
    "tTJSString::~ tTJSString()",
    "tTJSNativeClassMethod * ::TJSCreateNativeClassMethod(tTJSNativeClassMethodCallback)",
    "iTJSDispatch2 * ::TVPGetScriptDispatch()",
    "void ::TVPExecuteExpression(const ttstr &,tTJSVariant *)",
    "void ::TVPThrowExceptionMessage(const tjs_char *)",
};
const std::string kFallback = "void ::TVPThrowPluginUnboundFunctionError(const char *)";
const std::string& kAsIntegerText = kExpectedTexts[6];
const std::string& kAsRealText = kExpectedTexts[7];

HostResult HOST_CDECL unusedCallback(tTJSVariant*, std::int32_t, tTJSVariant**, iTJSDispatch2*) { return 0; }

// Calls every forwarding function once, in the order of the table.
void callEveryHostFunction(Host& host) {
    tTJSVariant empty;
    constructEmptyVariant(&empty);
    tTJSVariant holder;
    constructObjectVariant(&holder, host.global());
    destroyVariant(&empty);
    tTJSVariant cleared;
    constructEmptyVariant(&cleared);
    clearVariant(&cleared);
    EXPECT_EQ(variantAsObject(&holder), host.global());
    host.global()->Release();
    EXPECT_EQ(variantAsObjectNoAddRef(&holder), host.global());
    EXPECT_EQ(variantAsInteger(&cleared), 0);
    EXPECT_EQ(variantAsReal(&cleared), 0.0);
    destroyVariant(&holder);
    destroyVariant(&cleared);
    tTJSString text;
    constructString(&text, u"Thing");
    destroyString(&text);
    tTJSNativeClassMethod* method = TJSCreateNativeClassMethod(&unusedCallback);
    ASSERT_NE(method, nullptr);
    method->Release();
    iTJSDispatch2* global = TVPGetScriptDispatch();
    ASSERT_EQ(global, host.global());
    global->Release();
    {
        ncbLocalString expression(u"Thing");
        ncbLocalVariant result;
        TVPExecuteExpression(expression.get(), result.get());
        EXPECT_EQ(variantAsInteger(result.get()), 42);
    }
    try {
        TVPThrowExceptionMessage(u"stop");
        ADD_FAILURE() << "TVPThrowExceptionMessage returned";
    } catch (const ScriptError& error) {
        EXPECT_EQ(error.message, "stop");
    }
}

// Runs scenario in a fresh child process; its failures are printed there and make it exit 1.
template <class Scenario>
void inFreshProcess(Scenario scenario) {
    EXPECT_EXIT(
        {
            scenario();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

std::vector<std::string> repeated(const std::vector<std::string>& texts, int times) {
    std::vector<std::string> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), texts.begin(), texts.end());
    return out;
}

TEST(HostImport, EachFunctionIsLookedUpOnceOnFirstUseAndNeverAgain) {
    inFreshProcess([] {
        Host host;
        host.global()->setMember(u"Thing", Value(42));
        EXPECT_EQ(V2Link(host.exporter()), 0);
        EXPECT_TRUE(host.lookups().empty()) << "nothing is looked up in advance";

        callEveryHostFunction(host);
        EXPECT_EQ(host.lookups(), kExpectedTexts);
        callEveryHostFunction(host);
        EXPECT_EQ(host.lookups(), kExpectedTexts) << "a second round asks for nothing";
        EXPECT_TRUE(host.misuses().empty());
    });
}

TEST(HostImport, UnknownTextRaisesTheUnboundErrorWithThatTextOnEveryCall) {
    inFreshProcess([] {
        Host host;
        hostExporter = host.exporter();
        host.forget(kAsRealText);
        Value value(2.5);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            try {
                variantAsReal(value.get());
                ADD_FAILURE() << "AsReal returned without its function";
            } catch (const ScriptError& error) {
                EXPECT_EQ(error.kind, ScriptError::Kind::unboundFunction);
                EXPECT_EQ(error.message, kAsRealText);
            }
            // The slot stayed empty: each call asks for the text, then for the fallback.
            EXPECT_EQ(host.lookups(), repeated({kAsRealText, kFallback}, attempt));
        }
        EXPECT_EQ(host.log(), repeated({"TVPThrowPluginUnboundFunctionError " + kAsRealText}, 2));

        // Once the host knows it, the function resolves and stays resolved.
        host.rememberAll();
        EXPECT_EQ(variantAsReal(value.get()), 2.5);
        EXPECT_EQ(variantAsReal(value.get()), 2.5);
        EXPECT_EQ(host.lookupCount(kAsRealText), 3);
        EXPECT_EQ(host.lookupCount(kFallback), 2);
    });
}

TEST(HostImport, FallbackIsLookedUpAfreshForEachFailureWithTheSameArray) {
    inFreshProcess([] {
        Host host;
        hostExporter = host.exporter();
        host.forget(kAsIntegerText);
        host.forget(kAsRealText);
        Value value(7);
        const char* const* fallbackNames[2] = {};
        const std::string* failed[2] = {&kAsIntegerText, &kAsRealText};
        for (int i = 0; i < 2; ++i) {
            try {
                if (i == 0) variantAsInteger(value.get());
                else variantAsReal(value.get());
                ADD_FAILURE() << "no unbound error";
            } catch (const ScriptError& error) {
                EXPECT_EQ(error.message, *failed[i]);
            }
            fallbackNames[i] = host.lastLookupNames();
        }
        EXPECT_EQ(host.lookups(), (std::vector<std::string>{kAsIntegerText, kFallback, kAsRealText, kFallback}));
        EXPECT_EQ(fallbackNames[0], fallbackNames[1]) << "the fallback lookup hands over one constant array";
    });
}

TEST(HostImport, RelinkKeepsResolvedAddressesWithoutAskingTheNewExporter) {
    inFreshProcess([] {
        {
            Host first;
            first.global()->setMember(u"Thing", Value(42));
            EXPECT_EQ(V2Link(first.exporter()), 0);
            callEveryHostFunction(first);
            EXPECT_EQ(first.lookupCount(), 14);
            EXPECT_EQ(V2Unlink(), 0);
            EXPECT_EQ(hostExporter, first.exporter()) << "unlinking leaves the exporter";
        }
        Host second;
        second.global()->setMember(u"Thing", Value(42));
        EXPECT_EQ(V2Link(second.exporter()), 0);
        EXPECT_EQ(hostExporter, second.exporter());
        callEveryHostFunction(second);
        EXPECT_EQ(second.lookupCount(), 0);
        EXPECT_EQ(V2Unlink(), 0);
        EXPECT_TRUE(second.misuses().empty());
    });
}

// Each of these ends the process without calling the host again.
TEST(HostImportDeathTest, UnknownTextAndUnknownFallbackEndTheProcess) {
    EXPECT_DEATH(
        {
            Host host;
            hostExporter = host.exporter();
            host.forget(kAsRealText);
            host.forgetFallback();
            Value value(1.0);
            variantAsReal(value.get());
        },
        "");
}

TEST(HostImportDeathTest, UnboundErrorThatReturnsEndsTheProcess) {
    EXPECT_DEATH(
        {
            Host host;
            hostExporter = host.exporter();
            host.forget(kAsRealText);
            host.setUnboundErrorReturns(true);
            Value value(1.0);
            variantAsReal(value.get());
        },
        "");
}

TEST(HostImportDeathTest, HostCallBeforeAnyLinkEndsTheProcess) {
    EXPECT_DEATH(
        {
            hostExporter = nullptr;
            TVPGetScriptDispatch();
        },
        "");
}

}  // namespace
