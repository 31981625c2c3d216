// testhost.h - a simulated host script engine that loads, links and watches the module.
//
// File: a small script engine, enough that the module cannot tell it from the real
// host: values inside tTJSVariant's 16 bytes, host strings, reference-counted objects
// with members, property objects, classes, a global object, native method objects, a
// FunctionExporter that knows the host functions by their signature texts, and class
// Layer whose instances own pixel memory between inaccessible guard pages.
//
// Everything the module does is observable: every host function and object operation
// it calls is appended to the call log; values, strings, objects and references are
// counted while they live; misuse (destroying a value twice, calling a released
// object, a hint that is not null) is recorded rather than crashing. Faults can be
// injected: the n-th host call raises a ScriptError, a layer member read fails, raises
// or gives another value, a host function or the fallback is unknown to the exporter.
//
// One Host exists at a time; the host functions the module calls reach it through
// Host::current(). What the test itself does (building objects, calling methods as a
// script would, reading pixels) goes through this API and is neither logged nor
// counted as a host call. The engine's inside is in engine.h.
//
//     testhost::Host host;
//     host.defineLayerClass();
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
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "host/tjs_interface.h"

namespace testhost {

class Engine;
struct ObjectCore;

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

// What a read or call of a member that does not exist returns.
constexpr HostResult kMemberNotFound = -1001;

class Object;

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
    tTVInteger integer() const;     // of an integer value
    double real() const;            // of a real value
    std::u16string string() const;  // of a string value
    Object* object() const;         // of an object value, no reference

private:
    std::unique_ptr<tTJSVariant> storage;  // null only after a move
};

// A host object as the test sees it; the module sees only iTJSDispatch2. The
// iTJSDispatch2 operations are what the module calls: logged, counted and subject to
// fault injection. The member functions here are for tests and are none of that.
// Every object is a tTJSNativeClassMethod, so that a method object can be handed
// out as one without a cast the sanitizers would reject.
class Object : public tTJSNativeClassMethod {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const std::string& label() const;
    std::uint32_t refCount() const;
    bool alive() const { return refCount() > 0; }
    void setMember(const std::u16string& name, const Value& value);  // creates or replaces
    bool hasOwnMember(const std::u16string& name) const;
    void removeOwnMember(const std::u16string& name);
    // Reads member name as a script would (own members, then the class's; a property
    // is read for this object). Negative when there is no such member.
    HostResult readMember(const std::u16string& name, Value& result);
    // The object member name holds (own or the class's), without a reference; null if none.
    Object* memberObject(const std::u16string& name) const;

    // The engine's side of the object.
    virtual ObjectCore& core() = 0;
    virtual const ObjectCore& core() const = 0;

protected:
    Object() = default;
    virtual ~Object() = default;  // objects go with their Host
    friend class Engine;
};

// A script class: its instances find its members, InstanceOf tests against its name.
class Class : public Object {
public:
    const std::u16string& name() const;

protected:
    Class() = default;
};

// Where the guard page touches the pixel memory: right after the image's last
// byte (catches reads and writes past the end) or right before its first byte.
enum class GuardAt { end, start };

// How a read of a layer member behaves instead of normally.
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

// An instance of class Layer. Its pixel memory has an inaccessible page on either
// side and stays read-only until the module asks for mainImageBufferForWrite. Bytes
// between rows are filled with kPaddingByte so that stray writes there can be found.
class LayerObject : public Object {
public:
    static constexpr std::uint8_t kPaddingByte = 0x5A;

    bool hasImage() const;  // without an image, every size reads as 0
    std::int32_t width() const;
    std::int32_t height() const;
    std::int32_t pitch() const;
    std::uint8_t* buffer() const;  // address of the top-left pixel

    // Pixels as 32-bit words (blue in bits 0-7, alpha in 24-31).
    std::uint32_t pixel(std::int32_t x, std::int32_t y) const;
    void setPixel(std::int32_t x, std::int32_t y, std::uint32_t value);
    void fill(std::uint32_t value);
    std::vector<std::uint32_t> pixels() const;  // row by row
    void setPixels(const std::vector<std::uint32_t>& rowByRow);
    bool paddingIntact() const;  // no byte between rows was written

    // Reads of member name for this layer (by name or through its property object) behave as told.
    void overrideMember(const std::u16string& name, MemberOverride how);
    void clearOverrides();

