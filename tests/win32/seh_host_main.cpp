// seh_host_main.cpp - a host that raises its errors as structured exceptions, through the module.
//
// This program plays a host built by a compiler whose C++ exceptions are Windows
// structured exceptions: it raises with RaiseException and the C++ exception code, and
// catches on an SEH frame of its own around each call into the module; on the search
// pass that frame unwinds everything above it with RtlUnwind, then resumes the host
// after the call, as the compiler's catch would. Such an unwind runs none of the
// module's destructors: only the module's entry frames can release what it held.
//
// Every error path that can raise through the module runs, against both builds, the
// shipped DLL included: a conversion error of each argument, a raise at each host call
// of a drawn and of a refused method call, at each host call of a link and of an
// unlink, the module's own message at link, and the unbound-function error of each
// signature text. After each, the error has reached the host, every host count is back
// where it was, and the next link, call and unlink work.
//
// A program of its own, with one thread: under qemu-user every thread shares one
// descriptor table, so restoring a context that reloads %fs (as dispatching a
// structured exception does) would give this thread the thread information block of
// whichever thread started last. GoogleTest starts one per thread it reports from.
#include <cxxabi.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "testhost/testhost.h"
#include "tests/win32/runtime_throw.h"
#include "tests/win32/win32_modules.h"

namespace {

using testhost::Counts;
using testhost::Host;
using testhost::LayerObject;
using testhost::Module;
using testhost::ScriptError;
using testhost::Value;

constexpr DWORD kCppExceptionCode = 0xE06D7363;  // "\xE0msc"
constexpr ULONG_PTR kCppExceptionMagic = 0x19930520;

// --- Checks ------------------------------------------------------------------------

std::vector<std::string> scopes;  // what is being checked, outermost first
long failedChecks = 0;

// Names the checks made while it lives, in failure messages.
class Scope {
public:
    explicit Scope(std::string what) { scopes.push_back(std::move(what)); }
    ~Scope() { scopes.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

bool check(bool holds, const char* what, int line, const std::string& detail = "") {
    if (holds) return true;
    ++failedChecks;
    std::printf("FAILED line %d: %s %s\n", line, what, detail.c_str());
    for (const std::string& scope : scopes) std::printf("    in %s\n", scope.c_str());
    return false;
}

#define CHECK(condition) check((condition), #condition, __LINE__)
#define CHECK_COUNTS(have, expected)                                        \
    check((have) == (expected), "counts " #have " == " #expected, __LINE__, \
          testhost::toString(have) + " instead of " + testhost::toString(expected))

// --- The host's frame --------------------------------------------------------------

// What one call into the module, made on the host's SEH frame, came to.
struct HostCallOutcome {
    bool raised = false;
    DWORD code = 0;
    ScriptError::Kind kind = ScriptError::Kind::script;
    std::string message;
};

// The host's frame for one call: the system's registration record first.
struct HostFrame {
    EXCEPTION_REGISTRATION_RECORD registration;
    void* resumePoint[5];
    DWORD code;
    ScriptError* thrown;  // taken over by the frame
};

HostFrame* activeFrame = nullptr;
long raisesCaught = 0;

// The head of the thread's SEH chain, at fs:0.
EXCEPTION_REGISTRATION_RECORD* chainHead() {
    EXCEPTION_REGISTRATION_RECORD* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void setChainHead(EXCEPTION_REGISTRATION_RECORD* head) {
    __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// The host's catch: takes the C++ exception code on the search pass, unwinds every
// frame above its own, the module's included, and resumes the host.
extern "C" EXCEPTION_DISPOSITION __cdecl catchHostError(EXCEPTION_RECORD* record, void* establisherFrame, CONTEXT*,
                                                        void*) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0)
        return ExceptionContinueSearch;
    if (record->ExceptionCode != kCppExceptionCode) return ExceptionContinueSearch;
    auto* frame = static_cast<HostFrame*>(establisherFrame);
    frame->code = record->ExceptionCode;
    RtlUnwind(establisherFrame, nullptr, record, nullptr);
    __builtin_longjmp(frame->resumePoint, 1);
}

// Calls body(context) on a frame of the host's. body's own frames, which a raise
// skips, must hold nothing to destroy.
__attribute__((noinline)) HostCallOutcome callOnHostFrame(void (*body)(void*), void* context) {
    // The resumption comes with the handler's registers: have the prologue save, and
    // the epilogue restore, every register the caller expects kept.
    __asm__ volatile("" ::: "ebx", "esi", "edi", "memory");
    HostCallOutcome outcome;
    HostFrame frame{};
    frame.registration.Next = chainHead();
    frame.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&catchHostError);
    setChainHead(&frame.registration);
    activeFrame = &frame;
    if (__builtin_setjmp(frame.resumePoint) == 0) {
        body(context);
    } else {
        outcome.raised = true;
    }
    activeFrame = nullptr;
    // The unwind has left our registration on top: everything above it is gone.
    setChainHead(frame.registration.Next);
    if (frame.thrown != nullptr) {
        ++raisesCaught;
        outcome.code = frame.code;
        outcome.kind = frame.thrown->kind;
        outcome.message = frame.thrown->message;
        frame.thrown->~ScriptError();
        __cxxabiv1::__cxa_free_exception(frame.thrown);
    }
    return outcome;
}

template <class Body>
HostCallOutcome onHostFrame(Body body) {
    return callOnHostFrame([](void* context) { (*static_cast<Body*>(context))(); }, &body);
}

// --- The host's exporter, seen through ---------------------------------------------

// The native callback the module last handed to TJSCreateNativeClassMethod: what the
// host calls for Layer.boxReduce.
tTJSNativeClassMethodCallback notedCallback = nullptr;
using CreateNativeClassMethod = tTJSNativeClassMethod*(HOST_STDCALL*)(tTJSNativeClassMethodCallback);
CreateNativeClassMethod hostCreateNativeClassMethod = nullptr;

tTJSNativeClassMethod* HOST_STDCALL notingCreateNativeClassMethod(tTJSNativeClassMethodCallback callback) {
    notedCallback = callback;
    return hostCreateNativeClassMethod(callback);
}

// The simulated host's exporter, except that TJSCreateNativeClassMethod resolves to
// notingCreateNativeClassMethod, which passes the call on.
class NotingExporter final : public FunctionExporter {
public:
    explicit NotingExporter(FunctionExporter* hostExporter) : host(hostExporter) {}

