// layer_image_test.cpp - how Layer.boxReduce reaches both layers' pixel memory through the host.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/layer_method/module_fixture.h"

namespace layer_method_test {
namespace {

// Host log entries that the nine argument conversions produce before any layer is read. Every
// expected log in this file starts with them, including the logs of calls that are refused.
const std::vector<std::string> kConversions = {
    "AsInteger", "AsInteger", "AsInteger", "AsInteger", "AsObjectNoAddRef", "AsReal", "AsReal", "AsReal", "AsReal"};

// Everything the host sees for one layer, in order.
std::vector<std::string> layerReads(const std::string& layer, const std::string& bufferMember) {
    // The list has 18 entries. The temporary built at index 1 serves the hasImage, width, height
    // and pitch reads: it is cleared between reads and destroyed after the pitch. The temporary at
    // index 14 serves the buffer read. Width and height are read through the Layer class with this
    // set to the layer; the other members are read on the layer itself.
    return {
        "InstanceOf " + layer + " Layer",
        "tTJSVariant()",
        "GetMember " + layer + ".hasImage",
        "AsInteger",
        "Clear",
        "GetMember Layer.imageWidth this=" + layer,
        "AsInteger",
        "Clear",
        "GetMember Layer.imageHeight this=" + layer,
        "AsInteger",
        "Clear",
        "GetMember " + layer + ".mainImageBufferPitch",
        "AsInteger",
        "~tTJSVariant",
        "tTJSVariant()",
        "GetMember " + layer + "." + bufferMember,
        "AsInteger",
        "~tTJSVariant",
    };
}

// Indexes into layerReads: a read refused at that entry ends the layer's reads there.
enum ReadStep : std::size_t {
    // A refusal at the InstanceOf test comes before any temporary exists, so readsUpTo adds no
    // destructor entry for it.
    instanceTest = 0,
    // hasImageRead is the GetMember entry, where a failing or missing member stops the reads.
    // hasImageValue is the AsInteger after it, where a converted value of 0 stops them.
    hasImageRead = 2,
    hasImageValue = 3,
    widthRead = 5,
    heightRead = 8,
    pitchRead = 11,
    // Index 12 is the pitch's AsInteger conversion. A bad width, height or pitch therefore ends
    // the log there, and readsUpTo supplies the ~tTJSVariant that would otherwise sit at 13.
    sizesJudged = 12,  // after all four reads
    bufferRead = 15,
    // Index 16 converts the buffer address. Refusing there keeps every entry except the final
    // destructor, which readsUpTo appends again.
    bufferValue = 16,
};

// Copies entries 0 through step inclusive, then appends the destruction of the live temporary. For
// example, hasImageValue (3) yields InstanceOf, tTJSVariant(), GetMember hasImage, AsInteger,
// ~tTJSVariant: five entries.
std::vector<std::string> readsUpTo(const std::string& layer, const std::string& bufferMember, ReadStep step) {
    std::vector<std::string> all = layerReads(layer, bufferMember);
    // step must be below 18 or the slice runs past the list. Every ReadStep value is at most 16.
    std::vector<std::string> out(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(step) + 1);
    if (step != instanceTest) out.push_back("~tTJSVariant");  // the temporary alive at the refusal
    return out;
}

// a is taken by value, so each call returns a new vector and both inputs stay unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each test starts linked, with an 8x8 source and a 4x4 destination, and a cleared log. As a
// result, logs compared in the tests hold only the call under test.
class LayerImageTest : public LinkedTest {
protected:
    void SetUp() override {
        LinkedTest::SetUp();
        src = filledLayer(8, 8, grey(99), "src");
        dst = filledLayer(4, 4, kUntouched, "dst");
        // Cleared after the layers are made so that their creation does not appear in the expected
        // logs.
        host.clearLog();
    }

    // Calls dst.boxReduce(0, 0, 4, 4, source, 0, 0, 8, 8).
    HostResult reduceInto(Object* target, Object* source) {
        // Halving the uniform 8x8 source onto the whole 4x4 destination gives every destination
        // pixel grey(99). That makes any partial or stray write visible.
        return boxReduce(target, {0.0, 0.0, 4.0, 4.0, source, 0, 0, 8, 8});
    }

    // Both layers must keep their fill, and neither may report writable(), after a refused or
    // raising call.
    void expectNothingWritten() {
        expectPixels(dst, std::vector<std::uint32_t>(16, kUntouched));
        expectPixels(src, std::vector<std::uint32_t>(64, grey(99)));
        EXPECT_FALSE(dst->writable());
        EXPECT_FALSE(src->writable());
    }

