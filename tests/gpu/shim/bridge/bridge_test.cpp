// The bridge's own pieces without a window: the symbol table behind the import binder, the fault
// handler registry, the kernel service thread, the game information and the answers given before
// any window exists.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/elf_info.h"
#include "common/thread.h"
#include "runtime.h"
#include "runtime_libc.h"
#include "shim/core/kernel.h"
#include "shim/core/kernel_io_context.h"
#include "shim/core/process_memory.h"
#include "shim/core/signal_dispatch.h"
#include "shim/core/symbols_resolver.h"
#include "shim/kqgpu.h"
#include "shim/kqgpu_host.h"
#include "video_core/texture_cache/photo_readback.h"

namespace bridge_test {

using Core::Loader::SymbolsResolver;
using Core::Loader::SymbolType;

// The table is process-wide and never shrinks: each test registers NIDs of its own.
TEST(SymbolTable, LooksUpTheNidBeforeTheFirstHash) {
    SymbolsResolver symbols;
    const u32 before = kqgpu_symbol_count();
    symbols.AddSymbol("Xa0000000001", "libA", "libA", SymbolType::Function, 0x1000);
    symbols.AddSymbol("Xa000000000", "libA", "libA", SymbolType::Function, 0x2000);
    symbols.AddSymbol("Xa000000000", "libB", "libB", SymbolType::Function, 0x3000);
    symbols.AddSymbol("Xa-no-hash-name", "libB", "libB", SymbolType::Object, 0x4000);
    EXPECT_EQ(kqgpu_symbol_count(), before + 4);

    const struct {
        const char* name;
        uint64_t address;
    } cases[] = {
        {"Xa000000000#A#B", 0x2000},    // an 11-character NID with its library and module codes
        {"Xa000000000", 0x2000},        // the same NID alone; the first registration wins
        {"Xa0000000001#A#B", 0x1000},   // compared by length, not as a prefix
        {"Xa00000000#A#B", 0},          // a shorter NID is another NID
        {"Xa-no-hash-name", 0x4000},    // without '#' the whole name is the key
        {"Xa-no-hash-name#", 0x4000},
        {"#Xa000000000", 0},            // an empty NID
        {"Xb000000000#A#B", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kqgpu_resolve(c.name), c.address) << c.name;
    }
    EXPECT_EQ(kqgpu_resolve(nullptr), 0u);
}

const char* NidOf(const char* symbol) {
    for (size_t i = 0; i < all_names_count; ++i) {
        if (std::strcmp(all_names[i].symbol, symbol) == 0) {
            return all_names[i].nid;
        }
    }
    return nullptr;
}

// The binder asks the runtime's own services first; the GPU library's table answers only what
// they do not serve.
TEST(SymbolTable, AnswersAfterTheRuntimesServices) {
    runtime_start(1); // host implementations on
    const char* nid = NidOf("sceKernelReadTsc");
    ASSERT_NE(nid, nullptr);
    const std::string served = std::string(nid, 11) + "#A#B";
    const uint64_t runtime_address = runtime_resolve(served.c_str(), false);
    ASSERT_NE(runtime_address, 0u);

    SymbolsResolver symbols;
    symbols.AddSymbol(std::string(nid, 11), "libkernel", "libkernel", SymbolType::Function, 0x5000);
    symbols.AddSymbol("Xc000000000", "libGpuOnly", "libGpuOnly", SymbolType::Function, 0x6000);
    EXPECT_EQ(runtime_resolve(served.c_str(), false), runtime_address);
    EXPECT_EQ(runtime_resolve("Xc000000000#A#B", false), 0x6000u);
    EXPECT_EQ(runtime_resolve("Xc000000000#A#B", true), 0u) << "data imports never reach the table";
}

struct Calls {
    static inline std::vector<int> order;
    static inline void* context;
    static inline void* address;
};

template <int Id, bool Repairs>
bool Handler(void* context, void* address) {
    Calls::order.push_back(Id);
    Calls::context = context;
    Calls::address = address;
    return Repairs;
}

TEST(SignalDispatch, OffersFaultsInPriorityOrderUntilOneRepairs) {
    Core::SignalDispatch dispatch;
    EXPECT_TRUE(dispatch.RegisterAccessViolationHandler(Handler<2, false>, 5));
    EXPECT_TRUE(dispatch.RegisterAccessViolationHandler(Handler<1, false>, 1));
    EXPECT_FALSE(dispatch.RegisterAccessViolationHandler(Handler<9, true>, 5)) << "a taken priority is refused";
    EXPECT_TRUE(dispatch.RegisterAccessViolationHandler(Handler<0, false>, 0));

    Calls::order.clear();
    int context = 0;
    EXPECT_FALSE(dispatch.DispatchAccessViolation(&context, reinterpret_cast<void*>(0x1234)));
    EXPECT_EQ(Calls::order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(Calls::context, &context);
    EXPECT_EQ(Calls::address, reinterpret_cast<void*>(0x1234));

    EXPECT_TRUE(dispatch.RegisterAccessViolationHandler(Handler<3, true>, 2));
    Calls::order.clear();
    EXPECT_TRUE(dispatch.DispatchAccessViolation(&context, nullptr));
    EXPECT_EQ(Calls::order, (std::vector<int>{0, 1, 3})) << "the search ends at the first repair";
}

TEST(SignalDispatch, TheBridgeCallReachesTheProcessRegistry) {
    Core::SignalDispatch* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
    EXPECT_EQ(Core::SignalDispatch::Peek(), dispatch);
    EXPECT_EQ(Common::Singleton<Core::SignalDispatch>::Instance(), dispatch);
    Calls::order.clear();
    EXPECT_EQ(kqgpu_handle_fault(nullptr, 0x40), 0);
    ASSERT_TRUE(dispatch->RegisterAccessViolationHandler(Handler<7, true>, 0));
    EXPECT_EQ(kqgpu_handle_fault(nullptr, 0x40), 1);
    EXPECT_EQ(Calls::order, (std::vector<int>{7}));
    EXPECT_EQ(Calls::address, reinterpret_cast<void*>(0x40));
}

// Schedules a timer on the kernel's context as the event queues do, and tells where its handler ran.
std::future<std::string> ScheduleTimer(std::chrono::microseconds delay) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto timer = std::make_shared<boost::asio::steady_timer>(Libraries::Kernel::io_context, delay);
    timer->async_wait([done, timer](const boost::system::error_code&) {
        done->set_value(Common::GetCurrentThreadName());
    });
    Libraries::Kernel::KernelSignalRequest();
    return done->get_future();
}

class KernelService : public ::testing::Test {
protected:
    void SetUp() override {
        Libraries::Kernel::StartKernelService();
    }
    void TearDown() override {
        Libraries::Kernel::StopKernelService();
    }
};

TEST_F(KernelService, RunsTimersOnItsThread) {
    auto later = ScheduleTimer(std::chrono::milliseconds(20));
    auto now = ScheduleTimer(std::chrono::microseconds(0));
    ASSERT_EQ(now.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(now.get(), "kq:kernel_service");
    ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(later.get(), "kq:kernel_service");
}

// Timers scheduled from many threads while the service thread keeps running out of work and
// waking again: none may be left waiting for a request that already came.
TEST_F(KernelService, NoTimerWaitsForALaterRequest) {
    constexpr int kThreads = 4;
    constexpr int kTimersEach = 300;
    std::vector<std::thread> threads;
    std::atomic<int> late{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&late, t] {
            for (int i = 0; i < kTimersEach; ++i) {
                auto fired = ScheduleTimer(std::chrono::microseconds((i + t) % 3 * 50));
                if (fired.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                    ++late;
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(late.load(), 0);
}

TEST_F(KernelService, AReplacementRunsWhatTheStoppedThreadLeftPending) {
    auto pending = ScheduleTimer(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the thread now waits for the timer
    Libraries::Kernel::StartKernelService();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pending.get(), "kq:kernel_service");
}

TEST(KernelCalls, CompiledSdkVersion) {
    Libraries::Kernel::SetCompiledSdkVersion(0x05050031);
    s32 version = 0;
    EXPECT_EQ(Libraries::Kernel::sceKernelGetCompiledSdkVersion(&version), 0);
    EXPECT_EQ(version, 0x05050031);
    EXPECT_EQ(Libraries::Kernel::sceKernelGetCompiledSdkVersion(nullptr), static_cast<s32>(0x80020016u));
}

TEST(GameInformation, FilledFromTheConfiguration) {
    Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    KqGpuConfig config{};
    config.sdk_version = 0x04508001;
    config.psf_attributes = 1u << 29;
    Core::Emulator::FillElfInfo(config);
    EXPECT_TRUE(info.initialized);
    EXPECT_EQ(info.GameSerial(), "UNKNOWN");
    EXPECT_EQ(info.Title(), "");
    EXPECT_EQ(info.sdk_ver, 0x04508001u);
    EXPECT_EQ(info.GetPSFAttributes().support_hdr.Value(), 1u);

    config.serial = "CUSA00001";
    config.title = "Halvaris";
    Core::Emulator::FillElfInfo(config);
    EXPECT_EQ(info.GameSerial(), "CUSA00001");
    EXPECT_EQ(info.Title(), "Halvaris");
}

// Before kqgpu_init (and with "--cpu-only") the runtime's services get the answers of a process
// without a window, and nothing they pass is touched.
TEST(WithoutWindow, AnswersAsNoWindow) {
    ASSERT_EQ(g_window.load(), nullptr);
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(kqgpu_text_input_begin("initial", "prompt"), 0);
    EXPECT_EQ(kqgpu_text_input_poll(text, sizeof(text)), 2);
    EXPECT_EQ(text[0], 'x');

    KqMouseInput mouse{1.0f, 2.0f, 3, 4, 5};
    kqgpu_mouse_take(&mouse);
    EXPECT_EQ(mouse.dx, 0.0f);
    EXPECT_EQ(mouse.dy, 0.0f);
    EXPECT_EQ(mouse.buttons, 0u);
    EXPECT_EQ(mouse.wheel, 0u);
    EXPECT_EQ(mouse.captured, 0);
    kqgpu_mouse_take(nullptr);

    KqSaveEntry entry{};
    EXPECT_EQ(kqgpu_save_list_begin("Saves", &entry, 1, 0, 1), 0);
    EXPECT_EQ(kqgpu_audio_muted(), 0);
    EXPECT_EQ(kqgpu_input_reload_requested(), 0);
    kqgpu_input_configure(1, 10, 11);
}

// The photo bridge keeps the last armed size; without a presenter (no rasterizer attached) a
// download refuses at once and leaves the encoder's buffer alone.
TEST(PhotoReadback, KeepsTheArmedSizeAndRefusesWithoutAPresenter) {
    kqgpu_photo_arm(640, 480);
    kqgpu_photo_arm(1024, 1024);
    EXPECT_TRUE(VideoCore::PhotoReadback::IsArmed(1024, 1024));
    EXPECT_FALSE(VideoCore::PhotoReadback::IsArmed(640, 480));
    std::vector<uint8_t> out(4096 * 4, 0xEE);
    EXPECT_EQ(kqgpu_photo_download(out.data(), 4096, 4), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(4096 * 4, 0xEE));
}

TEST(ProcessMemory, ReadsTheStatusCounters) {
    const char* status = "Name:\tquenrow\nVmRSS:\t  2048 kB\nRssAnon:\t  1024 kB\nRssFile:\t 1000 kB\n"
                         "VmSwap:\t     8 kB\n";
    const KqProcessMemory::Usage usage = KqProcessMemory::Detail::Parse(status);
    EXPECT_EQ(usage.working_set, 2048u * 1024);
    EXPECT_EQ(usage.private_bytes, (1024u + 8) * 1024);
    const KqProcessMemory::Usage none = KqProcessMemory::Detail::Parse("Name:\tx\n");
    EXPECT_EQ(none.working_set, 0u);
    EXPECT_EQ(none.private_bytes, 0u);
    EXPECT_GT(KqProcessMemory::Get().working_set, 0u);
}

} // namespace bridge_test
