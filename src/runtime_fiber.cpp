#include "runtime_fiber.h"
#include "runtime_host_lock.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "runtime_export.h"
#include "runtime_memory.h"
#include "runtime_status.h"

extern "C" {
// runtime_fiber_switch.S
void fiber_switch(Fiber::Regs* save, const Fiber::Regs* load);
void fiber_start();
// Called by fiber_start.
void fiber_begin();
[[noreturn]] void fiber_entry_returned();
}

static_assert(offsetof(Fiber::Regs, rbx) == 0 && offsetof(Fiber::Regs, rbp) == 8 && offsetof(Fiber::Regs, r12) == 16 &&
              offsetof(Fiber::Regs, r13) == 24 && offsetof(Fiber::Regs, r14) == 32 &&
              offsetof(Fiber::Regs, r15) == 40 && offsetof(Fiber::Regs, rsp) == 48 &&
              offsetof(Fiber::Regs, mxcsr) == 56 && offsetof(Fiber::Regs, fpucw) == 60);

namespace {

constexpr uint32_t kDefaultMxcsr = 0x9FC0;
constexpr uint16_t kDefaultFpucw = 0x37F;
constexpr uint64_t kMinContextSize = 512;
constexpr uint64_t kThreadStackGap = 0x2000;
constexpr size_t kPoolCapacity = 1024;
constexpr unsigned kInitReports = 16;

struct FiberThread {
    Fiber* current;  // the running fiber, from run until the thread has control back
    Fiber* previous; // the fiber just left, until the one that took over marks it idle
    Fiber::Regs thread; // the thread itself while it is inside run
    uint64_t pass;      // argument of the latest run or switch, for the fiber entered
    uint64_t returned;  // value given to return-to-thread
    Fiber::Regs scratch; // where a fiber without a context leaves its (unresumable) state
    uint64_t stack_base, stack_limit; // the stack in use; 0 for the thread's own
};

thread_local FiberThread fiber_thread = {};

// The calling thread's record. Code that switches may continue on another host thread, so the
// record is looked up anew after every switch, through a call the compiler cannot fold: clang has
// no noipa and would take the call for one without side effects, so the asm makes it opaque.
__attribute__((noinline, noipa)) FiberThread* Self() {
    FiberThread* self = &fiber_thread;
    asm volatile("" : "+r"(self));
    return self;
}

struct PoolEntry {
    const uint8_t* context;
    uint8_t* stack;
};

// Guards fiber states, the pool and the counters; never held across a switch.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
PoolEntry stacks[kPoolCapacity];
size_t stack_count = 0;
size_t initialized = 0;
size_t runs = 0;
size_t switches = 0;
size_t returns = 0;

struct Locked : HostMutexHold {
    Locked() : HostMutexHold(lock) {}
};

bool Aligned(const void* p, uintptr_t alignment) {
    return (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) == 0;
}

int32_t Validate(const Fiber* fiber) {
    if (fiber == nullptr) {
        return kFiberErrorNull;
    }
    if (!Aligned(fiber, 8)) {
        return kFiberErrorAlignment;
    }
    if (fiber->magic_head != Fiber::kMagicHead || fiber->magic_tail != Fiber::kMagicTail) {
        return kFiberErrorInvalid;
    }
    return 0;
}

// The pool stack of a context address: the one it had, else a new one while the pool has room;
// null when none can be had. Under lock.
uint8_t* PoolStack(const uint8_t* context) {
    for (size_t i = 0; i < stack_count; ++i) {
        if (stacks[i].context == context) {
            return stacks[i].stack;
        }
    }
    if (stack_count == kPoolCapacity) {
        return nullptr;
    }
    auto* stack = static_cast<uint8_t*>(runtime_low_map(kFiberStackSize, 3));
    if (stack != nullptr) {
        stacks[stack_count++] = {context, stack};
    }
    return stack;
}

void MarkIdle(Fiber* fiber) {
    Locked guard;
    fiber->state = Fiber::STATE_IDLE;
}

// Installs the stack bounds a state runs on.
void InstallBounds(FiberThread* ft, const Fiber::Regs& regs) {
    ft->stack_base = regs.stack_base;
    ft->stack_limit = regs.stack_limit;
}

void RecordBounds(const FiberThread* ft, Fiber::Regs* regs) {
    regs->stack_base = ft->stack_base;
    regs->stack_limit = ft->stack_limit;
}

// After a fiber has been resumed (inside its switch or return-to-thread): the fiber it took over
// from can now be run elsewhere; hands over the argument of the run or switch that resumed it.
void Resumed(uint64_t* on_run) {
    FiberThread* ft = Self();
    if (ft->previous != nullptr) {
        MarkIdle(ft->previous);
        ft->previous = nullptr;
    }
    if (on_run != nullptr) {
        *on_run = ft->pass;
    }
}

// Leaves the running code, whose state goes to `save`, for `target` with `arg`. Returns when
// `save` is resumed, possibly on another thread.
void Enter(FiberThread* ft, Fiber::Regs* save, Fiber* target, uint64_t arg) {
    ft->pass = arg;
    RecordBounds(ft, save);
    if (target->suspended != 0) {
        target->suspended = 0;
        InstallBounds(ft, target->regs);
        fiber_switch(save, &target->regs);
        return;
    }

    Fiber::Regs start = {};
    uint64_t top;
    if (target->stack != nullptr) {
        top = (reinterpret_cast<uint64_t>(target->stack) + kFiberStackSize) & ~uint64_t{15};
        start.stack_base = top;
        start.stack_limit = reinterpret_cast<uint64_t>(target->stack);
    } else if (target->context != nullptr) {
        top = (reinterpret_cast<uint64_t>(target->context) + target->context_size) & ~uint64_t{15};
        start.stack_base = top;
        start.stack_limit = reinterpret_cast<uint64_t>(target->context);
    } else {
        // On the thread's own stack, below the frames of the run that entered the fiber world.
        top = (ft->thread.rsp - kThreadStackGap) & ~uint64_t{15};
        start.stack_base = ft->thread.stack_base;
        start.stack_limit = ft->thread.stack_limit;
    }
    // fiber_start's return-address slot lies just below the top, so that fiber_start begins with
    // the stack pointer a multiple of 16.
    top -= 8;
    *reinterpret_cast<uint64_t*>(top) = reinterpret_cast<uint64_t>(&fiber_start);
    start.rsp = top;
    start.r12 = target->entry;
    start.r13 = target->arg_init;
    start.r14 = arg;
    if (target->fpu_defaults != 0) {
        start.mxcsr = kDefaultMxcsr;
        start.fpucw = kDefaultFpucw;
    } else {
        asm volatile("stmxcsr %0" : "=m"(start.mxcsr));
        asm volatile("fnstcw %0" : "=m"(start.fpucw));
    }
    InstallBounds(ft, start);
    fiber_switch(save, &start);
}

const RuntimeExport exports[] = {
    {"_sceFiberInitializeImpl", guest_fiber_initialize},
    {"sceFiberOptParamInitialize", guest_fiber_opt_param_initialize},
    {"sceFiberFinalize", guest_fiber_finalize},
    {"sceFiberRun", guest_fiber_run},
    {"sceFiberSwitch", guest_fiber_switch},
    {"sceFiberReturnToThread", guest_fiber_return_to_thread},
    {"sceFiberGetSelf", guest_fiber_get_self},
};

} // namespace

