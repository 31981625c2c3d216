// testhost_test.cpp - the simulated host keeps its promises: properties, layers, guards, counts.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace {

using testhost::Host;
using testhost::LayerObject;
using testhost::MemberOverride;
using testhost::Value;

// Reads a member of a layer as the module does: by name, or through the class's
// property object with the layer as this-object.
tTVInteger readByName(LayerObject* layer, const char16_t* name) {
    Value value;
    EXPECT_EQ(layer->GetMember(0, name, nullptr, value.get(), layer), kHostOk) << testhost::narrow(name);
    return value.integer();
}

TEST(TestHost, LayerSizesReadByNameAndThroughPropertyObjects) {
    Host host;
    testhost::Class* layerClass = host.defineLayerClass();
    LayerObject* layer = host.newLayer(5, 3, -24);

    Value property;
    ASSERT_EQ(layerClass->GetMember(FLAG_PROPERTY_OBJECT, u"imageWidth", nullptr, property.get(), layerClass),
              kHostOk);
    iTJSDispatch2* widthProperty = property.object();
    ASSERT_NE(widthProperty, nullptr);
    Value width;
    ASSERT_EQ(widthProperty->GetMember(0, nullptr, nullptr, width.get(), layer), kHostOk);
    EXPECT_EQ(width.integer(), 5);
    EXPECT_EQ(host.log().back(), "GetMember Layer.imageWidth this=layer1");

    EXPECT_EQ(readByName(layer, u"hasImage"), 1);
    EXPECT_EQ(readByName(layer, u"imageWidth"), 5);
    EXPECT_EQ(readByName(layer, u"imageHeight"), 3);
    EXPECT_EQ(readByName(layer, u"mainImageBufferPitch"), -24);
    const auto address = static_cast<std::uintptr_t>(readByName(layer, u"mainImageBuffer"));
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(address), layer->buffer());
    EXPECT_EQ(layer->readBufferFetches(), 1);
    EXPECT_FALSE(layer->writable());
    EXPECT_EQ(static_cast<std::uintptr_t>(readByName(layer, u"mainImageBufferForWrite")), address);
    EXPECT_TRUE(layer->writable());

    // A negative pitch: row y lies at buffer + y * pitch.
    layer->setPixel(4, 2, 0x11223344u);
    std::uint32_t word;
    std::memcpy(&word, layer->buffer() - 2 * 24 + 16, 4);
    EXPECT_EQ(word, 0x11223344u);
    EXPECT_TRUE(layer->paddingIntact());
    layer->buffer()[-1] = 0;  // rows run upward: the byte before row 0 lies between rows 1 and 0
    EXPECT_FALSE(layer->paddingIntact());
}

TEST(TestHost, InstanceTestsAndLayersWithoutImage) {
    Host host;
    host.defineLayerClass();
    testhost::Class* other = host.defineClass(u"Sprite");
    testhost::Object* sprite = host.newInstance(other, "sprite");
    LayerObject* empty = host.newLayerWithoutImage("empty");

    EXPECT_LT(sprite->InstanceOf(0, nullptr, nullptr, u"Layer", sprite), 0);
    EXPECT_EQ(sprite->InstanceOf(0, nullptr, nullptr, u"Sprite", sprite), kHostOk);
    EXPECT_EQ(empty->InstanceOf(0, nullptr, nullptr, u"Layer", empty), kHostOk);
    EXPECT_EQ(readByName(empty, u"hasImage"), 0);
    EXPECT_EQ(readByName(empty, u"mainImageBuffer"), 0);
    // A layer property read for something that is not a layer fails.
    Value value;
    EXPECT_LT(sprite->GetMember(0, u"imageWidth", nullptr, value.get(), sprite), 0);
}

