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
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "testhost/engine.h"

namespace testhost {

namespace {

Host* currentHost = nullptr;

// --- Host functions, as the module calls them (stdcall, value or string first) -----

void HOST_STDCALL hostConstructEmptyVariant(tTJSVariant* value) {
    Host& host = Host::current();
    host.logCall("tTJSVariant()");
    host.hostCall("tTJSVariant()");
    constructValue(host, value, Variant());
}

void HOST_STDCALL hostConstructObjectVariant(tTJSVariant* value, iTJSDispatch2* object) {
    Host& host = Host::current();
    host.logCall("tTJSVariant(" + host.labelFor(object) + ")");
    host.hostCall("tTJSVariant(iTJSDispatch2 *)");
    Variant from;
    from.type = ValueType::object;
    from.object = host.asHostObject(object);
    constructValue(host, value, from);
}

void HOST_STDCALL hostDestroyVariant(tTJSVariant* value) {
    Host& host = Host::current();
    host.logCall("~tTJSVariant");
    destroyValue(host, value);
}

void HOST_STDCALL hostClearVariant(tTJSVariant* value) {
    Host& host = Host::current();
    host.logCall("Clear");
    host.hostCall("Clear");
    assignValue(host, value, Variant());
}

iTJSDispatch2* HOST_STDCALL hostAsObject(const tTJSVariant* value) {
    Host& host = Host::current();
    host.logCall("AsObject");
    host.hostCall("AsObject");
    if (!checkValue(host, value, "AsObject")) return nullptr;
    Object* object = objectOf(variantOf(value));
    if (object != nullptr) object->addReference();
    return object;
}

iTJSDispatch2* HOST_STDCALL hostAsObjectNoAddRef(const tTJSVariant* value) {
    Host& host = Host::current();
    host.logCall("AsObjectNoAddRef");
    host.hostCall("AsObjectNoAddRef");
    if (!checkValue(host, value, "AsObjectNoAddRef")) return nullptr;
    return objectOf(variantOf(value));
}

tTVInteger HOST_STDCALL hostAsInteger(const tTJSVariant* value) {
    Host& host = Host::current();
    host.logCall("AsInteger");
    host.hostCall("AsInteger");
    if (!checkValue(host, value, "AsInteger")) return 0;
    return integerOf(variantOf(value));
}

tTVReal HOST_STDCALL hostAsReal(const tTJSVariant* value) {
    Host& host = Host::current();
    host.logCall("AsReal");
    host.hostCall("AsReal");
    if (!checkValue(host, value, "AsReal")) return 0.0;
    return realOf(variantOf(value));
}

void HOST_STDCALL hostConstructString(tTJSString* string, const tjs_char* text) {
    Host& host = Host::current();
    host.logCall("tTJSString(" + narrow(text) + ")");
    host.hostCall("tTJSString(const tjs_char *)");
    auto* contents = new std::u16string(text);
    host.stringRegistry().insert(contents);
    string->opaque = contents;
}

void HOST_STDCALL hostDestroyString(tTJSString* string) {
    Host& host = Host::current();
    host.logCall("~tTJSString");
    if (host.stringRegistry().erase(string->opaque) == 0) {
        host.misuse("a string was destroyed that is not live");
        return;
    }
    delete static_cast<std::u16string*>(string->opaque);
    string->opaque = nullptr;
}

tTJSNativeClassMethod* HOST_STDCALL hostCreateNativeClassMethod(tTJSNativeClassMethodCallback callback) {
    Host& host = Host::current();
    host.logCall("TJSCreateNativeClassMethod");
    host.hostCall("TJSCreateNativeClassMethod");
    if (!host.areNativeMethodsAvailable()) return nullptr;
    return new NativeMethod(host, callback);  // one reference, the caller's
}

iTJSDispatch2* HOST_STDCALL hostGetScriptDispatch() {
    Host& host = Host::current();
    host.logCall("TVPGetScriptDispatch");
    host.hostCall("TVPGetScriptDispatch");
    Object* global = host.global();
    if (global == nullptr || !host.isGlobalAvailable()) return nullptr;
    global->addReference();
    return global;
}

// Evaluates the least a class lookup needs: "A.B.C", members read from the global
// object on. Anything else is a script error, as it would be in a script.
void HOST_STDCALL hostExecuteExpression(const ttstr& expression, tTJSVariant* result) {
    Host& host = Host::current();
    if (host.stringRegistry().count(expression.opaque) == 0) {
        host.logCall("TVPExecuteExpression ?");
        host.misuse("TVPExecuteExpression on a string that is not live");
        return;
    }
    const std::u16string text = *static_cast<const std::u16string*>(expression.opaque);
    host.logCall("TVPExecuteExpression " + narrow(text));
    host.hostCall("TVPExecuteExpression");
    if (result != nullptr && !checkValue(host, result, "TVPExecuteExpression")) return;

    Object* global = host.global();
    if (global == nullptr || !host.isGlobalAvailable()) {
        throw ScriptError(ScriptError::Kind::script, "no global object");
    }
    Variant current;
    current.type = ValueType::object;
    current.object = global;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t end = std::min(text.find(u'.', begin), text.size());
        const std::u16string name = text.substr(begin, end - begin);
        Object* object = current.type == ValueType::object ? current.object : nullptr;
        if (name.empty() || object == nullptr) {
            throw ScriptError(ScriptError::Kind::script, "cannot evaluate " + narrow(text));
        }
        Value member;
        if (object->lookup(0, name, member.get(), object) < 0) {
            throw ScriptError(ScriptError::Kind::script, "member not found: " + narrow(name));
        }
        current = variantOf(member.get());
        begin = end + 1;
    }
    // The members read keep current's object alive: it sits in a member of the chain.
    if (result != nullptr) assignValue(host, result, current);
}

void HOST_STDCALL hostThrowExceptionMessage(const tjs_char* message) {
    Host& host = Host::current();
    host.logCall("TVPThrowExceptionMessage " + narrow(message));
    throw ScriptError(ScriptError::Kind::message, narrow(message));
}

void HOST_STDCALL hostThrowPluginUnboundFunctionError(const char* signatureText) {
    Host& host = Host::current();
    host.logCall(std::string("TVPThrowPluginUnboundFunctionError ") + signatureText);
    if (host.doesUnboundErrorReturn()) return;
    throw ScriptError(ScriptError::Kind::unboundFunction, signatureText);
}

template <class Function>
void* addressOf(Function function) {
    return reinterpret_cast<void*>(function);
}

// The host's functions by signature text, in the order of kSignatureTexts.
void* const kFunctionAddresses[15] = {
    addressOf(&hostConstructEmptyVariant),   addressOf(&hostConstructObjectVariant),
    addressOf(&hostDestroyVariant),          addressOf(&hostClearVariant),
    addressOf(&hostAsObject),                addressOf(&hostAsObjectNoAddRef),
    addressOf(&hostAsInteger),               addressOf(&hostAsReal),
    addressOf(&hostConstructString),         addressOf(&hostDestroyString),
    addressOf(&hostCreateNativeClassMethod), addressOf(&hostGetScriptDispatch),
    addressOf(&hostExecuteExpression),       addressOf(&hostThrowExceptionMessage),
    addressOf(&hostThrowPluginUnboundFunctionError),
};

}  // namespace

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
class Host::Exporter final : public FunctionExporter {
public:
    explicit Exporter(Host& owner) : host(owner) {}
    bool HOST_CDECL LookupFunctions(const char* const* names, void** functions, std::uint32_t count) override {
        host.noteLookup(names);
        bool all = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!host.lookupFunction(names[i], &functions[i])) all = false;
        }
        return all;
    }

