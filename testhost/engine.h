// engine.h - the simulated host's inside: objects, the state behind Host, values and platform services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace testhost {

// The host's other failure codes (the module only tests for negative).
constexpr HostResult kFailed = -1;  // a read made to fail, InstanceOf false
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

// What a tTJSVariant holds inside its 16 bytes. A string is owned by the value; an
// object carries a reference of the value's own.
struct Payload {
    ValueType type;
    union {
        tTVInteger integer;
        double real;
        std::u16string* string;
        Object* object;
    };
};
static_assert(sizeof(Payload) <= sizeof(tTJSVariant), "a value must fit the caller's storage");
static_assert(alignof(Payload) <= alignof(tTJSVariant), "the caller's storage must be aligned for a value");

// Pages with an inaccessible page on either side; data lies inside the accessible ones.
struct GuardedBlock {
    void* base = nullptr;
    std::size_t totalSize = 0;
    std::uint8_t* pagesBegin = nullptr;  // first accessible page
    std::size_t pagesSize = 0;
    std::uint8_t* data = nullptr;
};

// The pixel memory of a layer with an image.
struct LayerPixels {
    LayerPixels() = default;
    LayerPixels(const LayerPixels&) = delete;
    LayerPixels& operator=(const LayerPixels&) = delete;
    ~LayerPixels();  // frees the pages

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t pitch = 0;
    std::uint8_t* topLeft = nullptr;
    GuardedBlock block;  // data: every row, from the lowest address
    std::size_t dataSize = 0;
    bool writable = false;
};

// What GetMember without a name and a call of the object do.
enum class ObjectKind { plain, scriptClass, property, nativeMethod, layer };

// A property's getter fills result (an empty value) for thisObject.
using PropertyGetter = std::function<HostResult(ObjectCore& thisObject, tTJSVariant* result)>;

// Everything an object is, whichever face (Object, Class, LayerObject) the test sees.
struct ObjectCore {
    ObjectCore(Engine& owner, Object& face, ObjectKind objectKind, std::string objectLabel)
        : engine(owner), self(face), kind(objectKind), label(std::move(objectLabel)) {}

    Engine& engine;
    Object& self;
    ObjectKind kind;
    std::string label;
    Object* objectClass = nullptr;  // holds a reference; null for plain objects and classes
    std::uint32_t references = 1;
    std::map<std::u16string, Variant> members;           // each object member holds a reference
    std::u16string name;                                 // of a class or a property
    PropertyGetter getter;                               // of a property
    tTJSNativeClassMethodCallback callback = nullptr;    // of a native method
    std::unique_ptr<LayerPixels> pixels;                 // of a layer with an image
    std::map<std::u16string, MemberOverride> overrides;  // reads for this object that behave otherwise
    std::map<std::u16string, int> propertyReads;         // property reads for this object, by name
};

inline ObjectCore& coreOf(Object* object) { return object->core(); }

// The operations of iTJSDispatch2 as the module calls them (objects.cpp).
std::uint32_t addRef(ObjectCore& object);
std::uint32_t release(ObjectCore& object);
HostResult callObject(ObjectCore& object, std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                      tTJSVariant* result, std::int32_t argCount, tTJSVariant** args, iTJSDispatch2* thisObject);
HostResult getMember(ObjectCore& object, std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                     tTJSVariant* result, iTJSDispatch2* thisObject);
HostResult setMember(ObjectCore& object, std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                     const tTJSVariant* value, iTJSDispatch2* thisObject);
HostResult removeMember(ObjectCore& object, std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                        iTJSDispatch2* thisObject);
HostResult instanceOf(ObjectCore& object, std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                      const tjs_char* className, iTJSDispatch2* thisObject);

// The engine's side of objects, neither logged nor faulted.
HostResult readMember(ObjectCore& holder, std::uint32_t flags, const tjs_char* name, tTJSVariant* result,
                      ObjectCore& thisObject);
HostResult invoke(ObjectCore& method, tTJSVariant* result, std::int32_t argCount, tTJSVariant** args,
                  ObjectCore& thisObject);
const Variant* findMember(const ObjectCore& object, const std::u16string& name);  // own, then the class's
void storeMember(ObjectCore& object, const std::u16string& name, const Variant& value);
void addReference(ObjectCore& object);
void dropReference(ObjectCore& object);

// One object as the module sees it: the face the test holds, with the operations.
template <class Face>
class EngineObject final : public Face {
public:
    EngineObject(Engine& engine, ObjectKind kind, std::string label)
        : state(engine, *this, kind, std::move(label)) {}

    ObjectCore& core() override { return state; }
    const ObjectCore& core() const override { return state; }

