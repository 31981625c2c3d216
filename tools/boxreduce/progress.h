// progress.h - one line on a terminal that shows how far long work has come.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace boxreduce_tool {

// Stages of work (reading a file, the call, writing a file) that report how far they
// have come. Once the run has lasted a second, a line on stderr shows the stage under
// way and is redrawn a few times a second; a stage that was shown ends with its time.
// Disabled, it shows nothing and starts no thread: the tool enables it only when
// stderr is a terminal and --quiet is not given, so logs and pipes stay clean.
class Progress {
public:
    explicit Progress(bool enabled);
    ~Progress();  // a line left unfinished (a failure follows) gets its line end
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Whether progress belongs on this process's stderr: a terminal, and not --quiet.
    static bool wanted(bool quiet);

    // A new stage; the one under way ends first, unless it is the same, which goes on.
    void begin(const std::string& stage);
    // How many units the stage has (0: unknown, its elapsed time is shown instead).
    void setTotal(std::uint64_t units);
    // Units done so far: cheap enough to call once a row.
    void advance(std::uint64_t done) {
        if (enabled) {
            unitsDone.store(done, std::memory_order_relaxed);
        }
    }
    void end();

private:
    using Clock = std::chrono::steady_clock;
    void draw();         // with lock held
    void endWithLock();  // with lock held
    void tickUntilStopped();

    bool enabled;
    Clock::time_point runStart;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool underWay = false;  // a stage has begun and not ended
    bool shown = false;     // its line is on the terminal
    std::string stage;
    Clock::time_point stageStart;
    std::uint64_t unitsTotal = 0;
    std::atomic<std::uint64_t> unitsDone{0};
    std::thread ticker;
};

}  // namespace boxreduce_tool
