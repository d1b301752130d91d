// STAND-IN until the bridge to the GPU library lands: that unit defines these functions and this
// file is deleted. Without the GPU library nothing is registered, the GPU start fails (so the
// runtime runs only with "--cpu-only") and the Vulkan self-test is not available.
#include <cstdio>

#include "kqgpu.h"
#include "kqnet.h"

extern "C" {
int kqgpu_register_kernel() {
    return kqnet_register();
}

int kqgpu_init(const KqGpuConfig*) {
    std::fprintf(stderr, "GPU: this build has no GPU library; use --cpu-only\n");
    return 1;
}

uint64_t kqgpu_resolve(const char*) {
    return 0;
}

uint32_t kqgpu_symbol_count() {
    return 0;
}
}

int vulkan_smoke() {
    std::fprintf(stderr, "Vulkan: this build has no Vulkan self-test\n");
    return 1;
}
