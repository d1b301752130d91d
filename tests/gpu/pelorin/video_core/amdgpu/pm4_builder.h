// Writes PM4 command buffers for tests, the way the guest's GPU driver lays them out.
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu::TestSupport {

// Packs packet arguments into dwords and appends them to one growing vector, so calls chained on
// the returned reference give a command buffer in call order. The named methods lay out a payload
// and hand it to Packet, which puts the header in front; Raw appends dwords with no header. Span
// views the vector without a copy, so a later append can leave an earlier span dangling.
class Pm4Builder {
public:
    using Op = PM4ItOpcode;

    Pm4Builder& Packet(Op op, std::initializer_list<u32> payload) {
        return Packet(op, std::vector<u32>(payload));
    }
    Pm4Builder& Packet(Op op, const std::vector<u32>& payload) {
        words.push_back(PM4Type3Raw(op, static_cast<u32>(payload.size())));
        words.insert(words.end(), payload.begin(), payload.end());
        return *this;
    }
    Pm4Builder& Raw(std::initializer_list<u32> dwords) {
        words.insert(words.end(), dwords);
        return *this;
    }

    Pm4Builder& SetContextReg(u32 offset, std::initializer_list<u32> values) { return SetReg(Op::SetContextReg, offset, values); }
    Pm4Builder& SetShReg(u32 offset, std::initializer_list<u32> values) { return SetReg(Op::SetShReg, offset, values); }
    // `offset` counts from the base of the register space that `op` selects, and the values go to
    // consecutive registers: SetContextReg(0x1E, {11, 22}) has the payload 0x1E, 11, 22 and sets
    // registers 0xA01E and 0xA01F.
    Pm4Builder& SetReg(Op op, u32 offset, std::initializer_list<u32> values) {
        std::vector<u32> payload{offset};
        payload.insert(payload.end(), values);
        return Packet(op, payload);
    }

    Pm4Builder& DrawIndex2(u32 count) { return Packet(Op::DrawIndex2, {count, 0x1000, 0, count, 0}); }
    Pm4Builder& DrawIndexAuto(u32 count) { return Packet(Op::DrawIndexAuto, {count, 2}); }
    // The count goes in twice, as the maximum index size and as the number of indices to draw,
    // with the start offset between them.
    Pm4Builder& DrawIndexOffset2(u32 offset, u32 count) { return Packet(Op::DrawIndexOffset2, {count, offset, count, 0}); }
    Pm4Builder& DispatchDirect(u32 x, u32 y, u32 z, u32 initiator = 1) {
        return Packet(Op::DispatchDirect, {x, y, z, initiator});
    }
    Pm4Builder& SetBase(VAddr address) {
        return Packet(Op::SetBase, {1, static_cast<u32>(address), static_cast<u32>(address >> 32)});
    }

    Pm4Builder& WriteData(VAddr address, std::initializer_list<u32> data) {
        std::vector<u32> payload{5u << 8, static_cast<u32>(address), static_cast<u32>(address >> 32)};
        // The payload has no length field: the header's count, taken from the payload size, tells
        // how many data dwords follow the address.
        payload.insert(payload.end(), data);
        return Packet(Op::WriteData, payload);
    }
    Pm4Builder& EventWriteEop(VAddr address, DataSelect data_sel, InterruptSelect int_sel, u64 data) {
        // Address bits 32..47 share this dword with the two selectors. With address
        // 0x10'0000'0040, int_sel 0 and data_sel 2 it is 0x40000010.
        const u32 dword3 = static_cast<u32>((address >> 32) & 0xFFFF) | (static_cast<u32>(int_sel) << 24) |
                           (static_cast<u32>(data_sel) << 29);
        return Packet(Op::EventWriteEop, {0x504, static_cast<u32>(address), dword3, static_cast<u32>(data),
                                          static_cast<u32>(data >> 32)});
    }
    Pm4Builder& EventWriteEos(VAddr address, u32 command, u32 data) {
        const u32 dword3 = static_cast<u32>((address >> 32) & 0xFFFF) | (command << 29);
        return Packet(Op::EventWriteEos, {0x62F, static_cast<u32>(address), dword3, data});
    }
    Pm4Builder& MemSemaphore(VAddr address, bool signal, bool write = false) {
        // Address bits stop at 39 here, so the semaphore must lie below 2^40. The operation is in
        // the top three bits: signalling 0x10'0000'0000 gives 0xC0000010, waiting on it
        // 0xE0000010.
        const u32 dword2 = static_cast<u32>((address >> 32) & 0xFF) | (u32{write} << 20) | ((signal ? 6u : 7u) << 29);
        return Packet(Op::MemSemaphore, {static_cast<u32>(address), dword2});
    }
    /// A memory wait (function 3 = equal, 4 = not equal, ...).
    Pm4Builder& WaitRegMem(VAddr address, u32 function, u32 ref, u32 mask = 0xFFFFFFFF) {
        // Bit 4 has memory polled instead of a register; the mask is applied to the polled value
        // before the comparison with `ref`.
        return Packet(Op::WaitRegMem,
                      {function | (1u << 4), static_cast<u32>(address), static_cast<u32>(address >> 32), ref, mask, 10});
    }
    Pm4Builder& IndirectBuffer(std::span<const u32> ib) {
        // The packet keeps just the address and the length in dwords, so the buffer must stay in
        // place until the packet has been run.
        const VAddr address = reinterpret_cast<VAddr>(ib.data());
        return Packet(Op::IndirectBuffer, {static_cast<u32>(address), static_cast<u32>(address >> 32) & 0xFFFF,
                                           static_cast<u32>(ib.size())});
    }
    Pm4Builder& CondExec(VAddr address, u32 exec_count) {
        return Packet(Op::CondExec, {static_cast<u32>(address), static_cast<u32>(address >> 32) & 0xFFFF, exec_count});
    }
    Pm4Builder& DmaData(DmaDataSrc src, DmaDataDst dst, u64 src_addr_or_data, VAddr dst_addr, u32 num_bytes) {
        const u32 dword1 = (static_cast<u32>(dst) << 20) | (static_cast<u32>(src) << 29);
        return Packet(Op::DmaData, {dword1, static_cast<u32>(src_addr_or_data), static_cast<u32>(src_addr_or_data >> 32),
                                    static_cast<u32>(dst_addr), static_cast<u32>(dst_addr >> 32), num_bytes});
    }
    Pm4Builder& Nop(std::initializer_list<u32> payload) { return Packet(Op::Nop, payload); }

    std::span<const u32> Span() const { return words; }
    size_t Size() const { return words.size(); }

    std::vector<u32> words;
};

} // namespace AmdGpu::TestSupport
