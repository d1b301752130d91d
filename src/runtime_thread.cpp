#include "runtime_thread.h"

#include <asm/prctl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>

#include "probe_signal_stack.h"
#include "runtime_export.h"
#include "runtime_errno.h"
#include "runtime_kernel.h"
#include "runtime_libc.h"
#include "runtime_status.h"

namespace {


constexpr uint64_t kTcbSize = 256;
constexpr uint64_t kHostStackFloor = 0x10000;
constexpr uint64_t kHostStackExtra = 0x40000;
constexpr size_t kNameSize = sizeof(GuestThread::name);
constexpr size_t kHostNameLength = 15;

// Guards the registries and the counters. Never held while blocking or running guest code.
std::mutex lock;
// Made on first use and never destroyed: guest threads may run past static destruction.
std::unordered_set<GuestThread*>* threads = nullptr;  // every live record
std::unordered_set<ThreadAttr*>* attributes = nullptr; // every live attribute object
size_t created = 0, exited = 0, joined_count = 0;

thread_local GuestThread* current = nullptr;
thread_local int32_t guest_errno = 0;

// The main TLS image.
const void* tls_template = nullptr;
uint64_t tls_filesz = 0;
uint64_t tls_memsz = 0;
uint64_t tls_align = 16;
uint64_t dtv[3] = {};

// Frees host-owned records when their host thread ends.
pthread_key_t host_key;
std::once_flag host_key_once;

[[noreturn]] void Stop(int status, const char* format, long long value = 0) {
    std::fprintf(stderr, format, value);
    std::fflush(nullptr);
    _exit(status);
}

std::unordered_set<GuestThread*>& Threads() {
    if (threads == nullptr) {
        threads = new std::unordered_set<GuestThread*>();
    }
    return *threads;
}
std::unordered_set<ThreadAttr*>& Attributes() {
    if (attributes == nullptr) {
        attributes = new std::unordered_set<ThreadAttr*>();
    }
    return *attributes;
}

// Caller holds `lock`.
bool Registered(const GuestThread* thread) {
    return thread != nullptr && Threads().count(const_cast<GuestThread*>(thread)) != 0;
}

constexpr ThreadAttr kDefaultAttr = {kThreadAttrMagic, 0, 1, 700, 4, 0x100000, 4096, 0x7f};
// What an implicitly attached thread records: no inheritance and no guard.
constexpr ThreadAttr kAttachedAttr = {kThreadAttrMagic, 0, 1, 700, 0, 0x100000, 0, 0x7f};

void CopyName(char (&out)[kNameSize], const char* name) {
    std::strncpy(out, name, kNameSize - 1);
    out[kNameSize - 1] = '\0';
}

void SetHostName(const char* name) {
    char host[kHostNameLength + 1];
    std::strncpy(host, name, kHostNameLength);
    host[kHostNameLength] = '\0';
    pthread_setname_np(pthread_self(), host);
}

void SetThreadPointer(uint64_t value) {
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, value) != 0) {
        Stop(kStatusStop, "STOP: cannot set the guest thread pointer (%lld)\n", errno);
    }
}

// Builds the calling thread's TLS block and TCB from the main TLS image (variant II: the TLS data
// ends where the TCB begins) and points its gs base at the TCB.
void Attach(GuestThread* thread) {
    const uint64_t offset = (tls_memsz + tls_align - 1) / tls_align * tls_align;
    const uint64_t size = (offset + kTcbSize + 63) / 64 * 64;
    const uint64_t align = tls_align > 64 ? tls_align : 64;
    auto* block = static_cast<uint8_t*>(std::aligned_alloc(align, (size + align - 1) / align * align));
    if (block == nullptr) {
        Stop(kStatusLoadError, "Cannot allocate guest TLS\n");
    }
    std::memset(block, 0, offset + kTcbSize);
    if (tls_filesz != 0) {
        std::memcpy(block, tls_template, tls_filesz);
    }
    auto* tcb = reinterpret_cast<uint64_t*>(block + offset);
    tcb[0] = reinterpret_cast<uint64_t>(tcb);
    tcb[1] = reinterpret_cast<uint64_t>(dtv);
    tcb[2] = reinterpret_cast<uint64_t>(thread);
    thread->tls_block = block;
    thread->tcb = tcb;
    SetThreadPointer(reinterpret_cast<uint64_t>(tcb));
    current = thread;
    runtime_fault_thread_init(); // guest code may overflow its stack: faults need a stack of their own
}

