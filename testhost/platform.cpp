// platform.cpp - guarded pages and shared library loading, on POSIX and on Windows.
#include <new>
#include <stdexcept>

#include "testhost/engine.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace testhost {

namespace {

// The unit both for rounding the data up and for each guard page.
std::size_t pageSize() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace

GuardedBlock allocateGuarded(std::size_t dataSize, bool atEnd) {
    const std::size_t page = pageSize();
    // Rounds up to whole pages: with 4096-byte pages, 10000 bytes take 3 pages; 0 bytes still take
    // 1.
    const std::size_t dataPages = dataSize == 0 ? 1 : (dataSize + page - 1) / page;
    GuardedBlock block;
    // One guard page before and one after the data pages: 5 pages in the example above.
    block.totalSize = (dataPages + 2) * page;
    block.pagesSize = dataPages * page;
#if defined(_WIN32)
    // Reserved but never committed pages fault on any access.
    block.base = VirtualAlloc(nullptr, block.totalSize, MEM_RESERVE, PAGE_NOACCESS);
    // Memory that cannot be had is std::bad_alloc, as from operator new.
    if (block.base == nullptr) throw std::bad_alloc();
    // The first page stays inaccessible as the leading guard.
    block.pagesBegin = static_cast<std::uint8_t*>(block.base) + page;
    if (VirtualAlloc(block.pagesBegin, block.pagesSize, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        VirtualFree(block.base, 0, MEM_RELEASE);
        throw std::bad_alloc();
    }
#else
    // The whole range starts inaccessible; only the data pages are opened next, leaving the guards
    // as they are.
    block.base = mmap(nullptr, block.totalSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Memory that cannot be had is std::bad_alloc, as from operator new.
    if (block.base == MAP_FAILED) throw std::bad_alloc();
    block.pagesBegin = static_cast<std::uint8_t*>(block.base) + page;
    if (mprotect(block.pagesBegin, block.pagesSize, PROT_READ | PROT_WRITE) != 0) {
        // The whole range is unmapped, guards included, before raising.
        munmap(block.base, block.totalSize);
        throw std::bad_alloc();
    }
#endif
    // With atEnd the last data byte touches the trailing guard: pagesSize 12288 and dataSize 10000
    // put data 2288 bytes into the pages. Otherwise data starts right after the leading guard.
    block.data = atEnd ? block.pagesBegin + (block.pagesSize - dataSize) : block.pagesBegin;
    return block;
}

// Only the data pages change; the guard pages keep no access.
void protectGuarded(const GuardedBlock& block, bool writable) {
#if defined(_WIN32)
    DWORD old = 0;
    if (!VirtualProtect(block.pagesBegin, block.pagesSize, writable ? PAGE_READWRITE : PAGE_READONLY, &old)) {
        throw std::runtime_error("VirtualProtect failed");
    }
#else
    if (mprotect(block.pagesBegin, block.pagesSize, writable ? PROT_READ | PROT_WRITE : PROT_READ) != 0) {
        throw std::runtime_error("mprotect failed");
    }
#endif
}

void freeGuarded(GuardedBlock& block) {
    if (block.base == nullptr) return;
#if defined(_WIN32)
    VirtualFree(block.base, 0, MEM_RELEASE);
#else
    munmap(block.base, block.totalSize);
#endif
    // The block is reset so that a second call returns early.
    block = GuardedBlock();
}

void* openLibrary(const std::string& path, std::string& error) {
#if defined(_WIN32)
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(library);
#else
    // RTLD_NOW resolves every symbol at load, so a missing import fails here rather than at its
    // first call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "dlopen failed";
    }
    return library;
#endif
}

void* librarySymbol(void* library, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

// Compares the base addresses of the images holding each address; false when either lies in no
// loaded image.
bool sameImage(const void* first, const void* second) {
#if defined(_WIN32)
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    HMODULE firstOwner = nullptr;
    HMODULE secondOwner = nullptr;
    return GetModuleHandleExA(flags, static_cast<LPCSTR>(first), &firstOwner) != 0 &&
           GetModuleHandleExA(flags, static_cast<LPCSTR>(second), &secondOwner) != 0 && firstOwner == secondOwner;
#else
    Dl_info firstOwner{};
    Dl_info secondOwner{};
    return dladdr(first, &firstOwner) != 0 && dladdr(second, &secondOwner) != 0 &&
           firstOwner.dli_fbase == secondOwner.dli_fbase;
#endif
}

void closeLibrary(void* library) {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(library));
#else
    dlclose(library);
#endif
}

}  // namespace testhost
