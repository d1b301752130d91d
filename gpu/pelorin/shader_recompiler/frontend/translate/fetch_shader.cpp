/*
 * Decodes a guest fetch subroutine into a list of vertex attributes and finds the buffer
 * descriptor behind each one. The walk notes where each descriptor load reads from, keyed by its
 * destination SGPR, and joins that record to the buffer load that later uses the SGPR, until the
 * return instruction ends it. An attribute therefore keeps only the location of its descriptor,
 * and the descriptor itself is read from user data or guest memory whenever it is asked for.
 * Finished walks are kept per thread under the code address and reused only after the guest bytes
 * compare equal. The shader info must already carry the fetch flag and the SGPR base when parsing
 * starts.
 */
#include "shader_recompiler/frontend/translate/fetch_shader.h"

#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "shader_recompiler/frontend/decode.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace Shader::Gcn {

namespace {

// Limit for one thread's cache; the whole map is emptied when it is reached.
constexpr size_t MaxCacheEntries = 4096;
// One record per destination SGPR 0 to 103. Both the load's destination and the buffer load's
// source are checked against it before indexing.
constexpr u32 NumDescriptorRecords = 104;

// The code bytes as they were when parsed, kept so that a later lookup can prove the guest has not
// replaced them, and the result of that parse.
struct CachedFetch {
    std::vector<u8> code;
    FetchShaderData data;
};

/// Per thread: compilations on several threads need no lock.
std::unordered_map<VAddr, CachedFetch>& Cache() {
    static thread_local std::unordered_map<VAddr, CachedFetch> cache;
    return cache;
}

// Takes `count` bits starting at bit `first`. `count` must stay below 32, since shifting 1u by 32
// is undefined.
u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}

/// Where the attribute's descriptor lies in the user data rather than in a table.
constexpr u32 UserDataDescriptor = 104;
/// Table addresses at or below this mean no table.
constexpr u64 NoTableLimit = 0xFFFF;
// Keeps the low 48 bits of the SGPR pair as the address and drops whatever the upper 16 hold.
constexpr u64 TableAddressMask = (u64{1} << 48) - 1;

// Where a descriptor load reads from: a dword offset into the table whose address starts at SGPR
// `sgpr_base`.
struct DescriptorLoad {
    u8 dword_offset;
    u8 sgpr_base;
};

} // namespace

std::optional<AmdGpu::Buffer> FindAttributeSharp(const Info& info, const VertexAttribute& attribute) {
    const std::span<const u32> user_data = info.UserData();
    AmdGpu::Buffer buffer{};
    if (attribute.sgpr_base == UserDataDescriptor) {
        // All four dwords must fit: with 16 dwords of user data, offset 12 is accepted and 13
        // refused.
        if (attribute.dword_offset + 4u > user_data.size()) {
            LOG_ERROR(Render_Recompiler, "Fetch descriptor at user-data dword {} outside the user data",
                      attribute.dword_offset);
            return std::nullopt;
        }
        // A byte copy, because the source is only guaranteed dword alignment.
        std::memcpy(static_cast<void*>(&buffer), user_data.data() + attribute.dword_offset, sizeof(buffer));
        return buffer;
    }
    if (attribute.sgpr_base + 2u > user_data.size()) {
        LOG_ERROR(Render_Recompiler, "Fetch descriptor table in SGPR {} outside the user data", attribute.sgpr_base);
        return std::nullopt;
    }
    const u64 table =
        (user_data[attribute.sgpr_base] | (u64{user_data[attribute.sgpr_base + 1]} << 32)) & TableAddressMask;
    // No table is a valid state and not a failure, so the zeroed buffer is returned without a log
    // entry.
    if (table <= NoTableLimit) {
        return buffer;
    }
    // The offset counts dwords, so 8 means 32 bytes, the third 16-byte descriptor of the table.
    const VAddr address = table + 4u * attribute.dword_offset;
    if (!AmdGpu::ReadGuest(address, buffer)) {
        LOG_ERROR(Render_Recompiler, "Fetch descriptor at {:#x} is not readable", address);
        return std::nullopt;
    }
    return buffer;
}

// Hides the difference between a missing table and a failed read. A caller that must tell them
// apart uses FindAttributeSharp directly, as EmitFetch does.
AmdGpu::Buffer VertexAttribute::GetSharp(const Info& info) const {
    return FindAttributeSharp(info, *this).value_or(AmdGpu::Buffer{});
}

VAddr GetFetchShaderCode(const Info& info, u32 sgpr_base) {
    const std::span<const u32> user_data = info.UserData();
    ASSERT_MSG(sgpr_base + 1 < user_data.size(), "Fetch shader address SGPR {} outside the user data", sgpr_base);
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return user_data[sgpr_base] | (VAddr{user_data[sgpr_base + 1]} << 32);
}