// Leaves the calling thread without guest identity: its gs base, its TLS block and its module TLS.
// No guest code may run on it afterwards.
void Detach(GuestThread* thread) {
    runtime_module_tls_release();
    SetThreadPointer(0);
    current = nullptr;
    std::free(thread->tls_block);
    thread->tls_block = nullptr;
    thread->tcb = nullptr;
}

void HostThreadEnded(void* record) {
    auto* thread = static_cast<GuestThread*>(record);
    {
        std::lock_guard guard(lock);
        Threads().erase(thread);
    }
    Detach(thread);
    delete thread;
}

void* HostStart(void* argument) {
    GuestThread* const thread = static_cast<GuestThread*>(argument);
    thread->started.wait(0, std::memory_order_acquire); // until the creator has recorded the host thread
    Attach(thread);
    SetHostName(thread->name);
    if (kq_setjmp(&thread->exit_jump) == 0) {
        thread->result = thread->entry(thread->argument);
    }
    runtime_thread_keys_cleanup();
    void* const result = thread->result;
    Detach(thread);
    bool release = false;
    {
        std::lock_guard guard(lock);
        thread->finished = 1;
        ++exited;
        // A detached thread owns its record; a joinable one leaves it to its joiner (or to a
        // later detach). Nothing may touch the record after this point.
        if (thread->detached) {
            Threads().erase(thread);
            release = true;
        }
    }
    if (release) {
        delete thread;
    }
    return result;
}

// Looks the attribute variable up: its object, or null when it is not a live attribute object.
// Caller holds `lock`.
ThreadAttr* LiveAttr(ThreadAttr* const* variable) {
    if (variable == nullptr || *variable == nullptr) {
        return nullptr;
    }
    ThreadAttr* attr = *variable;
    if (Attributes().count(attr) == 0 || attr->magic != kThreadAttrMagic) {
        return nullptr;
    }
    return attr;
}

int32_t AttrInit(ThreadAttr** out) {
    if (out == nullptr) {
        return kKernelEinval;
    }
    auto* attr = new (std::nothrow) ThreadAttr(kDefaultAttr);
    if (attr == nullptr) {
        return kKernelEnomem;
    }
    {
        std::lock_guard guard(lock);
        Attributes().insert(attr);
    }
    *out = attr;
    return 0;
}

int32_t AttrDestroy(ThreadAttr** variable) {
    ThreadAttr* attr;
    {
        std::lock_guard guard(lock);
        attr = LiveAttr(variable);
        if (attr == nullptr) {
            return kKernelEinval;
        }
        Attributes().erase(attr);
        attr->magic = 0;
    }
    delete attr;
    *variable = nullptr;
    return 0;
}

// Runs `change` on the live attribute object under `lock`; EINVAL when there is none.
template <typename F>
int32_t WithAttr(ThreadAttr** variable, F&& change) {
    std::lock_guard guard(lock);
    ThreadAttr* attr = LiveAttr(variable);
    if (attr == nullptr) {
        return kKernelEinval;
    }
    return change(*attr);
}

int32_t AttrGet(GuestThread* thread, ThreadAttr** variable) {
    if (thread == nullptr) {
        return kKernelEinval;
    }
    std::lock_guard guard(lock);
    ThreadAttr* attr = LiveAttr(variable);
    if (attr == nullptr) {
        return kKernelEinval;
    }
    if (!Registered(thread)) {
        return kKernelEsrch;
    }
    *attr = thread->attr;
    attr->magic = kThreadAttrMagic;
    attr->detached = thread->detached;
    return 0;
}

