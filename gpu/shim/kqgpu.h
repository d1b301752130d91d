// The bridge between the runtime and the GPU library: plain C functions with plain records, so the
// runtime needs none of the GPU library's headers.
//
// Threads: `kqgpu_register_kernel` and `kqgpu_init` run once each, on the process main thread,
// before the game's code. `kqgpu_resolve` and `kqgpu_symbol_count` are used while imports are
// bound (main thread). `kqgpu_handle_fault` runs inside the fault signal handler of any thread.
// The overlay, window and mouse calls may come from any thread once `kqgpu_init` returned; before
// it (or with "--cpu-only") they answer as without a window.
#pragma once

#include <cstdint>

struct KqGpuConfig {
    const char* title;  // null: "Quenrow"
    const char* serial; // null: "UNKNOWN"
    const char* user_dir;
    uint32_t sdk_version;
    uint32_t psf_attributes;
    int32_t width;
    int32_t height;
};

// One row of the save-data list; each text is NUL-terminated within its field or fills it.
struct KqSaveEntry {
    char dir[32];
    char title[128];
    char subtitle[128];
    char detail[256];
    int64_t mtime;
};
static_assert(sizeof(KqSaveEntry) == 552);

struct KqMouseInput {
    float dx;
    float dy;
    uint32_t buttons;
    uint32_t wheel;
    int32_t captured;
};
static_assert(sizeof(KqMouseInput) == 20);

extern "C" {
// Starts the kernel service thread "kq:kernel_service" (replacing a running one) and registers the
// event-queue and video-playback libraries and the online back end into the symbol table; returns
// kqnet_register's result.
int kqgpu_register_kernel();
// Settings, game information, window, command processor, presenter and the graphics guest
// libraries; 0 on success. Returns only after the window exists. A second call returns 1 and
// changes nothing.
int kqgpu_init(const KqGpuConfig* config);

// The address registered for the NID before the first '#' of `name` (all of `name` when it has
// none), or 0; the first registration of a NID wins.
uint64_t kqgpu_resolve(const char* name);
uint32_t kqgpu_symbol_count();

// Offers an access violation at `address` to the GPU library's handlers in priority order; 1 at
// the first that repaired it (it may have changed `context`, a ucontext_t), else 0.
// Async-signal-safe.
int kqgpu_handle_fault(void* context, uint64_t address);
// The guest-write log's part of a fatal fault's report, on standard error (nothing unless
// KQ_WRITE_LOG is on). Inside the fault signal handler of the reporting thread.
void kqgpu_dump_guest_writes(void* context);
// Before the process ends at the guest's exit: waits (5 s at most) for frame dumps still being
// written, so that none is cut short. Any thread.
void kqgpu_finish_dumps();

// The Vulkan self-test of "--vulkan-only": without a window, a game or the rest of the GPU
// library, checks that the machine's Vulkan driver creates a device, runs a submitted command
// buffer and that the GPU's write reaches host-visible memory. Prints "PASS" and returns 0, or
// returns 1; a failing Vulkan call prints "Vulkan: <call> returned <result>" on standard error and
// ends the process with status 1. Main thread, instead of everything else.
int kqgpu_vulkan_smoke();
// Whether the machine has a Vulkan driver with a device (no window needed): 0 yes; else 1 with one
// line saying what is missing in `message` (at most `size` bytes). Main thread, before kqgpu_init.
int kqgpu_vulkan_check(char* message, unsigned long size);

// Overlay: whether it holds the input now.
int kqgpu_overlay_captures_input();
// 1 when a window exists, the "mute when unfocused" setting is on and the window lacks focus.
int kqgpu_audio_muted();

// The save-data list: 0 when count <= 0, entries is null, no window exists or the overlay cannot
// show it; else copies the rows and opens the list (1).
int kqgpu_save_list_begin(const char* heading, const KqSaveEntry* entries, int count, int focus, int can_back);
// 0 while open; 1 picked (the row through `picked` when not null), 2 cancelled (row -1).
int kqgpu_save_list_poll(int* picked);
void kqgpu_save_list_cancel();
void kqgpu_notify(const char* text);
void kqgpu_trophy(int id, const char* name, const char* grade, const void* png, uint64_t png_size);
// The photo readback, for the runtime's photo album and JPEG encoder. Arm stores the size of the
// picture to capture (each call replaces it). Download copies the GPU-written photo-mode target of
// that size into `out` (rows of `pitch` bytes, at most `height` rows) and returns 1, or returns 0
// with nothing written (no target of that size, format or pitch; no presenter; a call on the GPU
// command thread). A guest thread calling download blocks until the GPU command thread ran it, at
// most 5 s: past that it returns 0 and the late copy writes nothing.
void kqgpu_photo_arm(uint32_t width, uint32_t height);
int kqgpu_photo_download(void* out, uint32_t pitch, uint32_t height);

// The window's text entry: begin gives 0 without a window, else 1 (null initial text: empty; null
// prompt: "Text"). Poll gives 2 without a window, else 0 editing, 1 accepted, 2 cancelled, and
// copies the text into `out` (at most size - 1 bytes and a terminator) when size is not 0.
int kqgpu_text_input_begin(const char* initial, const char* prompt);
int kqgpu_text_input_poll(char* out, uint32_t size);

// The mouse motion, buttons, wheel and capture state gathered since the last call (all zero
// without a window); nothing for a null `out`.
void kqgpu_mouse_take(KqMouseInput* out);
void kqgpu_input_configure(int mouse_mode_available, uint32_t toggle_scancode, uint32_t reload_scancode);
// 1 once after the input-reload hotkey was pressed; 0 without a window.
int kqgpu_input_reload_requested();
void kqgpu_mouse_camera_configure(int direct, float sensitivity, float scale_x, float scale_y, int sync);
// The keyboard labels of the game's 20 button-prompt icons, in the prompt table's order (a null
// entry is empty); anything but 20 entries is ignored.
void kqgpu_prompts_configure(const char* const* texts, int count);
// A glyph just rasterised from one of the game's two button-icon fonts (second_game 1 for the
// second): `coverage` holds `height` rows of `width` 8-bit coverage values, `pitch` bytes apart.
// The prompt service redraws it in place in the player's chosen prompt style and answers 1, or
// leaves it and answers 0. Called by the font service under its lock, from any guest thread.
int kqgpu_hv_prompt_glyph(int second_game, uint32_t code, uint8_t* coverage, int width, int height, int pitch);
}
