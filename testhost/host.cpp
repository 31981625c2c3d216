// host.cpp - the Host: host functions by signature text, the exporter, the call log and faults.
//
// Log entries, one per host function or object operation the module calls:
//   tTJSVariant()  tTJSVariant(<object>)  ~tTJSVariant  Clear
//   AsObject  AsObjectNoAddRef  AsInteger  AsReal
//   tTJSString(<text>)  ~tTJSString  TJSCreateNativeClassMethod  TVPGetScriptDispatch
//   TVPExecuteExpression <text>  TVPThrowExceptionMessage <text>
//   TVPThrowPluginUnboundFunctionError <text>
//   AddRef <object>  Release <object>
//   GetMember|SetMember|RemoveMember|Call <object>[.<name>][ flags=0x<hex>][ this=<object>]
//   InstanceOf <object> <class>[ this=<object>]
// "this=" appears only when the this-object is not the object called.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "testhost/engine.h"

namespace testhost {

namespace {

// The engine that every host function reaches through Engine::current. The Host constructor sets
// it and the destructor clears it, and a second Host aborts while it is set, so at most one engine
// is current at a time.
Engine* currentEngine = nullptr;

template <class Function>
void* addressOf(Function function) noexcept {
    // This address is the key that lookupFunction hands out and that enterFunction looks up in
    // handedOut and kFunctionAddresses, so a function must give the same void* each time.
    return reinterpret_cast<void*>(function);
}

// What every host function does first: log the call, and note it when this host never
// handed out the function's address.
template <class Function>
Engine& enter(Function function, const std::string& logEntry) {
    // The call is logged before any check or fault, so even a call that later throws or counts as
    // a misuse appears in the log.
    Engine& engine = Engine::current();
    engine.enterFunction(addressOf(function), logEntry);
    return engine;
}

// --- Host functions, as the module calls them (stdcall, value or string first) -----

void HOST_STDCALL hostConstructEmptyVariant(tTJSVariant* value) {
    Engine& engine = enter(&hostConstructEmptyVariant, "tTJSVariant()");
    // hostCall counts this call toward raiseAtCall and may throw an injected ScriptError before
    // constructValue runs, so a faulted construction leaves value untouched.
    engine.hostCall("tTJSVariant()");
    constructValue(engine, value, Variant());
}

void HOST_STDCALL hostConstructObjectVariant(tTJSVariant* value, iTJSDispatch2* object) {
    // An unknown pointer is labelled "?" and null is labelled "null", so building the label never
    // dereferences a foreign object.
    Engine& engine = enter(&hostConstructObjectVariant, "tTJSVariant(" + Engine::current().labelFor(object) + ")");
    engine.hostCall("tTJSVariant(iTJSDispatch2 *)");
    ObjectCore* from = engine.asHostObject(object);
    // asHostObject records a misuse for a pointer the host never made and returns null, so the
    // variant then holds a null object instead of the foreign pointer.
    constructValue(engine, value, objectVariant(from != nullptr ? &from->self : nullptr));
}

void HOST_STDCALL hostDestroyVariant(tTJSVariant* value) {
    // There is no hostCall here, so an injected fault can never fire while the module destroys a
    // value.
    Engine& engine = enter(&hostDestroyVariant, "~tTJSVariant");
    destroyValue(engine, value);
}

void HOST_STDCALL hostClearVariant(tTJSVariant* value) {
    Engine& engine = enter(&hostClearVariant, "Clear");
    engine.hostCall("Clear");
    assignValue(engine, value, Variant());
}

iTJSDispatch2* HOST_STDCALL hostAsObject(const tTJSVariant* value) {
    Engine& engine = enter(&hostAsObject, "AsObject");
    engine.hostCall("AsObject");
    // When checkValue rejects the value, the call returns a neutral result: nullptr here, and 0 or
    // 0.0 in the integer and real readers.
    if (!checkValue(engine, value, "AsObject")) return nullptr;
    Object* object = objectOf(variantOf(value));
    // AsObject hands the caller a new reference that it must release. AsObjectNoAddRef below
    // returns the same pointer without taking one.
    if (object != nullptr) addReference(coreOf(object));
    return object;
}

iTJSDispatch2* HOST_STDCALL hostAsObjectNoAddRef(const tTJSVariant* value) {
    Engine& engine = enter(&hostAsObjectNoAddRef, "AsObjectNoAddRef");
    engine.hostCall("AsObjectNoAddRef");
    if (!checkValue(engine, value, "AsObjectNoAddRef")) return nullptr;
    return objectOf(variantOf(value));
}

tTVInteger HOST_STDCALL hostAsInteger(const tTJSVariant* value) {
    Engine& engine = enter(&hostAsInteger, "AsInteger");
    engine.hostCall("AsInteger");
    if (!checkValue(engine, value, "AsInteger")) return 0;
    return integerOf(variantOf(value));
}

tTVReal HOST_STDCALL hostAsReal(const tTJSVariant* value) {
    Engine& engine = enter(&hostAsReal, "AsReal");
    engine.hostCall("AsReal");
    if (!checkValue(engine, value, "AsReal")) return 0.0;
    return realOf(variantOf(value));
}

void HOST_STDCALL hostConstructString(tTJSString* string, const tjs_char* text) {
    Engine& engine = enter(&hostConstructString, "tTJSString(" + narrow(text) + ")");
    engine.hostCall("tTJSString(const tjs_char *)");
    // The text is copied into a heap string registered in liveStrings, and the tTJSString keeps
    // only that pointer in opaque. hostDestroyString and hostExecuteExpression both test
    // membership in liveStrings before touching it.
    auto* contents = new std::u16string(text);
    engine.liveStrings.insert(contents);
    string->opaque = contents;
}

void HOST_STDCALL hostDestroyString(tTJSString* string) {
    Engine& engine = enter(&hostDestroyString, "~tTJSString");
    // The erase is also the liveness check. A second destroy, or one of a string never
    // constructed, finds nothing, is recorded as a misuse, and deletes nothing.
    if (engine.liveStrings.erase(string->opaque) == 0) {
        engine.misuse("a string was destroyed that is not live");
        return;
    }
    delete static_cast<std::u16string*>(string->opaque);
    string->opaque = nullptr;
}

tTJSNativeClassMethod* HOST_STDCALL hostCreateNativeClassMethod(tTJSNativeClassMethodCallback callback) {
    Engine& engine = enter(&hostCreateNativeClassMethod, "TJSCreateNativeClassMethod");
    engine.hostCall("TJSCreateNativeClassMethod");
    // When setNativeMethodsAvailable(false) is set, the module gets null, but only after the call
    // has been logged and counted as faultable.
    if (!engine.nativeMethodsAvailable) return nullptr;
    EngineObject<Object>* method = engine.make<Object>(ObjectKind::nativeMethod, "method");
    method->core().callback = callback;
    return method;  // one reference, the caller's
}

iTJSDispatch2* HOST_STDCALL hostGetScriptDispatch() {
    Engine& engine = enter(&hostGetScriptDispatch, "TVPGetScriptDispatch");
    engine.hostCall("TVPGetScriptDispatch");
    Object* global = engine.globalObject;
    // Null is returned both after teardown, which clears globalObject, and after
    // setGlobalAvailable(false).
    if (global == nullptr || !engine.globalAvailable) return nullptr;
    // The global is returned with an added reference that the caller releases.
    addReference(coreOf(global));
    return global;
}

// Evaluates the least a class lookup needs: "A.B.C", members read from the global
// object on. Anything else is a script error, as it would be in a script.
void HOST_STDCALL hostExecuteExpression(const ttstr& expression, tTJSVariant* result) {
    Engine& engine = Engine::current();
    // Liveness is checked before opaque is read. For a dead string the log shows "?" instead of
    // its text, and the call ends as a misuse without being counted as faultable.
    if (engine.liveStrings.count(expression.opaque) == 0) {
        engine.enterFunction(addressOf(&hostExecuteExpression), "TVPExecuteExpression ?");
        engine.misuse("TVPExecuteExpression on a string that is not live");
        return;
    }
    const std::u16string text = *static_cast<const std::u16string*>(expression.opaque);
    engine.enterFunction(addressOf(&hostExecuteExpression), "TVPExecuteExpression " + narrow(text));
    engine.hostCall("TVPExecuteExpression");
    // The result target is checked before any member is read, so a bad target stops the call with
    // nothing evaluated.
    if (result != nullptr && !checkValue(engine, result, "TVPExecuteExpression")) return;

    Object* global = engine.globalObject;
    if (global == nullptr || !engine.globalAvailable) {
        throw ScriptError(ScriptError::Kind::script, "no global object");
    }
    Variant current = objectVariant(global);
    std::size_t begin = 0;
    // For "A.B": begin 0 finds the dot at 1 and reads "A", then begin becomes 2. The next find
    // gives npos, min clamps it to 3 and reads "B", then begin becomes 4, which is past 3, so the
    // loop ends. An empty text, or a trailing dot as in "A.", yields an empty name and throws.
    while (begin <= text.size()) {
        const std::size_t end = std::min(text.find(u'.', begin), text.size());
        const std::u16string name = text.substr(begin, end - begin);
        // A member that is not an object partway along, such as an integer in "A.n.B", leaves
        // object null and ends in the same script error.
        Object* object = current.type == ValueType::object ? current.object : nullptr;
        if (name.empty() || object == nullptr) {
            throw ScriptError(ScriptError::Kind::script, "cannot evaluate " + narrow(text));
        }
        Value member;
        // The member is read with flags 0 and with the object itself as this. A negative result
        // means the member was not found.
        if (readMember(coreOf(object), 0, name.c_str(), member.get(), coreOf(object)) < 0) {
            throw ScriptError(ScriptError::Kind::script, "member not found: " + narrow(name));
        }
        current = variantOf(member.get());
        begin = end + 1;
    }
    // The members read keep current's object alive: it sits in a member of the chain.
    if (result != nullptr) assignValue(engine, result, current);
}

void HOST_STDCALL hostThrowExceptionMessage(const tjs_char* message) {
    // This call is logged but never passed to hostCall, so raiseAtCall cannot target it. It always
    // throws a message error.
    enter(&hostThrowExceptionMessage, "TVPThrowExceptionMessage " + narrow(message));
    throw ScriptError(ScriptError::Kind::message, narrow(message));
}

void HOST_STDCALL hostThrowPluginUnboundFunctionError(const char* signatureText) {
    Engine& engine = enter(&hostThrowPluginUnboundFunctionError,
                           std::string("TVPThrowPluginUnboundFunctionError ") + signatureText);
    // When setUnboundErrorReturns(true) is set, the call returns normally, so a test can watch
    // what the module does next.
    if (engine.unboundErrorReturns) return;
    throw ScriptError(ScriptError::Kind::unboundFunction, signatureText);
}

// The host's functions by signature text, in the order of kSignatureTexts.
void* const kFunctionAddresses[15] = {
    addressOf(&hostConstructEmptyVariant),
    addressOf(&hostConstructObjectVariant),
    addressOf(&hostDestroyVariant),
    addressOf(&hostClearVariant),
    addressOf(&hostAsObject),
    addressOf(&hostAsObjectNoAddRef),
    addressOf(&hostAsInteger),
    addressOf(&hostAsReal),
    addressOf(&hostConstructString),
    addressOf(&hostDestroyString),
    addressOf(&hostCreateNativeClassMethod),
    addressOf(&hostGetScriptDispatch),
    addressOf(&hostExecuteExpression),
    addressOf(&hostThrowExceptionMessage),
    addressOf(&hostThrowPluginUnboundFunctionError),
};

}  // namespace

// Entry i names the function at kFunctionAddresses[i]. Both enterFunction and lookupFunction
// depend on this pairing, so reordering one array alone would hand out the wrong functions. The
// last entry, kFallbackText, pairs with hostThrowPluginUnboundFunctionError.
const char* const kSignatureTexts[15] = {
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
    kFallbackText,
};

// The exporter the module receives. Lookups are neither logged as calls nor faulted:
// they are counted and recorded on their own.
class HostExporter final : public FunctionExporter {
public:
    explicit HostExporter(Engine& owner) : engine(owner) {}
    bool HOST_CDECL LookupFunctions(const char* const* names, void** functions, std::uint32_t count) override {
        // Only the pointer to the module's array is stored, so lastLookupNames shows whatever the
        // module holds in it later.
        engine.lastNames = names;
        bool all = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            // An array is pushed once for each fallback text it contains, so fallbackNameArrays
            // can list the same array more than once.
            if (std::strcmp(names[i], kFallbackText) == 0) engine.fallbackNames.push_back(names);
            // The loop keeps going after a miss, so every name is looked up and logged. A missed
            // slot in functions is left as the module set it. The result is true only when all
            // count names resolved, which includes count 0.
            if (!engine.lookupFunction(names[i], &functions[i])) all = false;
        }
        return all;
    }

private:
    Engine& engine;
};

