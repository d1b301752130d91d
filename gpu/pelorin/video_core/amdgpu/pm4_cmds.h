// The PM4 command-stream format as the command processor reads it. Packet structures are read
// from the stream with PacketAs, which never reads past the packet: dwords a short packet does
// not hold read as zero.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>

#include "common/bit_field.h"
#include "common/types.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace AmdGpu {

// The top two bits mean the same in every packet type, so they are read first to decide which
// header layout applies. 0xC0001000 >> 30 is 3, a type-3 packet.
union PM4Header {
    u32 raw;
    BitField<30, 2, u32> type;
};

// FramePacket ends the buffer at a type-0 header, so this layout plays no part in stepping through
// a graphics buffer.
union PM4Type0Header {
    u32 raw;
    BitField<0, 16, u32> base;
    BitField<16, 14, u32> count;
    BitField<30, 2, u32> type;
};

// All fields are views of the one raw dword. 0xC0001000 reads as type 3, opcode 0x10 and count 0,
// which makes one payload dword and two dwords in all.
union PM4Type3Header {
    // Serves both as the mask for the wrap-around and as the one count that wraps to no payload;
    // FramePacket refuses that count before it calls NumWords.
    static constexpr u32 CountMask = 0x3FFF;

    u32 raw;
    BitField<0, 1, u32> predicate;
    BitField<1, 1, u32> shader_type; // 0 graphics, 1 compute
    BitField<8, 8, PM4ItOpcode> opcode;
    BitField<16, 14, u32> count; // payload dwords - 1, modulo 2^14
    BitField<30, 2, u32> type;

    /// Payload dwords: (count + 1) mod 2^14. A count of 0x3FFF gives 0.
    constexpr u32 NumPayloadDwords() const { return (count + 1) & CountMask; }
    /// Header and payload.
    constexpr u32 NumWords() const { return NumPayloadDwords() + 1; }
};

/// A type-3 header with the given opcode and payload size (1..16384 dwords).
constexpr u32 PM4Type3Raw(PM4ItOpcode opcode, u32 payload_dwords) {
    // Opcode 0x10 with one payload dword gives 0xC0001000, the value of NopHintHeader. A payload
    // of 0 would wrap to count 0x3FFF, so it must be at least 1. The predicate and shader type
    // bits stay 0, which marks a graphics packet.
    return (3u << 30) | (((payload_dwords - 1) & PM4Type3Header::CountMask) << 16) |
           (static_cast<u32>(opcode) << 8);
}

/// Copies the packet into T, zero-filling what the packet does not hold.
template <typename T>
T PacketAs(std::span<const u32> packet) {
    // The value is filled byte by byte, which the language allows only for trivially copyable
    // types.
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    // The zeros have to go in before the copy. A five-dword structure read from a three-dword
    // packet then has its last two dwords at 0, while a packet longer than the structure is cut
    // off.
    std::memset(static_cast<void*>(&value), 0, sizeof(T));
    std::memcpy(static_cast<void*>(&value), packet.data(), std::min(sizeof(T), packet.size_bytes()));
    return value;
}

// A NOP asks nothing of the GPU, so its payload can carry messages. The first payload dword says
// which kind follows.
struct PM4CmdNop {
    enum class PayloadType : u32 {
        DebugMarkerPush = 0x68750001,
        DebugMarkerPop = 0x68750002,
        DebugSetMarker = 0x68750003,
        SetVsharpInUdata = 0x68750004,
        SetTsharpInUdata = 0x68750005,
        SetSsharpInUdata = 0x68750006,
        DebugColorMarkerPush = 0x6875000E,
        PatchedFlip = 0x68750776,
        PrepareFlip = 0x68750777,
        PrepareFlipLabel = 0x68750778,
        PrepareFlipInterrupt = 0x68750780,
        PrepareFlipInterruptLabel = 0x68750781,
    };
    PM4Type3Header header;
    PayloadType payload_type;
};

/// The one-dword NOP that introduces a surface size hint after a target set-up sequence.
inline constexpr u32 NopHintHeader = 0xC0001000;

struct PM4CmdSetBase {
    enum class BaseIndex : u32 {
        DisplayListPatchTable = 0,
        DrawIndexIndirPatchTable = 1,
        GdsPartition = 2,
        CePartition = 3,
    };
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<0, 4, BaseIndex> base_index;
    };
    u32 address0;
    union {
        u32 raw3;
        BitField<0, 16, u32> address1;
    };
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 0x12 and low 0x34567000 give 0x1234567000. The other Address methods are built the same
    // way.
    VAddr Address() const { return (VAddr{address1} << 32) | address0; }
};