extern "C" void fiber_begin() {
    Resumed(nullptr);
}

extern "C" void fiber_entry_returned() {
    const FiberThread* ft = Self();
    std::fprintf(stderr,
                 "STOP: fiber '%s' returned from its entry function (fibers must return to their thread with "
                 "sceFiberReturnToThread)\n",
                 ft->current != nullptr ? ft->current->name : "?");
    std::fflush(stdout);
    _exit(kStatusStop);
}

int32_t guest_fiber_initialize(Fiber* fiber, const char* name, uint64_t entry, uint64_t arg_init, void* context,
                               uint64_t context_size, const void* options, uint32_t build_version) {
    if (fiber == nullptr || name == nullptr || entry == 0) {
        return kFiberErrorNull;
    }
    if (!Aligned(fiber, 8) || !Aligned(options, 8) || !Aligned(context, 16)) {
        return kFiberErrorAlignment;
    }
    if (context_size >= 1 && context_size < kMinContextSize) {
        return kFiberErrorRange;
    }
    if (context_size % 16 != 0 || (context != nullptr) != (context_size != 0) ||
        (options != nullptr && *static_cast<const uint32_t*>(options) != kFiberOptionMagic)) {
        return kFiberErrorInvalid;
    }
    std::memset(fiber, 0, sizeof(Fiber));
    std::strncpy(fiber->name, name, sizeof(fiber->name) - 1);
    fiber->entry = entry;
    fiber->arg_init = arg_init;
    fiber->context = static_cast<uint8_t*>(context);
    fiber->context_size = context_size;
    fiber->fpu_defaults = build_version >= kFiberDefaultFpuVersion ? 1 : 0;
    fiber->magic_head = Fiber::kMagicHead;
    fiber->state = Fiber::STATE_IDLE;
    fiber->magic_tail = Fiber::kMagicTail;

    Locked guard;
    if (context != nullptr) {
        fiber->stack = PoolStack(fiber->context);
    }
    if (++initialized <= kInitReports) {
        std::printf("Runtime: fiber '%s' initialized (context %llu bytes)\n", fiber->name,
                    static_cast<unsigned long long>(context_size));
    }
    return 0;
}

