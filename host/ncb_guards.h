// ncb_guards.h - owners of host values, strings and object references.
//
// A host exception may pass through any host call. The module catches nothing;
// these guards are its only cleanup, and they run while such an exception unwinds.
#pragma once

#include <utility>

#include "host/host_import.h"

// A host value in local storage: constructed empty, destroyed on every path.
class ncbLocalVariant {
public:
    ncbLocalVariant() { constructEmptyVariant(&storage); }
    explicit ncbLocalVariant(iTJSDispatch2* object) { constructObjectVariant(&storage, object); }
    ~ncbLocalVariant() { destroyVariant(&storage); }
    ncbLocalVariant(const ncbLocalVariant&) = delete;
    ncbLocalVariant& operator=(const ncbLocalVariant&) = delete;

    tTJSVariant* get() { return &storage; }
    void clear() { clearVariant(&storage); }

private:
    tTJSVariant storage;
};

// A host string in local storage, made from a 16-bit text.
class ncbLocalString {
public:
    explicit ncbLocalString(const tjs_char* text) { constructString(&storage, text); }
    ~ncbLocalString() { destroyString(&storage); }
    ncbLocalString(const ncbLocalString&) = delete;
    ncbLocalString& operator=(const ncbLocalString&) = delete;

    const ttstr& get() const { return storage; }

private:
    tTJSString storage;
};

// One reference to a host object that the module obtained and must release.
// Raw iTJSDispatch2 pointers elsewhere mean "not ours".
class ncbObjectRef {
public:
    ncbObjectRef() = default;
    explicit ncbObjectRef(iTJSDispatch2* owned) : object(owned) {}
    ~ncbObjectRef() { reset(); }
    ncbObjectRef(ncbObjectRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    ncbObjectRef& operator=(ncbObjectRef&& other) noexcept {
        if (this != &other) {
            reset();
            object = std::exchange(other.object, nullptr);
        }
        return *this;
    }
    ncbObjectRef(const ncbObjectRef&) = delete;
    ncbObjectRef& operator=(const ncbObjectRef&) = delete;

    iTJSDispatch2* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }

    // Releases the reference now, where the host expects it.
    void reset() {
        if (iTJSDispatch2* held = std::exchange(object, nullptr)) held->Release();
    }

private:
    iTJSDispatch2* object = nullptr;
};
