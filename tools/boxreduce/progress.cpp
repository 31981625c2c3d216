// progress.cpp - the progress line, redrawn by a thread of its own while the work blocks.
#include "progress.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace boxreduce_tool {
namespace {

// Work shorter than this shows nothing; longer, the line appears and is redrawn this often.
constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Progress::Progress(bool enable) : enabled(enable), runStart(Clock::now()) {
    if (enabled) {
        ticker = std::thread([this] { tickUntilStopped(); });
    }
}

Progress::~Progress() {
    if (!enabled) {
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        if (shown) {
            std::fputs("\n", stderr);  // what follows (an error) starts a line of its own
        }
    }
    wake.notify_one();
    ticker.join();
}

bool Progress::wanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

void Progress::begin(const std::string& newStage) {
    if (!enabled) {
        return;
    }
    const std::lock_guard<std::mutex> guard(lock);
    if (underWay && stage == newStage) {
        return;  // the same stage goes on: a file's header, then its pixels
    }
    endWithLock();
    stage = newStage;
    stageStart = Clock::now();
    unitsTotal = 0;
    unitsDone.store(0, std::memory_order_relaxed);
    underWay = true;
}

void Progress::setTotal(std::uint64_t units) {
    if (!enabled) {
        return;
    }
    const std::lock_guard<std::mutex> guard(lock);
    unitsTotal = units;
    unitsDone.store(0, std::memory_order_relaxed);
}

void Progress::end() {
    if (!enabled) {
        return;
    }
    const std::lock_guard<std::mutex> guard(lock);
    endWithLock();
}

void Progress::endWithLock() {
    if (shown) {
        std::fprintf(stderr, "\rboxreduce: %s: done in %.1f s\033[K\n", stage.c_str(), secondsSince(stageStart));
        std::fflush(stderr);
    }
    shown = false;
    underWay = false;
}

void Progress::draw() {
    if (!underWay || Clock::now() - runStart < kQuietStart) {
        return;
    }
    const std::uint64_t done = unitsDone.load(std::memory_order_relaxed);
    if (unitsTotal > 0) {
        std::fprintf(stderr, "\rboxreduce: %s: %3d%%\033[K", stage.c_str(),
                     static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(unitsTotal)));
    } else {
        std::fprintf(stderr, "\rboxreduce: %s: %.0f s\033[K", stage.c_str(), secondsSince(stageStart));
    }
    std::fflush(stderr);
    shown = true;
}

void Progress::tickUntilStopped() {
    // Signals go to the main thread, which blocks them while it changes what their
    // handlers clean up (atomic_output.cpp): here they would slip past that block.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        wake.wait_for(guard, kRedrawInterval);
        if (!stopping) {
            draw();
        }
    }
}

}  // namespace boxreduce_tool
