// The bridge functions of the GPU library that the runtime calls (plain C symbols).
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

extern "C" {
// Starts the kernel service thread and registers the kernel-side libraries and the online back
// end into the symbol table; returns kqnet_register's result.
int kqgpu_register_kernel();
// Settings, window, presenter and the graphics guest libraries; 0 on success. Returns only after
// the window exists.
int kqgpu_init(const KqGpuConfig* config);
// The address registered for the NID before the first '#' of `name`, or 0; first registration wins.
uint64_t kqgpu_resolve(const char* name);
uint32_t kqgpu_symbol_count();
}

// The Vulkan self-test of "--vulkan-only": 0 on pass.
int vulkan_smoke();
