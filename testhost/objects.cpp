// objects.cpp - reference-counted script objects: members, classes, properties, native methods.
#include <cstdio>
#include <utility>

#include "testhost/engine.h"

namespace testhost {

namespace {

// Flags 0 add nothing; flags 0x800 give " flags=0x800", as in the log entry "GetMember
// Layer.imageWidth flags=0x800".
std::string flagsText(std::uint32_t flags) {
    if (flags == 0) return "";
    char text[32];
    std::snprintf(text, sizeof text, " flags=0x%x", static_cast<unsigned>(flags));
    return text;
}

// "<object>[.<name>][ flags=0x<hex>][ this=<object>]"; "this=" only for another object.
std::string target(const ObjectCore& object, const tjs_char* name, std::uint32_t flags,
                   const iTJSDispatch2* thisObject) {
    std::string text = object.label;
    if (name != nullptr) text += "." + narrow(name);
    text += flagsText(flags);
    // A thisObject other than the object's own interface is named, including null, so a call made
    // for another object reads e.g. "GetMember Layer.imageWidth this=src".
    if (thisObject != &object.self) text += " this=" + object.engine.labelFor(thisObject);
    return text;
}

// A released object has no references left; any operation on it is recorded as misuse and the
// caller gives up with kFailed instead of working on it.
bool checkAlive(ObjectCore& object, const char* operation) {
    if (object.references > 0) return true;
    object.engine.misuse(std::string(operation) + " on " + object.label + ", which was already released");
    return false;
}

// What an operation that logs, checks and may raise does first; false when the
// object was already released.
bool enterOperation(ObjectCore& object, const char* operation, const std::string& logEntry,
                    const std::uint32_t* hint) {
    // Logging comes first so that the call appears in the log whatever follows: a hint check, a
    // raise or a released object.
    object.engine.logCall(std::string(operation) + " " + logEntry);
    object.engine.checkHint(hint, operation);
    object.engine.hostCall(operation);
    return checkAlive(object, operation);
}

// The object an operation works for: thisObject, or the object called when null.
ObjectCore& thisOrSelf(ObjectCore& object, iTJSDispatch2* thisObject) {
    // A null thisObject gives no host object, so the object called is used; otherwise the
    // operation works for the host object behind the interface.
    ObjectCore* other = object.engine.asHostObject(thisObject);
    return other != nullptr ? *other : object;
}

// A member read made to behave otherwise: the one place an override takes effect.
HostResult applyOverride(const MemberOverride& how, const std::u16string& name, ObjectCore& reader,
                         tTJSVariant* result) {
    // Each kind maps to one outcome; for Kind::value the replacement is assigned to result and the
    // read reports kHostOk as a normal read would.
    switch (how.kind) {
        case MemberOverride::Kind::missing: return kMemberNotFound;
        case MemberOverride::Kind::fails: return kFailed;
        case MemberOverride::Kind::raises:
            throw ScriptError(ScriptError::Kind::script,
                              "reading " + narrow(name) + " of " + reader.label + " failed");
        case MemberOverride::Kind::value:
            assignValue(reader.engine, result, variantOf(how.replacement.get()));
            return kHostOk;
    }
    // Reached only for a kind outside the enumeration.
    return kFailed;
}

// A property read for thisObject: counted, then overridden or got.
HostResult readProperty(ObjectCore& property, ObjectCore& thisObject, tTJSVariant* result) {
    // A read without a place for the result fails before it is counted.
    if (result == nullptr) return kFailed;
    // The tally is kept on the this-object, not on the property, so each layer counts its own
    // reads of a property that lives in the class.
    ++thisObject.propertyReads[property.name];
    auto how = thisObject.overrides.find(property.name);
    // Overrides are looked up on the this-object as well, so an override on one layer leaves other
    // layers reading the same class property untouched.
    if (how != thisObject.overrides.end()) return applyOverride(how->second, property.name, thisObject, result);
    return property.getter(thisObject, result);
}

bool isInstanceOf(const ObjectCore& object, const tjs_char* className) {
    // Only the object's direct class name is compared; an object without a class is never an
    // instance.
    return object.objectClass != nullptr && object.objectClass->core().name == className;
}

}  // namespace

// --- Operations the module calls: logged, faultable ----------------------------------

std::uint32_t addRef(ObjectCore& object) {
    object.engine.logCall("AddRef " + object.label);
    // AddRef and Release skip enterOperation: they take no hint and are never made to raise. On a
    // released object 0 is returned and the count is not revived.
    if (!checkAlive(object, "AddRef")) return 0;
    addReference(object);
    return object.references;
}

std::uint32_t release(ObjectCore& object) {
    object.engine.logCall("Release " + object.label);
    if (!checkAlive(object, "Release")) return 0;
    dropReference(object);
    return object.references;
}

HostResult callObject(ObjectCore& object, std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                      tTJSVariant* result, std::int32_t argCount, tTJSVariant** args, iTJSDispatch2* thisObject) {
    if (!enterOperation(object, "Call", target(object, name, flags, thisObject), hint)) return kFailed;
    ObjectCore& self = thisOrSelf(object, thisObject);
    // Without a name the object itself is called, with self as this.
    if (name == nullptr) return invoke(object, result, argCount, args, self);
    const Variant* member = findMember(object, name);
    if (member == nullptr) return kMemberNotFound;
    // A member that is not an object, or an object value without object, cannot be called; invoke
    // also refuses objects that are not native methods.
    if (member->type != ValueType::object || member->object == nullptr) return kNotCallable;
    // The member's method runs for the this of the call, not for the object or class holding it.
    return invoke(member->object->core(), result, argCount, args, self);
}

HostResult getMember(ObjectCore& object, std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                     tTJSVariant* result, iTJSDispatch2* thisObject) {
    if (!enterOperation(object, "GetMember", target(object, name, flags, thisObject), hint)) return kFailed;
    // A result given is checked before the read, so a rejected result fails the call without
    // reading.
    if (result != nullptr && !checkValue(object.engine, result, "GetMember")) return kFailed;
    const HostResult code = readMember(object, flags, name, result, thisOrSelf(object, thisObject));
    // Failures pass through as they are; a success becomes the configured success code, so after
    // setSuccessCode(5) a good read returns 5 rather than kHostOk.
    return code < 0 ? code : object.engine.succeeded();
}

HostResult setMember(ObjectCore& object, std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                     const tTJSVariant* value, iTJSDispatch2* thisObject) {
    if (!enterOperation(object, "SetMember", target(object, name, flags, thisObject), hint)) return kFailed;
    // A name is required, and a value that checkValue rejects is not stored.
    if (name == nullptr || !checkValue(object.engine, value, "SetMember")) return kFailed;
    // Without FLAG_CREATE_MEMBER the member must already exist, own or the class's; setting a
    // class's member this way stores an own member that shadows it.
    if ((flags & FLAG_CREATE_MEMBER) == 0 && findMember(object, name) == nullptr) return kMemberNotFound;
    storeMember(object, name, variantOf(value));
    return object.engine.succeeded();
}

HostResult removeMember(ObjectCore& object, std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                        iTJSDispatch2* thisObject) {
    if (!enterOperation(object, "RemoveMember", target(object, name, flags, thisObject), hint)) return kFailed;
    // Only own members can be removed; an inherited one gives kMemberNotFound.
    if (name == nullptr || object.members.count(name) == 0) return kMemberNotFound;
    object.self.removeOwnMember(name);
    return object.engine.succeeded();
}

HostResult instanceOf(ObjectCore& object, std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                      const tjs_char* className, iTJSDispatch2* thisObject) {
    // The same text as target, with the class name before the flags, e.g. "InstanceOf src Layer".
    std::string text = object.label;
    if (name != nullptr) text += "." + narrow(name);
    text += " " + narrow(className) + flagsText(flags);
    if (thisObject != &object.self) text += " this=" + object.engine.labelFor(thisObject);
    if (!enterOperation(object, "InstanceOf", text, hint) || className == nullptr) return kFailed;
    const ObjectCore* tested = &object;
    if (name != nullptr) {
        const Variant* member = findMember(object, name);
        if (member == nullptr) return kMemberNotFound;
        // With a name, the member's object is tested; a member that is not an object tests false
        // and gives kFailed, not kNotCallable.
        tested = member->type == ValueType::object && member->object != nullptr ? &member->object->core() : nullptr;
    }
    return tested != nullptr && isInstanceOf(*tested, className) ? object.engine.succeeded() : kFailed;
}

// --- The engine's side ---------------------------------------------------------------

HostResult readMember(ObjectCore& holder, std::uint32_t flags, const tjs_char* name, tTJSVariant* result,
                      ObjectCore& thisObject) {
    if (name == nullptr) {
        // Only a property can be read without a name: for the this-object.
        return holder.kind == ObjectKind::property ? readProperty(holder, thisObject, result) : kFailed;
    }
    const Variant* member = findMember(holder, name);
    if (member == nullptr) return kMemberNotFound;
    // FLAG_PROPERTY_OBJECT asks for the property object itself; without it a property member is
    // read through its getter.
    if ((flags & FLAG_PROPERTY_OBJECT) == 0 && member->type == ValueType::object && member->object != nullptr &&
        member->object->core().kind == ObjectKind::property) {
        // Read for the object the member was read from, not for the class holding it.
        return readProperty(member->object->core(), thisObject, result);
    }
    // A null result still reports kHostOk, so a read can test only that the member exists.
    if (result != nullptr) assignValue(holder.engine, result, *member);
    return kHostOk;
}

HostResult invoke(ObjectCore& method, tTJSVariant* result, std::int32_t argCount, tTJSVariant** args,
                  ObjectCore& thisObject) {
    // Only native method objects can be called; any other kind gives kNotCallable.
    if (method.kind != ObjectKind::nativeMethod) return kNotCallable;
    // As the host calls every native method: cdecl, result, count, arguments, this.
    return method.callback(result, argCount, args, &thisObject.self);
}

// Own members shadow the class's; lookup goes one level only, to the class's own members, not to
// the class's class.
const Variant* findMember(const ObjectCore& object, const std::u16string& name) {
    auto own = object.members.find(name);
    if (own != object.members.end()) return &own->second;
    if (object.objectClass == nullptr) return nullptr;
    const ObjectCore& cls = object.objectClass->core();
    auto inherited = cls.members.find(name);
    return inherited != cls.members.end() ? &inherited->second : nullptr;
}

void storeMember(ObjectCore& object, const std::u16string& name, const Variant& value) {
    // The new value is held before the old is dropped, so storing a value over itself never drops
    // its last reference in between.
    holdVariant(value);
    auto it = object.members.find(name);
    if (it == object.members.end()) {
        object.members.emplace(name, value);
        return;
    }
    // The old value is copied out and dropped after the map entry is replaced, so anything a drop
    // releases sees the member already updated.
    const Variant old = it->second;
    it->second = value;
    dropVariant(old);
}

void addReference(ObjectCore& object) { ++object.references; }

// NOLINTNEXTLINE(misc-no-recursion): a class drops its own class in turn; test object graphs are a few deep.
void dropReference(ObjectCore& object) {
    // An extra drop is recorded as misuse instead of wrapping the count below zero.
    if (object.references == 0) {
        object.engine.misuse(object.label + " released too often");
        return;
    }
    if (--object.references > 0) return;
    // Members may refer back to this object; take them out before dropping them.
    std::map<std::u16string, Variant> held;
    held.swap(object.members);
    for (auto& member : held) dropVariant(member.second);
    // exchange clears the class pointer before the class is dropped, so the object never refers to
    // a class it no longer holds.
    if (Object* cls = std::exchange(object.objectClass, nullptr)) dropReference(cls->core());
    object.getter = nullptr;
    object.overrides.clear();
    // Clearing the getter, overrides and pixels releases what they hold, including the Values of
    // overrides and the guarded pixel memory.
    object.pixels.reset();
    object.engine.objectDied();
}

// --- The test's side -------------------------------------------------------------------

const std::string& Object::label() const { return core().label; }

std::uint32_t Object::refCount() const { return core().references; }

void Object::setMember(const std::u16string& name, const Value& value) {
    // The test's side goes straight to storeMember: not logged, no flag check, and the member is
    // always created or replaced.
    storeMember(core(), name, variantOf(value.get()));
}

bool Object::hasOwnMember(const std::u16string& name) const { return core().members.count(name) != 0; }

void Object::removeOwnMember(const std::u16string& name) {
    std::map<std::u16string, Variant>& members = core().members;
    auto it = members.find(name);
    if (it == members.end()) return;
    // The entry is erased before its value is dropped, as in storeMember.
    const Variant old = it->second;
    members.erase(it);
    dropVariant(old);
}

HostResult Object::readMember(const std::u16string& name, Value& result) {
    // Flags 0 and the object as its own this-object, so a property member runs its getter for this
    // object.
    return testhost::readMember(core(), 0, name.c_str(), result.get(), core());
}

Object* Object::memberObject(const std::u16string& name) const {
    const Variant* member = findMember(core(), name);
    // An object value without object also gives null.
    return member != nullptr && member->type == ValueType::object ? member->object : nullptr;
}

const std::u16string& Class::name() const { return core().name; }

}  // namespace testhost
