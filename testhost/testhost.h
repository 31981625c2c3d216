// testhost.h - a simulated host script engine that loads, links and watches the module.
//
// File: a small script engine core, enough that the module cannot tell it from the
// real host: values (void, integer, real, string, object) inside tTJSVariant's 16
// bytes, host strings, reference-counted objects with members, property objects,
// classes and instances, a global object, native method objects, a FunctionExporter
// that knows the host functions by their signature texts, and class Layer whose
// instances own pixel memory between inaccessible guard pages.
//
// Everything the module does is observable: every host function and object operation
// it calls is appended to the call log; values, strings, objects and references are
// counted while they live; misuse (destroying a value twice, calling a released
// object) is recorded rather than crashing. Faults can be injected: the n-th host
// call raises a ScriptError, a member read fails or raises, a host function or the
// fallback is unknown to the exporter.
//
// One Host exists at a time; the host functions the module calls reach it through
// Host::current(). What the test itself does (building objects, calling methods as a
// script would, reading pixels) goes through this API and is neither logged nor
// counted as a host call.
//
//     testhost::Host host;
//     testhost::Class* layerClass = host.defineLayerClass();
//     testhost::LayerObject* src = host.newLayer(16, 16);
//     testhost::LayerObject* dst = host.newLayer(8, 8, -32);   // rows run upward
//     testhost::Module module(BOXREDUCE_MODULE_PATH);
//     module.link(host.exporter());
//     HostResult r = host.callMethod(dst, u"boxReduce", {0.0, 0.0, 8.0, 8.0, src, 0, 0, 16, 16});
//     module.unlink();
//     EXPECT_EQ(host.counts().values, 0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/tjs_interface.h"

namespace testhost {

class Host;
class Class;

// The host's exception. Raised by TVPThrowExceptionMessage, by
// TVPThrowPluginUnboundFunctionError, by any host call under fault injection, and by
// the engine itself where a script would see an error (a failed conversion, an
// expression that names nothing). Not derived from std::exception: the module must
// not be able to catch it by accident.
class ScriptError {
public:
    enum class Kind {
        message,          // TVPThrowExceptionMessage
        unboundFunction,  // TVPThrowPluginUnboundFunctionError; message is the narrow signature text
        injected,         // a host call made to raise by the test
        script,           // the engine's own error
    };
    ScriptError(Kind errorKind, std::string errorMessage) : kind(errorKind), message(std::move(errorMessage)) {}

    Kind kind;
    std::string message;  // UTF-8
};

enum class ValueType : std::uint8_t { voidValue, integer, real, string, object };

class Object;

// The host's own result codes (the module only tests for negative).
constexpr HostResult kFailed = -1;            // a read made to fail, InstanceOf false
constexpr HostResult kMemberNotFound = -1001;
constexpr HostResult kNotCallable = -1002;

// A value inside the engine (a member's value). Holds no reference by itself:
// whoever stores one with an object adds and drops the reference.
struct Variant {
    ValueType type = ValueType::voidValue;
    tTVInteger integer = 0;
    double real = 0.0;
    std::u16string string;
    Object* object = nullptr;
};

// A value held by the test: a script argument, a result, a member to set. Its
// tTJSVariant lives on the heap so that its address stays put when the Value moves;
// it counts as a live value like any other. A Value must not outlive its Host.
class Value {
public:
    Value();  // void
    Value(int integer);
    Value(tTVInteger integer);
    Value(double real);
    Value(const char16_t* text);
    Value(const std::u16string& text);
    Value(Object* object);  // takes a reference; null gives an object value without object
    Value(std::nullptr_t);  // an object value without object
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(Value other) noexcept;
    ~Value();

