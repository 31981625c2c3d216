// win32_main.cpp - the Windows test program's two passes over the end-to-end cases.
//
// A host exception can unwind through the module only when host and module share the
// MinGW runtime. Pass 1 runs every case against boxReduce-sharedrt.dll and notes each
// case in which the program threw while frames of the module were on the stack;
// pass 2 runs every other case against the shipped boxReduce.dll. So no case has to
// be marked by hand, and a case that raises through the module never meets the
// shipped DLL, which would end the process.
#include <cxxabi.h>
#include <unwind.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "tests/win32/runtime_throw.h"
#include "tests/win32/win32_modules.h"

namespace {

struct ImageRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// Where a loaded DLL lies in memory; empty when it is not loaded.
ImageRange loadedImage(const char* fileName) {
    HMODULE module = GetModuleHandleA(fileName);
    if (module == nullptr) return {};
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    return {begin, begin + nt->OptionalHeader.SizeOfImage};
}

struct StackSearch {
    ImageRange modules[2];
    bool found = false;
};

_Unwind_Reason_Code visitFrame(_Unwind_Context* context, void* argument) {
    auto* search = static_cast<StackSearch*>(argument);
    const std::uintptr_t address = _Unwind_GetIP(context);
    for (const ImageRange& module : search->modules) {
        if (address >= module.begin && address < module.end) {
            search->found = true;
            return _URC_END_OF_STACK;
        }
    }
    return _URC_NO_REASON;
}

// Walks the stack with the shared unwinder, the very one that is about to carry the
// exception: every module build registers its frames with libgcc_s_dw2-1.dll when
// that is loaded first, as it is here.
bool moduleFramesOnStack() {
    StackSearch search;
    search.modules[0] = loadedImage("boxReduce.dll");
    search.modules[1] = loadedImage("boxReduce-sharedrt.dll");
    _Unwind_Backtrace(visitFrame, &search);
    return search.found;
}

std::set<std::string> casesRaisingThroughModule;  // "Suite.Name"
bool againstShippedDll = false;

void noteThrow() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr || !moduleFramesOnStack()) return;
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    if (againstShippedDll) {
        std::fprintf(stderr,
                     "%s: a host exception is crossing the shipped boxReduce.dll, whose own "
                     "runtime cannot pass it on; the process will end\n",
                     name.c_str());
        std::fflush(stderr);
    } else {
        casesRaisingThroughModule.insert(name);
    }
}

// filter with the names excluded: gtest's "positive-negative" syntax.
std::string excluding(const std::string& filter, const std::set<std::string>& names) {
    if (names.empty()) return filter;
    std::string result = filter;
    result += filter.find('-') == std::string::npos ? '-' : ':';
    bool first = true;
    for (const std::string& name : names) {
        if (!first) result += ':';
        result += name;
        first = false;
    }
    return result;
}

}  // namespace

// Every throw of the program's own code comes here first (runtime_throw.h).
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, ThrownObjectDestructor destroy) {
    noteThrow();
    throwWithSharedRuntime(object, type, destroy);
}
}  // namespace __cxxabiv1

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    // A death test's child process runs its one case, once.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return RUN_ALL_TESTS();

    const std::string filter = GTEST_FLAG_GET(filter);
    std::printf(
        "== pass 1 of 2: every case against boxReduce-sharedrt.dll (shared MinGW runtime);"
        " death tests, which start processes, wait for pass 2\n");
    setCurrentModulePath(sharedRuntimeModulePath());
    GTEST_FLAG_SET(filter, excluding(filter, {"*DeathTest.*"}));
    const int sharedRuntimeResult = RUN_ALL_TESTS();

    std::printf(
        "== pass 2 of 2: against the shipped boxReduce.dll, every case but the %zu that "
        "passed a host exception through the module:\n",
        casesRaisingThroughModule.size());
    for (const std::string& name : casesRaisingThroughModule) std::printf("     %s\n", name.c_str());
    againstShippedDll = true;
    setCurrentModulePath(shippedModulePath());
    GTEST_FLAG_SET(filter, excluding(filter, casesRaisingThroughModule));
    const int shippedResult = RUN_ALL_TESTS();

    std::printf("== boxReduce-sharedrt.dll: %s; boxReduce.dll: %s\n", sharedRuntimeResult == 0 ? "passed" : "FAILED",
                shippedResult == 0 ? "passed" : "FAILED");
    return sharedRuntimeResult == 0 && shippedResult == 0 ? 0 : 1;
}
