// host_import.cpp - signature texts, cache slots and forwarding functions of the host functions.
//
// Each forwarding function reads its slot; the first call resolves the address by
// its signature text and only then writes the slot, so a lookup that raises leaves
// the slot null and the next call asks again. Nothing is looked up in advance.
#include "host/host_import.h"

#include <cstdlib>

FunctionExporter* hostExporter = nullptr;

namespace {

// The keys under which the host knows its functions, byte for byte: a blank after
// "~", before every "*" and "&", none after the comma.
constexpr const char* kConstructEmptyVariantText = "tTJSVariant::tTJSVariant()";
constexpr const char* kConstructObjectVariantText = "tTJSVariant::tTJSVariant(iTJSDispatch2 *)";
constexpr const char* kDestroyVariantText = "tTJSVariant::~ tTJSVariant()";
constexpr const char* kClearVariantText = "void tTJSVariant::Clear()";
constexpr const char* kAsObjectText = "iTJSDispatch2 * tTJSVariant::AsObject() const";
constexpr const char* kAsObjectNoAddRefText = "iTJSDispatch2 * tTJSVariant::AsObjectNoAddRef() const";
constexpr const char* kAsIntegerText = "tTVInteger tTJSVariant::AsInteger() const";
constexpr const char* kAsRealText = "tTVReal tTJSVariant::AsReal() const";
constexpr const char* kConstructStringText = "tTJSString::tTJSString(const tjs_char *)";
constexpr const char* kDestroyStringText = "tTJSString::~ tTJSString()";
constexpr const char* kCreateNativeClassMethodText =
    "tTJSNativeClassMethod * ::TJSCreateNativeClassMethod(tTJSNativeClassMethodCallback)";
constexpr const char* kGetScriptDispatchText = "iTJSDispatch2 * ::TVPGetScriptDispatch()";
constexpr const char* kExecuteExpressionText = "void ::TVPExecuteExpression(const ttstr &,tTJSVariant *)";
constexpr const char* kThrowExceptionMessageText = "void ::TVPThrowExceptionMessage(const tjs_char *)";
constexpr const char* kThrowUnboundFunctionErrorText = "void ::TVPThrowPluginUnboundFunctionError(const char *)";

// The fallback lookup hands the host this very array.
const char* const kFallbackNames[1] = {kThrowUnboundFunctionErrorText};

// Host functions pop their own arguments and take the value or string first.
using ConstructEmptyVariantFunction = void(HOST_STDCALL*)(tTJSVariant* value);
using ConstructObjectVariantFunction = void(HOST_STDCALL*)(tTJSVariant* value, iTJSDispatch2* object);
using DestroyVariantFunction = void(HOST_STDCALL*)(tTJSVariant* value);
using ClearVariantFunction = void(HOST_STDCALL*)(tTJSVariant* value);
using AsObjectFunction = iTJSDispatch2*(HOST_STDCALL*)(const tTJSVariant* value);
using AsObjectNoAddRefFunction = iTJSDispatch2*(HOST_STDCALL*)(const tTJSVariant* value);
using AsIntegerFunction = tTVInteger(HOST_STDCALL*)(const tTJSVariant* value);
using AsRealFunction = tTVReal(HOST_STDCALL*)(const tTJSVariant* value);
using ConstructStringFunction = void(HOST_STDCALL*)(tTJSString* string, const tjs_char* text);
using DestroyStringFunction = void(HOST_STDCALL*)(tTJSString* string);
using CreateNativeClassMethodFunction =
    tTJSNativeClassMethod*(HOST_STDCALL*)(tTJSNativeClassMethodCallback callback);
using GetScriptDispatchFunction = iTJSDispatch2*(HOST_STDCALL*)();
using ExecuteExpressionFunction = void(HOST_STDCALL*)(const ttstr& expression, tTJSVariant* result);
using ThrowExceptionMessageFunction = void(HOST_STDCALL*)(const tjs_char* message);
using ThrowUnboundFunctionErrorFunction = void(HOST_STDCALL*)(const char* signatureText);

// One slot per host function; written only with an address a lookup returned.
ConstructEmptyVariantFunction constructEmptyVariantSlot = nullptr;
ConstructObjectVariantFunction constructObjectVariantSlot = nullptr;
DestroyVariantFunction destroyVariantSlot = nullptr;
ClearVariantFunction clearVariantSlot = nullptr;
AsObjectFunction asObjectSlot = nullptr;
AsObjectNoAddRefFunction asObjectNoAddRefSlot = nullptr;
AsIntegerFunction asIntegerSlot = nullptr;
AsRealFunction asRealSlot = nullptr;
ConstructStringFunction constructStringSlot = nullptr;
DestroyStringFunction destroyStringSlot = nullptr;
CreateNativeClassMethodFunction createNativeClassMethodSlot = nullptr;
GetScriptDispatchFunction getScriptDispatchSlot = nullptr;
ExecuteExpressionFunction executeExpressionSlot = nullptr;
ThrowExceptionMessageFunction throwExceptionMessageSlot = nullptr;

// The host hands out code addresses as data pointers; the cast back is the
// platform's (POSIX and Windows both guarantee it).
template <class Function>
Function functionFromAddress(void* address) {
    return reinterpret_cast<Function>(address);
}

template <class Function>
Function resolved(Function& slot, const char* signatureText) {
    if (slot == nullptr) slot = functionFromAddress<Function>(ResolveHostFunction(signatureText));
    return slot;
}

}  // namespace