int32_t AttrGetAffinity(ThreadAttr** variable, uint64_t* out) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        if (out == nullptr) return kKernelEinval;
        *out = a.affinity;
        return 0;
    });
}
int32_t AttrSetStackSize(ThreadAttr** variable, uint64_t size) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        if (size < kThreadMinStack) return kKernelEinval;
        a.stack = size;
        return 0;
    });
}
int32_t AttrSetDetachState(ThreadAttr** variable, int state) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        if (static_cast<unsigned>(state) > 1) return kKernelEinval;
        a.detached = state;
        return 0;
    });
}
int32_t AttrSetSchedPolicy(ThreadAttr** variable, int policy) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        if (policy < 1 || policy > 3) return kKernelEinval;
        a.policy = policy;
        return 0;
    });
}
int32_t AttrSetSchedParam(ThreadAttr** variable, const int* param) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        if (param == nullptr) return kKernelEinval;
        a.prio = *param;
        return 0;
    });
}
int32_t AttrSetAffinity(ThreadAttr** variable, uint64_t mask) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        a.affinity = mask;
        return 0;
    });
}
int32_t AttrSetInheritSched(ThreadAttr** variable, int inherit) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        if (inherit != 0 && inherit != 4) return kKernelEinval;
        a.inherit = inherit;
        return 0;
    });
}
int32_t AttrGetDetachState(ThreadAttr** variable, int* out) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        if (out == nullptr) return kKernelEinval;
        *out = a.detached;
        return 0;
    });
}
int32_t AttrGetStackSize(ThreadAttr** variable, uint64_t* out) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        if (out == nullptr) return kKernelEinval;
        *out = a.stack;
        return 0;
    });
}
int32_t AttrGetSchedParam(ThreadAttr** variable, int* out) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        if (out == nullptr) return kKernelEinval;
        *out = a.prio;
        return 0;
    });
}
int32_t AttrSetGuardSize(ThreadAttr** variable, uint64_t size) {
    return WithAttr(variable, [&](ThreadAttr& a) {
        a.guard = size;
        return 0;
    });
}

int32_t Create(GuestThread** out, ThreadAttr** attribute, GuestEntry entry, void* argument, const char* name) {
    if (out == nullptr || entry == nullptr) {
        return kKernelEinval;
    }
    auto* thread = new (std::nothrow) GuestThread{};
    if (thread == nullptr) {
        return kKernelEnomem;
    }
    thread->attr = kAttachedAttr;
    if (attribute != nullptr) {
        std::lock_guard guard(lock);
        ThreadAttr* attr = LiveAttr(attribute);
        if (attr == nullptr) {
            delete thread;
            return kKernelEinval;
        }
        thread->attr = *attr;
    }
    thread->entry = entry;
    thread->argument = argument;
    thread->detached = thread->attr.detached;
    CopyName(thread->name, name != nullptr ? name : "guest");
    const uint64_t stack = thread->attr.stack > kHostStackFloor ? thread->attr.stack : kHostStackFloor;
    const int prio = thread->attr.prio;
    const bool detached = thread->detached != 0;
    char shown[kNameSize];
    std::memcpy(shown, thread->name, kNameSize);

    pthread_attr_t host_attr;
    pthread_attr_init(&host_attr);
    pthread_attr_setstacksize(&host_attr, stack + kHostStackExtra);
    if (detached) {
        pthread_attr_setdetachstate(&host_attr, PTHREAD_CREATE_DETACHED);
    }
    // The record is published in the registry and in `out` before the host thread starts, so
    // the new thread and anyone holding the handle can use it at once. Neither the host call nor
    // the store into guest memory runs under `lock`; the new thread waits for `started` before it
    // runs, so its host handle is in the record before any join, detach or end.
    {
        std::lock_guard guard(lock);
        Threads().insert(thread);
        ++created;
    }
    *out = thread;
    pthread_t host;
    if (const int error = pthread_create(&host, &host_attr, HostStart, thread); error != 0) {
        Stop(kStatusStop, "STOP: host pthread_create failed: %lld\n", error);
    }
    {
        std::lock_guard guard(lock);
        thread->host = host;
        // Detached by the game while the host thread was being made.
        if (thread->detached && !detached) {
            pthread_detach(host);
        }
        thread->started.store(1, std::memory_order_release);
        thread->started.notify_all();
    }
    pthread_attr_destroy(&host_attr);
    std::printf("Runtime: guest thread '%s' created (stack=%llu, prio=%d)\n", shown,
                static_cast<unsigned long long>(stack), prio);
    return 0;
}

