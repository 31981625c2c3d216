// runtime_throw.h - passing a throw on to the shared MinGW runtime.
//
// A Windows test program that defines __cxa_throw itself sees every throw of its own
// code first (its definition takes the place of libstdc++-6.dll's; throws inside
// libstdc++ itself do not come by). Once it has looked, it passes the throw on here.
#pragma once

#include <typeinfo>

// The destructor argument is declared thiscall as libstdc++ declares it, which GCC
// flags for a pointer to a plain function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
using ThrownObjectDestructor = void(_GLIBCXX_CDTOR_CALLABI*)(void*);
#pragma GCC diagnostic pop

// Throws object as libstdc++-6.dll's __cxa_throw does.
[[noreturn]] void throwWithSharedRuntime(void* object, std::type_info* type, ThrownObjectDestructor destroy);
