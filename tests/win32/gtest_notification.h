// gtest_notification.h - GoogleTest's Notification for MinGW's win32 thread model.
//
// GoogleTest 1.12 builds its Notification on std::mutex and std::condition_variable,
// which GCC's win32 thread model provides only from GCC 13 on. Only GoogleTest's own
// thread tests use the class; this one waits by yielding the processor.
#pragma once

#include <atomic>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace testing {
namespace internal {

class Notification {
public:
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void Notify() { notified.store(true, std::memory_order_release); }
    void WaitForNotification() {
        while (!notified.load(std::memory_order_acquire)) SwitchToThread();
    }

private:
    std::atomic<bool> notified{false};
};

}  // namespace internal
}  // namespace testing
