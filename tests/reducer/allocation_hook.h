// allocation_hook.h - counts the test program's heap allocations and makes a chosen one fail.
#pragma once

#include <cstddef>

namespace allocationHook {

// Counts allocations while alive; failNext makes the next `count` nothrow allocations fail.
class Watch {
public:
    Watch();
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    int count() const;
    std::size_t lastSize() const;
    void failNext(int count = 1);
};

}  // namespace allocationHook