// --- Engine ------------------------------------------------------------------------

Engine::Engine(Host& owner) : host(owner) {}

Engine& Engine::current() {
    if (currentEngine == nullptr) std::abort();  // a host function called with no host: the test is wrong
    return *currentEngine;
}

// allObjects owns the object for deleteObjects, knownObjects lets labelFor and asHostObject
// recognise it, and objectCount only grows. The class link takes a reference on the class, so a
// class stays alive while its instances do.
void Engine::adoptObject(Object& object, Object* objectClass) {
    allObjects.push_back(&object);
    knownObjects.insert(&object);
    ++objectCount;
    if (objectClass != nullptr) {
        object.core().objectClass = objectClass;
        addReference(objectClass->core());
    }
}

void Engine::deleteObjects() {
    // Every adopted object is deleted whatever its reference count. The Host destructor calls this
    // only after teardown has dropped the test's references.
    for (Object* object : allObjects) delete object;
    allObjects.clear();
}

Object* Engine::holdForTest(Object* object) {
    // The test keeps the reference that make gave. teardown drops these in reverse order.
    testReferences.push_back(object);
    return object;
}

EngineObject<Object>* Engine::defineProperty(Class* owner, const std::u16string& name, PropertyGetter getter) {
    // The property is labelled "<class name>.<member name>".
    EngineObject<Object>* property = make<Object>(ObjectKind::property, narrow(owner->name()) + "." + narrow(name));
    property->core().name = name;
    property->core().getter = std::move(getter);
    storeMember(owner->core(), name, objectVariant(property));
    dropReference(property->core());  // the class holds it now
    return property;
}

