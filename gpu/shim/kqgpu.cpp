/*
 * Implements the C bridge between the runtime and the GPU library: most calls replace null
 * pointers and C integers with what the C++ side takes, then forward to it. kqgpu_init ties the
 * start-up together: it installs the fault hooks, loads the settings, starts the window thread,
 * blocks until that thread has published the window, and then registers the graphics libraries.
 * The pointer in g_window is the state that the later window calls share; they read it without a
 * lock and give a neutral answer while it is null.
 */
#include "shim/kqgpu.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/command_processor_lock.h"
#include "common/elf_info.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/kernel/equeue.h"
#include "runtime_gpu_services.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"
#include "shim/core/memory.h"
#include "shim/core/signal_dispatch.h"
#include "shim/core/symbols_resolver.h"
#include "shim/dellmast_overlay.h"
#include "shim/dellmast_prompts.h"
#include "shim/dellmast_settings.h"
#include "shim/dellmast_write_log.h"
#include "shim/kqgpu_host.h"
#include "shim/kqnet.h"
#include "shim/nocthra_cam.h"
#include "core/libraries/gnmdriver/driver.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "video_core/texture_cache/photo_readback.h"
#include "shim/vulkan_smoke.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "shim/window.h"

std::atomic<Frontend::WindowSDL*> g_window{nullptr};

namespace {

std::mutex g_window_mutex;
std::condition_variable g_window_cv;
bool g_window_ready = false; // guarded by g_window_mutex
// Set by the first kqgpu_init that has a configuration and not cleared afterwards, so a later call
// is refused even while the first is still running.
std::atomic<bool> g_init_started{false};

// The acquire load pairs with the release store in StartWindowThread: a thread that sees the
// pointer also sees the window built before it.
Frontend::WindowSDL* Window() {
    return g_window.load(std::memory_order_acquire);
}

// A text of a fixed-size field: up to its first NUL, or the whole field.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    // strnlen stops at N, so a field filled to its last byte is not read past its end: a 32-byte
    // field without a NUL gives a 32-character string.
    return std::string{field, strnlen(field, N)};
}

// Returns once the callback has published the window. The wait tests g_window_ready, so a callback
// that ran before the wait began is not missed.
void StartWindowThread(s32 width, s32 height, std::string title) {
    // Detached: the thread ends the process itself when the window closes.
    std::thread{[width, height, title = std::move(title)] {
        // The lambda owns its title, so the pointer stays valid while the detached thread runs,
        // whatever the caller does with its configuration.
        Frontend::RunWindowThread(width, height, title.c_str(), [](Frontend::WindowSDL& window) {
            {
                // The flag changes under the mutex, so the waiter cannot find it false and then
                // sleep through the notification.
                std::scoped_lock lock{g_window_mutex};
                g_window.store(&window, std::memory_order_release);
                g_window_ready = true;
            }
            g_window_cv.notify_all();
        });
    }}.detach();
    std::unique_lock lock{g_window_mutex};
    g_window_cv.wait(lock, [] { return g_window_ready; });
}

} // namespace

// The hooks may be in place before a fault dispatcher exists: kqgpu_handle_fault answers 0 until
// there is one.
void KqGpuInstallFaultHooks() {
    // The counter exists before the video-out driver does; it stays 0 until the first flip.
    runtime_fault_set_gpu_hooks(FaultGpuHooks{kqgpu_handle_fault, kqgpu_dump_guest_writes, &kqgpu_flips});
    // The runtime's touch asks it: a fault served under such a lock could wait for itself.
    runtime_guest_set_lock_count([]() -> uint32_t { return Common::held_command_processor_locks; });
}

namespace Core::Emulator {

void FillElfInfo(const KqGpuConfig& config) {
    Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    info.game_serial = config.serial ? config.serial : "UNKNOWN";
    info.title = config.title ? config.title : "";
    info.sdk_ver = config.sdk_version;
    info.psf_attributes.raw = config.psf_attributes;
    info.initialized = true;
}

} // namespace Core::Emulator

