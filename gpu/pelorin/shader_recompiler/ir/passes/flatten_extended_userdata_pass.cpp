// Flattening of the guest's resource tables: every dword the shader reads through a user-data
// pointer (and through pointers read from those tables) gets a slot in the flat user-data buffer,
// and a generated host walker copies those dwords into their slots before each draw.
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <absl/container/flat_hash_map.h>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>
#include <xbyak/xbyak.h>

#include "common/decoder.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/srt.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/srt_gvn_table.h"
#include "shader_recompiler/walker_code.h"
#include "shader_recompiler/walker_plan.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::Value;
using Xbyak::CodeGenerator;
using Xbyak::Reg32;
using namespace Xbyak::util;

/// Where each instruction stands in the program (block index, position in the block): a total
/// order that is the same on every run, so the flat layout, the walker bytes and the stored
/// records are reproducible. Only looked up, never walked.
using ProgramOrder = absl::flat_hash_map<const IR::Inst*, u64>;

struct PointerListCompare {
    const ProgramOrder* order;

    bool operator()(const Value& a, const Value& b) const {
        const IR::Inst* const ia = a.TryInst();
        const IR::Inst* const ib = b.TryInst();
        if (ia == nullptr || ib == nullptr) {
            if (ia == nullptr && ib == nullptr) {
                return static_cast<u32>(a.RawPayload()) < static_cast<u32>(b.RawPayload());
            }
            return ia == nullptr; // immediates first
        }
        return order->at(ia) < order->at(ib);
    }
};

/// The readers of one table dword. Normally one; readers with different value numbers whose
/// offset is the same instruction on the same pointer share the entry and its slot.
using Readers = boost::container::small_vector<IR::Inst*, 1>;
using PointerUses = std::map<Value, Readers, PointerListCompare>;

struct PassInfo {
    explicit PassInfo(const ProgramOrder& order_) : order{order_} {}

    /// The canonical instruction of `inst`'s value number: the first one registered.
    IR::Inst* DeduplicateInstruction(IR::Inst* inst) {
        const u32 number = gvn_table.GetValueNumber(Value{inst});
        return vn_to_inst.try_emplace(number, inst).first->second;
    }

    PointerUses& UsesOf(IR::Inst* pointer) {
        return pointer_uses.try_emplace(pointer, PointerListCompare{&order}).first->second;
    }

    const ProgramOrder& order;
    SrtGvnTable gvn_table;
    std::unordered_map<IR::Inst*, PointerUses> pointer_uses;
    std::map<IR::ScalarReg, IR::Inst*> srt_roots;
    std::unordered_map<u32, IR::Inst*> vn_to_inst;
    u16 dst_off_dw = 0;
    /// The steps emitted so far; invalid once an offset is not a constant.
    std::vector<WalkerStep> plan;
    bool plan_valid = true;
};

bool IsReadConstSource(const Value& value) {
    const IR::Inst* const inst = value.TryInst();
    if (inst == nullptr) {
        return false;
    }
    const Opcode op = inst->GetOpcode();
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData;
}

u32 Imm(const Value& value) {
    return static_cast<u32>(value.RawPayload());
}

/// Folds a 64-bit address increased by a byte addend (with the carry into the high dword) into
/// the dword offset of the ReadConsts that read through it.
void SimplifyReadConstAddressAdd(IR::Inst& read) {
    IR::Inst* const base = read.Arg(0).TryInst();
    if (base == nullptr || base->GetOpcode() != Opcode::CompositeConstructU32x2) {
        return;
    }
    IR::Inst* const lo = base->Arg(0).TryInst();
    IR::Inst* const hi = base->Arg(1).TryInst();
    if (lo == nullptr || hi == nullptr || lo->GetOpcode() != Opcode::IAdd32 || hi->GetOpcode() != Opcode::IAdd32) {
        return;
    }
    Value pointer;
    Value addend;
    if (IsReadConstSource(lo->Arg(0))) {
        pointer = lo->Arg(0);
        addend = lo->Arg(1);
    } else if (IsReadConstSource(lo->Arg(1))) {
        pointer = lo->Arg(1);
        addend = lo->Arg(0);
    } else {
        return;
    }
    const IR::Inst* const carry = hi->Arg(1).TryInst();
    if (carry == nullptr || carry->GetOpcode() != Opcode::SelectU32 || !carry->Arg(1).IsImmediate() ||
        Imm(carry->Arg(1)) != 1 || !carry->Arg(2).IsImmediate() || Imm(carry->Arg(2)) != 0) {
        return;
    }
    base->SetArg(0, pointer);
    base->SetArg(1, hi->Arg(0));
    // Copied: rewriting the users does not change the base's use list, but keep the walk plain.
    const IR::UseList uses = base->Uses();
    for (const IR::Use& use : uses) {
        IR::Inst* const user = use.user;
        ASSERT_MSG(user->GetOpcode() == Opcode::ReadConst && use.operand == 0,
                   "A folded resource-table address is used by {}", user->GetOpcode());
        IR::IREmitter ir{*user->GetParent(), IR::Block::InstructionList::s_iterator_to(*user)};
        const Value dword_addend = addend.IsImmediate()
                                       ? Value{Imm(addend) >> 2}
                                       : Value{ir.ShiftRightLogical(IR::U32{addend}, ir.Imm32(2u))};
        const Value offset = user->Arg(1);
        if (offset.IsImmediate() && dword_addend.IsImmediate()) {
            user->SetArg(1, Value{Imm(offset) + Imm(dword_addend)});
        } else {
            user->SetArg(1, ir.IAdd(IR::U32{offset}, IR::U32{dword_addend}));
        }
    }
}