    bool HOST_CDECL LookupFunctions(const char* const* names, void** functions, std::uint32_t count) override {
        if (!host->LookupFunctions(names, functions, count)) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (std::strcmp(names[i], kCreateNativeClassMethodText) != 0) continue;
            hostCreateNativeClassMethod = reinterpret_cast<CreateNativeClassMethod>(functions[i]);
            functions[i] = reinterpret_cast<void*>(&notingCreateNativeClassMethod);
        }
        return true;
    }

private:
    static constexpr const char* kCreateNativeClassMethodText =
        "tTJSNativeClassMethod * ::TJSCreateNativeClassMethod(tTJSNativeClassMethodCallback)";
    FunctionExporter* host;
};

// --- The session: a host with class Layer, two layers and one build of the module ---

class Session {
public:
    using Callback = tTJSNativeClassMethodCallback;
    static constexpr std::uint32_t kSourceGrey = 0xFFC8C8C8;

    explicit Session(std::string path) : modulePath(std::move(path)) {
        source->fill(kSourceGrey);
        unlinked = host.counts();
    }
    ~Session() { check(host.misuses().empty(), "no misuse of the host", __LINE__, firstMisuse()); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Host host;
    testhost::Class* layerClass = host.defineLayerClass();
    LayerObject* source = host.newLayer(8, 8);
    LayerObject* destination = host.newLayer(4, 4);
    LayerObject* withoutImage = host.newLayerWithoutImage("withoutImage");
    NotingExporter exporter{host.exporter()};
    std::string modulePath;
    std::unique_ptr<Module> module = std::make_unique<Module>(modulePath);
    std::vector<Value> arguments = {0.0, 0.0, 4.0, 4.0, source, 0, 0, 8, 8};
    Counts unlinked;  // the module loaded, not linked

    // A fresh load: every cache slot of the module is empty again.
    void reload() {
        module.reset();
        module = std::make_unique<Module>(modulePath);
    }

    HostCallOutcome link() {
        std::int32_t result = -1;
        HostCallOutcome outcome = onHostFrame([&] { result = module->link(&exporter); });
        if (!outcome.raised) CHECK(result == 0);
        return outcome;
    }

    HostCallOutcome unlink() {
        std::int32_t result = -1;
        HostCallOutcome outcome = onHostFrame([&] { result = module->unlink(); });
        if (!outcome.raised) CHECK(result == 0);
        return outcome;
    }

    // Calls Layer.boxReduce on layer, through the native callback, as the host does.
    HostCallOutcome call(LayerObject* layer, const std::vector<Value>& args, HostResult& result) {
        const Callback callback = notedCallback;
        if (!check(layerClass->hasOwnMember(u"boxReduce") && callback != nullptr, "Layer.boxReduce exists",
                   __LINE__)) {
            return {};
        }
        std::vector<tTJSVariant*> pointers;
        for (const Value& argument : args) pointers.push_back(argument.get());
        const auto count = static_cast<std::int32_t>(pointers.size());
        return onHostFrame([&] { result = callback(nullptr, count, pointers.data(), layer); });
    }

    void expectCallDraws() {
        destination->fill(0);
        HostResult result = -1;
        CHECK(!call(destination, arguments, result).raised);
        CHECK(result == kHostOk);
        CHECK(destination->pixels() == std::vector<std::uint32_t>(16, kSourceGrey));
    }

    // The next link, call and unlink work and leave every count where it was.
    void expectRoundWorks() {
        Scope scope("the next link, call and unlink");
        CHECK(!link().raised);
        expectCallDraws();
        CHECK(!unlink().raised);
        CHECK_COUNTS(host.counts(), unlinked);
    }

private:
    std::string firstMisuse() const { return host.misuses().empty() ? "" : host.misuses().front(); }
};

void expectRaised(const HostCallOutcome& outcome, ScriptError::Kind kind) {
    if (!check(outcome.raised, "the host's error reached the host", __LINE__)) return;
    CHECK(outcome.code == kCppExceptionCode);
    check(outcome.kind == kind, "the error is of the kind raised", __LINE__, outcome.message);
}

// --- The cases -----------------------------------------------------------------------

void conversionErrorOfEachArgument(Session& session) {
    CHECK(!session.link().raised);
    const Counts linked = session.host.counts();
    for (std::size_t position = 0; position < session.arguments.size(); ++position) {
        Scope scope("argument " + std::to_string(position));
        std::vector<Value> args = session.arguments;
        // The source layer argument cannot be a number; the others cannot be a word.
        args[position] = position == 4 ? Value(1) : Value(u"wide");
        const Counts before = session.host.counts();
        HostResult result = 12345;
        const HostCallOutcome outcome = session.call(session.destination, args, result);
        expectRaised(outcome, ScriptError::Kind::script);
        check(outcome.message.find("cannot convert") == 0, "a conversion error", __LINE__, outcome.message);
        CHECK(result == 12345);
        CHECK_COUNTS(session.host.counts(), before);
        session.expectCallDraws();
    }
    CHECK_COUNTS(session.host.counts(), linked);
    CHECK(!session.unlink().raised);
    session.expectRoundWorks();
}

void raiseAtEachHostCallOfADrawnOrRefusedCall(Session& session) {
    CHECK(!session.link().raised);
    const Counts linked = session.host.counts();
    const struct {
        const char* call;
        LayerObject* layer;
        HostResult expected;
    } calls[] = {{"a drawn call", session.destination, kHostOk},
                 {"a refused call", session.withoutImage, kHostArgumentsRefused}};
    for (const auto& methodCall : calls) {
        Scope scope(methodCall.call);
        HostResult result = 0;
        session.host.raiseAtCall(0);
        CHECK(!session.call(methodCall.layer, session.arguments, result).raised);
        CHECK(result == methodCall.expected);
        const long hostCalls = session.host.faultableCalls();
        check(hostCalls >= 10, "the call reads the layers through the host", __LINE__, std::to_string(hostCalls));
        for (long n = 1; n <= hostCalls; ++n) {
            Scope at("raising at host call " + std::to_string(n));
            session.host.raiseAtCall(n);
            expectRaised(session.call(methodCall.layer, session.arguments, result), ScriptError::Kind::injected);
            session.host.raiseAtCall(0);
            CHECK_COUNTS(session.host.counts(), linked);
            session.expectCallDraws();
        }
    }
    CHECK(!session.unlink().raised);
    session.expectRoundWorks();
}

void raiseAtEachHostCallOfALinkOrAnUnlink(Session& session) {
    for (const bool unlinking : {false, true}) {
        Scope scope(unlinking ? "unlink" : "link");
        session.host.raiseAtCall(0);
        CHECK(!session.link().raised);
        long hostCalls = session.host.faultableCalls();
        session.host.raiseAtCall(0);
        CHECK(!session.unlink().raised);
        if (unlinking) hostCalls = session.host.faultableCalls();
        check(hostCalls >= 5, "the entry calls the host", __LINE__, std::to_string(hostCalls));
        for (long n = 1; n <= hostCalls; ++n) {
            Scope at("raising at host call " + std::to_string(n));
            if (unlinking) CHECK(!session.link().raised);
            session.host.raiseAtCall(n);
            expectRaised(unlinking ? session.unlink() : session.link(), ScriptError::Kind::injected);
            session.host.raiseAtCall(0);
            // An unlink releases whatever the broken link or unlink left registered.
            CHECK(!session.unlink().raised);
            CHECK_COUNTS(session.host.counts(), session.unlinked);
            session.expectRoundWorks();
        }
    }
}

void modulesOwnMessageAtLink(Session& session) {
    for (const char16_t* property : {u"imageWidth", u"imageHeight"}) {
        Scope scope("without " + testhost::narrow(property));
        {
            // Class Layer without the property for the link, and with it again after.
            Value propertyObject;
            session.layerClass->GetMember(FLAG_PROPERTY_OBJECT, property, nullptr, propertyObject.get(),
                                          session.layerClass);
            session.layerClass->removeOwnMember(property);
            const HostCallOutcome outcome = session.link();
            expectRaised(outcome, ScriptError::Kind::message);
            check(outcome.message == "invoking of Layer.image{Width/Height} failed.", "the module's message",
                  __LINE__, outcome.message);
            CHECK(!session.unlink().raised);
            session.layerClass->setMember(property, propertyObject);
        }
        CHECK_COUNTS(session.host.counts(), session.unlinked);
        session.expectRoundWorks();
    }
}

// Each text forgotten in turn by a module loaded afresh: the first use of the function
// raises the host's unbound-function error for it.
void unboundFunctionErrorOfEachText(Session& session) {
    std::set<std::string> raisedFor;
    for (int row = 0; row < 14; ++row) {
        const std::string text = testhost::kSignatureTexts[row];
        Scope scope("without " + text);
        session.reload();
        session.host.forget(text);
        HostCallOutcome outcome = session.link();
        HostResult result = 0;
        if (!outcome.raised) outcome = session.call(session.destination, session.arguments, result);
        if (!outcome.raised) outcome = session.unlink();
        session.host.rememberAll();
        if (outcome.raised) {
            expectRaised(outcome, ScriptError::Kind::unboundFunction);
            check(outcome.message == text, "the error names the text", __LINE__, outcome.message);
            raisedFor.insert(text);
            CHECK(!session.unlink().raised);
        }
        CHECK_COUNTS(session.host.counts(), session.unlinked);
        session.expectRoundWorks();
    }
    // Strings, expressions and the message serve only class names with a full stop
    // and a link that finds no size properties; every other function is used.
    std::set<std::string> used;
    for (int row : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11}) used.insert(testhost::kSignatureTexts[row]);
    CHECK(raisedFor == used);
}

}  // namespace

