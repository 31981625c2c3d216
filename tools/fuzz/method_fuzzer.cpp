// method_fuzzer.cpp - libFuzzer driver for Layer.boxReduce called as a script would, in the simulated host.
//
// Each input makes a fresh host with class Layer, links the module (linked into
// this program whole, so V2Link is called directly), makes two layers with
// guarded pixel memory and a few odd objects, and calls boxReduce up to three
// times with fuzzed arguments: any of void, integers, reals, numeric and other
// strings, layers and other objects in any position, fewer or more than nine.
// Some calls have a host call raise, some layers read a smaller size. Then it
// unlinks and tears the host down.
//
// Checked after every call: the result is 0, -1003 or -1004, or the host's own
// error passed out unchanged; the result value is untouched; every value, string
// and reference the call made is gone and nothing was misused; no byte between
// rows was written, no pixel of a refused call, no pixel of a source that is not
// the destination. A call with the nine arguments in their proper types gets the
// result and the pixels the reducer gives for the same numbers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/registrants.h"
#include "layer_method/layer_method.h"
#include "reducer/reducer.h"
#include "testhost/testhost.h"
#include "tools/fuzz/fuzz_input.h"

namespace {

using testhost::Counts;
using testhost::Host;
using testhost::LayerObject;
using testhost::MemberOverride;
using testhost::Object;
using testhost::ScriptError;
using testhost::Value;

constexpr tTVInteger kResultSentinel = 0x5EED;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "method_fuzzer: %s\n", what.c_str());
    std::abort();
}

// What an argument slot can hold.
enum class ArgKind {
    voidValue,
    integer,
    real,
    numericString,
    otherString,
    src,
    dst,
    nullObject,
    plainObject,
    imageless,
    fakeLayer,
    kindCount
};

struct Scene {
    LayerObject* src;
    LayerObject* dst;
    Object* plain;
    LayerObject* imageless;
    Object* fakeLayer;   // an instance of Layer that is no layer object: every image read fails
    bool srcOverridden;  // a member of the layer reads otherwise than the image is
    bool dstOverridden;
};

LayerObject* makeLayer(Host& host, fuzz::ByteReader& in, const char* label, bool& overridden) {
    const std::int32_t width = 1 + in.byte() % 16;
    const std::int32_t height = 1 + in.byte() % 16;
    const std::uint8_t layout = in.byte();
    const std::int32_t rowBytes = width * 4 + (layout >> 4) % 8;
    const std::int32_t pitch = (layout & 1) != 0 ? -rowBytes : rowBytes;
    LayerObject* layer = host.newLayer(width, height, pitch,
                                       (layout & 2) != 0 ? testhost::GuardAt::start : testhost::GuardAt::end, label);
    std::uint32_t seed = in.u32();
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            layer->setPixel(x, y, (layout & 4) != 0 ? (seed >> 8) | 0xff000000u : seed);
        }
    // Members that read otherwise: a size smaller than the image (the module sees
    // that part only), sizes and pitches to refuse, reads that fail or raise.
    const std::uint8_t odd = in.byte();
    const std::uint8_t n = odd / 16;
    overridden = true;
    switch (odd % 16) {
        case 1: layer->overrideMember(u"imageWidth", MemberOverride::value(Value(tTVInteger{1 + n % width}))); break;
        case 2:
            layer->overrideMember(u"imageHeight", MemberOverride::value(Value(tTVInteger{1 + n % height})));
            break;
        case 3: layer->overrideMember(u"imageWidth", MemberOverride::value(Value(tTVInteger{-n}))); break;
        case 4: layer->overrideMember(u"hasImage", MemberOverride::value(Value(u"yes"))); break;
        case 5: layer->overrideMember(u"mainImageBufferPitch", MemberOverride::value(Value(tTVInteger{0}))); break;
        case 6: layer->overrideMember(u"imageHeight", MemberOverride::fails()); break;
        case 7: layer->overrideMember(u"mainImageBufferPitch", MemberOverride::missing()); break;
        case 8: layer->overrideMember(u"mainImageBuffer", MemberOverride::raises()); break;
        case 9: layer->overrideMember(u"mainImageBufferForWrite", MemberOverride::fails()); break;
        case 10: layer->overrideMember(u"imageWidth", MemberOverride::value(Value(tTVInteger{0}))); break;
        case 11: layer->overrideMember(u"hasImage", MemberOverride::value(Value(tTVInteger{0}))); break;
        case 12:
            // Only the high half set still means an image: the layer works as it is.
            layer->overrideMember(u"hasImage", MemberOverride::value(Value(tTVInteger{n + 1} << 32)));
            overridden = false;
            break;
        default: overridden = false; break;
    }
    return layer;
}

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The natural base of argument position i, for values near the right sizes.
double baseFor(std::size_t position, const Scene& s) {
    switch (position) {
        case 0: return s.dst->width();
        case 1: return s.dst->height();
        case 2:
        case 5:
        case 7: return s.src->width();
        default: return s.src->height();
    }
}

