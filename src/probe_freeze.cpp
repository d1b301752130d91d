/*
 * Polls a flip counter from a thread of its own and, when the count stands still, signals the
 * other threads in turn and prints where those that reach the guest window stand. FreezeMonitor
 * holds just the timing decisions; freeze_monitor feeds it clock and count and hands it
 * freeze_report as the action. Reporter and signal handler share one sample buffer, passed over by
 * an atomic target and a semaphore, so a single request may be outstanding; the mutex in
 * freeze_report keeps it so. install_freeze_sampler has to run before the first report: without a
 * handler the real-time signal would end the process.
 */
#include "probe_freeze.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "probe_fault_modules.h"
#include "probe_inspect.h"
#include "probe_signal_stack.h"

namespace {

constexpr size_t kFreezeScan = 96;  // stack words copied per thread
constexpr size_t kFreezeFrames = 12; // return addresses followed per thread
constexpr uint64_t kFlipLogEveryMs = 5000;
constexpr uint64_t kStallFlips = 60;
constexpr uint64_t kFreezeAfterFlips = 2000;
constexpr uint64_t kFreezeMs = 1500;
constexpr int kMaxFreezeReports = 8;
constexpr long kAnswerMs = 250;

std::atomic<const std::atomic<uint64_t>*> flip_source{nullptr};

// Fixed arrays, because a signal handler fills it and must not allocate. Entries count only below
// word_count and frame_count; word_count falls short of 96 when the stack copy meets an unreadable
// page.
struct ThreadSample {
    uint64_t rip, rsp, rbp;
    uint64_t words[kFreezeScan];
    size_t word_count;
    uint64_t frames[kFreezeFrames];
    size_t frame_count;
};

// The one outstanding request: the thread id asked, its negation once that thread's handler has
// claimed it, 0 when none. The handler posts `sample_done` after filling `sample`.
std::atomic<long> sample_target{0};
// Not atomic: the handler owns it from its claim to sem_post, the sampling thread from then until
// it clears sample_target.
ThreadSample sample;
sem_t sample_done;

// Runs on the thread being sampled. The exchange succeeds only for the thread asked, so a late or
// stray signal leaves the buffer alone. errno is put back because the interrupted code may be
// about to read it.
void SampleHandler(int, siginfo_t*, void* context) {
    const int saved_errno = errno;
    const long self = gettid();
    long expected = self;
    if (sample_target.compare_exchange_strong(expected, -self)) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        sample.rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
        sample.rsp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
        sample.rbp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
        sample.word_count = read_process_memory(sample.words, sample.rsp, sizeof(sample.words)) / sizeof(uint64_t);
        sample.frame_count = 0;
        uint64_t frame = sample.rbp;
        // Each frame holds the caller's saved rbp, then the return address. Callers lie higher on
        // the stack, so a link that does not rise ends the walk, which also stops a loop or an rbp
        // used as a plain register.
        while (sample.frame_count < kFreezeFrames) {
            uint64_t pair[2];
            if (read_process_memory(pair, frame, sizeof(pair)) != sizeof(pair) || pair[0] <= frame) {
                break;
            }
            sample.frames[sample.frame_count++] = pair[1];
            frame = pair[0];
        }
        // Has to follow the last write to the sample, since the waiter copies it as soon as it
        // wakes.
        sem_post(&sample_done);
    }
    errno = saved_errno;
}

// sem_timedwait wants an absolute CLOCK_REALTIME time. With 900,000,000 ns on the clock, 250 ms
// more gives 1,150,000,000, which carries into one second and 150,000,000 ns.
timespec DeadlineAfter(long ms) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

// Stops thread `tid` in the sample handler while it copies its state into `out`.
bool SampleThread(long tid, ThreadSample& out) {
    // Set before the signal goes out, or the handler could run first and find no request.
    sample_target.store(tid);
    // Fails, for example, when the thread has ended since it was listed.
    if (syscall(SYS_tgkill, getpid(), tid, freeze_sample_signal()) != 0) {
        sample_target.store(0);
        return false;
    }
    const timespec deadline = DeadlineAfter(kAnswerMs);
    while (sem_timedwait(&sample_done, &deadline) != 0) {
        if (errno == EINTR) {
            continue;
        }
        long expected = tid;
        // Timed out: either the request is withdrawn here, or the handler has already changed it
        // to -tid and is writing. In that case its post must be awaited, or the next thread's wait
        // would consume it and read the wrong sample.
        if (sample_target.compare_exchange_strong(expected, 0)) {
            return false; // never answered; a late handler finds no request
        }
        while (sem_wait(&sample_done) != 0) {
            // claimed just now: its copy is under way
        }
        break;
    }
    out = sample;
    sample_target.store(0);
    return true;
}

// The ids are a snapshot. The full-string number check drops "." and ".."; an unreadable directory
// gives an empty list.
std::vector<long> OtherThreads() {
    std::vector<long> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return tids;
    }
    const long self = gettid();
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && tid != self) {
            tids.push_back(tid);
        }
    }
    closedir(dir);
    return tids;
}

// A game thread waiting inside a host call has its instruction outside the window, hence the look
// at chain and stack. A stack word may be a stale value, so a match there is a hint, not proof of
// a live call.
bool IsGameThread(const ThreadSample& s) {
    if (in_guest_window(s.rip)) {
        return true;
    }
    for (size_t i = 0; i < s.frame_count; ++i) {
        if (in_guest_window(s.frames[i])) {
            return true;
        }
    }
    for (size_t i = 0; i < s.word_count; ++i) {
        if (in_guest_window(s.words[i])) {
            return true;
        }
    }
    return false;
}