// Every throw of the program's own code comes here first (runtime_throw.h). While a host
// frame is active, a ScriptError is raised as a structured exception; anything else is
// thrown as usual.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, ThrownObjectDestructor destroy) {
    if (activeFrame != nullptr && *type == typeid(ScriptError)) {
        activeFrame->thrown = static_cast<ScriptError*>(object);
        const ULONG_PTR parameters[3] = {kCppExceptionMagic, reinterpret_cast<ULONG_PTR>(object),
                                         reinterpret_cast<ULONG_PTR>(type)};
        RaiseException(kCppExceptionCode, EXCEPTION_NONCONTINUABLE, 3, parameters);
        std::abort();  // a noncontinuable exception never comes back
    }
    throwWithSharedRuntime(object, type, destroy);
}
}  // namespace __cxxabiv1

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const struct {
        const char* name;
        void (*run)(Session&);
    } cases[] = {
        {"conversion error of each argument", conversionErrorOfEachArgument},
        {"raise at each host call of a drawn or refused call", raiseAtEachHostCallOfADrawnOrRefusedCall},
        {"raise at each host call of a link or an unlink", raiseAtEachHostCallOfALinkOrAnUnlink},
        {"the module's own message at link", modulesOwnMessageAtLink},
        {"unbound-function error of each text", unboundFunctionErrorOfEachText},
    };
    const struct {
        const char* name;
        std::string path;
    } builds[] = {{"boxReduce-sharedrt.dll", sharedRuntimeModulePath()}, {"boxReduce.dll", shippedModulePath()}};
    for (const auto& build : builds) {
        Scope scope(build.name);
        for (const auto& hostCase : cases) {
            Scope inCase(hostCase.name);
            const long failedBefore = failedChecks;
            const long caughtBefore = raisesCaught;
            {
                Session session(build.path);
                hostCase.run(session);
            }
            std::printf("%-6s %s, %s: %ld host errors raised through the module and caught by the host\n",
                        failedChecks == failedBefore ? "ok" : "FAILED", build.name, hostCase.name,
                        raisesCaught - caughtBefore);
        }
    }
    std::printf("== SEH host: %s (%ld failed checks)\n", failedChecks == 0 ? "passed" : "FAILED", failedChecks);
    return failedChecks == 0 ? 0 : 1;
}