    tTJSVariant* get() const { return storage.get(); }
    ValueType type() const;
    tTVInteger integer() const;      // of an integer value
    double real() const;             // of a real value
    std::u16string string() const;   // of a string value
    Object* object() const;          // of an object value, no reference

private:
    std::unique_ptr<tTJSVariant> storage;  // null only after a move
};

// A host object as the test sees it: the module sees only iTJSDispatch2. The
// overrides of iTJSDispatch2 are what the module calls; they are logged, counted
// and subject to fault injection. The plain member functions are for tests.
// Every object is a tTJSNativeClassMethod, so that a method object can be handed
// out as one without a cast the sanitizers would reject.
class Object : public tTJSNativeClassMethod {
public:
    Object(Host& owner, std::string objectLabel, Class* objectClass);
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    std::uint32_t HOST_CDECL AddRef() override;
    std::uint32_t HOST_CDECL Release() override;
    HostResult HOST_CDECL Call(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                               tTJSVariant* result, std::int32_t argCount, tTJSVariant** args,
                               iTJSDispatch2* thisObject) override;
    HostResult HOST_CDECL GetMember(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                    tTJSVariant* result, iTJSDispatch2* thisObject) override;
    HostResult HOST_CDECL SetMember(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                    const tTJSVariant* value, iTJSDispatch2* thisObject) override;
    HostResult HOST_CDECL RemoveMember(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                       iTJSDispatch2* thisObject) override;
    HostResult HOST_CDECL InstanceOf(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                     const tjs_char* className, iTJSDispatch2* thisObject) override;

    // For tests; none of these is logged.
    const std::string& label() const { return objectLabel; }
    std::uint32_t refCount() const { return references; }
    bool alive() const { return references > 0; }
    Class* classObject() const { return objectClass; }
    void setMember(const std::u16string& name, const Value& value);  // creates or replaces
    bool hasOwnMember(const std::u16string& name) const;
    void removeOwnMember(const std::u16string& name);
    // Reads member name as a script would (own members, then the class's; a property
    // is read for this object). Negative when there is no such member.
    HostResult readMember(const std::u16string& name, Value& result);
    bool isInstanceOf(const std::u16string& className) const;

    // Engine internals (testhost's own files), not for tests.
    virtual ~Object();
    // GetMember without the log and the fault injection.
    virtual HostResult getOwn(std::uint32_t flags, const tjs_char* name, tTJSVariant* result, Object* thisObject);
    virtual HostResult callSelf(tTJSVariant* result, std::int32_t argCount, tTJSVariant** args, Object* thisObject);
    HostResult lookup(std::uint32_t flags, const std::u16string& name, tTJSVariant* result, Object* thisObject);
    const Variant* findMember(const std::u16string& name) const;  // own, then the class chain
    void setMemberVariant(const std::u16string& name, const Variant& value);
    void addReference() { ++references; }
    void dropReference();
    Host& host() { return owner; }

protected:
    // Called when the last reference goes: drop what the object holds.
    virtual void finalize();
    bool checkAlive(const char* operation);

private:
    Host& owner;
    std::string objectLabel;
    Class* objectClass;  // holds a reference; null for plain objects and classes
    std::uint32_t references = 1;
    std::map<std::u16string, Variant> members;  // each object member holds a reference
};

// A script class: members looked up through it by its instances, a name that
// InstanceOf tests against, and an optional base class.
class Class : public Object {
public:
    Class(Host& owner, std::u16string className, Class* baseClass);
    const std::u16string& name() const { return className; }
    Class* base() const { return baseClass; }

protected:
    void finalize() override;

private:
    std::u16string className;
    Class* baseClass;  // holds a reference, or null
};

// A property object: GetMember with a null name reads it for the this-object;
// reading the member it is stored under reads it for the object read from.
class Property : public Object {
public:
    // The getter fills result (an empty value) for thisObject and returns a result code.
    using Getter = std::function<HostResult(Object* thisObject, tTJSVariant* result)>;
    Property(Host& owner, std::string objectLabel, std::u16string propertyName, Getter propertyGetter);
    const std::u16string& name() const { return propertyName; }

