// Resource binding: each resource instruction's descriptor becomes an entry of the Info's lists,
// and the instruction names that entry by index. Equal descriptors share one entry. The operand
// rewriting that follows lives in resource_operand_pass.cpp.
#include <array>
#include <cstdlib>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/resource_operands.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/profile.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

// Both ends belong to the range. The test compares enumerator values, so it depends on the order
// in which the opcodes are declared: an opcode inserted between two range ends becomes part of
// that range, which changes IsImageAtomic and the is_written flag set by PatchBufferSharp.
bool InRange(Opcode op, Opcode first, Opcode last) {
    return static_cast<u32>(op) >= static_cast<u32>(first) && static_cast<u32>(op) <= static_cast<u32>(last);
}

bool IsImageAtomic(Opcode op) {
    return InRange(op, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
}

/// Seamless cube emulation, on unless KQ_CUBE_SEAMLESS starts with '0'; read on first use.
bool CubeSeamlessEnabled() {
    // The function-local static runs the lambda once, so changing the variable after the first
    // call has no effect for the rest of the process.
    static const bool enabled = [] {
        const char* const value = std::getenv("KQ_CUBE_SEAMLESS");
        return value == nullptr || value[0] != '0';
    }();
    return enabled;
}

// Two fetches are equal when their words come from the same places; the descriptor contents are
// not compared. load_mask has to take part: a slot with immediate 0 and offset 0 can be the
// constant zero or a load from location 0, and its mask bit alone tells them apart.
template <typename T>
bool SameFetch(const SharpFetch<T>& a, const SharpFetch<T>& b) {
    return a.summary == b.summary && a.immediates == b.immediates && a.offsets == b.offsets &&
           a.load_mask == b.load_mask;
}

// Starts from MultiLoad and moves to SingleLoad when each dword is loaded and the locations rise
// by one. Locations 8, 9, 10, 11 give SingleLoad with load_mask 0xF; 8, 9, 12, 13 stay MultiLoad
// with the same mask. One dword without a location makes the whole fetch Invalid.
template <typename T>
SharpFetch<T> ConstructSharpFetch(const SharpReference& ref) {
    SharpFetch<T> fetch{};
    // A reference may carry fewer dwords than T has. The slots past count keep their zeros and a
    // clear load_mask bit.
    const u32 count = std::min<u32>(ref.num_dwords, SharpFetch<T>::NumDwords);
    if (count == 0) {
        fetch.summary = SharpSummary::SingleLoad;
        return fetch;
    }
    fetch.summary = SharpSummary::MultiLoad;
    bool all_loaded = true;
    for (u32 i = 0; i < count; ++i) {
        const IR::Inst* const source = ref.dwords[i].TryInst();
        if (source == nullptr) {
            // A dword without a source instruction is a constant. Its value is kept and its
            // load_mask bit stays clear; one such dword is enough to rule out SingleLoad.
            fetch.immediates[i] = static_cast<u32>(ref.dwords[i].RawPayload());
            all_loaded = false;
            continue;
        }
        fetch.offsets[i] = SharpLocationFromSource(*source);
        fetch.load_mask |= static_cast<u8>(1u << i);
        // 0xFFFF is how SharpLocationFromSource reports a read that has no location. The loop
        // still fills the remaining slots, and the check after it returns before the summary could
        // be raised again.
        if (fetch.offsets[i] == 0xFFFF) {
            fetch.summary = SharpSummary::Invalid;
        }
    }
    if (fetch.summary == SharpSummary::Invalid || !all_loaded) {
        return fetch;
    }
    for (u32 i = 1; i < count; ++i) {
        if (fetch.offsets[i] != fetch.offsets[0] + i) {
            return fetch;
        }
    }
    fetch.summary = SharpSummary::SingleLoad;
    return fetch;
}

/// The 32-bit word of a recognised V# edit; 0 without one.
u32 PostOpWord(const SharpReference& ref) {
    switch (ref.post_op) {
    case SharpFetchPostOp::BitwiseOrDw1WithImm:
        return ref.post_op_data.dw1_mask;
    case SharpFetchPostOp::ClearStrideAndBitshiftDw2WithImm:
        return ref.post_op_data.dw2_shift;
    default:
        return 0;
    }
}

// The element types this instruction needs from its buffer; Descriptors::Add ORs them over the
// instructions that share an entry. Formatted accesses ask for several types at once, because the
// buffer's format is not consulted here. Float min and max ask for U32 when the host lacks the
// float atomics.
IR::Type BufferUsedTypes(Opcode op, const Profile& profile) {
    switch (op) {
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        return IR::Type::U8 | IR::Type::U16 | IR::Type::U32 | IR::Type::F32;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        return profile.supports_buffer_fp32_atomic_min_max ? IR::Type::F32 : IR::Type::U32;
    default:
        break;
    }
    // Indexed by the log2 of the access size in bytes, so RawBufferShift must stay within 0 to 3.
    // BufferAtomicIAdd64, for example, has shift 3 and gives U64.
    constexpr std::array<IR::Type, 4> ByShift{IR::Type::U8, IR::Type::U16, IR::Type::U32, IR::Type::U64};
    return ByShift[RawBufferShift(op)];
}

// Replaces argument 0 with the index of the entry in info.buffers. PatchBufferArgs handles the
// same instruction in a later loop, when the index is already in place.
void PatchBufferSharp(IR::Inst& inst, const SharpReference& vsharp, Descriptors& descriptors,
                      const Profile& profile) {
    const Opcode op = inst.GetOpcode();
    BufferResource res{};
    res.sharp_fetch = ConstructSharpFetch<AmdGpu::Buffer>(vsharp);
    res.used_types = BufferUsedTypes(op, profile);
    res.buffer_type = BufferType::Guest;
    // Atomics count as writes too: the range starts at a store and ends at an atomic, so this
    // holds as long as the loads are declared outside it.
    res.is_written = InRange(op, Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32);
    res.is_formatted = op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
    res.post_op = vsharp.post_op;
    // Both fields receive the same word, and post_op says which of them is meant. That is why the
    // comparison in Descriptors::Add looks at post_op and the mask without naming the shift.
    res.post_op_dw1_mask = PostOpWord(vsharp);
    res.post_op_dw2_shift = PostOpWord(vsharp);
    inst.SetArg(0, IR::Value{descriptors.Add(res)});
}

/// The coordinate component that holds the level of a storage access, by view type.
u32 LevelComponent(AmdGpu::ImageType view) {
    // The level comes right after the coordinates, so its component equals their number: 1 after
    // x, 2 after x and y or x and layer, 3 after three coordinates. Multisampled views have no
    // case and end in the default.
    switch (view) {
    case AmdGpu::ImageType::Color1D:
        return 1;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color1DArray:
        return 2;
    case AmdGpu::ImageType::Color3D:
    case AmdGpu::ImageType::Cube:
    case AmdGpu::ImageType::Color2DArray:
        return 3;
    default:
        UNREACHABLE_MSG("Invalid image type {}", ImageTypeName(view));
    }
}

/// Accesses to an FMask read the identity fragment mapping: the host keeps no compressed samples.
void PatchFmaskInst(IR::Inst& inst, const SharpReference& tsharp, const AmdGpu::Image& image, bool written,
                    Descriptors& descriptors) {
    ASSERT_MSG(!written, "FMask storage instructions are not supported");
    // New instructions go in front of inst, so the replacement values are defined before the uses
    // they take over.
    IR::IREmitter ir{*inst.GetParent(), IR::Block::InstructionList::s_iterator_to(inst)};
    switch (inst.GetOpcode()) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead:
        // Four bits per sample: fragment i of sample i.
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(std::bit_cast<f32>(0x76543210u)),
                                                   ir.Imm32(std::bit_cast<f32>(0xFEDCBA98u))));
        return;
    case Opcode::ImageQueryDimensions: {
        // The descriptor stores each size minus one; the query asks for the sizes.
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(image.width.Value() + 1),
                                                   ir.Imm32(image.height.Value() + 1), ir.Imm32(1u), ir.Imm32(1u)));
        // An FMask entry is identified by the location of its first dword alone. 0xFFFF stands in
        // when that dword has no source instruction. The index returned by Add is not needed,
        // since the query has already been answered with constants.
        const IR::Inst* const dw0 = tsharp.dwords[0].TryInst();
        const SharpLocation location = dw0 != nullptr ? SharpLocationFromSource(*dw0) : SharpLocation{0xFFFF};
        descriptors.Add(FMaskResource{location});
        return;
    }
    case Opcode::ImageQueryLod:
        inst.ReplaceUsesWith(ir.Imm32(1u));
        return;
    default:
        UNREACHABLE_MSG("Can't patch fmask instruction {}", inst.GetOpcode());
    }
}