TEST(TestHost, MemberOverridesAndFaults) {
    Host host;
    testhost::Class* layerClass = host.defineLayerClass();
    LayerObject* layer = host.newLayer(2, 2);
    LayerObject* other = host.newLayer(2, 2);
    Value value;

    layer->overrideMember(u"hasImage", MemberOverride::value(Value(tTVInteger{1} << 32)));
    EXPECT_EQ(readByName(layer, u"hasImage"), tTVInteger{1} << 32);
    layer->overrideMember(u"imageWidth", MemberOverride::missing());
    EXPECT_EQ(layer->GetMember(0, u"imageWidth", nullptr, value.get(), layer), testhost::kMemberNotFound);
    layer->overrideMember(u"imageWidth", MemberOverride::raises());
    EXPECT_THROW(layer->GetMember(0, u"imageWidth", nullptr, value.get(), layer), testhost::ScriptError);
    // Through the class's property object, read for the layer, the override holds too;
    // for another layer, and for the property object itself, it does not.
    layer->overrideMember(u"imageHeight", MemberOverride::fails());
    Value property;
    ASSERT_EQ(layerClass->GetMember(FLAG_PROPERTY_OBJECT, u"imageHeight", nullptr, property.get(), layerClass),
              kHostOk);
    EXPECT_LT(property.object()->GetMember(0, nullptr, nullptr, value.get(), layer), 0);
    EXPECT_EQ(property.object()->GetMember(0, nullptr, nullptr, value.get(), other), kHostOk);
    EXPECT_EQ(value.integer(), 2);
    layer->clearOverrides();
    EXPECT_EQ(readByName(layer, u"imageHeight"), 2);

    // The second host call from now raises, before it does anything.
    host.raiseAtCall(2);
    EXPECT_EQ(layer->GetMember(0, u"imageHeight", nullptr, value.get(), layer), kHostOk);
    EXPECT_EQ(layer->AddRef(), 2u) << "AddRef and Release are never counted and never raise";
    EXPECT_EQ(layer->Release(), 1u);
    EXPECT_THROW(layer->GetMember(0, u"imageHeight", nullptr, value.get(), layer), testhost::ScriptError);
    EXPECT_EQ(host.faultableCalls(), 2);
}

// What a module could get wrong in any object call and still work against a lenient
// host: a hint that is not null, a success that is not 0.
TEST(TestHost, HintsMustBeNullAndSuccessMayBeAnyCodeNotNegative) {
    Host host;
    host.defineLayerClass();
    LayerObject* layer = host.newLayer(2, 2, 0, testhost::GuardAt::end, "layer");
    Value value;
    std::uint32_t hint = 0;
    EXPECT_EQ(layer->GetMember(0, u"hasImage", &hint, value.get(), layer), kHostOk);
    EXPECT_EQ(layer->InstanceOf(0, nullptr, &hint, u"Layer", layer), kHostOk);
    EXPECT_EQ(layer->SetMember(FLAG_CREATE_MEMBER, u"tag", &hint, value.get(), layer), kHostOk);
    EXPECT_EQ(layer->RemoveMember(0, u"tag", &hint, layer), kHostOk);
    EXPECT_EQ(layer->Call(0, u"missing", &hint, nullptr, 0, nullptr, layer), testhost::kMemberNotFound);
    EXPECT_EQ(host.misuses(),
              (std::vector<std::string>{
                  "GetMember with a hint that is not null", "InstanceOf with a hint that is not null",
                  "SetMember with a hint that is not null", "RemoveMember with a hint that is not null",
                  "Call with a hint that is not null"}));

    host.setSuccessCode(7);
    EXPECT_EQ(layer->GetMember(0, u"hasImage", nullptr, value.get(), layer), 7);
    EXPECT_EQ(value.integer(), 1);
    EXPECT_EQ(layer->InstanceOf(0, nullptr, nullptr, u"Layer", layer), 7);
    EXPECT_LT(layer->InstanceOf(0, nullptr, nullptr, u"Image", layer), 0);
    EXPECT_EQ(layer->GetMember(0, u"nothing", nullptr, value.get(), layer), testhost::kMemberNotFound);
}

TEST(TestHost, CountsBalanceAndMisuseIsRecorded) {
    Host host;
    EXPECT_EQ(host.counts(), (testhost::Counts{0, 0, 1, 1}));
    host.defineLayerClass();
    host.newLayer(3, 3);
    {
        Value text(u"text"), object(host.global());
        EXPECT_EQ(host.counts().values, 2);
    }
    EXPECT_EQ(host.counts().values, 0);

    testhost::Object* lost = host.newObject("lost");
    lost->AddRef();
    lost->Release();
    lost->Release();  // the test's own reference
    EXPECT_TRUE(host.misuses().empty());
    lost->Release();
    ASSERT_EQ(host.misuses().size(), 1u);
    EXPECT_EQ(host.misuses()[0], "Release on lost, which was already released");

    host.teardown();
    EXPECT_EQ(host.counts(), testhost::Counts{});
}

// The pixels are made before the layer: one whose image cannot be made never comes to
// be, so that the host neither counts it nor frees it a second time when it goes.
TEST(TestHost, ALayerWhoseImageCannotBeMadeLeavesNothingBehind) {
    Host host;
    host.defineLayerClass();
    const testhost::Counts before = host.counts();
    EXPECT_THROW(host.newLayer(0, 4), std::invalid_argument);
    EXPECT_THROW(host.newLayer(4, -1), std::invalid_argument);
    EXPECT_EQ(host.counts(), before);
    host.teardown();
    EXPECT_EQ(host.counts(), testhost::Counts{});
}

