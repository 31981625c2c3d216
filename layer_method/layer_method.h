// layer_method.h - the script method Layer.boxReduce: entry, layer image access,
// and the cached size property objects of class Layer.
//
// File: boxReduceCallback decodes the nine arguments into a ReduceJob, refuses
// calls whose numbers cannot describe a reduction, fetches the source layer's
// pixel memory for reading and the destination's for writing, and runs the reducer.
// The widths and heights of layers are read through the property objects of
// imageWidth and imageHeight, fetched once at link and released at unlink.
#pragma once

#include <cstdint>

#include "host/tjs_interface.h"
#include "layer_method/argument_rule.h"
#include "reducer/reducer.h"

// A host integer taken as an address of this process: all its bits on a 64-bit
// build, the low 32 bits on a 32-bit one.
inline std::uint8_t* hostIntegerAsAddress(tTVInteger value) {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(value));
}

// The method as the host calls it. Returns 0, kHostTooFewArguments,
// kHostArgumentsRefused, or kHostFailed when the call's memory cannot be had;
// never touches result.
HostResult HOST_CDECL boxReduceCallback(tTJSVariant* result, std::int32_t argCount, tTJSVariant** args,
                                        iTJSDispatch2* thisObject);

// True when the job's numbers pass checkArguments and both layers give their
// pixel memory: srcImage for reading, then dstImage for writing.
bool validateJob(ReduceJob& job);

// True when layer is a Layer with an image of positive size and non-zero pitch.
bool fetchLayerImageInfo(iTJSDispatch2* layer, std::int32_t& width, std::int32_t& height, std::int32_t& pitch);
bool fetchLayerImageForRead(iTJSDispatch2* layer, LayerImage& image);
bool fetchLayerImageForWrite(iTJSDispatch2* layer, LayerImage& image);

// The property objects of Layer.imageWidth and Layer.imageHeight, one reference
// each, held from link to unlink; null when not held.
extern iTJSDispatch2* layerImageWidthProp;
extern iTJSDispatch2* layerImageHeightProp;

void fetchLayerSizeProperties();
void releaseLayerSizeProperties();
