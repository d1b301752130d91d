// The services with the GPU library linked: online mode's registered rows, and text entry through
// the real window on an X server of the test's own, typed with xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "gpu/shim/window/private_display.h"
#include "runtime.h"
#include "runtime_libc.h"
#include "runtime_nid.h"
#include "runtime_services.h"
#include "runtime_services_dialog.h"
#include "shim/core/symbols_resolver.h"
#include "shim/kqgpu.h"
#include "shim/kqgpu_host.h"
#include "shim/window.h"
#include "src/startup/guest_run.h"

namespace services_window_test {

// Hashes the name to its NID, which is what the dialog resolver takes, and casts the answer to F.
// Nothing checks F against the real signature, so the caller must spell it correctly. A failed
// lookup is recorded as a test failure but null is still returned.
template <typename F>
F* Dialog(const char* symbol) {
    auto* function = reinterpret_cast<F*>(runtime_dialogs_resolve(kq::Nid(symbol).data()));
    EXPECT_NE(function, nullptr) << symbol;
    return function;
}

// Registered as the online row. It stores 2 where the offline row stores 1, so the value left in
// state tells which of the two answered.
int32_t OnlineState(int32_t, int32_t* state) {
    *state = 2; // signed in
    return 0;
}

TEST(ServicesOnline, ARegisteredOnlineRowWinsAndTrophiesNeverAsk) {
    runtime_start(1);
    // The mode is set before both resets, here and in the offline half below, so that no answer
    // remembered from another mode reaches the lookups.
    setenv("KQ_ONLINE", "1", 1);
    runtime_services_reset_for_test(nullptr, nullptr);
    runtime_binder_reset_for_test();
    Core::Loader::SymbolsResolver symbols;
    symbols.AddSymbol(kq::Nid("sceNpGetState").data(), "libSceNpManager", "libSceNpManager",
                      Core::Loader::SymbolType::Function, reinterpret_cast<uint64_t>(OnlineState));
    // 0x7000 is no real function. It is only compared, never called, as is 0x7100 below.
    symbols.AddSymbol(kq::Nid("sceNpTrophyUnlockTrophy").data(), "libSceNpTrophy", "libSceNpTrophy",
                      Core::Loader::SymbolType::Function, 0x7000);
    const std::string import = std::string(kq::Nid("sceNpGetState").data()) + "#A#B";
    EXPECT_EQ(runtime_resolve(import.c_str(), false), reinterpret_cast<uint64_t>(OnlineState));
    EXPECT_NE(runtime_resolve(kq::Nid("sceNpTrophyUnlockTrophy").data(), false), 0x7000u);

    // Offline the same import is the offline row; the guest socket library still serves sockets.
    setenv("KQ_ONLINE", "0", 1);
    runtime_services_reset_for_test(nullptr, nullptr);
    runtime_binder_reset_for_test();
    symbols.AddSymbol(kq::Nid("sceNetSocket").data(), "libSceNet", "libSceNet", Core::Loader::SymbolType::Function,
                      0x7100);
    EXPECT_EQ(runtime_resolve(kq::Nid("sceNetSocket").data(), false), 0x7100u);
    int32_t state = 0;
    // state starts at 0, so reading 1 proves that the offline row ran and wrote it; 2 would mean
    // OnlineState still answered.
    reinterpret_cast<int32_t (*)(int32_t, int32_t*)>(runtime_resolve(import.c_str(), false))(1, &state);
    EXPECT_EQ(state, 1);
    unsetenv("KQ_ONLINE");
    runtime_services_reset_for_test(nullptr, nullptr);
    runtime_binder_reset_for_test();
}

// Passed to sceImeDialogInit as an untyped pointer, so the order and padding of the fields are the
// contract: max_length lies at byte 36 and buffer at byte 40. The test fills just those two and
// leaves the rest zero.
struct ImeParam {
    int32_t user;
    int32_t type;
    uint64_t languages;
    int32_t enter_label;
    int32_t input_method;
    const void* filter;
    uint32_t option;
    uint32_t max_length;
    uint16_t* buffer;
    float x, y;
    int32_t halign, valign;
    const uint16_t* placeholder;
    const uint16_t* title;
    uint8_t reserved[16];
};
// Catches a field that changes the total size, but not two fields of equal size that trade places.
static_assert(sizeof(ImeParam) == 96);

TEST(ServicesWindow, TextTypedIntoTheWindowReachesTheGamesBuffer) {
    // Kept to the end of the process: the window thread outlives the test.
    auto* display = new PrivateDisplay;
    if (!display->Start()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    unsetenv("KQ_IME_TEXT");
    runtime_services_reset_for_test(nullptr, nullptr);
    runtime_dialogs_reset_for_test();
    const std::string dir = TestDir();
    setenv("KQ_CONFIG", (dir + "/quenrow.ini").c_str(), 1);
    KqGpuConfig config{};
    config.title = "Quenrow text entry test";
    config.user_dir = dir.c_str();
    config.width = 640;
    config.height = 360;
    ASSERT_EQ(kqgpu_init(&config), 0);
    Frontend::WindowSDL* window = g_window.load();
    ASSERT_NE(window, nullptr);
    // On X11 the surface pointer carries the window's id, which xdotool takes as a decimal number.
    // The typing commands below name no window, so the keys go to whichever has the focus; --sync
    // waits until the focus has moved.
    const std::string id = std::to_string(reinterpret_cast<uintptr_t>(window->GetWindowInfo().render_surface));
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id).c_str()), 0);

    // The game's own text "ab" is already there, so typing "cd" must append to it and give 4
    // characters. The 16 units hold the 15 of max_length and a terminator.
    uint16_t buffer[16] = {'a', 'b', 0};
    ImeParam param{};
    param.max_length = 15;
    param.buffer = buffer;
    testing::internal::CaptureStdout();
    ASSERT_EQ(Dialog<int32_t(const void*, const void*)>("sceImeDialogInit")(&param, nullptr), 0);
    auto status = Dialog<int32_t()>("sceImeDialogGetStatus");
    EXPECT_EQ(status(), 1);
    ASSERT_EQ(std::system("xdotool type --delay 30 cd"), 0);
    ASSERT_EQ(std::system("xdotool key Return"), 0);
    // The keys arrive through the window asynchronously, so the status is polled until it leaves 1
    // (open). After 20 seconds the loop gives up with s still 1, and the check for 2 fails with
    // the captured output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int32_t s = 1;
    while ((s = status()) == 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(s, 2) << out;
    EXPECT_NE(out.find("Runtime: ImeDialog opened: shown on screen"), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime: ImeDialog text: 4 characters\n"), std::string::npos) << out;
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer)), u"abcd");
    // Starts at 9 so that a call which writes nothing can't pass for result 0.
    uint32_t result = 9;
    EXPECT_EQ(Dialog<int32_t(uint32_t*)>("sceImeDialogGetResult")(&result), 0);
    EXPECT_EQ(result, 0u);
}

} // namespace services_window_test
