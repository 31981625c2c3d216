// box_reduce_callback.cpp - Layer.boxReduce as the host calls it: arguments, checks, reduction.
#include <cstdint>

#include "host/host_import.h"
#include "layer_method/layer_method.h"

namespace {

constexpr std::int32_t kArgumentCount = 9;

}  // namespace

HostResult HOST_CDECL boxReduceCallback(tTJSVariant* /*result: never read or written*/, std::int32_t argCount,
                                        tTJSVariant** args, iTJSDispatch2* thisObject) {
    if (argCount < kArgumentCount) return kHostTooFewArguments;

    // Last to first: when several arguments cannot be converted, the script sees the
    // error of the one with the highest position.
    const tTVInteger sheight = variantAsInteger(args[8]);
    const tTVInteger swidth = variantAsInteger(args[7]);
    const tTVInteger stop = variantAsInteger(args[6]);
    const tTVInteger sleft = variantAsInteger(args[5]);
    iTJSDispatch2* const src = variantAsObjectNoAddRef(args[4]);  // owned by the argument value
    const double dheight = variantAsReal(args[3]);
    const double dwidth = variantAsReal(args[2]);
    const double dtop = variantAsReal(args[1]);
    const double dleft = variantAsReal(args[0]);

    // Both images start zeroed; the bounds are set by clipJob before anything reads them.
    ReduceJob job = jobFromArguments(dleft, dtop, dwidth, dheight, sleft, stop, swidth, sheight);
    job.src = src;
    job.dst = thisObject;  // owned by the host's call

    if (!validateJob(job)) return kHostArgumentsRefused;
    switch (clipJobOutcome(job)) {
        case ClipOutcome::noArea:
            // The rectangles miss the layers, or the destination size is NaN or 2^31 and
            // more: a successful call that draws nothing.
            return kHostOk;
        case ClipOutcome::unrepresentable:
            // Pixels are due that the 32-bit bounds and weights cannot describe: refused,
            // never passed off as drawn.
            return kHostArgumentsRefused;
        case ClipOutcome::area: break;
    }
    // The span tables could not be allocated: nothing was drawn, and the script must
    // be able to tell. The host is not told of the new pixels.
    return reduceArea(job) ? kHostOk : kHostFailed;
}

bool validateJob(ReduceJob& job) {
    if (checkArguments(job) != ArgumentCheck::accepted) return false;
    // The source is examined entirely before the destination: mainImageBufferForWrite
    // is read only when everything else has passed.
    if (!fetchLayerImageForRead(job.src, job.srcImage)) return false;
    return fetchLayerImageForWrite(job.dst, job.dstImage);
}
