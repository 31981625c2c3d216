// host_import_test.cpp - host functions are looked up once, by their exact texts, on
// first use; the guards that own host values; how the process ends when nothing else can.
//
// The cache slots live as long as the process, so every scenario runs in a child
// process whose slots are all still empty; this file's parent process never calls a
// host function itself.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/host_import.h"
#include "host/ncb_guards.h"
#include "host/process_end.h"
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
const std::string& kDestroyVariantText = kExpectedTexts[2];
const std::string& kAsIntegerText = kExpectedTexts[6];
const std::string& kAsRealText = kExpectedTexts[7];
const std::string& kDestroyStringText = kExpectedTexts[9];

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
                else
                    variantAsReal(value.get());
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

// --- Guards ----------------------------------------------------------------------------

// A host without the destroy function of a guard: the unbound-function error leaves
// the guard's constructor before anything is made, instead of its destructor, which
// would end the process.
TEST(HostImport, GuardWithoutItsDestroyFunctionRaisesFromItsConstructorAndMakesNothing) {
    const struct {
        const char* guard;
        const std::string& missingText;
        std::function<void(Host&)> make;
    } cases[] = {
        {"empty value", kDestroyVariantText, [](Host&) { ncbLocalVariant value; }},
        {"value holding an object", kDestroyVariantText, [](Host& host) { ncbLocalVariant value(host.global()); }},
        {"string", kDestroyStringText, [](Host&) { ncbLocalString text(u"Thing"); }},
    };
    for (const auto& guardCase : cases) {
        SCOPED_TRACE(guardCase.guard);
        inFreshProcess([&guardCase] {
            Host host;
            hostExporter = host.exporter();
            const testhost::Counts before = host.counts();
            host.forget(guardCase.missingText);
            for (int attempt = 1; attempt <= 2; ++attempt) {
                try {
                    guardCase.make(host);
                    ADD_FAILURE() << "the guard was made without its destroy function";
                } catch (const ScriptError& error) {
                    EXPECT_EQ(error.kind, ScriptError::Kind::unboundFunction);
                    EXPECT_EQ(error.message, guardCase.missingText);
                }
            }
            EXPECT_EQ(host.log(), repeated({"TVPThrowPluginUnboundFunctionError " + guardCase.missingText}, 2))
                << "nothing is constructed before the destroy function is known";
            EXPECT_EQ(host.counts(), before) << testhost::toString(host.counts());
            EXPECT_EQ(ncbNewestGuard(), nullptr);

            // Once the host knows it, the guard works and the lookup stays done.
            host.rememberAll();
            host.clearLog();
            guardCase.make(host);
            EXPECT_EQ(host.lookupCount(guardCase.missingText), 3);
            EXPECT_EQ(host.counts(), before) << testhost::toString(host.counts());
            EXPECT_TRUE(host.misuses().empty());
        });
    }
}

// An exception that unwinds with the module's own tables runs every guard's
// destructor exactly once, and the chain of live guards is empty again.
TEST(HostImport, ExceptionUnwindingThroughGuardsDestroysEachOnceAndEmptiesTheChain) {
    inFreshProcess([] {
        Host host;
        hostExporter = host.exporter();
        testhost::Object* thing = host.newObject("thing");
        const testhost::Counts before = host.counts();
        host.raiseAtCall(4);
        try {
            ncbObjectRef reference(TVPGetScriptDispatch());  // call 1
            ncbLocalVariant holder(thing);                   // call 2
            ncbLocalString text(u"Thing");                   // call 3
            ncbLocalVariant empty;                           // call 4 raises
            ADD_FAILURE() << "no exception";
        } catch (const ScriptError& error) {
            EXPECT_EQ(error.kind, ScriptError::Kind::injected);
        }
        EXPECT_EQ(host.counts(), before) << testhost::toString(host.counts());
        EXPECT_TRUE(host.misuses().empty()) << host.misuses().front();
        EXPECT_EQ(ncbNewestGuard(), nullptr);
    });
}

