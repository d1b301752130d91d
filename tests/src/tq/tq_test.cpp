// The extra exports as the last resolver hands them out: the game's POSIX semaphores and
// reader-writer locks under real threads, refusing objects that name no live one, the kernel's
// detach, the module handles, the error dialog, the stub families and the trace line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "runtime.h"
#include "runtime_errno.h"
#include "runtime_font.h"
#include "runtime_nid.h"
#include "runtime_thread.h"
#include "runtime_tq.h"
#include "shim/kqgpu.h"
#include "src/ktime/bound.h"
#include "src/sync/sync_util.h"

namespace tq_test {

// The handler this resolver gives the game's import of `symbol`.
template <typename F>
F Tq(const char* symbol) {
    // Starts the runtime: host implementations on.
    static const auto started = Bound<int32_t (*)(uint64_t)>("scePthreadDetach");
    (void)started;
    // The resolver looks names up by their hash with two `#` parts behind it, so the plain symbol
    // is hashed first. The binder takes the same spelling in the resolver test at the end.
    const std::string name = std::string(kq::Nid(symbol).data()) + "#A#A";
    const uint64_t address = runtime_tq_resolve(name.c_str());
    // An ASSERT cannot be used in a function that returns a value. After a miss the caller gets a
    // null pointer, and the symbol printed here tells which export it was.
    EXPECT_NE(address, 0u) << symbol;
    return reinterpret_cast<F>(address);
}

using SemFn = int (*)(uint64_t*);
using LockFn = int32_t (*)(uint64_t*);

// Each member looks its export up when a test constructs the table, so a missing one is reported
// by symbol before the first call. These functions answer the POSIX way, with -1 and the reason in
// runtime_errno().
struct Sem {
    int (*init)(uint64_t*, int, uint32_t) = Tq<int (*)(uint64_t*, int, uint32_t)>("sem_init");
    SemFn destroy = Tq<SemFn>("sem_destroy");
    SemFn wait = Tq<SemFn>("sem_wait");
    SemFn trywait = Tq<SemFn>("sem_trywait");
    SemFn post = Tq<SemFn>("sem_post");
    int (*getvalue)(uint64_t*, int32_t*) = Tq<int (*)(uint64_t*, int32_t*)>("sem_getvalue");
};

// Unlike the semaphore calls these return the error number itself: 1 when nobody holds the lock,
// 16 when it is busy, 22 when the word names no live lock. Errno plays no part.
struct Rw {
    int32_t (*init)(uint64_t*, const void*) = Tq<int32_t (*)(uint64_t*, const void*)>("pthread_rwlock_init");
    LockFn destroy = Tq<LockFn>("pthread_rwlock_destroy");
    LockFn rdlock = Tq<LockFn>("pthread_rwlock_rdlock");
    LockFn wrlock = Tq<LockFn>("pthread_rwlock_wrlock");
    LockFn tryrdlock = Tq<LockFn>("pthread_rwlock_tryrdlock");
    LockFn trywrlock = Tq<LockFn>("pthread_rwlock_trywrlock");
    LockFn unlock = Tq<LockFn>("pthread_rwlock_unlock");
};

// The result of `op` on a thread of its own, which holds no lock.
int32_t OnFreshThread(const std::function<int32_t()>& op) {
    // The join comes before the return, so the captured references outlive the thread and its
    // write to `result` is visible here. The tests expect no -1, so the start value cannot pass
    // for an answer.
    int32_t result = -1;
    std::thread([&] { result = op(); }).join();
    return result;
}

// True once a writer is queued on `lock`: a fresh reader is then refused.
bool WriterQueued(const Rw& rw, uint64_t* lock) {
    // A blocked writer gives no sign of its own, so the lock is probed until the answer changes.
    // With the lock held for reading, a fresh reader gets 0 before the writer queues and 16
    // afterwards. The probe needs a new thread because one that already holds a read lock is let
    // past the writer.
    return Eventually([&] {
        return OnFreshThread([&] {
                   const int32_t got = rw.tryrdlock(lock);
                   // A probe that was granted has to be released by the same thread before it
                   // ends, or its read lock would keep the writer out for good.
                   if (got == 0) {
                       rw.unlock(lock);
                   }
                   return got;
               }) == 16;
    });
}

// If a thread with a read lock had to wait behind the queued writer for a second one, the writer
// would wait for that thread's first lock and neither could go on.
TEST(TqRwlock, AReaderHoldingALockPassesAQueuedWriterWhileAFreshReaderWaits) {
    const Rw rw;
    uint64_t lock = 0; // the static initialiser: created on first use
    ASSERT_EQ(rw.rdlock(&lock), 0);
    EXPECT_NE(lock, 0u);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_EQ(rw.wrlock(&lock), 0);
        // Set while the write lock is still held, so a reader admitted after this writer must find
        // it true.
        written = true;
        EXPECT_EQ(rw.unlock(&lock), 0);
    });
    ASSERT_TRUE(WriterQueued(rw, &lock));

    // This thread holds a read lock: granted at once although the writer waits.
    EXPECT_EQ(rw.tryrdlock(&lock), 0);
    EXPECT_EQ(rw.rdlock(&lock), 0);

    std::atomic<bool> fresh_read{false};
    std::thread fresh([&] {
        EXPECT_EQ(rw.rdlock(&lock), 0);
        fresh_read = true;
        EXPECT_TRUE(written.load()); // the queued writer went first
        EXPECT_EQ(rw.unlock(&lock), 0);
    });
    // The pause gives a wrong grant time to show. A slow start of the thread cannot fail the two
    // checks, since neither flag may be set while this thread still holds its read locks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fresh_read.load());
    EXPECT_FALSE(written.load());

    // Three unlocks match the three grants to this thread: the first rdlock, the tryrdlock and the
    // second rdlock. Only the last lets the writer in, and the writer's own unlock then admits the
    // fresh reader; with one fewer, both joins would hang.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rw.unlock(&lock), 0);
    }
    writer.join();
    fresh.join();
    EXPECT_TRUE(fresh_read.load());
    EXPECT_EQ(rw.destroy(&lock), 0);
}

