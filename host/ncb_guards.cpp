// ncb_guards.cpp - the module-wide chain of live guards.
//
// The chain is doubly linked: a guard usually goes in the reverse order of its
// making, but one that was moved from (an object reference returned by value) may
// go while a newer one lives.
#include "host/ncb_guards.h"

namespace {

// Module entries run on one host thread at a time, so one chain serves them all.
ncbUnwindLink* newestGuard = nullptr;

}  // namespace

void ncbUnwindLink::join() noexcept {
    below = newestGuard;
    above = nullptr;
    if (below != nullptr) below->above = this;
    newestGuard = this;
    joined = true;
}

void ncbUnwindLink::leave() noexcept {
    if (!joined) return;
    if (above != nullptr) above->below = below;
    else
        newestGuard = below;
    if (below != nullptr) below->above = above;
    below = above = nullptr;
    joined = false;
}

ncbUnwindLink* ncbNewestGuard() noexcept { return newestGuard; }

void ncbReleaseGuardsAbove(ncbUnwindLink* mark) noexcept {
    while (newestGuard != nullptr && newestGuard != mark) {
        ncbUnwindLink* guard = newestGuard;
        // Off the chain first: what it releases is its last act.
        guard->leave();
        guard->releaseOnUnwind();
    }
}
