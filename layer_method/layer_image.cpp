// layer_image.cpp - turns a layer object into the LayerImage the reducer works on.
//
// For one layer the host sees, in this order: the instance test against Layer, the
// reads of hasImage, imageWidth, imageHeight, mainImageBufferPitch, and then
// mainImageBuffer or mainImageBufferForWrite. One temporary value serves the four
// size reads, emptied with Clear between them; the address read gets its own.
#include <cstdint>

#include "host/host_import.h"
#include "host/ncb_guards.h"
#include "layer_method/layer_method.h"

namespace {

// Reads the address member bufferMember after the sizes: the read form and the
// write form differ only in that name.
bool fetchLayerImage(iTJSDispatch2* layer, LayerImage& image, const tjs_char* bufferMember) {
    if (!fetchLayerImageInfo(layer, image.width, image.height, image.pitch)) return false;

    ncbLocalVariant address;
    if (layer->GetMember(0, bufferMember, nullptr, address.get(), layer) < 0) return false;
    image.buffer = hostIntegerAsAddress(variantAsInteger(address.get()));
    return image.buffer != nullptr;
}

}  // namespace

bool fetchLayerImageInfo(iTJSDispatch2* layer, std::int32_t& width, std::int32_t& height, std::int32_t& pitch) {
    if (!layer) return false;
    // The size property objects are missing when the link found no class Layer or
    // after the unlink released them; a method object that a script kept can still
    // reach us then. Refuse instead of calling through a null slot.
    if (!layerImageWidthProp || !layerImageHeightProp) return false;
    if (layer->InstanceOf(0, nullptr, nullptr, u"Layer", layer) < 0) return false;

    ncbLocalVariant temporary;
    if (layer->GetMember(0, u"hasImage", nullptr, temporary.get(), layer) < 0) return false;
    // The whole 64-bit integer counts: 2^32 has an image.
    if (variantAsInteger(temporary.get()) == 0) return false;

    // The property objects read imageWidth and imageHeight of layer, its this-object.
    temporary.clear();
    if (layerImageWidthProp->GetMember(0, nullptr, nullptr, temporary.get(), layer) < 0) return false;
    width = low32(variantAsInteger(temporary.get()));
    temporary.clear();
    if (layerImageHeightProp->GetMember(0, nullptr, nullptr, temporary.get(), layer) < 0) return false;
    height = low32(variantAsInteger(temporary.get()));
    temporary.clear();

    if (layer->GetMember(0, u"mainImageBufferPitch", nullptr, temporary.get(), layer) < 0) return false;
    pitch = low32(variantAsInteger(temporary.get()));
    // Sizes are judged only after all four reads: a zero width is refused after the pitch was read.
    return width > 0 && height > 0 && pitch != 0;
}

bool fetchLayerImageForRead(iTJSDispatch2* layer, LayerImage& image) {
    return fetchLayerImage(layer, image, u"mainImageBuffer");
}

bool fetchLayerImageForWrite(iTJSDispatch2* layer, LayerImage& image) {
    return fetchLayerImage(layer, image, u"mainImageBufferForWrite");
}
