// tjs_interface.h - what passes between the module and the host script engine.
//
// File: the host's value, string and object types as the module sees them, the
// FunctionExporter handed to V2Link, the flags and result codes the module uses and
// the native method callback type. The module never links against the host: host
// functions are reached through the import table (host_import.h), host objects
// through the virtual operations declared here.
//
// Calling conventions are part of the contract on 32-bit x86 and empty elsewhere:
// host functions pop their own arguments (HOST_STDCALL); object and exporter
// operations and the method callback take the object first and leave the arguments
// for the caller (HOST_CDECL). MinGW would give member functions thiscall, so every
// operation names its convention.
#pragma once

#include <cstdint>

#if defined(__i386__) || defined(_M_IX86)
#if defined(_MSC_VER)
#define HOST_STDCALL __stdcall
#define HOST_CDECL __cdecl
#else
// The reserved spellings: MinGW's <windows.h> defines cdecl as an empty macro, which
// would silently turn every object operation of a file that includes it first into thiscall.
#define HOST_STDCALL __attribute__((__stdcall__))
#define HOST_CDECL __attribute__((__cdecl__))
#endif
#else
#define HOST_STDCALL
#define HOST_CDECL
#endif

using tjs_char = char16_t;  // 16-bit text unit; texts end with a zero
using tTVInteger = std::int64_t;
using tTVReal = double;

// A host result code: negative means failure.
using HostResult = std::int32_t;
constexpr HostResult kHostOk = 0;
constexpr HostResult kHostFailed = -1;  // the call could not be carried out (out of memory)
constexpr HostResult kHostArgumentsRefused = -1003;
constexpr HostResult kHostTooFewArguments = -1004;

// Member flags.
constexpr std::uint32_t FLAG_CREATE_MEMBER = 0x200;    // SetMember creates the member
constexpr std::uint32_t FLAG_PROPERTY_OBJECT = 0x800;  // GetMember yields the property object itself

// A host value, in storage of the caller. Only host functions look inside: the
// module constructs, converts and destroys it through the import table.
struct tTJSVariant {
    alignas(8) unsigned char opaque[16];
};

// A host string, in storage of the caller; likewise opaque to the module.
struct tTJSString {
    void* opaque;
};
using ttstr = tTJSString;

// A reference-counted script object. Operations take the object first; the caller
// pops. The order of the operations is the host's table layout.
class iTJSDispatch2 {
public:
    virtual std::uint32_t HOST_CDECL AddRef() = 0;
    virtual std::uint32_t HOST_CDECL Release() = 0;

    // Calls the object (a method object) or its member name with the arguments.
    virtual HostResult HOST_CDECL Call(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                       tTJSVariant* result, std::int32_t argCount, tTJSVariant** args,
                                       iTJSDispatch2* thisObject) = 0;

    // Reads member name into result; a null name on a property object reads the
    // property for thisObject. FLAG_PROPERTY_OBJECT yields the property object itself.
    virtual HostResult HOST_CDECL GetMember(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                            tTJSVariant* result, iTJSDispatch2* thisObject) = 0;

    // Writes member name; FLAG_CREATE_MEMBER creates it.
    virtual HostResult HOST_CDECL SetMember(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                            const tTJSVariant* value, iTJSDispatch2* thisObject) = 0;

    virtual HostResult HOST_CDECL RemoveMember(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                               iTJSDispatch2* thisObject) = 0;

    // Negative when thisObject (or member name of it) is not an instance of className.
    virtual HostResult HOST_CDECL InstanceOf(std::uint32_t flags, const tjs_char* name, std::uint32_t* hint,
                                             const tjs_char* className, iTJSDispatch2* thisObject) = 0;

protected:
    ~iTJSDispatch2() = default;  // objects go with their last Release, never by delete
};

// The method object the host wraps around a native callback; usable as any object.
class tTJSNativeClassMethod : public iTJSDispatch2 {
protected:
    ~tTJSNativeClassMethod() = default;
};

// The host's native method callback: result value, argument count, argument
// pointers, the object called on. Called cdecl.
using tTJSNativeClassMethodCallback = HostResult(HOST_CDECL*)(tTJSVariant* result, std::int32_t argCount,
                                                              tTJSVariant** args, iTJSDispatch2* thisObject);

// The host's table of functions, handed to V2Link.
class FunctionExporter {
public:
    // Looks up count functions by their signature texts (narrow, NUL-terminated)
    // into functions; true when every text resolved.
    virtual bool HOST_CDECL LookupFunctions(const char* const* names, void** functions, std::uint32_t count) = 0;

protected:
    ~FunctionExporter() = default;
};