private:
    Host& host;
};

Host::Host() : exporterObject(std::make_unique<Exporter>(*this)) {
    if (currentHost != nullptr) {
        // Two hosts would share the module's host functions: a test bug, not a module fault.
        std::abort();
    }
    currentHost = this;
    globalObject = new Object(*this, "global", nullptr);
}

Host::~Host() {
    teardown();
    for (Object* object : allObjects) delete object;
    currentHost = nullptr;
}

Host& Host::current() {
    if (currentHost == nullptr) std::abort();  // a host function called with no host: the test is wrong
    return *currentHost;
}

FunctionExporter* Host::exporter() { return exporterObject.get(); }

Object* Host::adopt(Object* object) {
    testReferences.push_back(object);
    return object;
}

Object* Host::newObject(std::string label) { return adopt(new Object(*this, std::move(label), nullptr)); }

Class* Host::defineClass(const std::u16string& name, Class* base) { return defineClassIn(globalObject, name, base); }

Class* Host::defineClassIn(Object* owner, const std::u16string& name, Class* base) {
    auto* defined = new Class(*this, name, base);
    adopt(defined);
    if (owner != nullptr) {
        Variant member;
        member.type = ValueType::object;
        member.object = defined;
        owner->setMemberVariant(name, member);
    }
    return defined;
}

Object* Host::newInstance(Class* objectClass, std::string label) {
    return adopt(new Object(*this, std::move(label), objectClass));
}

Property* Host::defineProperty(Class* owner, const std::u16string& name, Property::Getter getter) {
    auto* property = new Property(*this, narrow(owner->name()) + "." + narrow(name), name, std::move(getter));
    Variant member;
    member.type = ValueType::object;
    member.object = property;
    owner->setMemberVariant(name, member);
    property->dropReference();  // the class holds it now
    return property;
}