int32_t guest_fiber_opt_param_initialize(void* options) {
    if (options == nullptr) {
        return kFiberErrorNull;
    }
    if (!Aligned(options, 8)) {
        return kFiberErrorAlignment;
    }
    *static_cast<uint32_t*>(options) = kFiberOptionMagic;
    return 0;
}

int32_t guest_fiber_finalize(Fiber* fiber) {
    if (const int32_t error = Validate(fiber); error != 0) {
        return error;
    }
    Locked guard;
    if (fiber->state != Fiber::STATE_IDLE) {
        return kFiberErrorState;
    }
    fiber->magic_head = 0;
    fiber->magic_tail = 0;
    fiber->state = Fiber::STATE_TERMINATED;
    return 0;
}

int32_t guest_fiber_run(Fiber* fiber, uint64_t arg, uint64_t* returned) {
    if (const int32_t error = Validate(fiber); error != 0) {
        return error;
    }
    FiberThread* ft = Self();
    if (ft->current != nullptr) {
        return kFiberErrorPermission;
    }
    {
        Locked guard;
        if (fiber->state != Fiber::STATE_IDLE) {
            return kFiberErrorState;
        }
        fiber->state = Fiber::STATE_RUN;
        ++runs;
    }
    ft->current = fiber;
    ft->previous = nullptr;
    ft->returned = 0;
    // Fibers without a context start below this frame; fiber_switch stores the exact value.
    asm volatile("movq %%rsp, %0" : "=r"(ft->thread.rsp));
    Enter(ft, &ft->thread, fiber, arg);

    // Back through a return-to-thread, from this fiber or one it switched to; always on the
    // thread that called run, since only that thread's record holds this state.
    ft = Self();
    Fiber* back = ft->current;
    ft->current = nullptr;
    MarkIdle(back);
    if (returned != nullptr) {
        *returned = ft->returned;
    }
    return 0;
}

int32_t guest_fiber_switch(Fiber* fiber, uint64_t arg, uint64_t* on_run) {
    if (const int32_t error = Validate(fiber); error != 0) {
        return error;
    }
    FiberThread* ft = Self();
    Fiber* self = ft->current;
    if (self == nullptr) {
        return kFiberErrorPermission;
    }
    {
        Locked guard;
        if (fiber->state != Fiber::STATE_IDLE) {
            return kFiberErrorState;
        }
        fiber->state = Fiber::STATE_RUN;
        ++switches;
    }
    ft->current = fiber;
    ft->previous = self;
    // The caller stays STATE_RUN until the fiber taking over marks it idle, which happens only
    // after its state has been saved here: no other thread can resume it half-saved.
    Fiber::Regs* save = &ft->scratch;
    if (self->context != nullptr) {
        self->suspended = 1;
        save = &self->regs;
    }
    Enter(ft, save, fiber, arg);
    Resumed(on_run);
    return 0;
}

int32_t guest_fiber_return_to_thread(uint64_t arg, uint64_t* on_run) {
    FiberThread* ft = Self();
    Fiber* self = ft->current;
    if (self == nullptr) {
        return kFiberErrorPermission;
    }
    ft->returned = arg;
    {
        Locked guard;
        ++returns;
    }
    Fiber::Regs* save = &ft->scratch;
    if (self->context != nullptr) {
        self->suspended = 1;
        save = &self->regs;
    }
    RecordBounds(ft, save);
    InstallBounds(ft, ft->thread);
    fiber_switch(save, &ft->thread);
    Resumed(on_run);
    return 0;
}

int32_t guest_fiber_get_self(Fiber** out) {
    if (out == nullptr) {
        return kFiberErrorNull;
    }
    Fiber* current = Self()->current;
    if (current == nullptr) {
        return kFiberErrorPermission;
    }
    *out = current;
    return 0;
}

bool runtime_fiber_stack(uint64_t* low, uint64_t* high) {
    const FiberThread* ft = Self();
    if (ft->stack_base == 0) {
        return false;
    }
    *low = ft->stack_limit;
    *high = ft->stack_base;
    return true;
}

uint64_t runtime_fiber_resolve(const char* name) {
    return runtime_lookup(exports, name);
}

void runtime_fiber_report() {
    size_t i, r, s, t;
    {
        Locked guard;
        i = initialized;
        r = runs;
        s = switches;
        t = returns;
    }
    std::printf("Runtime: fibers initialized=%zu, runs=%zu, switches=%zu, returns to thread=%zu\n", i, r, s, t);
}