extern "C" {

int kqgpu_register_kernel() {
    Libraries::Kernel::StartKernelService();
    Core::Loader::SymbolsResolver symbols;
    Libraries::Kernel::RegisterEventQueue(&symbols);
    Libraries::AvPlayer::RegisterLib(&symbols);
    return kqnet_register();
}

int kqgpu_init(const KqGpuConfig* config) {
    // Tested before the started flag is set, so a call without a configuration does not use up the
    // one initialisation.
    if (config == nullptr) {
        return 1;
    }
    // exchange tests and sets in one step, so of two concurrent calls one alone goes on.
    if (g_init_started.exchange(true)) {
        LOG_ERROR(Core, "The GPU library is already initialized");
        return 1;
    }
    // Before anything asks for a folder of the GPU library: its table is built at the first use.
    if (config->user_dir != nullptr && std::getenv("KQ_GPU_USER_DIR") == nullptr) {
        // A KQ_GPU_USER_DIR already in the environment wins over the configured folder, even when
        // it is set to an empty text.
        setenv("KQ_GPU_USER_DIR", config->user_dir, 1);
    }
    KqGpuInstallFaultHooks();
    KqSettings::Load();
    Libraries::Kernel::SetCompiledSdkVersion(config->sdk_version);
    Core::Emulator::FillElfInfo(*config);
    // A null title differs by use: the window shows "Quenrow", while the game record filled above
    // keeps an empty title.
    StartWindowThread(config->width, config->height, config->title ? config->title : "Quenrow");

    Core::InstallGpuGuestMemory();
    Core::Loader::SymbolsResolver symbols;
    Libraries::GnmDriver::RegisterLib(&symbols);
    Libraries::VideoOut::RegisterLib(&symbols);
    return 0;
}

uint64_t kqgpu_resolve(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    // Import names are "NID#library#module"; the table is keyed by the NID alone.
    const char* hash = std::strchr(name, '#');
    // For "abc#lib#mod" the '#' is at index 3, so the key is "abc". The view points into `name`
    // and copies nothing.
    const std::string_view nid{name, hash ? static_cast<size_t>(hash - name) : std::strlen(name)};
    return Core::Loader::SymbolsResolver{}.Lookup(nid);
}

uint32_t kqgpu_symbol_count() {
    return Core::Loader::SymbolsResolver{}.Size();
}

int kqgpu_handle_fault(void* context, uint64_t address) {
    const Core::SignalDispatch* dispatch = Core::SignalDispatch::Peek();
    // Without a dispatcher the fault counts as not repaired, and the runtime gets 0.
    return dispatch && dispatch->DispatchAccessViolation(context, reinterpret_cast<void*>(address)) ? 1 : 0;
}

void kqgpu_dump_guest_writes(void* context) {
    KqWriteLog::DumpForFault(context);
}

void kqgpu_finish_dumps() {
    // The limit is in milliseconds. Running out of time is reported and the exit goes on.
    if (!Vulkan::FinishDumps(5000)) {
        std::printf("Dump: frame dumps still unwritten at exit\n");
    }
}

int kqgpu_vulkan_smoke() {
    return vulkan_smoke();
}

int kqgpu_vulkan_check(char* message, unsigned long size) {
    return vulkan_device_problem(message, size);
}

int kqgpu_overlay_captures_input() {
    return KqOverlay::CapturesInput() ? 1 : 0;
}

int kqgpu_audio_muted() {
    const Frontend::WindowSDL* window = Window();
    // The chain stops at a null window before IsFocused is called, so sound counts as not muted
    // until a window exists.
    return window && KqSettings::Get().mute_unfocused.load() && !window->IsFocused() ? 1 : 0;
}

int kqgpu_save_list_begin(const char* heading, const KqSaveEntry* entries, int count, int focus, int can_back) {
    // The count is tested before the cast below, which would turn a negative number into a huge
    // size.
    if (count <= 0 || entries == nullptr || Window() == nullptr) {
        return 0;
    }
    std::vector<KqOverlay::SaveEntry> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const KqSaveEntry& e = entries[i];
        rows.push_back({FieldText(e.dir), FieldText(e.title), FieldText(e.subtitle), FieldText(e.detail), e.mtime});
    }
    return KqOverlay::BeginSaveList(heading ? heading : "", std::move(rows), focus, can_back != 0) ? 1 : 0;
}

