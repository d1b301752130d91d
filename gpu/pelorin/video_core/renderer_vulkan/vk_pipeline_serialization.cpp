#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "video_core/cache_storage/storage.h"

namespace Vulkan {

bool IsShaderMetaStored(u64 perm_hash) {
    const Storage::DataBase& store = Storage::DataBase::Instance();
    return store.Exists(Storage::BlobType::ShaderMeta, fmt::format("{:#018x}", perm_hash));
}

void RegisterShaderBinary(std::vector<u32>&& spirv, u64 pgm_hash, u64 perm_idx) {
    Storage::DataBase::Instance().Save(Storage::BlobType::ShaderBinary, fmt::format("{:#018x}_{}", pgm_hash, perm_idx),
                                       std::move(spirv));
}

} // namespace Vulkan
