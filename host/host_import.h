// host_import.h - host functions, looked up by signature text on first use.
//
// File: the module is never linked against the host. Each host function is one row
// below: its forwarding object, its parameters and result, and the signature text
// the host knows it by. A forwarding object is called like the function; it reads
// its cache slot, asks the host's FunctionExporter for the address on first use
// (through ResolveHostFunction) and calls it. Every other part of the module calls
// host functions only through these objects.
#pragma once

#include "host/tjs_interface.h"

// The exporter V2Link received; read by every lookup. Never released, never cleared.
extern FunctionExporter* hostExporter;

// The address the host gives for signatureText. When the host does not know the
// text, raises the host's unbound-function error for it and does not return; when
// the host does not know that error either, or its raise returns, ends the process.
void* ResolveHostFunction(const char* signatureText);

template <class Signature>
class HostFunction;

// One host function: popping its own arguments, taking the value or string first.
template <class Result, class... Parameters>
class HostFunction<Result(Parameters...)> {
public:
    using Address = Result(HOST_STDCALL*)(Parameters...);

    explicit constexpr HostFunction(const char* text) noexcept : signatureText(text) {}
    HostFunction(const HostFunction&) = delete;
    HostFunction& operator=(const HostFunction&) = delete;

    // The address, looked up on the first call only. A lookup that raises leaves the
    // slot empty, so the next call asks again.
    Address resolve() {
        if (slot == nullptr) slot = reinterpret_cast<Address>(ResolveHostFunction(signatureText));
        return slot;
    }
    Result operator()(Parameters... arguments) { return resolve()(arguments...); }

private:
    const char* signatureText;  // byte for byte as the host knows it
    Address slot = nullptr;     // written only with an address a lookup returned
};

// The keys are the host's, byte for byte: a blank after "~", before every "*" and "&",
// none after the comma. Constant-initialised: no slot depends on static initialisation order.

// Values (the value is always the first argument).
inline HostFunction<void(tTJSVariant* value)> constructEmptyVariant{"tTJSVariant::tTJSVariant()"};
inline HostFunction<void(tTJSVariant* value, iTJSDispatch2* object)>  // the value takes a reference
    constructObjectVariant{"tTJSVariant::tTJSVariant(iTJSDispatch2 *)"};
inline HostFunction<void(tTJSVariant* value)> destroyVariant{"tTJSVariant::~ tTJSVariant()"};
inline HostFunction<void(tTJSVariant* value)> clearVariant{"void tTJSVariant::Clear()"};
inline HostFunction<iTJSDispatch2*(const tTJSVariant* value)>  // a new reference for the caller, or null
    variantAsObject{"iTJSDispatch2 * tTJSVariant::AsObject() const"};
inline HostFunction<iTJSDispatch2*(const tTJSVariant* value)> variantAsObjectNoAddRef{
    "iTJSDispatch2 * tTJSVariant::AsObjectNoAddRef() const"};
inline HostFunction<tTVInteger(const tTJSVariant* value)> variantAsInteger{
    "tTVInteger tTJSVariant::AsInteger() const"};
inline HostFunction<tTVReal(const tTJSVariant* value)> variantAsReal{"tTVReal tTJSVariant::AsReal() const"};

// Strings.
inline HostFunction<void(tTJSString* string, const tjs_char* text)> constructString{
    "tTJSString::tTJSString(const tjs_char *)"};
inline HostFunction<void(tTJSString* string)> destroyString{"tTJSString::~ tTJSString()"};

// Engine services.
inline HostFunction<tTJSNativeClassMethod*(tTJSNativeClassMethodCallback callback)> TJSCreateNativeClassMethod{
    "tTJSNativeClassMethod * ::TJSCreateNativeClassMethod(tTJSNativeClassMethodCallback)"};
inline HostFunction<iTJSDispatch2*()>  // the global object with a reference, or null
    TVPGetScriptDispatch{"iTJSDispatch2 * ::TVPGetScriptDispatch()"};
inline HostFunction<void(const ttstr& expression, tTJSVariant* result)> TVPExecuteExpression{
    "void ::TVPExecuteExpression(const ttstr &,tTJSVariant *)"};
inline HostFunction<void(const tjs_char* message)> hostThrowExceptionMessage{
    "void ::TVPThrowExceptionMessage(const tjs_char *)"};

// Raises a host exception with message; ends the process should the host's raise return.
[[noreturn]] void TVPThrowExceptionMessage(const tjs_char* message);
