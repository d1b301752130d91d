/*
 * Implements the guest's NP mutex, condition variable and thread calls as thin wrappers over the
 * kernel shim's pthread functions. Results go through a normalizer, so a positive errno reaches
 * the guest as a kernel error code. Try-lock and timed wait go a step further and replace the busy
 * or timed out kernel code with an NP one. The Lw functions share the code of the plain mutex
 * functions.
 */
#include <cstdint>

#include "core/libraries/np/np_common.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"

namespace Libraries::Np::NpCommon {

namespace {

// The low byte of these two codes is the FreeBSD errno: 0x10 is 16 (EBUSY) and 0x3C is 60
// (ETIMEDOUT). Both are compared only with normalized results, not with a raw errno.
constexpr s32 kKernelErrorBusy = static_cast<s32>(0x80020010);
constexpr s32 kKernelErrorTimedOut = static_cast<s32>(0x8002003C);
// The first SDK whose games ask for explicit FIFO scheduling along with a priority.
constexpr s32 kExplicitSchedulingSdk = 0x2500000;
constexpr s32 kSchedFifo = 1;

// fmt accepts void pointers for {:p} but not other object pointer types, so typed pointers pass
// through here before they are logged.
const void* P(const void* pointer) {
    return pointer;
}

/// A positive result is a FreeBSD errno; 0 and kernel codes pass.
s32 NormalizeNpCommonResult(s32 result) {
    return result > 0 ? Kernel::ErrnoToSceKernelError(result) : result;
}

// Normalizing first means a busy mutex is recognised whether the kernel call gave an errno or a
// kernel code.
s32 NormalizeNpTryLockResult(s32 result) {
    const s32 normalized = NormalizeNpCommonResult(result);
    return normalized == kKernelErrorBusy ? kNpErrorMutexBusy : normalized;
}

struct SchedParam {
    s32 sched_priority;
};

} // namespace

// Only bit 0 of flags has an effect: it makes the mutex recursive. The other bits are just logged.
s32 sceNpMutexInit(PthreadMutexT* mutex, const char* name, u64 flags) {
    LOG_DEBUG(Lib_NpCommon, "mutex={:p} name={:p} flags={:#x}", P(mutex), P(name), flags);
    Kernel::KqNetMutexAttr* attr = nullptr;
    s32 result = Kernel::posix_pthread_mutexattr_init(&attr);
    if (result != 0) {
        return NormalizeNpCommonResult(result);
    }
    if ((flags & 1) != 0) {
        result = Kernel::posix_pthread_mutexattr_settype(&attr, Kernel::PthreadMutexType::Recursive);
    }
    if (result == 0) {
        result = Kernel::scePthreadMutexInit(mutex, &attr, name);
    }
    // Reached after a failed settype or mutex init as well, so the attribute object is released on
    // each path that created it. The result of the earlier step is kept.
    Kernel::posix_pthread_mutexattr_destroy(&attr);
    return NormalizeNpCommonResult(result);
}

s32 sceNpMutexDestroy(PthreadMutexT* mutex) {
    LOG_DEBUG(Lib_NpCommon, "mutex={:p}", P(mutex));
    return NormalizeNpCommonResult(Kernel::posix_pthread_mutex_destroy(mutex));
}

s32 sceNpMutexLock(PthreadMutexT* mutex) {
    LOG_TRACE(Lib_NpCommon, "mutex={:p}", P(mutex));
    return NormalizeNpCommonResult(Kernel::posix_pthread_mutex_lock(mutex));
}

s32 sceNpMutexUnlock(PthreadMutexT* mutex) {
    LOG_TRACE(Lib_NpCommon, "mutex={:p}", P(mutex));
    return NormalizeNpCommonResult(Kernel::posix_pthread_mutex_unlock(mutex));
}

s32 sceNpMutexTryLock(PthreadMutexT* mutex) {
    LOG_TRACE(Lib_NpCommon, "mutex={:p}", P(mutex));
    return NormalizeNpTryLockResult(Kernel::posix_pthread_mutex_trylock(mutex));
}

s32 sceNpLwMutexInit(PthreadMutexT* mutex, const char* name, u64 flags) {
    return sceNpMutexInit(mutex, name, flags);
}

s32 sceNpLwMutexDestroy(PthreadMutexT* mutex) {
    return sceNpMutexDestroy(mutex);
}

s32 sceNpLwMutexLock(PthreadMutexT* mutex) {
    return sceNpMutexLock(mutex);
}

s32 sceNpLwMutexUnlock(PthreadMutexT* mutex) {
    return sceNpMutexUnlock(mutex);
}

s32 sceNpLwMutexTryLock(PthreadMutexT* mutex) {
    return sceNpMutexTryLock(mutex);
}

// The flags are only logged and do not change the condition variable. The attribute object is
// destroyed only if its own init succeeded.
s32 sceNpCondInit(PthreadCondT* cond, const char* name, u64 flags) {
    LOG_DEBUG(Lib_NpCommon, "cond={:p} name={:p} flags={:#x}", P(cond), P(name), flags);
    Kernel::KqNetCondAttr* attr = nullptr;
    s32 result = Kernel::posix_pthread_condattr_init(&attr);
    if (result == 0) {
        result = Kernel::scePthreadCondInit(cond, &attr, name);
        Kernel::posix_pthread_condattr_destroy(&attr);
    }
    return NormalizeNpCommonResult(result);
}

s32 sceNpCondDestroy(PthreadCondT* cond) {
    LOG_DEBUG(Lib_NpCommon, "cond={:p}", P(cond));
    return NormalizeNpCommonResult(Kernel::posix_pthread_cond_destroy(cond));
}

s32 sceNpCondSignal(PthreadCondT* cond) {
    LOG_DEBUG(Lib_NpCommon, "cond={:p}", P(cond));
    return NormalizeNpCommonResult(Kernel::posix_pthread_cond_signal(cond));
}

s32 sceNpCondTimedwait(PthreadCondT* cond, PthreadMutexT* mutex, u32 usec) {
    LOG_DEBUG(Lib_NpCommon, "cond={:p} mutex={:p} usec={:#x}", P(cond), P(mutex), usec);
    // A timeout of 0 selects the wait without a time limit; it does not mean "return at once".
    if (usec == 0) {
        return NormalizeNpCommonResult(Kernel::posix_pthread_cond_wait(cond, mutex));
    }
    // The timeout is a duration from now, not a deadline: 500 asks for a wait of half a
    // millisecond. The kernel's timeout code becomes kNpErrorCondTimedOut, and other results pass
    // through.
    const s32 result = NormalizeNpCommonResult(Kernel::posix_pthread_cond_reltimedwait_np(cond, mutex, usec));
    return result == kKernelErrorTimedOut ? kNpErrorCondTimedOut : result;
}

// Collects stack size, scheduling and affinity in an attribute object and creates the thread only
// if result is still 0 at the end. A priority or an affinity mask of 0 skips that step and keeps
// the attribute's default.
s32 sceNpCreateThread(PthreadT* thread, NpThreadEntry entry, void* arg, s32 priority, u64 stack_size,
                      u64 affinity_mask, const char* name) {
    LOG_DEBUG(Lib_NpCommon, "thread={:p} start={:#x} arg={:p} priority={} stack={:#x} affinity={:#x} name={:p}",
              P(thread), reinterpret_cast<std::uintptr_t>(entry), arg, priority, stack_size, affinity_mask, P(name));
    Kernel::KqNetThreadAttr* attr = nullptr;
    s32 result = Kernel::posix_pthread_attr_init(&attr);
    if (result != 0) {
        return NormalizeNpCommonResult(result);
    }
    result = Kernel::posix_pthread_attr_setstacksize(&attr, stack_size);
    if (result == 0 && priority != 0) {
        s32 sdk_version = 0;
        result = Kernel::sceKernelGetCompiledSdkVersion(&sdk_version);
        if (result == 0 && sdk_version >= kExplicitSchedulingSdk) {
            // With inheritance on, a new thread takes its creator's policy and priority and
            // ignores those in the attribute, so it is turned off here.
            result = Kernel::posix_pthread_attr_setinheritsched(&attr, 0);
            if (result == 0) {
                result = Kernel::posix_pthread_attr_setschedpolicy(&attr, kSchedFifo);
            }
        }
        if (result >= 0) {
            const SchedParam param{priority};
            result = Kernel::posix_pthread_attr_setschedparam(&attr, &param);
        }
    }
    if (result == 0 && affinity_mask != 0) {
        result = Kernel::scePthreadAttrSetaffinity(&attr, affinity_mask);
    }
    if (result == 0) {
        result = Kernel::posix_pthread_create_name_np(thread, &attr, entry, arg, name);
    }
    // The attribute object only serves the create call, so it is freed on success and failure
    // alike.
    Kernel::posix_pthread_attr_destroy(&attr);
    return NormalizeNpCommonResult(result);
}

s32 sceNpJoinThread(PthreadT thread, void** ret) {
    LOG_DEBUG(Lib_NpCommon, "thread={:p} ret={:p}", P(thread), P(ret));
    return NormalizeNpCommonResult(Kernel::posix_pthread_join(thread, ret));
}

} // namespace Libraries::Np::NpCommon
