// layer.cpp - class Layer: instances with pixel memory between guard pages, and its properties.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "testhost/engine.h"

namespace testhost {

namespace {

// Each name becomes a property of Layer in defineLayerClass. readLayerProperty compares against
// these same texts.
constexpr const char16_t* kLayerProperties[] = {
    u"hasImage",        u"imageWidth",
    u"imageHeight",     u"mainImageBufferPitch",
    u"mainImageBuffer", u"mainImageBufferForWrite",
};

tTVInteger addressValue(const void* address) {
    // The address is handed to the module as an integer, which it reads back with AsInteger.
    return static_cast<tTVInteger>(reinterpret_cast<std::uintptr_t>(address));
}

void setWritable(LayerPixels& pixels, bool writable) {
    // The page protection and the flag change together, so writable() reports the pages' real
    // state.
    protectGuarded(pixels.block, writable);
    pixels.writable = writable;
}

// The layer's pixels, writable for the test while it sets them.
class Unprotected {
public:
    explicit Unprotected(LayerPixels& layerPixels) : pixels(layerPixels), wasWritable(layerPixels.writable) {
        // Protection is restored only if this object lifted it, so a layer that was already
        // writable stays writable.
        if (!wasWritable) setWritable(pixels, true);
    }
    ~Unprotected() {
        if (!wasWritable) setWritable(pixels, false);
    }
    Unprotected(const Unprotected&) = delete;
    Unprotected& operator=(const Unprotected&) = delete;

private:
    LayerPixels& pixels;
    bool wasWritable;
};

const LayerPixels& imageOf(const LayerObject& layer) {
    const std::unique_ptr<LayerPixels>& pixels = layer.core().pixels;
    // A layer without an image throws a logic_error, naming the layer.
    if (!pixels) throw std::logic_error(layer.label() + " has no image");
    return *pixels;
}

LayerPixels& imageOf(LayerObject& layer) {
    return const_cast<LayerPixels&>(imageOf(static_cast<const LayerObject&>(layer)));
}

std::uint8_t* pixelAddress(const LayerPixels& pixels, std::int32_t x, std::int32_t y) {
    // The bounds are checked before any address arithmetic.
    if (x < 0 || y < 0 || x >= pixels.width || y >= pixels.height)
        throw std::out_of_range("pixel outside the image");
    return pixels.topLeft + static_cast<std::ptrdiff_t>(y) * pixels.pitch + 4 * x;
}

}  // namespace

HostResult readLayerProperty(ObjectCore& layer, const std::u16string& name, tTJSVariant* result) {
    if (layer.kind != ObjectKind::layer) return kFailed;  // read for an object that is not a layer
    LayerPixels* pixels = layer.pixels.get();
    tTVInteger value = 0;
    if (name == u"hasImage") {
        value = pixels != nullptr ? 1 : 0;
    } else if (pixels == nullptr) {
        value = 0;
    } else if (name == u"imageWidth") {
        value = pixels->width;
    } else if (name == u"imageHeight") {
        value = pixels->height;
    } else if (name == u"mainImageBufferPitch") {
        value = pixels->pitch;
    } else if (name == u"mainImageBuffer") {
        value = addressValue(pixels->topLeft);
    } else if (name == u"mainImageBufferForWrite") {
        // From now on the module may write: the memory stays read-only until then.
        setWritable(*pixels, true);
        value = addressValue(pixels->topLeft);
    }
    assignValue(layer.engine, result, integerVariant(value));
    return kHostOk;
}

std::unique_ptr<LayerPixels> makeLayerPixels(std::int32_t width, std::int32_t height, std::int32_t pitch,
                                             GuardAt guard) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("a layer image needs a positive size");
    auto pixels = std::make_unique<LayerPixels>();
    pixels->width = width;
    pixels->height = height;
    // A pitch of 0 means packed rows of width * 4 bytes. A negative pitch is allowed.
    pixels->pitch = pitch != 0 ? pitch : width * 4;
    // Rows start at y * pitch from the top-left pixel; the block spans every row.
    const std::int64_t lastRow = static_cast<std::int64_t>(height - 1) * pixels->pitch;
    const std::int64_t rowBytes = static_cast<std::int64_t>(width) * 4;
    // For width 2, height 3 and pitch -8: lastRow is -16, rowBytes is 8, low is -16 and high is 8.
    // So dataSize is 24 and topLeft sits 16 bytes into the block, with later rows lying lower in
    // memory.
    const std::int64_t low = std::min<std::int64_t>(0, lastRow);
    const std::int64_t high = std::max<std::int64_t>(rowBytes, lastRow + rowBytes);
    pixels->dataSize = static_cast<std::size_t>(high - low);
    pixels->block = allocateGuarded(pixels->dataSize, guard == GuardAt::end);
    pixels->topLeft = pixels->block.data - low;
    // Fresh pages read as zero: only the padding between rows needs writing. Without
    // padding the pages stay untouched, and cost no memory, until pixels are written.
    if (pixels->dataSize != static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(height)) {
        // For width 2, height 2 and pitch 12, dataSize is 20 against 16 pixel bytes. The whole
        // block is filled with the padding byte, then each row is zeroed, which leaves bytes 8 to
        // 11 as padding.
        std::memset(pixels->block.data, LayerObject::kPaddingByte, pixels->dataSize);
        for (std::int32_t y = 0; y < height; ++y) {
            std::memset(pixels->topLeft + static_cast<std::ptrdiff_t>(y) * pixels->pitch, 0,
                        static_cast<std::size_t>(rowBytes));
        }
    }
    // The pixels start read-only until mainImageBufferForWrite or unprotectPixels.
    setWritable(*pixels, false);
    return pixels;
}

