// A test oracle: runs one unstructured, pre-SSA IR block over a 64-lane wave. Register reads and
// writes go to the wave's SGPRs, VGPRs, EXEC, VCC, SCC and M0; attributes come from a table.
// Each opcode is evaluated from its meaning, independently of the translator under test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR::Test {

constexpr u32 WaveSize = 64;

struct Wave {
    std::array<u32, 104> sgpr{};
    std::array<std::array<u32, WaveSize>, 256> vgpr{};
    std::array<u32, 104> user_data{};
    u64 exec = ~u64{0};
    u64 vcc = 0;
    bool scc = false;
    u32 m0 = 0;
    /// (attribute, component) to the per-lane bit patterns.
    std::map<std::pair<Attribute, u32>, std::array<u32, WaveSize>> attributes;
    /// SGPR numbers in the order the block wrote them.
    std::vector<u32> sgpr_writes;
    std::vector<u32> vgpr_writes;

    void SetVgprAllLanes(u32 reg, u32 value) {
        vgpr[reg].fill(value);
    }
};

/// Up to four components, each as a 64-bit pattern (F32 and U32 in the low half).
using Lane = std::array<u64, 4>;

class Evaluator {
public:
    explicit Evaluator(Wave& wave_) : wave{wave_} {}

    void Run(const Block& block) {
        for (const Inst& inst : block) {
            Step(inst);
        }
    }

private:
    static f32 F(u64 bits) {
        return std::bit_cast<f32>(static_cast<u32>(bits));
    }
    static u64 B(f32 value) {
        return std::bit_cast<u32>(value);
    }
    static f64 D(u64 bits) {
        return std::bit_cast<f64>(bits);
    }
    static u64 B64(f64 value) {
        return std::bit_cast<u64>(value);
    }
    static f32 HalfToFloat(u32 bits) {
        return static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(bits)));
    }
    static u32 FloatToHalf(f32 value) {
        return std::bit_cast<u16>(static_cast<_Float16>(value));
    }

    Lane Arg(const Inst& inst, size_t index, u32 lane) const {
        const Value value = inst.Arg(index);
        if (const Inst* producer = value.TryInst()) {
            return results.at(producer)[lane];
        }
        switch (value.Type()) {
        case Type::U1:
            return {value.U1() ? 1u : 0u};
        case Type::U32:
            return {value.U32()};
        case Type::F32:
            return {B(value.F32())};
        case Type::U64:
            return {value.U64()};
        case Type::F64:
            return {B64(value.F64())};
        case Type::ScalarReg:
            return {static_cast<u32>(value.ScalarReg())};
        case Type::VectorReg:
            return {static_cast<u32>(value.VectorReg())};
        case Type::Attribute:
            return {static_cast<u64>(value.Attribute())};
        default:
            ADD_FAILURE() << "argument kind the evaluator does not know";
            return {};
        }
    }

    bool Active(u32 lane) const {
        return (wave.exec >> lane) & 1;
    }

    void Step(const Inst& inst) {
        std::array<Lane, WaveSize> out{};
        const Opcode op = inst.GetOpcode();
        // Cross-lane and wave-state operations first.
        switch (op) {
        case Opcode::Ballot: {
            u64 mask = 0;
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                if (Active(lane) && Arg(inst, 0, lane)[0]) {
                    mask |= u64{1} << lane;
                }
            }
            out.fill(Lane{mask});
            results[&inst] = out;
            return;
        }
        case Opcode::SetScalarRegister: {
            const u32 reg = static_cast<u32>(Arg(inst, 0, 0)[0]);
            wave.sgpr.at(reg) = static_cast<u32>(Arg(inst, 1, FirstLane())[0]);
            wave.sgpr_writes.push_back(reg);
            return;
        }
        case Opcode::SetVccLo:
        case Opcode::SetVccHi: {
            const u64 value = static_cast<u32>(Arg(inst, 0, FirstLane())[0]);
            wave.vcc = op == Opcode::SetVccLo ? (wave.vcc & ~u64{0xFFFFFFFF}) | value
                                              : (wave.vcc & 0xFFFFFFFF) | (value << 32);
            return;
        }
        case Opcode::SetM0:
            wave.m0 = static_cast<u32>(Arg(inst, 0, FirstLane())[0]);
            return;
        case Opcode::SetScc:
            wave.scc = Arg(inst, 0, FirstLane())[0] != 0;
            return;
        case Opcode::SetExec: {
            u64 exec = 0;
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                if (Arg(inst, 0, lane)[0]) {
                    exec |= u64{1} << lane;
                }
            }
            wave.exec = exec;
            return;
        }
        case Opcode::SetVectorRegister: {
            const u32 reg = static_cast<u32>(Arg(inst, 0, 0)[0]);
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                if (Active(lane)) {
                    wave.vgpr.at(reg)[lane] = static_cast<u32>(Arg(inst, 1, lane)[0]);
                }
            }
            wave.vgpr_writes.push_back(reg);
            return;
        }
        case Opcode::Prologue:
        case Opcode::Void:
            return;
        default:
            break;
        }
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            out[lane] = Lanewise(inst, op, lane);
        }
        results[&inst] = out;
    }

    u32 FirstLane() const {
        return wave.exec ? static_cast<u32>(std::countr_zero(wave.exec)) : 0;
    }

    Lane Lanewise(const Inst& inst, Opcode op, u32 lane) {
        const auto a = [&](size_t i) { return Arg(inst, i, lane)[0]; };
        const auto u = [&](size_t i) { return static_cast<u32>(a(i)); };
        const auto s = [&](size_t i) { return static_cast<s32>(u(i)); };
        const auto f = [&](size_t i) { return F(a(i)); };
        const auto d = [&](size_t i) { return D(a(i)); };
        switch (op) {
        case Opcode::ConditionRef:
            return {a(0)};
        case Opcode::GetScalarRegister:
            return {wave.sgpr.at(u(0))};
        case Opcode::GetVectorRegister:
            return {wave.vgpr.at(u(0))[lane]};
        case Opcode::GetUserData:
            return {wave.user_data.at(u(0))};
        case Opcode::GetScc:
            return {wave.scc ? 1u : 0u};
        case Opcode::GetExec:
            return {(wave.exec >> lane) & 1};
        case Opcode::GetVcc:
            return {(wave.vcc >> lane) & 1};
        case Opcode::GetVccLo:
            return {wave.vcc & 0xFFFFFFFF};
        case Opcode::GetVccHi:
            return {wave.vcc >> 32};
        case Opcode::GetM0:
            return {wave.m0};
        case Opcode::GetAttribute:
            return {Attribute(static_cast<IR::Attribute>(a(0)), u(1), lane)};
        case Opcode::GetAttributeU32:
            return {Attribute(static_cast<IR::Attribute>(a(0)), u(1), lane)};
        case Opcode::GetAttributeU1:
            return {Attribute(static_cast<IR::Attribute>(a(0)), u(1), lane) != 0 ? 1u : 0u};
        case Opcode::InverseBallot:
            return {(a(0) >> lane) & 1};
        case Opcode::SelectU1:
        case Opcode::SelectU32:
        case Opcode::SelectF32:
        case Opcode::SelectU64:
            return {a(0) ? a(1) : a(2)};
        case Opcode::BitCastU32F32:
        case Opcode::BitCastF32U32:
        case Opcode::BitCastU16F16:
        case Opcode::BitCastF16U16:
            return {a(0)};
        case Opcode::CompositeConstructU32x2:
        case Opcode::CompositeConstructF32x2:
            return {a(0), a(1)};
        case Opcode::CompositeConstructF32x4:
            return {a(0), a(1), a(2), a(3)};
        case Opcode::CompositeShuffleF32x4: {
            const Lane first = Arg(inst, 0, lane);
            const Lane second = Arg(inst, 1, lane);
            Lane result{};
            for (size_t i = 0; i < 4; ++i) {
                const u32 index = u(2 + i);
                result[i] = index < 4 ? first[index] : second[index - 4];
            }
            return result;
        }
        case Opcode::CompositeExtractF32x4:
        case Opcode::CompositeExtractU32x2:
        case Opcode::CompositeExtractF32x2:
            return {Arg(inst, 0, lane).at(u(1))};
        case Opcode::PackUint2x32:
        case Opcode::PackDouble2x32: {
            const Lane v = Arg(inst, 0, lane);
            return {(v[0] & 0xFFFFFFFF) | (v[1] << 32)};
        }
        case Opcode::UnpackUint2x32:
        case Opcode::UnpackDouble2x32:
            return {a(0) & 0xFFFFFFFF, a(0) >> 32};
        case Opcode::UnpackUint2x16:
            return {u(0) & 0xFFFF, u(0) >> 16};
        case Opcode::PackUint2x16: {
            const Lane v = Arg(inst, 0, lane);
            return {(v[0] & 0xFFFF) | ((v[1] & 0xFFFF) << 16)};
        }
        case Opcode::UnpackHalf2x16:
            return {B(HalfToFloat(u(0) & 0xFFFF)), B(HalfToFloat(u(0) >> 16))};
        case Opcode::PackHalf2x16: {
            const Lane v = Arg(inst, 0, lane);
            return {FloatToHalf(F(v[0])) | (u64{FloatToHalf(F(v[1]))} << 16)};
        }
        case Opcode::ConvertF16F32:
            return {FloatToHalf(f(0))};
        case Opcode::ConvertF32F16:
            return {B(HalfToFloat(u(0)))};
        case Opcode::ConvertU32U16:
            return {u(0) & 0xFFFF};
        case Opcode::ConvertU16U32:
            return {u(0) & 0xFFFF};
        case Opcode::FPAbs32:
            return {u(0) & 0x7FFFFFFFu};
        case Opcode::FPNeg32:
            return {u(0) ^ 0x80000000u};
        case Opcode::FPAbs64:
            return {a(0) & ~(u64{1} << 63)};
        case Opcode::FPNeg64:
            return {a(0) ^ (u64{1} << 63)};
        case Opcode::FPMul32:
            return {B(f(0) * f(1))};
        case Opcode::FPMul64:
            return {B64(d(0) * d(1))};
        case Opcode::FPSaturate32:
            // NaN becomes 0.
            return {B(f(0) > 0.0f ? std::fmin(f(0), 1.0f) : 0.0f)};
        case Opcode::FPSaturate64:
            return {B64(d(0) > 0.0 ? std::fmin(d(0), 1.0) : 0.0)};
        case Opcode::FPClamp32:
            // min(max(x, lo), hi) with the host's NaN rules: a NaN input stays NaN.
            return {std::isnan(f(0)) ? a(0) : B(std::fmin(std::fmax(f(0), f(1)), f(2)))};
        case Opcode::FPClamp64:
            return {std::isnan(d(0)) ? a(0) : B64(std::fmin(std::fmax(d(0), d(1)), d(2)))};
        case Opcode::FPAdd32:
            return {B(f(0) + f(1))};
        case Opcode::FPSub32:
            return {B(f(0) - f(1))};
        case Opcode::FPDiv32:
            return {B(f(0) / f(1))};
        case Opcode::FPPow:
            return {B(std::pow(f(0), f(1)))};
        case Opcode::FPOrdGreaterThan32:
            return {f(0) > f(1) ? 1u : 0u};
        case Opcode::ConvertF32S32:
            return {B(static_cast<f32>(s(0)))};
        case Opcode::ConvertF32U32:
            return {B(static_cast<f32>(u(0)))};
        case Opcode::IMul32:
            return {u(0) * u(1)};
        case Opcode::FPRecip32:
            return {B(1.0f / f(0))};
        case Opcode::INeg32:
            return {static_cast<u32>(-s(0))};
        case Opcode::IAdd32:
            return {static_cast<u32>(u(0) + u(1))};
        case Opcode::ISub32:
            return {static_cast<u32>(u(0) - u(1))};
        case Opcode::UDiv32:
            return {u(1) == 0 ? 0u : u(0) / u(1)};
        case Opcode::BitwiseAnd32:
            return {u(0) & u(1)};
        case Opcode::BitwiseXor32:
            return {u(0) ^ u(1)};
        case Opcode::BitwiseOr32:
            return {u(0) | u(1)};
        case Opcode::BitFieldUExtract:
            return {u(2) == 0 ? 0u : (u(0) >> u(1)) & static_cast<u32>((u64{1} << u(2)) - 1)};
        case Opcode::BitFieldSExtract: {
            if (u(2) == 0) {
                return {0u};
            }
            const u32 shift = 32 - u(2);
            return {static_cast<u32>(static_cast<s32>(u(0) >> u(1) << shift) >> shift)};
        }
        case Opcode::BitFieldInsert32: {
            const u32 mask = static_cast<u32>(((u64{1} << u(3)) - 1) << u(2));
            return {(u(0) & ~mask) | ((u(1) << u(2)) & mask)};
        }
        case Opcode::UMin32:
            return {std::min(u(0), u(1))};
        case Opcode::SClamp32:
            return {static_cast<u32>(std::min(std::max(s(0), s(1)), s(2)))};
        default:
            ADD_FAILURE() << "opcode the evaluator does not know: " << NameOf(op);
            return {};
        }
    }

    u32 Attribute(IR::Attribute attribute, u32 comp, u32 lane) const {
        const auto it = wave.attributes.find({attribute, comp});
        if (it == wave.attributes.end()) {
            ADD_FAILURE() << "attribute missing from the test table: " << static_cast<u32>(attribute) << "." << comp;
            return 0;
        }
        return it->second[lane];
    }

    Wave& wave;
    std::unordered_map<const Inst*, std::array<Lane, WaveSize>> results;
};

} // namespace Shader::IR::Test
