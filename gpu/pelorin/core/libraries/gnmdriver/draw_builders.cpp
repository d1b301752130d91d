// Draw and dispatch packet builders.
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"

namespace Libraries::GnmDriver {

namespace {

// Builds draw and dispatch packets directly in the guest's command buffer. Each builder demands
// the exact slot size of its packet and checks its arguments before the first write, so a refused
// call leaves the buffer as it was. The slot is the packet plus filler, and together they must
// cover every dword, because the command processor reads on from the end of one packet to the
// next. The indirect draws share three helpers, to which the exports pass the opcode, initiator,
// record stride and stage rule.
constexpr u32 AutoInitiator = 2; // auto-indexed and non-indexed indirect draws
constexpr u32 IndexedInitiator = 0;
constexpr u32 CountIndirectEnable = 1u << 30;

/// The guest's top three flag bits reach the initiator only on Neo.
u32 DrawInitiator(u32 base, u32 flags) {
    // Off Neo the bits are dropped silently rather than refused, so the same guest call works in
    // both modes.
    return base | (Libraries::Kernel::sceKernelIsNeoMode() ? flags & 0xE0000000u : 0u);
}

constexpr u32 DispatchInitiator(u32 flags) {
    // Keeps flag bits 3 and 4 and always sets bit 0: flags of 0x1F give 0x19, and flags of 0 give
    // 1.
    return (flags & 0x18u) | 1u;
}

/// The user-data register that receives an indirect draw's offset, or 0 for none.
constexpr u32 SgprLocation(u32 stage, u32 user_reg) {
    // The stage indexes the table without a check, so callers must have refused a bad stage first.
    // Because 0 stands for no register, an offset of 0 never reaches the table.
    return user_reg != 0 ? indirect_sgpr_offsets[stage] + user_reg : 0;
}

constexpr bool SgprOffsetsFit(u32 vertex_sgpr_offset, u32 instance_sgpr_offset) {
    // One comparison covers both values, since 16 is a power of two: 3 | 12 = 15 passes, while 16
    // | 2 = 18 fails.
    return (vertex_sgpr_offset | instance_sgpr_offset) < 16;
}

/// Indexed indirect draws only bind vertex-fetching stages.
constexpr bool IsIndexedIndirectStage(u32 stage) {
    return stage == 2 || stage == 4 || stage == 6;
}

constexpr u32 FillerDwords = 4; // 0xC0021000 and three payload dwords

s32 IndirectDraw(u32* cmdbuf, u32 size, Op op, u32 initiator, u32 data_offset, u32 shader_stage,
                 u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    // The nine dwords are a five-word packet and four of filler. The stage limit protects the
    // table lookup in SgprLocation.
    if (cmdbuf == nullptr || size != 9 || shader_stage >= 7 ||
        !SgprOffsetsFit(vertex_sgpr_offset, instance_sgpr_offset)) {
        return Refused;
    }
    // The count given to the header is the number of words after it, here cmdbuf[1] to cmdbuf[4].
    // It must change together with the packet's layout.
    cmdbuf[0] = Pm4Header(op, 4, false, flags);
    cmdbuf[1] = data_offset;
    cmdbuf[2] = SgprLocation(shader_stage, vertex_sgpr_offset);
    cmdbuf[3] = SgprLocation(shader_stage, instance_sgpr_offset);
    cmdbuf[4] = DrawInitiator(initiator, flags);
    WriteFiller(cmdbuf + 5, FillerDwords);
    return ORBIS_OK;
}

// Like IndirectDraw, but with a draw count and the byte stride between argument records, so the
// slot grows by two dwords to 11. The caller works out stage_ok, as the allowed stages differ
// between indexed and auto draws.
s32 IndirectMultiDraw(u32* cmdbuf, u32 size, Op op, u32 initiator, u32 stride, bool stage_ok, u32 data_offset,
                      u32 max_count, u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                      u32 flags) {
    if (cmdbuf == nullptr || size != 11 || !stage_ok || !SgprOffsetsFit(vertex_sgpr_offset, instance_sgpr_offset)) {
        return Refused;
    }
    cmdbuf[0] = Pm4Header(op, 6, false, flags);
    cmdbuf[1] = data_offset;
    cmdbuf[2] = SgprLocation(shader_stage, vertex_sgpr_offset);
    cmdbuf[3] = SgprLocation(shader_stage, instance_sgpr_offset);
    cmdbuf[4] = max_count;
    cmdbuf[5] = stride;
    cmdbuf[6] = DrawInitiator(initiator, flags);
    WriteFiller(cmdbuf + 7, FillerDwords);
    return ORBIS_OK;
}

// Takes the number of draws from memory at count_addr, with max_count as the upper limit. The 16
// dwords are three of filler, a ten-word packet and three more of filler.
s32 IndirectCountMultiDraw(u32* cmdbuf, u32 size, Op op, u32 initiator, u32 stride, bool stage_ok,
                           u32 data_offset, u32 max_count, u64 count_addr, u32 shader_stage,
                           u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    if (cmdbuf == nullptr || size != 16 || !stage_ok || !SgprOffsetsFit(vertex_sgpr_offset, instance_sgpr_offset)) {
        return Refused;
    }
    // The packet starts after the leading filler, so the indices below count from cmdbuf + 3.
    u32* p = WriteFiller(cmdbuf, 3);
    p[0] = Pm4Header(op, 9, false, flags);
    p[1] = data_offset;
    p[2] = SgprLocation(shader_stage, vertex_sgpr_offset);
    p[3] = SgprLocation(shader_stage, instance_sgpr_offset);
    // A null count address is allowed: the enable bit stays clear, both address words are zero and
    // max_count alone gives the number of draws.
    p[4] = count_addr != 0 ? CountIndirectEnable : 0;
    p[5] = max_count;
    p[6] = static_cast<u32>(count_addr);
    p[7] = static_cast<u32>(count_addr >> 32);
    p[8] = stride;
    p[9] = DrawInitiator(initiator, flags);
    WriteFiller(p + 10, 3);
    return ORBIS_OK;
}

} // namespace

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32 /*type*/) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Indices are at least 16 bits wide, so an odd address is refused, as is null. The flag mask
    // lets through only bit 0 and the top three bits.
    if (cmdbuf == nullptr || size != 10 || index_addr == 0 || (index_addr & 1) != 0 ||
        (flags & 0x1FFFFFFEu) != 0) {
        return Refused;
    }
    cmdbuf[0] = Pm4Header(Op::DrawIndex2, 5);
    cmdbuf[1] = index_count; // max_size
    // The 64-bit address is split with the low half first: 0x1234567890 becomes 0x34567890, then
    // 0x12.
    cmdbuf[2] = static_cast<u32>(index_addr);
    cmdbuf[3] = static_cast<u32>(index_addr >> 32);
    cmdbuf[4] = index_count;
    cmdbuf[5] = DrawInitiator(IndexedInitiator, flags);
    WriteFiller(cmdbuf + 6, FillerDwords);
    return ORBIS_OK;
}

