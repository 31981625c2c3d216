// entry_frame.cpp - the entries' registration on the thread's SEH chain (32-bit Windows, MinGW).
#include "host/entry_frame.h"

#if BOXREDUCE_SEH_ENTRY_FRAMES

#  include <cstddef>

#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>

namespace {

static_assert(offsetof(ncbEntryFrame, registration) == 0, "the system finds the frame by its registration");
static_assert(sizeof(ncbEntryFrame::Registration) == sizeof(EXCEPTION_REGISTRATION_RECORD),
              "the registration is the system's record");

NT_TIB* threadInformation() { return reinterpret_cast<NT_TIB*>(NtCurrentTeb()); }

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
    NT_TIB* thread = threadInformation();
    registration.next = reinterpret_cast<Registration*>(thread->ExceptionList);
    registration.handler = reinterpret_cast<void*>(&releaseGuardsOnUnwind);
    thread->ExceptionList = reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(&registration);
}

ncbEntryFrame::~ncbEntryFrame() {
    threadInformation()->ExceptionList = reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(registration.next);
}

#endif
