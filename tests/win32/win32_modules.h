// win32_modules.h - where the Windows test program finds the two builds of the module.
//
// Both DLLs are copied beside the program. The shipped one carries its own MinGW
// runtime; the shared-runtime one uses the program's libgcc_s_dw2-1.dll and
// libstdc++-6.dll, so a host exception can unwind through its frames.
#pragma once

#include <string>

// The DLL users get: boxReduce.dll beside the program.
std::string shippedModulePath();
// The same objects linked against the shared MinGW runtime.
std::string sharedRuntimeModulePath();