HostResult Host::callMethod(Object* object, const std::u16string& name, const std::vector<Value>& args,
                            Value* result) {
    const Variant* member = object->findMember(name);
    if (member == nullptr) return kMemberNotFound;
    if (member->type != ValueType::object || member->object == nullptr) return kNotCallable;
    Object* method = member->object;
    method->addReference();  // the call keeps the method alive, as an engine's frame would
    std::vector<tTJSVariant*> pointers;
    for (const Value& arg : args) pointers.push_back(arg.get());
    struct Releaser {
        Object* held;
        ~Releaser() { held->dropReference(); }
    } releaser{method};
    return method->callSelf(result != nullptr ? result->get() : nullptr, static_cast<std::int32_t>(args.size()),
                            pointers.data(), object);
}

void Host::teardown() {
    if (tornDown) return;
    tornDown = true;
    for (auto it = testReferences.rbegin(); it != testReferences.rend(); ++it) {
        if ((*it)->alive()) (*it)->dropReference();
    }
    testReferences.clear();
    Object* global = std::exchange(globalObject, nullptr);
    global->dropReference();
    layerClassObject = nullptr;
}

// --- Exporter ----------------------------------------------------------------------

void Host::forget(const std::string& signatureText) { forgotten.push_back(signatureText); }

int Host::lookupCount(const std::string& signatureText) const {
    auto it = lookupCounts.find(signatureText);
    return it == lookupCounts.end() ? 0 : it->second;
}

void Host::noteLookup(const char* const* names) { lastNames = names; }

bool Host::lookupFunction(const char* signatureText, void** function) {
    lookupLog.emplace_back(signatureText);
    ++lookupCounts[signatureText];
    for (const std::string& text : forgotten) {
        if (text == signatureText) return false;
    }
    for (std::size_t i = 0; i < 15; ++i) {
        if (std::strcmp(kSignatureTexts[i], signatureText) == 0) {
            *function = kFunctionAddresses[i];
            return true;
        }
    }
    return false;
}

// --- Instrumentation ---------------------------------------------------------------

void Host::logCall(std::string entry) { callLog.push_back(std::move(entry)); }

void Host::hostCall(const char* what) {
    ++faultableCallCount;
    if (raiseAt != 0 && faultableCallCount == raiseAt) {
        throw ScriptError(ScriptError::Kind::injected, std::string("injected fault at ") + what);
    }
}

void Host::raiseAtCall(long n) {
    raiseAt = n;
    faultableCallCount = 0;
}

void Host::misuse(std::string what) { misuseLog.push_back(std::move(what)); }

Counts Host::counts() const {
    Counts result;
    result.values = static_cast<long>(liveValueSet.size());
    result.strings = static_cast<long>(liveStringSet.size());
    result.objects = objectCount;
    for (const Object* object : allObjects) result.references += static_cast<long>(object->refCount());
    return result;
}

std::string toString(const Counts& counts) {
    std::ostringstream out;
    out << "values " << counts.values << ", strings " << counts.strings << ", objects " << counts.objects
        << ", references " << counts.references;
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const Counts& counts) { return out << toString(counts); }

void Host::overrideMember(const std::u16string& name, MemberOverride how) {
    memberOverrides.erase(name);
    memberOverrides.emplace(name, std::move(how));
}

const MemberOverride* Host::memberOverride(const std::u16string& name) const {
    auto it = memberOverrides.find(name);
    return it == memberOverrides.end() ? nullptr : &it->second;
}

void Host::objectBorn(Object* object) {
    allObjects.push_back(object);
    knownObjects.insert(object);
    ++objectCount;
}

void Host::objectDied(Object*) { --objectCount; }

void Host::objectUnborn(Object* object) {
    // The language has freed it already: ~Host must not delete it again.
    allObjects.erase(std::find(allObjects.rbegin(), allObjects.rend(), object).base() - 1);
    knownObjects.erase(object);
    --objectCount;
}

std::string Host::labelFor(const iTJSDispatch2* object) const {
    if (object == nullptr) return "null";
    if (!isHostObject(object)) return "?";
    return static_cast<const Object*>(object)->label();
}

Object* Host::asHostObject(iTJSDispatch2* object) {
    if (object == nullptr) return nullptr;
    if (!isHostObject(object)) {
        misuse("an object was passed that the host never made");
        return nullptr;
    }
    return static_cast<Object*>(object);
}

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::string narrow(const tjs_char* text) { return text == nullptr ? std::string("null") : narrow(std::u16string(text)); }

}  // namespace testhost
