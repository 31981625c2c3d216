// win32_modules.h - where the Windows test program finds the two builds of the module.
//
// Both DLLs are copied beside the program. The shipped one carries its own MinGW
// runtime; the shared-runtime one uses the program's libgcc_s_dw2-1.dll and
// libstdc++-6.dll, so that a host exception can unwind through its frames.
// The end-to-end cases shared with the Linux builds load BOXREDUCE_MODULE_PATH,
// which here is whichever build the current pass runs against (win32_main.cpp).
#pragma once

#include <string>

// The DLL users get: boxReduce.dll beside the program.
std::string shippedModulePath();
// The same objects linked against the shared MinGW runtime.
std::string sharedRuntimeModulePath();

// The build the shared end-to-end cases load in this pass.
const std::string& currentModulePath();
void setCurrentModulePath(std::string path);
