// engine.h - what the simulated host's own files share: value payloads and platform services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "testhost/testhost.h"

namespace testhost {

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

// Value storage operations; each checks and keeps the host's registry of live values.
void constructValue(Host& host, tTJSVariant* value, const Variant& from);
void destroyValue(Host& host, tTJSVariant* value);
void assignValue(Host& host, tTJSVariant* value, const Variant& from);  // replaces what it held
bool checkValue(Host& host, const tTJSVariant* value, const char* operation);  // a misuse when not live
Variant variantOf(const tTJSVariant* value);  // a copy; no reference taken

// Member storage: the reference a stored object value holds.
void holdVariant(const Variant& value);
void dropVariant(const Variant& value);

// Conversions as a script sees them; a value that cannot be converted raises.
tTVInteger integerOf(const Variant& value);
double realOf(const Variant& value);
Object* objectOf(const Variant& value);

// data ends at the end of the accessible pages (atEnd) or starts at their beginning.
GuardedBlock allocateGuarded(std::size_t dataSize, bool atEnd);
void protectGuarded(const GuardedBlock& block, bool writable);
void freeGuarded(GuardedBlock& block);

// Shared libraries: open (null on failure, with a reason), find an export, close.
void* openLibrary(const std::string& path, std::string& error);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);

}  // namespace testhost
