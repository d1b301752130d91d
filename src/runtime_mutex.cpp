#include "runtime_mutex.h"
#include "runtime_host_lock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <immintrin.h>
#include <mutex>
#include <pthread.h>
#include <type_traits>
#include <unistd.h>

#include "runtime_export.h"
#include "runtime_errno.h"
#include "runtime_object_pool.h"
#include "runtime_status.h"
#include "runtime_wait.h"

// Declared in the header for the condition-variable unit, which holds pointers to it.
struct GuestMutex {
    uint64_t guest_area[32]; // absorbs what the game writes through its handle
    pthread_mutex_t native;
    std::atomic<uint32_t> magic;     // kMutexMagic from init until the slot is freed
    std::atomic<uint32_t> destroyed; // 1 once the game destroyed it (quarantined)
    // Threads blocked on `native` (in a lock or in a condition wait with it): a quarantined mutex
    // is not freed while any is, it lingers until they have left.
    std::atomic<uint32_t> blocked;
    GuestMutex* next_lingering; // under static_init
};

namespace {

constexpr uint32_t kMutexMagic = 0x4D555458; // "XTUM" in memory
constexpr uint64_t kDestroyed = 2;
constexpr size_t kQuarantine = 4096;
constexpr int kRefusalReports = 16;

struct GuestMutexAttr {
    std::atomic<uint32_t> live;
    int type; // 1 error-checking, 2 recursive, 3 normal, 4 adaptive
};

constinit GuestObjectPool<GuestMutex, 1u << 20> mutexes;
constinit GuestObjectPool<GuestMutexAttr, 1u << 16> mutex_attrs;
static_assert(std::is_trivially_destructible_v<decltype(mutexes)>);

// Serialises lazy creation and the quarantine.
std::mutex static_init;
GuestMutex* quarantine[kQuarantine] = {};
size_t quarantine_next = 0;
GuestMutex* lingering = nullptr; // evicted from the quarantine while threads were blocked on them

// Statistics: plain increments (no locked instruction on the lock path), which may miss counts
// under contention. On a cache line of their own: every lock writes them, and nothing that every
// lock reads may share their line.
alignas(64) std::atomic<size_t> created{0}, locks{0}, unlocks{0};
void Count(std::atomic<size_t>& counter) {
    runtime_count(counter);
}
alignas(64) std::atomic<int> refusals{0};
std::atomic<bool> area_reported{false};

std::atomic_ref<uint64_t> Word(uint64_t* variable) {
    return runtime_guest_word(variable);
}

bool Usable(const uint64_t* variable) {
    return runtime_guest_word_usable(variable);
}

// A host pthread error as a PS4 code; an error outside the table stops the process.
int32_t OrbisError(int error) {
    return runtime_kernel_code_from_pthread(error, "host pthread");
}

inline GuestMutex* LiveMutex(uint64_t value) {
    auto* m = reinterpret_cast<GuestMutex*>(value);
    if (!mutexes.Contains(m) || m->magic.load(std::memory_order_acquire) != kMutexMagic) {
        return nullptr;
    }
    return m;
}

GuestMutexAttr* LiveMutexAttr(GuestMutexAttr* const* variable) {
    if (variable == nullptr) {
        return nullptr;
    }
    GuestMutexAttr* a = *variable;
    if (!mutex_attrs.Contains(a) || a->live.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    return a;
}

// ---- Mutex attributes ----

int32_t MutexAttrInit(GuestMutexAttr** out) {
    if (out == nullptr) {
        return kKernelEinval;
    }
    GuestMutexAttr* a = mutex_attrs.Allocate();
    if (a == nullptr) {
        return kKernelEnomem;
    }
    a->type = 1;
    a->live.store(1, std::memory_order_release);
    *out = a;
    return 0;
}

int32_t MutexAttrSetType(GuestMutexAttr** variable, int type) {
    GuestMutexAttr* a = LiveMutexAttr(variable);
    if (a == nullptr || type < 1 || type > 4) {
        return kKernelEinval;
    }
    a->type = type;
    return 0;
}

int32_t MutexAttrSetProtocol(GuestMutexAttr** variable, int protocol) {
    if (LiveMutexAttr(variable) == nullptr || static_cast<unsigned>(protocol) > 2) {
        return kKernelEinval;
    }
    return 0;
}

int32_t MutexAttrDestroy(GuestMutexAttr** variable) {
    GuestMutexAttr* a = LiveMutexAttr(variable);
    uint32_t was_live = 1;
    if (a == nullptr || !a->live.compare_exchange_strong(was_live, 0, std::memory_order_acq_rel)) {
        return kKernelEinval;
    }
    mutex_attrs.Free(a);
    *variable = nullptr;
    return 0;
}

// ---- Mutexes ----

int HostType(int type) {
    switch (type) {
    case 2:
        return PTHREAD_MUTEX_RECURSIVE;
    case 3:
        return PTHREAD_MUTEX_NORMAL;
    default:
        return PTHREAD_MUTEX_ERRORCHECK;
    }
}

int32_t MutexInit(uint64_t* out, GuestMutexAttr** attribute, const char* /*name*/) {
    if (!Usable(out)) {
        return kKernelEinval;
    }
    int type = 1;
    if (attribute != nullptr) {
        GuestMutexAttr* a = LiveMutexAttr(attribute);
        if (a == nullptr || a->type < 1 || a->type > 4) {
            return kKernelEinval;
        }
        type = a->type;
    }
    GuestMutex* m = mutexes.Allocate();
    if (m == nullptr) {
        return kKernelEnomem;
    }
    pthread_mutexattr_t host;
    pthread_mutexattr_init(&host);
    pthread_mutexattr_settype(&host, HostType(type));
    const int error = pthread_mutex_init(&m->native, &host);
    pthread_mutexattr_destroy(&host);
    if (error != 0) {
        mutexes.Free(m);
        return OrbisError(error);
    }
    m->magic.store(kMutexMagic, std::memory_order_release);
    Word(out).store(reinterpret_cast<uint64_t>(m), std::memory_order_release);
    Count(created);
    return 0;
}

// EnsureMutex's rare cases: creation from a static initialiser, and the refusal report.
[[gnu::noinline]] int32_t EnsureMutexSlow(uint64_t* variable, uint64_t value, GuestMutex** out) {
    if (value <= 1) {
        std::lock_guard guard(static_init);
        value = Word(variable).load(std::memory_order_acquire);
        if (value <= 1) {
            uint64_t made = 0;
            if (const int32_t error = MutexInit(&made, nullptr, nullptr); error != 0) {
                return error;
            }
            Word(variable).store(made, std::memory_order_release);
            value = made;
        }
    }
    if (value == kDestroyed) {
        return kKernelEinval;
    }
    GuestMutex* m = LiveMutex(value);
    if (m == nullptr) {
        if (refusals.fetch_add(1, std::memory_order_relaxed) < kRefusalReports) {
            std::fprintf(stderr, "Runtime: mutex %p holds %#llx, not a mutex; lock refused\n",
                         static_cast<void*>(variable), static_cast<unsigned long long>(value));
        }
        return kKernelEinval;
    }
    *out = m;
    return 0;
}

// The mutex behind the variable, created first when the variable holds a static initialiser.
inline int32_t EnsureMutex(uint64_t* variable, GuestMutex** out) {
    if (!Usable(variable)) {
        return kKernelEinval;
    }
    const uint64_t value = Word(variable).load(std::memory_order_acquire);
    GuestMutex* m = value > kDestroyed ? LiveMutex(value) : nullptr;
    if (m == nullptr) [[unlikely]] {
        return EnsureMutexSlow(variable, value, out);
    }
    *out = m;
    return 0;
}

// True when the game wrote anything into the handle's guest area. Runs on every lock until the
// first report, so it is a few wide loads or-ed together, without a branch per word.
[[gnu::target("avx")]] bool GuestAreaWrittenAvx(const GuestMutex* m) {
    static_assert(sizeof(m->guest_area) == 8 * sizeof(__m256));
    const auto* w = reinterpret_cast<const float*>(m->guest_area);
    const __m256 a = _mm256_or_ps(_mm256_loadu_ps(w), _mm256_loadu_ps(w + 8));
    const __m256 b = _mm256_or_ps(_mm256_loadu_ps(w + 16), _mm256_loadu_ps(w + 24));
    const __m256 c = _mm256_or_ps(_mm256_loadu_ps(w + 32), _mm256_loadu_ps(w + 40));
    const __m256 d = _mm256_or_ps(_mm256_loadu_ps(w + 48), _mm256_loadu_ps(w + 56));
    const __m256i any = _mm256_castps_si256(_mm256_or_ps(_mm256_or_ps(a, b), _mm256_or_ps(c, d)));
    return _mm256_testz_si256(any, any) == 0;
}

bool GuestAreaWrittenSse(const GuestMutex* m) {
    const auto* w = reinterpret_cast<const __m128i*>(m->guest_area);
    __m128i any = _mm_setzero_si128();
    constexpr size_t kVectors = sizeof(uint64_t) * 32 / sizeof(__m128i);
    for (size_t i = 0; i < kVectors; ++i) {
        any = _mm_or_si128(any, _mm_loadu_si128(w + i));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
}

const bool have_avx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();

bool GuestAreaWritten(const GuestMutex* m) {
    return have_avx ? GuestAreaWrittenAvx(m) : GuestAreaWrittenSse(m);
}

[[gnu::noinline]] void ReportGuestArea(const GuestMutex* m, const char* kind) {
    for (int i = 0; i < 32; ++i) {
        const uint64_t word = __atomic_load_n(&m->guest_area[i], __ATOMIC_RELAXED);
        if (word != 0) {
            if (!area_reported.exchange(true)) {
                std::fprintf(stderr, "Runtime: the game wrote into a %s handle (offset %d: %#llx)\n", kind, 8 * i,
                             static_cast<unsigned long long>(word));
            }
            return;
        }
    }
}

// Marks the caller as blocked on `m` for `wait`; EINVAL when `m` was freed meanwhile (evicted from
// the quarantine: the eviction clears the magic before it looks at `blocked`).
template <typename F>
int Blocked(GuestMutex* m, F&& wait) {
    m->blocked.fetch_add(1);
    if (m->magic.load() != kMutexMagic) {
        m->blocked.fetch_sub(1);
        return EINVAL;
    }
    const int host = wait();
    m->blocked.fetch_sub(1, std::memory_order_release);
    return host;
}

int32_t MutexLock(uint64_t* variable) {
    GuestMutex* m = nullptr;
    if (const int32_t error = EnsureMutex(variable, &m); error != 0) {
        return error;
    }
    if (!area_reported.load(std::memory_order_relaxed)) {
        if (GuestAreaWritten(m)) [[unlikely]] {
            ReportGuestArea(m, "mutex");
        }
    }
    // A live mutex is not in the quarantine, and one in it that is locked is not freed (see
    // MutexDestroy): only a lock through a stale copy of a destroyed mutex's handle is counted.
    const int host = m->destroyed.load(std::memory_order_relaxed) == 0
                         ? pthread_mutex_lock(&m->native)
                         : Blocked(m, [m] { return pthread_mutex_lock(&m->native); });
    if (host != 0) [[unlikely]] {
        return OrbisError(host);
    }
    Count(locks);
    return 0;
}

int32_t MutexTrylock(uint64_t* variable) {
    GuestMutex* m = nullptr;
    if (const int32_t error = EnsureMutex(variable, &m); error != 0) {
        return error;
    }
    const int32_t result = OrbisError(pthread_mutex_trylock(&m->native));
    if (result == 0) {
        Count(locks);
    }
    return result;
}

// The timeout runs on the monotonic clock, so a change of the wall clock does not stretch it.
int32_t MutexTimedlock(uint64_t* variable, uint32_t usec) {
    GuestMutex* m = nullptr;
    if (const int32_t error = EnsureMutex(variable, &m); error != 0) {
        return error;
    }
    const timespec deadline = runtime_wait_deadline_after(CLOCK_MONOTONIC, usec);
    const int32_t result =
        OrbisError(Blocked(m, [&] { return pthread_mutex_clocklock(&m->native, CLOCK_MONOTONIC, &deadline); }));
    if (result == 0) {
        Count(locks);
    }
    return result;
}

// The host unlock of a guest unlock: an error-checking mutex the caller does not hold refuses it,
// and that refusal is the game's answer.
[[gnu::noinline]] int UnlockForGuest(GuestMutex* m) {
    return pthread_mutex_unlock(&m->native);
}

int32_t MutexUnlock(uint64_t* variable) {
    if (!Usable(variable)) {
        return kKernelEinval;
    }
    const uint64_t value = Word(variable).load(std::memory_order_acquire);
    if (value == kDestroyed) {
        return kKernelEinval;
    }
    if (value <= 1) {
        return kKernelEperm; // never created, so never locked
    }
    GuestMutex* m = LiveMutex(value);
    if (m == nullptr) {
        return kKernelEinval;
    }
    if (const int host = UnlockForGuest(m); host != 0) [[unlikely]] {
        return OrbisError(host);
    }
    Count(unlocks);
    return 0;
}

// True when nobody holds `m` (so nobody blocks in a lock of it). Under static_init.
bool Unheld(GuestMutex* m) {
    if (pthread_mutex_trylock(&m->native) != 0) {
        return false;
    }
    pthread_mutex_unlock(&m->native);
    return true;
}

int32_t MutexDestroy(uint64_t* variable) {
    if (!Usable(variable)) {
        return kKernelEinval;
    }
    const uint64_t value = Word(variable).load(std::memory_order_acquire);
    if (value == kDestroyed) {
        return kKernelEinval;
    }
    if (value <= 1) {
        return 0;
    }
    GuestMutex* m = LiveMutex(value);
    uint32_t was = 0;
    // A second destroy through another copy of the handle must not queue the object twice.
    if (m == nullptr || !m->destroyed.compare_exchange_strong(was, 1, std::memory_order_acq_rel)) {
        return kKernelEinval;
    }
    Word(variable).store(kDestroyed, std::memory_order_release);
    GuestMutex* freed = nullptr;
    {
        std::lock_guard guard(static_init);
        GuestMutex* evicted = quarantine[quarantine_next];
        quarantine[quarantine_next] = m;
        quarantine_next = (quarantine_next + 1) % kQuarantine;
        if (evicted != nullptr) {
            evicted->magic.store(0); // before `blocked` is read: see Blocked
            evicted->next_lingering = lingering;
            lingering = evicted;
        }
        // Every evicted mutex that nobody is blocked on or holds any more is freed. A thread
        // that locked it before it was destroyed and blocks on it now waits for its holder.
        for (GuestMutex** link = &lingering; *link != nullptr;) {
            GuestMutex* candidate = *link;
            if (candidate->blocked.load() == 0 && Unheld(candidate)) {
                *link = candidate->next_lingering;
                candidate->next_lingering = freed;
                freed = candidate;
            } else {
                link = &candidate->next_lingering;
            }
        }
    }
    while (freed != nullptr) {
        GuestMutex* next = freed->next_lingering;
        pthread_mutex_destroy(&freed->native);
        mutexes.Free(freed);
        freed = next;
    }
    return 0;
}

// ---- POSIX forms ----

int PosixMutexAttrInit(GuestMutexAttr** out) {
    return runtime_posix_code(MutexAttrInit(out));
}
int PosixMutexAttrSetType(GuestMutexAttr** variable, int type) {
    return runtime_posix_code(MutexAttrSetType(variable, type));
}
int PosixMutexAttrDestroy(GuestMutexAttr** variable) {
    return runtime_posix_code(MutexAttrDestroy(variable));
}
int PosixMutexInit(uint64_t* mutex, GuestMutexAttr** attribute) {
    return runtime_posix_code(MutexInit(mutex, attribute, nullptr));
}
int PosixMutexDestroy(uint64_t* mutex) {
    return runtime_posix_code(MutexDestroy(mutex));
}
int PosixMutexLock(uint64_t* mutex) {
    return runtime_posix_code(MutexLock(mutex));
}
int PosixMutexTrylock(uint64_t* mutex) {
    return runtime_posix_code(MutexTrylock(mutex));
}
int PosixMutexUnlock(uint64_t* mutex) {
    return runtime_posix_code(MutexUnlock(mutex));
}

const RuntimeExport kExports[] = {
    {"scePthreadMutexTimedlock", MutexTimedlock, "p#J"},
    {"pthread_mutexattr_init", PosixMutexAttrInit, "I#J"},
    {"pthread_mutexattr_settype", PosixMutexAttrSetType, "I#J"},
    {"pthread_mutexattr_destroy", PosixMutexAttrDestroy, "I#J"},
    {"pthread_mutex_init", PosixMutexInit, "I#J"},
    {"pthread_mutex_destroy", PosixMutexDestroy, "I#J"},
    {"pthread_mutex_lock", PosixMutexLock, "I#J"},
    {"pthread_mutex_trylock", PosixMutexTrylock, "I#J"},
    {"pthread_mutex_unlock", PosixMutexUnlock, "I#J"},
    {"scePthreadMutexattrInit", MutexAttrInit, "p#J"},
    {"scePthreadMutexattrSettype", MutexAttrSetType, "p#J"},
    {"scePthreadMutexattrDestroy", MutexAttrDestroy, "p#J"},
    {"scePthreadMutexattrSetprotocol", MutexAttrSetProtocol, "p#J"},
    {"scePthreadMutexInit", MutexInit, "p#J"},
    {"scePthreadMutexLock", MutexLock, "p#J"},
    {"scePthreadMutexTrylock", MutexTrylock, "p#J"},
    {"scePthreadMutexUnlock", MutexUnlock, "p#J"},
    {"scePthreadMutexDestroy", MutexDestroy, "p#J"},
};

} // namespace

uint64_t runtime_mutex_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}

void runtime_mutex_report() {
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n", created.load(), locks.load(), unlocks.load());
}

GuestMutex* runtime_mutex_find(uint64_t* variable) {
    if (!Usable(variable)) {
        return nullptr;
    }
    const uint64_t value = Word(variable).load(std::memory_order_acquire);
    return value > kDestroyed ? LiveMutex(value) : nullptr;
}

int runtime_mutex_wait_on(GuestMutex* m, int (*wait)(void* context), void* context) {
    return Blocked(m, [&] { return wait(context); });
}

int runtime_mutex_release_for_wait(GuestMutex* m) {
    return UnlockForGuest(m);
}

int runtime_mutex_reacquire(GuestMutex* m) {
    return pthread_mutex_lock(&m->native);
}
