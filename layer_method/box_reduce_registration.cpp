// box_reduce_registration.cpp - joins Layer.boxReduce and its size property cache to the link.
#include "host/class_method_registrant.h"
#include "host/registrants.h"
#include "layer_method/layer_method.h"

struct ncbFunctionTag_Layer_boxReduce {
    static const tjs_char* className() { return u"Layer"; }
    static const tjs_char* methodName() { return u"boxReduce"; }
    static tTJSNativeClassMethodCallback callback() { return boxReduceCallback; }
};

namespace {

// Defined together in this one file so that their construction order is fixed: the
// size property objects are fetched in phase 0, before phase 1 adds the method, and
// released in phase 2, after phase 1 has removed it.
ncbCallbackAutoRegister fetchSizePropertiesRegistrant(0, fetchLayerSizeProperties, nullptr);
ncbCallbackAutoRegister releaseSizePropertiesRegistrant(2, nullptr, releaseLayerSizeProperties);
ncbNativeFunctionAutoRegisterTempl<ncbFunctionTag_Layer_boxReduce> boxReduceRegistrant(1);

}  // namespace
