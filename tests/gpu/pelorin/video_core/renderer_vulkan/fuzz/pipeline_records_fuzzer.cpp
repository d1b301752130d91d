// Pipeline-cache key and metadata records from a damaged or hostile cache folder: the readers must
// never read outside the record, never stop, and whatever they accept must hold their checks.
// The first byte picks the reader (bit 0: metadata) and whether the rest is sealed with its
// checksum first (bit 1), so the checks behind the checksum are reached.
#include <cstdint>
#include <cstdlib>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "shader_recompiler/walker_plan.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KQ_GPU_LOG", "critical", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const u8 mode = data[0];
    std::vector<u8> record(data + 1, data + size);
    if (mode & 2) {
        const u64 hash = XXH3_64bits(record.data(), record.size());
        const auto* bytes = reinterpret_cast<const u8*>(&hash);
        record.insert(record.end(), bytes, bytes + sizeof(hash));
    }
    if (mode & 1) {
        u64 name = 0;
        if (record.size() >= 16) {
            std::memcpy(&name, record.data() + 8, sizeof(name));
        }
        Vulkan::ShaderMetaRecord meta;
        if (!Vulkan::ParseShaderMetaRecord(record, name, Vulkan::CacheVersion(), meta)) {
            const Shader::Info& info = *meta.info;
            if (meta.spec.info != &info || info.flattened_ud_buf.size() != info.srt_info.flattened_bufsize_dw ||
                Shader::CheckWalkerPlan(info.walker_plan, info.srt_info.flattened_bufsize_dw) ||
                meta.spec.buffers.size() != info.buffers.size() || meta.spec.images.size() != info.images.size() ||
                meta.spec.vs_attribs.size() > 32) {
                std::abort(); // an accepted record breaks a check
            }
        }
    } else {
        Vulkan::KeyRecord key;
        if (!Vulkan::ParseKeyRecord(record, key)) {
            if (key.kind > Vulkan::KeyKindCompute || key.support.vertex_attributes.size() > 32 ||
                key.graphics_key.num_color_attachments > 8) {
                std::abort();
            }
        }
    }
    return 0;
}
