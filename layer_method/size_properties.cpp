// size_properties.cpp - the cached property objects of Layer.imageWidth and Layer.imageHeight.
//
// Fetched once per link, released at unlink. Method calls read a layer's size by
// calling these objects with the layer as this-object, so no member name is looked
// up for the two sizes.
#include <utility>

#include "host/host_import.h"
#include "host/ncb_guards.h"
#include "layer_method/layer_method.h"

iTJSDispatch2* layerImageWidthProp = nullptr;
iTJSDispatch2* layerImageHeightProp = nullptr;

namespace {

// Reads the property object memberName of classObject into slot. A refused read
// leaves the slot as it was; otherwise the slot takes what AsObject gives, null
// included, and the object it held before is released, so that linking twice
// without an unlink loses no reference.
void fetchPropertyObject(iTJSDispatch2* classObject, const tjs_char* memberName, ncbLocalVariant& propertyValue,
                         iTJSDispatch2*& slot) {
    if (classObject->GetMember(FLAG_PROPERTY_OBJECT, memberName, nullptr, propertyValue.get(), classObject) < 0) {
        return;
    }
    // The new object is in the slot before the old one is released.
    ncbObjectRef previous(std::exchange(slot, variantAsObject(propertyValue.get())));  // refs: property+1
}

}  // namespace

void fetchLayerSizeProperties() {
    ncbObjectRef global(TVPGetScriptDispatch());  // refs: global+1
    if (!global) return;

    ncbLocalVariant classValue;
    const HostResult found = global.get()->GetMember(0, u"Layer", nullptr, classValue.get(), global.get());
    // No reference of our own: classValue keeps the class object alive while we use it.
    iTJSDispatch2* classObject = found >= 0 ? variantAsObjectNoAddRef(classValue.get()) : nullptr;
    global.reset();  // refs: global-1, before any value goes
    if (!classObject) return;

    ncbLocalVariant propertyValue;
    fetchPropertyObject(classObject, u"imageWidth", propertyValue, layerImageWidthProp);
    propertyValue.clear();
    fetchPropertyObject(classObject, u"imageHeight", propertyValue, layerImageHeightProp);
    if (!layerImageWidthProp || !layerImageHeightProp) {
        // Whatever was obtained stays in its slot; the unlink releases it.
        TVPThrowExceptionMessage(u"invoking of Layer.image{Width/Height} failed.");
    }
    // propertyValue, then classValue, are destroyed here.
}

void releaseLayerSizeProperties() {
    // Each slot is emptied before its object goes: a later link must neither reuse a
    // released object nor release it again.
    if (layerImageWidthProp) std::exchange(layerImageWidthProp, nullptr)->Release();
    if (layerImageHeightProp) std::exchange(layerImageHeightProp, nullptr)->Release();
}