Class* Engine::defineClassIn(Object* owner, const std::u16string& name) {
    EngineObject<Class>* defined = make<Class>(ObjectKind::scriptClass, narrow(name));
    defined->core().name = name;
    // The test's reference keeps the class alive until teardown, even when owner is null and no
    // member refers to it.
    holdForTest(defined);
    if (owner != nullptr) storeMember(owner->core(), name, objectVariant(defined));
    return defined;
}

void Engine::enterFunction(const void* function, std::string logEntry) {
    logCall(std::move(logEntry));
    // A function reached through a lookup is not reported. A function called without one is added
    // to notLookedUp on every such call, not once per function.
    if (handedOut.count(function) != 0) return;
    for (std::size_t i = 0; i < 15; ++i) {
        if (kFunctionAddresses[i] == function) notLookedUp.emplace_back(kSignatureTexts[i]);
    }
}

void Engine::hostCall(const char* what) {
    ++faultableCallCount;
    // raiseAt 0 turns injection off. The count is 1-based: after raiseAtCall(3), the third
    // faultable call throws. The count then moves past 3, so no later call is faulted.
    if (raiseAt != 0 && faultableCallCount == raiseAt) {
        throw ScriptError(ScriptError::Kind::injected, std::string("injected fault at ") + what);
    }
}