int kqgpu_save_list_poll(int* picked) {
    return KqOverlay::PollSaveList(picked);
}

void kqgpu_save_list_cancel() {
    KqOverlay::CancelSaveList();
}

void kqgpu_notify(const char* text) {
    KqOverlay::Notify(text ? text : "");
}

void kqgpu_trophy(int id, const char* name, const char* grade, const void* png, uint64_t png_size) {
    // A null picture forces the size to 0, so no length goes with missing bytes.
    KqOverlay::Trophy(id, name ? name : "", grade ? grade : "", png, png ? png_size : 0);
}

void kqgpu_photo_arm(uint32_t width, uint32_t height) {
    VideoCore::PhotoReadback::Arm(width, height);
}

int kqgpu_photo_download(void* out, uint32_t pitch, uint32_t height) {
    return VideoCore::PhotoReadback::Download(out, pitch, height) ? 1 : 0;
}

int kqgpu_text_input_begin(const char* initial, const char* prompt) {
    Frontend::WindowSDL* window = Window();
    if (window == nullptr) {
        return 0;
    }
    window->BeginTextInput(initial ? initial : "", prompt ? prompt : "Text");
    return 1;
}

int kqgpu_text_input_poll(char* out, uint32_t size) {
    Frontend::WindowSDL* window = Window();
    if (window == nullptr) {
        return 2;
    }
    std::string text;
    // Polled even when `out` is null or `size` is 0, so a caller can ask for the state alone.
    const int state = window->PollTextInput(text);
    if (out != nullptr && size != 0) {
        // With a size of 8 and a 10-byte text, n is 7 and out[7] takes the terminator. The test
        // for a size of 0 keeps size - 1 from wrapping to 4294967295.
        const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return state;
}

void kqgpu_mouse_take(KqMouseInput* out) {
    if (out == nullptr) {
        return;
    }
    *out = {};
    if (Frontend::WindowSDL* window = Window()) {
        Frontend::MouseInput mouse;
        // Taking the input also starts a new gathering period, so two callers would split the
        // motion between them.
        window->TakeMouseInput(mouse);
        *out = {mouse.dx, mouse.dy, mouse.buttons, mouse.wheel, mouse.captured ? 1 : 0};
    }
}

void kqgpu_input_configure(int mouse_mode_available, uint32_t toggle_scancode, uint32_t reload_scancode) {
    // Without a window the values are dropped, not kept for later, so this has an effect only
    // after kqgpu_init has published one.
    if (Frontend::WindowSDL* window = Window()) {
        window->ConfigureInput(mouse_mode_available != 0, toggle_scancode, reload_scancode);
    }
}

int kqgpu_input_reload_requested() {
    Frontend::WindowSDL* window = Window();
    return window ? window->TakeInputReloadRequested() : 0;
}

void kqgpu_mouse_camera_configure(int direct, float sensitivity, float scale_x, float scale_y, int sync) {
    // Needs no window: the camera object is built at its first use and stores these values.
    // Patching the game's code is left to NocthraCam::SetEnabled.
    Core::NocthraCam::Instance().Configure(direct != 0, sensitivity, scale_x, scale_y, sync != 0);
}

void kqgpu_prompts_configure(const char* const* texts, int count) {
    KqPrompts::Configure(texts, count);
}

int kqgpu_hv_prompt_glyph(int second_game, uint32_t code, uint8_t* coverage, int width, int height, int pitch) {
    return KqPrompts::PromptGlyph(second_game != 0, code, coverage, width, height, pitch);
}

} // extern "C"