int32_t Join(GuestThread* thread, void** result) {
    pthread_t host;
    {
        std::lock_guard guard(lock);
        if (!Registered(thread) || thread->host_owned) {
            return kKernelEsrch;
        }
        if (thread == current) {
            return kKernelEdeadlk;
        }
        if (thread->detached || thread->joined) {
            return kKernelEinval;
        }
        thread->joined = 1;
    }
    // The record stays: only a joiner frees a joinable thread's record, and this is the joiner.
    thread->started.wait(0, std::memory_order_acquire);
    host = thread->host;
    if (const int error = pthread_join(host, nullptr); error != 0) {
        Stop(kStatusStop, "STOP: host pthread_join failed: %lld\n", error);
    }
    void* value;
    {
        std::lock_guard guard(lock);
        value = thread->result;
        Threads().erase(thread);
        ++joined_count;
    }
    delete thread;
    if (result != nullptr) {
        *result = value;
    }
    return 0;
}

int32_t DetachThread(GuestThread* thread) {
    GuestThread* release = nullptr;
    {
        std::lock_guard guard(lock);
        if (!Registered(thread)) {
            return kKernelEsrch;
        }
        // Detaching a thread that another thread is joining would free it under the joiner.
        if (thread->detached || thread->joined) {
            return kKernelEinval;
        }
        thread->detached = 1;
        // A thread still being made is detached by its creator once the host thread exists.
        if (!thread->host_owned && thread->started.load(std::memory_order_acquire) != 0) {
            pthread_detach(thread->host);
            // Already ended: nobody else will free it.
            if (thread->finished) {
                Threads().erase(thread);
                release = thread;
            }
        }
    }
    delete release;
    return 0;
}

[[noreturn]] void ThreadExit(void* value) {
    GuestThread* thread = runtime_thread_current();
    if (thread->host_owned) {
        Stop(kStatusStop, "STOP: pthread_exit on host-owned/main thread\n");
    }
    thread->result = value;
    kq_longjmp(&thread->exit_jump, 1);
}

// Runs `use` on the registered record under `lock`; ESRCH when the handle is not registered.
template <typename F>
int32_t WithThread(GuestThread* thread, F&& use) {
    std::lock_guard guard(lock);
    if (!Registered(thread)) {
        return kKernelEsrch;
    }
    return use(*thread);
}

GuestThread* Self() {
    return runtime_thread_current();
}
int32_t* ErrorAddress() {
    return runtime_errno();
}
int ThreadId() {
    return static_cast<int>(gettid());
}
int32_t Yield() {
    sched_yield();
    return 0;
}
int32_t GetPrio(GuestThread* thread, int* out) {
    return WithThread(thread, [&](GuestThread& t) {
        if (out == nullptr) return kKernelEinval;
        *out = t.attr.prio;
        return 0;
    });
}
int32_t SetPrio(GuestThread* thread, int prio) {
    return WithThread(thread, [&](GuestThread& t) {
        t.attr.prio = prio;
        return 0;
    });
}
int32_t SetAffinity(GuestThread* thread, uint64_t mask) {
    return WithThread(thread, [&](GuestThread& t) {
        t.attr.affinity = mask;
        return 0;
    });
}
int32_t GetAffinity(GuestThread* thread, uint64_t* out) {
    return WithThread(thread, [&](GuestThread& t) {
        if (out == nullptr) return kKernelEinval;
        *out = t.attr.affinity;
        return 0;
    });
}
int32_t Rename(GuestThread* thread, const char* name) {
    return WithThread(thread, [&](GuestThread& t) {
        if (name == nullptr) return kKernelEinval;
        CopyName(t.name, name);
        if (&t == current) {
            SetHostName(t.name);
        }
        return 0;
    });
}
int Equal(GuestThread* a, GuestThread* b) {
    return a == b ? 1 : 0;
}