/// All-ones for 32 bits or more (a shift by the width would be undefined).
u32 FieldMask(u32 count) {
    return count >= 32 ? std::numeric_limits<u32>::max() : (1u << count) - 1;
}

/// Emits code leaving the offset computation `value` in `dst`. May use ECX, EDX and the stack;
/// leaves RSP as it found it. False (with the stack balanced) when the walker cannot compute it.
bool ComputeOffset(CodeGenerator& c, const Reg32& dst, PassInfo& pass, const Value& value) {
    ASSERT(dst != ecx && dst != edx);
    IR::Inst* const inst = value.TryInst();
    ASSERT(inst != nullptr);
    const auto dst64 = dst.cvt64();
    const Opcode op = inst->GetOpcode();
    switch (op) {
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer: {
        // Stored by the walker earlier in the same run.
        const u16 slot = GetFlatbufOffset(*pass.DeduplicateInstruction(inst));
        if (slot == 0) {
            return false;
        }
        c.mov(dst, c.dword[rsi + slot * 4]);
        return true;
    }
    case Opcode::GetUserData:
        c.mov(dst, c.dword[rsi + static_cast<u32>(inst->Arg(0).ScalarReg()) * 4]);
        return true;
    default:
        break;
    }
    if (!IsOffsetOperation(op)) {
        LOG_ERROR(Render_Recompiler, "Unexpected instruction for offset computation, {}", op);
        return false;
    }
    ASSERT(!inst->AreAllArgsImmediates());
    const auto compute = [&](std::size_t arg) { return ComputeOffset(c, dst, pass, inst->Arg(arg)); };
    // After a push: a failing computation drops the pushed word before giving up.
    const auto compute_pushed = [&](std::size_t arg) {
        if (compute(arg)) {
            return true;
        }
        c.add(rsp, 8);
        return false;
    };

    if (op == Opcode::BitwiseNot32) {
        if (!compute(0)) {
            return false;
        }
        c.not_(dst);
        return true;
    }
    if (op == Opcode::BitFieldUExtract) {
        const Value base = inst->Arg(0);
        const Value offset = inst->Arg(1);
        const Value count = inst->Arg(2);
        if (base.IsImmediate()) {
            c.mov(dst, Imm(base));
        } else if (!compute(0)) {
            return false;
        }
        if (!offset.IsImmediate()) {
            c.push(dst64);
            if (!compute_pushed(1)) {
                return false;
            }
            c.mov(ecx, dst);
            c.shr(c.dword[rsp], cl);
            if (count.IsImmediate()) {
                c.pop(dst64);
                c.and_(dst, FieldMask(Imm(count)));
                return true;
            }
        } else {
            c.shr(dst, static_cast<u8>(Imm(offset)));
            if (count.IsImmediate()) {
                c.and_(dst, FieldMask(Imm(count)));
                return true;
            }
            c.push(dst64);
        }
        // The shifted base is on the stack; the mask comes from the computed count.
        if (!compute_pushed(2)) {
            return false;
        }
        // A 64-bit mask computation: a count of 32 (or up to 63) gives all ones in the low dword,
        // where a 32-bit shift would take the count modulo 32.
        c.mov(ecx, dst);
        c.mov(edx, 1);
        c.shl(rdx, cl);
        c.dec(rdx);
        c.and_(c.dword[rsp], edx);
        c.pop(dst64);
        return true;
    }

    const Value a = inst->Arg(0);
    const Value b = inst->Arg(1);
    const bool shift = op == Opcode::ShiftLeftLogical32 || op == Opcode::ShiftRightLogical32;
    const auto shift_by_cl = [&] {
        if (op == Opcode::ShiftLeftLogical32) {
            c.shl(dst, cl);
        } else {
            c.shr(dst, cl);
        }
    };
    if (!a.IsImmediate() && !b.IsImmediate()) {
        if (shift) {
            if (!compute(1)) {
                return false;
            }
            c.push(dst64);
            if (!compute_pushed(0)) {
                return false;
            }
            c.pop(rcx);
            shift_by_cl();
            return true;
        }
        if (!compute(0)) {
            return false;
        }
        c.push(dst64);
        if (!compute_pushed(1)) {
            return false;
        }
        const auto top = c.dword[rsp];
        switch (op) {
        case Opcode::IAdd32:
            c.add(dst, top);
            break;
        case Opcode::ISub32:
            c.neg(dst);
            c.add(dst, top);
            break;
        case Opcode::IMul32:
            c.imul(dst, top);
            break;
        case Opcode::BitwiseAnd32:
            c.and_(dst, top);
            break;
        case Opcode::BitwiseOr32:
            c.or_(dst, top);
            break;
        case Opcode::BitwiseXor32:
            c.xor_(dst, top);
            break;
        case Opcode::UMin32:
            c.cmp(dst, top);
            c.cmova(dst, top);
            break;
        case Opcode::UMax32:
            c.cmp(dst, top);
            c.cmovb(dst, top);
            break;
        default:
            UNREACHABLE();
        }
        c.add(rsp, 8);
        return true;
    }

    // One operand is the immediate k.
    const bool k_first = a.IsImmediate();
    const u32 k = Imm(k_first ? a : b);
    if (!compute(k_first ? 1 : 0)) {
        return false;
    }
    if (shift) {
        if (!k_first) {
            if (op == Opcode::ShiftLeftLogical32) {
                c.shl(dst, static_cast<u8>(k));
            } else {
                c.shr(dst, static_cast<u8>(k));
            }
            return true;
        }
        c.mov(ecx, dst);
        c.mov(dst, k);
        shift_by_cl();
        return true;
    }
    switch (op) {
    case Opcode::IAdd32:
        c.add(dst, k);
        break;
    case Opcode::ISub32:
        if (k_first) {
            c.neg(dst);
            c.add(dst, k);
        } else {
            c.sub(dst, k);
        }
        break;
    case Opcode::IMul32:
        c.imul(dst, dst, static_cast<int>(k));
        break;
    case Opcode::BitwiseAnd32:
        c.and_(dst, k);
        break;
    case Opcode::BitwiseOr32:
        c.or_(dst, k);
        break;
    case Opcode::BitwiseXor32:
        c.xor_(dst, k);
        break;
    case Opcode::UMin32:
    case Opcode::UMax32:
        c.mov(ecx, k);
        c.cmp(dst, ecx);
        if (op == Opcode::UMin32) {
            c.cmova(dst, ecx);
        } else {
            c.cmovb(dst, ecx);
        }
        break;
    default:
        UNREACHABLE();
    }
    return true;
}