// Covers only the header and the offset dword. The register values follow in the packet and have
// to be taken from its span, from dword 2 on.
struct PM4CmdSetData {
    PM4Type3Header header;
    union {
        u32 raw;
        BitField<0, 16, u32> reg_offset;
        BitField<28, 4, u32> index;
    };
};

struct PM4CmdDrawIndexBufferSize {
    PM4Type3Header header;
    u32 num_indices;
};

// Sets state for later draws and draws nothing itself; PM4CmdDrawIndexOffset2 counts its offset
// from this base.
struct PM4CmdDrawIndexBase {
    PM4Type3Header header;
    u32 addr_lo;
    u32 addr_hi;
};

// Brings its own index buffer address, unlike PM4CmdDrawIndexOffset2.
struct PM4CmdDrawIndex2 {
    PM4Type3Header header;
    u32 max_size;
    u32 index_base_lo;
    u32 index_base_hi;
    u32 index_count;
    u32 draw_initiator;
};

struct PM4CmdDrawIndexOffset2 {
    PM4Type3Header header;
    u32 max_size;
    u32 index_offset;
    u32 index_count;
    u32 draw_initiator;
};

// There is no index buffer: the indices are generated, counting up from 0 to index_count - 1.
struct PM4CmdDrawIndexAuto {
    PM4Type3Header header;
    u32 index_count;
    u32 draw_initiator;
};

struct PM4CmdDrawIndexType {
    PM4Type3Header header;
    u32 index_type;
};

// The count stays in force for the draws that follow, until another packet changes it.
struct PM4CmdDrawNumInstances {
    PM4Type3Header header;
    u32 num_instances;
};

// The draw arguments lie in memory, at data_offset from the base given by an earlier SET_BASE. The
// two loc fields name the registers that receive the base vertex and start instance, not the
// values themselves. The indexed variant shares this packet layout, although its arguments in
// memory are laid out differently.
struct PM4CmdDrawIndirect {
    PM4Type3Header header;
    u32 data_offset;
    union {
        u32 raw2;
        BitField<0, 16, u32> base_vtx_loc;
    };
    union {
        u32 raw3;
        BitField<0, 16, u32> start_inst_loc;
    };
    u32 draw_initiator;
};
using PM4CmdDrawIndexIndirect = PM4CmdDrawIndirect;

// Reads count argument records that lie stride bytes apart: with a stride of 20 the third record
// starts 40 bytes after the first.
struct PM4CmdDrawIndirectMulti {
    PM4Type3Header header;
    u32 data_offset;
    union {
        u32 raw2;
        BitField<0, 16, u32> base_vtx_loc;
    };
    union {
        u32 raw3;
        BitField<0, 16, u32> start_inst_loc;
    };
    u32 count;
    u32 stride;
    u32 draw_initiator;
};
using PM4CmdDrawIndexIndirectMulti = PM4CmdDrawIndirectMulti;

struct PM4CmdDrawIndirectCountMulti {
    PM4Type3Header header;
    u32 data_offset;
    union {
        u32 raw2;
        BitField<0, 16, u32> base_vtx_loc;
    };
    union {
        u32 raw3;
        BitField<0, 16, u32> start_inst_loc;
    };
    // The two enable bits say whether the other fields count: draw_index_loc matters only with
    // draw_index_enable, and the count address only with count_indirect_enable. In the latter case
    // count is the upper limit for the number read from memory.
    union {
        u32 raw4;
        BitField<0, 16, u32> draw_index_loc;
        BitField<30, 1, u32> count_indirect_enable;
        BitField<31, 1, u32> draw_index_enable;
    };
    u32 count;
    u32 count_addr_lo;
    u32 count_addr_hi;
    u32 stride;
    u32 draw_initiator;
    VAddr CountAddress() const { return (VAddr{count_addr_hi} << 32) | count_addr_lo; }
};
using PM4CmdDrawIndexIndirectCountMulti = PM4CmdDrawIndirectCountMulti;

// If a short packet lacks the last dword, dispatch_initiator reads as 0. DispatchDirectPacket then
// stores the dimensions but starts nothing.
struct PM4CmdDispatchDirect {
    PM4Type3Header header;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 dispatch_initiator;
};

// The three dimensions are read from memory at data_offset, so they are known only when the packet
// is executed.
struct PM4CmdDispatchIndirect {
    PM4Type3Header header;
    u32 data_offset;
    u32 dispatch_initiator;
};