Value makeArgument(ArgKind kind, fuzz::ByteReader& in, std::size_t position, const Scene& s) {
    const double base = baseFor(position, s);
    switch (kind) {
        case ArgKind::voidValue: return Value();
        case ArgKind::integer: return Value(tTVInteger{fuzz::decodeInteger(in, static_cast<std::int32_t>(base))});
        case ArgKind::real: return Value(fuzz::decodeReal(in, base));
        case ArgKind::numericString: {
            char text[64];
            if (in.byte() % 2 == 0)
                std::snprintf(text, sizeof text, "%lld",
                              static_cast<long long>(fuzz::decodeInteger(in, static_cast<std::int32_t>(base))));
            else
                std::snprintf(text, sizeof text, "%.17g", fuzz::decodeReal(in, base));
            return Value(widen(text));
        }
        case ArgKind::otherString: {
            std::u16string text;
            for (std::uint8_t n = in.byte() % 8; n > 0; --n) text.push_back(static_cast<char16_t>(in.byte()));
            return Value(text);
        }
        case ArgKind::src: return Value(static_cast<Object*>(s.src));
        case ArgKind::dst: return Value(static_cast<Object*>(s.dst));
        case ArgKind::nullObject: return Value(nullptr);
        case ArgKind::plainObject: return Value(s.plain);
        case ArgKind::imageless: return Value(static_cast<Object*>(s.imageless));
        case ArgKind::fakeLayer: return Value(s.fakeLayer);
        case ArgKind::kindCount: break;
    }
    return Value();
}

// The pixel memory of a layer copied into a block of exactly its size.
struct Copy {
    std::vector<std::uint8_t> bytes;
    std::uint8_t* topLeft = nullptr;
};
Copy copyOf(const LayerObject* layer) {
    const std::int64_t rowBytes = std::int64_t{layer->width()} * 4;
    const std::int64_t step = layer->pitch();
    const std::int64_t span = (layer->height() - 1) * (step < 0 ? -step : step) + rowBytes;
    Copy c;
    c.bytes.resize(static_cast<std::size_t>(span));
    const std::int64_t topOffset = step < 0 ? span - rowBytes : 0;
    const std::uint8_t* from = layer->buffer() - topOffset;
    std::memcpy(c.bytes.data(), from, c.bytes.size());
    c.topLeft = c.bytes.data() + topOffset;
    return c;
}

// What the method must do with nine arguments of the proper types: its result,
// and the destination pixels the reducer writes for the same numbers.
struct Expected {
    HostResult code;
    std::vector<std::uint32_t> pixels;
};
Expected predict(const std::vector<Value>& args, Object* self, const Scene& s) {
    ReduceJob job{};
    job.dleft = args[0].real();
    job.dtop = args[1].real();
    job.dwidth = args[2].real();
    job.dheight = args[3].real();
    job.sleft = low32(args[5].integer());
    job.stop = low32(args[6].integer());
    job.swidth = low32(args[7].integer());
    job.sheight = low32(args[8].integer());
    Expected e{kHostArgumentsRefused, {}};
    if (checkArguments(job) != ArgumentCheck::accepted) return e;
    // Only the two layers with images give their pixels; the source is examined first.
    const Object* srcObject = args[4].object();
    if (srcObject != s.src && srcObject != s.dst) return e;
    if (self != s.src && self != s.dst) return e;
    const auto* src = static_cast<const LayerObject*>(srcObject);
    auto* dst = static_cast<LayerObject*>(self);
    Copy dstCopy = copyOf(dst);
    Copy srcCopy = dst == src ? Copy{} : copyOf(src);
    job.srcImage = {dst == src ? dstCopy.topLeft : srcCopy.topLeft, src->width(), src->height(), src->pitch()};
    job.dstImage = {dstCopy.topLeft, dst->width(), dst->height(), dst->pitch()};
    // Pixels due that 32 bits cannot describe are refused; no area is a success.
    const ClipOutcome clip = clipJobOutcome(job);
    if (clip == ClipOutcome::unrepresentable) return e;
    e.code = kHostOk;
    if (clip == ClipOutcome::area && !reduceAreaReference(job)) std::abort();
    for (std::int32_t y = 0; y < dst->height(); ++y)
        for (std::int32_t x = 0; x < dst->width(); ++x) {
            std::uint32_t v;
            std::memcpy(&v, dstCopy.topLeft + std::ptrdiff_t{y} * dst->pitch() + std::ptrdiff_t{x} * 4, 4);
            e.pixels.push_back(v);
        }
    return e;
}