bool ParseFetchShader(const Info& info, FetchShaderData& out) {
    if (!info.has_fetch_shader) {
        return false;
    }
    const VAddr code = GetFetchShaderCode(info, info.fetch_shader_sgpr_base);
    auto& cache = Cache();
    // The toggle skips only the lookup; the walk below still stores its result.
    if (!AmdGpu::OptimizationDisabled(AmdGpu::OptFetchShaderCache)) {
        const auto it = cache.find(code);
        if (it != cache.end()) {
            const CachedFetch& cached = it->second;
            // A hit runs on every lookup of the program: compare on the stack, no allocation.
            std::array<u8, MaxFetchShaderSize> current;
            // Fits the stack buffer, because the walk never accepts code longer than
            // MaxFetchShaderSize. A failed read or a differing byte falls through to a new walk,
            // which overwrites the entry.
            const size_t size = cached.code.size();
            if (AmdGpu::ReadGuest(code, current.data(), size) &&
                std::memcmp(current.data(), cached.code.data(), size) == 0) {
                // Copied member by member, so a new member of FetchShaderData must be added here
                // too.
                out.size = cached.data.size;
                out.attributes = cached.data.attributes;
                out.vertex_offset_sgpr = cached.data.vertex_offset_sgpr;
                out.instance_offset_sgpr = cached.data.instance_offset_sgpr;
                return true;
            }
        }
    }

    out.attributes.clear();
    std::array<DescriptorLoad, NumDescriptorRecords> loads{};
    u32 offset = 0;
    // The walk reads guest memory one word at a time and never past the bound.
    const auto word = [&](u32 at) {
        u32 value = 0;
        ASSERT_MSG(at + 4 <= MaxFetchShaderSize, "Fetch shader at {:#x} has no S_SETPC_B64 within {} bytes", code,
                   MaxFetchShaderSize);
        ASSERT_MSG(AmdGpu::ReadGuest(code + at, value), "Fetch shader at {:#x} is not readable at offset {:#x}", code,
                   at);
        return value;
    };
    for (;;) {
        const u32 token = word(offset);
        const InstEncoding encoding = GetInstructionEncoding(token);
        switch (encoding) {
        case InstEncoding::SMRD: {
            ASSERT(Bits(token, 22, 5) == 2); // S_LOAD_DWORDX4
            const u32 sdst = Bits(token, 15, 7);
            ASSERT_MSG(sdst < NumDescriptorRecords, "Fetch shader loads a descriptor into SGPR {}", sdst);
            // The base field counts SGPR pairs, hence the doubling: a field of 1 means SGPR 2.
            loads[sdst] = {static_cast<u8>(Bits(token, 0, 8)), static_cast<u8>(Bits(token, 9, 6) * 2)};
            offset += 4;
            break;
        }
        case InstEncoding::MUBUF:
        case InstEncoding::MTBUF: {
            const bool typed = encoding == InstEncoding::MTBUF;
            // The two encodings keep the opcode in different places; in both, 0 to 3 stand for one
            // to four components.
            const u32 op = typed ? Bits(token, 16, 3) : Bits(token, 18, 7);
            ASSERT(op <= 3); // the format loads X to XYZW
            const u32 second = word(offset + 4);
            // The field counts groups of four SGPRs. A load into SGPR 8 from base 2, offset 4
            // fills loads[8]; a field of 2 here finds it again.
            const u32 srsrc = Bits(second, 16, 5) * 4;
            ASSERT_MSG(srsrc < NumDescriptorRecords, "Fetch shader reads a descriptor from SGPR {}", srsrc);
            // The descriptor's location is copied now, so a later load into the same SGPRs does
            // not alter this attribute.
            out.attributes.push_back(VertexAttribute{
                .dest_vgpr = static_cast<u8>(Bits(second, 8, 8)),
                .num_elements = static_cast<u8>(op + 1),
                .sgpr_base = loads[srsrc].sgpr_base,
                .dword_offset = loads[srsrc].dword_offset,
                .instance_data = static_cast<u8>(Bits(second, 0, 8)),
                .inst_offset = static_cast<u8>(Bits(token, 0, 8)),
                .data_format = static_cast<u8>(typed ? Bits(token, 19, 4) : 0),
                .num_format = static_cast<u8>(typed ? Bits(token, 23, 3) : 0),
            });
            offset += 8;
            break;
        }
        case InstEncoding::VOP2: {
            ASSERT(Bits(token, 25, 6) == 37); // V_ADD_I32
            const u32 src0 = Bits(token, 0, 9);
            const u32 vsrc1 = Bits(token, 9, 8);
            const u32 vdst = Bits(token, 17, 8);
            // Only an in-place add of one of SGPRs 0 to 15 is accepted: V0 takes the vertex offset
            // and V3 the instance offset.
            ASSERT(src0 < 16 && vdst == vsrc1);
            if (vdst == 0) {
                out.vertex_offset_sgpr = static_cast<s8>(src0);
            } else if (vdst == 3) {
                out.instance_offset_sgpr = static_cast<s8>(src0);
            } else {
                UNREACHABLE();
            }
            offset += 4;
            break;
        }
        case InstEncoding::VOP1: {
            ASSERT(Bits(token, 9, 8) == 1 && Bits(token, 0, 9) == 242); // V_MOV_B32 of 1.0
            LOG_WARNING(Render_Recompiler, "Fetch shader has V{} = 1.0 which is ignored", Bits(token, 17, 8));
            offset += 4;
            break;
        }
        case InstEncoding::SOPP:
            ASSERT(Bits(token, 16, 7) == 12); // S_WAITCNT
            offset += 4;
            break;
        case InstEncoding::SOP1: {
            ASSERT(Bits(token, 8, 8) == 32); // S_SETPC_B64
            // The size includes the return instruction itself.
            out.size = offset + 4;
            if (cache.size() >= MaxCacheEntries) {
                cache.clear();
            }
            // Taken after the possible clear, which would leave the reference dangling. It may be
            // an outdated entry for the same address, so both members are overwritten.
            CachedFetch& entry = cache[code];
            entry.code.resize(out.size);
            ASSERT(AmdGpu::ReadGuest(code, entry.code.data(), entry.code.size()));
            entry.data = out;
            return true;
        }
        default:
            UNREACHABLE_MSG("Unexpected instruction encoding in fetch shader {}", static_cast<u32>(encoding));
        }
    }
}

} // namespace Shader::Gcn
