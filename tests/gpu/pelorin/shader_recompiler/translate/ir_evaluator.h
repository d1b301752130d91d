// A test oracle: runs one unstructured, pre-SSA IR block over a 64-lane wave. Register reads and
// writes go to the wave's SGPRs, VGPRs, EXEC, VCC, SCC and M0; attributes come from a table.
// Each opcode is evaluated from its meaning, independently of the translator under test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR::Test {

// Evaluates IR instructions one after another for all lanes, over two stores of state: the
// caller's Wave, with registers, memory, inputs and logs, and a private map from each instruction
// to the lanes it produced. Run hands instructions to Step, which handles cross-lane,
// state-writing and resource opcodes itself and passes the rest, lane by lane, to Memory or
// Lanewise. Operands are read back through Arg and ValueLane, so a producer has to run before its
// users. A test fills the Wave, runs a block, then inspects the Wave or asks for Lanes. Unknown
// opcodes and missing table entries are reported as test failures and evaluation continues with
// zero.
constexpr u32 WaveSize = 64;

/// Up to four components, each as a 64-bit pattern (F32 and U32 in the low half).
using Lane = std::array<u64, 4>;

/// One buffer or image instruction as the wave ran it: its operands in the first active lane.
struct ResourceAccess {
    Opcode op;
    // The instruction's flag bits as one raw word, kept undecoded so that a test can compare them
    // directly.
    u64 flags;
    // One entry per operand, in operand order. An absent optional operand still takes its place,
    // as a zero Lane, so positions do not shift.
    std::vector<Lane> args;
};

// Set up by the test before the run and inspected after it. The evaluator works on this object by
// reference, so counters, logs and `killed` add up when several blocks run over the same wave.
struct Wave {
    // Read and written through at(), so a register number of 104 or more throws. VCC, EXEC and M0
    // have their own fields and are not reachable by number here.
    std::array<u32, 104> sgpr{};
    // Indexed by register first, then by lane.
    std::array<std::array<u32, WaveSize>, 256> vgpr{};
    // Separate from `sgpr`, so a block that overwrites an SGPR does not change what GetUserData
    // returns.
    std::array<u32, 104> user_data{};
    // Bit L stands for lane L; a new wave starts with all 64 lanes active.
    u64 exec = ~u64{0};
    // One mask for the wave. GetVcc gives a lane its own bit, while the Lo and Hi opcodes move
    // 32-bit halves.
    u64 vcc = 0;
    // The starting SCC. Once a block has written SCC, reads go to `scc_lanes`, so a test that sets
    // this field again between runs must also reset `scc_lanes`.
    bool scc = false;
    /// SCC of every lane once the block wrote it (a 64-bit mask gives each lane its own bit);
    /// unset, every lane reads `scc`.
    std::optional<u64> scc_lanes;
    // A single value for the wave; a write takes it from the first active lane.
    u32 m0 = 0;
    /// Workgroup shared memory and the global data share, bytes.
    std::vector<u8> lds = std::vector<u8>(64 * 1024);
    // Used in place of `lds` when a shared-memory instruction's flags are nonzero, and for the
    // DataAppend counters whatever the flags.
    std::vector<u8> gds = std::vector<u8>(64 * 1024);
    /// Guest memory for constant reads: byte address to dword.
    std::map<u64, u32> memory;
    // Returned unchanged by each Memtime read: the clock does not advance during a run.
    u64 memtime = 0;
    // Counts instructions, not lanes: one Barrier adds 1 however many lanes are active. The vertex
    // and primitive counters work the same way.
    u32 barriers = 0;
    u32 emitted_vertices = 0;
    u32 emitted_primitives = 0;
    /// (attribute, component) to the per-lane bit patterns.
    std::map<std::pair<Attribute, u32>, std::array<u32, WaveSize>> attributes;
    /// Per-vertex input values, (attribute, component, vertex); a read of vertex 0 falls back to
    /// `attributes`.
    std::map<std::tuple<Attribute, u32, u32>, std::array<u32, WaveSize>> vertex_attributes;
    /// Outputs the block wrote, (attribute, component) to the active lanes' bit patterns.
    std::map<std::pair<Attribute, u32>, std::array<u32, WaveSize>> outputs;
    /// Lanes a discard killed.
    u64 killed = 0;
    // Counted apart from `barriers`, so a test can tell which kind of barrier was emitted.
    u32 device_barriers = 0;
    /// Buffer and image instructions in program order. Each load, sample, query and atomic gives
    /// lane L component C the value `resource_base` + 0x100 C + L, narrowed to the result's width.
    std::vector<ResourceAccess> accesses;
    // With a base of 0x1000, component 2 of lane 5 reads 0x1205, or 0x05 when the result type is
    // U8.
    u32 resource_base = 0;
    /// When set, gives each lane's result of a resource read from its opcode and operands instead.
    std::function<Lane(Opcode, const std::vector<Lane>&)> resource_read;
    /// SGPR numbers in the order the block wrote them.
    std::vector<u32> sgpr_writes;
    // One entry per write instruction in program order, repeats included, even if no lane was
    // active to receive the value.
    std::vector<u32> vgpr_writes;

    // Sets up a register that is uniform over the wave. It ignores `exec` and leaves no entry in
    // `vgpr_writes`. The index is not checked, so `reg` must be below 256.
    void SetVgprAllLanes(u32 reg, u32 value) {
        vgpr[reg].fill(value);
    }
};


// Results stay in the map between Run calls, so a later block can use values of an earlier one.
// They are keyed by instruction address: the blocks must stay alive and in place while the
// evaluator is in use.
class Evaluator {
public:
    explicit Evaluator(Wave& wave_) : wave{wave_} {}

    // For blocks without phis: a Phi would go through Step to Lanewise and be reported as an
    // unknown opcode. Control flow is not followed; the caller chooses which block runs next.
    void Run(const Block& block) {
        for (const Inst& inst : block) {
            Step(inst);
        }
    }

    /// Runs `block` entered from `predecessor`: its phis first take, all at once, their operands
    /// of that edge; an undefined value reads as zero.
    void Run(const Block& block, const Block* predecessor) {
        // Phi inputs are collected here before a single result is replaced, because one phi may
        // read another of the same block. If a = phi(b) and b = phi(a) hold 1 and 2, they must
        // become 2 and 1; writing at once would give 2 and 2.
        std::vector<std::pair<const Inst*, std::array<Lane, WaveSize>>> incoming;
        for (const Inst& inst : block) {
            if (inst.GetOpcode() != Opcode::Phi) {
                continue;
            }
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                // The first operand for this edge is taken. A phi with no operand for
                // `predecessor` gets no new entry, so whatever result it had before stays in
                // place.
                if (inst.PhiBlock(i) == predecessor) {
                    std::array<Lane, WaveSize> lanes{};
                    for (u32 lane = 0; lane < WaveSize; ++lane) {
                        lanes[lane] = Arg(inst, i, lane);
                    }
                    incoming.emplace_back(&inst, lanes);
                    break;
                }
            }
        }
        for (const auto& [phi, lanes] : incoming) {
            results[phi] = lanes;
        }
        for (const Inst& inst : block) {
            // Gives the same zero lanes that Lanewise gives this opcode. Phis are passed over in
            // this second walk because their results are already stored.
            if (inst.GetOpcode() == Opcode::UndefU32) {
                results[&inst] = {};
            } else if (inst.GetOpcode() != Opcode::Phi) {
                Step(inst);
            }
        }
    }

    /// The lanes of argument `index` of `inst` as they stand now.
    std::array<Lane, WaveSize> ArgLanes(const Inst& inst, size_t index) const {
        // Useful for instructions that store no result, such as register writes, where the operand
        // is the only way to see the value that went in.
        return Lanes(inst.Arg(index));
    }

    /// The lanes of a value as they stand now.
    std::array<Lane, WaveSize> Lanes(const Value& value) const {
        // An immediate gives the same value in all lanes. For an instruction this is the result
        // saved when it ran: a register read does not change when the register is written later.
        std::array<Lane, WaveSize> lanes{};
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            lanes[lane] = ValueLane(value, lane);
        }
        return lanes;
    }