// Holds only the fixed part; the data behind it varies in length. WriteDataPacket accepts dst_sel
// 2 and 5 and asserts on others, and on wr_one_addr.
struct PM4CmdWriteData {
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<8, 4, u32> dst_sel;
        BitField<16, 1, u32> wr_one_addr;
        BitField<20, 1, u32> wr_confirm;
        BitField<30, 1, u32> engine_sel;
    };
    u32 addr_lo;
    u32 addr_hi;
    VAddr Address() const { return (VAddr{addr_hi} << 32) | addr_lo; }
    // Header, control dword and two address dwords come first. A packet of six dwords therefore
    // carries two dwords, or 8 bytes, of data.
    static constexpr u32 DataOffsetDwords = 4;
};

// Value 2 is missing because immediate data can be a source but not a destination.
enum class DmaDataDst : u32 { Memory = 0, Gds = 1, MemoryUsingL2 = 3 };
enum class DmaDataSrc : u32 { Memory = 0, Gds = 1, Data = 2, MemoryUsingL2 = 3 };

struct PM4DmaData {
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<0, 1, u32> engine;
        BitField<12, 1, u32> src_atc;
        BitField<13, 2, u32> src_cache_policy;
        BitField<15, 1, u32> src_volatile;
        BitField<20, 2, DmaDataDst> dst_sel;
        BitField<24, 1, u32> dst_atc;
        BitField<25, 2, u32> dst_cache_policy;
        BitField<27, 1, u32> dst_volatile;
        BitField<29, 2, DmaDataSrc> src_sel;
        BitField<31, 1, u32> cp_sync;
    };
    // With src_sel Data this dword is the fill value itself, so SrcAddress means something only
    // for the other sources. Check src_sel before using either.
    union {
        u32 src_addr_lo;
        u32 data;
    };
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;
    union {
        u32 command;
        // 21 bits limit one packet to 2,097,151 bytes.
        BitField<0, 21, u32> num_bytes;
        BitField<21, 1, u32> dis_wc;
        BitField<22, 2, u32> src_swap;
        BitField<24, 2, u32> dst_swap;
        BitField<26, 1, u32> sas;
        BitField<27, 1, u32> das;
        BitField<28, 1, u32> saic;
        BitField<29, 1, u32> daic;
        BitField<30, 1, u32> raw_wait;
    };
    VAddr SrcAddress() const { return (VAddr{src_addr_hi} << 32) | src_addr_lo; }
    VAddr DstAddress() const { return (VAddr{dst_addr_hi} << 32) | dst_addr_lo; }
};
// PacketAs copies raw dwords, so a field of the wrong size would shift all those after it. The
// packet is seven dwords long.
static_assert(sizeof(PM4DmaData) == 28);

struct PM4CmdMemSemaphore {
    enum class SignalType : u32 { Increment = 0, Write = 1 };
    enum class Select : u32 { SignalSemaphore = 6, WaitSemaphore = 7 };
    PM4Type3Header header;
    u32 addr_lo; // bits 0..2 ignored
    union {
        u32 raw2;
        BitField<0, 8, u32> addr_hi;
        BitField<16, 1, u32> use_mailbox;
        BitField<20, 1, SignalType> signal_type;
        BitField<24, 2, u32> client_code;
        BitField<29, 3, Select> sem_sel;
    };
    // Semaphores are 8-byte aligned, and only 8 high bits are used, which makes a 40-bit address.
    // Low 0x1007 with high 0x2 gives 0x200001000.
    VAddr Address() const { return (VAddr{addr_hi} << 32) | (addr_lo & ~7u); }
};

struct PM4CmdWaitRegMem {
    enum class Function : u32 {
        Always = 0,
        LessThan = 1,
        LessThanEqual = 2,
        Equal = 3,
        NotEqual = 4,
        GreaterThanEqual = 5,
        GreaterThan = 6,
        Reserved = 7,
    };
    enum class MemSpace : u32 { Register = 0, Memory = 1 };
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<0, 3, Function> function;
        BitField<4, 1, MemSpace> mem_space;
        BitField<8, 1, u32> engine;
    };
    // One dword with two meanings, chosen by mem_space: a register index in the low 16 bits, or
    // the low half of the polled address.
    union {
        u32 raw2;
        BitField<0, 16, u32> reg;
    };
    u32 poll_addr_hi;
    u32 ref;
    u32 mask;
    u32 poll_interval;

    // The two low bits are not part of the address: 0x1003 polls the dword at 0x1000. The result
    // is meaningful only when mem_space is Memory.
    VAddr Address() const { return (VAddr{poll_addr_hi} << 32) | (raw2 & ~3u); }
    /// The compare of the wait on a polled value; the reserved function stops the process.
    bool TestValue(u32 value) const;
};