TEST(TqRwlock, BusyAndUnheldAnswers) {
    const Rw rw;
    // Storage passed to init may hold anything. All ones shows that init replaces the old word
    // instead of taking it for a lock.
    uint64_t lock = 0xFFFF'FFFF'FFFF'FFFFull;
    ASSERT_EQ(rw.init(&lock, nullptr), 0);
    EXPECT_EQ(rw.unlock(&lock), 1); // nobody holds it

    ASSERT_EQ(rw.rdlock(&lock), 0);
    // The tries run on other threads so that they meet a lock held by somebody else. A reader
    // shuts out a writer, and a writer shuts out both kinds.
    EXPECT_EQ(OnFreshThread([&] { return rw.trywrlock(&lock); }), 16);
    EXPECT_EQ(rw.unlock(&lock), 0);

    ASSERT_EQ(rw.wrlock(&lock), 0);
    EXPECT_EQ(OnFreshThread([&] { return rw.tryrdlock(&lock); }), 16);
    EXPECT_EQ(OnFreshThread([&] { return rw.trywrlock(&lock); }), 16);
    EXPECT_EQ(rw.unlock(&lock), 0);
    // The refused tries above must leave nothing behind: once the writer has unlocked, the lock
    // can be taken for writing again at once.
    EXPECT_EQ(rw.trywrlock(&lock), 0);
    EXPECT_EQ(rw.unlock(&lock), 0);
    EXPECT_EQ(rw.destroy(&lock), 0);
}

TEST(TqRwlock, DestroyedForeignAndNullLocksAreRefusedNeverUsed) {
    const Rw rw;
    // Words that never named a lock: a host pointer, a small number, misaligned storage.
    uint64_t pointer = reinterpret_cast<uint64_t>(&pointer);
    uint64_t small = 7;
    // The word at offset 4 is zero, which in aligned storage would be the static initialiser and
    // create a lock on first use. The refusal therefore comes from the address, not from the
    // contents.
    alignas(8) uint8_t storage[16] = {};
    auto* misaligned = reinterpret_cast<uint64_t*>(storage + 4);
    for (uint64_t* foreign : {&pointer, &small, misaligned, static_cast<uint64_t*>(nullptr)}) {
        // Unlock is in the list too and answers 22, not the 1 of an unheld lock: whether the word
        // names a lock is settled before who holds it.
        for (LockFn op : {rw.rdlock, rw.wrlock, rw.tryrdlock, rw.trywrlock, rw.unlock}) {
            EXPECT_EQ(op(foreign), 22);
        }
    }
    EXPECT_EQ(rw.init(nullptr, nullptr), 22);

    // A destroyed lock stays refused, also for the thread that held it.
    uint64_t lock = 0;
    ASSERT_EQ(rw.rdlock(&lock), 0);
    // Destroy can change only the word it is given a pointer to. The copy keeps the old value, so
    // its refusal shows that a stale word is checked against the live locks.
    uint64_t copy = lock;
    // Destroying succeeds although this thread still holds its read lock; the unlock that follows
    // then finds no lock to release.
    EXPECT_EQ(rw.destroy(&lock), 0);
    EXPECT_EQ(rw.unlock(&lock), 22);
    EXPECT_EQ(rw.rdlock(&copy), 22);
    EXPECT_EQ(rw.unlock(&lock), 22);

    // A writer waiting when the lock is destroyed is woken and refused.
    uint64_t held = 0;
    ASSERT_EQ(rw.wrlock(&held), 0);
    std::atomic<int32_t> waiter_result{-1};
    std::thread waiter([&] { waiter_result = rw.wrlock(&held); });
    ASSERT_TRUE(WriterQueued(rw, &held));
    // The lock is destroyed while this thread holds it for writing, so the waiter cannot have been
    // granted it. A waiter left asleep would hang the join below.
    EXPECT_EQ(rw.destroy(&held), 0);
    waiter.join();
    EXPECT_EQ(waiter_result.load(), 22);
}

