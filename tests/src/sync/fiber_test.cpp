// Fibers through the handlers bound to the game's imports: run, switch, return to the thread,
// resumption on another thread, floating-point defaults and the stack pool.
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "runtime_fiber.h"
#include "sync_util.h"

namespace fiber_test {

using Entry = void (*)(uint64_t, uint64_t);

struct Api {
    int32_t (*init)(Fiber*, const char*, Entry, uint64_t, void*, uint64_t, const void*, uint32_t) =
        Bound<int32_t (*)(Fiber*, const char*, Entry, uint64_t, void*, uint64_t, const void*, uint32_t)>(
            "_sceFiberInitializeImpl");
    int32_t (*opt_init)(void*) = Bound<int32_t (*)(void*)>("sceFiberOptParamInitialize");
    int32_t (*finalize)(Fiber*) = Bound<int32_t (*)(Fiber*)>("sceFiberFinalize");
    int32_t (*run)(Fiber*, uint64_t, uint64_t*) = Bound<int32_t (*)(Fiber*, uint64_t, uint64_t*)>("sceFiberRun");
    int32_t (*switch_to)(Fiber*, uint64_t, uint64_t*) =
        Bound<int32_t (*)(Fiber*, uint64_t, uint64_t*)>("sceFiberSwitch");
    int32_t (*return_to_thread)(uint64_t, uint64_t*) =
        Bound<int32_t (*)(uint64_t, uint64_t*)>("sceFiberReturnToThread");
    int32_t (*get_self)(Fiber**) = Bound<int32_t (*)(Fiber**)>("sceFiberGetSelf");
};

const Api& F() {
    static const Api api;
    return api;
}

constexpr uint32_t kSdk = 0x4508101; // a title new enough for the floating-point defaults

// Context memory for a fiber: 16-byte aligned, never reused within the test process.
struct Context {
    explicit Context(size_t size = 4096) : size(size), memory(static_cast<uint8_t*>(std::aligned_alloc(16, size))) {}
    ~Context() { std::free(memory); }
    size_t size;
    uint8_t* memory;
};

// What the entries below record; passed as the fibers' init argument.
struct Log {
    uint64_t arg_init = 0;
    uint64_t first = 0;   // the run or switch argument the entry received
    uint64_t resumed = 0; // what on_run received after the fiber was resumed
    int entries = 0;
    Fiber* self = nullptr;
    Fiber* other = nullptr;
    uint32_t other_state = 0;
    long thread = 0; // kernel thread id
    std::atomic<int>* hold = nullptr;
};

// Returns 9 to the thread, then (resumed) records its on_run value and returns ten times it.
void ReturnTwice(uint64_t init, uint64_t arg) {
    auto* log = reinterpret_cast<Log*>(init);
    log->arg_init = init;
    log->first = arg;
    ++log->entries;
    EXPECT_EQ(F().get_self(&log->self), 0);
    uint64_t on_run = 0;
    EXPECT_EQ(F().return_to_thread(9, &on_run), 0);
    log->resumed = on_run;
    F().return_to_thread(on_run * 10, nullptr);
}

TEST(Fiber, InitialiseChecks) {
    alignas(16) static uint8_t ctx[2048];
    alignas(8) static uint8_t raw[sizeof(Fiber) + 8];
    Fiber* fiber = reinterpret_cast<Fiber*>(raw);
    Fiber* misaligned = reinterpret_cast<Fiber*>(raw + 4);
    alignas(8) uint8_t options[16] = {};
    alignas(8) uint8_t options_ok[16] = {};
    EXPECT_EQ(F().opt_init(nullptr), kFiberErrorNull);
    EXPECT_EQ(F().opt_init(options_ok + 4), kFiberErrorAlignment);
    ASSERT_EQ(F().opt_init(options_ok), 0);
    struct Case {
        Fiber* fiber;
        const char* name;
        Entry entry;
        void* context;
        uint64_t size;
        const void* options;
        int32_t expected;
    };
    const Case cases[] = {
        {nullptr, "f", ReturnTwice, ctx, 512, nullptr, kFiberErrorNull},
        {fiber, nullptr, ReturnTwice, ctx, 512, nullptr, kFiberErrorNull},
        {fiber, "f", nullptr, ctx, 512, nullptr, kFiberErrorNull},
        {misaligned, "f", ReturnTwice, ctx, 512, nullptr, kFiberErrorAlignment},
        {fiber, "f", ReturnTwice, ctx, 512, options + 4, kFiberErrorAlignment},
        {fiber, "f", ReturnTwice, ctx + 8, 512, nullptr, kFiberErrorAlignment},
        {fiber, "f", ReturnTwice, ctx, 511, nullptr, kFiberErrorRange},
        {fiber, "f", ReturnTwice, nullptr, 1, nullptr, kFiberErrorRange},
        {fiber, "f", ReturnTwice, ctx, 520, nullptr, kFiberErrorInvalid},
        {fiber, "f", ReturnTwice, ctx, 0, nullptr, kFiberErrorInvalid},
        {fiber, "f", ReturnTwice, nullptr, 512, nullptr, kFiberErrorInvalid},
        {fiber, "f", ReturnTwice, ctx, 512, options, kFiberErrorInvalid},
        {fiber, "f", ReturnTwice, ctx, 512, nullptr, 0},
        {fiber, "f", ReturnTwice, ctx, 2048, options_ok, 0},
        {fiber, "f", ReturnTwice, nullptr, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(F().init(c.fiber, c.name, c.entry, 0, c.context, c.size, c.options, kSdk), c.expected)
            << "size " << c.size;
    }
    ASSERT_EQ(F().init(fiber, "a name longer than thirty-one characters", ReturnTwice, 0, nullptr, 0, nullptr, kSdk),
              0);
    EXPECT_STREQ(fiber->name, "a name longer than thirty-one c");
    EXPECT_EQ(fiber->state, Fiber::STATE_IDLE);
}

TEST(Fiber, RunReturnAndResume) {
    const Context ctx;
    for (const bool with_context : {true, false}) {
        Fiber fiber;
        Log log;
        ASSERT_EQ(F().init(&fiber, "a", ReturnTwice, reinterpret_cast<uint64_t>(&log), with_context ? ctx.memory : nullptr,
                           with_context ? ctx.size : 0, nullptr, kSdk),
                  0);
        uint64_t returned = 0;
        ASSERT_EQ(F().run(&fiber, 5, &returned), 0);
        EXPECT_EQ(log.arg_init, reinterpret_cast<uint64_t>(&log));
        EXPECT_EQ(log.first, 5u);
        EXPECT_EQ(log.self, &fiber);
        EXPECT_EQ(returned, 9u);
        EXPECT_EQ(fiber.state, Fiber::STATE_IDLE);

        ASSERT_EQ(F().run(&fiber, 7, &returned), 0);
        if (with_context) {
            // It went on after its return-to-thread call, whose on_run got the new argument.
            EXPECT_EQ(log.entries, 1);
            EXPECT_EQ(log.resumed, 7u);
            EXPECT_EQ(returned, 70u);
        } else {
            // Without a context a fiber cannot keep its place: it starts again from its entry.
            EXPECT_EQ(log.entries, 2);
            EXPECT_EQ(log.first, 7u);
            EXPECT_EQ(returned, 9u);
        }
        EXPECT_EQ(F().finalize(&fiber), 0);
        EXPECT_EQ(F().run(&fiber, 0, nullptr), kFiberErrorInvalid);
        EXPECT_EQ(F().finalize(&fiber), kFiberErrorInvalid);
        EXPECT_EQ(fiber.state, Fiber::STATE_TERMINATED);
    }
}

// Checks what is refused inside a fiber, then returns to the thread for good.
void Refusals(uint64_t init, uint64_t) {
    auto* log = reinterpret_cast<Log*>(init);
    Fiber* self = nullptr;
    EXPECT_EQ(F().get_self(&self), 0);
    EXPECT_EQ(F().run(self, 0, nullptr), kFiberErrorPermission);     // no run inside a fiber
    EXPECT_EQ(F().run(log->other, 0, nullptr), kFiberErrorPermission);
    EXPECT_EQ(F().switch_to(self, 0, nullptr), kFiberErrorState);     // it is running
    EXPECT_EQ(F().finalize(self), kFiberErrorState);
    ++log->entries;
    F().return_to_thread(0, nullptr);
}

TEST(Fiber, CallsOutOfPlace) {
    Fiber fiber, other;
    Log log;
    ASSERT_EQ(F().init(&other, "other", Refusals, 0, nullptr, 0, nullptr, kSdk), 0);
    log.other = &other;
    ASSERT_EQ(F().init(&fiber, "refusals", Refusals, reinterpret_cast<uint64_t>(&log), nullptr, 0, nullptr, kSdk), 0);
    Fiber* self = &fiber;
    uint64_t value = 0;
    EXPECT_EQ(F().switch_to(&fiber, 0, &value), kFiberErrorPermission); // not inside a fiber
    EXPECT_EQ(F().return_to_thread(0, &value), kFiberErrorPermission);
    EXPECT_EQ(F().get_self(&self), kFiberErrorPermission);
    EXPECT_EQ(F().get_self(nullptr), kFiberErrorNull);
    EXPECT_EQ(F().run(nullptr, 0, nullptr), kFiberErrorNull);
    EXPECT_EQ(F().run(reinterpret_cast<Fiber*>(reinterpret_cast<uint8_t*>(&fiber) + 4), 0, nullptr),
              kFiberErrorAlignment);
    ASSERT_EQ(F().run(&fiber, 0, nullptr), 0);
    EXPECT_EQ(log.entries, 1);
    EXPECT_EQ(self, &fiber);
}

// A switches to B with 3; B (whose start marks A idle) switches back with 4; A returns 40 + 4.
Fiber fiber_a, fiber_b;
Log log_a, log_b;

void SwitchA(uint64_t, uint64_t) {
    uint64_t on_run = 0;
    EXPECT_EQ(F().switch_to(&fiber_b, 3, &on_run), 0);
    log_a.resumed = on_run;
    log_a.other_state = fiber_b.state; // B was marked idle when A took over
    F().return_to_thread(40 + on_run, nullptr);
}

void SwitchB(uint64_t, uint64_t arg) {
    log_b.first = arg;
    log_b.other_state = fiber_a.state;
    F().switch_to(&fiber_a, 4, nullptr);
    ADD_FAILURE() << "B resumed";
}

TEST(Fiber, SwitchPassesArgumentsAndMarksTheLeftFiberIdle) {
    const Context ca, cb;
    ASSERT_EQ(F().init(&fiber_a, "A", SwitchA, 0, ca.memory, ca.size, nullptr, kSdk), 0);
    ASSERT_EQ(F().init(&fiber_b, "B", SwitchB, 0, cb.memory, cb.size, nullptr, kSdk), 0);
    uint64_t returned = 0;
    ASSERT_EQ(F().run(&fiber_a, 1, &returned), 0);
    EXPECT_EQ(log_b.first, 3u);
    EXPECT_EQ(log_b.other_state, Fiber::STATE_IDLE);
    EXPECT_EQ(log_a.resumed, 4u);
    EXPECT_EQ(log_a.other_state, Fiber::STATE_IDLE);
    EXPECT_EQ(returned, 44u);
    EXPECT_EQ(fiber_a.state, Fiber::STATE_IDLE);
    EXPECT_EQ(fiber_b.state, Fiber::STATE_IDLE);
    EXPECT_EQ(F().finalize(&fiber_a), 0);
    EXPECT_EQ(F().finalize(&fiber_b), 0);
}

// Two fibers pass a counter back and forth; values held across the switches must survive.
Fiber ping, pong;

void PingPong(uint64_t init, uint64_t arg) {
    Fiber* other = init == 0 ? &pong : &ping;
    uint64_t value = arg;
    const uint64_t mine = init * 1000003 + 17; // kept in a register across the switches
    for (;;) {
        if (value >= 2000) {
            F().return_to_thread(value, nullptr);
        }
        uint64_t next = 0;
        EXPECT_EQ(F().switch_to(other, value + 1, &next), 0);
        EXPECT_EQ(mine, init * 1000003 + 17);
        EXPECT_EQ(next, value + 2);
        value = next;
    }
}

TEST(Fiber, ManySwitches) {
    const Context c1, c2;
    ASSERT_EQ(F().init(&ping, "ping", PingPong, 0, c1.memory, c1.size, nullptr, kSdk), 0);
    ASSERT_EQ(F().init(&pong, "pong", PingPong, 1, c2.memory, c2.size, nullptr, kSdk), 0);
    uint64_t returned = 0;
    ASSERT_EQ(F().run(&ping, 0, &returned), 0);
    EXPECT_EQ(returned, 2000u);
}

// Resumed on another host thread, a fiber goes on there and returns to that thread.
void Wanderer(uint64_t init, uint64_t) {
    auto* log = reinterpret_cast<Log*>(init);
    log->thread = syscall(SYS_gettid);
    std::atomic<int>& hold = *log->hold;
    hold = 1;
    while (hold == 1) {
        std::this_thread::yield();
    }
    uint64_t on_run = 0;
    F().return_to_thread(1, &on_run);
    log->resumed = on_run;
    // Not pthread_self: it is declared const, so the compiler may reuse its value from before the
    // switch.
    log->first = syscall(SYS_gettid) == log->thread ? 0 : 1;
    Fiber* self = nullptr;
    EXPECT_EQ(F().get_self(&self), 0);
    log->self = self;
    F().return_to_thread(2, nullptr);
}

TEST(Fiber, ResumesOnAnotherThread) {
    const Context ctx;
    Fiber fiber;
    Log log;
    std::atomic<int> hold{0};
    log.hold = &hold;
    ASSERT_EQ(F().init(&fiber, "wanderer", Wanderer, reinterpret_cast<uint64_t>(&log), ctx.memory, ctx.size, nullptr,
                       kSdk),
              0);
    std::atomic<uint64_t> first{0};
    uint64_t second = 0;
    // The first thread stays alive meanwhile, so that the second one cannot get its identity.
    std::thread one([&] {
        uint64_t returned = 0;
        EXPECT_EQ(F().run(&fiber, 0, &returned), 0);
        first = returned;
        while (hold != 3) {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(Eventually([&] { return hold.load() == 1; }));
    EXPECT_EQ(F().run(&fiber, 0, nullptr), kFiberErrorState); // running on the other thread
    EXPECT_EQ(F().finalize(&fiber), kFiberErrorState);
    hold = 2;
    ASSERT_TRUE(Eventually([&] { return first.load() == 1; }));

    std::thread two([&] { EXPECT_EQ(F().run(&fiber, 8, &second), 0); });
    two.join();
    hold = 3;
    one.join();
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(log.resumed, 8u);
    EXPECT_EQ(log.first, 1u); // went on on the second thread
    EXPECT_EQ(log.self, &fiber);
    EXPECT_EQ(F().finalize(&fiber), 0);
}

struct FpuSeen {
    uint32_t mxcsr = 0;
    uint16_t fpucw = 0;
};

void ReadFpu(uint64_t init, uint64_t) {
    auto* seen = reinterpret_cast<FpuSeen*>(init);
    asm volatile("stmxcsr %0" : "=m"(seen->mxcsr));
    asm volatile("fnstcw %0" : "=m"(seen->fpucw));
    F().return_to_thread(0, nullptr);
}

TEST(Fiber, FloatingPointStateOfAFreshFiber) {
    constexpr uint32_t kThreadMxcsr = 0x7F80; // round toward zero
    constexpr uint16_t kThreadFpucw = 0x0F7F; // round toward zero
    struct Case {
        uint32_t build_version;
        uint32_t mxcsr;
        uint16_t fpucw;
    };
    const Case cases[] = {{0x3500000, 0x9FC0, 0x37F}, {0x34FFFFF, kThreadMxcsr, kThreadFpucw}};
    for (const Case& c : cases) {
        std::thread([&] {
            uint32_t mxcsr = kThreadMxcsr;
            uint16_t fpucw = kThreadFpucw;
            asm volatile("ldmxcsr %0" ::"m"(mxcsr));
            asm volatile("fldcw %0" ::"m"(fpucw));
            Fiber fiber;
            FpuSeen seen;
            ASSERT_EQ(F().init(&fiber, "fpu", ReadFpu, reinterpret_cast<uint64_t>(&seen), nullptr, 0, nullptr,
                               c.build_version),
                      0);
            ASSERT_EQ(F().run(&fiber, 0, nullptr), 0);
            EXPECT_EQ(seen.mxcsr, c.mxcsr) << std::hex << c.build_version;
            EXPECT_EQ(seen.fpucw, c.fpucw) << std::hex << c.build_version;
            // The thread gets its own values back.
            asm volatile("stmxcsr %0" : "=m"(mxcsr));
            asm volatile("fnstcw %0" : "=m"(fpucw));
            EXPECT_EQ(mxcsr, kThreadMxcsr);
            EXPECT_EQ(fpucw, kThreadFpucw);
        }).join();
    }
}

struct StackSeen {
    bool on_fiber_stack = false;
    uint64_t low = 0, high = 0, local = 0;
};

void ReadStack(uint64_t init, uint64_t) {
    auto* seen = reinterpret_cast<StackSeen*>(init);
    volatile int local = 0;
    seen->local = reinterpret_cast<uint64_t>(&local);
    seen->on_fiber_stack = runtime_fiber_stack(&seen->low, &seen->high);
    F().return_to_thread(0, nullptr);
}

TEST(Fiber, StacksComeFromAPoolKeyedByContext) {
    const Context shared, other;
    Fiber a, b, c, bare;
    StackSeen seen_a, seen_bare;
    ASSERT_EQ(F().init(&a, "a", ReadStack, reinterpret_cast<uint64_t>(&seen_a), shared.memory, shared.size, nullptr, kSdk),
              0);
    ASSERT_EQ(F().init(&b, "b", ReadStack, 0, shared.memory, shared.size, nullptr, kSdk), 0);
    ASSERT_EQ(F().init(&c, "c", ReadStack, 0, other.memory, other.size, nullptr, kSdk), 0);
    ASSERT_NE(a.stack, nullptr);
    EXPECT_EQ(b.stack, a.stack); // the same context address: the same host stack
    EXPECT_NE(c.stack, a.stack);

    ASSERT_EQ(F().run(&a, 0, nullptr), 0);
    EXPECT_TRUE(seen_a.on_fiber_stack);
    EXPECT_EQ(seen_a.low, reinterpret_cast<uint64_t>(a.stack));
    EXPECT_EQ(seen_a.high, reinterpret_cast<uint64_t>(a.stack) + kFiberStackSize);
    EXPECT_GT(seen_a.local, seen_a.low);
    EXPECT_LT(seen_a.local, seen_a.high);

    // Without a context the fiber runs on the thread's own stack, below the caller's frame.
    ASSERT_EQ(F().init(&bare, "bare", ReadStack, reinterpret_cast<uint64_t>(&seen_bare), nullptr, 0, nullptr, kSdk), 0);
    volatile int here = 0;
    ASSERT_EQ(F().run(&bare, 0, nullptr), 0);
    EXPECT_FALSE(seen_bare.on_fiber_stack);
    EXPECT_LT(seen_bare.local, reinterpret_cast<uint64_t>(&here) - 0x2000);
    EXPECT_GT(seen_bare.local, reinterpret_cast<uint64_t>(&here) - 0x100000);
    uint64_t low = 0, high = 0;
    EXPECT_FALSE(runtime_fiber_stack(&low, &high));
}

void Quitter(uint64_t, uint64_t) {}

TEST(Fiber, AnEntryThatReturnsStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Fiber fiber;
    ASSERT_EQ(F().init(&fiber, "quitter", Quitter, 0, nullptr, 0, nullptr, kSdk), 0);
    EXPECT_EXIT(F().run(&fiber, 0, nullptr), testing::ExitedWithCode(21),
                "^STOP: fiber 'quitter' returned from its entry function \\(fibers must return to their thread with "
                "sceFiberReturnToThread\\)\n$");
}

} // namespace fiber_test