LayerPixels::~LayerPixels() { freeGuarded(block); }

// --- Host ----------------------------------------------------------------------------

Class* Host::defineLayerClass() {
    Class* layerClass = defineClass(u"Layer");
    // newLayerWithoutImage requires this pointer, so layers can exist only after defineLayerClass.
    engine->layerClassObject = layerClass;
    for (const char16_t* name : kLayerProperties) {
        const std::u16string member = name;
        // The lambda captures member by value, so each getter reads the property it was made for.
        engine->defineProperty(layerClass, member, [member](ObjectCore& thisObject, tTJSVariant* result) {
            return readLayerProperty(thisObject, member, result);
        });
    }
    return layerClass;
}

LayerObject* Host::newLayer(std::int32_t width, std::int32_t height, std::int32_t pitch, GuardAt guard,
                            std::string label) {
    // The pixels first: a layer whose image cannot be made never comes to be.
    std::unique_ptr<LayerPixels> pixels = makeLayerPixels(width, height, pitch, guard);
    LayerObject* layer = newLayerWithoutImage(std::move(label));
    layer->core().pixels = std::move(pixels);
    return layer;
}

LayerObject* Host::newLayerWithoutImage(std::string label) {
    if (engine->layerClassObject == nullptr) throw std::logic_error("a layer before defineLayerClass");
    // Layers without a label are named layer1, layer2 and so on, from a counter kept by the
    // engine.
    if (label.empty()) label = "layer" + std::to_string(++engine->layerCount);
    return static_cast<LayerObject*>(engine->holdForTest(
        engine->make<LayerObject>(ObjectKind::layer, std::move(label), engine->layerClassObject)));
}

// --- LayerObject -----------------------------------------------------------------------

bool LayerObject::hasImage() const { return core().pixels != nullptr; }
std::int32_t LayerObject::width() const { return hasImage() ? core().pixels->width : 0; }
std::int32_t LayerObject::height() const { return hasImage() ? core().pixels->height : 0; }
std::int32_t LayerObject::pitch() const { return hasImage() ? core().pixels->pitch : 0; }
std::uint8_t* LayerObject::buffer() const { return hasImage() ? core().pixels->topLeft : nullptr; }
bool LayerObject::writable() const { return hasImage() && core().pixels->writable; }