// POSIX forms: the errno number of the sce form.
int PosixAttrInit(ThreadAttr** out) {
    return runtime_posix_code(AttrInit(out));
}
int PosixAttrDestroy(ThreadAttr** variable) {
    return runtime_posix_code(AttrDestroy(variable));
}
int PosixAttrSetDetachState(ThreadAttr** variable, int state) {
    return runtime_posix_code(AttrSetDetachState(variable, state));
}
int PosixAttrSetStackSize(ThreadAttr** variable, uint64_t size) {
    return runtime_posix_code(AttrSetStackSize(variable, size));
}
int PosixAttrSetSchedParam(ThreadAttr** variable, const int* param) {
    return runtime_posix_code(AttrSetSchedParam(variable, param));
}
int PosixCreate(GuestThread** out, ThreadAttr** attribute, GuestEntry entry, void* argument) {
    return runtime_posix_code(Create(out, attribute, entry, argument, "posix"));
}
int PosixCreateNamed(GuestThread** out, ThreadAttr** attribute, GuestEntry entry, void* argument, const char* name) {
    return runtime_posix_code(Create(out, attribute, entry, argument, name));
}
int PosixJoin(GuestThread* thread, void** result) {
    return runtime_posix_code(Join(thread, result));
}

const RuntimeExport kExports[] = {
    {"scePthreadSelf", Self, "p#J"},
    {"pthread_self", Self, "I#J"},
    {"__error", ErrorAddress, "p#J"},
    {"scePthreadGetthreadid", ThreadId, "p#J"},
    {"scePthreadAttrInit", AttrInit, "p#J"},
    {"scePthreadAttrDestroy", AttrDestroy, "p#J"},
    {"scePthreadAttrGet", AttrGet, "p#J"},
    {"scePthreadAttrGetaffinity", AttrGetAffinity, "p#J"},
    {"scePthreadAttrSetstacksize", AttrSetStackSize, "p#J"},
    {"scePthreadAttrSetdetachstate", AttrSetDetachState, "p#J"},
    {"scePthreadAttrSetschedpolicy", AttrSetSchedPolicy, "p#J"},
    {"scePthreadAttrSetschedparam", AttrSetSchedParam, "p#J"},
    {"scePthreadAttrSetaffinity", AttrSetAffinity, "p#J"},
    {"scePthreadAttrSetinheritsched", AttrSetInheritSched, "p#J"},
    {"scePthreadAttrGetdetachstate", AttrGetDetachState, "p#J"},
    {"scePthreadAttrGetstacksize", AttrGetStackSize, "p#J"},
    {"scePthreadAttrGetschedparam", AttrGetSchedParam, "p#J"},
    {"scePthreadAttrSetguardsize", AttrSetGuardSize, "p#J"},
    {"scePthreadCreate", Create, "p#J"},
    {"scePthreadJoin", Join, "p#J"},
    {"scePthreadDetach", DetachThread, "p#J"},
    {"scePthreadExit", ThreadExit, "p#J"},
    {"scePthreadYield", Yield, "p#J"},
    {"scePthreadGetprio", GetPrio, "p#J"},
    {"scePthreadSetprio", SetPrio, "p#J"},
    {"scePthreadSetaffinity", SetAffinity, "p#J"},
    {"scePthreadGetaffinity", GetAffinity, "p#J"},
    {"scePthreadRename", Rename, "p#J"},
    {"scePthreadEqual", Equal, "p#J"},
    {"pthread_attr_init", PosixAttrInit, "I#J"},
    {"pthread_attr_destroy", PosixAttrDestroy, "I#J"},
    {"pthread_attr_setdetachstate", PosixAttrSetDetachState, "I#J"},
    {"pthread_attr_setstacksize", PosixAttrSetStackSize, "I#J"},
    {"pthread_attr_setschedparam", PosixAttrSetSchedParam, "I#J"},
    {"pthread_create", PosixCreate, "I#J"},
    {"pthread_create_name_np", PosixCreateNamed, "I#J"},
    {"pthread_join", PosixJoin, "I#J"},
    {"pthread_exit", ThreadExit, "I#J"},
};

} // namespace

