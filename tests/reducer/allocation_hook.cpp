// allocation_hook.cpp - replaces the global allocation functions of the reducer tests to count and fail allocations.
//
// Every form goes to malloc and free, so AddressSanitizer still sees each block
// with its exact size and pairs every allocation with its release.
#include "tests/reducer/allocation_hook.h"

#include <cstdlib>
#include <new>

namespace {

bool watching = false;
int failing = 0;
int allocations = 0;
std::size_t lastRequest = 0;

void* allocate(std::size_t size, bool mayFail) {
    if (watching) {
        ++allocations;
        lastRequest = size;
        if (failing > 0 && mayFail) {
            --failing;
            return nullptr;
        }
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
    if (void* block = allocate(size, false)) return block;
    throw std::bad_alloc();
}

}  // namespace

namespace allocationHook {

Watch::Watch() {
    watching = true;
    failing = 0;
    allocations = 0;
    lastRequest = 0;
}
Watch::~Watch() {
    watching = false;
    failing = 0;
}
int Watch::count() const { return allocations; }
std::size_t Watch::lastSize() const { return lastRequest; }
void Watch::failNext(int count) { failing = count; }

}  // namespace allocationHook

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, true); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