TEST(TqSemaphore, CountsAcrossThreadsAndTryWaitOnZeroSetsEagain) {
    const Sem sem;
    uint64_t s = 0;
    ASSERT_EQ(sem.init(&s, 0, 0), 0);
    *runtime_errno() = 0;
    EXPECT_EQ(sem.trywait(&s), -1);
    EXPECT_EQ(*runtime_errno(), 35); // the guest's EAGAIN, not the host's 11

    std::atomic<int> taken{0};
    // Three waits meet three posts, in whatever order the threads run: a post that finds nobody
    // waiting stays in the count. The count is back at 0 afterwards, which is why one more post
    // reads as exactly 1.
    std::thread waiter([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(sem.wait(&s), 0);
            ++taken;
        }
    });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sem.post(&s), 0);
    }
    waiter.join();
    EXPECT_EQ(taken.load(), 3);

    int32_t value = -1;
    EXPECT_EQ(sem.post(&s), 0);
    EXPECT_EQ(sem.getvalue(&s, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(sem.trywait(&s), 0);
    // The semaphore is still live at this point, so the failure comes from the missing output
    // pointer alone.
    EXPECT_EQ(sem.getvalue(&s, nullptr), -1);
    EXPECT_EQ(sem.destroy(&s), 0);
    EXPECT_EQ(s, 0u);
}

// Destroy has cleared `s` to 0, while `stale` keeps the value it had when live; both must be
// refused. A zero word is no static initialiser here, unlike with the reader-writer locks: a
// semaphore exists only after sem_init.
TEST(TqSemaphore, DestroyedAndForeignSemaphoresFailWithEinval) {
    const Sem sem;
    uint64_t s = 0;
    ASSERT_EQ(sem.init(&s, 0, 2), 0);
    uint64_t stale = s;
    EXPECT_EQ(sem.destroy(&s), 0);
    uint64_t pointer = reinterpret_cast<uint64_t>(&pointer);
    for (uint64_t* gone : {&s, &stale, &pointer, static_cast<uint64_t*>(nullptr)}) {
        // Errno is zeroed before every call, so each operation has to set 22 itself and cannot
        // pass on the value of the one before. Destroy is among them: a second destroy fails as
        // well.
        for (SemFn op : {sem.wait, sem.trywait, sem.post, sem.destroy}) {
            *runtime_errno() = 0;
            EXPECT_EQ(op(gone), -1);
            EXPECT_EQ(*runtime_errno(), 22);
        }
    }
    EXPECT_EQ(sem.init(nullptr, 0, 1), -1);

    // A waiter blocked when the semaphore is destroyed is woken and fails.
    ASSERT_EQ(sem.init(&s, 0, 0), 0);
    // The flag tells only that the thread is about to call sem_wait; the pause after it gives the
    // thread time to block there.
    std::atomic<bool> started{false};
    std::atomic<int> result{0}, error{0};
    std::thread waiter([&] {
        started = true;
        result = sem.wait(&s);
        error = *runtime_errno();
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sem.destroy(&s), 0);
    waiter.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), 22);
}

// Keeps the new thread alive until the test opens its gate, so that a second detach meets a thread
// already detached and not one that has ended.
void* WaitForGate(void* gate) {
    while (!static_cast<std::atomic<bool>*>(gate)->load()) {
        std::this_thread::yield();
    }
    return nullptr;
}