    HostResult getOwn(std::uint32_t flags, const tjs_char* name, tTJSVariant* result, Object* thisObject) override;

protected:
    void finalize() override;

private:
    std::u16string propertyName;
    Getter getter;
};

// The method object the host makes around a native callback.
class NativeMethod : public Object {
public:
    NativeMethod(Host& owner, tTJSNativeClassMethodCallback methodCallback);
    tTJSNativeClassMethodCallback callback() const { return methodCallback; }
    HostResult callSelf(tTJSVariant* result, std::int32_t argCount, tTJSVariant** args, Object* thisObject) override;

private:
    tTJSNativeClassMethodCallback methodCallback;
};

// How a member read behaves instead of normally.
struct MemberOverride {
    enum class Kind {
        missing,  // the read fails as for a member that does not exist
        fails,    // the read returns a failure code
        raises,   // the read raises a ScriptError
        value,    // the read gives replacement
    };
    Kind kind;
    Value replacement;  // for Kind::value

    static MemberOverride missing() { return {Kind::missing, Value()}; }
    static MemberOverride fails() { return {Kind::fails, Value()}; }
    static MemberOverride raises() { return {Kind::raises, Value()}; }
    static MemberOverride value(Value v) { return {Kind::value, std::move(v)}; }
};

// Pages with an inaccessible page on either side; data lies inside the accessible ones.
struct GuardedBlock {
    void* base = nullptr;
    std::size_t totalSize = 0;
    std::uint8_t* pagesBegin = nullptr;  // first accessible page
    std::size_t pagesSize = 0;
    std::uint8_t* data = nullptr;
};

// Where the guard page touches the pixel memory: right after the image's last
// byte (catches reads and writes past the end) or right before its first byte.
enum class GuardAt { end, start };

// Pixel memory of one layer: inaccessible pages on either side, read-only until
// the module asks for it with mainImageBufferForWrite. Bytes between rows are
// filled with kPaddingByte so that stray writes there can be found.
class LayerObject : public Object {
public:
    static constexpr std::uint8_t kPaddingByte = 0x5A;

    // pitch 0 means width * 4. Without an image, every size reads as 0.
    LayerObject(Host& owner, std::string objectLabel, Class* layerClass, std::int32_t imageWidth,
                std::int32_t imageHeight, std::int32_t imagePitch, GuardAt guard);
    LayerObject(Host& owner, std::string objectLabel, Class* layerClass);  // no image
    ~LayerObject() override;  // frees the pages of a layer that was never released

    bool hasImage() const { return memory != nullptr; }
    std::int32_t width() const { return imageWidth; }
    std::int32_t height() const { return imageHeight; }
    std::int32_t pitch() const { return imagePitch; }
    std::uint8_t* buffer() const { return topLeft; }  // address of the top-left pixel

    // Pixels as 32-bit words (blue in bits 0-7, alpha in 24-31).
    std::uint32_t pixel(std::int32_t x, std::int32_t y) const;
    void setPixel(std::int32_t x, std::int32_t y, std::uint32_t value);
    void fill(std::uint32_t value);
    std::vector<std::uint32_t> pixels() const;  // row by row
    void setPixels(const std::vector<std::uint32_t>& rowByRow);
    bool paddingIntact() const;  // no byte between rows was written

    // Member reads of this layer (hasImage, imageWidth, ...) behave as told.
    void overrideMember(const std::u16string& name, MemberOverride how);
    void clearOverrides() { overrides.clear(); }

    int readBufferFetches() const { return readFetches; }
    int writeBufferFetches() const { return writeFetches; }
    bool writable() const { return memoryWritable; }
    // Makes the memory read-only again, as before the first mainImageBufferForWrite.
    void protectPixels();

    // The getter behind each Layer property, for this layer.
    HostResult readLayerMember(const std::u16string& name, tTJSVariant* result);

protected:
    void finalize() override;

private:
    void setWritable(bool writable);