// Returns the index of the sampler's entry. For an emulated cube it is the index of the Face
// entry, and the matching Edge entry is the next one in the list.
u32 AddSampler(const SharpReference& ssharp, const AmdGpu::Image& image,
               const IR::TextureInstInfo flags, Descriptors& descriptors) {
    SamplerResource res{};
    res.sharp_fetch = ConstructSharpFetch<AmdGpu::Sampler>(ssharp);
    res.post_op = ssharp.post_op;
    res.post_op_tsharp_dw3_off = 0xFFFF;
    // This edit depends on a word of the image descriptor as well, so the location of that word is
    // stored with the sampler and compared by Descriptors::Add. One sampler used with two images
    // can therefore take two entries. 0xFFFF means that no location is recorded.
    if (ssharp.post_op == SharpFetchPostOp::DisableAnisoIfSingleLod) {
        if (const IR::Inst* const dw3 = ssharp.post_op_data.lod_prod.TryInst()) {
            res.post_op_tsharp_dw3_off = SharpLocationFromSource(*dw3);
        }
    }
    res.is_depth = flags.is_depth;
    res.cube = CubeSampling::None;
    // Room for two new entries is required even if the pair already exists. With one slot free,
    // the sampler is added as a single None entry, which keeps the second Add from running into
    // the full-list assertion.
    const bool seamless_pair = CubeSeamlessEnabled() && image.GetType() == AmdGpu::ImageType::Cube &&
                               !AmdGpu::IsInteger(image.GetNumberFmt()) && !flags.has_offset && !flags.is_gather &&
                               descriptors.info.samplers.size() + 2 <= SamplerResourceList::capacity;
    if (!seamless_pair) {
        return descriptors.Add(res);
    }
    // Face and Edge must be added back to back, because the caller passes on the face index alone.
    // New entries land side by side; a repeated sampler finds both at their earlier, still
    // adjacent places, since entries that differ in cube do not match.
    res.cube = CubeSampling::Face;
    const u32 face = descriptors.Add(res);
    res.cube = CubeSampling::Edge;
    const u32 edge = descriptors.Add(res);
    ASSERT(edge == face + 1);
    return face;
}

