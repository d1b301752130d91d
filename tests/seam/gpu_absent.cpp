// The GPU library's C interface as a runtime tested without it sees it: no symbols, as with
// "--cpu-only". Only what the runtime's units call is here.
#include "shim/common/printable_text.h"
#include "shim/kqgpu.h"
#include "shim/kqnet.h"

extern "C" {
uint64_t kqgpu_resolve(const char*) {
    return 0;
}
uint32_t kqgpu_symbol_count() {
    return 0;
}
int kqgpu_audio_muted() {
    return 0;
}
int kqgpu_overlay_captures_input() {
    return 0;
}
void kqgpu_mouse_take(KqMouseInput* out) {
    if (out != nullptr) {
        *out = {};
    }
}
void kqgpu_input_configure(int, uint32_t, uint32_t) {}
int kqgpu_input_reload_requested() {
    return 0;
}
void kqgpu_mouse_camera_configure(int, float, float, float, int) {}
void kqgpu_prompts_configure(const char* const*, int) {}
// Weak, so a test of the font service can watch the hand-off with its own.
__attribute__((weak)) int kqgpu_hv_prompt_glyph(int, uint32_t, uint8_t*, int, int, int) {
    return 0;
}
int kqgpu_save_list_begin(const char*, const KqSaveEntry*, int, int, int) {
    return 0;
}
int kqgpu_save_list_poll(int* picked) {
    if (picked != nullptr) {
        *picked = -1;
    }
    return 2;
}
void kqgpu_save_list_cancel() {}
void kqgpu_finish_dumps() {}
void kqgpu_notify(const char*) {}
void kqgpu_trophy(int, const char*, const char*, const void*, uint64_t) {}
int kqgpu_text_input_begin(const char*, const char*) {
    return 0;
}
int kqgpu_text_input_poll(char* out, uint32_t size) {
    if (out != nullptr && size != 0) {
        out[0] = '\0';
    }
    return 2;
}
void kqgpu_photo_arm(uint32_t, uint32_t) {}
int kqgpu_photo_download(void*, uint32_t, uint32_t) {
    return 0;
}
}

extern "C" {
// Pure, and the one filter of the GPU library's own entry point. Weak: a test that links the
// online layer (kq_kqnet) without the rest of the GPU library has the real one.
__attribute__((weak)) void kqnet_printable_text(const char* text, char* out, size_t size) {
    Common::CopyPrintableText(text, out, size);
}
}