    LayerObject* src = nullptr;
    LayerObject* dst = nullptr;
};

// The source's four size reads and its read-form buffer are fetched completely before the
// destination is examined at all. The destination fetches only the write form.
TEST_F(LayerImageTest, TheSourceIsReadEntirelyBeforeTheDestination) {
    EXPECT_EQ(reduceInto(dst, src), kHostOk);
    EXPECT_EQ(host.log(), concat(concat(kConversions, layerReads("src", "mainImageBuffer")),
                                 layerReads("dst", "mainImageBufferForWrite")));
    // Each layer's buffer is fetched exactly once, and only in the form its role needs.
    EXPECT_EQ(src->readBufferFetches(), 1);
    EXPECT_EQ(src->writeBufferFetches(), 0);
    EXPECT_EQ(dst->readBufferFetches(), 0);
    EXPECT_EQ(dst->writeBufferFetches(), 1);
    expectPixels(dst, std::vector<std::uint32_t>(16, grey(99)));
    expectBalanced();
}

// Every refusal of a layer: -1003, the reads after it not made, the temporary
// destroyed, no pixel written.
TEST_F(LayerImageTest, ARefusedLayerEndsTheReadsAndWritesNothing) {
    // A refused destination comes after the full source reads, so its expected log starts with
    // this whole prefix.
    const std::vector<std::string> srcReads = concat(kConversions, layerReads("src", "mainImageBuffer"));
    // Scoped: the table's override values must be gone before the counts are checked.
    {
        // Each row changes one member of one layer. refusedAt is the ReadStep at which that
        // layer's reads must stop.
        const struct {
            const char* name;
            bool onSource;
            const char16_t* member;  // overridden on that layer
            MemberOverride how;
            ReadStep refusedAt;
        } cases[] = {
            {"hasImage is 0", true, u"hasImage", MemberOverride::value(0), hasImageValue},
            {"hasImage read fails", true, u"hasImage", MemberOverride::fails(), hasImageRead},
            {"hasImage missing", true, u"hasImage", MemberOverride::missing(), hasImageRead},
            {"imageWidth read fails", true, u"imageWidth", MemberOverride::fails(), widthRead},
            {"imageHeight missing", true, u"imageHeight", MemberOverride::missing(), heightRead},
            {"pitch read fails", true, u"mainImageBufferPitch", MemberOverride::fails(), pitchRead},
            {"imageWidth 0, judged after the pitch", true, u"imageWidth", MemberOverride::value(0), sizesJudged},
            {"imageHeight -1", true, u"imageHeight", MemberOverride::value(-1), sizesJudged},
            {"imageWidth 2^32, low bits 0", true, u"imageWidth", MemberOverride::value(tTVInteger{1} << 32),
             sizesJudged},
            {"pitch 0", true, u"mainImageBufferPitch", MemberOverride::value(0), sizesJudged},
            {"mainImageBuffer 0", true, u"mainImageBuffer", MemberOverride::value(0), bufferValue},
            {"mainImageBuffer read fails", true, u"mainImageBuffer", MemberOverride::fails(), bufferRead},
            {"destination hasImage 0", false, u"hasImage", MemberOverride::value(0), hasImageValue},
            {"destination imageHeight 0", false, u"imageHeight", MemberOverride::value(0), sizesJudged},
            {"destination mainImageBufferForWrite 0", false, u"mainImageBufferForWrite", MemberOverride::value(0),
             bufferValue},
            {"destination mainImageBufferForWrite fails", false, u"mainImageBufferForWrite", MemberOverride::fails(),
             bufferRead},
        };
        // Among the rows, 1 << 32 is 4294967296; its low 32 bits are 0, so the width is refused
        // like a width of 0, at sizesJudged. A height of -1 is refused at the same point.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            LayerObject* layer = c.onSource ? src : dst;
            layer->overrideMember(c.member, c.how);
            // Read after the override is installed, because the override holds a value of its own.
            // An equal count after the call shows the call left no value alive.
            const long valuesBefore = host.counts().values;  // the override's own value
            host.clearLog();

            EXPECT_EQ(reduceInto(dst, src), kHostArgumentsRefused);

            // A source refusal ends the log inside the source reads. A destination refusal shows
            // the complete source reads and then the destination's reads up to its step.
            EXPECT_EQ(host.log(), c.onSource
                                      ? concat(kConversions, readsUpTo("src", "mainImageBuffer", c.refusedAt))
                                      : concat(srcReads, readsUpTo("dst", "mainImageBufferForWrite", c.refusedAt)));
            EXPECT_EQ(host.counts().values, valuesBefore);
            expectNothingWritten();
            // Each row must start from unmodified layers, since a leftover override would refuse
            // the next call earlier than its row expects.
            layer->clearOverrides();
        }
    }
    expectBalanced();
}

// Layers without an image and objects of another class must all be refused without writing,
// whether they are passed as the source or are the object the method is called on.
TEST_F(LayerImageTest, ObjectsThatAreNoLayersAreRefused) {
    Class* imageClass = host.defineClass(u"Image");
    Object* notALayer = host.newInstance(imageClass, "image");
    LayerObject* noImage = host.newLayerWithoutImage("blank");
    // A script may copy the method to an object of another class and call it there.
    notALayer->setMember(u"boxReduce", Value(layerClass->memberObject(u"boxReduce")));

    {
        const struct {
            const char* name;
            Object* target;
            Value source;
            std::vector<std::string> log;
        } cases[] = {
            {"no source object", dst, Value(nullptr), kConversions},
            {"a void source", dst, Value(), kConversions},
            {"a source that is not a Layer", dst, Value(notALayer),
             concat(kConversions, {"InstanceOf image Layer"})},
            {"a source without an image", dst, Value(noImage),
             concat(kConversions, readsUpTo("blank", "mainImageBuffer", hasImageValue))},
            {"called on an object that is not a Layer", notALayer, Value(src),
             concat(concat(kConversions, layerReads("src", "mainImageBuffer")), {"InstanceOf image Layer"})},
            {"called on a layer without an image", noImage, Value(src),
             concat(concat(kConversions, layerReads("src", "mainImageBuffer")),
                    readsUpTo("blank", "mainImageBufferForWrite", hasImageValue))},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            host.clearLog();
            EXPECT_EQ(boxReduce(c.target, {0.0, 0.0, 4.0, 4.0, c.source, 0, 0, 8, 8}), kHostArgumentsRefused);
            EXPECT_EQ(host.log(), c.log);
            expectNothingWritten();
        }
    }
    expectBalanced();
}

// A raising read propagates out of the call as a ScriptError. Before it leaves, the temporary
// alive at that read is destroyed, so the log's last entry is ~tTJSVariant and the value count is
// unchanged.
TEST_F(LayerImageTest, AReadThatRaisesPassesToTheScriptAndWritesNothing) {
    const struct {
        bool onSource;
        const char16_t* member;
    } cases[] = {
        {true, u"hasImage"},
        {true, u"imageWidth"},
        {true, u"imageHeight"},
        {true, u"mainImageBufferPitch"},
        {true, u"mainImageBuffer"},
        {false, u"hasImage"},
        {false, u"mainImageBufferPitch"},
        {false, u"mainImageBufferForWrite"},
    };
    for (const auto& c : cases) {
        const std::string label = c.onSource ? "src" : "dst";
        SCOPED_TRACE(label + "." + testhost::narrow(c.member));
        LayerObject* layer = c.onSource ? src : dst;
        layer->overrideMember(c.member, MemberOverride::raises());
        const long valuesBefore = host.counts().values;
        host.clearLog();
        try {
            reduceInto(dst, src);
            // Reached only if the call returned normally instead of raising.
            ADD_FAILURE() << "nothing was raised";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.message, "reading " + testhost::narrow(c.member) + " of " + label + " failed");
        }
        ASSERT_FALSE(host.log().empty());
        EXPECT_EQ(host.log().back(), "~tTJSVariant");
        EXPECT_EQ(host.counts().values, valuesBefore);
        expectNothingWritten();
        layer->clearOverrides();
    }
    expectBalanced();
}

