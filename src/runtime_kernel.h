// Kernel miscellany: thread-specific data keys and their destructors, one-time initialisation,
// signal dispositions and masks (recorded, never delivered), sysctl for the nodes the game reads,
// resource usage, process facts, process exit and the debugging hooks. With the time services
// (runtime_time.h) they form the kernel export table that runtime_kernel_resolve searches by
// symbol name.
//
// Guest exports are System V functions. The errno form sets the caller's guest errno and returns
// -1; the POSIX key and once exports return errno numbers; the sce forms 0x80020000 | errno.
#pragma once

#include <cstdint>

#include "runtime_gpu_services.h"

#include "runtime_time.h"

// Keys 1 to 255 are handed out; 0 never is.
inline constexpr uint32_t kGuestKeyCount = 256;
// A destructor of thread-specific data, guest code called with the value.
using KeyDestructor = void (*)(void* value);

// 128 signal bits.
struct GuestSigset {
    uint32_t bits[4];
};

struct GuestRusage {
    GuestTimeval utime;
    GuestTimeval stime;
    int64_t unused[14]; // always 0
};
static_assert(sizeof(GuestRusage) == 144);

// The host address of the kernel table's export named by the import `name`, else 0.
uint64_t runtime_kernel_resolve(const char* name);

// runtime_neo_mode: runtime_gpu_services.h.

// Runs the calling thread's thread-specific-data destructors: rounds over keys 1 to 255 while a
// round called any destructor, four rounds at most. Each destructor gets the old value after the
// thread's value has been cleared. Called by every guest thread when its start routine has ended;
// the destructors run on that thread and may create, delete and set keys.
void runtime_thread_keys_cleanup();

// Guest exports.
int32_t guest_kernel_is_neo_mode();
int guest_getpagesize();
int guest_getpid();
int guest_sched_yield();
[[noreturn]] void guest_exit_at_once(int status);
[[noreturn]] void guest_kernel_debug_raise_exception(uint32_t code, uint64_t argument);
int32_t guest_kernel_print_backtrace_with_module_info();
uint64_t guest_signal(int sig, uint64_t handler);
int guest_sigprocmask(int how, const GuestSigset* set, GuestSigset* old);
int guest_sigfillset(GuestSigset* set);
int guest_sigemptyset(GuestSigset* set);
int guest_getrusage(int who, GuestRusage* out);
int guest_sysctl(const int32_t* mib, uint32_t count, void* old, uint64_t* oldlen, const void* new_value,
                 uint64_t newlen);
int32_t guest_sce_pthread_once(int32_t* once, void (*routine)());
int guest_pthread_once(int32_t* once, void (*routine)());
int32_t guest_sce_pthread_key_create(uint32_t* key, KeyDestructor destructor);
int32_t guest_sce_pthread_key_delete(uint32_t key);
int32_t guest_sce_pthread_setspecific(uint32_t key, const void* value);
void* guest_pthread_getspecific(uint32_t key);
int guest_pthread_key_create(uint32_t* key, KeyDestructor destructor);
int guest_pthread_key_delete(uint32_t key);
int guest_pthread_setspecific(uint32_t key, const void* value);