TEST(TestHost, ExporterKnowsExactlyTheSignatureTexts) {
    Host host;
    for (const char* text : testhost::kSignatureTexts) {
        void* address = nullptr;
        const char* const names[1] = {text};
        EXPECT_TRUE(host.exporter()->LookupFunctions(names, &address, 1)) << text;
        EXPECT_NE(address, nullptr);
    }
    // One blank more or less is another text.
    const char* const almost[3] = {"tTJSVariant::~tTJSVariant()",
                                   "void ::TVPExecuteExpression(const ttstr &, tTJSVariant *)",
                                   "iTJSDispatch2* ::TVPGetScriptDispatch()"};
    for (const char* text : almost) {
        void* address = nullptr;
        const char* const names[1] = {text};
        EXPECT_FALSE(host.exporter()->LookupFunctions(names, &address, 1)) << text;
    }
    host.forget(testhost::kSignatureTexts[0]);
    void* address = nullptr;
    EXPECT_FALSE(host.exporter()->LookupFunctions(testhost::kSignatureTexts, &address, 1));
    EXPECT_EQ(host.lookupCount(testhost::kSignatureTexts[0]), 2);
    EXPECT_EQ(host.lookupCount(), 15 + 3 + 1);
    // Each lookup of the fallback is recorded with the array it came in.
    EXPECT_TRUE(host.exporter()->LookupFunctions(&testhost::kSignatureTexts[14], &address, 1));
    ASSERT_EQ(host.fallbackNameArrays().size(), 2u);
    EXPECT_EQ(host.fallbackNameArrays()[1], &testhost::kSignatureTexts[14]);
}

// A host function address kept from another host was not handed out by this one.
TEST(TestHost, HostFunctionsCalledWithoutALookupAreNoted) {
    using ValueFunction = void(HOST_STDCALL*)(tTJSVariant*);  // the constructor and the destructor
    void* addresses[2] = {};
    {
        Host first;
        const char* const names[2] = {testhost::kSignatureTexts[0], testhost::kSignatureTexts[2]};
        ASSERT_TRUE(first.exporter()->LookupFunctions(names, addresses, 2));
        tTJSVariant value;
        reinterpret_cast<ValueFunction>(addresses[0])(&value);
        reinterpret_cast<ValueFunction>(addresses[1])(&value);
        EXPECT_TRUE(first.callsNotLookedUp().empty());
    }
    Host second;
    tTJSVariant value;
    reinterpret_cast<ValueFunction>(addresses[0])(&value);
    reinterpret_cast<ValueFunction>(addresses[1])(&value);
    EXPECT_EQ(second.callsNotLookedUp(),
              (std::vector<std::string>{testhost::kSignatureTexts[0], testhost::kSignatureTexts[2]}));
    EXPECT_TRUE(second.misuses().empty());
}

// The guard pages behind every layer of the end-to-end tests are real: one byte past
// the image or one before it, or a write before mainImageBufferForWrite, ends the
// process with SIGSEGV. The sanitizers' own report of the fault is taken out, so that
// the signal itself ends the child.
#if defined(_WIN32)
// A touched guard page ends a Windows process with the access-violation status.
const auto killedByGuardPage = testing::ExitedWithCode(static_cast<int>(0xC0000005u));
#else
const auto killedByGuardPage = testing::KilledBySignal(SIGSEGV);
#endif

TEST(TestHostDeathTest, GuardPagesCatchOneByteOutsideTheImage) {
    auto touch = [](testhost::GuardAt guard, std::ptrdiff_t offset, bool write) {
        Host host;
        host.defineLayerClass();
        LayerObject* layer = host.newLayer(3, 2, 0, guard);
        volatile std::uint8_t* byte = layer->buffer() + offset;
        if (write) *byte = 1;
        else
            (void)*byte;
    };
    auto fatal = [&touch](testhost::GuardAt guard, std::ptrdiff_t offset, bool write) {
        std::signal(SIGSEGV, SIG_DFL);
        touch(guard, offset, write);
    };
    EXPECT_EXIT(fatal(testhost::GuardAt::end, 2 * 12, false), killedByGuardPage, "");
    EXPECT_EXIT(fatal(testhost::GuardAt::start, -1, false), killedByGuardPage, "");
    // Until the module asks for mainImageBufferForWrite, the image cannot be written.
    EXPECT_EXIT(fatal(testhost::GuardAt::end, 0, true), killedByGuardPage, "");
    touch(testhost::GuardAt::end, 2 * 12 - 1, false);
    touch(testhost::GuardAt::start, 0, false);
}

}  // namespace
