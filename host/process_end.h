// process_end.h - ending the process at once, where the module cannot go on.
#pragma once

// The exit code of the process on Windows: the system's "fatal application exit".
constexpr unsigned kProcessEndExitCode = 0x40000015;

// Ends the process without returning, without calling the host again, without a
// message box and without running signal handlers or exit handlers: on Windows the
// process terminates itself with kProcessEndExitCode; elsewhere it dies of SIGABRT
// with the default action, whatever handler the host installed.
[[noreturn]] void endProcessAtOnce() noexcept;
