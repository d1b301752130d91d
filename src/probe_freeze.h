// The freeze monitor: a thread that watches the flip counter and, when frames stop, prints where
// the game's threads stand. Output on standard error.
#pragma once

#include <atomic>
#include <cstdint>

// The freeze monitor's decisions, one poll at a time (its thread polls every 100 ms):
//  - with KQ_FLIP_LOG set, "Flips: %llu after %llu s" at the first poll and then every 5 s;
//  - with KQ_STALL_REPORT a positive number N of seconds, once, when fewer than 60 flips happened
//    in the first N seconds: "Stall: %llu flips after %s s; where every thread is:" and the report;
//  - after more than 2000 flips, when the count stood still for 1500 ms, a freeze report, and
//    "Freeze: over after %llu ms" when the count moves again.
// The eighth freeze report is the last; Poll then answers false. Not thread-safe.
class FreezeMonitor {
public:
    using Report = void (*)(uint64_t stalled_ms);

    // `flip_log`: KQ_FLIP_LOG is set; `stall_text`: KQ_STALL_REPORT or null; `report` prints the
    // thread report (freeze_report in the monitor thread).
    FreezeMonitor(bool flip_log, const char* stall_text, Report report);

    // One poll at `now_ms` (a monotonic millisecond tick) with the current flip count. False when
    // the monitor is done.
    bool Poll(uint64_t now_ms, uint64_t flips);

private:
    bool flip_log;
    const char* stall_text;
    uint64_t stall_seconds = 0;
    Report report;
    bool polled = false;
    uint64_t started = 0;
    bool flips_logged = false;
    uint64_t flip_logged = 0;
    bool stall_done = false;
    uint64_t last_flips = 0;
    uint64_t last_change = 0;
    bool frozen = false;
    int freeze_reports = 0;
};

// "Freeze: no frame for %lu ms; game threads:", then, for every other thread of the process,
// stopped one at a time by a real-time signal while its registers, 96 stack words and up to 12
// return addresses of its frame-pointer chain are copied: a thread whose instruction, chain or
// copied words reach the guest window is listed with its place, the others are counted. A thread
// that does not answer within 250 ms is counted with the others. One report at a time.
void freeze_report(uint64_t stalled_ms);

// The monitor thread's body (start_freeze_monitor starts it).
void freeze_monitor();

// Starts the freeze monitor thread, unless KQ_FREEZE_REPORT begins with '0'.
void start_freeze_monitor();

// Where the monitor reads the count of completed flips; null (no flips) until the GPU library
// sets it.
void freeze_set_flip_source(const std::atomic<uint64_t>* flips);

// The real-time signal that stops a thread for freeze_report (SIGRTMIN + 4); a thread that blocks
// it is only counted.
int freeze_sample_signal();

// Installs the real-time signal handler that copies a thread's state for freeze_report.
void install_freeze_sampler();