    std::int32_t imageWidth = 0;
    std::int32_t imageHeight = 0;
    std::int32_t imagePitch = 0;
    std::uint8_t* topLeft = nullptr;
    void* memory = nullptr;  // the guarded mapping, null without an image
    GuardedBlock guardedBlock;
    std::uint8_t* dataBegin = nullptr;
    std::size_t dataSize = 0;
    bool memoryWritable = false;
    int readFetches = 0;
    int writeFetches = 0;
    std::map<std::u16string, MemberOverride> overrides;
};

// Live counts; references is the sum of the reference counts of live objects.
struct Counts {
    long values = 0;
    long strings = 0;
    long objects = 0;
    long references = 0;
    bool operator==(const Counts& o) const {
        return values == o.values && strings == o.strings && objects == o.objects && references == o.references;
    }
    bool operator!=(const Counts& o) const { return !(*this == o); }
};
std::string toString(const Counts& counts);
std::ostream& operator<<(std::ostream& out, const Counts& counts);

// The fifteen signature texts the host knows, in the module's order; the last is
// the fallback, TVPThrowPluginUnboundFunctionError.
extern const char* const kSignatureTexts[15];
constexpr const char* kFallbackText = "void ::TVPThrowPluginUnboundFunctionError(const char *)";

class Host {
public:
    Host();  // becomes Host::current()
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    static Host& current();

    // The exporter to hand to V2Link.
    FunctionExporter* exporter();

    // --- Script state -------------------------------------------------------------
    Object* global() { return globalObject; }
    // TVPGetScriptDispatch gives null while false.
    void setGlobalAvailable(bool available) { globalAvailable = available; }
    bool isGlobalAvailable() const { return globalAvailable; }
    // TJSCreateNativeClassMethod gives null while false.
    void setNativeMethodsAvailable(bool available) { nativeMethodsAvailable = available; }
    bool areNativeMethodsAvailable() const { return nativeMethodsAvailable; }
    // TVPThrowPluginUnboundFunctionError returns instead of raising while true (a broken host).
    void setUnboundErrorReturns(bool returns) { unboundErrorReturns = returns; }
    bool doesUnboundErrorReturn() const { return unboundErrorReturns; }

    // Objects made here are held by the test until teardown(); a class is also
    // stored as member name of owner (the global object unless given; null: nowhere).
    Object* newObject(std::string label);
    Class* defineClass(const std::u16string& name, Class* base = nullptr);
    Class* defineClassIn(Object* owner, const std::u16string& name, Class* base = nullptr);
    Object* newInstance(Class* objectClass, std::string label);
    // Class Layer with the properties hasImage, imageWidth, imageHeight,
    // mainImageBufferPitch, mainImageBuffer and mainImageBufferForWrite.
    Class* defineLayerClass();
    Class* layerClass() { return layerClassObject; }
    LayerObject* newLayer(std::int32_t width, std::int32_t height, std::int32_t pitch = 0,
                          GuardAt guard = GuardAt::end, std::string label = "");
    LayerObject* newLayerWithoutImage(std::string label = "");
    // Adds a property to a class; the getter runs for the object read from.
    Property* defineProperty(Class* owner, const std::u16string& name, Property::Getter getter);

    // Calls member name of object with the arguments, as a script would, and returns
    // the callee's result code (negative: no such member or not callable). result,
    // when given, is handed to the callee as it is. Host exceptions pass.
    HostResult callMethod(Object* object, const std::u16string& name, const std::vector<Value>& args,
                          Value* result = nullptr);

    // Releases the test's objects and the global object; afterwards, if the module
    // balanced everything, every count is zero.
    void teardown();

    // --- Exporter -----------------------------------------------------------------
    void forget(const std::string& signatureText);  // the exporter no longer knows it
    void forgetFallback() { forget(kFallbackText); }
    void rememberAll() { forgotten.clear(); }
    int lookupCount(const std::string& signatureText) const;
    int lookupCount() const { return static_cast<int>(lookupLog.size()); }
    // Every text asked for, in order, as the host received it.
    const std::vector<std::string>& lookups() const { return lookupLog; }
    // The names array of the last lookup, as a pointer (the fallback's is the module's constant array).
    const char* const* lastLookupNames() const { return lastNames; }

