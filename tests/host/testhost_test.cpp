// testhost_test.cpp - the simulated host keeps its promises: properties, layers, guards, counts.
#include <gtest/gtest.h>

#include <cstring>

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
    ASSERT_EQ(layerClass->GetMember(FLAG_PROPERTY_OBJECT, u"imageWidth", nullptr, property.get(), layerClass), kHostOk);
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
    testhost::Class* derived = host.defineClass(u"BigLayer", host.layerClass());
    testhost::Object* sprite = host.newInstance(other, "sprite");
    testhost::Object* big = host.newInstance(derived, "big");
    LayerObject* empty = host.newLayerWithoutImage("empty");

    EXPECT_LT(sprite->InstanceOf(0, nullptr, nullptr, u"Layer", sprite), 0);
    EXPECT_EQ(big->InstanceOf(0, nullptr, nullptr, u"Layer", big), kHostOk);
    EXPECT_EQ(empty->InstanceOf(0, nullptr, nullptr, u"Layer", empty), kHostOk);
    EXPECT_EQ(readByName(empty, u"hasImage"), 0);
    EXPECT_EQ(readByName(empty, u"mainImageBuffer"), 0);
    // A layer property read for something that is not a layer fails.
    Value value;
    EXPECT_LT(sprite->GetMember(0, u"imageWidth", nullptr, value.get(), sprite), 0);
}

TEST(TestHost, MemberOverridesAndFaults) {
    Host host;
    host.defineLayerClass();
    LayerObject* layer = host.newLayer(2, 2);
    Value value;

    layer->overrideMember(u"hasImage", MemberOverride::value(Value(tTVInteger{1} << 32)));
    EXPECT_EQ(readByName(layer, u"hasImage"), tTVInteger{1} << 32);
    layer->overrideMember(u"imageWidth", MemberOverride::missing());
    EXPECT_EQ(layer->GetMember(0, u"imageWidth", nullptr, value.get(), layer), testhost::kMemberNotFound);
    layer->overrideMember(u"imageWidth", MemberOverride::raises());
    EXPECT_THROW(layer->GetMember(0, u"imageWidth", nullptr, value.get(), layer), testhost::ScriptError);
    layer->clearOverrides();

    host.overrideMember(u"imageHeight", MemberOverride::fails());
    EXPECT_LT(host.layerClass()->GetMember(FLAG_PROPERTY_OBJECT, u"imageHeight", nullptr, value.get(),
                                           host.layerClass()),
              0);
    host.clearMemberOverrides();

    // The second host call from now raises, before it does anything.
    host.raiseAtCall(2);
    EXPECT_EQ(layer->GetMember(0, u"imageHeight", nullptr, value.get(), layer), kHostOk);
    EXPECT_EQ(layer->AddRef(), 2u) << "AddRef and Release are never counted and never raise";
    EXPECT_EQ(layer->Release(), 1u);
    EXPECT_THROW(layer->GetMember(0, u"imageHeight", nullptr, value.get(), layer), testhost::ScriptError);
    EXPECT_EQ(host.faultableCalls(), 2);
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

TEST(TestHost, ExporterKnowsExactlyTheSignatureTexts) {
    Host host;
    for (const char* text : testhost::kSignatureTexts) {
        void* address = nullptr;
        const char* const names[1] = {text};
        EXPECT_TRUE(host.exporter()->LookupFunctions(names, &address, 1)) << text;
        EXPECT_NE(address, nullptr);
    }
    // One blank more or less is another text.
    const char* const almost[3] = {"tTJSVariant::~tTJSVariant()", "void ::TVPExecuteExpression(const ttstr &, tTJSVariant *)",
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
}

// The guard pages turn a single byte outside an image into a crash.
TEST(TestHostDeathTest, GuardPagesCatchOneByteOutsideTheImage) {
    auto touch = [](testhost::GuardAt guard, std::ptrdiff_t offset, bool write) {
        Host host;
        host.defineLayerClass();
        LayerObject* layer = host.newLayer(3, 2, 0, guard);
        volatile std::uint8_t* byte = layer->buffer() + offset;
        if (write) *byte = 1;
        else (void)*byte;
    };
    EXPECT_DEATH(touch(testhost::GuardAt::end, 2 * 12, false), "");
    EXPECT_DEATH(touch(testhost::GuardAt::start, -1, false), "");
    // Until the module asks for mainImageBufferForWrite, the image cannot be written.
    EXPECT_DEATH(touch(testhost::GuardAt::end, 0, true), "");
    touch(testhost::GuardAt::end, 2 * 12 - 1, false);
    touch(testhost::GuardAt::start, 0, false);
}

}  // namespace
