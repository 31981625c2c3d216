// ncb_guards.h - owners of host values, strings and object references.
//
// A host exception may pass through any host call. The module catches nothing;
// these guards are its only cleanup. Where the exception unwinds with the module's
// own tables, their destructors run. A host that raises its exceptions as Windows
// structured exceptions unwinds past the module's frames without running them; for
// that, every live guard stands in one module-wide chain, and the entry frames
// (entry_frame.h) release what the chain holds above them.
#pragma once

#include <utility>

#include "host/host_import.h"

// A guard's place in the chain of live guards, the newest on top.
class ncbUnwindLink {
public:
    ncbUnwindLink(const ncbUnwindLink&) = delete;
    ncbUnwindLink& operator=(const ncbUnwindLink&) = delete;

protected:
    ncbUnwindLink() noexcept = default;
    ~ncbUnwindLink() { leave(); }

    // Puts the guard on top; called once it holds what it must release.
    void join() noexcept;
    // What the destructor would release, for a guard whose destructor will not run.
    virtual void releaseOnUnwind() noexcept = 0;

private:
    friend void ncbReleaseGuardsAbove(ncbUnwindLink* mark) noexcept;
    void leave() noexcept;

    ncbUnwindLink* below = nullptr;
    ncbUnwindLink* above = nullptr;
    bool joined = false;
};

// The newest live guard, or null when none lives.
ncbUnwindLink* ncbNewestGuard() noexcept;
// Takes every guard that joined after mark (null: every guard) off the chain and
// releases what it holds, the newest first. Their destructors must not run afterwards.
void ncbReleaseGuardsAbove(ncbUnwindLink* mark) noexcept;

// A host value in local storage: constructed empty or holding an object, destroyed
// on every path. The destroy function is looked up before anything is constructed,
// so a host that lacks it raises its unbound-function error from the constructor
// with nothing made, never from the destructor.
class ncbLocalVariant final : public ncbUnwindLink {
public:
    ncbLocalVariant() : destroy(destroyVariant.resolve()) {
        constructEmptyVariant(&storage);
        join();
    }
    explicit ncbLocalVariant(iTJSDispatch2* object) : destroy(destroyVariant.resolve()) {
        constructObjectVariant(&storage, object);
        join();
    }
    ~ncbLocalVariant() { destroy(&storage); }

    tTJSVariant* get() { return &storage; }
    void clear() { clearVariant(&storage); }

private:
    void releaseOnUnwind() noexcept override { destroy(&storage); }

    decltype(destroyVariant)::Address destroy;
    tTJSVariant storage;
};

// A host string in local storage, made from a 16-bit text; its destroy function,
// too, is looked up before the string is made.
class ncbLocalString final : public ncbUnwindLink {
public:
    explicit ncbLocalString(const tjs_char* text) : destroy(destroyString.resolve()) {
        constructString(&storage, text);
        join();
    }
    ~ncbLocalString() { destroy(&storage); }

    const ttstr& get() const { return storage; }

private:
    void releaseOnUnwind() noexcept override { destroy(&storage); }

    decltype(destroyString)::Address destroy;
    tTJSString storage;
};

// One reference to a host object that the module obtained and must release.
// Raw iTJSDispatch2 pointers elsewhere mean "not ours".
class ncbObjectRef final : public ncbUnwindLink {
public:
    ncbObjectRef() noexcept { join(); }
    explicit ncbObjectRef(iTJSDispatch2* owned) noexcept : object(owned) { join(); }
    ~ncbObjectRef() { reset(); }
    ncbObjectRef(ncbObjectRef&& other) noexcept : object(std::exchange(other.object, nullptr)) { join(); }
    ncbObjectRef& operator=(ncbObjectRef&& other) noexcept {
        if (this != &other) {
            reset();
            object = std::exchange(other.object, nullptr);
        }
        return *this;
    }

    iTJSDispatch2* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }

    // Releases the reference now, where the host expects it.
    void reset() noexcept {
        if (iTJSDispatch2* held = std::exchange(object, nullptr)) held->Release();
    }

private:
    void releaseOnUnwind() noexcept override { reset(); }

    iTJSDispatch2* object = nullptr;
};