// There is no index buffer, so the packet is three words long and the slot seven. A count of 0 is
// accepted and written as it is.
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 7 || (flags & 0x1FFFFFFEu) != 0) {
        return Refused;
    }
    cmdbuf[0] = Pm4Header(Op::DrawIndexAuto, 2);
    cmdbuf[1] = index_count;
    cmdbuf[2] = DrawInitiator(AutoInitiator, flags);
    WriteFiller(cmdbuf + 3, FillerDwords);
    return ORBIS_OK;
}

// The packet carries no index address, only an offset, so the index buffer must have been set by
// an earlier packet. Unlike the two draws above, no flag bits are refused and the whole word is
// also passed to the header.
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 9) {
        return Refused;
    }
    cmdbuf[0] = Pm4Header(Op::DrawIndexOffset2, 4, false, flags);
    cmdbuf[1] = index_count; // max_size
    cmdbuf[2] = index_offset;
    cmdbuf[3] = index_count;
    cmdbuf[4] = DrawInitiator(IndexedInitiator, flags);
    WriteFiller(cmdbuf + 5, FillerDwords);
    return ORBIS_OK;
}

s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage, u32 vertex_sgpr_offset,
                       u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return IndirectDraw(cmdbuf, size, Op::DrawIndirect, AutoInitiator, data_offset, shader_stage, vertex_sgpr_offset,
                        instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage, u32 vertex_sgpr_offset,
                            u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return IndirectDraw(cmdbuf, size, Op::DrawIndexIndirect, IndexedInitiator, data_offset, shader_stage,
                        vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // An auto draw's argument record is four dwords, hence the stride of 16 bytes.
    return IndirectMultiDraw(cmdbuf, size, Op::DrawIndirectMulti, AutoInitiator, 16, shader_stage < 7, data_offset,
                             max_count, shader_stage, vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 shader_stage,
                                 u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // An indexed record has five dwords, so the stride is 20 bytes.
    return IndirectMultiDraw(cmdbuf, size, Op::DrawIndexIndirectMulti, IndexedInitiator, 20,
                             IsIndexedIndirectStage(shader_stage), data_offset, max_count, shader_stage,
                             vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u64 count_addr,
                                 u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return IndirectCountMultiDraw(cmdbuf, size, Op::DrawIndirectCountMulti, AutoInitiator, 16, shader_stage < 7,
                                  data_offset, max_count, count_addr, shader_stage, vertex_sgpr_offset,
                                  instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u64 count_addr,
                                      u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                      u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return IndirectCountMultiDraw(cmdbuf, size, Op::DrawIndexIndirectCountMulti, IndexedInitiator, 20,
                                  IsIndexedIndirectStage(shader_stage), data_offset, max_count, count_addr,
                                  shader_stage, vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Combining the three counts tests all their top bits at once; each may be 0 to 0x7FFFFFFF.
    if (cmdbuf == nullptr || size != 9 || ((threads_x | threads_y | threads_z) & 0x80000000u) != 0) {
        return Refused;
    }
    // Dispatch headers are built with the compute argument set, unlike those of the draws.
    cmdbuf[0] = Pm4Header(Op::DispatchDirect, 4, true, flags);
    cmdbuf[1] = threads_x;
    cmdbuf[2] = threads_y;
    cmdbuf[3] = threads_z;
    cmdbuf[4] = DispatchInitiator(flags);
    WriteFiller(cmdbuf + 5, FillerDwords);
    return ORBIS_OK;
}

s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 7) {
        return Refused;
    }
    cmdbuf[0] = Pm4Header(Op::DispatchIndirect, 2, true, flags);
    cmdbuf[1] = data_offset;
    cmdbuf[2] = DispatchInitiator(flags);
    WriteFiller(cmdbuf + 3, FillerDwords);
    return ORBIS_OK;
}

// Takes the full address of the arguments where sceGnmDispatchIndirect takes a 32-bit offset. The
// address needs two words, so the packet has four words and the slot eight. It must be non-null
// and aligned to a dword.
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 modifier) {
    if (cmdbuf == nullptr || size != 8 || args == 0 || (args & 3) != 0) {
        return Refused;
    }
    cmdbuf[0] = Pm4Header(Op::DispatchIndirect, 3, true, modifier);
    cmdbuf[1] = static_cast<u32>(args);
    cmdbuf[2] = static_cast<u32>(args >> 32);
    cmdbuf[3] = DispatchInitiator(modifier);
    WriteFiller(cmdbuf + 4, FillerDwords);
    return ORBIS_OK;
}

s32 sceGnmDrawIndexMultiInstanced() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    UNREACHABLE();
}

s32 sceGnmDrawOpaqueAuto() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    return ORBIS_OK;
}

} // namespace Libraries::GnmDriver
