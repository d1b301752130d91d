// Pipeline-cache records from a corrupt file: the check must refuse what is unsafe, and whatever
// it accepts must be usable as it will be (every descriptor read, every binding counted) without
// reading outside the flat buffer.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "shader_recompiler/info.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KQ_GPU_LOG", "critical", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Shader;
    if (size < 2) {
        return 0;
    }
    // Two bytes pick the flat buffer's size; the rest is the record, padded or cut to its size
    // so that the inner checks are reached.
    const u32 flat_dw = data[0] | (u32{data[1]} << 8);
    std::vector<u8> bytes(sizeof(InfoPersistent));
    std::memcpy(bytes.data(), data + 2, std::min(size - 2, bytes.size()));
    if (size - 2 != bytes.size() && !CheckInfoPersistent({data + 2, size - 2}, flat_dw)) {
        std::abort(); // a record of the wrong size was accepted
    }
    if (CheckInfoPersistent(bytes, flat_dw)) {
        return 0;
    }

    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 1> code{};
    Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 0}};
    std::memcpy(static_cast<void*>(static_cast<InfoPersistent*>(&info)), bytes.data(), bytes.size());
    // Exactly the checked size on the heap, so any read past it is caught.
    const auto flat = std::make_unique<u32[]>(flat_dw);
    for (u32 i = 0; i < flat_dw; ++i) {
        flat[i] = i * 0x9E3779B9u;
    }
    Info::ud_snapshots[0] = {&info, user_data.data(), 16, flat.get(), flat_dw, 0};
    Info::num_ud_snapshots = 1;
    u32 sink = 0;
    for (const auto& b : info.buffers) {
        sink ^= static_cast<u32>(b.GetSharp(info).raw0);
    }
    for (const auto& i : info.images) {
        sink ^= static_cast<u32>(i.GetSharp(info).raw1);
    }
    for (const auto& s : info.samplers) {
        sink ^= static_cast<u32>(s.GetSharp(info).raw0);
    }
    for (const auto& f : info.fmasks) {
        for (u32 i = 0; i < 8; ++i) {
            sink ^= info.FlatUserData()[f.sharp_idx + i];
        }
    }
    Backend::Bindings bindings{};
    info.AddBindings(bindings);
    if (bindings.buffer > BufferResourceList::capacity ||
        bindings.unified > BufferResourceList::capacity + ImageResourceList::capacity + SamplerResourceList::capacity) {
        std::abort();
    }
    Info::num_ud_snapshots = 0;
    return static_cast<int>(sink & 0);
}