void* ResolveHostFunction(const char* signatureText) {
    // No exporter means no V2Link ran: there is nobody to report to.
    if (hostExporter == nullptr) std::abort();
    const char* const names[1] = {signatureText};
    void* function = nullptr;
    if (hostExporter->LookupFunctions(names, &function, 1)) return function;
    if (!hostExporter->LookupFunctions(kFallbackNames, &function, 1)) {
        // Neither the function nor the fallback is known: nothing sane is left to do.
        std::abort();
    }
    functionFromAddress<ThrowUnboundFunctionErrorFunction>(function)(signatureText);
    // The host's error came back instead of raising; the caller has no address to call.
    std::abort();
}

void constructEmptyVariant(tTJSVariant* value) {
    resolved(constructEmptyVariantSlot, kConstructEmptyVariantText)(value);
}

void constructObjectVariant(tTJSVariant* value, iTJSDispatch2* object) {
    resolved(constructObjectVariantSlot, kConstructObjectVariantText)(value, object);
}

void destroyVariant(tTJSVariant* value) { resolved(destroyVariantSlot, kDestroyVariantText)(value); }

void clearVariant(tTJSVariant* value) { resolved(clearVariantSlot, kClearVariantText)(value); }

iTJSDispatch2* variantAsObject(const tTJSVariant* value) {
    return resolved(asObjectSlot, kAsObjectText)(value);
}

iTJSDispatch2* variantAsObjectNoAddRef(const tTJSVariant* value) {
    return resolved(asObjectNoAddRefSlot, kAsObjectNoAddRefText)(value);
}

tTVInteger variantAsInteger(const tTJSVariant* value) { return resolved(asIntegerSlot, kAsIntegerText)(value); }

tTVReal variantAsReal(const tTJSVariant* value) { return resolved(asRealSlot, kAsRealText)(value); }

void constructString(tTJSString* string, const tjs_char* text) {
    resolved(constructStringSlot, kConstructStringText)(string, text);
}

void destroyString(tTJSString* string) { resolved(destroyStringSlot, kDestroyStringText)(string); }

tTJSNativeClassMethod* TJSCreateNativeClassMethod(tTJSNativeClassMethodCallback callback) {
    return resolved(createNativeClassMethodSlot, kCreateNativeClassMethodText)(callback);
}

iTJSDispatch2* TVPGetScriptDispatch() { return resolved(getScriptDispatchSlot, kGetScriptDispatchText)(); }

void TVPExecuteExpression(const ttstr& expression, tTJSVariant* result) {
    resolved(executeExpressionSlot, kExecuteExpressionText)(expression, result);
}

void TVPThrowExceptionMessage(const tjs_char* message) {
    resolved(throwExceptionMessageSlot, kThrowExceptionMessageText)(message);
    // The host's raise came back; this function is declared never to return.
    std::abort();
}
