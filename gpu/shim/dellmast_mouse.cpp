#include "shim/dellmast_mouse.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "common/thread.h"
#include "common/types.h"
#include "shim/common/log.h"
#include "shim/nocthra_cam.h"

namespace KqMouse {

namespace {

// Both axes in one word, so a tick takes x and y of the same moment.
std::atomic<u64> g_motion{0};
std::atomic<bool> g_active{false};

std::mutex g_lifecycle;
// Never destroyed: a process that ends normally while the thread runs must not abort in the
// destructor of a joinable thread.
std::thread& g_thread = *new std::thread;
int g_stop_fd = -1;
int g_timer_fd = -1;

u64 Pack(float x, float y) {
    return (u64{std::bit_cast<u32>(y)} << 32) | std::bit_cast<u32>(x);
}

void Unpack(u64 word, float& x, float& y) {
    x = std::bit_cast<float>(static_cast<u32>(word));
    y = std::bit_cast<float>(static_cast<u32>(word >> 32));
}

void Tick() {
    float x, y;
    Unpack(g_motion.exchange(Pack(0.0f, 0.0f)), x, y);
    if (g_active.load() && (x != 0.0f || y != 0.0f)) {
        Core::NocthraCam::Instance().OnMouseMotion(x, y);
    }
}

/// Arms the 1 ms period while motion goes to the camera and disarms it otherwise, so an idle
/// thread sleeps instead of waking a thousand times a second. Under `g_lifecycle`.
void ArmTimer(int timer_fd, bool active) {
    if (timer_fd < 0) {
        return;
    }
    const itimerspec period = active ? itimerspec{{0, 1'000'000}, {0, 1'000'000}} : itimerspec{};
    if (::timerfd_settime(timer_fd, 0, &period, nullptr) != 0) {
        LOG_ERROR(Frontend, "KqMouse: timer {} failed", active ? "arming" : "disarming");
    }
}

void Run(int stop_fd, int timer_fd) {
    Common::SetCurrentThreadName("kq:mouse");
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {timer_fd, POLLIN, 0}};
    const nfds_t count = timer_fd >= 0 ? 2 : 1;
    for (;;) {
        // Without the timer, the stop event's 1 ms timeout paces the loop.
        const int ready = ::poll(fds, count, timer_fd >= 0 ? -1 : 1);
        if (ready < 0) {
            continue; // EINTR
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (count == 2 && (fds[1].revents & POLLIN) != 0) {
            u64 expirations;
            [[maybe_unused]] const auto n = ::read(timer_fd, &expirations, sizeof(expirations));
        }
        Tick();
    }
}

} // namespace

void Start() {
    std::scoped_lock lock{g_lifecycle};
    if (g_thread.joinable()) {
        return;
    }
    g_stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (g_stop_fd < 0) {
        LOG_ERROR(Frontend, "KqMouse: stop event creation failed");
        return;
    }
    g_timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    ArmTimer(g_timer_fd, g_active.load());
    g_thread = std::thread(Run, g_stop_fd, g_timer_fd);
}

void Stop() {
    std::scoped_lock lock{g_lifecycle};
    if (!g_thread.joinable()) {
        return;
    }
    const u64 one = 1;
    [[maybe_unused]] const auto n = ::write(g_stop_fd, &one, sizeof(one));
    g_thread.join();
    if (g_timer_fd >= 0) {
        ::close(g_timer_fd);
        g_timer_fd = -1;
    }
    ::close(g_stop_fd);
    g_stop_fd = -1;
}

void SetActive(bool active) {
    if (g_active.exchange(active) == active) {
        return;
    }
    if (active) {
        // What was gathered while inactive is not the camera's: the old per-tick discard.
        g_motion.store(Pack(0.0f, 0.0f));
    }
    std::scoped_lock lock{g_lifecycle};
    // The value at this moment, not `active`: of two racing changes the last to lock arms last.
    ArmTimer(g_timer_fd, g_active.load());
}

bool IsActive() {
    return g_active.load();
}

void AddMotion(float dx, float dy) {
    u64 old = g_motion.load();
    for (;;) {
        float x, y;
        Unpack(old, x, y);
        if (g_motion.compare_exchange_weak(old, Pack(x + dx, y + dy))) {
            return;
        }
    }
}

} // namespace KqMouse