/// Loads the dword (or with `qword`, the pointer) at table dword `offset` of the table in RDI into
/// `dst`. False when the offset cannot be computed.
bool LoadTableEntry(CodeGenerator& c, PassInfo& pass, const Value& offset, const Xbyak::Reg& dst) {
    const bool pointer = dst.getBit() == 64;
    const auto at = [&](const Xbyak::RegExp& address) {
        if (pointer) {
            c.mov(dst, c.qword[address]);
        } else {
            c.mov(dst, c.dword[address]);
        }
    };
    if (offset.IsImmediate()) {
        const u64 bytes = u64{Imm(offset)} * 4;
        if (bytes <= static_cast<u64>(std::numeric_limits<s32>::max())) {
            at(rdi + static_cast<u32>(bytes));
        } else {
            c.mov(r10, bytes);
            at(rdi + r10);
        }
        return true;
    }
    if (!ComputeOffset(c, r10d, pass, offset)) {
        LOG_ERROR(Render_Recompiler, "Failed to compute offset for SRT walker");
        return false;
    }
    c.shl(r10d, 2);
    c.mov(r10d, r10d); // clears bits 32 to 63
    at(rdi + r10);
    return true;
}

bool HasNoSlot(const IR::Inst& pointer) {
    const Opcode op = pointer.GetOpcode();
    return (op == Opcode::ReadConst || op == Opcode::ReadConstBuffer) && GetFlatbufOffset(pointer) == 0;
}

