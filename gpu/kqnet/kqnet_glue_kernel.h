// The kernel-style calls the online libraries are written against (mutexes, conditions, threads,
// clocks, a flexible-memory heap, the initial user): thin objects over host primitives. They are
// not guest exports; only the online libraries call them, and the handles they create are what
// those libraries hand to the game. Results are FreeBSD errno numbers unless a kernel code is
// given; `ErrnoToSceKernelError` turns one into the kernel's code.
//
// Threads: any guest or host thread; the calls block only in the host primitives. A mutex's depth
// is touched only by the thread that holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "runtime_gpu_services.h"

namespace Libraries::Kernel {

inline constexpr int kEperm = 1;
inline constexpr int kEdeadlk = 11;
inline constexpr int kEbusy = 16;
inline constexpr int kEinval = 22;
inline constexpr int kEtimedout = 60;

inline constexpr int32_t kSceKernelErrorEfault = static_cast<int32_t>(0x8002000E);
inline constexpr int32_t kSceKernelErrorEinval = static_cast<int32_t>(0x80020016);
inline constexpr int32_t kSceKernelErrorEnomem = static_cast<int32_t>(0x8002000C);

/// 0x80020000 | e for an errno 1 to 0xFFFF; anything else (0, a kernel code) unchanged.
int32_t ErrnoToSceKernelError(int32_t e);

enum class PthreadMutexType : int32_t { ErrorCheck = 1, Recursive = 2, Normal = 3, AdaptiveNp = 4 };

struct KqNetMutexAttr {
    PthreadMutexType type = PthreadMutexType::ErrorCheck;
};

/// Every type but `Recursive` refuses a relock by its holder (11) instead of deadlocking.
struct KqNetMutex {
    std::recursive_mutex mutex;
    bool recursive = false;
    int32_t depth = 0; // levels held by `owner`
    // The holder, so that an unlock by any other thread is refused instead of corrupting the lock.
    std::atomic<std::thread::id> owner{};
};

struct KqNetCondAttr {};

struct KqNetCond {
    std::condition_variable_any cond;
};

struct KqNetThreadAttr {
    uint64_t stack = 0; // 0: the runtime's default
};

/// The lockable a condition waits with: releases and retakes one level of a KqNetMutex.
class HeldMutex {
public:
    explicit HeldMutex(KqNetMutex* mutex) : mutex{mutex} {}
    void lock();
    void unlock();

private:
    KqNetMutex* mutex;
};

struct SwVersionStruct {
    uint64_t struct_size;
    char text_representation[28];
    uint32_t hex_representation;
};
static_assert(offsetof(SwVersionStruct, text_representation) == 8);
static_assert(offsetof(SwVersionStruct, hex_representation) == 36);

struct OrbisKernelTimespec {
    int64_t tv_sec;
    int64_t tv_nsec;
};

using PthreadT = GuestThread*;

/// "11.000.000" and 0x11000001; `struct_size` is left as the caller set it. Null: 0x80020016.
int32_t sceKernelGetSystemSwVersion(SwVersionStruct* out);
/// Clock ids 0, 9, 10 and 13 read the wall clock (microseconds), every other the monotonic clock.
int32_t sceKernelClockGettime(int32_t clock_id, OrbisKernelTimespec* tp);
/// `length` zeroed bytes of the host heap (address, protection, flags and name are ignored).
int32_t sceKernelMapNamedFlexibleMemory(void** address, uint64_t length, int32_t prot, int32_t flags,
                                        const char* name);
/// Frees a block handed out by sceKernelMapNamedFlexibleMemory; any other address: 0x80020016 and
/// nothing is freed.
int32_t sceKernelMunmap(void* address, uint64_t length);

int32_t posix_pthread_mutexattr_init(KqNetMutexAttr** attr);
int32_t posix_pthread_mutexattr_settype(KqNetMutexAttr** attr, PthreadMutexType type);
int32_t posix_pthread_mutexattr_destroy(KqNetMutexAttr** attr);
/// A mutex, recursive when `attr` holds a `Recursive` attribute; the name is ignored.
int32_t scePthreadMutexInit(KqNetMutex** mutex, KqNetMutexAttr* const* attr, const char* name);
int32_t posix_pthread_mutex_destroy(KqNetMutex** mutex);
/// 0, or 11 when the caller holds a non-recursive mutex already (it stays held once).
int32_t posix_pthread_mutex_lock(KqNetMutex** mutex);
/// 0, or 16 at once when another thread holds it or the caller holds a non-recursive one.
int32_t posix_pthread_mutex_trylock(KqNetMutex** mutex);
/// Releases one level; 1 (EPERM) when the caller does not hold the mutex.
int32_t posix_pthread_mutex_unlock(KqNetMutex** mutex);

int32_t posix_pthread_condattr_init(KqNetCondAttr** attr);
int32_t posix_pthread_condattr_destroy(KqNetCondAttr** attr);
int32_t scePthreadCondInit(KqNetCond** cond, KqNetCondAttr* const* attr, const char* name);
int32_t posix_pthread_cond_destroy(KqNetCond** cond);
int32_t posix_pthread_cond_signal(KqNetCond** cond);
/// Releases one level of the caller's mutex while waiting and retakes it before returning 0, also
/// after a wake-up without a signal. 1 (EPERM) when the caller does not hold the mutex.
int32_t posix_pthread_cond_wait(KqNetCond** cond, KqNetMutex** mutex);
/// As the wait, until the monotonic clock passes now + `microseconds`: 60 then.
int32_t posix_pthread_cond_reltimedwait_np(KqNetCond** cond, KqNetMutex** mutex, uint64_t microseconds);

int32_t posix_pthread_attr_init(KqNetThreadAttr** attr);
int32_t posix_pthread_attr_destroy(KqNetThreadAttr** attr);
int32_t posix_pthread_attr_setstacksize(KqNetThreadAttr** attr, uint64_t size);
int32_t posix_pthread_attr_setinheritsched(KqNetThreadAttr** attr, int32_t value);
int32_t posix_pthread_attr_setschedpolicy(KqNetThreadAttr** attr, int32_t value);
int32_t posix_pthread_attr_setschedparam(KqNetThreadAttr** attr, const void* value);
int32_t scePthreadAttrSetaffinity(KqNetThreadAttr** attr, uint64_t value);
/// Starts a guest thread running `entry(arg)` (System V) named `name` ("np" when null), with the
/// attribute's stack size; the runtime's errno otherwise (22 for a small stack, 12 out of memory).
int32_t posix_pthread_create_name_np(PthreadT* thread, KqNetThreadAttr* const* attr, GuestEntry entry, void* arg,
                                     const char* name);
int32_t posix_pthread_join(PthreadT thread, void** result);
[[noreturn]] void posix_pthread_exit(void* status);

} // namespace Libraries::Kernel

namespace Libraries::UserService {
/// The one local user, 1; null: 0x80960009.
int32_t sceUserServiceGetInitialUser(int32_t* user_id);
} // namespace Libraries::UserService

namespace Libraries::SystemService {
struct OrbisSystemServiceEvent {
    int32_t event_type;
    uint8_t data[8192];
};
/// Invitations are not delivered: prints a "Co-op: " line naming the event type.
void PushSystemServiceEvent(const OrbisSystemServiceEvent& event);
} // namespace Libraries::SystemService

namespace Core::Debugger {
int32_t GetCurrentPid();
} // namespace Core::Debugger