    std::uint32_t HOST_CDECL AddRef() override { return addRef(state); }
    std::uint32_t HOST_CDECL Release() override { return release(state); }
    HostResult HOST_CDECL Call(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint, tTJSVariant* result,
                               std::int32_t argCount, tTJSVariant** args, iTJSDispatch2* thisObject) override {
        return callObject(state, flags, name, hint, result, argCount, args, thisObject);
    }
    HostResult HOST_CDECL GetMember(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                    tTJSVariant* result, iTJSDispatch2* thisObject) override {
        return getMember(state, flags, name, hint, result, thisObject);
    }
    HostResult HOST_CDECL SetMember(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                    const tTJSVariant* value, iTJSDispatch2* thisObject) override {
        return setMember(state, flags, name, hint, value, thisObject);
    }
    HostResult HOST_CDECL RemoveMember(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                       iTJSDispatch2* thisObject) override {
        return removeMember(state, flags, name, hint, thisObject);
    }
    HostResult HOST_CDECL InstanceOf(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                     const tjs_char* className, iTJSDispatch2* thisObject) override {
        return instanceOf(state, flags, name, hint, className, thisObject);
    }

private:
    ObjectCore state;
};

// The state behind Host, and what host functions and objects report to.
class Engine {
public:
    explicit Engine(Host& owner);
    static Engine& current();  // of Host::current()

    // Objects are counted once built; they are freed with the Host.
    template <class Face>
    EngineObject<Face>* make(ObjectKind kind, std::string label, Object* objectClass = nullptr) {
        auto made = std::make_unique<EngineObject<Face>>(*this, kind, std::move(label));
        adoptObject(*made, objectClass);
        return made.release();
    }
    void adoptObject(Object& object, Object* objectClass);
    void objectDied() { --objectCount; }
    void deleteObjects();
    Object* holdForTest(Object* object);  // released by teardown()
    EngineObject<Object>* defineProperty(Class* owner, const std::u16string& name, PropertyGetter getter);
    Class* defineClassIn(Object* owner, const std::u16string& name);

    // The entry of a host function: logs it and notes a call of an address this host never gave.
    void enterFunction(const void* function, std::string logEntry);
    void logCall(std::string entry) { callLog.push_back(std::move(entry)); }
    void hostCall(const char* what);  // counts it and raises when it is the injected one
    void misuse(std::string what) { misuseLog.push_back(std::move(what)); }
    void checkHint(const std::uint32_t* hint, const char* operation);
    HostResult succeeded() const { return successCode; }
    std::string labelFor(const iTJSDispatch2* object) const;
    ObjectCore* asHostObject(iTJSDispatch2* object);  // null for null; a misuse when not one of ours
    bool lookupFunction(const char* signatureText, void** function);

    Host& host;
    Object* globalObject = nullptr;
    Class* layerClassObject = nullptr;
    bool globalAvailable = true;
    bool nativeMethodsAvailable = true;
    bool unboundErrorReturns = false;
    HostResult successCode = kHostOk;
    bool tornDown = false;
    std::vector<Object*> testReferences;
    std::vector<Object*> allObjects;  // live and dead; freed with the Host
    std::set<const void*> knownObjects;
    long objectCount = 0;
    int layerCount = 0;

    std::vector<std::string> forgotten;
    std::map<std::string, int> lookupCounts;
    std::vector<std::string> lookupLog;
    const char* const* lastNames = nullptr;
    std::vector<const char* const*> fallbackNames;
    std::set<const void*> handedOut;  // addresses of host functions given to the module
    std::vector<std::string> notLookedUp;

    std::vector<std::string> callLog;
    std::vector<std::string> misuseLog;
    std::set<const void*> liveValues;   // addresses of the live tTJSVariants
    std::set<const void*> liveStrings;  // addresses of the live host strings' contents
    long faultableCallCount = 0;
    long raiseAt = 0;
};

// Value storage operations; each checks and keeps the registry of live values.
void constructValue(Engine& engine, tTJSVariant* value, const Variant& from);
void destroyValue(Engine& engine, tTJSVariant* value);
void assignValue(Engine& engine, tTJSVariant* value, const Variant& from);         // replaces what it held
bool checkValue(Engine& engine, const tTJSVariant* value, const char* operation);  // a misuse when not live
Variant variantOf(const tTJSVariant* value);                                       // a copy; no reference taken
Variant integerVariant(tTVInteger integer);
Variant objectVariant(Object* object);

// Member storage: the reference a stored object value holds.
void holdVariant(const Variant& value);
void dropVariant(const Variant& value);

// Conversions as a script sees them; a value that cannot be converted raises.
tTVInteger integerOf(const Variant& value);
double realOf(const Variant& value);
Object* objectOf(const Variant& value);

// Class Layer's members, read for a layer (layer.cpp).
HostResult readLayerProperty(ObjectCore& layer, const std::u16string& name, tTJSVariant* result);
std::unique_ptr<LayerPixels> makeLayerPixels(std::int32_t width, std::int32_t height, std::int32_t pitch,
                                             GuardAt guard);

// data ends at the end of the accessible pages (atEnd) or starts at their beginning.
GuardedBlock allocateGuarded(std::size_t dataSize, bool atEnd);
void protectGuarded(const GuardedBlock& block, bool writable);
void freeGuarded(GuardedBlock& block);

// Shared libraries: open (null on failure, with a reason), find an export, close;
// whether two addresses lie in the image of one loaded program or library.
void* openLibrary(const std::string& path, std::string& error);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);
bool sameImage(const void* first, const void* second);

}  // namespace testhost
