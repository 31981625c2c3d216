// class_method_registrant.cpp - class lookup by name, and adding and removing a class's native method.
#include "host/class_method_registrant.h"

#include "host/host_import.h"
#include "host/ncb_guards.h"

namespace {

constexpr tjs_char kFullStop = u'.';

// Only the first full stop decides: followed by any character, the name is an
// expression; followed by the terminator, or absent, the name is a plain member.
bool isDottedName(const tjs_char* name) {
    for (const tjs_char* c = name; *c != 0; ++c) {
        if (*c == kFullStop) return c[1] != 0;
    }
    return false;
}

}  // namespace

iTJSDispatch2* FindClassObject(const tjs_char* className) {
    ncbObjectRef global(TVPGetScriptDispatch());  // refs: global+1
    if (!global) return nullptr;

    ncbLocalVariant lookup;
    if (isDottedName(className)) {
        // The expression is evaluated as a whole; the global object takes no part.
        ncbLocalString expression(className);
        TVPExecuteExpression(expression.get(), lookup.get());
    } else {
        // A missing member leaves the value empty, and AsObject then gives null.
        global.get()->GetMember(0, className, nullptr, lookup.get(), global.get());
    }
    iTJSDispatch2* classObject = variantAsObject(lookup.get());  // refs: class+1, the caller's
    global.reset();                                              // refs: global-1
    return classObject;
    // The value of the lookup is destroyed here, after the global object is released.
}

void registerClassMethod(const tjs_char* className, const tjs_char* methodName,
                         tTJSNativeClassMethodCallback callback) {
    ncbObjectRef classObject(FindClassObject(className));
    if (!classObject) return;

    ncbObjectRef method(TJSCreateNativeClassMethod(callback));  // refs: method+1
    if (method) {
        ncbLocalVariant methodValue(method.get());  // refs: method+1, the value's
        method.reset();                             // refs: method-1; the value holds the only one
        // A refused SetMember goes unnoticed: the class simply lacks the method.
        classObject.get()->SetMember(FLAG_CREATE_MEMBER, methodName, nullptr, methodValue.get(), classObject.get());
    }
    // The class object is released last, also when no method object was made.
}

void unregisterClassMethod(const tjs_char* className, const tjs_char* methodName) {
    ncbObjectRef classObject(FindClassObject(className));
    if (!classObject) return;
    // A script may have deleted the member already; its failure is ignored.
    classObject.get()->RemoveMember(0, methodName, nullptr, classObject.get());
}