// Fills a complete entry before adding it, because the list compares and merges entries at the
// moment of adding. The real descriptor is read halfway through: its type and format decide the
// mip fallback, the FMask path and the cube sampler pair.
void PatchImageSharp(IR::Inst& inst, const ResourceDiscovery& record, Descriptors& descriptors,
                     const Profile& profile) {
    const Opcode op = inst.GetOpcode();
    const auto flags = inst.Flags<IR::TextureInstInfo>();
    const bool atomic = IsImageAtomic(op);
    const bool written = op == Opcode::ImageWrite || atomic;
    const bool level_fallback = flags.has_lod && written && !profile.supports_image_load_store_lod;
    const bool sampling = op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryLod;

    ImageResource res{};
    res.sharp_fetch = ConstructSharpFetch<AmdGpu::Image>(record.sharps[0]);
    res.is_depth = flags.is_depth;
    res.is_atomic = atomic;
    res.is_array = flags.is_array;
    res.is_written = written;
    res.is_r128 = flags.is_r128;
    // Sampling and LOD queries need this for offsets or unnormalized coordinates; the other image
    // instructions set it unconditionally. The flag is ORed on merging, so one such use decides
    // for the whole entry.
    res.needs_native = sampling ? (flags.has_offset || flags.is_unnormalized) : true;
    res.constant_mip_index = 0;
    res.mip_fallback_mode = MipStorageFallbackMode::None;
    res.post_op = record.sharps[0].post_op;

    // Reads the descriptor through res itself, so the fetch must be filled in before this call.
    const AmdGpu::Image image = res.GetSharp(descriptors.info);
    ASSERT(image.GetType() != AmdGpu::ImageType::Invalid);
    if (level_fallback) {
        const u32 comp = LevelComponent(image.GetViewType(res.is_array));
        // Argument 1 must still be the instruction that builds the coordinate vector, so this has
        // to happen before PatchImageArgs sees the access. For a Color2D view the level is
        // argument 2 of that instruction.
        const IR::Value level = IR::Value{inst.Arg(1).Inst()->Arg(comp)};
        if (level.IsImmediate()) {
            res.mip_fallback_mode = MipStorageFallbackMode::ConstantIndex;
            res.constant_mip_index = static_cast<u8>(level.RawPayload());
        } else {
            // The level is computed by the shader. constant_mip_index stays 0, so accesses with
            // different computed levels can share one entry, while constant levels 1 and 2 get an
            // entry each.
            res.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
        }
    }
    // Tested before the image is added, so an FMask takes no slot in info.images.
    if (AmdGpu::IsFmask(image.GetDataFmt())) {
        PatchFmaskInst(inst, record.sharps[0], image, written, descriptors);
        return;
    }
    const u32 image_index = descriptors.Add(res);
    if (op != Opcode::ImageSampleRaw) {
        inst.SetArg(0, IR::Value{image_index});
        return;
    }
    // A sampling instruction has its sampler in sharps[1]. Argument 0 then packs two indices, the
    // image in the low 16 bits and the sampler above them: image 3 with sampler 2 gives
    // 0x00020003.
    const u32 sampler_index = AddSampler(record.sharps[1], image, flags, descriptors);
    inst.SetArg(0, IR::Value{image_index | (sampler_index << 16)});
}

} // namespace

