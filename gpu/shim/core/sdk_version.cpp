// The game's SDK version, apart from the rest of the kernel view: it needs nothing of the runtime,
// so the guest libraries that ask for it link it without the bridge.
#include <atomic>

#include "shim/core/kernel.h"

namespace Libraries::Kernel {

namespace {
std::atomic<u32> g_sdk_version{0};
}

s32 sceKernelGetCompiledSdkVersion(s32* out) {
    if (out == nullptr) {
        return static_cast<s32>(0x80020016u);
    }
    *out = static_cast<s32>(g_sdk_version.load(std::memory_order_relaxed));
    return 0;
}

void SetCompiledSdkVersion(u32 version) {
    g_sdk_version.store(version, std::memory_order_relaxed);
}

} // namespace Libraries::Kernel