// Both calls succeed, so hasImage is not cut to 32 bits as the width is: 1 << 32 is nonzero as a
// whole, and -1 counts as an image.
TEST_F(LayerImageTest, OddValuesThatAreAccepted) {
    // The whole 64-bit hasImage counts: only 0 means no image.
    src->overrideMember(u"hasImage", MemberOverride::value(tTVInteger{1} << 32));
    dst->overrideMember(u"hasImage", MemberOverride::value(-1));
    EXPECT_EQ(reduceInto(dst, src), kHostOk);
    expectPixels(dst, std::vector<std::uint32_t>(16, grey(99)));
    expectBalanced();
}

// An address is the host integer taken whole on a 64-bit build and by its low 32
// bits on a 32-bit one, where bits above them are no part of the address.
TEST_F(LayerImageTest, On32BitBuildsAnAddressKeepsItsLow32Bits) {
    // Only a 32-bit build has bits above the address to discard.
    if (sizeof(void*) != 4) GTEST_SKIP() << "addresses have 64 bits here";
    const auto address = static_cast<tTVInteger>(reinterpret_cast<std::uintptr_t>(src->buffer()));
    // Adding 7 << 32 leaves the low 32 bits equal to the real buffer address. The reduction
    // succeeds only if those bits alone are used.
    src->overrideMember(u"mainImageBuffer", MemberOverride::value(address + (tTVInteger{7} << 32)));
    EXPECT_EQ(reduceInto(dst, src), kHostOk);
    expectPixels(dst, std::vector<std::uint32_t>(16, grey(99)));
    expectBalanced();
}

}  // namespace
}  // namespace layer_method_test
