// Value numbering of resource-table address computations: two reads of the same table dword, also
// when computed by different but equal instructions, get one number and so one flat-buffer slot.
#pragma once

#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

/// The twelve operations an offset into a resource table may be computed with, and that the
/// walker can recompute.
inline bool IsOffsetOperation(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::IAdd32:
    case IR::Opcode::ISub32:
    case IR::Opcode::IMul32:
    case IR::Opcode::ShiftLeftLogical32:
    case IR::Opcode::ShiftRightLogical32:
    case IR::Opcode::BitwiseAnd32:
    case IR::Opcode::BitwiseOr32:
    case IR::Opcode::BitwiseXor32:
    case IR::Opcode::BitwiseNot32:
    case IR::Opcode::UMin32:
    case IR::Opcode::UMax32:
    case IR::Opcode::BitFieldUExtract:
        return true;
    default:
        return false;
    }
}

class SrtGvnTable {
public:
    using InstVector = boost::container::small_vector<u32, 8>;

    /// The number of `value`: cached, else computed for an instruction, else new for an immediate.
    u32 GetValueNumber(const IR::Value& value) {
        if (const auto it = value_numbers.find(value); it != value_numbers.end()) {
            return it->second;
        }
        if (IR::Inst* const inst = value.TryInst()) {
            return ComputeInstValueNumber(inst);
        }
        const u32 number = next_num++;
        value_numbers.emplace(value, number);
        return number;
    }

    /// Numbers an instruction seen for the first time: equal shapes (IsArgHashInst) share a number,
    /// anything else gets a new one.
    u32 ComputeInstValueNumber(IR::Inst* inst) {
        ASSERT(!value_numbers.contains(IR::Value{inst}));
        u32 number;
        if (IsArgHashInst(inst)) {
            const InstVector key = MakeInstVector(inst);
            const auto [it, added] = iv_to_vn.try_emplace(key, next_num);
            if (added) {
                ++next_num;
            }
            number = it->second;
        } else {
            number = next_num++;
        }
        value_numbers.emplace(IR::Value{inst}, number);
        return number;
    }

    /// The offset operations, the constant-memory sources and CompositeConstructU32x2: pure
    /// instructions whose value follows from their opcode, flags and operands.
    static bool IsArgHashInst(const IR::Inst* inst) {
        const IR::Opcode op = inst->GetOpcode();
        if (!IsOffsetOperation(op) && op != IR::Opcode::ReadConst && op != IR::Opcode::ReadConstBuffer &&
            op != IR::Opcode::GetUserData && op != IR::Opcode::CompositeConstructU32x2) {
            return false;
        }
        ASSERT(!inst->MayHaveSideEffects());
        return true;
    }

    /// [opcode, low 32 bits of the flags, the number of each operand]; the program counter of a
    /// ReadConstBuffer lies above the low flags and does not take part.
    InstVector MakeInstVector(IR::Inst* inst) {
        InstVector key;
        key.push_back(static_cast<u32>(inst->GetOpcode()));
        key.push_back(inst->Flags<u32>());
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            key.push_back(GetValueNumber(inst->Arg(i)));
        }
        return key;
    }

private:
    struct ValueHash {
        std::size_t operator()(const IR::Value& value) const {
            return static_cast<std::size_t>(value.Hash());
        }
    };
    struct HashInstVector {
        std::size_t operator()(const InstVector& key) const {
            u32 h = 0;
            for (const u32 e : key) {
                h = e ^ (h + (e << 6) + (e >> 2) + 0x9E3779B9u);
            }
            return h;
        }
    };

    std::unordered_map<IR::Value, u32, ValueHash> value_numbers;
    u32 next_num = 0;
    std::unordered_map<InstVector, u32, HashInstVector> iv_to_vn;
};

} // namespace Shader::Optimization
