/*
 * Provides the kernel, thread and user calls of the online libraries on top of host primitives and
 * the runtime's own services. Mutexes, condition variables and attributes are heap objects behind
 * a handle: an init call allocates one, the matching destroy call deletes it and nulls the handle.
 * Each mutex pairs a host mutex with a depth and an owner, which Enter, Leave and HeldMutex keep
 * in step with it. The posix_ calls return plain error numbers, while the sceKernel calls return
 * codes in the kernel's error range.
 */
#include "kqnet_glue_kernel.h"
#include "kqnet_glue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <unordered_set>
#include <unistd.h>

namespace Libraries::Kernel {

namespace {

constexpr uint32_t kKernelErrorBase = 0x80020000;

// Relaxed order is enough: only the calling thread ever stores its own id here, so a match cannot
// be another thread's stale write, and a value left by another thread never matches.
bool HeldByCaller(const KqNetMutex& m) {
    return m.owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// Takes one more level; the caller holds the host mutex already (one level more than `depth`).
int32_t Enter(KqNetMutex& m, int32_t refusal) {
    // `depth` changes only under the host mutex, so a level found here belongs to this same
    // thread. Locking a non-recursive mutex twice arrives with depth 1: the extra host level is
    // given back, the refusal is returned, and the first lock stays in force at depth 1.
    if (m.depth >= 1 && !m.recursive) {
        m.mutex.unlock();
        return refusal;
    }
    if (m.depth++ == 0) {
        m.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    return 0;
}

// The caller must hold the mutex. Depth and owner are settled before the host unlock, since
// another thread may enter right after it and write its own.
void Leave(KqNetMutex& m) {
    if (--m.depth == 0) {
        m.owner.store(std::thread::id{}, std::memory_order_relaxed);
    }
    m.mutex.unlock();
}

// The blocks sceKernelMapNamedFlexibleMemory handed out: only these may be freed.
std::mutex g_flexible_mutex;
std::unordered_set<void*>& FlexibleBlocks() {
    static std::unordered_set<void*> blocks; // guarded by g_flexible_mutex
    return blocks;
}

// The old content of the handle is not looked at, so it may be uninitialised; an object still held
// there would be lost.
template <typename T>
int32_t Create(T** handle) {
    if (handle == nullptr) {
        return kEinval;
    }
    *handle = new T{};
    return 0;
}

// Unlike Release, refuses a handle that holds null, so destroying the same mutex or condition
// variable twice gives kEinval the second time.
template <typename T>
int32_t Destroy(T** handle) {
    if (handle == nullptr || *handle == nullptr) {
        return kEinval;
    }
    delete *handle;
    *handle = nullptr;
    return 0;
}

// For attributes: a handle that holds null is no error.
template <typename T>
int32_t Release(T** handle) {
    if (handle == nullptr) {
        return kEinval;
    }
    delete *handle;
    *handle = nullptr;
    return 0;
}

template <typename T>
bool Null(T* const* handle) {
    return handle == nullptr || *handle == nullptr;
}

// The longest relative wait taken literally; beyond it the deadline would overflow the clock.
constexpr uint64_t kLongestWaitUs = uint64_t{1} << 50;

} // namespace

// Error 22 becomes 0x80020016. Zero and codes already in the kernel range, which are negative as
// int32_t, pass through unchanged, so converting twice does no harm.
int32_t ErrnoToSceKernelError(int32_t e) {
    if (e >= 1 && e <= 0xFFFF) {
        return static_cast<int32_t>(kKernelErrorBase | static_cast<uint32_t>(e));
    }
    return e;
}

// The condition variable calls this to take the mutex back after a wait. It restores depth and
// owner as well, so the caller can unlock normally afterwards.
void HeldMutex::lock() {
    mutex->mutex.lock();
    if (mutex->depth++ == 0) {
        mutex->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
}

// Clears the owner along with the last level, so during a wait the sleeping thread no longer
// counts as the holder.
void HeldMutex::unlock() {
    Leave(*mutex);
}

int32_t sceKernelGetSystemSwVersion(SwVersionStruct* out) {
    if (out == nullptr) {
        return kSceKernelErrorEinval;
    }
    // The copy below brings ten characters and no terminator; the zero fill supplies it.
    std::memset(out->text_representation, 0, sizeof(out->text_representation));
    std::memcpy(out->text_representation, "11.000.000", 10);
    out->hex_representation = 0x11000001;
    return 0;
}

int32_t sceKernelClockGettime(int32_t clock_id, OrbisKernelTimespec* tp) {
    if (tp == nullptr) {
        return kSceKernelErrorEfault;
    }
    // These four ids read the host's real-time clock, and any other id, known or not, reads the
    // monotonic one. A wall time of 1234567 ns is reported as 1234000.
    const bool wall = clock_id == 0 || clock_id == 9 || clock_id == 10 || clock_id == 13;
    timespec now{};
    if (clock_gettime(wall ? CLOCK_REALTIME : CLOCK_MONOTONIC, &now) != 0) {
        return ErrnoToSceKernelError(runtime_guest_errno(errno));
    }
    tp->tv_sec = now.tv_sec;
    // The console's wall clock counts microseconds.
    tp->tv_nsec = wall ? now.tv_nsec / 1000 * 1000 : now.tv_nsec;
    return 0;
}

// Serves the mapping from zero-filled heap memory and ignores protection, flags and name.
// `address` is written only once the block is recorded, so a failure leaves it untouched.
int32_t sceKernelMapNamedFlexibleMemory(void** address, uint64_t length, int32_t, int32_t, const char*) {
    if (address == nullptr || length == 0) {
        return kSceKernelErrorEinval;
    }
    void* block = std::calloc(1, length);
    if (block == nullptr) {
        return kSceKernelErrorEnomem;
    }
    try {
        std::scoped_lock lock{g_flexible_mutex};
        FlexibleBlocks().insert(block);
    } catch (const std::bad_alloc&) {
        std::free(block);
        return kSceKernelErrorEnomem;
    }
    *address = block;
    return 0;
}

int32_t sceKernelMunmap(void* address, uint64_t) {
    {
        std::scoped_lock lock{g_flexible_mutex};
        // The entry goes before the block is freed. In the other order, another thread could be
        // given the same address and have its new entry erased here. Only a block's exact start
        // address matches, and the whole block is released whatever length is passed.
        if (FlexibleBlocks().erase(address) == 0) {
            return kSceKernelErrorEinval;
        }
    }
    std::free(address);
    return 0;
}

int32_t posix_pthread_mutexattr_init(KqNetMutexAttr** attr) {
    return Create(attr);
}

int32_t posix_pthread_mutexattr_settype(KqNetMutexAttr** attr, PthreadMutexType type) {
    if (Null(attr)) {
        return kEinval;
    }
    (*attr)->type = type;
    return 0;
}

int32_t posix_pthread_mutexattr_destroy(KqNetMutexAttr** attr) {
    return Release(attr);
}

// The type is copied out of the attribute, which may be destroyed afterwards. Without an attribute
// the mutex is not recursive.
int32_t scePthreadMutexInit(KqNetMutex** mutex, KqNetMutexAttr* const* attr, const char*) {
    if (Create(mutex) != 0) {
        return kEinval;
    }
    (*mutex)->recursive = !Null(attr) && (*attr)->type == PthreadMutexType::Recursive;
    return 0;
}

int32_t posix_pthread_mutex_destroy(KqNetMutex** mutex) {
    return Destroy(mutex);
}

int32_t posix_pthread_mutex_lock(KqNetMutex** mutex) {
    if (Null(mutex)) {
        return kEinval;
    }
    KqNetMutex& m = **mutex;
    m.mutex.lock();
    return Enter(m, kEdeadlk);
}

int32_t posix_pthread_mutex_trylock(KqNetMutex** mutex) {
    if (Null(mutex)) {
        return kEinval;
    }
    KqNetMutex& m = **mutex;
    // Fails only when another thread holds the mutex; a repeat by the holder gets through to
    // Enter, which decides by the recursive flag.
    if (!m.mutex.try_lock()) {
        return kEbusy;
    }
    return Enter(m, kEbusy);
}

int32_t posix_pthread_mutex_unlock(KqNetMutex** mutex) {
    if (Null(mutex)) {
        return kEinval;
    }
    // Unlocking a host mutex that the thread does not hold is undefined, so ownership is checked
    // before Leave.
    if (!HeldByCaller(**mutex)) {
        return kEperm;
    }
    Leave(**mutex);
    return 0;
}

int32_t posix_pthread_condattr_init(KqNetCondAttr** attr) {
    return Create(attr);
}

int32_t posix_pthread_condattr_destroy(KqNetCondAttr** attr) {
    return Release(attr);
}

int32_t scePthreadCondInit(KqNetCond** cond, KqNetCondAttr* const*, const char*) {
    return Create(cond);
}

int32_t posix_pthread_cond_destroy(KqNetCond** cond) {
    return Destroy(cond);
}

int32_t posix_pthread_cond_signal(KqNetCond** cond) {
    if (Null(cond)) {
        return kEinval;
    }
    (*cond)->cond.notify_one();
    return 0;
}

// The caller must hold the mutex and holds it again on return. A wake-up can come without a signal
// and still gives 0, so callers have to test their condition in a loop.
int32_t posix_pthread_cond_wait(KqNetCond** cond, KqNetMutex** mutex) {
    if (Null(cond) || Null(mutex)) {
        return kEinval;
    }
    if (!HeldByCaller(**mutex)) {
        return kEperm;
    }
    HeldMutex held{*mutex};
    (*cond)->cond.wait(held);
    return 0;
}

int32_t posix_pthread_cond_reltimedwait_np(KqNetCond** cond, KqNetMutex** mutex, uint64_t microseconds) {
    if (Null(cond) || Null(mutex)) {
        return kEinval;
    }
    if (!HeldByCaller(**mutex)) {
        return kEperm;
    }
    // The cap of 2^50 microseconds is about 35 years, which still fits the clock's nanosecond
    // count. The steady clock keeps the deadline independent of wall-clock changes.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds{std::min(microseconds, kLongestWaitUs)};
    HeldMutex held{*mutex};
    return (*cond)->cond.wait_until(held, deadline) == std::cv_status::timeout ? kEtimedout : 0;
}

int32_t posix_pthread_attr_init(KqNetThreadAttr** attr) {
    return Create(attr);
}

int32_t posix_pthread_attr_destroy(KqNetThreadAttr** attr) {
    return Release(attr);
}

int32_t posix_pthread_attr_setstacksize(KqNetThreadAttr** attr, uint64_t size) {
    if (Null(attr)) {
        return kEinval;
    }
    (*attr)->stack = size;
    return 0;
}

// This and the next three setters accept any input, even a null handle, and store nothing:
// scheduling and affinity requests have no effect on the threads created below.
int32_t posix_pthread_attr_setinheritsched(KqNetThreadAttr**, int32_t) {
    return 0;
}

int32_t posix_pthread_attr_setschedpolicy(KqNetThreadAttr**, int32_t) {
    return 0;
}

int32_t posix_pthread_attr_setschedparam(KqNetThreadAttr**, const void*) {
    return 0;
}

int32_t scePthreadAttrSetaffinity(KqNetThreadAttr**, uint64_t) {
    return 0;
}

int32_t posix_pthread_create_name_np(PthreadT* thread, KqNetThreadAttr* const* attr, GuestEntry entry, void* arg,
                                     const char* name) {
    if (thread == nullptr || entry == nullptr) {
        return kEinval;
    }
    // A stack size of 0 is passed on when there is no attribute.
    const uint64_t stack = Null(attr) ? 0 : (*attr)->stack;
    return runtime_thread_spawn(thread, entry, arg, stack, name != nullptr ? name : "np");
}

int32_t posix_pthread_join(PthreadT thread, void** result) {
    return runtime_thread_join_spawned(thread, result);
}

void posix_pthread_exit(void* status) {
    runtime_thread_exit(status);
}

} // namespace Libraries::Kernel

namespace Libraries::UserService {

// The id matches UserManager::RuntimeUserId, so GetUserByID finds the user for it; the two have to
// change together.
int32_t sceUserServiceGetInitialUser(int32_t* user_id) {
    if (user_id == nullptr) {
        return static_cast<int32_t>(0x80960009);
    }
    *user_id = 1;
    return 0;
}

} // namespace Libraries::UserService

namespace Libraries::SystemService {

// The event is dropped after its type is printed.
void PushSystemServiceEvent(const OrbisSystemServiceEvent& event) {
    std::printf("Co-op: system service event %#x not delivered (invitations are not ported)\n",
                static_cast<unsigned>(event.event_type));
}

} // namespace Libraries::SystemService

namespace Core::Debugger {

int32_t GetCurrentPid() {
    return static_cast<int32_t>(::getpid());
}

} // namespace Core::Debugger

namespace KqEngine {

// The runtime call takes the destination first, and a nonzero result means the copy was made.
bool host_read_safe(const void* source, void* dest, std::uint64_t size) {
    return runtime_guest_copy_in(dest, reinterpret_cast<std::uint64_t>(source), size, 0) != 0;
}

bool host_range_mapped(const void* address, std::uint64_t size) {
    return runtime_memory_is_mapped(reinterpret_cast<std::uint64_t>(address), size) != 0;
}

} // namespace KqEngine
