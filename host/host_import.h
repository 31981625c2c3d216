// host_import.h - host functions, looked up by signature text on first use.
//
// File: the module is never linked against the host. Each host function below is
// named by a signature text; its forwarding function reads the function's cache
// slot, asks the host's FunctionExporter for the address on first use (through
// ResolveHostFunction) and calls it. Every other part of the module calls host
// functions only through these forwarding functions.
#pragma once

#include "host/tjs_interface.h"

// The exporter V2Link received; read by every lookup. Never released, never cleared.
extern FunctionExporter* hostExporter;

// The address the host gives for signatureText. When the host does not know the
// text, raises the host's unbound-function error for it and does not return; when
// the host does not know that error either, ends the process.
void* ResolveHostFunction(const char* signatureText);

// Values (the value is always the first argument).
void constructEmptyVariant(tTJSVariant* value);
void constructObjectVariant(tTJSVariant* value, iTJSDispatch2* object);  // the value takes a reference
void destroyVariant(tTJSVariant* value);
void clearVariant(tTJSVariant* value);
iTJSDispatch2* variantAsObject(const tTJSVariant* value);  // a new reference for the caller, or null
iTJSDispatch2* variantAsObjectNoAddRef(const tTJSVariant* value);
tTVInteger variantAsInteger(const tTJSVariant* value);
tTVReal variantAsReal(const tTJSVariant* value);

// Strings.
void constructString(tTJSString* string, const tjs_char* text);
void destroyString(tTJSString* string);

// Engine services.
tTJSNativeClassMethod* TJSCreateNativeClassMethod(tTJSNativeClassMethodCallback callback);
iTJSDispatch2* TVPGetScriptDispatch();  // the global object with a reference, or null
void TVPExecuteExpression(const ttstr& expression, tTJSVariant* result);
[[noreturn]] void TVPThrowExceptionMessage(const tjs_char* message);