// A structured exception skips the guards' destructors: what the entry frame's
// handler then does, releasing every guard above its mark, newest first, is done
// here on guards whose destructors will never run.
TEST(HostImport, ReleasingGuardsAboveAMarkReleasesEachNewestFirstAndOnlyThose) {
    inFreshProcess([] {
        Host host;
        hostExporter = host.exporter();
        testhost::Object* thing = host.newObject("thing");
        const testhost::Counts before = host.counts();
        {
            ncbLocalVariant outside;  // made before the entry: not the entry's to release
            ncbUnwindLink* const mark = ncbNewestGuard();
            ASSERT_NE(mark, nullptr);

            // Storage whose objects are never destroyed, as a skipped frame's.
            alignas(ncbLocalVariant) unsigned char holderStorage[sizeof(ncbLocalVariant)];
            alignas(ncbLocalString) unsigned char textStorage[sizeof(ncbLocalString)];
            alignas(ncbObjectRef) unsigned char referenceStorage[sizeof(ncbObjectRef)];
            alignas(ncbObjectRef) unsigned char movedFromStorage[sizeof(ncbObjectRef)];
            new (holderStorage) ncbLocalVariant(thing);
            // A guard that leaves from the middle of the chain while newer ones live.
            auto early = std::make_unique<ncbObjectRef>(TVPGetScriptDispatch());
            new (textStorage) ncbLocalString(u"Thing");
            auto* moved = new (movedFromStorage) ncbObjectRef(TVPGetScriptDispatch());
            new (referenceStorage) ncbObjectRef(std::move(*moved));  // the moved-from one holds nothing
            early.reset();
            host.clearLog();

            ncbReleaseGuardsAbove(mark);
            EXPECT_EQ(host.log(), (std::vector<std::string>{"Release global", "~tTJSString", "~tTJSVariant"}));
            EXPECT_EQ(ncbNewestGuard(), mark);
        }
        EXPECT_EQ(ncbNewestGuard(), nullptr);
        EXPECT_EQ(host.counts(), before) << testhost::toString(host.counts());
        EXPECT_TRUE(host.misuses().empty());
    });
}

// --- Ending the process --------------------------------------------------------------

// The exact way the process ends: SIGABRT with its default action, or on Windows
// TerminateProcess with the module's exit code, never the C runtime's abort. Each
// scenario's process first installs a SIGABRT handler that exits with 3 (abort's
// own exit code on Windows): a handler that ran would show.
#if defined(_WIN32)
const auto kEndedAtOnce = ::testing::ExitedWithCode(static_cast<int>(kProcessEndExitCode));
#else
const auto kEndedAtOnce = ::testing::KilledBySignal(SIGABRT);
#endif

extern "C" void exitOnAbortSignal(int) { std::_Exit(3); }

TEST(HostImportDeathTest, EndsTheProcessAtOnceWhenTheHostCannotBeToldOrItsRaiseReturns) {
    const struct {
        const char* when;
        std::function<void()> scenario;
    } cases[] = {
        {"neither the function nor the fallback is known",
         [] {
             Host host;
             hostExporter = host.exporter();
             host.forget(kAsRealText);
             host.forgetFallback();
             Value value(1.0);
             variantAsReal(value.get());
         }},
        {"the unbound-function error returns",
         [] {
             Host host;
             hostExporter = host.exporter();
             host.forget(kAsRealText);
             host.setUnboundErrorReturns(true);
             Value value(1.0);
             variantAsReal(value.get());
         }},
        {"no exporter is stored",
         [] {
             hostExporter = nullptr;
             TVPGetScriptDispatch();
         }},
    };
    for (const auto& deathCase : cases) {
        SCOPED_TRACE(deathCase.when);
        EXPECT_EXIT(
            {
                std::signal(SIGABRT, exitOnAbortSignal);
                deathCase.scenario();
                std::exit(0);
            },
            kEndedAtOnce, "");
    }
}

}  // namespace