    // --- Instrumentation ----------------------------------------------------------
    // One entry per host function or object operation the module called, in order:
    // "TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Layer",
    // "GetMember Layer.imageWidth flags=0x800", "GetMember Layer.imageWidth this=src",
    // "InstanceOf src Layer", "Release global", "~tTJSVariant", ... (see host.cpp).
    const std::vector<std::string>& log() const { return callLog; }
    void clearLog() { callLog.clear(); }
    Counts counts() const;
    // Contract breaches seen: a value destroyed twice, an object released too often...
    const std::vector<std::string>& misuses() const { return misuseLog; }

    // --- Faults -------------------------------------------------------------------
    // The n-th host call from now (1-based) raises ScriptError(Kind::injected)
    // before doing anything; 0 turns it off. Destructors, Release and AddRef never
    // raise (a real host's do not), nor do the two raising functions.
    void raiseAtCall(long n);
    // Host calls that could have been made to raise, since the last raiseAtCall.
    long faultableCalls() const { return faultableCallCount; }
    // Every read of member name (by name or through its property object) behaves as told.
    void overrideMember(const std::u16string& name, MemberOverride how);
    void clearMemberOverrides() { memberOverrides.clear(); }

    // --- Engine internals (testhost's own files) ------------------------------------
    void logCall(std::string entry);
    void hostCall(const char* what);  // counts it and raises when it is the injected one
    void misuse(std::string what);
    const MemberOverride* memberOverride(const std::u16string& name) const;
    void objectBorn(Object* object);
    void objectDied(Object* object);
    void objectUnborn(Object* object);  // its constructor threw after objectBorn
    std::string labelFor(const iTJSDispatch2* object) const;
    Object* asHostObject(iTJSDispatch2* object);  // null for null; a misuse when not one of ours
    Object* adopt(Object* object);                      // held by the test until teardown
    bool lookupFunction(const char* signatureText, void** function);
    void noteLookup(const char* const* names);
    // Addresses of the live tTJSVariants and the live host strings.
    std::set<const void*>& valueRegistry() { return liveValueSet; }
    std::set<const void*>& stringRegistry() { return liveStringSet; }
    bool isHostObject(const iTJSDispatch2* object) const { return knownObjects.count(object) != 0; }

private:
    class Exporter;
    std::unique_ptr<Exporter> exporterObject;
    Object* globalObject = nullptr;
    Class* layerClassObject = nullptr;
    bool globalAvailable = true;
    bool nativeMethodsAvailable = true;
    bool unboundErrorReturns = false;
    bool tornDown = false;
    std::vector<Object*> testReferences;
    std::vector<Object*> allObjects;  // live and dead; freed with the Host
    std::vector<Class*> classes;
    std::vector<std::string> forgotten;
    std::map<std::string, int> lookupCounts;
    std::vector<std::string> lookupLog;
    const char* const* lastNames = nullptr;
    std::vector<std::string> callLog;
    std::vector<std::string> misuseLog;
    std::map<std::u16string, MemberOverride> memberOverrides;
    std::set<const void*> liveValueSet;
    std::set<const void*> liveStringSet;
    std::set<const void*> knownObjects;
    long objectCount = 0;
    long faultableCallCount = 0;
    long raiseAt = 0;
    int layerCount = 0;
};

// The module as the host loads it: opened from path (dlopen; LoadLibrary on
// Windows), its entry points found by the names V2Link and V2Unlink.
class Module {
public:
    explicit Module(const std::string& path);  // raises std::runtime_error when it cannot load
    ~Module();                                 // unloads
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    std::int32_t link(FunctionExporter* exporter);
    std::int32_t unlink();
    void* symbol(const char* name) const;  // null when not exported

private:
    void* handle = nullptr;
    std::int32_t(HOST_STDCALL* linkEntry)(FunctionExporter*) = nullptr;
    std::int32_t(HOST_STDCALL* unlinkEntry)() = nullptr;
};

// UTF-8 (ASCII) of a 16-bit text, for logs and messages.
std::string narrow(const std::u16string& text);
std::string narrow(const tjs_char* text);

}  // namespace testhost