// Log2 of the access size in bytes. An opcode without a case counts as 4 bytes, the formatted
// accesses included, so a new 8-, 16- or 64-bit opcode needs a case here, or BufferUsedTypes picks
// U32 for it.
u32 RawBufferShift(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return 0;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 1;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return 3;
    default:
        return 2;
    }
}

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. A value
// outside the enumerators falls through to the last return.
const char* ImageTypeName(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Invalid:
        return "Invalid";
    case AmdGpu::ImageType::Color1D:
        return "Color1D";
    case AmdGpu::ImageType::Color2D:
        return "Color2D";
    case AmdGpu::ImageType::Color3D:
        return "Color3D";
    case AmdGpu::ImageType::Cube:
        return "Cube";
    case AmdGpu::ImageType::Color1DArray:
        return "Color1DArray";
    case AmdGpu::ImageType::Color2DArray:
        return "Color2DArray";
    case AmdGpu::ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case AmdGpu::ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    }
    return "unknown";
}

// Keeps a reference: entries go straight into the caller's Info, which must outlive this object.
Descriptors::Descriptors(Info& info_) : info{info_} {}

// Searches from the front and returns the first match, after merge has widened that entry by the
// new use. Entries are appended and not moved here, so indices already written into instructions
// stay valid.
template <typename List, typename Entry, typename Same, typename Merge>
u32 Descriptors::AddTo(List& list, const Entry& entry, Same&& same, Merge&& merge, const char* list_name) {
    for (u32 i = 0; i < list.size(); ++i) {
        if (same(list[i], entry)) {
            merge(list[i], entry);
            return i;
        }
    }
    // Checked after the search, so a descriptor that is already listed still gets its index when
    // the list is full.
    ASSERT_MSG(!list.full(), "Shader {:#x}: its {} list is full ({} entries)", info.pgm_hash, list_name,
               List::capacity);
    return list.Add(entry);
}

// The fetch, the edit and the buffer type identify an entry; the usage fields are merged. A U32
// load and a U8 store through one descriptor end up in one entry with used_types U8 | U32 and
// is_written set.
u32 Descriptors::Add(const BufferResource& desc) {
    return AddTo(
        info.buffers, desc,
        [](const BufferResource& a, const BufferResource& b) {
            return SameFetch(a.sharp_fetch, b.sharp_fetch) && a.post_op == b.post_op &&
                   a.post_op_dw1_mask == b.post_op_dw1_mask && a.buffer_type == b.buffer_type;
        },
        [](BufferResource& a, const BufferResource& b) {
            a.used_types |= b.used_types;
            a.is_written |= b.is_written;
            a.is_formatted |= b.is_formatted;
        },
        "buffer");
}