void Engine::checkHint(const std::uint32_t* hint, const char* operation) {
    // Any non-null hint is only recorded as a misuse. The operation itself still goes on.
    if (hint != nullptr) misuse(std::string(operation) + " with a hint that is not null");
}

std::string Engine::labelFor(const iTJSDispatch2* object) const {
    if (object == nullptr) return "null";
    if (knownObjects.count(object) == 0) return "?";
    return static_cast<const Object*>(object)->label();
}

ObjectCore* Engine::asHostObject(iTJSDispatch2* object) {
    if (object == nullptr) return nullptr;
    if (knownObjects.count(object) == 0) {
        misuse("an object was passed that the host never made");
        return nullptr;
    }
    // The static_cast is valid because knownObjects holds only objects that adoptObject
    // registered.
    return &static_cast<Object*>(object)->core();
}

bool Engine::lookupFunction(const char* signatureText, void** function) {
    // Every lookup is recorded, including texts that are forgotten or unknown.
    lookupLog.emplace_back(signatureText);
    ++lookupCounts[signatureText];
    // A forgotten text looks missing even when the host has it, which lets a test drive the
    // module's missing-function path.
    for (const std::string& text : forgotten) {
        if (text == signatureText) return false;
    }
    for (std::size_t i = 0; i < 15; ++i) {
        if (std::strcmp(kSignatureTexts[i], signatureText) == 0) {
            *function = kFunctionAddresses[i];
            // handedOut is the set that enterFunction consults to decide whether a call went
            // through a lookup.
            handedOut.insert(kFunctionAddresses[i]);
            return true;
        }
    }
    return false;
}