/// Emits the walker code of one pointer and of the pointers read through it. On entry RDI holds
/// the table that contains the pointer (the user data for a root); on exit RDI is unchanged.
void VisitPointer(const Value& offset, IR::Inst* pointer, PassInfo& pass, CodeGenerator& c) {
    if (HasNoSlot(*pointer)) {
        return;
    }
    if (offset.IsImmediate()) {
        pass.plan.push_back({WalkerStep::Op::Enter, Imm(offset)});
    } else {
        pass.plan_valid = false;
    }
    c.push(rdi);
    if (!LoadTableEntry(c, pass, offset, rdi)) {
        c.pop(rdi);
        pass.plan_valid = false;
        return;
    }
    // A buffer descriptor keeps its stride above the address.
    c.mov(r10, 0x0000FFFFFFFFFFFFull);
    c.and_(rdi, r10);
    const auto it = pass.pointer_uses.find(pointer);
    ASSERT(it != pass.pointer_uses.end());
    PointerUses& uses = it->second;
    for (const auto& [read_offset, readers] : uses) {
        if (!LoadTableEntry(c, pass, read_offset, r10d)) {
            pass.plan_valid = false;
            continue;
        }
        if (read_offset.IsImmediate()) {
            pass.plan.push_back({WalkerStep::Op::Copy, Imm(read_offset)});
        } else {
            pass.plan_valid = false;
        }
        ASSERT_MSG(pass.dst_off_dw < std::numeric_limits<u16>::max(), "Flat buffer full: {} dwords",
                   pass.dst_off_dw);
        c.mov(c.dword[rsi + pass.dst_off_dw * 4u], r10d);
        for (IR::Inst* const reader : readers) {
            SetFlatbufOffset(*reader, pass.dst_off_dw);
        }
        ++pass.dst_off_dw;
    }
    for (const auto& [read_offset, readers] : uses) {
        for (IR::Inst* const reader : readers) {
            if (pass.pointer_uses.contains(reader)) {
                VisitPointer(read_offset, reader, pass, c);
            }
        }
    }
    c.pop(rdi);
    pass.plan.push_back({WalkerStep::Op::Leave, 0});
}

void DumpSrtProgram(const Info& info, const u8* code, size_t size) {
    Common::DecoderImpl& decoder = *Common::Decoder::Instance();
    std::string text;
    for (size_t at = 0; at < size;) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, code + at, std::min<size_t>(15, size - at)))) {
            break;
        }
        text += decoder.disassembleInst(inst, operands, reinterpret_cast<u64>(code + at));
        text += '\n';
        at += inst.length;
    }
    IR::WriteDumpFile(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps",
                      fmt::format("{}_{:#018x}.srtprogram.txt", info.hw_stage, info.pgm_hash), text);
}

void GenerateSrtProgram(Info& info, PassInfo& pass) {
    RegisterSrtWalkerFaultHandler();
    ASSERT(info.srt_info.flattened_bufsize_dw == ShaderParams::NumShaderUserData);
    const auto [walker, size] = WalkerCode().Generate([&](CodeGenerator& c) {
        pass.dst_off_dw = ShaderParams::NumShaderUserData;
        for (const auto& [reg, pointer] : pass.srt_roots) {
            VisitPointer(Value{static_cast<u32>(reg)}, pointer, pass, c);
        }
    });
    info.srt_info.walker_func = walker;
    info.srt_info.walker_func_size = size;
    if (EmulatorSettingsImpl::IsDumpShaders()) {
        DumpSrtProgram(info, reinterpret_cast<const u8*>(walker), size);
    }
    info.srt_info.flattened_bufsize_dw = pass.dst_off_dw;
    // Only a plan that rebuilds these very bytes is kept.
    info.walker_plan.clear();
    if (pass.plan_valid && !CheckWalkerPlan(pass.plan, pass.dst_off_dw)) {
        info.walker_plan = std::move(pass.plan);
    }
}

} // namespace

