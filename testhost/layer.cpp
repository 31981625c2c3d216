// layer.cpp - class Layer: instances with pixel memory between guard pages, and its properties.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "testhost/engine.h"

namespace testhost {

namespace {

constexpr const char16_t* kLayerProperties[] = {
    u"hasImage",           u"imageWidth",      u"imageHeight",
    u"mainImageBufferPitch", u"mainImageBuffer", u"mainImageBufferForWrite",
};

Variant integerVariant(tTVInteger integer) {
    Variant v;
    v.type = ValueType::integer;
    v.integer = integer;
    return v;
}

tTVInteger addressValue(const void* address) {
    return static_cast<tTVInteger>(reinterpret_cast<std::uintptr_t>(address));
}

}  // namespace

Class* Host::defineLayerClass() {
    layerClassObject = defineClass(u"Layer");
    for (const char16_t* name : kLayerProperties) {
        const std::u16string member = name;
        defineProperty(layerClassObject, member, [member](Object* thisObject, tTJSVariant* result) -> HostResult {
            auto* layer = dynamic_cast<LayerObject*>(thisObject);
            if (layer == nullptr) return kFailed;  // read for an object that is not a layer
            return layer->readLayerMember(member, result);
        });
    }
    return layerClassObject;
}

LayerObject* Host::newLayer(std::int32_t width, std::int32_t height, std::int32_t pitch, GuardAt guard,
                            std::string label) {
    if (layerClassObject == nullptr) throw std::logic_error("newLayer before defineLayerClass");
    if (label.empty()) label = "layer" + std::to_string(++layerCount);
    auto* layer = new LayerObject(*this, std::move(label), layerClassObject, width, height, pitch, guard);
    adopt(layer);
    return layer;
}

LayerObject* Host::newLayerWithoutImage(std::string label) {
    if (layerClassObject == nullptr) throw std::logic_error("newLayerWithoutImage before defineLayerClass");
    if (label.empty()) label = "layer" + std::to_string(++layerCount);
    auto* layer = new LayerObject(*this, std::move(label), layerClassObject);
    adopt(layer);
    return layer;
}

LayerObject::LayerObject(Host& host, std::string label, Class* layerClass) : Object(host, std::move(label), layerClass) {}

LayerObject::LayerObject(Host& host, std::string label, Class* layerClass, std::int32_t width, std::int32_t height,
                         std::int32_t pitch, GuardAt guard)
    : Object(host, std::move(label), layerClass) {
    // Object's constructor has registered this layer and taken a reference to its class.
    // When the image cannot be made, the layer is freed as the exception leaves: the host
    // must forget it, or ~Host would delete it a second time.
    struct Unborn {
        LayerObject& layer;
        Host& host;
        bool made = false;
        ~Unborn() {
            if (made) return;
            layer.Object::finalize();
            host.objectUnborn(&layer);
        }
    } unborn{*this, host};
    if (width <= 0 || height <= 0) throw std::invalid_argument("a layer image needs a positive size");
    imageWidth = width;
    imageHeight = height;
    imagePitch = pitch != 0 ? pitch : width * 4;
    // Rows start at y * pitch from the top-left pixel; the block spans every row.
    const std::int64_t lastRow = static_cast<std::int64_t>(height - 1) * imagePitch;
    const std::int64_t rowBytes = static_cast<std::int64_t>(width) * 4;
    const std::int64_t low = std::min<std::int64_t>(0, lastRow);
    const std::int64_t high = std::max<std::int64_t>(rowBytes, lastRow + rowBytes);
    dataSize = static_cast<std::size_t>(high - low);
    GuardedBlock block = allocateGuarded(dataSize, guard == GuardAt::end);
    memory = block.base;
    dataBegin = block.data;
    topLeft = dataBegin - low;
    std::memset(dataBegin, kPaddingByte, dataSize);
    for (std::int32_t y = 0; y < imageHeight; ++y) {
        std::memset(topLeft + static_cast<std::ptrdiff_t>(y) * imagePitch, 0, static_cast<std::size_t>(rowBytes));
    }
    guardedBlock = block;
    setWritable(false);
    unborn.made = true;
}

LayerObject::~LayerObject() { freeGuarded(guardedBlock); }

void LayerObject::finalize() {
    freeGuarded(guardedBlock);
    memory = nullptr;
    topLeft = nullptr;
    dataBegin = nullptr;
    overrides.clear();
    Object::finalize();
}

void LayerObject::setWritable(bool writable) {
    if (memory == nullptr) return;
    protectGuarded(guardedBlock, writable);
    memoryWritable = writable;
}

void LayerObject::protectPixels() { setWritable(false); }

std::uint32_t LayerObject::pixel(std::int32_t x, std::int32_t y) const {
    if (x < 0 || y < 0 || x >= imageWidth || y >= imageHeight) throw std::out_of_range("pixel outside the image");
    std::uint32_t value;
    std::memcpy(&value, topLeft + static_cast<std::ptrdiff_t>(y) * imagePitch + 4 * x, 4);
    return value;
}

void LayerObject::setPixel(std::int32_t x, std::int32_t y, std::uint32_t value) {
    if (x < 0 || y < 0 || x >= imageWidth || y >= imageHeight) throw std::out_of_range("pixel outside the image");
    const bool wasWritable = memoryWritable;
    if (!wasWritable) setWritable(true);
    std::memcpy(topLeft + static_cast<std::ptrdiff_t>(y) * imagePitch + 4 * x, &value, 4);
    if (!wasWritable) setWritable(false);
}

void LayerObject::fill(std::uint32_t value) {
    setPixels(std::vector<std::uint32_t>(static_cast<std::size_t>(imageWidth) * static_cast<std::size_t>(imageHeight),
                                         value));
}

std::vector<std::uint32_t> LayerObject::pixels() const {
    std::vector<std::uint32_t> out;
    for (std::int32_t y = 0; y < imageHeight; ++y) {
        for (std::int32_t x = 0; x < imageWidth; ++x) out.push_back(pixel(x, y));
    }
    return out;
}

void LayerObject::setPixels(const std::vector<std::uint32_t>& rowByRow) {
    if (rowByRow.size() != static_cast<std::size_t>(imageWidth) * static_cast<std::size_t>(imageHeight)) {
        throw std::invalid_argument("setPixels needs width * height pixels");
    }
    const bool wasWritable = memoryWritable;
    if (!wasWritable) setWritable(true);
    for (std::int32_t y = 0; y < imageHeight; ++y) {
        std::memcpy(topLeft + static_cast<std::ptrdiff_t>(y) * imagePitch,
                    &rowByRow[static_cast<std::size_t>(y) * static_cast<std::size_t>(imageWidth)],
                    static_cast<std::size_t>(imageWidth) * 4);
    }
    if (!wasWritable) setWritable(false);
}

bool LayerObject::paddingIntact() const {
    if (memory == nullptr) return true;
    std::vector<bool> isPixel(dataSize, false);
    for (std::int32_t y = 0; y < imageHeight; ++y) {
        const std::ptrdiff_t row = (topLeft - dataBegin) + static_cast<std::ptrdiff_t>(y) * imagePitch;
        for (std::int32_t i = 0; i < imageWidth * 4; ++i) isPixel[static_cast<std::size_t>(row + i)] = true;
    }
    for (std::size_t i = 0; i < dataSize; ++i) {
        if (!isPixel[i] && dataBegin[i] != kPaddingByte) return false;
    }
    return true;
}

void LayerObject::overrideMember(const std::u16string& name, MemberOverride how) {
    overrides.erase(name);
    overrides.emplace(name, std::move(how));
}

HostResult LayerObject::readLayerMember(const std::u16string& name, tTJSVariant* result) {
    if (name == u"mainImageBuffer") ++readFetches;
    if (name == u"mainImageBufferForWrite") ++writeFetches;
    auto it = overrides.find(name);
    if (it != overrides.end()) {
        switch (it->second.kind) {
            case MemberOverride::Kind::missing: return kMemberNotFound;
            case MemberOverride::Kind::fails: return kFailed;
            case MemberOverride::Kind::raises:
                throw ScriptError(ScriptError::Kind::script, "reading " + narrow(name) + " of " + label() + " failed");
            case MemberOverride::Kind::value:
                assignValue(host(), result, variantOf(it->second.replacement.get()));
                return kHostOk;
        }
    }
    tTVInteger value = 0;
    if (name == u"hasImage") {
        value = hasImage() ? 1 : 0;
    } else if (name == u"imageWidth") {
        value = imageWidth;
    } else if (name == u"imageHeight") {
        value = imageHeight;
    } else if (name == u"mainImageBufferPitch") {
        value = imagePitch;
    } else if (name == u"mainImageBuffer") {
        value = addressValue(topLeft);
    } else if (name == u"mainImageBufferForWrite") {
        // From now on the module may write: the memory stays read-only until then.
        setWritable(true);
        value = addressValue(topLeft);
    } else {
        return kMemberNotFound;
    }
    assignValue(host(), result, integerVariant(value));
    return kHostOk;
}

}  // namespace testhost
