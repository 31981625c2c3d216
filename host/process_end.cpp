// process_end.cpp - ending the process at once: TerminateProcess on Windows, SIGABRT elsewhere.
//
// The C runtime's abort is not used on Windows: it may show a message box, and it
// runs the SIGABRT handler a host may have installed, which could return to the caller.
#include "host/process_end.h"

#include <cstdlib>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <csignal>
#endif

void endProcessAtOnce() noexcept {
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), kProcessEndExitCode);
#else
    // The default action, unblocked, so that no handler of the host's runs.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(SIGABRT, &defaultAction, nullptr);
    sigset_t abortOnly;
    sigemptyset(&abortOnly);
    sigaddset(&abortOnly, SIGABRT);
    sigprocmask(SIG_UNBLOCK, &abortOnly, nullptr);
    raise(SIGABRT);
#endif
    // Not reached; should the system still return, leave without running anything.
    std::_Exit(static_cast<int>(kProcessEndExitCode & 0xFF));
}