TEST(TqThreads, DetachIsTheKernelsAndAnswersItsErrno) {
    using Create = int32_t (*)(GuestThread**, void*, GuestEntry, void*, const char*);
    const auto create = Bound<Create>("scePthreadCreate");
    const auto detach = Tq<int32_t (*)(GuestThread*)>("pthread_detach");
    // Nobody joins a detached thread, so it may still read its gate after the test has returned.
    // Static storage keeps the gate valid for that long.
    static std::atomic<bool> gates[2]; // read by the threads until they end
    // Without host implementations (capability bit 0 clear) the binder serves no import, and the
    // detach, which asked it for the kernel's export, answered 0 without detaching anything.
    for (const uint64_t capabilities : {uint64_t{0}, uint64_t{1}}) {
        // The thread is made with host implementations on, and only then are the capabilities
        // under test applied, so that they bear on the detach alone. The value 0 or 1 also picks
        // the gate.
        runtime_start(1);
        GuestThread* thread = nullptr;
        ASSERT_EQ(create(&thread, nullptr, WaitForGate, &gates[capabilities], "tq detach"), 0);
        runtime_start(capabilities);
        EXPECT_EQ(detach(thread), 0) << capabilities;
        EXPECT_EQ(detach(thread), 22) << capabilities; // the kernel's EINVAL, as an errno number
        // A zeroed object that scePthreadCreate did not make: an unknown thread gets 3, while a
        // known one already detached gets 22.
        GuestThread unknown{};
        EXPECT_EQ(detach(&unknown), 3) << capabilities; // ESRCH
        gates[capabilities] = true;
    }
    // Tq starts the runtime only once per process, so the capabilities are put back here for the
    // tests that follow.
    runtime_start(1);
}

// The hash starts at 64 and takes h * 31 + character for each letter after the last slash; 256 is
// added at the end. An empty or null name leaves the start value, 256 + 64 = 320.
TEST(TqKernel, ModuleHandlesHashTheFileNameIntoTheirRange) {
    EXPECT_EQ(runtime_tq_module_handle(""), 320);
    EXPECT_EQ(runtime_tq_module_handle(nullptr), 320);
    // The folder does not count, so a module gets the same handle by its full path and by its bare
    // name.
    EXPECT_EQ(runtime_tq_module_handle("/app0/sce_module/libc.prx"), runtime_tq_module_handle("libc.prx"));
    // h = 64 * 31 + 'a' = 2081.
    EXPECT_EQ(runtime_tq_module_handle("/x/a"), 256 + 2081);
    std::set<int32_t> seen;
    for (int i = 0; i < 5000; ++i) {
        const int32_t handle = runtime_tq_module_handle(("/app0/module_" + std::to_string(i) + ".sprx").c_str());
        EXPECT_GE(handle, 256);
        EXPECT_LE(handle, 4351);
        seen.insert(handle);
    }
    // The range 256 to 4351 has 4096 handles, so 5000 names cannot all differ. Evenly random
    // handles would give about 2890 different ones; 2000 leaves room below that.
    EXPECT_GT(seen.size(), 2000u); // spread over the range

    const auto load = Tq<int32_t (*)(const char*, uint64_t, const void*, uint32_t, const void*, int32_t*)>(
        "sceKernelLoadStartModule");
    // Starts at -1 so that the 0 checked at the end shows the first call wrote it. The second call
    // passes null there, which must be accepted.
    int32_t result = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(load("/app0/sce_module/libfios2.prx", 0, nullptr, 0, nullptr, &result),
              runtime_tq_module_handle("libfios2.prx"));
    EXPECT_EQ(load(nullptr, 0, nullptr, 0, nullptr, nullptr), 320);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TQ: sceKernelLoadStartModule(/app0/sce_module/libfios2.prx): already linked\n"
              "TQ: sceKernelLoadStartModule((null)): already linked\n");
    EXPECT_EQ(result, 0);
}

