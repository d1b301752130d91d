// The process's own memory standing for guest memory, for benchmarks whose streams live on the
// host heap: every address is readable and writable as it is.
#pragma once

#include <cstring>

#include "video_core/amdgpu/guest_memory.h"

namespace AmdGpu::TestSupport {

class HostMemory final : public GuestMemory {
public:
    bool IsReadable(VAddr, u64) const override { return true; }
    bool Read(VAddr address, void* out, u64 size) const override {
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
        return true;
    }
    bool Load(VAddr address, u32 size, u64& out) const override {
        out = size == 4 ? *reinterpret_cast<const u32*>(address) : *reinterpret_cast<const u64*>(address);
        return true;
    }
    bool TryWriteBacking(VAddr address, const void* data, u64 size) override {
        std::memcpy(reinterpret_cast<void*>(address), data, size);
        return true;
    }
};

} // namespace AmdGpu::TestSupport
