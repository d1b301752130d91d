// The game's fibers (sceFiber): user-mode coroutines that the game creates in memory of its own and
// runs on its threads. A thread enters the fiber world with run; a fiber passes control to another
// with switch and gives it back to its thread with return-to-thread, which resumes the run call.
//
// A switch saves and loads the System V callee-saved registers, the stack pointer, MXCSR and the
// x87 control word (fiber_switch, in assembly); nothing else, and no system call. A fiber with a
// context memory runs on a 1 MiB host stack from a pool keyed by the context's address (reused
// whenever a fiber is initialised again on that context), or on the context memory itself when
// the pool cannot supply one; it keeps its place across suspensions and may be resumed on another
// thread than the one that suspended it. A fiber without a context runs on its thread's stack,
// 8 KiB below the frame of the run that entered the fiber world, and always starts afresh.
//
// Fresh fibers of titles built with SDK 3.50 or later start with MXCSR 0x9FC0 (all exceptions
// masked, flush-to-zero, denormals-are-zero) and the x87 control word 0x37F; older ones inherit
// the calling thread's values. An entry routine must leave through return-to-thread or switch: one
// that returns stops the process with status 21.
//
// Results are 0 or the fiber library's codes 0x8059000x. One host mutex guards fiber states, the
// stack pool and the counters; it is never held across a switch. The per-thread record is the
// calling host thread's own and needs no lock.
#pragma once

#include <cstdint>

inline constexpr int32_t kFiberErrorNull = static_cast<int32_t>(0x80590001u);
inline constexpr int32_t kFiberErrorAlignment = static_cast<int32_t>(0x80590002u);
inline constexpr int32_t kFiberErrorRange = static_cast<int32_t>(0x80590003u);
inline constexpr int32_t kFiberErrorInvalid = static_cast<int32_t>(0x80590004u);
inline constexpr int32_t kFiberErrorPermission = static_cast<int32_t>(0x80590005u);
inline constexpr int32_t kFiberErrorState = static_cast<int32_t>(0x80590006u);

inline constexpr uint32_t kFiberOptionMagic = 0xBB40E64D;
inline constexpr uint32_t kFiberDefaultFpuVersion = 0x3500000;
inline constexpr uint64_t kFiberStackSize = 0x100000;

// The game's 176-byte fiber object; every field is the runtime's.
struct Fiber {
    // A saved execution state.
    struct Regs {
        uint64_t rbx, rbp, r12, r13, r14, r15, rsp;
        uint32_t mxcsr;
        uint16_t fpucw; // x87 control word
        uint16_t pad;
        // The stack this state runs on ([stack_limit, stack_base), as a Windows thread block
        // describes a stack); both 0 for the thread's own stack.
        uint64_t stack_base, stack_limit;
    };

    static constexpr uint32_t kMagicHead = 0x31424647; // "GFB1" in memory
    static constexpr uint32_t kMagicTail = 0x67627031; // "1pbg" in memory
    enum State : uint32_t { STATE_RUN = 1, STATE_IDLE = 2, STATE_TERMINATED = 3 };

    uint32_t magic_head;
    uint32_t state;
    uint64_t entry; // System V routine of (arg_init, run argument)
    uint64_t arg_init;
    uint8_t* context;
    uint64_t context_size;
    uint8_t* stack; // pool stack, or null
    char name[32];
    Regs regs;           // saved while suspended
    uint32_t suspended;  // 1 when regs holds a resumable state
    uint32_t fpu_defaults;
    uint32_t magic_tail;
    uint32_t reserved;
};
static_assert(sizeof(Fiber::Regs) == 80);
static_assert(sizeof(Fiber) == 176);

// The export of the fiber table whose symbol name the import `name` has, else 0.
uint64_t runtime_fiber_resolve(const char* name);

// Prints "Runtime: fibers initialized=..., runs=..., switches=..., returns to thread=..." on
// standard output.
void runtime_fiber_report();

// True when the calling thread runs a fiber on a stack other than its own, with that stack's
// bounds (for fault reports); false on the thread's own stack.
bool runtime_fiber_stack(uint64_t* low, uint64_t* high);

// Guest exports.
int32_t guest_fiber_initialize(Fiber* fiber, const char* name, uint64_t entry, uint64_t arg_init, void* context,
                               uint64_t context_size, const void* options, uint32_t build_version);
int32_t guest_fiber_opt_param_initialize(void* options);
int32_t guest_fiber_finalize(Fiber* fiber);
int32_t guest_fiber_run(Fiber* fiber, uint64_t arg, uint64_t* returned);
int32_t guest_fiber_switch(Fiber* fiber, uint64_t arg, uint64_t* on_run);
int32_t guest_fiber_return_to_thread(uint64_t arg, uint64_t* on_run);
int32_t guest_fiber_get_self(Fiber** out);