TEST(TqErrorDialog, RunsThroughItsStates) {
    // The dialog's state belongs to the process, not to the test. It runs 0 (not initialised), 1
    // (initialised), 2 (open), 3 (finished), and a call in the wrong state is refused without
    // moving it.
    runtime_tq_reset_for_test();
    const auto initialize = Tq<int32_t (*)()>("sceErrorDialogInitialize");
    const auto terminate = Tq<int32_t (*)()>("sceErrorDialogTerminate");
    const auto open = Tq<int32_t (*)(const void*)>("sceErrorDialogOpen");
    const auto close = Tq<int32_t (*)()>("sceErrorDialogClose");
    const auto update = Tq<int32_t (*)()>("sceErrorDialogUpdateStatus");
    const auto status = Tq<int32_t (*)()>("sceErrorDialogGetStatus");
    const uint32_t param[4] = {16, 0x80551234u, 0, 0};

    EXPECT_EQ(static_cast<uint32_t>(terminate()), 0x80B80003u);
    // Opening before initialising gets the same code as opening a dialog that is already running,
    // so the code alone does not tell the two apart.
    EXPECT_EQ(static_cast<uint32_t>(open(param)), 0x80B80006u);
    EXPECT_EQ(initialize(), 0);
    EXPECT_EQ(static_cast<uint32_t>(initialize()), 0x80B80004u);
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(static_cast<uint32_t>(close()), 0x80B8000Bu);
    EXPECT_EQ(static_cast<uint32_t>(open(nullptr)), 0x80B8000Du);
    testing::internal::CaptureStdout();
    EXPECT_EQ(open(param), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error dialog: code 0x80551234 (closed at once)\n");
    EXPECT_EQ(status(), 2);
    EXPECT_EQ(static_cast<uint32_t>(open(param)), 0x80B80006u); // already running
    // Opening leaves the dialog at 2, and the next update finishes it. A game that polls for the
    // end sees 3 at its first poll, while sceErrorDialogGetStatus only reads the state.
    EXPECT_EQ(update(), 3);
    EXPECT_EQ(static_cast<uint32_t>(close()), 0x80B8000Bu);
    testing::internal::CaptureStdout();
    EXPECT_EQ(open(param), 0); // a finished dialog opens again
    testing::internal::GetCapturedStdout();
    // The other way from 2 to 3: close finishes an open dialog without an update in between.
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(status(), 3);
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(status(), 0);
}

TEST(TqStubs, EachFamilyAnswersItsFixedValue) {
    struct Case {
        const char* symbol;
        uint32_t expected;
    } cases[] = {
        {"sceUsbdOpen", 0x80240004u},           {"sceUsbdControlTransfer", 0x80240004u},
        {"sceUsbdInit", 0},                     {"sceRudpCreateContext", 1},
        {"sceRudpRead", 0x80770012u},           {"sceRudpWrite", 0x80770012u},
        {"sceRudpInitiate", 0x80020001u},       {"sceGameLiveStreamingGetProgramInfo", 0x80020001u},
        {"sceCompanionHttpdGetEvent", 0x80E40008u}, {"scePngEncCreate", 0x80690001u},
        {"scePngEncEncode", 0x80690001u},       {"scePngEncQueryMemorySize", 65536},
        {"sceRtcParseRFC3339", 0x80B50002u},    {"sceAudioInGetSilentState", 0},
        {"sceGameCustomDataDialogUpdateStatus", 3}, {"sceNpSnsFacebookDialogUpdateStatus", 3},
        {"sceSaveDataDialogIsReadyToDisplay", 1}, {"sceCommonDialogIsUsed", 0},
        {"sceKernelSetVirtualRangeName", 0},
    };
    // Each stub is called without arguments, so its answer cannot depend on any. The results are
    // compared as unsigned because the error codes have the top bit set and are negative as
    // int32_t.
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(Tq<int32_t (*)()>(c.symbol)()), c.expected) << c.symbol;
    }
}

