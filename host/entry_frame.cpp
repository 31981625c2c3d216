// entry_frame.cpp - the entries' registration on the thread's SEH chain (32-bit Windows, MinGW).
#include "host/entry_frame.h"

#if BOXREDUCE_SEH_ENTRY_FRAMES

#include <cstddef>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

static_assert(offsetof(ncbEntryFrame, registration) == 0, "the system finds the frame by its registration");
static_assert(sizeof(ncbEntryFrame::Registration) == sizeof(EXCEPTION_REGISTRATION_RECORD),
              "the registration is the system's record");

// The head of the thread's SEH chain is the first word of its information block, at fs:0.
// (Read and written here directly: the system header's accessor trips GCC 12's bounds check.)
ncbEntryFrame::Registration* chainHead() {
    ncbEntryFrame::Registration* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

// "memory": the record is complete before the system can see it, and read by no one after.
void setChainHead(ncbEntryFrame::Registration* head) {
    __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// Called by the system for every exception that passes the entry. Only the unwind
// pass (the catching frame is below ours, or the thread exits) concerns the module.
extern "C" EXCEPTION_DISPOSITION __cdecl releaseGuardsOnUnwind(EXCEPTION_RECORD* record, void* establisherFrame,
                                                               CONTEXT*, void*) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
        ncbReleaseGuardsAbove(static_cast<ncbEntryFrame*>(establisherFrame)->mark);
    }
    return ExceptionContinueSearch;
}

}  // namespace

ncbEntryFrame::ncbEntryFrame() noexcept : mark(ncbNewestGuard()) {
    registration.next = chainHead();
    registration.handler = reinterpret_cast<void*>(&releaseGuardsOnUnwind);
    setChainHead(&registration);
}

ncbEntryFrame::~ncbEntryFrame() { setChainHead(registration.next); }

#endif