// CopyIndirectBuffer uses only the address and ib_size from here.
struct PM4CmdIndirectBuffer {
    PM4Type3Header header;
    u32 ibase_lo;
    union {
        u32 raw2;
        BitField<0, 16, u32> ibase_hi;
    };
    union {
        u32 raw3;
        BitField<0, 20, u32> ib_size; // dwords
        BitField<20, 1, u32> chain;
        BitField<24, 8, u32> vmid;
    };
    /// Buffers are dword-aligned: the two low bits of the base do not address.
    VAddr Address() const { return (VAddr{ibase_hi} << 32) | (ibase_lo & ~3u); }
};

// When the dword at the address is zero, the next exec_count dwords of the stream are skipped.
// That is a dword count, not a packet count, and at most 16383.
struct PM4CmdCondExec {
    PM4Type3Header header;
    u32 bool_addr_lo; // bits 0..1 ignored
    union {
        u32 raw2;
        BitField<0, 16, u32> bool_addr_hi;
        BitField<28, 4, u32> command;
    };
    union {
        u32 raw3;
        BitField<0, 14, u32> exec_count;
    };
    VAddr Address() const { return (VAddr{bool_addr_hi} << 32) | (bool_addr_lo & ~3u); }
};

struct PM4CmdRewind {
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<24, 1, u32> offload_enable;
        // This is the bit that RewindPacket and WaitOver test by shifting the raw dword right by
        // 31. Moving it here would not change them.
        BitField<31, 1, u32> valid;
    };
};

// The value has to fit the 6-bit event_type field of the event packets, so it can be 63 at most.
// The numbers are those of the hardware and must not be renumbered to close the gaps.
enum class EventType : u32 {
    SampleStreamoutStats1 = 1,
    SampleStreamoutStats2 = 2,
    SampleStreamoutStats3 = 3,
    CacheFlushTs = 4,
    ContextDone = 5,
    CacheFlush = 6,
    CsPartialFlush = 7,
    VgtStreamoutSync = 8,
    VgtStreamoutReset = 10,
    EndOfPipeIncrDe = 11,
    EndOfPipeIbEnd = 12,
    RstPixCnt = 13,
    VsPartialFlush = 15,
    PsPartialFlush = 16,
    FlushHsOutput = 17,
    FlushLsOutput = 18,
    CacheFlushAndInvTsEvent = 20,
    ZpassDone = 21,
    CacheFlushAndInvEvent = 22,
    PerfcounterStart = 23,
    PerfcounterStop = 24,
    PipelineStatStart = 25,
    PipelineStatStop = 26,
    PerfcounterSample = 27,
    FlushEsOutput = 28,
    FlushGsOutput = 29,
    SamplePipelineStat = 30,
    SoVgtstreamoutFlush = 31,
    SampleStreamoutStats = 32,
    ResetVtxCnt = 33,
    VgtFlush = 36,
    ScSendDbVpz = 39,
    BottomOfPipeTs = 40,
    DbCacheFlushAndInv = 42,
    FlushAndInvDbDataTs = 43,
    FlushAndInvDbMeta = 44,
    FlushAndInvCbDataTs = 45,
    FlushAndInvCbMeta = 46,
    CsDone = 47,
    PsDone = 48,
    FlushAndInvCbPixelData = 49,
    ThreadTraceStart = 51,
    ThreadTraceStop = 52,
    ThreadTraceFlush = 54,
    ThreadTraceFinish = 55,
    PixelPipeStatControl = 56,
    PixelPipeStatDump = 57,
    PixelPipeStatReset = 58,
};

// Tells the command processor which class of event it handles, and so which form the rest of the
// packet takes.
enum class EventIndex : u32 {
    Other = 0,
    ZpassDone = 1,
    SamplePipelinestat = 2,
    SampleStreamoutStatSx = 3,
    CsVsPsPartialFlush = 4,
    EopEvent = 5,
    EosEvent = 6,
    CacheFlushEvent = 7,
};

// Many events have no address. For such a two-dword packet PacketAs leaves both halves at 0, and
// Address() returns 0.
struct PM4CmdEventWrite {
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<0, 6, EventType> event_type;
        BitField<8, 4, EventIndex> event_index;
        BitField<20, 1, u32> inv_l2;
    };
    u32 address_lo;
    u32 address_hi;
    VAddr Address() const { return (VAddr{address_hi} << 32) | address_lo; }
};