void LayerObject::protectPixels() {
    if (hasImage()) setWritable(*core().pixels, false);
}

void LayerObject::unprotectPixels() {
    if (hasImage()) setWritable(*core().pixels, true);
}

std::uint32_t LayerObject::pixel(std::int32_t x, std::int32_t y) const {
    std::uint32_t value;
    std::memcpy(&value, pixelAddress(imageOf(*this), x, y), 4);
    return value;
}

void LayerObject::setPixel(std::int32_t x, std::int32_t y, std::uint32_t value) {
    LayerPixels& pixels = imageOf(*this);
    std::uint8_t* address = pixelAddress(pixels, x, y);
    // The address is computed before the pixels are made writable, so an out-of-range pixel throws
    // with protection unchanged.
    Unprotected open(pixels);
    std::memcpy(address, &value, 4);
}

void LayerObject::fill(std::uint32_t value) {
    // On a layer without an image the vector is empty, and setPixels then throws from imageOf.
    setPixels(
        std::vector<std::uint32_t>(static_cast<std::size_t>(width()) * static_cast<std::size_t>(height()), value));
}

std::vector<std::uint32_t> LayerObject::pixels() const {
    std::vector<std::uint32_t> out;
    // Pixels are collected row by row, top row first. Without an image the result is empty.
    for (std::int32_t y = 0; y < height(); ++y) {
        for (std::int32_t x = 0; x < width(); ++x) out.push_back(pixel(x, y));
    }
    return out;
}

void LayerObject::setPixels(const std::vector<std::uint32_t>& rowByRow) {
    LayerPixels& pixels = imageOf(*this);
    // The size must be exactly width * height. Any other size throws before the memory is touched.
    if (rowByRow.size() != static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height)) {
        throw std::invalid_argument("setPixels needs width * height pixels");
    }
    Unprotected open(pixels);
    for (std::int32_t y = 0; y < pixels.height; ++y) {
        std::memcpy(pixelAddress(pixels, 0, y),
                    &rowByRow[static_cast<std::size_t>(y) * static_cast<std::size_t>(pixels.width)],
                    static_cast<std::size_t>(pixels.width) * 4);
    }
}

// Every byte of every row is marked as pixel, then every unmarked byte in the block must still
// hold kPaddingByte. With packed rows every byte is marked, so this is true.
bool LayerObject::paddingIntact() const {
    if (!hasImage()) return true;
    const LayerPixels& pixels = *core().pixels;
    std::vector<bool> isPixel(pixels.dataSize, false);
    for (std::int32_t y = 0; y < pixels.height; ++y) {
        // This offset is from the block start, which for a negative pitch is the last row's start,
        // so row indexes stay non-negative.
        const std::ptrdiff_t row =
            (pixels.topLeft - pixels.block.data) + static_cast<std::ptrdiff_t>(y) * pixels.pitch;
        for (std::int32_t i = 0; i < pixels.width * 4; ++i) isPixel[static_cast<std::size_t>(row + i)] = true;
    }
    for (std::size_t i = 0; i < pixels.dataSize; ++i) {
        if (!isPixel[i] && pixels.block.data[i] != kPaddingByte) return false;
    }
    return true;
}

void LayerObject::overrideMember(const std::u16string& name, MemberOverride how) {
    std::map<std::u16string, MemberOverride>& overrides = core().overrides;
    // Erasing first lets a second override replace the first, since emplace alone keeps an
    // existing entry.
    overrides.erase(name);
    overrides.emplace(name, std::move(how));
}

void LayerObject::clearOverrides() { core().overrides.clear(); }

int LayerObject::readBufferFetches() const {
    // Reads are counted per property name. A property never read counts as 0.
    auto it = core().propertyReads.find(u"mainImageBuffer");
    return it == core().propertyReads.end() ? 0 : it->second;
}

int LayerObject::writeBufferFetches() const {
    auto it = core().propertyReads.find(u"mainImageBufferForWrite");
    return it == core().propertyReads.end() ? 0 : it->second;
}

}  // namespace testhost