TEST(TqStubs, RecordsAreFilledOnlyWhenGiven) {
    uint8_t result[8];
    // The fill pattern shows which bytes a stub writes: here byte 0 keeps it and byte 4 becomes 1.
    std::memset(result, 0xEE, sizeof(result));
    EXPECT_EQ(Tq<int32_t (*)(uint8_t*)>("sceMsgDialogGetResult")(result), 0);
    EXPECT_EQ(result[0], 0xEE);
    EXPECT_EQ(result[4], 1);
    EXPECT_EQ(Tq<int32_t (*)(uint8_t*)>("sceSaveDataDialogGetResult")(nullptr), 0);

    // The record is 128 bytes: a float ratio, then zeros up to byte 127. The four bytes past it
    // must keep their pattern.
    uint8_t area[132];
    std::memset(area, 0xEE, sizeof(area));
    EXPECT_EQ(Tq<int32_t (*)(uint8_t*)>("sceSystemServiceGetDisplaySafeAreaInfo")(area), 0);
    float ratio = 0;
    std::memcpy(&ratio, area, sizeof(ratio));
    EXPECT_EQ(ratio, 1.0f);
    EXPECT_EQ(area[4], 0);
    EXPECT_EQ(area[127], 0);
    EXPECT_EQ(area[128], 0xEE);

    // Only the first two words are filled; the 7 in the third would be lost if the stub wrote
    // further.
    uint64_t mount[3] = {0, 0, 7};
    EXPECT_EQ(Tq<int32_t (*)(const void*, uint64_t*)>("sceSaveDataGetMountInfo")(nullptr, mount), 0);
    EXPECT_EQ(mount[0], 0x100000u);
    EXPECT_EQ(mount[1], 0x100000u);
    EXPECT_EQ(mount[2], 7u);

    // The caller receives the address of a list that ends with a null entry. No device means a
    // list whose first entry is null, not a null list, so a game may walk it unchecked.
    const void* const* devices = nullptr;
    EXPECT_EQ(Tq<int32_t (*)(const void* const**)>("sceUsbdGetDeviceList")(&devices), 0);
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices[0], nullptr);

    int32_t speed = 0;
    EXPECT_EQ(Tq<int32_t (*)(int32_t, int32_t*)>("scePlayGoGetInstallSpeed")(1, &speed), 0);
    EXPECT_EQ(speed, 2);

    // The id has to be the same at every call and must not be all zeros: fewer than 16 of its 16
    // bytes may be 0.
    uint8_t first[16] = {}, second[16] = {};
    const auto ps_id = Tq<int32_t (*)(uint8_t*)>("sceKernelGetOpenPsId");
    EXPECT_EQ(ps_id(first), 0);
    EXPECT_EQ(ps_id(second), 0);
    EXPECT_EQ(std::memcmp(first, second, 16), 0);
    EXPECT_NE(std::count(first, first + 16, 0), 16);
}

// The binder traces the hits of the last two rows of its chain, the font library's and the extra
// exports', which come after the GPU library's table.
TEST(TqResolver, TracesEachHitWithItsSymbolAndTheFontsComeFirst) {
    const std::string sem_init = std::string(kq::Nid("sem_init").data()) + "#A#A";
    const std::string font = std::string(kq::Nid("sceFontOpenFontMemory").data()) + "#A#A";
    const std::string unknown = std::string(kq::Nid("sceNoSuchExport").data()) + "#A#A";
    const std::string kernel = std::string(kq::Nid("sceKernelReadTsc").data()) + "#A#A";
    const auto chain = runtime_library_chain();
    const auto row = [&](RuntimeResolver resolve) {
        return std::find_if(chain.begin(), chain.end(), [&](const RuntimeLibrary& r) { return r.resolve == resolve; });
    };
    // The first row that knows a symbol answers for it, so the order of the rows is part of the
    // behaviour: GPU library, then fonts, then the extra exports at the very end.
    EXPECT_EQ(row(runtime_font_resolve) + 1, row(runtime_tq_resolve));
    EXPECT_EQ(row(runtime_tq_resolve) + 1, chain.end());
    EXPECT_LT(row(&kqgpu_resolve), row(runtime_font_resolve));

    runtime_start(1); // host implementations on
    // The variable is changed before the binder is reset, here and below, so that the binder
    // starts afresh under the new setting.
    setenv("KQ_TQ_TRACE", "1", 1);
    runtime_binder_reset_for_test();
    testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_resolve(sem_init.c_str(), false), runtime_tq_resolve(sem_init.c_str()));
    // The font symbol is resolved twice and the expected output has its line twice: each hit is
    // traced, not each symbol once. The unknown name gives 0 and no line.
    EXPECT_EQ(runtime_resolve(font.c_str(), false), runtime_font_resolve(font.c_str()));
    EXPECT_NE(runtime_resolve(font.c_str(), false), 0u);
    EXPECT_EQ(runtime_resolve(unknown.c_str(), false), 0u);
    EXPECT_NE(runtime_resolve(kernel.c_str(), false), 0u); // another library's hit: no line
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TQ: sem_init\nTQ: sceFontOpenFontMemory\nTQ: sceFontOpenFontMemory\n");

    // The value "0" turns the trace off just as an unset variable would; resolving itself goes on
    // as before.
    setenv("KQ_TQ_TRACE", "0", 1);
    runtime_binder_reset_for_test();
    testing::internal::CaptureStdout();
    EXPECT_NE(runtime_resolve(sem_init.c_str(), false), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    unsetenv("KQ_TQ_TRACE");
    runtime_binder_reset_for_test();
}

} // namespace tq_test