// An entry holds one mip fallback, so mode and constant level belong to its identity, as does
// is_array. The three merged flags describe use and grow with each instruction that shares the
// entry.
u32 Descriptors::Add(const ImageResource& desc) {
    return AddTo(
        info.images, desc,
        [](const ImageResource& a, const ImageResource& b) {
            return SameFetch(a.sharp_fetch, b.sharp_fetch) && a.is_array == b.is_array &&
                   a.mip_fallback_mode == b.mip_fallback_mode && a.constant_mip_index == b.constant_mip_index &&
                   a.post_op == b.post_op;
        },
        [](ImageResource& a, const ImageResource& b) {
            a.is_atomic |= b.is_atomic;
            a.is_written |= b.is_written;
            a.needs_native |= b.needs_native;
        },
        "image");
}

// Nothing is left to merge. Comparing cube keeps the Face and Edge entries of one sampler apart,
// which AddSampler relies on.
u32 Descriptors::Add(const SamplerResource& desc) {
    return AddTo(
        info.samplers, desc,
        [](const SamplerResource& a, const SamplerResource& b) {
            return SameFetch(a.sharp_fetch, b.sharp_fetch) && a.post_op == b.post_op &&
                   a.post_op_tsharp_dw3_off == b.post_op_tsharp_dw3_off && a.is_depth == b.is_depth &&
                   a.cube == b.cube;
        },
        [](SamplerResource&, const SamplerResource&) {}, "sampler");
}

u32 Descriptors::Add(const FMaskResource& desc) {
    return AddTo(
        info.fmasks, desc, [](const FMaskResource& a, const FMaskResource& b) { return a.sharp_idx == b.sharp_idx; },
        [](FMaskResource&, const FMaskResource&) {}, "FMask");
}

// The result is a register number for GetUserData and a dword offset for the two constant reads.
// Register 0 is a valid location, so that case returns early; for the constant reads 0 means that
// no offset was assigned, and 0xFFFF is returned.
SharpLocation SharpLocationFromSource(const IR::Inst& source) {
    u32 location = 0;
    switch (source.GetOpcode()) {
    case Opcode::GetUserData:
        return static_cast<SharpLocation>(source.Arg(0).ScalarReg());
    case Opcode::ReadConstBuffer:
        location = source.Flags<IR::BufferInstInfo>().flatbuf_off_dw;
        break;
    case Opcode::ReadConst:
        // The offset occupies the low 16 bits of the flags: 0x00030012 gives 0x12.
        location = source.Flags<u32>() & 0xFFFF;
        break;
    default:
        UNREACHABLE_MSG("Descriptor dword read by {}", source.GetOpcode());
    }
    if (location == 0) {
        LOG_WARNING(Render_Recompiler, "Sharp source was not flatenned");
        return 0xFFFF;
    }
    return static_cast<SharpLocation>(location);
}

// Returns whether there were records to handle. Each record's user must still be a live
// instruction, since both loops go through that pointer.
bool ResourcePatchingPass(IR::Program&, Info& info, const ResourceDiscoveryList& records, const Profile& profile) {
    if (records.empty()) {
        return false;
    }
    Descriptors descriptors{info};
    for (const ResourceDiscovery& record : records) {
        IR::Inst& inst = *record.user;
        if (IsBufferInstruction(inst)) {
            PatchBufferSharp(inst, record.sharps[0], descriptors, profile);
        } else if (IsImageInstruction(inst)) {
            PatchImageSharp(inst, record, descriptors, profile);
        }
    }
    // A separate loop, because rewriting operands takes Info as input and a later record can still
    // widen an earlier entry. If the last record marks a shared buffer as formatted, the first
    // user must see that too.
    for (const ResourceDiscovery& record : records) {
        IR::Inst& inst = *record.user;
        if (IsBufferInstruction(inst)) {
            PatchBufferArgs(inst, info);
        } else if (IsImageInstruction(inst)) {
            PatchImageArgs(inst, info);
        } else if (IsDataRingInstruction(inst)) {
            // The first loop adds nothing for these instructions. The call gets descriptors rather
            // than info, so entries can still be added at this point.
            PatchGlobalDataShareAccess(inst, descriptors);
        }
    }
    return true;
}

} // namespace Shader::Optimization