int32_t* runtime_errno() {
    return &guest_errno;
}

uint32_t runtime_thread_tcb_offset() {
    return 0;
}

void runtime_set_main_tls(const void* data, uint64_t filesz, uint64_t memsz, uint64_t align) {
    tls_template = data;
    tls_filesz = filesz;
    tls_memsz = memsz;
    tls_align = align == 0 ? 16 : align;
}

GuestThread* runtime_thread_current() {
    if (current != nullptr) {
        return current;
    }
    auto* thread = new (std::nothrow) GuestThread{};
    if (thread == nullptr) {
        Stop(kStatusLoadError, "Cannot allocate guest thread\n");
    }
    thread->attr = kAttachedAttr;
    thread->host = pthread_self();
    thread->host_owned = 1;
    thread->started.store(1, std::memory_order_relaxed);
    CopyName(thread->name, "host");
    Attach(thread);
    {
        std::lock_guard guard(lock);
        Threads().insert(thread);
    }
    std::call_once(host_key_once, [] { pthread_key_create(&host_key, HostThreadEnded); });
    pthread_setspecific(host_key, thread);
    return thread;
}

void runtime_thread_attach_host(const char* name) {
    GuestThread* thread = runtime_thread_current();
    std::lock_guard guard(lock);
    CopyName(thread->name, name != nullptr ? name : "host");
}

void runtime_thread_attach_main() {
    GuestThread* thread = runtime_thread_current();
    // The main thread must see the main TLS image even when something attached it before the
    // image was registered; no guest code has run on it yet.
    runtime_module_tls_release();
    std::free(thread->tls_block);
    Attach(thread);
    // The main thread ends with the process: its record is never freed by the host-thread hook.
    pthread_setspecific(host_key, nullptr);
    std::lock_guard guard(lock);
    CopyName(thread->name, "main");
}

int32_t runtime_thread_spawn(GuestThread** out, GuestEntry entry, void* argument, uint64_t stack, const char* name) {
    ThreadAttr* attr = nullptr;
    if (AttrInit(&attr) != 0) {
        return kErrnoEnomem;
    }
    int32_t result = 0;
    if (stack != 0) {
        result = runtime_posix_code(AttrSetStackSize(&attr, stack));
    }
    if (result == 0) {
        result = runtime_posix_code(Create(out, &attr, entry, argument, name));
    }
    AttrDestroy(&attr);
    return result;
}

int32_t runtime_thread_join_spawned(GuestThread* thread, void** result) {
    return runtime_posix_code(Join(thread, result));
}

void runtime_thread_exit(void* value) {
    ThreadExit(value);
}

int32_t runtime_thread_detach(GuestThread* thread) {
    return DetachThread(thread);
}

uint64_t runtime_thread_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}

void runtime_thread_report() {
    size_t c, e, j;
    {
        std::lock_guard guard(lock);
        c = created;
        e = exited;
        j = joined_count;
    }
    std::printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n", c, e, j);
}
