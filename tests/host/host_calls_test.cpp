// host_calls_test.cpp - every host function and object operation, called as the module calls them.
//
// On 32-bit x86 the host functions pop their own arguments and the object operations
// and the method callback leave them to the caller; a mismatch on either side shifts
// the stack by the argument size at every call. The loop repeats each call so that a
// shifted stack shows as a crash or as a wrong value, and a canary on this frame is
// checked after every round.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "host/host_import.h"
#include "host/ncb_guards.h"
#include "testhost/testhost.h"

namespace {

using testhost::Host;
using testhost::Value;

HostResult HOST_CDECL sumCallback(tTJSVariant* result, std::int32_t argCount, tTJSVariant** args,
                                  iTJSDispatch2* thisObject) {
    tTVInteger sum = 0;
    for (std::int32_t i = 0; i < argCount; ++i) sum += variantAsInteger(args[i]);
    // Hand the sum back through the this-object so the caller can see the call arrived intact.
    testhost::Host::current().asHostObject(thisObject)->setMember(u"sum", Value(sum));
    return result != nullptr ? 11 : 12;
}

TEST(HostCalls, EveryHostFunctionAndObjectOperationKeepsTheStackIntact) {
    Host host;
    hostExporter = host.exporter();
    testhost::Class* shape = host.defineClass(u"Shape");
    testhost::Object* instance = host.newInstance(shape, "instance");
    testhost::Object* space = host.newObject("ns");
    host.global()->setMember(u"ns", Value(space));
    space->setMember(u"Shape", Value(shape));

    volatile std::uint32_t canary[4] = {0xA5A5A5A5u, 0x5A5A5A5Au, 0x01234567u, 0x89ABCDEFu};
    const tTVInteger big = static_cast<tTVInteger>(0x123456789ABCDEF0ull);
    for (int round = 0; round < 200; ++round) {
        // Values and their conversions; 64-bit integers and reals keep every bit.
        tTJSVariant value;
        constructEmptyVariant(&value);
        ASSERT_EQ(variantAsInteger(&value), 0);
        clearVariant(&value);
        instance->setMember(u"big", Value(big));
        ASSERT_EQ(instance->GetMember(0, u"big", nullptr, &value, instance), kHostOk);
        ASSERT_EQ(variantAsInteger(&value), big);
        ASSERT_EQ(variantAsReal(&value), static_cast<double>(big));
        clearVariant(&value);
        instance->setMember(u"real", Value(-0.1));
        ASSERT_EQ(instance->GetMember(0, u"real", nullptr, &value, instance), kHostOk);
        ASSERT_EQ(variantAsReal(&value), -0.1);
        destroyVariant(&value);

        tTJSVariant holder;
        constructObjectVariant(&holder, instance);
        ASSERT_EQ(variantAsObjectNoAddRef(&holder), instance);
        iTJSDispatch2* owned = variantAsObject(&holder);
        ASSERT_EQ(owned, instance);
        ASSERT_EQ(owned->AddRef(), 4u);  // the test's, the value's, AsObject's, this one
        ASSERT_EQ(owned->Release(), 3u);
        ASSERT_EQ(owned->Release(), 2u);
        destroyVariant(&holder);

        // Strings, expressions, the global object.
        {
            ncbLocalString expression(u"ns.Shape");
            ncbLocalVariant found;
            TVPExecuteExpression(expression.get(), found.get());
            ASSERT_EQ(variantAsObjectNoAddRef(found.get()), shape);
        }
        iTJSDispatch2* global = TVPGetScriptDispatch();
        ASSERT_EQ(global, host.global());
        global->Release();

        // Members: create, read, instance test, remove.
        {
            ncbLocalVariant number(nullptr);
            clearVariant(number.get());
            ASSERT_EQ(instance->GetMember(0, u"big", nullptr, number.get(), instance), kHostOk);
            ASSERT_EQ(shape->SetMember(FLAG_CREATE_MEMBER, u"copy", nullptr, number.get(), shape), kHostOk);
        }
        ASSERT_EQ(instance->InstanceOf(0, nullptr, nullptr, u"Shape", instance), kHostOk);
        ASSERT_LT(instance->InstanceOf(0, nullptr, nullptr, u"Layer", instance), 0);
        ASSERT_EQ(shape->RemoveMember(0, u"copy", nullptr, shape), kHostOk);
        ASSERT_LT(shape->RemoveMember(0, u"copy", nullptr, shape), 0);

        // A native method: made by the host, called by the host as cdecl.
        tTJSNativeClassMethod* method = TJSCreateNativeClassMethod(&sumCallback);
        ASSERT_NE(method, nullptr);
        {
            ncbLocalVariant methodValue(method);
            method->Release();
            ASSERT_EQ(shape->SetMember(FLAG_CREATE_MEMBER, u"sum3", nullptr, methodValue.get(), shape), kHostOk);
        }
        ASSERT_EQ(host.callMethod(instance, u"sum3", {big, 1, -2}), 12);
        Value sum;
        ASSERT_EQ(instance->readMember(u"sum", sum), kHostOk);
        ASSERT_EQ(sum.integer(), big - 1);
        Value a(5), b(6), result;
        tTJSVariant* args[2] = {a.get(), b.get()};
        ASSERT_EQ(instance->Call(0, u"sum3", nullptr, result.get(), 2, args, instance), 11);
        ASSERT_EQ(instance->readMember(u"sum", sum), kHostOk);
        ASSERT_EQ(sum.integer(), 11);
        ASSERT_EQ(shape->RemoveMember(0, u"sum3", nullptr, shape), kHostOk);

        // The exporter's lookup, as the module makes it.
        const char* const names[1] = {testhost::kSignatureTexts[7]};
        void* address = nullptr;
        ASSERT_TRUE(host.exporter()->LookupFunctions(names, &address, 1));
        ASSERT_NE(address, nullptr);

        // The host's raise (the unbound-function error is raised in host_import_test).
        try {
            TVPThrowExceptionMessage(u"message");
            FAIL() << "returned";
        } catch (const testhost::ScriptError& error) {
            ASSERT_EQ(error.message, "message");
        }

        ASSERT_EQ(canary[0], 0xA5A5A5A5u);
        ASSERT_EQ(canary[1], 0x5A5A5A5Au);
        ASSERT_EQ(canary[2], 0x01234567u);
        ASSERT_EQ(canary[3], 0x89ABCDEFu);
    }
    EXPECT_TRUE(host.misuses().empty()) << host.misuses().front();
    EXPECT_EQ(host.counts().values, 0);
    EXPECT_EQ(host.counts().strings, 0);
}

}  // namespace