// What a call of proper types passes as its source: mostly the source layer.
constexpr ArgKind sourceKinds[8] = {ArgKind::src,         ArgKind::src,        ArgKind::src,
                                    ArgKind::dst,         ArgKind::nullObject, ArgKind::imageless,
                                    ArgKind::plainObject, ArgKind::fakeLayer};

void oneCall(Host& host, fuzz::ByteReader& in, const Scene& s) {
    const std::uint8_t shape = in.byte();
    const std::size_t argCount = (shape & 0x7f) % 12;  // 0 to 11
    const bool properTypes = (shape & 0x80) != 0;
    const std::uint8_t target = in.byte();
    Object* self = target % 8 < 5    ? s.dst
                   : target % 8 == 5 ? static_cast<Object*>(s.src)
                   : target % 8 == 6 ? static_cast<Object*>(s.imageless)
                                     : s.fakeLayer;
    const std::uint8_t fault = in.byte();
    const long raiseAt = fault % 4 == 3 ? 1 + fault / 4 : 0;  // one call in four has a host call raise

    const Counts before = host.counts();
    const std::vector<std::uint32_t> srcBefore = s.src->pixels();
    const std::vector<std::uint32_t> dstBefore = s.dst->pixels();
    bool predicted = properTypes && argCount >= 9 && raiseAt == 0 && !s.srcOverridden && !s.dstOverridden;
    Expected expected{};
    HostResult code = 0;
    bool raised = false;
    {
        std::vector<Value> args;
        for (std::size_t i = 0; i < argCount; ++i) {
            const std::uint8_t kindByte = in.byte();
            ArgKind kind = static_cast<ArgKind>(kindByte % static_cast<std::uint8_t>(ArgKind::kindCount));
            if (properTypes && i < 9)
                kind = i < 4 ? ArgKind::real : i == 4 ? sourceKinds[kindByte % 8] : ArgKind::integer;
            args.push_back(makeArgument(kind, in, i, s));
        }
        if (predicted) expected = predict(args, self, s);
        Value result(kResultSentinel);
        for (LayerObject* layer : {s.src, s.dst}) layer->protectPixels();
        host.raiseAtCall(raiseAt);
        try {
            code = host.callMethod(self, u"boxReduce", args, &result);
        } catch (const ScriptError& e) {
            raised = true;
            if (e.kind != ScriptError::Kind::script && e.kind != ScriptError::Kind::injected)
                fail("the module raised an error of its own: " + e.message);
            if (predicted) fail("a call of proper types raised: " + e.message);
        }
        host.raiseAtCall(0);
        if (result.type() != testhost::ValueType::integer || result.integer() != kResultSentinel)
            fail("the result value was written");
    }
    if (!raised && code != kHostOk && code != kHostArgumentsRefused && code != kHostTooFewArguments)
        fail("result code " + std::to_string(code));
    if (!raised && argCount < 9 && code != kHostTooFewArguments)
        fail("fewer than nine arguments not refused with -1004");
    if (host.counts() != before)
        fail("the call left values, strings or references behind: " + testhost::toString(host.counts()) +
             " against " + testhost::toString(before));
    if (!host.misuses().empty()) fail("misuse: " + host.misuses().front());
    for (LayerObject* layer : {s.src, s.dst})
        if (!layer->paddingIntact()) fail("a byte between the rows of " + layer->label() + " was written");
    if (raised || code != kHostOk) {
        if (s.src->pixels() != srcBefore || s.dst->pixels() != dstBefore) fail("a refused call wrote pixels");
    } else if (self != s.src && s.src->pixels() != srcBefore) {
        fail("the call wrote into its source");
    }
    if (predicted) {
        if (code != expected.code)
            fail("result " + std::to_string(code) + " where " + std::to_string(expected.code) + " was due");
        if (code == kHostOk && static_cast<LayerObject*>(self)->pixels() != expected.pixels)
            fail("the pixels differ from the reducer's for the same numbers");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ByteReader in(data, size);
    Host host;
    testhost::Class* layerClass = host.defineLayerClass();
    Scene s{};
    s.src = makeLayer(host, in, "src", s.srcOverridden);
    s.dst = makeLayer(host, in, "dst", s.dstOverridden);
    s.plain = host.newObject("plain");
    s.imageless = host.newLayerWithoutImage("imageless");
    s.fakeLayer = host.newInstance(layerClass, "fake");
    if (V2Link(host.exporter()) != 0) fail("V2Link failed");
    const int calls = 1 + in.byte() % 3;
    for (int i = 0; i < calls; ++i) oneCall(host, in, s);
    if (V2Unlink() != 0) fail("V2Unlink failed");
    host.teardown();
    if (host.counts() != Counts{}) fail("left after unlink and teardown: " + testhost::toString(host.counts()));
    if (!host.misuses().empty()) fail("misuse: " + host.misuses().front());
    return 0;
}
