// The pipeline cache's records in the on-disk store (Storage::DataBase): building them while the
// game runs, and reading them back for the start-up preload. Every record ends with the XXH3-64
// of the bytes before it; a reader refuses a record (naming the check) before any of it is used.
// Registration may come from any thread; the store queues its writes to its own IO thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"

namespace Vulkan {

constexpr u32 KeyRecordVersion = 7;
constexpr u32 MetaRecordVersion = 10;
constexpr u32 KeyKindGraphics = 0;
constexpr u32 KeyKindCompute = 1;
constexpr size_t ProfileRecordSize = 68;

/// 18, or 65554 while seamless cube filtering is off.
constexpr u32 CacheVersionFor(bool cube_seamless) {
    return cube_seamless ? 18u : 18u + 0x10000u;
}
/// The process's cache version: KQ_CUBE_SEAMLESS is read once (off when it begins with '0').
u32 CacheVersion();

/// The 64 profile bytes followed by the u32 cache version.
std::vector<u8> MakeProfileRecord(const Shader::Profile& profile, u32 cache_version);
/// Whether a stored profile record matches: 68 bytes, the first 63 equal, the version equal.
bool IsProfileRecordCompatible(std::span<const u8> stored, const Shader::Profile& profile, u32 cache_version);

/// XXH3-64 of SPIR-V words as the metadata record keeps it.
u64 SpirvHash(std::span<const u32> words);

std::vector<u8> BuildComputeKeyRecord(const ComputePipelineKey& key);
std::vector<u8> BuildGraphicsKeyRecord(const GraphicsPipelineKey& key, const GraphicsPipeline::SerializationSupport& sdata);
std::vector<u8> BuildShaderMetaRecord(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 perm_hash,
                                      u64 perm_idx, u64 spirv_hash, u32 cache_version);

/// A key record read back and checked.
struct KeyRecord {
    u32 kind = KeyKindGraphics;
    ComputePipelineKey compute_key{};
    GraphicsPipelineKey graphics_key{};
    GraphicsPipeline::SerializationSupport support{};
};

/// A metadata record read back and checked. `info` holds the persistent prefix, the flat buffer
/// and the SRT record; its walker is rebuilt from `walker_plan` by the caller. `spec.info` points
/// at `*info`.
struct ShaderMetaRecord {
    u64 perm_hash = 0;
    u64 perm_idx = 0;
    u64 spirv_hash = 0;
    std::unique_ptr<Shader::Info> info;
    Shader::StageSpecialization spec;
};

/// Why `bytes` is not a valid key record, or nothing (with `out` filled).
std::optional<std::string> ParseKeyRecord(std::span<const u8> bytes, KeyRecord& out);
/// Why `bytes` is not a valid metadata record of `expected_hash` for `cache_version`, or nothing.
std::optional<std::string> ParseShaderMetaRecord(std::span<const u8> bytes, u64 expected_hash, u32 cache_version,
                                                 ShaderMetaRecord& out);
/// Why SPIR-V words read from disk must not reach the driver: their hash differs from
/// `expected_hash`, or the validator (Vulkan 1.3) refuses them. Nothing when they may be used.
std::optional<std::string> CheckStoredSpirv(std::span<const u32> words, std::optional<u64> expected_hash);

/// Whether the store holds the metadata record "{:#018x}" of a permutation hash; false for every
/// hash while the store is not open.
bool IsShaderMetaStored(u64 perm_hash);

/// Queues a permutation's SPIR-V words as the record "{:#018x}_{}" (program hash, permutation
/// index); nothing while the store is not open.
void RegisterShaderBinary(std::vector<u32>&& spirv, u64 pgm_hash, u64 perm_idx);

/// Queues the metadata record "{:#018x}" of a permutation; nothing while the store is not open.
void RegisterShaderMeta(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 perm_hash, u64 perm_idx,
                        u64 spirv_hash);

/// Queues the key record "c_{:#018x}" of a compute pipeline.
void RegisterPipelineData(const ComputePipelineKey& key, const ComputePipeline::SerializationSupport& sdata);
/// Queues the key record "g_{:#018x}" (of `hash`, the XXH3-64 of the key's bytes).
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 hash, const GraphicsPipeline::SerializationSupport& sdata);

} // namespace Vulkan
