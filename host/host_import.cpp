// host_import.cpp - the lookup of host functions by signature text, with its fallback.
//
// The forwarding objects (host_import.h) call ResolveHostFunction on first use and
// write their slot only after it returned, so a lookup that raises leaves the slot
// empty and the next call asks again. Nothing is looked up in advance.
#include "host/host_import.h"

#include "host/process_end.h"

FunctionExporter* hostExporter = nullptr;

namespace {

// The host's error for a function it does not know; looked up afresh after every
// failed lookup, never kept.
using ThrowUnboundFunctionErrorFunction = void(HOST_STDCALL*)(const char* signatureText);
// The fallback lookup hands the host this very array.
const char* const kFallbackNames[1] = {"void ::TVPThrowPluginUnboundFunctionError(const char *)"};

}  // namespace

void* ResolveHostFunction(const char* signatureText) {
    // No exporter means no V2Link ran: there is nobody to report to.
    if (hostExporter == nullptr) endProcessAtOnce();
    const char* const names[1] = {signatureText};
    void* function = nullptr;
    if (hostExporter->LookupFunctions(names, &function, 1)) return function;
    // Neither the function nor the fallback is known: nothing sane is left to do.
    if (!hostExporter->LookupFunctions(kFallbackNames, &function, 1)) endProcessAtOnce();
    reinterpret_cast<ThrowUnboundFunctionErrorFunction>(function)(signatureText);
    // The host's error came back instead of raising; the caller has no address to call.
    endProcessAtOnce();
}

void TVPThrowExceptionMessage(const tjs_char* message) {
    hostThrowExceptionMessage(message);
    // The host's raise came back; this function is declared never to return.
    endProcessAtOnce();
}