// --- Host --------------------------------------------------------------------------

namespace {

// One exporter per host, bound to that host's engine. ~Host resets it before currentEngine is
// cleared.
std::unique_ptr<HostExporter> theExporter;

}  // namespace

Host::Host() : engine(std::make_unique<Engine>(*this)) {
    if (currentEngine != nullptr) {
        // Two hosts would share the module's host functions: a test bug, not a module fault.
        std::abort();
    }
    currentEngine = engine.get();
    theExporter = std::make_unique<HostExporter>(*engine);
    // The global comes from make without holdForTest. teardown drops its reference separately,
    // after the test's references.
    engine->globalObject = engine->make<Object>(ObjectKind::plain, "global");
}

Host::~Host() {
    // The order matters. teardown drops references while every object still exists, deleteObjects
    // then frees them all, and only after that do the exporter and currentEngine go. A host
    // function called after this aborts in Engine::current.
    teardown();
    engine->deleteObjects();
    theExporter.reset();
    currentEngine = nullptr;
}

Host& Host::current() { return Engine::current().host; }

FunctionExporter* Host::exporter() { return theExporter.get(); }

Object* Host::global() { return engine->globalObject; }
void Host::setGlobalAvailable(bool available) { engine->globalAvailable = available; }
void Host::setNativeMethodsAvailable(bool available) { engine->nativeMethodsAvailable = available; }
void Host::setUnboundErrorReturns(bool returns) { engine->unboundErrorReturns = returns; }
void Host::setSuccessCode(HostResult code) { engine->successCode = code; }

Object* Host::newObject(std::string label) {
    return engine->holdForTest(engine->make<Object>(ObjectKind::plain, std::move(label)));
}

Class* Host::defineClass(const std::u16string& name) { return engine->defineClassIn(engine->globalObject, name); }

Class* Host::defineClassIn(Object* owner, const std::u16string& name) { return engine->defineClassIn(owner, name); }

Object* Host::newInstance(Class* objectClass, std::string label) {
    return engine->holdForTest(engine->make<Object>(ObjectKind::plain, std::move(label), objectClass));
}

Class* Host::layerClass() { return engine->layerClassObject; }

HostResult Host::callMethod(Object* object, const std::u16string& name, const std::vector<Value>& args,
                            Value* result) {
    // Only the object's own members are searched. A missing member returns kMemberNotFound, and a
    // member that is not an object, or is a null object, returns kNotCallable. Both return before
    // any reference is taken.
    const Variant* member = findMember(object->core(), name);
    if (member == nullptr) return kMemberNotFound;
    if (member->type != ValueType::object || member->object == nullptr) return kNotCallable;
    ObjectCore& method = member->object->core();
    addReference(method);  // the call keeps the method alive, as an engine's frame would
    std::vector<tTJSVariant*> pointers;
    pointers.reserve(args.size());
    for (const Value& arg : args) pointers.push_back(arg.get());
    // The Releaser drops the method's reference on every exit from this function, including when
    // invoke throws.
    struct Releaser {
        ObjectCore& held;
        ~Releaser() { dropReference(held); }
    } releaser{method};
    // The object whose member was found is passed as this.
    return invoke(method, result != nullptr ? result->get() : nullptr, static_cast<std::int32_t>(args.size()),
                  pointers.data(), object->core());
}

