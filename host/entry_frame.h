// entry_frame.h - the frame every entry of the module (V2Link, V2Unlink, a method
// callback) runs inside.
//
// File: on 32-bit Windows a host may raise its exceptions as structured exceptions
// (the C++ exceptions of compilers that build them on the system's SEH). Such an
// exception unwinds through the frames of this MinGW-built module without running a
// destructor. So, there, each entry registers a handler on the thread's SEH chain
// for as long as it runs; on the unwind pass the handler releases every guard made
// since the entry (ncb_guards.h), the newest first, and lets the unwind go on. The
// module never catches anything: on the search pass the handler passes.
//
// Exceptions that unwind with the module's own tables (a host that shares the MinGW
// runtime, every Linux build) run the guards' destructors instead, and the frame's
// destructor takes the registration off the chain; the handler is never called.
// An MSVC build runs destructors on structured exceptions by itself and registers nothing.
#pragma once

#include "host/ncb_guards.h"

#if defined(_WIN32) && defined(__i386__) && !defined(_MSC_VER)
#define BOXREDUCE_SEH_ENTRY_FRAMES 1
#else
#define BOXREDUCE_SEH_ENTRY_FRAMES 0
#endif

#if BOXREDUCE_SEH_ENTRY_FRAMES

class ncbEntryFrame {
public:
    ncbEntryFrame() noexcept;  // pushes the registration
    ~ncbEntryFrame();          // pops it, on a return or an unwind by the module's own tables
    ncbEntryFrame(const ncbEntryFrame&) = delete;
    ncbEntryFrame& operator=(const ncbEntryFrame&) = delete;

    // The system's registration record, first, as the system reads it: the next
    // record of the chain, then the handler.
    struct Registration {
        Registration* next;
        void* handler;
    };

    Registration registration;
    ncbUnwindLink* mark;  // the newest guard when the entry began: those above it are ours
};

#else

class ncbEntryFrame {
public:
    ncbEntryFrame() noexcept {}  // user-provided: an entry's frame is never an unused variable
    ncbEntryFrame(const ncbEntryFrame&) = delete;
    ncbEntryFrame& operator=(const ncbEntryFrame&) = delete;
};

#endif
