/*
 * Turns pipeline keys, shader permutations and the shader profile into byte records for the disk
 * cache, and checks such records field by field when they are read back. Key and metadata records
 * start with a version and end with a checksum of all bytes before it; the parsers test both, then
 * read the fields in exactly the order the builders wrote them. A change to one side therefore
 * needs the same change on the other and a new record version. Parsers return an error text, or
 * nullopt on success. SPIR-V modules are stored apart from their metadata, which carries their
 * hash, and the Register functions hand finished records to the one Storage::DataBase instance.
 */
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spirv-tools/libspirv.hpp>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/serdes.h"
#include "shader_recompiler/walker_plan.h"
#include "video_core/cache_storage/storage.h"

namespace Vulkan {

namespace {

using Serialization::Archive;
using Serialization::Reader;
using Serialization::Writer;

// Stored length of each vertex input table, whatever the number of entries in use. CheckSupport
// also uses it as the exclusive upper bound of bindings and locations, so 31 is the highest
// accepted.
constexpr u32 TableEntries = 32;
// Announces that fetch shader data follows in a specialization. A 0 in its place means there is
// none, and the reader refuses other values.
constexpr u64 FetchMarker = 104;
constexpr u32 SrtRecordSize = 24;
/// The SPIR-V helper and module words a record may carry (16 MiB of words).
constexpr u64 MaxStoredWords = 4u << 20;

// Writes a full table of TableEntries followed by the count in use, so the size in the record
// doesn't depend on the count: 2 entries are stored as 2 real ones, 30 default ones and the number
// 2. The caller must pass no more than TableEntries entries, the capacity of the local table.
template <typename T>
void WriteTable(Writer& w, const VertexInputs<T>& entries) {
    std::array<T, TableEntries> table{};
    std::copy(entries.begin(), entries.end(), table.begin());
    w.WriteBytes(table.data(), sizeof(table));
    w.Write(static_cast<u64>(entries.size()));
}

// Reverse of WriteTable. The count is checked before it is used as an end position in the table,
// and `out` is left unchanged on failure.
template <typename T>
bool ReadTable(Reader& r, VertexInputs<T>& out) {
    std::array<T, TableEntries> table{};
    u64 count = 0;
    if (!r.ReadBytes(table.data(), sizeof(table)) || !r.Read(count) || count > TableEntries) {
        return false;
    }
    out.assign(table.begin(), table.begin() + count);
    return true;
}

// ReadSpecialization reads these fields back in the same order. The runtime information is changed
// in a local copy, so the caller's specialization keeps its copy shader address.
void WriteSpecialization(Writer& w, const Shader::StageSpecialization& spec) {
    w.Write(spec.start);
    Shader::RuntimeInfo runtime = spec.runtime_info;
    if (runtime.hw_stage == Shader::HwStage::Geometry) {
        // The copy shader's guest address means nothing to another process.
        runtime.hw.gs.vs_copy = {};
    }
    w.Write(runtime);
    std::string bits(Shader::StageSpecialization::MaxBindings, '0');
    for (u32 i = 0; i < Shader::StageSpecialization::MaxBindings; ++i) {
        // The highest binding comes first, as in std::bitset::to_string: binding 0 is the last
        // character and binding MaxBindings - 1 the first. The reader uses the same reversed
        // index.
        bits[Shader::StageSpecialization::MaxBindings - 1 - i] = spec.bitset.test(i) ? '1' : '0';
    }
    w.Write(bits);
    // A size of 0 stands for a stage without fetch shader data, so the marker alone tells the
    // reader whether four more fields follow.
    if (spec.fetch_shader_data.size != 0) {
        w.Write(FetchMarker);
        w.Write(spec.fetch_shader_data.size);
        w.Write(spec.fetch_shader_data.vertex_offset_sgpr);
        w.Write(spec.fetch_shader_data.instance_offset_sgpr);
        w.Write(spec.fetch_shader_data.attributes);
    } else {
        w.Write(u64{0});
    }
    w.Write(spec.vs_attribs);
    w.Write(spec.buffers);
    w.Write(spec.images);
    w.Write(spec.fmasks);
    w.Write(spec.samplers);
}

u64 RecordHash(std::span<const u8> bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

/// Appends the checksum of everything written so far.
std::vector<u8> Seal(Archive& ar) {
    // The hash is taken before it is appended, so it doesn't cover itself. The container is moved
    // out afterwards, and the archive must not be used again.
    const u64 hash = RecordHash(ar.container);
    Writer{ar}.Write(hash);
    return std::move(ar.container);
}

/// The bytes before a valid trailing checksum, or nullopt.
std::optional<std::span<const u8>> Unseal(std::span<const u8> bytes) {
    if (bytes.size() < sizeof(u64)) {
        return std::nullopt;
    }
    // For a record of 100 bytes the body is the first 92 and the checksum the last 8. The returned
    // span views the caller's bytes and is valid no longer than they are.
    const std::span<const u8> body = bytes.first(bytes.size() - sizeof(u64));
    u64 stored = 0;
    // Copied rather than read through a cast pointer, because the body can have any length and the
    // checksum may be unaligned.
    std::memcpy(&stored, bytes.data() + body.size(), sizeof(stored));
    if (stored != RecordHash(body)) {
        return std::nullopt;
    }
    return body;
}

/// The u32 a record begins with, 0 when it is shorter.
u32 LeadingVersion(std::span<const u8> bytes) {
    u32 version = 0;
    if (bytes.size() >= sizeof(version)) {
        std::memcpy(&version, bytes.data(), sizeof(version));
    }
    return version;
}

// Accepts 0, 1 and 4 to 7; the values 2 and 3 and those above 7 are refused.
bool IsSwizzle(AmdGpu::CompSwizzle s) {
    const u8 v = static_cast<u8>(s);
    return v == 0 || v == 1 || (v >= 4 && v <= 7);
}

bool IsMapping(const AmdGpu::CompMapping& m) {
    for (const AmdGpu::CompSwizzle s : m.array) {
        if (!IsSwizzle(s)) {
            return false;
        }
    }
    return true;
}

/// Whether the bytes of `record` at `offsets` (its bool fields) are 0 or 1.
template <typename T>
bool AreFlags(const T& record, std::initializer_list<size_t> offsets) {
    // Looks at the raw bytes because reading a bool that holds something other than 0 or 1 is
    // undefined behaviour. The test must therefore run before code uses the fields as bools.
    std::array<u8, sizeof(T)> raw;
    std::memcpy(raw.data(), &record, sizeof(T));
    for (const size_t at : offsets) {
        if (raw[at] > 1) {
            return false;
        }
    }
    return true;
}

// Accepts 0 and 8 to 15, so 1 to 7 and everything from 16 up are refused.
bool IsImageType(AmdGpu::ImageType type) {
    const u32 v = static_cast<u32>(type);
    return v == 0 || (v >= 8 && v <= 15);
}

// A range test, not a list of real formats: 184 and 1000054000 pass, 185 and 1001000000 don't.
// Format 0 (eUndefined) passes too, which lets unused entries through.
bool IsVkFormat(vk::Format format) {
    const u32 v = static_cast<u32>(format);
    // Core formats and the extension ranges (1000xxx000 + n).
    return v <= 184 || (v >= 1000000000u && v < 1001000000u);
}

// The two stages are checked first, because `hw_stage` then chooses which member of `hw` is
// examined, and both serve as array indices elsewhere. Stages not named in a switch below have no
// further checks.
std::optional<std::string> CheckRuntimeInfo(const Shader::RuntimeInfo& rt) {
    using Shader::HwStage;
    if (static_cast<u32>(rt.sw_stage) > static_cast<u32>(Shader::SwStage::Compute) ||
        static_cast<u32>(rt.hw_stage) >= Shader::NumHwStages) {
        return "runtime info stages out of range";
    }
    // The bool fields of the vertex and compute records (offsets inside the record).
    constexpr size_t Hw = offsetof(Shader::RuntimeInfo, hw);
    // The offsets are literals relative to `hw`. When the layout of the vertex or compute record
    // changes, they must be changed with it, or other bytes are tested in place of the flags.
    switch (rt.hw_stage) {
    case HwStage::Vertex:
        if (!AreFlags(rt, {Hw + 20, Hw + 21, Hw + 28})) {
            return "runtime info flags out of range";
        }
        break;
    case HwStage::Compute:
        if (!AreFlags(rt, {Hw + 16, Hw + 17, Hw + 18})) {
            return "runtime info flags out of range";
        }
        break;
    default:
        break;
    }
    // These are counts, so a value equal to the array's size is allowed and means that the array
    // is full.
    switch (rt.hw_stage) {
    case HwStage::Fragment:
        if (rt.hw.fs.num_inputs > Shader::HwFragmentRuntimeInfo::MaxInputs) {
            return fmt::format("runtime info with {} fragment inputs", rt.hw.fs.num_inputs);
        }
        break;
    case HwStage::Vertex:
        if (rt.hw.vs.num_outputs > std::tuple_size_v<Shader::OutputMap>) {
            return fmt::format("runtime info with {} vertex output groups", rt.hw.vs.num_outputs);
        }
        break;
    case HwStage::Geometry:
        if (rt.hw.gs.num_outputs > std::tuple_size_v<Shader::OutputMap>) {
            return fmt::format("runtime info with {} geometry output groups", rt.hw.gs.num_outputs);
        }
        break;
    default:
        break;
    }
    return std::nullopt;
}

// Reads what WriteSpecialization wrote and stops at the first error, leaving `spec` partly filled.
// Every list and enum is bounded here except the lengths of the buffer, image, fmask and sampler
// lists, which need the Info and are compared by CheckSpecializationLists.
std::optional<std::string> ReadSpecialization(Reader& r, Shader::StageSpecialization& spec) {
    if (!r.Read(spec.start) || !r.Read(spec.runtime_info)) {
        return "truncated specialization";
    }
    // Cleared on reading as well, so a pointer value found in the file doesn't reach the runtime
    // information, whatever wrote the record.
    if (spec.runtime_info.hw_stage == Shader::HwStage::Geometry) {
        spec.runtime_info.hw.gs.vs_copy = {};
    }
    if (auto error = CheckRuntimeInfo(spec.runtime_info)) {
        return error;
    }
    std::string bits;
    if (!r.Read(bits)) {
        return "truncated binding bits";
    }
    // The length must be exact before the loop below indexes the string from its end.
    if (bits.size() != Shader::StageSpecialization::MaxBindings) {
        return fmt::format("{} binding bits", bits.size());
    }
    for (u32 i = 0; i < Shader::StageSpecialization::MaxBindings; ++i) {
        const char c = bits[Shader::StageSpecialization::MaxBindings - 1 - i];
        if (c != '0' && c != '1') {
            return "binding bit not '0' or '1'";
        }
        spec.bitset.set(i, c == '1');
    }
    u64 marker = 0;
    if (!r.Read(marker)) {
        return "truncated fetch marker";
    }
    if (marker == FetchMarker) {
        Shader::Gcn::FetchShaderData& fetch = spec.fetch_shader_data;
        if (!r.Read(fetch.size) || !r.Read(fetch.vertex_offset_sgpr) || !r.Read(fetch.instance_offset_sgpr) ||
            !r.Read(fetch.attributes)) {
            return "truncated fetch data";
        }
        // The writer emits the marker just for a size other than 0, so a marker followed by size 0
        // contradicts itself and is refused.
        if (fetch.size == 0 || fetch.attributes.size() > GraphicsPipelineKey::MaxVertexBuffers) {
            return fmt::format("fetch data of size {} with {} attributes", fetch.size, fetch.attributes.size());
        }
    } else if (marker != 0) {
        return fmt::format("fetch marker {}", marker);
    }
    if (!r.Read(spec.vs_attribs) || !r.Read(spec.buffers) || !r.Read(spec.images) || !r.Read(spec.fmasks) ||
        !r.Read(spec.samplers)) {
        return "truncated resource specializations";
    }
    // There must be one specialization for each fetch attribute. With marker 0 nothing was read
    // into `fetch_shader_data`, so for a fresh `spec` the attribute count is 0 and this list has
    // to be empty too.
    if (spec.vs_attribs.size() > GraphicsPipelineKey::MaxVertexBuffers ||
        spec.vs_attribs.size() != spec.fetch_shader_data.attributes.size()) {
        return fmt::format("{} vertex attribute specializations", spec.vs_attribs.size());
    }
    for (const Shader::VsAttribSpecialization& a : spec.vs_attribs) {
        if (static_cast<u8>(a.num_class) > static_cast<u8>(Shader::NumberClass::Uint) || !IsMapping(a.dst_select)) {
            return "vertex attribute specialization out of range";
        }
    }
    for (const Shader::BufferSpecialization& b : spec.buffers) {
        if (!IsMapping(b.dst_select) || static_cast<u32>(b.num_conversion) > 7) {
            return "buffer specialization out of range";
        }
    }
    for (const Shader::ImageSpecialization& image : spec.images) {
        // The numbers given to AreFlags are byte offsets of bool fields inside ImageSpecialization
        // and must follow its layout.
        if (!IsImageType(image.type) || image.type_high != 0 || !IsMapping(image.dst_select) ||
            static_cast<u32>(image.num_conversion) > 7 || !AreFlags(image, {8, 9, 10})) {
            return "image specialization out of range";
        }
    }
    return std::nullopt;
}

// Compares lengths alone; the entries themselves were checked by ReadSpecialization. It needs the
// resource lists of `info`, so it can run no earlier than the copy of the persistent bytes into
// the Info.
std::optional<std::string> CheckSpecializationLists(const Shader::StageSpecialization& spec, const Shader::Info& info) {
    if (spec.buffers.size() != info.buffers.size() || spec.images.size() != info.images.size() ||
        spec.fmasks.size() != info.fmasks.size() || spec.samplers.size() != info.samplers.size()) {
        return "specialization lists differ from the resource lists";
    }
    return std::nullopt;
}

std::optional<std::string> CheckGraphicsKey(const GraphicsPipelineKey& key) {
    if (key.num_color_attachments > GraphicsPipelineKey::NumColorBuffers) {
        return fmt::format("{} colour attachments", key.num_color_attachments);
    }
    // Covers the whole array, including slots the pipeline doesn't use; a slot left at eUndefined
    // passes.
    for (const vk::Format format : key.vertex_buffer_formats) {
        if (!IsVkFormat(format)) {
            return "vertex buffer format out of range";
        }
    }
    if (key.raster.prim_type > static_cast<u32>(AmdGpu::PrimitiveType::Polygon) || key.raster.polygon_mode > 2 ||
        key.depth.z_format == 2) {
        return "rasterization fields out of range";
    }
    return std::nullopt;
}

// Checks the parts of a graphics record that go into pipeline creation beside the key: vertex
// input, multisampling and the helper shaders.
std::optional<std::string> CheckSupport(const GraphicsPipeline::SerializationSupport& s) {
    for (const auto& a : s.vertex_attributes) {
        if (!IsVkFormat(a.format) || a.binding >= TableEntries || a.location >= TableEntries) {
            return "vertex attribute out of range";
        }
    }
    for (const auto& b : s.vertex_bindings) {
        if (b.binding >= TableEntries || static_cast<u32>(b.inputRate) > 1) {
            return "vertex binding out of range";
        }
    }
    for (const auto& d : s.divisors) {
        if (d.binding >= TableEntries) {
            return "vertex divisor out of range";
        }
    }
    const vk::PipelineMultisampleStateCreateInfo& ms = s.multisampling;
    const u32 samples = static_cast<u32>(ms.rasterizationSamples);
    // A sample count must be a power of two up to 64: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails.
    // Zero needs its own test, since it would pass the bit test. The two pointers must be null, as
    // the builder writes them, because an address from a file has no meaning in this process.
    if (ms.sType != vk::StructureType::ePipelineMultisampleStateCreateInfo || ms.pNext != nullptr ||
        ms.pSampleMask != nullptr || samples == 0 || samples > 64 || (samples & (samples - 1)) != 0 ||
        ms.sampleShadingEnable > 1 || ms.alphaToCoverageEnable > 1 || ms.alphaToOneEnable > 1 ||
        ms.flags != vk::PipelineMultisampleStateCreateFlags{}) {
        return "multisample state out of range";
    }
    // A pipeline may lack these helpers, and an empty list says so; it is skipped here because
    // CheckStoredSpirv refuses empty input. No separate hash is stored for them, as the record's
    // checksum already covers their words.
    for (const std::vector<u32>* words : {&s.tcs, &s.tes, &s.fragment}) {
        if (words->empty()) {
            continue;
        }
        if (auto error = CheckStoredSpirv(*words, std::nullopt)) {
            return "helper shader: " + *error;
        }
    }
    return std::nullopt;
}

bool ReadWords(Reader& r, std::vector<u32>& out) {
    return r.Read(out) && out.size() <= MaxStoredWords;
}

} // namespace

// Computed once per process, so changing KQ_CUBE_SEAMLESS later has no effect. The setting counts
// as on unless the value starts with '0'; unset and empty both mean on. It enters the version,
// which ties cached shaders to the setting they were compiled under.
u32 CacheVersion() {
    static const u32 version = [] {
        const char* const value = std::getenv("KQ_CUBE_SEAMLESS");
        return CacheVersionFor(value == nullptr || value[0] != '0');
    }();
    return version;
}

std::vector<u8> MakeProfileRecord(const Shader::Profile& profile, u32 cache_version) {
    // The reader takes the version from directly behind the profile, at byte 64. A change in the
    // size of Profile stops the build here, so that the record's layout is looked at again. This
    // record has no checksum; it is compared with the expected values as a whole.
    static_assert(sizeof(Shader::Profile) == 64);
    Archive ar;
    Writer w{ar};
    w.Write(profile);
    w.Write(cache_version);
    return std::move(ar.container);
}

// The size test comes first so that both copies below stay inside `stored`. A difference in either
// the profile or the version makes the record incompatible.
bool IsProfileRecordCompatible(std::span<const u8> stored, const Shader::Profile& profile, u32 cache_version) {
    if (stored.size() != ProfileRecordSize) {
        return false;
    }
    Shader::Profile read{};
    std::memcpy(&read, stored.data(), sizeof(read));
    u32 version = 0;
    std::memcpy(&version, stored.data() + sizeof(read), sizeof(version));
    return read == profile && version == cache_version;
}

// Hashes the bytes of the words. The metadata record stores this value, and CheckStoredSpirv
// recomputes it to make sure that a module and its metadata belong together.
u64 SpirvHash(std::span<const u32> words) {
    return XXH3_64bits(words.data(), words.size_bytes());
}

std::vector<u8> BuildComputeKeyRecord(const ComputePipelineKey& key) {
    Archive ar;
    Writer w{ar};
    w.Write(KeyRecordVersion);
    w.Write(KeyKindCompute);
    w.Write(key);
    return Seal(ar);
}

// ParseKeyRecord reads these fields in the same order. The helper shaders travel in the record
// itself, unlike the main stages' modules, which are blobs of their own.
std::vector<u8> BuildGraphicsKeyRecord(const GraphicsPipelineKey& key, const GraphicsPipeline::SerializationSupport& s) {
    Archive ar;
    Writer w{ar};
    w.Write(KeyRecordVersion);
    w.Write(KeyKindGraphics);
    w.Write(key);
    WriteTable(w, s.vertex_attributes);
    WriteTable(w, s.vertex_bindings);
    WriteTable(w, s.divisors);
    // The structure is written as raw bytes, so its pointers are cleared first, in a copy that
    // leaves the pipeline's own state alone. CheckSupport refuses a record in which they aren't
    // null.
    vk::PipelineMultisampleStateCreateInfo ms = s.multisampling;
    ms.pNext = nullptr;
    ms.pSampleMask = nullptr;
    w.WriteBytes(&ms, sizeof(ms));
    w.Write(s.tcs);
    w.Write(s.tes);
    w.Write(s.fragment);
    return Seal(ar);
}

// Stores all that is needed to restore one permutation without translating the guest shader again:
// its hashes, the specialization, the persistent part of Info, the flat buffer and the walker
// plan. `info.flattened_ud_buf` must hold exactly `flattened_bufsize_dw` words, or
// ParseShaderMetaRecord refuses the result.
std::vector<u8> BuildShaderMetaRecord(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 perm_hash,
                                      u64 perm_idx, u64 spirv_hash, u32 cache_version) {
    Archive ar;
    Writer w{ar};
    w.Write(MetaRecordVersion);
    w.Write(cache_version);
    w.Write(perm_hash);
    w.Write(perm_idx);
    w.Write(spirv_hash);
    WriteSpecialization(w, spec);
    // The cast limits the write to the InfoPersistent base; members declared in Info itself aren't
    // part of these bytes, and those needed are written one by one below.
    w.Write(static_cast<const Shader::InfoPersistent&>(info));
    w.Write(info.flattened_ud_buf);
    // The SRT record: no address (it would name this process's memory), the plan's size in bytes.
    const u64 plan_bytes = info.walker_plan.size() * sizeof(Shader::WalkerStep);
    w.Write(u64{0});
    w.Write(plan_bytes);
    w.Write(info.srt_info.flattened_bufsize_dw);
    w.Write(u32{0});
    w.WriteBytes(info.walker_plan.data(), plan_bytes);
    return Seal(ar);
}

// Fills `out` as it goes, so its contents count only when nullopt is returned. `out.kind` tells
// which of the two keys was read.
std::optional<std::string> ParseKeyRecord(std::span<const u8> bytes, KeyRecord& out) {
    // A record of another version is refused before anything else of it is read.
    if (const u32 version = LeadingVersion(bytes); version != KeyRecordVersion) {
        return fmt::format("key record version {}", version);
    }
    const std::optional<std::span<const u8>> body = Unseal(bytes);
    if (!body) {
        return "checksum mismatch";
    }
    // The archive owns its bytes, so the body is copied into it. The checksum is left out, which
    // lets the test at the end demand that the last field ends exactly at the end of the archive.
    Archive ar{std::vector<u8>(body->begin(), body->end())};
    Reader r{ar};
    u32 version = 0;
    // Read again, although already checked, to move the reader past the version.
    if (!r.Read(version) || version != KeyRecordVersion) {
        return fmt::format("key record version {}", version);
    }
    if (!r.Read(out.kind) || out.kind > KeyKindCompute) {
        return fmt::format("key kind {}", out.kind);
    }
    if (out.kind == KeyKindCompute) {
        if (!r.Read(out.compute_key)) {
            return "truncated compute key";
        }
    } else {
        GraphicsPipeline::SerializationSupport& s = out.support;
        if (!r.Read(out.graphics_key)) {
            return "truncated graphics key";
        }
        if (auto error = CheckGraphicsKey(out.graphics_key)) {
            return error;
        }
        if (!ReadTable(r, s.vertex_attributes) || !ReadTable(r, s.vertex_bindings) || !ReadTable(r, s.divisors)) {
            return "vertex input tables damaged";
        }
        if (!r.ReadBytes(&s.multisampling, sizeof(s.multisampling))) {
            return "truncated multisample state";
        }
        if (!ReadWords(r, s.tcs) || !ReadWords(r, s.tes) || !ReadWords(r, s.fragment)) {
            return "helper shaders damaged";
        }
        if (auto error = CheckSupport(s)) {
            return error;
        }
    }
    // Bytes left over mean that writer and reader disagree about the layout, which a matching
    // checksum can't reveal.
    if (ar.offset != ar.container.size()) {
        return fmt::format("{} bytes after the last field", ar.container.size() - ar.offset);
    }
    return std::nullopt;
}

// `expected_hash` is the permutation hash taken from the blob's name, and `cache_version` the
// current one. On failure `out` may be partly filled and must not be used.
std::optional<std::string> ParseShaderMetaRecord(std::span<const u8> bytes, u64 expected_hash, u32 cache_version,
                                                 ShaderMetaRecord& out) {
    if (const u32 version = LeadingVersion(bytes); version != MetaRecordVersion) {
        return fmt::format("metadata record version {}", version);
    }
    const std::optional<std::span<const u8>> body = Unseal(bytes);
    if (!body) {
        return "checksum mismatch";
    }
    Archive ar{std::vector<u8>(body->begin(), body->end())};
    Reader r{ar};
    u32 version = 0;
    u32 stored_cache_version = 0;
    if (!r.Read(version) || version != MetaRecordVersion) {
        return fmt::format("metadata record version {}", version);
    }
    if (!r.Read(stored_cache_version) || stored_cache_version != cache_version) {
        return fmt::format("cache version {}", stored_cache_version);
    }
    if (!r.Read(out.perm_hash) || !r.Read(out.perm_idx) || !r.Read(out.spirv_hash)) {
        return "truncated header";
    }
    // RegisterShaderMeta names the blob by this hash, so a difference means that the record lies
    // under the wrong name.
    if (out.perm_hash != expected_hash) {
        return fmt::format("permutation hash {:#018x} differs from the file name", out.perm_hash);
    }
    if (out.perm_idx >= 4096) {
        return fmt::format("permutation index {}", out.perm_idx);
    }
    static constexpr std::array<u32, Shader::ShaderParams::NumShaderUserData> NoUserData{};
    // Info has to be constructed with some stage and parameters; these are placeholders until the
    // stored persistent bytes are copied over its base below.
    out.info = std::make_unique<Shader::Info>(Shader::HwStage::Compute, Shader::SwStage::Compute,
                                              Shader::ShaderParams{NoUserData, {}, 0});
    Shader::Info& info = *out.info;
    Shader::StageSpecialization& spec = out.spec;
    if (auto error = ReadSpecialization(r, spec)) {
        return error;
    }
    // The bytes wait in a plain buffer until CheckInfoPersistent has accepted them, so unchecked
    // values aren't placed in the typed fields of Info.
    std::vector<u8> persistent(sizeof(Shader::InfoPersistent));
    std::vector<u32> flat;
    u64 address = 0;
    u64 plan_bytes = 0;
    u32 flat_dw = 0;
    u32 reserved = 0;
    if (!r.ReadBytes(persistent.data(), persistent.size()) || !ReadWords(r, flat) || !r.Read(address) ||
        !r.Read(plan_bytes) || !r.Read(flat_dw) || !r.Read(reserved)) {
        return "truncated Info";
    }
    // The builder writes 0 in both places; anything else isn't a record of this layout.
    if (address != 0 || reserved != 0) {
        return "SRT record with an address";
    }
    if (auto error = Shader::CheckInfoPersistent(persistent, flat_dw)) {
        return "Info: " + *error;
    }
    if (flat.size() != flat_dw) {
        return fmt::format("flat buffer of {} words for {} dwords", flat.size(), flat_dw);
    }
    // The byte count comes from the file, so it is checked against the archive before a vector is
    // sized by it. It must also be a whole number of steps, or the division below would drop the
    // remainder.
    if (plan_bytes % sizeof(Shader::WalkerStep) != 0 || !ar.Fits(plan_bytes)) {
        return fmt::format("walker plan of {} bytes", plan_bytes);
    }
    std::vector<Shader::WalkerStep> plan(plan_bytes / sizeof(Shader::WalkerStep));
    r.ReadBytes(plan.data(), plan_bytes);
    if (auto error = Shader::CheckWalkerPlan(plan, flat_dw)) {
        return "walker plan: " + *error;
    }
    if (ar.offset != ar.container.size()) {
        return fmt::format("{} bytes after the last field", ar.container.size() - ar.offset);
    }
    // Replaces just the InfoPersistent base of the Info; the flat buffer, its size and the plan
    // are set separately afterwards. All checks of the raw bytes must come before this copy.
    std::memcpy(static_cast<void*>(static_cast<Shader::InfoPersistent*>(&info)), persistent.data(), persistent.size());
    info.flattened_ud_buf = std::move(flat);
    info.srt_info.flattened_bufsize_dw = flat_dw;
    info.walker_plan = std::move(plan);
    // The stages are stored twice, in the runtime information and in the persistent bytes, and
    // both copies have to agree.
    if (spec.runtime_info.hw_stage != info.hw_stage || spec.runtime_info.sw_stage != info.sw_stage) {
        return "specialization and Info name different stages";
    }
    if (auto error = CheckSpecializationLists(spec, info)) {
        return error;
    }
    // Points at the Info owned by `out.info`. Moving that unique_ptr keeps the address valid, but
    // the specialization must not be used after the Info is destroyed.
    spec.info = &info;
    return std::nullopt;
}

// The hash is compared before the validator runs, so words that belong to another module are
// reported as such. Pass nullopt when there is no hash to compare with.
std::optional<std::string> CheckStoredSpirv(std::span<const u32> words, std::optional<u64> expected_hash) {
    if (words.empty()) {
        return "no words";
    }
    if (expected_hash && SpirvHash(words) != *expected_hash) {
        return "words differ from the metadata's hash";
    }
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string message;
    // Keeps the first message with text and ignores later ones, so the error returned stays short.
    tools.SetMessageConsumer([&message](spv_message_level_t, const char*, const spv_position_t&, const char* text) {
        if (message.empty()) {
            message = text;
        }
    });
    if (!tools.Validate(words.data(), words.size())) {
        return "validator: " + message;
    }
    return std::nullopt;
}

// Tells whether a blob of that name exists, not whether it would parse. The name is 0x and 16
// digits, so 0x1234 becomes 0x0000000000001234, and it must be formatted as in RegisterShaderMeta.
bool IsShaderMetaStored(u64 perm_hash) {
    const Storage::DataBase& store = Storage::DataBase::Instance();
    return store.Exists(Storage::BlobType::ShaderMeta, fmt::format("{:#018x}", perm_hash));
}

// Takes the words over, so a caller that needs their SpirvHash for the metadata must compute it
// first. The name joins program hash and permutation index, while metadata is named by the
// permutation hash.
void RegisterShaderBinary(std::vector<u32>&& spirv, u64 pgm_hash, u64 perm_idx) {
    Storage::DataBase::Instance().Save(Storage::BlobType::ShaderBinary, fmt::format("{:#018x}_{}", pgm_hash, perm_idx),
                                       std::move(spirv));
}

// Returns before building the record when the storage isn't open, which saves the serialization
// work. The two pipeline functions below do the same.
void RegisterShaderMeta(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 perm_hash, u64 perm_idx,
                        u64 spirv_hash) {
    Storage::DataBase& store = Storage::DataBase::Instance();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::ShaderMeta, fmt::format("{:#018x}", perm_hash),
               BuildShaderMetaRecord(info, spec, perm_hash, perm_idx, spirv_hash, CacheVersion()));
}

// A compute pipeline is described by its key alone, so the support argument is unused. The prefix
// c_ keeps its name apart from graphics records, which share the blob type and use g_.
void RegisterPipelineData(const ComputePipelineKey& key, const ComputePipeline::SerializationSupport&) {
    Storage::DataBase& store = Storage::DataBase::Instance();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::PipelineKey, fmt::format("c_{:#018x}", key.value), BuildComputeKeyRecord(key));
}

// The name uses the hash given by the caller, which isn't compared with the key here; two keys
// passed with the same hash would share one name.
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 hash, const GraphicsPipeline::SerializationSupport& sdata) {
    Storage::DataBase& store = Storage::DataBase::Instance();
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::PipelineKey, fmt::format("g_{:#018x}", hash), BuildGraphicsKeyRecord(key, sdata));
}

} // namespace Vulkan
