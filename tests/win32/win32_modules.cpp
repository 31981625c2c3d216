// win32_modules.cpp - paths of the two module builds beside the running program.
#include "tests/win32/win32_modules.h"

#include <utility>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// The program's own folder, with a trailing backslash; Wine gives it as a Windows path.
std::string programFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

}  // namespace

std::string shippedModulePath() { return programFolder() + "boxReduce.dll"; }

std::string sharedRuntimeModulePath() { return programFolder() + "boxReduce-sharedrt.dll"; }

namespace {

std::string& currentPath() {
    static std::string path = shippedModulePath();
    return path;
}

}  // namespace

const std::string& currentModulePath() { return currentPath(); }

void setCurrentModulePath(std::string path) { currentPath() = std::move(path); }