private:
    static f32 F(u64 bits) {
        // Only the low 32 bits count; whatever stands above them is dropped.
        return std::bit_cast<f32>(static_cast<u32>(bits));
    }
    /// An arithmetic NaN has no defined payload: results give the canonical quiet NaN.
    static u64 B(f32 value) {
        // Float immediates pass through here as well. Opcodes that have to keep the exact bits of
        // a NaN, such as FPNeg32 and the bit casts, work on the integer pattern and do not use
        // this.
        return std::isnan(value) ? 0x7FC00000u : std::bit_cast<u32>(value);
    }
    static f64 D(u64 bits) {
        return std::bit_cast<f64>(bits);
    }
    static u64 B64(f64 value) {
        // The same rule as B, with the 64-bit quiet NaN.
        return std::isnan(value) ? 0x7FF8000000000000u : std::bit_cast<u64>(value);
    }
    /// IEEE minNum and maxNum: a NaN operand gives the other one; -0 is below +0.
    template <typename T>
    static T MinNum(T a, T b) {
        // If both operands are NaN this returns b, which is still a NaN.
        if (std::isnan(a) || std::isnan(b)) {
            return std::isnan(a) ? b : a;
        }
        // A plain < cannot order zeros. MinNum(+0, -0) finds the two equal and a without a sign
        // bit, so it returns b, the -0.
        return a < b || (a == b && std::signbit(a)) ? a : b;
    }
    template <typename T>
    static T MaxNum(T a, T b) {
        if (std::isnan(a) || std::isnan(b)) {
            return std::isnan(a) ? b : a;
        }
        // The mirror of MinNum: for MaxNum(-0, +0) the operands are equal and a is negative, so b,
        // the +0, is returned.
        return a > b || (a == b && !std::signbit(a)) ? a : b;
    }
    /// With a NaN operand the minimum; otherwise the larger of the two that are not the maximum
    /// (found with ==, so -0 and +0 match alike).
    template <typename T>
    static T Med3(T a, T b, T c) {
        // Checked first, since a NaN would make the == tests below unreliable. For (NaN, 2, 1) the
        // result is 1.
        if (std::isnan(a) || std::isnan(b) || std::isnan(c)) {
            return MinNum(MinNum(a, b), c);
        }
        const T max = MaxNum(MaxNum(a, b), c);
        // For (1, 3, 2) the maximum is b, which leaves max(1, 2) = 2. Duplicates work too: (3, 3,
        // 1) drops only the first 3, and max(3, 1) = 3.
        return max == a ? MaxNum(b, c) : max == b ? MaxNum(a, c) : MaxNum(a, b);
    }
    /// x - floor(x) held below 1.0; NaN for infinities.
    template <typename T>
    static T Fract(T x) {
        // Negative input counts up from the next lower integer: -0.25 - (-1) = 0.75. A tiny
        // negative such as -1e-10 in f32 rounds to exactly 1.0 here, which is why the next line
        // steps down to the largest value below 1.
        const T r = x - std::floor(x);
        return std::isinf(x) ? std::numeric_limits<T>::quiet_NaN() : r >= T{1} ? std::nextafter(T{1}, T{0}) : r;
    }
    /// frexp with exponent 0 and the input itself for infinities and NaN.
    template <typename T>
    static T FrexpSig(T x) {
        int e = 0;
        // The magnitude of a nonzero finite result lies in [0.5, 1), so 8.0 gives 0.5 with
        // exponent 4. Zero gives zero.
        return std::isfinite(x) ? std::frexp(x, &e) : x;
    }
    template <typename T>
    static u32 FrexpExp(T x) {
        int e = 0;
        std::frexp(x, &e);
        // The C library leaves the exponent unspecified for infinities and NaN, so `e` is used
        // only for finite input. It is signed: 0.25 is 0.5 times 2 to the -1, returned as
        // 0xFFFFFFFF.
        return std::isfinite(x) ? static_cast<u32>(e) : 0u;
    }
    /// Float to 32-bit integer, saturating; NaN gives 0.
    template <typename I, typename T>
    static u32 Saturate(T x) {
        // Tested first because a NaN fails both range comparisons below and would reach the cast,
        // where the conversion is undefined in C++.
        if (std::isnan(x)) {
            return 0;
        }
        // For an unsigned target the lower limit is 0, so -3.5 becomes 0.
        if (x <= static_cast<T>(std::numeric_limits<I>::min())) {
            return static_cast<u32>(std::numeric_limits<I>::min());
        }
        // As f32 the largest s32 rounds up to 2147483648.0, which does not fit an s32. Using >=
        // catches that value; the next lower float, 2147483520, converts exactly.
        if (x >= static_cast<T>(std::numeric_limits<I>::max())) {
            return static_cast<u32>(std::numeric_limits<I>::max());
        }
        // In range by now, so the cast only truncates toward zero: -1.9 as s32 becomes -1,
        // returned as 0xFFFFFFFF.
        return static_cast<u32>(static_cast<I>(x));
    }
    /// A sine or cosine operand in revolutions, reduced to [-0.5, 0.5] (0 outside [-256, 256]), in
    /// radians.
    static f64 Radians(f32 x) {
        // Whole turns are removed in f64 before multiplying by pi, which keeps large inputs exact:
        // 1.25 becomes 0.25 and 0.75 becomes -0.25. A NaN fails the range test and stays NaN.
        const f64 r = std::fabs(x) > 256.0f ? 0.0 : static_cast<f64>(x) - std::nearbyint(static_cast<f64>(x));
        return 2.0 * std::numbers::pi * r;
    }
    static f32 HalfToFloat(u32 bits) {
        // Exact, since f32 can hold all half values. Bits above the low 16 are ignored; 0x3C00
        // gives 1.0.
        return static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(bits)));
    }
    static u32 FloatToHalf(f32 value) {
        // Rounds to the nearest half in the host's default mode. Values too large for a half
        // become infinity: 65520.0 gives 0x7C00.
        return std::bit_cast<u16>(static_cast<_Float16>(value));
    }

    Lane Arg(const Inst& inst, size_t index, u32 lane) const {
        return ValueLane(inst.Arg(index), lane);
    }

    // Reads a produced value from `results` and builds an immediate from its type. The lookup
    // throws if the producer has not run or stores no result, so a wrong evaluation order does not
    // pass as zero.
    Lane ValueLane(const Value& value, u32 lane) const {
        if (const Inst* producer = value.TryInst()) {
            return results.at(producer)[lane];
        }
        switch (value.Type()) {
        case Type::U1:
            // Components not named in these initialisers are zero.
            return {value.U1() ? 1u : 0u};
        case Type::U16:
            return {value.U16()};
        case Type::U32:
            return {value.U32()};
        case Type::F32:
            return {B(value.F32())};
        case Type::U64:
            return {value.U64()};
        case Type::F64:
            return {B64(value.F64())};
        case Type::ScalarReg:
            // Registers and attributes come back as their number, which Step and Lanewise use as
            // an index or cast back to the enum.
            return {static_cast<u32>(value.ScalarReg())};
        case Type::VectorReg:
            return {static_cast<u32>(value.VectorReg())};
        case Type::Attribute:
            return {static_cast<u64>(value.Attribute())};
        case Type::Void:
            // An absent optional operand (an image access without level or sample).
            return {};
        default:
            ADD_FAILURE() << "argument kind the evaluator does not know";
            return {};
        }
    }

    bool Active(u32 lane) const {
        return (wave.exec >> lane) & 1;
    }

    // Opcodes that need the whole wave at once, or that change it, are finished inside the switch
    // and return. What falls out of the switch is a resource access, a shared-memory operation or
    // a computation on one lane.
    void Step(const Inst& inst) {
        // Zeroed because memory operations skip inactive lanes, whose result then reads as 0.
        std::array<Lane, WaveSize> out{};
        const Opcode op = inst.GetOpcode();
        // Cross-lane and wave-state operations first.
        switch (op) {
        case Opcode::Ballot: {
            u64 mask = 0;
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                // Inactive lanes give a 0 bit even when their condition is true: with lanes 0 and
                // 3 true but lane 3 inactive, the mask is 1.
                if (Active(lane) && Arg(inst, 0, lane)[0]) {
                    mask |= u64{1} << lane;
                }
            }
            // All lanes receive the whole 64-bit mask, so later scalar code can read it from
            // whichever lane is first.
            out.fill(Lane{mask});
            results[&inst] = out;
            return;
        }
        case Opcode::SetScalarRegister: {
            // The register operand is an immediate and equal in all lanes, so lane 0 will do. The
            // value can differ between lanes, and an SGPR holds one, so it comes from the first
            // active lane.
            const u32 reg = static_cast<u32>(Arg(inst, 0, 0)[0]);
            wave.sgpr.at(reg) = static_cast<u32>(Arg(inst, 1, FirstLane())[0]);
            wave.sgpr_writes.push_back(reg);
            return;
        }
        case Opcode::SetVccLo:
        case Opcode::SetVccHi: {
            // Cut to 32 bits so that nothing above can leak into the other half of VCC.
            const u64 value = static_cast<u32>(Arg(inst, 0, FirstLane())[0]);
            // The half not addressed is kept: with VCC at 0x1111111122222222, SetVccHi of 5 leaves
            // 0x0000000522222222.
            wave.vcc = op == Opcode::SetVccLo ? (wave.vcc & ~u64{0xFFFFFFFF}) | value
                                              : (wave.vcc & 0xFFFFFFFF) | (value << 32);
            return;
        }
        case Opcode::SetM0:
            wave.m0 = static_cast<u32>(Arg(inst, 0, FirstLane())[0]);
            return;
        case Opcode::SetScc: {
            u64 lanes = 0;
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                // Inactive lanes are recorded too, so each lane later reads back the condition it
                // computed itself.
                lanes |= (Arg(inst, 0, lane)[0] != 0 ? u64{1} : 0) << lane;
            }
            // Keeps the single-bit view in step with the mask, as seen by the first active lane.
            wave.scc = (lanes >> FirstLane()) & 1;
            wave.scc_lanes = lanes;
            return;
        }
        case Opcode::Barrier:
            ++wave.barriers;
            return;
        case Opcode::EmitVertex:
            ++wave.emitted_vertices;
            return;
        case Opcode::EmitPrimitive:
            ++wave.emitted_primitives;
            return;
        case Opcode::Shuffle:
        case Opcode::ShuffleXor:
        case Opcode::QuadBroadcast:
        case Opcode::ReadFirstLane:
        case Opcode::ReadLane:
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                // Runs for all lanes, and the source lane may be inactive as well; `exec` matters
                // only where SourceLane asks for the first active lane.
                out[lane] = Arg(inst, 0, SourceLane(inst, op, lane));
            }
            results[&inst] = out;
            return;
        case Opcode::SetExec: {
            u64 exec = 0;
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                // Unlike Ballot this does not filter by the current `exec`. If it did, a block
                // could never switch a lane back on.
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
                // Inactive lanes keep their old register contents. The computations before this
                // point ran for them too, so this test is what keeps those results out of the
                // registers.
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
        case Opcode::SetAttribute: {
            // Operands are attribute, value, component. The entry is created, zero filled, even if
            // no lane is active; inactive lanes keep what was there before.
            auto& output = wave.outputs[{static_cast<IR::Attribute>(Arg(inst, 0, 0)[0]),
                                         static_cast<u32>(Arg(inst, 2, 0)[0])}];
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                if (Active(lane)) {
                    output[lane] = static_cast<u32>(Arg(inst, 1, lane)[0]);
                }
            }
            return;
        }
        case Opcode::Discard:
        case Opcode::DiscardCond:
            // A conditional discard tests every lane: its condition may name the inactive ones.
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                // An unconditional discard kills the active lanes. Lanes are only added to
                // `killed`, and `exec` is left alone, so later instructions still run for a killed
                // lane.
                if (op == Opcode::Discard ? Active(lane) : Arg(inst, 0, lane)[0] != 0) {
                    wave.killed |= u64{1} << lane;
                }
            }
            return;
        case Opcode::DeviceMemoryBarrier:
            ++wave.device_barriers;
            return;
        default:
            break;
        }
        if (IsResource(op)) {
            // Logged before results are made, with the operands of the first active lane, or of
            // lane 0 when `exec` is empty.
            ResourceAccess access{op, inst.Flags<u64>(), {}};
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                access.args.push_back(Arg(inst, i, FirstLane()));
            }
            wave.accesses.push_back(std::move(access));
            // Narrows the generated pattern only; what `resource_read` returns is stored as it is.
            const u64 mask = ResultMask(inst.Type());
            for (u32 lane = 0; lane < WaveSize; ++lane) {
                if (wave.resource_read) {
                    // The log holds one lane's operands, so they are gathered again for each lane.
                    // The callback runs 64 times per instruction, inactive lanes included.
                    std::vector<Lane> args;
                    for (size_t i = 0; i < inst.NumArgs(); ++i) {
                        args.push_back(Arg(inst, i, lane));
                    }
                    out[lane] = wave.resource_read(op, args);
                    continue;
                }
                for (u32 c = 0; c < 4; ++c) {
                    // There are fewer than 0x100 lanes, so in a 32-bit result components and lanes
                    // cannot collide, and a swapped one shows up in the value.
                    out[lane][c] = (wave.resource_base + 0x100u * c + lane) & mask;
                }
            }
            results[&inst] = out;
            return;
        }
        // Memory operations run for the active lanes only, in lane order.
        const bool is_memory = IsSharedMemory(op) || op == Opcode::DataAppend;
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            if (is_memory) {
                if (Active(lane)) {
                    out[lane] = Memory(inst, op, lane);
                }
            } else {
                // Inactive lanes are computed as well. A range failure, such as a shift count that
                // is too large, is therefore reported for them too.
                out[lane] = Lanewise(inst, op, lane);
            }
        }
        results[&inst] = out;
    }

    /// The lane whose value a cross-lane read gives to `lane`.
    u32 SourceLane(const Inst& inst, Opcode op, u32 lane) const {
        switch (op) {
        case Opcode::Shuffle:
            // The index wraps around the wave: 70 reads lane 6.
            return static_cast<u32>(Arg(inst, 1, lane)[0]) % WaveSize;
        case Opcode::ShuffleXor:
            // With an operand of 1, neighbours swap: lane 5 reads lane 4 and lane 4 reads lane 5.
            return (lane ^ static_cast<u32>(Arg(inst, 1, lane)[0])) % WaveSize;
        case Opcode::QuadBroadcast:
            // Keeps the lane's group of four and replaces its position within it: lane 6 with
            // index 1 reads lane 5.
            return (lane & ~3u) | (static_cast<u32>(Arg(inst, 1, lane)[0]) & 3);
        case Opcode::ReadFirstLane:
            return FirstLane();
        default:
            // ReadLane: the index comes from the first active lane, so all lanes get the value of
            // the same source lane.
            return static_cast<u32>(Arg(inst, 1, FirstLane())[0]) % WaveSize;
        }
    }

    static bool IsResource(Opcode op) {
        // These tests rely on the declaration order of the opcodes: one added between the two ends
        // is treated as a resource access. ImageHandle is left out because Lanewise evaluates it.
        return (op >= Opcode::LoadBufferU8 && op <= Opcode::BufferAtomicFCmpSwap32) ||
               (op >= Opcode::ImageSampleRaw && op <= Opcode::ImageAtomicCmpSwap32 && op != Opcode::ImageHandle);
    }

    // The width of one component, applied to each component on its own. Types not listed, F32 and
    // vectors among them, use 32 bits.
    static u64 ResultMask(Type type) {
        switch (type) {
        case Type::U8:
            return 0xFF;
        case Type::U16:
            return 0xFFFF;
        case Type::U64:
            return ~u64{0};
        default:
            return 0xFFFFFFFF;
        }
    }

    static bool IsSharedMemory(Opcode op) {
        // Also a range over declaration order. An opcode that falls inside it but has no case in
        // Memory is reported there as unknown.
        return (op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64);
    }

    template <typename T>
    static T Load(const std::vector<u8>& bytes, u32 address) {
        T value{};
        // The sum is formed in size_t, so on a 64-bit host an address near 0xFFFFFFFF does not
        // wrap to a small one. In the default 65536 bytes, a u32 at 65532 fits and one at 65533
        // does not.
        if (address + sizeof(T) > bytes.size()) {
            ADD_FAILURE() << "shared memory read past the end at " << address;
            return value;
        }
        // Copying bytes allows unaligned addresses, which a pointer cast would not.
        std::memcpy(&value, bytes.data() + address, sizeof(T));
        return value;
    }

    template <typename T>
    static void Store(std::vector<u8>& bytes, u32 address, T value) {
        if (address + sizeof(T) > bytes.size()) {
            ADD_FAILURE() << "shared memory write past the end at " << address;
            // The write is dropped whole; no part of the value reaches the bytes that would still
            // fit.
            return;
        }
        std::memcpy(bytes.data() + address, &value, sizeof(T));
    }

    /// A read-modify-write of `T` at `address`; returns the value held before.
    template <typename T, typename F>
    static u64 Atomic(std::vector<u8>& bytes, u32 address, F&& op) {
        // With a bad address both the load and the store report a failure, and the result is 0.
        const T old = Load<T>(bytes, address);
        // The cast takes signed results, such as those of the SMin and SMax operations, back to
        // the unsigned bit pattern.
        Store<T>(bytes, address, static_cast<T>(op(old)));
        return old;
    }

    // Called for active lanes only. Operand 0 is the address, operand 1 the data and, for
    // compare-and-swap, operand 2 the expected value.
    Lane Memory(const Inst& inst, Opcode op, u32 lane) {
        if (op == Opcode::DataAppend) {
            // Each active lane takes the next value of the counter, in lane order.
            if (!Arg(inst, 1, lane)[0]) {
                // A lane whose condition is false leaves the counter alone and reads 0.
                return {};
            }
            // The operand counts dwords: index 3 is the counter at byte 12. If it holds 5 and
            // three lanes append, they receive 5, 6 and 7 and it ends at 8.
            const u32 address = static_cast<u32>(Arg(inst, 0, lane)[0]) * 4;
            return {Atomic<u32>(wave.gds, address, [](u32 v) { return v + 1; })};
        }
        std::vector<u8>& bytes = inst.Flags<u32>() != 0 ? wave.gds : wave.lds;
        const u32 address = static_cast<u32>(Arg(inst, 0, lane)[0]);
        // A load has no data operand, so asking for operand 1 has to be avoided.
        const u64 data = inst.NumArgs() > 1 ? Arg(inst, 1, lane)[0] : 0;
        const auto s32v = [](u64 v) { return static_cast<s32>(static_cast<u32>(v)); };
        const auto s64v = [](u64 v) { return static_cast<s64>(v); };
        switch (op) {
        case Opcode::LoadSharedU16:
            // Zero extended to the full 64-bit component.
            return {Load<u16>(bytes, address)};
        case Opcode::LoadSharedU32:
            return {Load<u32>(bytes, address)};
        case Opcode::LoadSharedU64:
            return {Load<u64>(bytes, address)};
        case Opcode::WriteSharedU16:
            Store<u16>(bytes, address, static_cast<u16>(data));
            return {};
        case Opcode::WriteSharedU32:
            Store<u32>(bytes, address, static_cast<u32>(data));
            return {};
        case Opcode::WriteSharedU64:
            Store<u64>(bytes, address, data);
            return {};
        case Opcode::SharedAtomicIAdd32:
            return {Atomic<u32>(bytes, address, [&](u32 v) { return v + static_cast<u32>(data); })};
        case Opcode::SharedAtomicIAdd64:
            return {Atomic<u64>(bytes, address, [&](u64 v) { return v + data; })};
        case Opcode::SharedAtomicISub32:
            return {Atomic<u32>(bytes, address, [&](u32 v) { return v - static_cast<u32>(data); })};
        case Opcode::SharedAtomicSMin32:
            // Signedness decides here: between 0xFFFFFFFF and 1 the signed minimum is 0xFFFFFFFF,
            // being -1, and the unsigned one is 1.
            return {Atomic<u32>(bytes, address, [&](u32 v) { return std::min(s32v(v), s32v(data)); })};
        case Opcode::SharedAtomicUMin32:
            return {Atomic<u32>(bytes, address, [&](u32 v) { return std::min(v, static_cast<u32>(data)); })};
        case Opcode::SharedAtomicSMax32:
            return {Atomic<u32>(bytes, address, [&](u32 v) { return std::max(s32v(v), s32v(data)); })};
        case Opcode::SharedAtomicUMax32:
            return {Atomic<u32>(bytes, address, [&](u32 v) { return std::max(v, static_cast<u32>(data)); })};
        case Opcode::SharedAtomicAnd32:
            return {Atomic<u32>(bytes, address, [&](u32 v) { return v & static_cast<u32>(data); })};
        case Opcode::SharedAtomicOr32:
            return {Atomic<u32>(bytes, address, [&](u32 v) { return v | static_cast<u32>(data); })};
        case Opcode::SharedAtomicXor32:
            return {Atomic<u32>(bytes, address, [&](u32 v) { return v ^ static_cast<u32>(data); })};
        case Opcode::SharedAtomicInc32:
            // Adds one without a limit, so 0xFFFFFFFF wraps to 0; a data operand would have no
            // effect.
            return {Atomic<u32>(bytes, address, [](u32 v) { return v + 1; })};
        case Opcode::SharedAtomicDec32:
            // Wraps from 0 to 0xFFFFFFFF.
            return {Atomic<u32>(bytes, address, [](u32 v) { return v - 1; })};
        case Opcode::SharedAtomicCmpSwap32: {
            const u32 compare = static_cast<u32>(Arg(inst, 2, lane)[0]);
            // The old value is returned whether or not the swap took place; a block learns of
            // success by comparing it with the expected value.
            return {Atomic<u32>(bytes, address,
                                [&](u32 v) { return v == compare ? static_cast<u32>(data) : v; })};
        }
        case Opcode::SharedAtomicCmpSwap64: {
            const u64 compare = Arg(inst, 2, lane)[0];
            return {Atomic<u64>(bytes, address, [&](u64 v) { return v == compare ? data : v; })};
        }
        default:
            (void)s64v;
            ADD_FAILURE() << "shared-memory opcode the evaluator does not know: " << NameOf(op);
            return {};
        }
    }

    u32 FirstLane() const {
        // An empty mask falls back to lane 0, because counting its trailing zeros would give 64,
        // past the last lane. For a mask of 0b1100 the answer is 2.
        return wave.exec ? static_cast<u32>(std::countr_zero(wave.exec)) : 0;
    }

    // Computes one lane's result from that lane's operands and the current wave state. It changes
    // nothing in the wave, so the order in which lanes are computed does not matter.
    Lane Lanewise(const Inst& inst, Opcode op, u32 lane) {
        // The five readers give component 0 of an operand as raw 64 bits, u32, s32, f32 or f64.
        // They fetch when called, so an operand that a case does not use is not looked up.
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
            // Inactive lanes read their own register contents as well.
            return {wave.vgpr.at(u(0))[lane]};
        case Opcode::GetUserData:
            return {wave.user_data.at(u(0))};
        case Opcode::GetScc:
            // The per-lane mask wins once it exists; until then all lanes read the same `scc`.
            return {wave.scc_lanes ? (*wave.scc_lanes >> lane) & 1 : (wave.scc ? 1u : 0u)};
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
            return {VertexAttribute(static_cast<IR::Attribute>(a(0)), u(1), u(2), lane)};
        case Opcode::InterpolateP1:
        case Opcode::InterpolateP2: {
            // The GPU's two steps over the vertices' values: P0 + P10 i, then + P20 j.
            const auto attribute = static_cast<IR::Attribute>(a(0));
            // Vertex 0 may come from the plain attribute table, but the other vertex has to be in
            // `vertex_attributes`.
            const f32 p0 = F(VertexAttribute(attribute, u(1), 0, lane));
            const f32 pn = F(VertexAttribute(attribute, u(1), op == Opcode::InterpolateP1 ? 1 : 2, lane));
            // Operand 3 of the second step is the first step's result. With vertex values 1, 3 and
            // 5, i = 0.5 and j = 0.25, the first gives 1 + 2 * 0.5 = 2 and the second 2 + 4 * 0.25
            // = 3. Each step rounds once.
            return {B(std::fma(pn - p0, f(2), op == Opcode::InterpolateP1 ? p0 : f(3)))};
        }
        case Opcode::UndefU32:
        case Opcode::UndefF32:
            return {0};
        case Opcode::ImageHandle:
            // There is nothing to compute, so a resource instruction that takes the handle as an
            // operand logs zeros for it.
            return {};
        case Opcode::ConvertS32S16:
            // Extends the sign of the low 16 bits: 0x8000 becomes 0xFFFF8000.
            return {static_cast<u32>(static_cast<s32>(static_cast<s16>(u(0))))};
        case Opcode::ConvertS32S8:
            return {static_cast<u32>(static_cast<s32>(static_cast<s8>(u(0))))};
        case Opcode::ConvertU32U8:
        case Opcode::ConvertU8U32:
            return {u(0) & 0xFF};
        case Opcode::UnpackUnorm2x16:
            return {B((u(0) & 0xFFFF) / 65535.0f), B((u(0) >> 16) / 65535.0f)};
        case Opcode::UnpackSnorm2x16:
            // The clamp matters for one input only: -32768 / 32767 is slightly below -1 and
            // becomes -1.0.
            return {B(std::max(static_cast<s16>(u(0)) / 32767.0f, -1.0f)),
                    B(std::max(static_cast<s16>(u(0) >> 16) / 32767.0f, -1.0f))};
        case Opcode::CompositeExtractU32x3:
        case Opcode::CompositeExtractF32x3:
            // A Lane has four slots whatever the vector's size, so the index throws only from 4
            // upward; slots a shorter vector did not fill hold 0.
            return {Arg(inst, 0, lane).at(u(1))};
        case Opcode::CompositeConstructF32x3:
            return {a(0), a(1), a(2)};
        case Opcode::GetAttributeU32:
            return {Attribute(static_cast<IR::Attribute>(a(0)), u(1), lane)};
        case Opcode::GetAttributeU1:
            return {Attribute(static_cast<IR::Attribute>(a(0)), u(1), lane) != 0 ? 1u : 0u};
        case Opcode::InverseBallot:
            // Each lane picks its own bit of the mask, without looking at `exec`.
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
            // Lanes already hold bit patterns, so a cast copies them and NaN payloads survive.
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
                // Operands 2 to 5 are the selectors: 0 to 3 pick from the first vector and 4 to 7
                // from the second, so 5 means component 1 of the second.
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
            // Components 0x11 and 0x22 give 0x0000002200000011. The low one is masked so that
            // stray upper bits cannot disturb the high half.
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
            // The first component goes to the low half: 1.0 and -2.0 give 0xC0003C00.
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
            // Works on the sign bit alone, so a NaN keeps its payload and -0 becomes +0.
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
            // The NaN test has to come first, because fmax ignores a NaN and would return the
            // lower bound instead. The input's own bits are returned.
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
            // A zero divisor gives 0 here, since dividing by it would be undefined on the host.
            return {u(1) == 0 ? 0u : u(0) / u(1)};
        case Opcode::BitwiseAnd32:
            return {u(0) & u(1)};
        case Opcode::BitwiseXor32:
            return {u(0) ^ u(1)};
        case Opcode::BitwiseOr32:
            return {u(0) | u(1)};
        // A field past bit 31 is undefined in SPIR-V: the translator must not build one.
        case Opcode::BitFieldUExtract:
            if (u(1) + u(2) > 32) {
                return {Undefined("bit field end", u(1) + u(2))};
            }
            // Taking offset 4 and width 8 from 0xABCD gives 0xBC. The mask is built in 64 bits so
            // that a width of 32 is valid, and a width of 0 returns before a shift by an offset of
            // 32 could happen.
            return {u(2) == 0 ? 0u : (u(0) >> u(1)) & static_cast<u32>((u64{1} << u(2)) - 1)};
        case Opcode::BitFieldSExtract: {
            if (u(1) + u(2) > 32) {
                return {Undefined("bit field end", u(1) + u(2))};
            }
            if (u(2) == 0) {
                // A zero width would need a shift by 32 below, which C++ does not define.
                return {0u};
            }
            const u32 shift = 32 - u(2);
            // Moves the field to the top, then shifts it down as signed to copy its sign bit.
            // Offset 4 and width 4 of 0xF0 give 0xF0000000, then 0xFFFFFFFF.
            return {static_cast<u32>(static_cast<s32>(u(0) >> u(1) << shift) >> shift)};
        }
        case Opcode::BitFieldInsert32: {
            // The mask covers the field at its final place. Inserting 2 at offset 4, width 4, into
            // 0xFFFF uses mask 0xF0 and gives 0xFF2F.
            const u32 mask = static_cast<u32>(((u64{1} << u(3)) - 1) << u(2));
            return {(u(0) & ~mask) | ((u(1) << u(2)) & mask)};
        }
        case Opcode::UMin32:
            return {std::min(u(0), u(1))};
        case Opcode::SClamp32:
            // The upper bound is applied last, so it wins if the bounds are crossed.
            return {static_cast<u32>(std::min(std::max(s(0), s(1)), s(2)))};
        case Opcode::IAdd64:
            return {a(0) + a(1)};
        case Opcode::ISub64:
            return {a(0) - a(1)};
        case Opcode::IAbs32:
            // Negates as unsigned, so 0x80000000 maps to itself without signed overflow.
            return {s(0) < 0 ? 0u - u(0) : u(0)};
        case Opcode::SMin32:
            return {static_cast<u32>(std::min(s(0), s(1)))};
        case Opcode::SMax32:
            return {static_cast<u32>(std::max(s(0), s(1)))};
        case Opcode::UMax32:
            return {std::max(u(0), u(1))};
        // Shifts by the count's value: the translator has to bring it into range itself.
        case Opcode::ShiftLeftLogical32:
            // The range test guards the shift itself, as C++ leaves a shift by the full width
            // undefined. A bad count reports a failure and gives 0.
            return {u(1) < 32 ? u(0) << u(1) : Undefined("shift count", u(1))};
        case Opcode::ShiftRightLogical32:
            return {u(1) < 32 ? u(0) >> u(1) : Undefined("shift count", u(1))};
        case Opcode::ShiftRightArithmetic32:
            return {u(1) < 32 ? static_cast<u32>(s(0) >> u(1)) : Undefined("shift count", u(1))};
        case Opcode::ShiftLeftLogical64:
            return {u(1) < 64 ? a(0) << u(1) : Undefined("shift count", u(1))};
        case Opcode::ShiftRightLogical64:
            return {u(1) < 64 ? a(0) >> u(1) : Undefined("shift count", u(1))};
        case Opcode::ShiftRightArithmetic64:
            return {u(1) < 64 ? static_cast<u64>(static_cast<s64>(a(0)) >> u(1)) : Undefined("shift count", u(1))};
        case Opcode::BitwiseAnd64:
            return {a(0) & a(1)};
        case Opcode::BitwiseOr64:
            return {a(0) | a(1)};
        case Opcode::BitwiseXor64:
            return {a(0) ^ a(1)};
        case Opcode::BitwiseNot32:
            return {~u(0)};
        case Opcode::BitwiseNot64:
            return {~a(0)};
        case Opcode::BitFieldInsert64: {
            // A width of 64 needs its own case because 1 << 64 is undefined.
            const u64 mask = (u(3) >= 64 ? ~u64{0} : (u64{1} << u(3)) - 1) << u(2);
            return {(a(0) & ~mask) | ((a(1) << u(2)) & mask)};
        }
        case Opcode::BitReverse32: {
            u32 r = 0;
            for (u32 i = 0; i < 32; ++i) {
                r |= ((u(0) >> i) & 1) << (31 - i);
            }
            return {r};
        }
        case Opcode::BitCount32:
            return {static_cast<u32>(std::popcount(u(0)))};
        case Opcode::BitCount64:
            return {static_cast<u32>(std::popcount(a(0)))};
        // The find operations give -1 when no bit is set.
        case Opcode::FindILsb32:
            return {u(0) == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countr_zero(u(0)))};
        case Opcode::FindILsb64:
        case Opcode::BallotFindLsb:
            // BallotFindLsb shares this and looks at the mask alone, not at `exec`: 0x50 gives 4.
            return {a(0) == 0 ? 0xFFFFFFFFu : static_cast<u32>(std::countr_zero(a(0)))};
        case Opcode::FindUMsb32:
            // Turns the leading-zero count into a bit number from the low end: 0x10 has 27 leading
            // zeros, so the answer is 4.
            return {u(0) == 0 ? 0xFFFFFFFFu : 31u - static_cast<u32>(std::countl_zero(u(0)))};
        case Opcode::FindUMsb64:
            return {a(0) == 0 ? 0xFFFFFFFFu : 63u - static_cast<u32>(std::countl_zero(a(0)))};
        case Opcode::IEqual32:
            // Comparisons store their bool as 0 or 1. The 32-bit forms ignore the upper half of a
            // component.
            return {u(0) == u(1)};
        case Opcode::IEqual64:
            return {a(0) == a(1)};
        case Opcode::INotEqual32:
            return {u(0) != u(1)};
        case Opcode::INotEqual64:
            return {a(0) != a(1)};
        case Opcode::SLessThan32:
            return {s(0) < s(1)};
        case Opcode::ULessThan32:
            return {u(0) < u(1)};
        case Opcode::SLessThanEqual32:
            return {s(0) <= s(1)};
        case Opcode::ULessThanEqual32:
            return {u(0) <= u(1)};
        case Opcode::SGreaterThan32:
            return {s(0) > s(1)};
        case Opcode::UGreaterThan32:
            return {u(0) > u(1)};
        case Opcode::SGreaterThanEqual32:
            return {s(0) >= s(1)};
        case Opcode::UGreaterThanEqual32:
            return {u(0) >= u(1)};
        case Opcode::LogicalAnd:
            return {a(0) && a(1)};
        case Opcode::LogicalOr:
            return {a(0) || a(1)};
        case Opcode::LogicalXor:
            // Both sides are reduced to bool first, so two different nonzero values count as
            // equal.
            return {(a(0) != 0) != (a(1) != 0)};
        case Opcode::LogicalNot:
            return {!a(0)};
        case Opcode::CompositeConstructU32x3:
            return {a(0), a(1), a(2)};
        case Opcode::CompositeConstructU32x4:
            return {a(0), a(1), a(2), a(3)};
        case Opcode::CompositeExtractU32x4:
            return {Arg(inst, 0, lane).at(u(1))};
        case Opcode::LaneId:
            return {lane};
        case Opcode::WriteLane:
            // Inserts operand 1 into one lane and passes operand 0 through in the others, whether
            // active or not. The lane number wraps at 64.
            return {lane == u(2) % WaveSize ? a(1) : a(0)};
        case Opcode::GetPcLo:
            return {a(0)};
        case Opcode::Memtime:
            return {wave.memtime};
        case Opcode::ReadConst: {
            const Lane base = Arg(inst, 0, lane);
            // The base is two dwords, low one first, and the index counts dwords: base (0x1000,
            // 0x1) with index 3 reads address 0x10000100C.
            return {Read(((base[1] & 0xFFFFFFFF) << 32 | (base[0] & 0xFFFFFFFF)) + u64{u(1)} * 4)};
        }
        case Opcode::ReadConstBuffer: {
            // The buffer descriptor's base address: dword 0 and the low 16 bits of dword 1.
            const Lane sharp = Arg(inst, 0, lane);
            // The upper half of dword 1 must be masked off or it would become part of the address.
            // Dwords 0x3000 and 0x00100002 with index 2 read 0x200003008.
            return {Read(((sharp[1] & 0xFFFF) << 32 | (sharp[0] & 0xFFFFFFFF)) + u64{u(1)} * 4)};
        }
        // Float arithmetic of the vector ALU, from the host's IEEE operations.
        case Opcode::FPAdd64:
            return {B64(d(0) + d(1))};
        case Opcode::FPFma32:
            return {B(std::fma(f(0), f(1), f(2)))};
        case Opcode::FPFma64:
            return {B64(std::fma(d(0), d(1), d(2)))};
        case Opcode::FPMin32:
            // MinNum replaces std::fmin because fmin need not tell -0 from +0.
            return {B(MinNum(f(0), f(1)))};
        case Opcode::FPMax32:
            return {B(MaxNum(f(0), f(1)))};
        case Opcode::FPMin64:
            return {B64(MinNum(d(0), d(1)))};
        case Opcode::FPMax64:
            return {B64(MaxNum(d(0), d(1)))};
        case Opcode::FPMinTri32:
            return {B(MinNum(MinNum(f(0), f(1)), f(2)))};
        case Opcode::FPMaxTri32:
            return {B(MaxNum(MaxNum(f(0), f(1)), f(2)))};
        case Opcode::FPMedTri32:
            return {B(Med3(f(0), f(1), f(2)))};
        case Opcode::FPRecipSqrt32:
            // A zero gives infinity with the zero's sign; a negative number becomes NaN through
            // the square root.
            return {B(f(0) == 0.0f ? std::copysign(INFINITY, f(0)) : 1.0f / std::sqrt(f(0)))};
        case Opcode::FPExp2:
            return {B(std::exp2(f(0)))};
        case Opcode::FPLog2:
            return {B(std::log2(f(0)))};
        case Opcode::FPSin:
            // Computed in f64 and rounded to f32 once at the end. The operand is in turns, so 0.25
            // gives 1.0.
            return {B(static_cast<f32>(std::sin(Radians(f(0)))))};
        case Opcode::FPCos:
            return {B(static_cast<f32>(std::cos(Radians(f(0)))))};
        case Opcode::FPSqrt:
            return {B(std::sqrt(f(0)))};
        case Opcode::FPLdexp:
            // The exponent is signed: 1.5 with -1 gives 0.75.
            return {B(std::ldexp(f(0), s(1)))};
        case Opcode::FPFloor32:
            return {B(std::floor(f(0)))};
        case Opcode::FPCeil32:
            return {B(std::ceil(f(0)))};
        case Opcode::FPTrunc32:
            return {B(std::trunc(f(0)))};
        case Opcode::FPRoundEven32:
            // Ties go to even only in the host's default rounding mode: 2.5 gives 2 and 3.5 gives
            // 4. A test must not leave another mode set.
            return {B(std::nearbyint(f(0)))};
        case Opcode::FPFract32:
            return {B(Fract(f(0)))};
        case Opcode::FPFract64:
            return {B64(Fract(d(0)))};
        case Opcode::FPFrexpSig32:
            return {B(FrexpSig(f(0)))};
        case Opcode::FPFrexpSig64:
            return {B64(FrexpSig(d(0)))};
        case Opcode::FPFrexpExp32:
            // Pairs with FrexpSig: 1.0 is 0.5 times 2, so the exponent is 1, not 0.
            return {FrexpExp(f(0))};
        case Opcode::FPFrexpExp64:
            return {FrexpExp(d(0))};
        case Opcode::FPIsNan32:
            return {std::isnan(f(0))};
        case Opcode::FPIsNan64:
            return {std::isnan(d(0))};
        case Opcode::FPIsInf32:
            return {std::isinf(f(0))};
        case Opcode::FPIsInf64:
            return {std::isinf(d(0))};
        case Opcode::FPOrdEqual32:
            // Ordered comparisons are false if an operand is NaN, which the plain C++ operators
            // already give, except for !=.
            return {f(0) == f(1)};
        case Opcode::FPUnordEqual32:
            return {!(f(0) != f(1)) || std::isunordered(f(0), f(1))};
        case Opcode::FPOrdNotEqual32:
            // islessgreater is false for NaN, where != would be true; the unordered form below
            // therefore uses !=.
            return {std::islessgreater(f(0), f(1))};
        case Opcode::FPUnordNotEqual32:
            return {f(0) != f(1)};
        case Opcode::FPOrdLessThan32:
            return {f(0) < f(1)};
        case Opcode::FPUnordLessThan32:
            // Unordered comparisons negate the opposite ordered one: with a NaN, >= is false, so
            // the result is true.
            return {!(f(0) >= f(1))};
        case Opcode::FPUnordGreaterThan32:
            return {!(f(0) <= f(1))};
        case Opcode::FPOrdLessThanEqual32:
            return {f(0) <= f(1)};
        case Opcode::FPUnordLessThanEqual32:
            return {!(f(0) > f(1))};
        case Opcode::FPOrdGreaterThanEqual32:
            return {f(0) >= f(1)};
        case Opcode::FPUnordGreaterThanEqual32:
            return {!(f(0) < f(1))};
        case Opcode::FPOrdEqual64:
            return {d(0) == d(1)};
        case Opcode::FPUnordEqual64:
            return {d(0) == d(1) || std::isunordered(d(0), d(1))};
        case Opcode::FPOrdNotEqual64:
            return {std::islessgreater(d(0), d(1))};
        case Opcode::FPUnordNotEqual64:
            return {d(0) != d(1)};
        case Opcode::FPOrdLessThan64:
            return {d(0) < d(1)};
        case Opcode::FPUnordLessThan64:
            return {!(d(0) >= d(1))};
        case Opcode::FPOrdGreaterThan64:
            return {d(0) > d(1)};
        case Opcode::FPUnordGreaterThan64:
            return {!(d(0) <= d(1))};
        case Opcode::FPOrdLessThanEqual64:
            return {d(0) <= d(1)};
        case Opcode::FPUnordLessThanEqual64:
            return {!(d(0) > d(1))};
        case Opcode::FPOrdGreaterThanEqual64:
            return {d(0) >= d(1)};
        case Opcode::FPUnordGreaterThanEqual64:
            return {!(d(0) < d(1))};
        // Conversions to integers saturate.
        case Opcode::ConvertS32F32:
            return {Saturate<s32>(f(0))};
        case Opcode::ConvertS32F64:
            return {Saturate<s32>(d(0))};
        case Opcode::ConvertU32F32:
            return {Saturate<u32>(f(0))};
        case Opcode::ConvertF32F64:
            return {B(static_cast<f32>(d(0)))};
        case Opcode::ConvertF64F32:
            return {B64(static_cast<f64>(f(0)))};
        case Opcode::ConvertU64U32:
            // Reading through u() drops the upper half, which makes this a zero extension.
            return {u(0)};
        // Integer operations of the vector ALU.
        case Opcode::IMul64:
            return {a(0) * a(1)};
        case Opcode::SMulHi:
            // The product is formed in 64 bits and its upper half kept. For 0xFFFFFFFF times 1 the
            // signed form gives 0xFFFFFFFF and UMulHi gives 0.
            return {static_cast<u32>((s64{s(0)} * s64{s(1)}) >> 32)};
        case Opcode::UMulHi:
            return {static_cast<u32>((u64{u(0)} * u64{u(1)}) >> 32)};
        case Opcode::FindSMsb32: {
            // The highest bit that differs from the sign; -1 for 0 and -1.
            const u32 v = s(0) < 0 ? ~u(0) : u(0);
            // For -5 the inverted value is 4, so the result is 2.
            return {v == 0 ? 0xFFFFFFFFu : 31u - static_cast<u32>(std::countl_zero(v))};
        }
        case Opcode::SMinTri32:
            return {static_cast<u32>(std::min({s(0), s(1), s(2)}))};
        case Opcode::UMinTri32:
            return {std::min({u(0), u(1), u(2)})};
        case Opcode::SMaxTri32:
            return {static_cast<u32>(std::max({s(0), s(1), s(2)}))};
        case Opcode::UMaxTri32:
            return {std::max({u(0), u(1), u(2)})};
        case Opcode::SMedTri32:
            // The larger of min(a, b) and min(max(a, b), c): for 1, 5, 3 that is max(1, 3) = 3.
            return {static_cast<u32>(std::max(std::min(s(0), s(1)), std::min(std::max(s(0), s(1)), s(2))))};
        case Opcode::UMedTri32:
            return {std::max(std::min(u(0), u(1)), std::min(std::max(u(0), u(1)), u(2)))};
        case Opcode::SLessThan64:
            return {static_cast<s64>(a(0)) < static_cast<s64>(a(1))};
        case Opcode::ULessThan64:
            return {a(0) < a(1)};
        case Opcode::SLessThanEqual64:
            return {static_cast<s64>(a(0)) <= static_cast<s64>(a(1))};
        case Opcode::ULessThanEqual64:
            return {a(0) <= a(1)};
        case Opcode::SGreaterThan64:
            return {static_cast<s64>(a(0)) > static_cast<s64>(a(1))};
        case Opcode::UGreaterThan64:
            return {a(0) > a(1)};
        case Opcode::SGreaterThanEqual64:
            return {static_cast<s64>(a(0)) >= static_cast<s64>(a(1))};
        case Opcode::UGreaterThanEqual64:
            return {a(0) >= a(1)};
        case Opcode::MaskedBitCount32: {
            // The set bits of this half of the wave's mask below the lane.
            const u32 below = a(2) ? (lane > 32 ? lane - 32 : 0) : std::min(lane, 32u);
            // For lane 40, the low half has 32 lanes below it and uses the full mask; the high
            // half has 8 and uses 0xFF. For lane 10, the high half has none and counts nothing.
            const u64 lanes = below >= 32 ? 0xFFFFFFFFu : (u64{1} << below) - 1;
            // Operand 1 is added on top, so passing the low half's result to the high half's call
            // gives the count over all 64 lanes.
            return {static_cast<u32>(std::popcount(u(0) & lanes)) + u(1)};
        }
        default:
            // Reached once per lane, so a single unknown instruction reports up to 64 failures.
            ADD_FAILURE() << "opcode the evaluator does not know: " << NameOf(op);
            return {};
        }
    }

    // Returns a value so that it can stand inside an expression. The failure is not fatal: the run
    // goes on with 0 and the test is still marked as failed.
    static u64 Undefined(const char* what, u64 value) {
        ADD_FAILURE() << what << " out of range: " << value;
        return 0;
    }

    // Looks for the exact byte address: a table entry at 0x1000 does not serve a read at 0x1002.
    // Using find keeps a missing address from being added to the table.
    u32 Read(u64 address) const {
        const auto it = wave.memory.find(address);
        if (it == wave.memory.end()) {
            ADD_FAILURE() << "guest memory missing from the test table: " << std::hex << address;
            return 0;
        }
        return it->second;
    }

    u32 VertexAttribute(IR::Attribute attribute, u32 comp, u32 vertex, u32 lane) const {
        const auto it = wave.vertex_attributes.find({attribute, comp, vertex});
        if (it != wave.vertex_attributes.end()) {
            return it->second[lane];
        }
        // Falling back for other vertices would make them equal to vertex 0, and interpolation
        // would quietly return a constant. The gap in the test's table is reported instead.
        if (vertex != 0) {
            ADD_FAILURE() << "per-vertex attribute missing from the test table: " << static_cast<u32>(attribute) << "."
                          << comp << " vertex " << vertex;
            return 0;
        }
        return Attribute(attribute, comp, lane);
    }

    // This method's name hides the enum of the same name inside the class, which is why the type
    // is written IR::Attribute here.
    u32 Attribute(IR::Attribute attribute, u32 comp, u32 lane) const {
        const auto it = wave.attributes.find({attribute, comp});
        if (it == wave.attributes.end()) {
            ADD_FAILURE() << "attribute missing from the test table: " << static_cast<u32>(attribute) << "." << comp;
            return 0;
        }
        return it->second[lane];
    }

    Wave& wave;
    // Holds the last result of each instruction that produced one; running the instruction again
    // replaces it.
    std::unordered_map<const Inst*, std::array<Lane, WaveSize>> results;
};

} // namespace Shader::IR::Test
