// The GPU library's C interface as a runtime tested without it sees it: no symbols, as with
// "--cpu-only". Only what the runtime's units call is here.
#include "shim/kqgpu.h"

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
}