void Host::teardown() {
    // tornDown makes teardown run once, so an explicit teardown followed by ~Host does not drop
    // references twice.
    if (engine->tornDown) return;
    engine->tornDown = true;
    std::vector<Object*>& held = engine->testReferences;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        // The test's references are dropped newest first. Objects already at zero references are
        // skipped.
        if ((*it)->alive()) dropReference((*it)->core());
    }
    held.clear();
    // The exchange clears globalObject before the drop, so later calls to hostGetScriptDispatch or
    // hostExecuteExpression see null.
    Object* global = std::exchange(engine->globalObject, nullptr);
    dropReference(global->core());
    // Only the pointer is cleared here. Its reference lives in testReferences, which defineClassIn
    // filled and which was dropped above.
    engine->layerClassObject = nullptr;
}

// Duplicate texts may be added. rememberAll removes all of them.
void Host::forget(const std::string& signatureText) { engine->forgotten.push_back(signatureText); }
void Host::rememberAll() { engine->forgotten.clear(); }

int Host::lookupCount(const std::string& signatureText) const {
    // A text never looked up counts as 0, and no map entry is created for it.
    auto it = engine->lookupCounts.find(signatureText);
    return it == engine->lookupCounts.end() ? 0 : it->second;
}

// This is the total number of lookups, repeats included.
int Host::lookupCount() const { return static_cast<int>(engine->lookupLog.size()); }
const std::vector<std::string>& Host::lookups() const { return engine->lookupLog; }
const char* const* Host::lastLookupNames() const { return engine->lastNames; }
const std::vector<const char* const*>& Host::fallbackNameArrays() const { return engine->fallbackNames; }
const std::vector<std::string>& Host::callsNotLookedUp() const { return engine->notLookedUp; }

const std::vector<std::string>& Host::log() const { return engine->callLog; }
void Host::clearLog() { engine->callLog.clear(); }
const std::vector<std::string>& Host::misuses() const { return engine->misuseLog; }
std::string Host::labelFor(const iTJSDispatch2* object) const { return engine->labelFor(object); }

Object* Host::asHostObject(iTJSDispatch2* object) {
    ObjectCore* core = engine->asHostObject(object);
    return core != nullptr ? &core->self : nullptr;
}

void Host::raiseAtCall(long n) {
    // The count is reset, so n counts from this call onward. n 0 turns injection off.
    engine->raiseAt = n;
    engine->faultableCallCount = 0;
}

long Host::faultableCalls() const { return engine->faultableCallCount; }

Counts Host::counts() const {
    Counts result;
    result.values = static_cast<long>(engine->liveValues.size());
    result.strings = static_cast<long>(engine->liveStrings.size());
    result.objects = engine->objectCount;
    // References are summed over allObjects, which keeps every adopted object until the host is
    // destroyed.
    for (const Object* object : engine->allObjects) result.references += static_cast<long>(object->refCount());
    return result;
}

std::string toString(const Counts& counts) {
    std::ostringstream out;
    out << "values " << counts.values << ", strings " << counts.strings << ", objects " << counts.objects
        << ", references " << counts.references;
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const Counts& counts) { return out << toString(counts); }

std::string narrow(const std::u16string& text) {
    std::string out;
    // Only ASCII survives. Any other code unit, each half of a surrogate pair included, becomes
    // '?', so "é" logs as "?".
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::string narrow(const tjs_char* text) {
    // A null text logs as "null".
    return text == nullptr ? std::string("null") : narrow(std::u16string(text));
}

}  // namespace testhost
