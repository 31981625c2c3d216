// registrants.h - registrant lists and the plug-in entry points.
//
// File: everything the module does at link and unlink is done by registrants,
// objects of static storage duration that join one of three phase lists when they
// are constructed. V2Link runs every Register, phase 0, 1, then 2; V2Unlink runs
// every Unregister in the same phase order (not reversed: the method goes before
// the property objects it reads). Within a phase the registrant constructed last
// runs first.
#pragma once

#include <cstdint>

#include "host/tjs_interface.h"

struct ncbAutoRegister {
    explicit ncbAutoRegister(int phase) noexcept;
    virtual void Register() = 0;
    virtual void Unregister() = 0;

    ncbAutoRegister* next;  // next registrant of the same phase, or null
};

struct ncbCallbackAutoRegister : ncbAutoRegister {
    using Callback = void (*)();
    ncbCallbackAutoRegister(int phase, Callback onRegister, Callback onUnregister) noexcept;
    void Register() override;
    void Unregister() override;

    Callback registerFunction;    // or null
    Callback unregisterFunction;  // or null
};

struct ncbNativeFunctionAutoRegister : ncbAutoRegister {
    using ncbAutoRegister::ncbAutoRegister;
};

constexpr int kRegistrantPhaseCount = 3;
// List heads, constant-initialised so that no file's initialisation order matters.
extern ncbAutoRegister* registrantLists[kRegistrantPhaseCount];

#if defined(_WIN32)
#define BOXREDUCE_EXPORT
#else
#define BOXREDUCE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
BOXREDUCE_EXPORT std::int32_t HOST_STDCALL V2Link(FunctionExporter* exporter);
BOXREDUCE_EXPORT std::int32_t HOST_STDCALL V2Unlink();
}
