// runtime_throw.cpp - libstdc++-6.dll's own __cxa_throw, found by name.
#include "tests/win32/runtime_throw.h"

#include <cstdlib>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

void throwWithSharedRuntime(void* object, std::type_info* type, ThrownObjectDestructor destroy) {
    using Throw = void (*)(void*, std::type_info*, ThrownObjectDestructor);
    static const auto realThrow = reinterpret_cast<Throw>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("libstdc++-6.dll"), "__cxa_throw")));
    if (realThrow == nullptr) std::abort();
    realThrow(object, type, destroy);
    std::abort();  // the real one does not return
}