    int readBufferFetches() const;   // reads of mainImageBuffer
    int writeBufferFetches() const;  // reads of mainImageBufferForWrite
    bool writable() const;
    // Makes the memory read-only again, as before the first mainImageBufferForWrite.
    void protectPixels();
    // Makes the memory writable, as mainImageBufferForWrite does, for a test that fills
    // a large image in place through buffer(); protectPixels() ends it.
    void unprotectPixels();

protected:
    LayerObject() = default;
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
    Object* global();
    // TVPGetScriptDispatch gives null while false.
    void setGlobalAvailable(bool available);
    // TJSCreateNativeClassMethod gives null while false.
    void setNativeMethodsAvailable(bool available);
    // TVPThrowPluginUnboundFunctionError returns instead of raising while true (a broken host).
    void setUnboundErrorReturns(bool returns);
    // What GetMember, SetMember, RemoveMember and InstanceOf return when they succeed:
    // 0 unless set; a host may answer with any code that is not negative.
    void setSuccessCode(HostResult code);

    // Objects made here are held by the test until teardown(); a class is also
    // stored as member name of owner (the global object unless given; null: nowhere).
    Object* newObject(std::string label);
    Class* defineClass(const std::u16string& name);
    Class* defineClassIn(Object* owner, const std::u16string& name);
    Object* newInstance(Class* objectClass, std::string label);
    // Class Layer with the properties hasImage, imageWidth, imageHeight,
    // mainImageBufferPitch, mainImageBuffer and mainImageBufferForWrite.
    Class* defineLayerClass();
    Class* layerClass();
    // pitch 0 means width * 4.
    LayerObject* newLayer(std::int32_t width, std::int32_t height, std::int32_t pitch = 0,
                          GuardAt guard = GuardAt::end, std::string label = "");
    LayerObject* newLayerWithoutImage(std::string label = "");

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
    void rememberAll();
    int lookupCount(const std::string& signatureText) const;
    int lookupCount() const;
    // Every text asked for, in order, as the host received it.
    const std::vector<std::string>& lookups() const;
    // The names array of the last lookup, and of every lookup of the fallback, in order.
    const char* const* lastLookupNames() const;
    const std::vector<const char* const*>& fallbackNameArrays() const;
    // Signature texts of the host functions called that this host never handed out,
    // in order: addresses kept from a module image or a host that is gone.
    const std::vector<std::string>& callsNotLookedUp() const;

    // --- Instrumentation ----------------------------------------------------------
    // One entry per host function or object operation the module called, in order:
    // "TVPGetScriptDispatch", "tTJSVariant()", "GetMember global.Layer",
    // "GetMember Layer.imageWidth flags=0x800", "GetMember Layer.imageWidth this=src",
    // "InstanceOf src Layer", "Release global", "~tTJSVariant", ... (see host.cpp).
    const std::vector<std::string>& log() const;
    void clearLog();
    Counts counts() const;
    // Contract breaches seen: a value destroyed twice, an object released too often,
    // a hint that is not null...
    const std::vector<std::string>& misuses() const;
    // The label of an object, "null" or "?" for one the host never made.
    std::string labelFor(const iTJSDispatch2* object) const;
    // The host's own object behind an interface; null for null (a misuse when not one of ours).
    Object* asHostObject(iTJSDispatch2* object);

    // --- Faults -------------------------------------------------------------------
    // The n-th host call from now (1-based) raises ScriptError(Kind::injected)
    // before doing anything; 0 turns it off. Destructors, Release and AddRef never
    // raise (a real host's do not), nor do the two raising functions.
    void raiseAtCall(long n);
    // Host calls that could have been made to raise, since the last raiseAtCall.
    long faultableCalls() const;

private:
    friend class Engine;
    std::unique_ptr<Engine> engine;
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
    void* symbol(const char* name) const;      // null when not exported
    bool contains(const void* address) const;  // within the module's loaded image

private:
    void* handle = nullptr;
    std::int32_t(HOST_STDCALL* linkEntry)(FunctionExporter*) = nullptr;
    std::int32_t(HOST_STDCALL* unlinkEntry)() = nullptr;
};

// UTF-8 (ASCII) of a 16-bit text, for logs and messages.
std::string narrow(const std::u16string& text);
std::string narrow(const tjs_char* text);

}  // namespace testhost
