// class_method_registrant.h - adds a native method to a script class at link, removes it at unlink.
//
// File: ncbNativeFunctionAutoRegisterTempl<Tag> is a registrant (registrants.h)
// whose Register adds the method Tag names to the class Tag names, and whose
// Unregister removes it again. It holds no state: the class object is looked up
// afresh by FindClassObject for each operation and released at its end; once added,
// the method object is held by the class alone.
//
// The tag type supplies three static member functions and nothing else:
//
//     struct ncbFunctionTag_Layer_boxReduce {
//         static const tjs_char* className();   // u"Layer": class to extend
//         static const tjs_char* methodName();  // u"boxReduce": member to add
//         static tTJSNativeClassMethodCallback callback();  // the native method
//     };
//     static ncbNativeFunctionAutoRegisterTempl<ncbFunctionTag_Layer_boxReduce> boxReduceRegistrant(1);
//
// The texts are NUL-terminated and live for the life of the module; the class name
// has at least one character. The host calls the method through ncbMethodEntry,
// which runs the tag's callback inside an entry frame (entry_frame.h).
#pragma once

#include <cstdint>

#include "host/entry_frame.h"
#include "host/registrants.h"
#include "host/tjs_interface.h"

// The class object called className, with one reference for the caller, or null
// when there is no global object or the lookup gives no object. A name with a full
// stop followed by another character ("System.Layer") is evaluated as an
// expression; any other name, a trailing full stop included, is read as a member of
// the global object.
iTJSDispatch2* FindClassObject(const tjs_char* className);

// What the template's operations do, for any class, member and callback.
// registerClassMethod adds a method object around callback as member methodName of
// the class (created with FLAG_CREATE_MEMBER); unregisterClassMethod removes that
// member. Both do nothing when the class is not found, and neither examines the
// result of SetMember or RemoveMember.
void registerClassMethod(const tjs_char* className, const tjs_char* methodName,
                         tTJSNativeClassMethodCallback callback);
void unregisterClassMethod(const tjs_char* className, const tjs_char* methodName);

// The method as the host calls it: the tag's callback, inside an entry frame.
template <class Tag>
HostResult HOST_CDECL ncbMethodEntry(tTJSVariant* result, std::int32_t argCount, tTJSVariant** args,
                                     iTJSDispatch2* thisObject) {
    ncbEntryFrame frame;
    return Tag::callback()(result, argCount, args, thisObject);
}

template <class Tag>
struct ncbNativeFunctionAutoRegisterTempl : ncbNativeFunctionAutoRegister {
    // Joins the list of phase; no host call, nothing allocated.
    explicit ncbNativeFunctionAutoRegisterTempl(int phase) noexcept : ncbNativeFunctionAutoRegister(phase) {}

    void Register() override { registerClassMethod(Tag::className(), Tag::methodName(), &ncbMethodEntry<Tag>); }
    void Unregister() override { unregisterClassMethod(Tag::className(), Tag::methodName()); }
};