// Chooses what is written at the end of the pipe. Data32Low takes only the low data dword and
// Data64 takes both; for the GPU clock the data dwords of the packet are not used.
enum class DataSelect : u32 {
    None = 0,
    Data32Low = 1,
    Data64 = 2,
    GpuClock64 = 3,
    PerfCounter = 4,
    GdsMemStore = 5,
};

// The four values fill the 2-bit int_sel field of PM4CmdEventWriteEop, so whatever that field
// holds has an enumerator.
enum class InterruptSelect : u32 {
    None = 0,
    IrqOnly = 1,
    IrqWhenWriteConfirm = 2,
    IrqUndocumented = 3,
};

struct PM4CmdEventWriteEop {
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<0, 6, EventType> event_type;
        BitField<8, 4, EventIndex> event_index;
    };
    u32 address_lo;
    // The high address half shares its dword with the two selectors. raw3 must not be used as an
    // address, since that would mix the selector bits into it.
    union {
        u32 raw3;
        BitField<0, 16, u32> address_hi;
        BitField<24, 2, InterruptSelect> int_sel;
        BitField<29, 3, DataSelect> data_sel;
    };
    u32 data_lo;
    u32 data_hi;
    VAddr Address() const { return (VAddr{address_hi} << 32) | address_lo; }
};
static_assert(sizeof(PM4CmdEventWriteEop) == 24);

struct PM4CmdEventWriteEos {
    enum class Command : u32 { GdsStore = 1, SignalFence = 2 };
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<0, 6, EventType> event_type;
        BitField<8, 4, EventIndex> event_index;
    };
    u32 address_lo;
    union {
        u32 raw3;
        BitField<0, 16, u32> address_hi;
        BitField<29, 3, Command> command;
    };
    // The command decides how to read this dword: SignalFence writes it as a value, GdsStore takes
    // a GDS index and a size from its halves.
    union {
        u32 data;
        BitField<0, 16, u32> gds_index;
        BitField<16, 16, u32> size;
    };
    VAddr Address() const { return (VAddr{address_hi} << 32) | address_lo; }
};
static_assert(sizeof(PM4CmdEventWriteEos) == 20);

struct PM4CmdReleaseMem {
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<0, 6, EventType> event_type;
        BitField<8, 4, EventIndex> event_index;
        BitField<12, 1, u32> tcl1_vol_action_ena;
        BitField<13, 1, u32> tc_vol_action_ena;
        BitField<15, 1, u32> tc_wb_action_ena;
        BitField<16, 1, u32> tcl1__action_ena;
        BitField<17, 1, u32> tc_action_ena;
        BitField<25, 2, u32> cache_policy;
    };
    // The selectors have a dword of their own here, which leaves address_hi its full 32 bits;
    // PM4CmdEventWriteEop has room for 16. int_sel is three bits wide and stays a plain number, as
    // InterruptSelect names only four of its eight values.
    union {
        u32 raw2;
        BitField<16, 2, u32> dst_sel;
        BitField<24, 3, u32> int_sel;
        BitField<29, 3, DataSelect> data_sel;
    };
    u32 address_lo;
    u32 address_hi;
    // Usually the low half of the value to write. When data_sel is GdsMemStore it gives the GDS
    // index and the number of dwords instead.
    union {
        u32 data_lo;
        BitField<0, 16, u32> gds_index;
        BitField<16, 16, u32> num_dw;
    };
    u32 data_hi;
    VAddr Address() const { return (VAddr{address_hi} << 32) | address_lo; }
};
static_assert(sizeof(PM4CmdReleaseMem) == 28);

// Describes only the first two dwords. PacketAs cuts off the rest, so the addresses and offset
// behind them have to be read from the packet's span.
struct PM4CmdStrmoutBufferUpdate {
    enum class SourceSelect : u32 { BufferOffset = 0, VgtStrmoutBufferFilledSize = 1, SrcAddress = 2, None = 3 };
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<0, 1, u32> update_memory;
        BitField<1, 2, SourceSelect> source_select;
        BitField<8, 2, u32> buffer_select;
    };
};

// Holds the selectors but not the source and destination dwords that follow. What those mean, a
// register or an address, depends on src_sel and dst_sel.
struct PM4CmdCopyData {
    PM4Type3Header header;
    union {
        u32 raw1;
        BitField<0, 4, u32> src_sel;
        BitField<8, 4, u32> dst_sel;
        BitField<16, 1, u32> count_sel;
        BitField<20, 1, u32> wr_confirm;
        BitField<30, 2, u32> engine_sel;
    };
};

} // namespace AmdGpu
