// objects.cpp - reference-counted script objects: members, classes, properties, native methods.
#include <cstdio>
#include <utility>

#include "testhost/engine.h"

namespace testhost {

namespace {

std::string flagsText(std::uint32_t flags) {
    if (flags == 0) return "";
    char text[32];
    std::snprintf(text, sizeof text, " flags=0x%x", static_cast<unsigned>(flags));
    return text;
}

}  // namespace

Object::Object(Host& host, std::string label, Class* cls) : owner(host), objectLabel(std::move(label)), objectClass(cls) {
    if (objectClass != nullptr) objectClass->addReference();
    owner.objectBorn(this);
}

Object::~Object() = default;

// --- Operations the module calls: logged, faultable ----------------------------------

bool Object::checkAlive(const char* operation) {
    if (references > 0) return true;
    owner.misuse(std::string(operation) + " on " + objectLabel + ", which was already released");
    return false;
}

std::uint32_t Object::AddRef() {
    owner.logCall("AddRef " + objectLabel);
    if (!checkAlive("AddRef")) return 0;
    addReference();
    return references;
}

std::uint32_t Object::Release() {
    owner.logCall("Release " + objectLabel);
    if (!checkAlive("Release")) return 0;
    dropReference();
    return references;
}

namespace {

std::string target(const Object& object, const tjs_char* name, std::uint32_t flags, const iTJSDispatch2* thisObject,
                   Host& host) {
    std::string text = object.label();
    if (name != nullptr) text += "." + narrow(name);
    text += flagsText(flags);
    if (thisObject != &object) text += " this=" + host.labelFor(thisObject);
    return text;
}

}  // namespace

HostResult Object::Call(std::uint32_t flags, const tjs_char* name, std::uint32_t*, tTJSVariant* result,
                        std::int32_t argCount, tTJSVariant** args, iTJSDispatch2* thisObject) {
    owner.logCall("Call " + target(*this, name, flags, thisObject, owner));
    owner.hostCall("Call");
    if (!checkAlive("Call")) return kFailed;
    Object* self = thisObject != nullptr ? owner.asHostObject(thisObject) : this;
    if (name == nullptr) return callSelf(result, argCount, args, self);
    const Variant* member = findMember(name);
    if (member == nullptr) return kMemberNotFound;
    if (member->type != ValueType::object || member->object == nullptr) return kNotCallable;
    return member->object->callSelf(result, argCount, args, self);
}

HostResult Object::GetMember(std::uint32_t flags, const tjs_char* name, std::uint32_t*, tTJSVariant* result,
                             iTJSDispatch2* thisObject) {
    owner.logCall("GetMember " + target(*this, name, flags, thisObject, owner));
    owner.hostCall("GetMember");
    if (!checkAlive("GetMember")) return kFailed;
    if (result != nullptr && !checkValue(owner, result, "GetMember")) return kFailed;
    return getOwn(flags, name, result, thisObject != nullptr ? owner.asHostObject(thisObject) : this);
}

HostResult Object::SetMember(std::uint32_t flags, const tjs_char* name, std::uint32_t*, const tTJSVariant* value,
                             iTJSDispatch2* thisObject) {
    owner.logCall("SetMember " + target(*this, name, flags, thisObject, owner));
    owner.hostCall("SetMember");
    if (!checkAlive("SetMember")) return kFailed;
    if (name == nullptr || !checkValue(owner, value, "SetMember")) return kFailed;
    if ((flags & FLAG_CREATE_MEMBER) == 0 && findMember(name) == nullptr) return kMemberNotFound;
    setMemberVariant(name, variantOf(value));
    return kHostOk;
}

HostResult Object::RemoveMember(std::uint32_t flags, const tjs_char* name, std::uint32_t*, iTJSDispatch2* thisObject) {
    owner.logCall("RemoveMember " + target(*this, name, flags, thisObject, owner));
    owner.hostCall("RemoveMember");
    if (!checkAlive("RemoveMember")) return kFailed;
    if (name == nullptr || !hasOwnMember(name)) return kMemberNotFound;
    removeOwnMember(name);
    return kHostOk;
}

HostResult Object::InstanceOf(std::uint32_t flags, const tjs_char* name, std::uint32_t*, const tjs_char* className,
                              iTJSDispatch2* thisObject) {
    std::string text = "InstanceOf " + objectLabel;
    if (name != nullptr) text += "." + narrow(name);
    text += " " + narrow(className) + flagsText(flags);
    if (thisObject != this) text += " this=" + owner.labelFor(thisObject);
    owner.logCall(text);
    owner.hostCall("InstanceOf");
    if (!checkAlive("InstanceOf") || className == nullptr) return kFailed;
    const Object* tested = this;
    if (name != nullptr) {
        const Variant* member = findMember(name);
        if (member == nullptr) return kMemberNotFound;
        tested = member->type == ValueType::object ? member->object : nullptr;
    }
    return tested != nullptr && tested->isInstanceOf(className) ? kHostOk : kFailed;
}

// --- The engine's side ---------------------------------------------------------------

HostResult Object::getOwn(std::uint32_t flags, const tjs_char* name, tTJSVariant* result, Object* thisObject) {
    if (name == nullptr) return kFailed;  // only a property can be read without a name
    return lookup(flags, name, result, thisObject);
}

HostResult Object::lookup(std::uint32_t flags, const std::u16string& name, tTJSVariant* result, Object* thisObject) {
    if (const MemberOverride* how = owner.memberOverride(name)) {
        switch (how->kind) {
            case MemberOverride::Kind::missing: return kMemberNotFound;
            case MemberOverride::Kind::fails: return kFailed;
            case MemberOverride::Kind::raises:
                throw ScriptError(ScriptError::Kind::script, "reading " + narrow(name) + " failed");
            case MemberOverride::Kind::value:
                if (result != nullptr) assignValue(owner, result, variantOf(how->replacement.get()));
                return kHostOk;
        }
    }
    const Variant* member = findMember(name);
    if (member == nullptr) return kMemberNotFound;
    if ((flags & FLAG_PROPERTY_OBJECT) == 0 && member->type == ValueType::object) {
        if (auto* property = dynamic_cast<Property*>(member->object)) {
            // Read for the object the member was read from, not for the class holding it.
            return property->getOwn(0, nullptr, result, thisObject);
        }
    }
    if (result != nullptr) assignValue(owner, result, *member);
    return kHostOk;
}

HostResult Object::callSelf(tTJSVariant*, std::int32_t, tTJSVariant**, Object*) { return kNotCallable; }

const Variant* Object::findMember(const std::u16string& name) const {
    for (const Object* object = this; object != nullptr;) {
        auto it = object->members.find(name);
        if (it != object->members.end()) return &it->second;
        // An instance finds its class's members; a class finds its base's.
        if (object->objectClass != nullptr) {
            object = object->objectClass;
        } else if (auto* cls = dynamic_cast<const Class*>(object)) {
            object = cls->base();
        } else {
            object = nullptr;
        }
    }
    return nullptr;
}

void Object::setMemberVariant(const std::u16string& name, const Variant& value) {
    holdVariant(value);
    auto it = members.find(name);
    if (it == members.end()) {
        members.emplace(name, value);
        return;
    }
    const Variant old = it->second;
    it->second = value;
    dropVariant(old);
}

void Object::setMember(const std::u16string& name, const Value& value) { setMemberVariant(name, variantOf(value.get())); }

bool Object::hasOwnMember(const std::u16string& name) const { return members.count(name) != 0; }

void Object::removeOwnMember(const std::u16string& name) {
    auto it = members.find(name);
    if (it == members.end()) return;
    const Variant old = it->second;
    members.erase(it);
    dropVariant(old);
}

HostResult Object::readMember(const std::u16string& name, Value& result) { return lookup(0, name, result.get(), this); }

bool Object::isInstanceOf(const std::u16string& className) const {
    for (const Class* cls = objectClass; cls != nullptr; cls = cls->base()) {
        if (cls->name() == className) return true;
    }
    return false;
}

void Object::dropReference() {
    if (references == 0) {
        owner.misuse(objectLabel + " released too often");
        return;
    }
    if (--references > 0) return;
    finalize();
    owner.objectDied(this);
}

void Object::finalize() {
    // Members may refer back to this object; take them out before dropping them.
    std::map<std::u16string, Variant> held;
    held.swap(members);
    for (auto& member : held) dropVariant(member.second);
    if (Class* cls = std::exchange(objectClass, nullptr)) cls->dropReference();
}

// --- Class ---------------------------------------------------------------------------

Class::Class(Host& host, std::u16string name, Class* base)
    : Object(host, narrow(name), nullptr), className(std::move(name)), baseClass(base) {
    if (baseClass != nullptr) baseClass->addReference();
}

void Class::finalize() {
    Object::finalize();
    if (Class* base = std::exchange(baseClass, nullptr)) base->dropReference();
}

// --- Property ------------------------------------------------------------------------

Property::Property(Host& host, std::string label, std::u16string name, Getter propertyGetter)
    : Object(host, std::move(label), nullptr), propertyName(std::move(name)), getter(std::move(propertyGetter)) {}

HostResult Property::getOwn(std::uint32_t flags, const tjs_char* name, tTJSVariant* result, Object* thisObject) {
    if (name != nullptr) return Object::getOwn(flags, name, result, thisObject);
    if (const MemberOverride* how = host().memberOverride(propertyName)) {
        switch (how->kind) {
            case MemberOverride::Kind::missing: return kMemberNotFound;
            case MemberOverride::Kind::fails: return kFailed;
            case MemberOverride::Kind::raises:
                throw ScriptError(ScriptError::Kind::script, "reading " + narrow(propertyName) + " failed");
            case MemberOverride::Kind::value:
                if (result != nullptr) assignValue(host(), result, variantOf(how->replacement.get()));
                return kHostOk;
        }
    }
    if (result == nullptr) return kFailed;
    return getter(thisObject != nullptr ? thisObject : this, result);
}

void Property::finalize() {
    getter = nullptr;
    Object::finalize();
}

// --- NativeMethod --------------------------------------------------------------------

NativeMethod::NativeMethod(Host& host, tTJSNativeClassMethodCallback nativeCallback)
    : Object(host, "method", nullptr), methodCallback(nativeCallback) {}

HostResult NativeMethod::callSelf(tTJSVariant* result, std::int32_t argCount, tTJSVariant** args, Object* thisObject) {
    // As the host calls every native method: cdecl, result, count, arguments, this.
    return methodCallback(result, argCount, args, thisObject);
}

}  // namespace testhost