bool FlattenExtendedUserdataPass(IR::Program& program) {
    ASSERT(program.info != nullptr);
    const auto is_table_read = [](const IR::Inst& inst) {
        return inst.GetOpcode() == Opcode::ReadConst ||
               (inst.GetOpcode() == Opcode::ReadConstBuffer && inst.Flags<IR::BufferInstInfo>().sharp_source);
    };
    const bool reads_tables = std::ranges::any_of(program.post_order_blocks, [&](const IR::Block* block) {
        return std::ranges::any_of(block->Instructions(), is_table_read);
    });
    if (!reads_tables) {
        // Nothing to flatten: only the flat buffer is refreshed.
        program.info->RefreshFlatBuf();
        return false;
    }
    ProgramOrder order;
    std::size_t num_insts = 0;
    for (const IR::Block* block : program.blocks) {
        num_insts += block->Instructions().size();
    }
    order.reserve(num_insts);
    for (std::size_t b = 0; b < program.blocks.size(); ++b) {
        u64 position = 0;
        for (const IR::Inst& inst : program.blocks[b]->Instructions()) {
            order.emplace(&inst, (u64{b} << 32) | position++);
        }
    }
    PassInfo pass{order};

    // Step 1: fold address additions and collect the table reads, with the constant-buffer reads
    // their offsets depend on.
    boost::container::small_vector<IR::Inst*, 32> all_readconsts;
    std::unordered_set<IR::Inst*> visited;
    std::deque<IR::Inst*> queue;
    const auto collect = [&](IR::Inst& read) {
        all_readconsts.push_back(&read);
        if (IR::Inst* const offset = read.Arg(1).TryInst()) {
            queue.push_back(offset);
        }
        while (!queue.empty()) {
            IR::Inst* const inst = queue.front();
            queue.pop_front();
            if (IsOffsetOperation(inst->GetOpcode())) {
                for (std::size_t i = inst->NumArgs(); i-- > 0;) {
                    IR::Inst* const arg = inst->Arg(i).TryInst();
                    if (arg != nullptr && visited.insert(arg).second) {
                        queue.push_back(arg);
                    }
                }
            } else if (inst->GetOpcode() == Opcode::ReadConstBuffer &&
                       !inst->Flags<IR::BufferInstInfo>().sharp_source) {
                all_readconsts.push_back(inst);
                IR::Inst* const index = inst->Arg(1).TryInst();
                if (index != nullptr && visited.insert(index).second) {
                    queue.push_back(index);
                }
            }
        }
    };
    for (auto block = program.post_order_blocks.rbegin(); block != program.post_order_blocks.rend(); ++block) {
        for (IR::Inst& inst : (*block)->Instructions()) {
            if (inst.GetOpcode() == Opcode::ReadConst) {
                SimplifyReadConstAddressAdd(inst);
                collect(inst);
            } else if (inst.GetOpcode() == Opcode::ReadConstBuffer &&
                       inst.Flags<IR::BufferInstInfo>().sharp_source) {
                collect(inst);
            }
        }
    }
    // Instructions added by the folding take part in the order after their block's others.
    for (std::size_t b = 0; b < program.blocks.size(); ++b) {
        u64 position = 0;
        for (const IR::Inst& inst : program.blocks[b]->Instructions()) {
            order[&inst] = (u64{b} << 32) | position++;
        }
    }

    // Step 2: the pointers and the dwords read through each.
    for (IR::Inst* const read : all_readconsts) {
        if (pass.DeduplicateInstruction(read) != read) {
            continue; // takes the slot of its canonical read in step 4
        }
        const IR::Inst* const base = read->Arg(0).TryInst();
        ASSERT_MSG(base != nullptr, "ReadConst base low not from constant memory");
        IR::Inst* const lo = base->Arg(0).TryInst();
        ASSERT_MSG(lo != nullptr, "ReadConst base low not from constant memory");
        if (lo->GetOpcode() == Opcode::ReadFirstLane) {
            continue;
        }
        ASSERT_MSG(IsReadConstSource(Value{lo}), "ReadConst base low not from constant memory");
        ASSERT_MSG(IsReadConstSource(base->Arg(1)), "ReadConst base high not from constant memory");
        IR::Inst* const pointer = pass.DeduplicateInstruction(lo);
        Readers& readers = pass.UsesOf(pointer)[read->Arg(1)];
        if (std::find(readers.begin(), readers.end(), read) == readers.end()) {
            readers.push_back(read);
        }
        if (pointer->GetOpcode() == Opcode::GetUserData) {
            pass.srt_roots[pointer->Arg(0).ScalarReg()] = pointer;
        }
    }

    // Step 3: the walker.
    Info& info = *program.info;
    if (!pass.srt_roots.empty()) {
        GenerateSrtProgram(info, pass);
    }

    // Step 4: equal reads share their canonical read's slot.
    for (IR::Inst* const read : all_readconsts) {
        IR::Inst* const canonical = pass.DeduplicateInstruction(read);
        SetFlatbufOffset(*read, GetFlatbufOffset(*canonical));
    }

    // Step 5: the flat buffer for the user data current at compile time.
    info.RefreshFlatBuf();
    return true;
}

} // namespace Shader::Optimization