void PrintGameThread(long tid, const ThreadSample& s) {
    char text[kDescribeSize];
    raw_err("  thread %lu at %s\n", static_cast<unsigned long>(tid), describe_address(s.rip, text));
    for (size_t i = 0; i < s.frame_count && s.frames[i] != 0; ++i) {
        raw_err("    #%d %s\n", static_cast<int>(i), describe_address(s.frames[i], text));
    }
    int lines = 0;
    for (size_t i = 0; i < s.word_count && lines < 6; ++i) {
        if (in_guest_window(s.words[i])) {
            raw_err("    [rsp+0x%x] %s\n", static_cast<unsigned>(i * 8), describe_address(s.words[i], text));
            ++lines;
        }
    }
}

// Monotonic, so setting the system clock cannot fake or hide a freeze.
uint64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// Without a source the count is 0, which can trigger the stall report but never the freeze report.
uint64_t CurrentFlips() {
    const std::atomic<uint64_t>* flips = flip_source.load(std::memory_order_acquire);
    return flips != nullptr ? flips->load(std::memory_order_relaxed) : 0;
}

void* MonitorThread(void*) {
    runtime_fault_thread_init();
    freeze_monitor();
    return nullptr;
}

} // namespace

// stall_text is kept as a pointer and printed later, so it must outlive the monitor. Text that
// gives no positive number leaves stall_seconds 0, which turns the stall check off.
FreezeMonitor::FreezeMonitor(bool flip_log_, const char* stall_text_, Report report_)
    : flip_log(flip_log_), stall_text(stall_text_), report(report_) {
    if (stall_text != nullptr) {
        const long seconds = std::strtol(stall_text, nullptr, 10);
        stall_seconds = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
    }
}

bool FreezeMonitor::Poll(uint64_t now_ms, uint64_t flips) {
    if (!polled) {
        polled = true;
        started = now_ms;
        last_flips = flips;
        last_change = now_ms;
    }
    if (flip_log && (!flips_logged || now_ms - flip_logged >= kFlipLogEveryMs)) {
        raw_err("Flips: %llu after %llu s\n", static_cast<unsigned long long>(flips),
                static_cast<unsigned long long>((now_ms - started) / 1000));
        flips_logged = true;
        flip_logged = now_ms;
    }
    // With N = 30, 59 flips at 30,000 ms report and 60 do not.
    if (stall_seconds > 0 && !stall_done && flips < kStallFlips && now_ms - started >= stall_seconds * 1000) {
        stall_done = true;
        raw_err("Stall: %llu flips after %s s; where every thread is:\n", static_cast<unsigned long long>(flips),
                stall_text);
        report(now_ms - started);
    }
    // last_change still holds the time of the last movement here, so the "over" line gives the
    // whole standstill; it is updated only afterwards.
    if (flips != last_flips) {
        if (frozen) {
            raw_err("Freeze: over after %llu ms\n", static_cast<unsigned long long>(now_ms - last_change));
            frozen = false;
        }
        last_flips = flips;
        // With the last change at 10,000 ms, a poll at 11,500 ms reports. `frozen` then holds back
        // further reports until the count moves.
        last_change = now_ms;
    } else if (flips > kFreezeAfterFlips && !frozen && now_ms - last_change >= kFreezeMs) {
        frozen = true;
        report(now_ms - last_change);
        if (++freeze_reports == kMaxFreezeReports) {
            return false;
        }
    }
    return true;
}

void freeze_report(uint64_t stalled_ms) {
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    raw_err("Freeze: no frame for %lu ms; game threads:\n", static_cast<unsigned long>(stalled_ms));
    int others = 0;
    for (const long tid : OtherThreads()) {
        ThreadSample s{};
        // The order matters: the sample is examined only if the thread answered.
        if (SampleThread(tid, s) && IsGameThread(s)) {
            PrintGameThread(tid, s);
        } else {
            ++others;
        }
    }
    raw_err("Freeze: %d other threads (host only)\n", others);
    std::fflush(stderr);
}

void freeze_monitor() {
    FreezeMonitor monitor(std::getenv("KQ_FLIP_LOG") != nullptr, std::getenv("KQ_STALL_REPORT"), freeze_report);
    while (monitor.Poll(NowMs(), CurrentFlips())) {
        fault_modules_refresh_if_changed(); // a thread with no lock held: the loader may be asked
        timespec pause{0, 100 * 1000000};
        // An interrupted sleep writes the time left back into `pause`, so the loop sleeps just the
        // remainder.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
}

int freeze_sample_signal() {
    return SIGRTMIN + 4;
}

// The pointer is followed at each poll, so the counter must stay alive while the monitor runs.
void freeze_set_flip_source(const std::atomic<uint64_t>* flips) {
    flip_source.store(flips, std::memory_order_release);
}

void install_freeze_sampler() {
    sem_init(&sample_done, 0, 0);
    struct sigaction action{};
    action.sa_sigaction = SampleHandler;
    // SA_ONSTACK uses the thread's alternate stack where it has one; SA_RESTART resumes many
    // interrupted system calls, so sampling disturbs the thread less.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(freeze_sample_signal(), &action, nullptr);
}

void start_freeze_monitor() {
    const char* setting = std::getenv("KQ_FREEZE_REPORT");
    if (setting != nullptr && setting[0] == '0') {
        return;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nobody joins the thread, so it is detached and frees its resources when Poll ends the loop.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, MonitorThread, nullptr) != 0) {
        raw_err("Runtime: cannot start the freeze monitor\n");
    }
    pthread_attr_destroy(&attributes);
}
