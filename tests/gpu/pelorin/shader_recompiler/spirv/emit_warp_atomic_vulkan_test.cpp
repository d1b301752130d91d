// Cross-lane operations, shared memory, barriers, atomics and the shader clock run on lavapipe:
// every module goes through spirv-val, runs as one workgroup of 64 invocations in lavapipe's
// 8-lane subgroups and is compared with a host model (the lanes of a subgroup, the memory of an
// atomic) or, for the float minimum and maximum without native support, with lavapipe's own
// float atomics.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <functional>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "body_program.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_warp_atomic_vulkan_test {

using Op = IR::Opcode;
using SiritTest::VulkanRunner;

// The other constants lean on this value: it is a multiple of the 8 subgroup lanes, and a power of
// two, so `Invocations - 1` works as a wrap-around mask in the shared memory test.
constexpr u32 Invocations = 64;

// Views the object in place without copying it, so the span is valid only as long as `value`
// lives. RunModule passes its `push` parameter, which outlives the RunCompute call that reads the
// bytes.
template <typename T>
std::span<const u8> Bytes(const T& value) {
    return {reinterpret_cast<const u8*>(&value), sizeof(T)};
}

/// Runs `code` once over buffer 0 holding `words`, which come back with what the module wrote.
void RunModule(VulkanRunner& vk, const Words& code, std::vector<u32>& words, const PushData& push = {}) {
    // A failed ASSERT returns from this helper only, not from the calling test. `words` then still
    // holds the input, and the caller's own comparisons run against that.
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    auto& buffer = vk.CreateBuffer(words.size() * 4);
    std::copy(words.begin(), words.end(), buffer.As<u32>());
    const std::array<VulkanRunner::Binding, 1> bindings{{{0, &buffer}}};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1, Bytes(push)));
    // The buffer was created with the size of `words`, so the copy back keeps the length and
    // callers can go on using the indices they laid the input out with.
    words.assign(buffer.As<u32>(), buffer.As<u32>() + words.size());
}

/// One workgroup of 64 invocations over buffer 0.
StageFixture Workgroup(const VulkanRunner& vk, IR::Type buffer_types = IR::Type::U32) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    // The profile starts from what the device reports. Tests change single capability flags on the
    // returned fixture before they build a BodyProgram from it.
    s.profile = ProfileOf(vk);
    // With y and z fixed at 1, component x of the local invocation id runs from 0 to 63 and can
    // serve directly as an invocation index. The host loops over `inv` rely on that.
    s.runtime.hw.cs.workgroup_size = {Invocations, 1, 1};
    s.info.loads.Set(IR::Attribute::LocalInvocationId, 0);
    s.AddBuffer(BufferType::Guest, buffer_types, true);
    return s;
}

// Relies on the LocalInvocationId component that Workgroup marks as loaded. Tests use the result
// as the index of the words, shared elements or texels that belong to one invocation.
IR::U32 Invocation(BodyProgram& b) {
    return b.ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
}

// ---- Cross-lane operations ----

constexpr u32 SubgroupLanes = 8;
// Result words per invocation, which makes it both the stride of `put` and the length of
// `expected`. A new result needs a higher count, a `put` with its index and a host value at the
// same position.
constexpr u32 WarpResults = 12;

// Each lane operation stores its result in a numbered word of its invocation, and the host then
// computes the same words from the invocation index alone. The operand differs in each invocation,
// so a wrong result also tells which lane it was taken from.
TEST(EmitWarpVulkan, LaneOperationsMatchAnEightLaneModel) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s = Workgroup(vk);
    ASSERT_EQ(s.profile.subgroup_size, SubgroupLanes) << "the host model assumes lavapipe's subgroups";
    // The body is assembled by hand, so the test itself has to declare which groups of subgroup
    // operations the module uses.
    s.info.uses_lane_id = s.info.uses_group_ballot = s.info.uses_group_quad = s.info.uses_group_shuffle = true;
    BodyProgram b{s};
    auto& ir = b.ir;
    const IR::U32 i = Invocation(b);
    const IR::U32 lane = IR::U32{b.Op(Op::LaneId, {})};
    // This is 3 * i + 1, the same formula as `value_of` on the host. A result of 16, for example,
    // can only have come from invocation 5.
    const IR::U32 value = b.Index(i, 3, 1);
    const auto put = [&](u32 k, const IR::Value& v) { b.Store(b.Index(i, WarpResults, k), v); };
    // Splits a 64-bit lane mask into its low word at `k` and its high word at `k + 1`. It fills
    // two result slots, which is why the ballot at 6 is followed by result 8.
    const auto put_mask = [&](u32 k, const IR::Value& mask) {
        const IR::Value words = b.Op(Op::UnpackUint2x32, {mask});
        put(k, b.Op(Op::CompositeExtractU32x2, {words, ir.Imm32(0u)}));
        put(k + 1, b.Op(Op::CompositeExtractU32x2, {words, ir.Imm32(1u)}));
    };
    put(0, lane);
    // The condition is true in all lanes, so the first lane is lane 0 of the subgroup and the host
    // expects the value of `base`.
    put(1, b.Op(Op::ReadFirstLane, {value, ir.Imm1(true)}));
    // The lane number counts inside the subgroup. Invocation 10 lies in the subgroup that starts
    // at 8, so it reads invocation 13 and gets 40.
    put(2, b.Op(Op::ReadLane, {value, ir.Imm32(5u)}));
    // Index 2 counts inside the group of four lanes. Invocation 13 belongs to the quad 12 to 15,
    // reads invocation 14 and gets 43.
    put(3, b.Op(Op::QuadBroadcast, {value, ir.Imm32(2u)}));
    // Each lane reads the lane three above it, wrapping inside the subgroup.
    const IR::U32 source = IR::U32{ir.BitwiseAnd(IR::U32{ir.IAdd(lane, ir.Imm32(3u))}, ir.Imm32(7u))};
    put(4, b.Op(Op::Shuffle, {value, source}));
    // The source lane is the own lane XOR 5, so lanes swap in pairs: lane 2 reads lane 7 and lane
    // 7 reads lane 2.
    put(5, b.Op(Op::ShuffleXor, {value, ir.Imm32(5u)}));
    // Lanes whose invocation is a multiple of 3 vote.
    const IR::U1 vote = ir.IEqual(IR::U32{b.Op(Op::UMod32, {i, ir.Imm32(3u)})}, ir.Imm32(0u));
    // The multiples of 3 fall on different lanes from one subgroup to the next: invocations 0, 3
    // and 6 give mask 0x49, invocations 9, 12 and 15 give 0x92, and invocations 18 and 21 give
    // 0x24. A mask taken from the wrong subgroup would therefore show.
    const IR::Value ballot = b.Op(Op::Ballot, {vote});
    put_mask(6, ballot);
    // The lowest voting lane is 0, 1 and 2 in the first three subgroups, matching the masks 0x49,
    // 0x92 and 0x24.
    put(8, b.Op(Op::BallotFindLsb, {ballot}));
    // Each lane tests its own bit of a constant mask. Bits 1, 4, 5 and 7 are set, so those lanes
    // store 1 and lanes 0, 2, 3 and 6 store 0.
    const IR::Value inverse = b.Op(Op::InverseBallot, {ir.Imm64(u64{0b1011'0010})});
    put(9, b.Op(Op::SelectU32, {inverse, ir.Imm32(1u), ir.Imm32(0u)}));
    // Only lane 6 of the first two subgroups says yes.
    const IR::U1 yes = ir.LogicalAnd(ir.IEqual(lane, ir.Imm32(6u)), ir.ILessThan(i, ir.Imm32(16u), false));
    // Invocations 6 and 14 are the only ones to say yes. All lanes of their two subgroups must
    // read 1, and the other six subgroups must read 0, which shows that the vote does not cross a
    // subgroup boundary.
    put(10, b.Op(Op::SelectU32, {b.Op(Op::GroupAny, {yes}), ir.Imm32(1u), ir.Imm32(0u)}));
    // Lane 3 receives the constant 7 while the other lanes keep their own value.
    put(11, b.Op(Op::WriteLane, {value, ir.Imm32(7u), ir.Imm32(3u)}));
    const Words code = b.Emit();

    // The fill pattern equals none of the expected results, so a word that the module leaves
    // unwritten fails the comparison. A zero fill would hide a missing store where 0 is expected.
    std::vector<u32> words(Invocations * WarpResults, 0xDEADBEEF);
    RunModule(vk, code, words);
    const auto value_of = [](u32 invocation) { return invocation * 3 + 1; };
    for (u32 inv = 0; inv < Invocations; ++inv) {
        SCOPED_TRACE("invocation " + std::to_string(inv));
        // Splits the invocation into subgroup start and lane, which takes subgroups to be runs of
        // 8 consecutive invocations. Invocation 13 gives base 8 and lane 5.
        const u32 base = inv & ~(SubgroupLanes - 1);
        const u32 l = inv % SubgroupLanes;
        u32 ballot_bits = 0;
        for (u32 other = 0; other < SubgroupLanes; ++other) {
            ballot_bits |= ((base + other) % 3 == 0 ? 1u : 0u) << other;
        }
        // The entries stand in the order of the `put` indices. Entry 7 is the high word of the
        // ballot and stays 0 with 8 lanes. Eight consecutive invocations contain at least two
        // multiples of 3, so the 0xFFFFFFFF case for an empty ballot does not arise with these
        // votes.
        const u32 expected[WarpResults] = {
            l,
            value_of(base),
            value_of(base + 5),
            value_of((inv & ~3u) + 2),
            value_of(base + (l + 3) % SubgroupLanes),
            value_of(base + (l ^ 5)),
            ballot_bits,
            0,
            ballot_bits ? static_cast<u32>(std::countr_zero(ballot_bits)) : 0xFFFFFFFFu,
            (0b1011'0010u >> l) & 1,
            inv < 16 ? 1u : 0u,
            l == 3 ? 7u : value_of(inv),
        };
        for (u32 k = 0; k < WarpResults; ++k) {
            EXPECT_EQ(words[inv * WarpResults + k], expected[k]) << "result " << k;
        }
    }
}

// ---- Shared memory ----

TEST(EmitSharedVulkan, EachElementWidthStoresAndLoadsThroughItsView) {
    // The same program is built for three element widths. Each row gets a fresh fixture with its
    // own shared memory size and type, so only the view of that width is declared.
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    // Invocation i writes element i, waits for the others at the barrier, then reads element
    // i + 1 through a byte offset that is not aligned to the element.
    const struct {
        const char* what;
        IR::Type type;
        // Element size in bytes. It is the stride of the shared offsets and also sets how far the
        // read offset is moved into the element.
        u32 size;
        Op load;
        Op write;
    } rows[] = {
        {"u16", IR::Type::U16, 2, Op::LoadSharedU16, Op::WriteSharedU16},
        {"u32", IR::Type::U32, 4, Op::LoadSharedU32, Op::WriteSharedU32},
        {"u64", IR::Type::U64, 8, Op::LoadSharedU64, Op::WriteSharedU64},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StageFixture s = Workgroup(vk);
        // One element per invocation and no room beyond: 128 bytes for u16, 256 for u32 and 512
        // for u64.
        s.runtime.hw.cs.shared_memory_size = Invocations * row.size;
        s.info.shared_types = row.type;
        BodyProgram b{s};
        auto& ir = b.ir;
        const IR::U32 i = Invocation(b);
        // The low word is 7 * i + 0x101 and the high word 5 * i + 0x30. The different factors make
        // swapped halves visible. The largest low word is 698, so the u16 conversion loses
        // nothing.
        const IR::U32 low = b.Index(i, 7, 0x101);
        const IR::U32 high = b.Index(i, 5, 0x30);
        IR::Value element;
        if (row.type == IR::Type::U16) {
            element = b.Op(Op::ConvertU16U32, {low});
        } else if (row.type == IR::Type::U32) {
            element = low;
        } else {
            // The first component becomes the low half of the 64-bit element. The unpacking after
            // the load uses the same order, with component 0 as the low word.
            element = b.Op(Op::PackUint2x32, {b.Op(Op::CompositeConstructU32x2, {low, high})});
        }
        b.Op(row.write, {b.Index(i, row.size), element});
        b.Op(Op::Barrier, {});
        // The mask wraps invocation 63 round to element 0, in step with `(inv + 1) % Invocations`
        // on the host.
        const IR::U32 next = IR::U32{ir.BitwiseAnd(IR::U32{ir.IAdd(i, ir.Imm32(1u))}, ir.Imm32(Invocations - 1))};
        // The offset added inside the element is 0 bytes for u16, 2 for u32 and 6 for u64. It
        // stays below the element size, so the access must still resolve to element `next`: for
        // u64 and next = 1 the offset is 14, and 14 / 8 is 1.
        const IR::Value read = b.Op(row.load, {b.Index(next, row.size, row.size - 2)});
        if (row.type == IR::Type::U16) {
            b.Store(b.Index(i, 2), b.Op(Op::ConvertU32U16, {read}));
        } else if (row.type == IR::Type::U32) {
            b.Store(b.Index(i, 2), read);
        } else {
            const IR::Value words = b.Op(Op::UnpackUint2x32, {read});
            b.Store(b.Index(i, 2), b.Op(Op::CompositeExtractU32x2, {words, ir.Imm32(0u)}));
            b.Store(b.Index(i, 2, 1), b.Op(Op::CompositeExtractU32x2, {words, ir.Imm32(1u)}));
        }
        // Zero-filled on purpose: the u16 and u32 rows write only the first of the two words per
        // invocation, and the check expects the second to be 0 still.
        std::vector<u32> words(Invocations * 2);
        RunModule(vk, b.Emit(), words);
        for (u32 inv = 0; inv < Invocations; ++inv) {
            // The element read by an invocation was written by its successor, so the expected
            // value is computed from the successor's index.
            const u32 from = (inv + 1) % Invocations;
            const u32 want_low = row.type == IR::Type::U16 ? (from * 7 + 0x101) & 0xFFFF : from * 7 + 0x101;
            EXPECT_EQ(words[inv * 2], want_low) << "invocation " << inv;
            EXPECT_EQ(words[inv * 2 + 1], row.type == IR::Type::U64 ? from * 5 + 0x30 : 0) << "invocation " << inv;
        }
    }
}

// ---- Atomics ----

/// One atomic form: its buffer and shared-memory opcodes (Op{} where the family has none) and
/// what it does to memory `m` with operand `v` and comparator `c`.
struct AtomicForm {
    const char* what;
    Op buffer;
    Op shared;
    // Returns the memory after the operation. The value an atomic returns needs no model, because
    // it is expected to be the old memory `m`.
    std::function<u64(u64 m, u64 v, u64 c)> apply;
    // False for increment and decrement, whose opcodes take only the address.
    bool has_value = true;
    // A comparator comes in addition to the value, so the module builders test this flag first;
    // `has_value` is true for these forms as well.
    bool has_cmp = false;
};

// Keeps the low 32 bits and reads them as signed, so 0xFFFFFFFF becomes -1. Operands are held
// zero-extended in u64, and comparing them directly would order them as unsigned.
s32 S(u64 x) {
    return static_cast<s32>(static_cast<u32>(x));
}
s64 S64(u64 x) {
    return static_cast<s64>(x);
}

/// Interesting operands: zero, small, large unsigned, negative as signed.
constexpr u64 Values32[] = {0, 1, 2, 7, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x12345678, 5};
// Several entries differ in one dword only, so a carry or comparison that ignores the other half
// gives a wrong result: 0x1'FFFF'FFFF + 1 must become 0x2'0000'0000. Entries must stay distinct,
// because OperandsOf counts on different indices giving different comparators.
constexpr u64 Values64[] = {0,
                            1,
                            0x1'0000'0000,
                            0x7FFF'FFFF'FFFF'FFFF,
                            0x8000'0000'0000'0000,
                            0xFFFF'FFFF'FFFF'FFFF,
                            0x0000'0001'FFFF'FFFF,
                            0xFFFF'FFFF'0000'0000,
                            42};

/// The forms of one width in `shared` memory or in buffers; 32-bit results wrap to 32 bits.
std::vector<AtomicForm> Forms(bool is_64, bool shared) {
    // The host computes in 64 bits, so a 32-bit sum or difference has to be cut back: 0xFFFFFFFF +
    // 1 gives 0x100000000 and becomes 0, and 0 - 1 becomes 0xFFFFFFFF. The lambdas capture by
    // value because the returned forms outlive this call.
    const auto w = [is_64](u64 x) { return is_64 ? x : u64{static_cast<u32>(x)}; };
    // Compares as signed but returns the untouched operand bits. At 32 bits, memory 0xFFFFFFFF
    // against value 1 is -1 against 1, so the memory stays.
    const auto smin = [is_64](u64 m, u64 v, u64) { return (is_64 ? S64(m) < S64(v) : S(m) < S(v)) ? m : v; };
    const auto smax = [is_64](u64 m, u64 v, u64) { return (is_64 ? S64(m) > S64(v) : S(m) > S(v)) ? m : v; };
    // `Op{}` marks a family without the opcode: exchange exists here for buffers only. That leaves
    // 13 buffer forms and 12 shared forms. The unsigned minimum and maximum can compare the u64
    // operands directly, as their upper halves are zero.
    const std::vector<AtomicForm> all32{
        {"iadd", Op::BufferAtomicIAdd32, Op::SharedAtomicIAdd32, [w](u64 m, u64 v, u64) { return w(m + v); }},
        {"isub", Op::BufferAtomicISub32, Op::SharedAtomicISub32, [w](u64 m, u64 v, u64) { return w(m - v); }},
        {"smin", Op::BufferAtomicSMin32, Op::SharedAtomicSMin32, smin},
        {"umin", Op::BufferAtomicUMin32, Op::SharedAtomicUMin32, [](u64 m, u64 v, u64) { return std::min(m, v); }},
        {"smax", Op::BufferAtomicSMax32, Op::SharedAtomicSMax32, smax},
        {"umax", Op::BufferAtomicUMax32, Op::SharedAtomicUMax32, [](u64 m, u64 v, u64) { return std::max(m, v); }},
        {"and", Op::BufferAtomicAnd32, Op::SharedAtomicAnd32, [](u64 m, u64 v, u64) { return m & v; }},
        {"or", Op::BufferAtomicOr32, Op::SharedAtomicOr32, [](u64 m, u64 v, u64) { return m | v; }},
        {"xor", Op::BufferAtomicXor32, Op::SharedAtomicXor32, [](u64 m, u64 v, u64) { return m ^ v; }},
        {"swap", Op::BufferAtomicSwap32, Op{}, [](u64, u64 v, u64) { return v; }},
        {"inc", Op::BufferAtomicInc32, Op::SharedAtomicInc32, [w](u64 m, u64, u64) { return w(m + 1); }, false},
        {"dec", Op::BufferAtomicDec32, Op::SharedAtomicDec32, [w](u64 m, u64, u64) { return w(m - 1); }, false},
        {"cmpswap", Op::BufferAtomicCmpSwap32, Op::SharedAtomicCmpSwap32,
         [](u64 m, u64 v, u64 c) { return m == c ? v : m; }, true, true},
    };
    // All 12 forms have a shared opcode, while only add and the four minimum and maximum forms
    // have a buffer one. The u64 arithmetic of the host wraps by itself, so no truncation is
    // needed.
    const std::vector<AtomicForm> all64{
        {"iadd64", Op::BufferAtomicIAdd64, Op::SharedAtomicIAdd64, [](u64 m, u64 v, u64) { return m + v; }},
        {"isub64", Op{}, Op::SharedAtomicISub64, [](u64 m, u64 v, u64) { return m - v; }},
        {"smin64", Op::BufferAtomicSMin64, Op::SharedAtomicSMin64, smin},
        {"umin64", Op::BufferAtomicUMin64, Op::SharedAtomicUMin64, [](u64 m, u64 v, u64) { return std::min(m, v); }},
        {"smax64", Op::BufferAtomicSMax64, Op::SharedAtomicSMax64, smax},
        {"umax64", Op::BufferAtomicUMax64, Op::SharedAtomicUMax64, [](u64 m, u64 v, u64) { return std::max(m, v); }},
        {"and64", Op{}, Op::SharedAtomicAnd64, [](u64 m, u64 v, u64) { return m & v; }},
        {"or64", Op{}, Op::SharedAtomicOr64, [](u64 m, u64 v, u64) { return m | v; }},
        {"xor64", Op{}, Op::SharedAtomicXor64, [](u64 m, u64 v, u64) { return m ^ v; }},
        {"inc64", Op{}, Op::SharedAtomicInc64, [](u64 m, u64, u64) { return m + 1; }, false},
        {"dec64", Op{}, Op::SharedAtomicDec64, [](u64 m, u64, u64) { return m - 1; }, false},
        {"cmpswap64", Op{}, Op::SharedAtomicCmpSwap64, [](u64 m, u64 v, u64 c) { return m == c ? v : m; }, true,
         true},
    };
    std::vector<AtomicForm> out;
    for (const AtomicForm& form : is_64 ? all64 : all32) {
        // Drops the forms that the chosen family lacks. The position in the result is the form
        // index `k` from here on, used for the memory layout and for picking operands alike.
        if ((shared ? form.shared : form.buffer) != Op{}) {
            out.push_back(form);
        }
    }
    return out;
}

/// The operands of invocation `inv` for form `k`: memory, value and comparator. Every third
/// invocation's comparator matches the memory so that compare-exchange both swaps and keeps.
struct Operands {
    u64 m, v, c;
};
// A pure function of its arguments. The input builder and the checker both call it, so the checker
// knows the original memory even where the atomic has overwritten the input word.
Operands OperandsOf(std::span<const u64> values, u32 inv, u32 k) {
    const size_t n = values.size();
    // Stepping by `inv + k` gives neighbouring invocations, and neighbouring forms of one
    // invocation, different memory operands.
    const u64 m = values[(inv + k) % n];
    // The term `inv / n` shifts the value by one after each full pass over the table, so a
    // repeated memory operand meets a new value. With 10 values and k = 0, invocations 3 and 13
    // both have memory 7, but their values are 7 and 0x7FFFFFFF.
    const u64 v = values[(inv / n + 3 * k + inv) % n];
    // The unmatched comparator sits at index inv + 5 and the memory at inv + k, so the two would
    // coincide if k % n were 5. The compare-exchange forms stand at k = 9, 11 or 12, which avoids
    // that; keep it in mind when reordering the form lists.
    return {m, v, inv % 3 == 0 ? m : values[(inv + 5) % n]};
}

/// Words of buffer 0 of an atomic module: per invocation and form, the memory operand (1 or 2
/// dwords), then the value and the comparator, then two result slots (returned, memory after).
struct AtomicLayout {
    u32 width;   // dwords per operand: 1 or 2
    u32 forms;
    // Index of the first dword of a record of five operands. For width 2 and 5 forms, invocation 1
    // and form 2 start at (5 + 2) * 10 = 70. The module builders compute the same index in IR, so
    // the two formulas must change together.
    u32 Slot(u32 inv, u32 k) const { return (inv * forms + k) * 5 * width; }
};

std::vector<u32> AtomicInput(const AtomicLayout& layout, std::span<const u64> values) {
    // The slot of the first invocation past the end is the total length. The words start at zero,
    // so the two result slots are 0 until the module writes them.
    std::vector<u32> words(layout.Slot(Invocations, 0));
    for (u32 inv = 0; inv < Invocations; ++inv) {
        for (u32 k = 0; k < layout.forms; ++k) {
            const Operands o = OperandsOf(values, inv, k);
            const u64 parts[] = {o.m, o.v, o.c};
            for (u32 p = 0; p < 3; ++p) {
                for (u32 w = 0; w < layout.width; ++w) {
                    // Writes the low dword first, the order in which LoadOperand packs and
                    // CheckAtomics joins them.
                    words[layout.Slot(inv, k) + p * layout.width + w] = static_cast<u32>(parts[p] >> (32 * w));
                }
            }
        }
    }
    return words;
}

/// Reads an operand of `layout.width` dwords at `index` of buffer 0.
IR::Value LoadOperand(BodyProgram& b, const AtomicLayout& layout, const IR::U32& index) {
    if (layout.width == 1) {
        return b.Load(index);
    }
    // A 64-bit operand is read as two dwords and packed, low word first. Operands thus pass
    // through the 32-bit view of the buffer even in the 64-bit modules.
    const IR::U32 hi = IR::U32{b.ir.IAdd(index, b.ir.Imm32(1u))};
    return b.Op(Op::PackUint2x32, {b.Op(Op::CompositeConstructU32x2, {b.Load(index), b.Load(hi)})});
}

// The inverse of LoadOperand: one dword as it is, or a 64-bit value split into low and high dwords
// at `index` and `index + 1`.
void StoreOperand(BodyProgram& b, const AtomicLayout& layout, const IR::U32& index, const IR::Value& value) {
    if (layout.width == 1) {
        return b.Store(index, value);
    }
    const IR::Value words = b.Op(Op::UnpackUint2x32, {value});
    b.Store(index, b.Op(Op::CompositeExtractU32x2, {words, b.ir.Imm32(0u)}));
    b.Store(IR::U32{b.ir.IAdd(index, b.ir.Imm32(1u))}, b.Op(Op::CompositeExtractU32x2, {words, b.ir.Imm32(1u)}));
}

// Recomputes each invocation's operands and checks the two result slots of its record. The
// record's copy of the memory operand is not consulted, since the buffer forms overwrite it.
void CheckAtomics(const std::vector<AtomicForm>& forms, const AtomicLayout& layout, std::span<const u64> values,
                  const std::vector<u32>& words) {
    const u64 mask = layout.width == 1 ? 0xFFFF'FFFFull : ~0ull;
    for (u32 inv = 0; inv < Invocations; ++inv) {
        for (u32 k = 0; k < layout.forms; ++k) {
            const Operands o = OperandsOf(values, inv, k);
            // Skips memory, value and comparator. For width 2 the returned value then lies at
            // `slot` and `slot + 1`, and the memory after at `slot + 2` and `slot + 3`.
            const u32 slot = layout.Slot(inv, k) + 3 * layout.width;
            u64 returned = words[slot];
            u64 after = words[slot + layout.width];
            if (layout.width == 2) {
                returned |= u64{words[slot + 1]} << 32;
                after |= u64{words[slot + 3]} << 32;
            }
            // No two invocations or forms share a target in these modules, so the old value is
            // exactly the operand put there, whatever order the invocations run in.
            EXPECT_EQ(returned, o.m) << forms[k].what << " of invocation " << inv << " returns the old value";
            EXPECT_EQ(after, forms[k].apply(o.m, o.v, o.c) & mask)
                << forms[k].what << " of invocation " << inv << ": memory " << std::hex << o.m << " value " << o.v
                << " comparator " << o.c;
        }
    }
}

/// Shared memory: each invocation puts its memory operand into its own element, applies the form
/// there and reads the element back.
Words SharedAtomicModule(StageFixture& s, const std::vector<AtomicForm>& forms, const AtomicLayout& layout) {
    const u32 element = layout.width * 4;
    // Each pair of invocation and form has its own element, so the forms cannot disturb each
    // other. With 12 forms this takes 3072 bytes at 32 bits and 6144 at 64 bits.
    s.runtime.hw.cs.shared_memory_size = Invocations * layout.forms * element;
    s.info.shared_types = layout.width == 1 ? IR::Type::U32 : IR::Type::U64;
    s.info.uses_shared_int64_atomics = layout.width == 2;
    BodyProgram b{s};
    const IR::U32 i = Invocation(b);
    for (u32 k = 0; k < layout.forms; ++k) {
        const AtomicForm& form = forms[k];
        // The IR version of `AtomicLayout::Slot(i, k)`, counted in dwords.
        const IR::U32 slot = b.Index(i, layout.forms * 5 * layout.width, k * 5 * layout.width);
        // Selects a part of the record: 0 is the memory operand, 1 the value, 2 the comparator, 3
        // the returned value and 4 the memory after.
        const auto at = [&](u32 part) { return IR::U32{b.ir.IAdd(slot, b.ir.Imm32(part * layout.width))}; };
        // Shared memory is addressed in bytes, unlike the dword index `slot`. For 12 forms of
        // width 2, invocation 1 and form 3 use offset 96 + 24 = 120.
        const IR::U32 offset = b.Index(i, layout.forms * element, k * element);
        // Shared memory does not carry the buffer's input, so the operand is copied in first. No
        // barrier has to follow, because only this invocation touches the element.
        b.Op(layout.width == 1 ? Op::WriteSharedU32 : Op::WriteSharedU64, {offset, LoadOperand(b, layout, at(0))});
        IR::Value old;
        // Compare forms come first because they also have `has_value` set. The operands are passed
        // as value, then comparator.
        if (form.has_cmp) {
            old = b.Op(form.shared, {offset, LoadOperand(b, layout, at(1)), LoadOperand(b, layout, at(2))});
        } else if (form.has_value) {
            old = b.Op(form.shared, {offset, LoadOperand(b, layout, at(1))});
        } else {
            old = b.Op(form.shared, {offset});
        }
        StoreOperand(b, layout, at(3), old);
        // Must come after the atomic in program order, as it reads back the element that the
        // atomic has just changed.
        StoreOperand(b, layout, at(4), b.Op(layout.width == 1 ? Op::LoadSharedU32 : Op::LoadSharedU64, {offset}));
    }
    return b.Emit();
}

TEST(EmitAtomicVulkan, SharedFormsReturnTheOldValueAndLeaveTheExpectedMemory) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    for (const u32 width : {1u, 2u}) {
        SCOPED_TRACE(width == 1 ? "32-bit" : "64-bit");
        const auto forms = Forms(width == 2, true);
        // The two tables have different lengths and hence different array types. Naming the span
        // in one branch gives both branches a common type.
        const std::span<const u64> values = width == 1 ? std::span<const u64>{Values32} : Values64;
        const AtomicLayout layout{width, static_cast<u32>(forms.size())};
        StageFixture s = Workgroup(vk);
        // Set by the test in place of whatever ProfileOf reported, so the 64-bit round uses the
        // form with shared int64 atomics declared.
        s.profile.supports_shared_int64_atomics = true;
        std::vector<u32> words = AtomicInput(layout, values);
        RunModule(vk, SharedAtomicModule(s, forms, layout), words);
        CheckAtomics(forms, layout, values, words);
    }
}

/// Byte offset of the guest data inside the binding, added by the emitters through the push block.
constexpr u32 GuestOffset = 16;

/// Buffer memory: the memory operand itself is the atomic's target (dword or qword index).
Words BufferAtomicModule(StageFixture& s, const std::vector<AtomicForm>& forms, const AtomicLayout& layout) {
    // Indices in the body stay relative to the guest data, and the offset arrives at run time. The
    // module therefore has to be run through RunBehindOffset, which pushes the matching offset.
    s.profile.needs_buffer_offsets = true;
    s.info.uses_buffer_int64_atomics = layout.width == 2;
    BodyProgram b{s};
    const IR::U32 i = Invocation(b);
    for (u32 k = 0; k < layout.forms; ++k) {
        const AtomicForm& form = forms[k];
        // For width 2 the record starts at a multiple of 10 dwords, so halving it for the qword
        // address is exact: dword 70 is qword 35.
        const IR::U32 slot = b.Index(i, layout.forms * 5 * layout.width, k * 5 * layout.width);
        const auto at = [&](u32 part) { return IR::U32{b.ir.IAdd(slot, b.ir.Imm32(part * layout.width))}; };
        // The memory operand's index in units of the operand width.
        const IR::U32 address = layout.width == 1 ? slot : IR::U32{b.ir.ShiftRightLogical(slot, b.ir.Imm32(1u))};
        const IR::Value handle = b.ir.Imm32(0u);
        IR::Value old;
        if (form.has_cmp) {
            old = b.Op(form.buffer, {handle, address, LoadOperand(b, layout, at(1)), LoadOperand(b, layout, at(2))});
        } else if (form.has_value) {
            old = b.Op(form.buffer, {handle, address, LoadOperand(b, layout, at(1))});
        } else {
            old = b.Op(form.buffer, {handle, address});
        }
        StoreOperand(b, layout, at(3), old);
        // The atomic changed the record's first operand in place, so loading part 0 again yields
        // the memory after the operation. This load goes through the dword path, which also has to
        // land on the word that the atomic addressed.
        StoreOperand(b, layout, at(4), LoadOperand(b, layout, at(0)));
    }
    return b.Emit();
}

/// The input words behind the guest offset, as the module sees them.
void RunBehindOffset(VulkanRunner& vk, const Words& code, std::vector<u32>& words) {
    // The guest data starts four dwords into the binding. The offset is also a whole number of
    // qwords (16 / 8 = 2), so the 64-bit atomics can add it in units of their own width.
    constexpr u32 Skip = GuestOffset / 4;
    // The prefix holds a pattern instead of zeros, so a load that misses the offset picks up wrong
    // operands and a store that misses it is seen by the check below.
    std::vector<u32> bound(Skip, 0xA5A5A5A5);
    bound.insert(bound.end(), words.begin(), words.end());
    PushData push{};
    push.AddOffset(0, GuestOffset);
    RunModule(vk, code, bound, push);
    for (u32 w = 0; w < Skip; ++w) {
        EXPECT_EQ(bound[w], 0xA5A5A5A5) << "word " << w << " before the guest data";
    }
    // Removes the prefix so that callers can index the results with the same layout as the input.
    words.assign(bound.begin() + Skip, bound.end());
}

// Runs the buffer forms on data that starts 16 bytes into the binding. An access that leaves out
// the offset, or adds it twice, is four words off, and the returned value or the memory after no
// longer matches.
TEST(EmitAtomicVulkan, BufferFormsAddTheBindingOffsetOnceAndReturnTheOldValue) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    for (const u32 width : {1u, 2u}) {
        SCOPED_TRACE(width == 1 ? "32-bit" : "64-bit");
        const auto forms = Forms(width == 2, false);
        const std::span<const u64> values = width == 1 ? std::span<const u64>{Values32} : Values64;
        const AtomicLayout layout{width, static_cast<u32>(forms.size())};
        // Both views are needed: operands and results move as dwords, while the 64-bit atomics
        // address the same memory as qwords.
        StageFixture s = Workgroup(vk, IR::Type::U32 | IR::Type::U64);
        s.profile.supports_buffer_int64_atomics = true;
        std::vector<u32> words = AtomicInput(layout, values);
        RunBehindOffset(vk, BufferAtomicModule(s, forms, layout), words);
        CheckAtomics(forms, layout, values, words);
    }
}

// All 64 invocations add 1 to one counter. If each add is atomic, the returned values are 0 to 63
// with none repeated, in an order that is not fixed, and the counter ends at 64. A lost update
// would return the same old value twice.
TEST(EmitAtomicVulkan, ConcurrentAddsReturnEveryOldValueOnce) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "buffer");
        StageFixture s = Workgroup(vk);
        if (shared) {
            s.runtime.hw.cs.shared_memory_size = 4;
            s.info.shared_types = IR::Type::U32;
        }
        BodyProgram b{s};
        const IR::U32 i = Invocation(b);
        const IR::U32 zero = b.ir.Imm32(0u);
        IR::Value old;
        if (shared) {
            // Every invocation clears the counter; the barrier orders the clears before the adds.
            b.Op(Op::WriteSharedU32, {zero, zero});
            b.Op(Op::Barrier, {});
            old = b.Op(Op::SharedAtomicIAdd32, {zero, b.ir.Imm32(1u)});
            // The final load must wait until all adds are done. Without this barrier an invocation
            // could store a partial count.
            b.Op(Op::Barrier, {});
            // All invocations store the same total to the same word, so it does not matter which
            // store lands last.
            b.Store(b.ir.Imm32(Invocations + 1), b.Op(Op::LoadSharedU32, {zero}));
        } else {
            // Here the counter is the buffer word itself, at the index where the shared variant
            // stores its total, so one check serves both variants.
            old = b.Op(Op::BufferAtomicIAdd32, {zero, b.ir.Imm32(Invocations + 1), b.ir.Imm32(1u)});
        }
        b.Store(i, old);
        // Words 0 to 63 take the returned values, word 64 stays unused and word 65 is the counter.
        // The zero fill matters for the buffer variant, which starts counting from it.
        std::vector<u32> words(Invocations + 2);
        RunModule(vk, b.Emit(), words);
        std::vector<u32> olds(words.begin(), words.begin() + Invocations);
        // Sorting removes the scheduling order, after which the returned values must equal 0, 1, 2
        // and so on up to 63.
        std::sort(olds.begin(), olds.end());
        std::vector<u32> every(Invocations);
        std::iota(every.begin(), every.end(), 0u);
        EXPECT_EQ(olds, every);
        EXPECT_EQ(words[Invocations + 1], Invocations);
    }
}

// ---- Image atomics ----

/// One image form: its opcode and what it does to texel `m` with operand `v` and comparator `c`.
struct ImageForm {
    const char* what;
    Op op;
    // Works on u32 directly, so the addition wraps as the texel does and no mask is needed as in
    // AtomicForm.
    std::function<u32(u32 m, u32 v, u32 c)> apply;
    bool has_cmp = false;
};

// The position in this list also selects the array layer a form works on and shifts its operands,
// so the order of entries takes part in the test data.
const std::vector<ImageForm>& ImageForms() {
    static const std::vector<ImageForm> forms{
        {"iadd", Op::ImageAtomicIAdd32, [](u32 m, u32 v, u32) { return m + v; }},
        {"smin", Op::ImageAtomicSMin32, [](u32 m, u32 v, u32) { return S(m) < S(v) ? m : v; }},
        {"umin", Op::ImageAtomicUMin32, [](u32 m, u32 v, u32) { return std::min(m, v); }},
        {"smax", Op::ImageAtomicSMax32, [](u32 m, u32 v, u32) { return S(m) > S(v) ? m : v; }},
        {"umax", Op::ImageAtomicUMax32, [](u32 m, u32 v, u32) { return std::max(m, v); }},
        {"and", Op::ImageAtomicAnd32, [](u32 m, u32 v, u32) { return m & v; }},
        {"or", Op::ImageAtomicOr32, [](u32 m, u32 v, u32) { return m | v; }},
        {"xor", Op::ImageAtomicXor32, [](u32 m, u32 v, u32) { return m ^ v; }},
        {"exchange", Op::ImageAtomicExchange32, [](u32, u32 v, u32) { return v; }},
        {"cmpswap", Op::ImageAtomicCmpSwap32, [](u32 m, u32 v, u32 c) { return m == c ? v : m; }, true},
        // Float bits in an integer image: the integer fallback, checked against the host's order.
        {"fmin", Op::ImageAtomicFMin32,
         [](u32 m, u32 v, u32) { return std::bit_cast<u32>(std::min(std::bit_cast<f32>(m), std::bit_cast<f32>(v))); }},
        {"fmax", Op::ImageAtomicFMax32,
         [](u32 m, u32 v, u32) { return std::bit_cast<u32>(std::max(std::bit_cast<f32>(m), std::bit_cast<f32>(v))); }},
    };
    return forms;
}

TEST(EmitAtomicVulkan, ImageFormsOnAOneDimensionalArrayAddressTexelXOfTheirLayer) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    const auto& forms = ImageForms();
    // One layer per form and one texel per invocation, so each atomic has a target of its own and
    // its result does not depend on scheduling.
    const u32 layers = static_cast<u32>(forms.size());
    // Floats for the float forms (no zeros of both signs, whose order only the integer path fixes).
    constexpr f32 Floats[] = {-1.0f, -2.0f, 3.0f, 1.0f, -0.5f, 2.0f, -0.0f, 7.5f, 1e-30f, -1e30f};
    // Used both to fill the image and to compute the expected texels, so the two sides cannot
    // drift apart. The float forms need tables of real floats; the integer patterns would also
    // contain NaN bits.
    const auto operands = [&](u32 inv, u32 k) {
        if (forms[k].op == Op::ImageAtomicFMin32 || forms[k].op == Op::ImageAtomicFMax32) {
            const size_t n = std::size(Floats);
            // Memory and operand step through the table at different rates to mix signs and
            // magnitudes. For the minimum at k = 10, invocation 0 has memory -1.0 and operand -2.0
            // and must leave -2.0.
            return Operands{std::bit_cast<u32>(Floats[(inv + k) % n]), std::bit_cast<u32>(Floats[(inv * 3 + 1) % n]), 0};
        }
        return OperandsOf(Values32, inv, k);
    };
    // Both formats get the same bits and the same expected results: whether a minimum or maximum
    // is signed depends on the form, not on the sign of the image format.
    for (const auto format : {AmdGpu::NumberFormat::Uint, AmdGpu::NumberFormat::Sint}) {
        const bool is_signed = format == AmdGpu::NumberFormat::Sint;
        SCOPED_TRACE(is_signed ? "signed image" : "unsigned image");
        StageFixture s = Workgroup(vk);
        s.AddImage(AmdGpu::ImageType::Color1DArray, AmdGpu::DataFormat::Format32, format, true, true, true);
        s.info.uses_image_atomic_float_min_max = true;
        BodyProgram b{s};
        const IR::U32 i = Invocation(b);
        for (u32 k = 0; k < layers; ++k) {
            // Three words per invocation and form: the value, the comparator and the returned
            // texel. The memory operand lives in the image.
            const IR::U32 slot = b.Index(i, layers * 3, k * 3);
            const auto at = [&](u32 part) { return IR::U32{b.ir.IAdd(slot, b.ir.Imm32(part))}; };
            // The first coordinate is the texel and the second the layer. Swapping them would
            // reach another form's texel, which the returned value would show.
            const IR::Value coords = b.Op(Op::CompositeConstructU32x2, {i, b.ir.Imm32(k)});
            IR::Value value = b.Load(at(0));
            if (forms[k].op == Op::ImageAtomicFMin32 || forms[k].op == Op::ImageAtomicFMax32) {
                // The buffer holds raw bits, while the float opcodes take an F32 operand, so the
                // word is reinterpreted and not converted. The result is cast back the same way
                // before it is stored.
                value = b.ir.BitCast<IR::F32, IR::U32>(IR::U32{value});
            }
            IR::Value old = forms[k].has_cmp ? b.Op(forms[k].op, {b.ir.Imm32(0u), coords, value, b.Load(at(1))})
                                             : b.Op(forms[k].op, {b.ir.Imm32(0u), coords, value});
            if (forms[k].op == Op::ImageAtomicFMin32 || forms[k].op == Op::ImageAtomicFMax32) {
                old = b.ir.BitCast<IR::U32, IR::F32>(IR::F32{old});
            }
            b.Store(at(2), old);
        }
        const Words code = b.Emit();
        // Validated here because RunModule binds a single buffer, and this module needs an image
        // as well.
        ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);

        // One-dimensional images are two-dimensional of height 1 on the host.
        VulkanRunner::ImageSpec spec;
        spec.format = is_signed ? VK_FORMAT_R32_SINT : VK_FORMAT_R32_UINT;
        spec.extent = {Invocations, 1, 1};
        spec.layers = layers;
        const auto& image = vk.CreateImage(spec);
        // Texels are stored layer by layer, with the invocation as x, while the words are grouped
        // by invocation. That is why the two index formulas below run in opposite order.
        std::vector<u32> texels(Invocations * layers);
        std::vector<u32> words(Invocations * layers * 3);
        for (u32 inv = 0; inv < Invocations; ++inv) {
            for (u32 k = 0; k < layers; ++k) {
                const Operands o = operands(inv, k);
                texels[k * Invocations + inv] = static_cast<u32>(o.m);
                words[(inv * layers + k) * 3] = static_cast<u32>(o.v);
                words[(inv * layers + k) * 3 + 1] = static_cast<u32>(o.c);
            }
        }
        ASSERT_TRUE(vk.Upload(image, 0, 0, layers, {reinterpret_cast<const u8*>(texels.data()), texels.size() * 4}));
        const VkImageView view = vk.CreateView(image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, 1, 0, layers);
        auto& buffer = vk.CreateBuffer(words.size() * 4);
        std::copy(words.begin(), words.end(), buffer.As<u32>());
        // Binding 0 is the buffer added by Workgroup and binding 1 the image added after it.
        const std::array<VulkanRunner::Binding, 2> bindings{
            {{0, &buffer}, VulkanRunner::Binding::Storage(1, view)}};
        ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
        std::vector<u8> after;
        ASSERT_TRUE(vk.Download(image, 0, 0, layers, after));
        // The check below indexes `after` by texel number times 4, which needs tightly packed rows
        // and layers.
        ASSERT_EQ(after.size(), texels.size() * 4);
        for (u32 inv = 0; inv < Invocations; ++inv) {
            for (u32 k = 0; k < layers; ++k) {
                const Operands o = operands(inv, k);
                u32 texel;
                // The download is a byte vector, so the texel is copied out instead of being read
                // through a cast pointer.
                std::memcpy(&texel, &after[(k * Invocations + inv) * 4], 4);
                const u32 m = static_cast<u32>(o.m);
                EXPECT_EQ(buffer.As<u32>()[(inv * layers + k) * 3 + 2], m)
                    << forms[k].what << " of invocation " << inv << " returns the old texel";
                EXPECT_EQ(texel, forms[k].apply(m, static_cast<u32>(o.v), static_cast<u32>(o.c)))
                    << forms[k].what << " of invocation " << inv << ": texel " << std::hex << m << " value " << o.v;
            }
        }
    }
}

// ---- Float minimum and maximum ----

/// Memory and operand pairs: negatives, both zeros, mixed signs in both orders.
constexpr std::pair<f32, f32> FloatPairs[] = {
    {-1.0f, -2.0f}, {3.0f, 1.0f},   {-1.0f, -0.5f}, {-0.0f, 0.0f},  {0.0f, -0.0f}, {-0.0f, -0.0f},
    {0.0f, 0.0f},   {-1.0f, 2.0f},  {2.0f, -1.0f},  {-3.5f, -3.5f}, {1e-30f, -1e-30f}, {-1e-30f, 1e-30f},
    {-0.0f, 1.0f},  {1.0f, -0.0f},  {-0.0f, -1.0f}, {0.0f, -1.0f},
};
// Words per invocation: 0 and 1 are the targets of the minimum and the maximum, 2 is the operand,
// 3 and 4 are the values they returned, and 5 is unused.
constexpr u32 FloatSlot = 6;

/// Per pair: the memory of the minimum at word 0 and of the maximum at word 1; each invocation
/// applies both and writes (returned, memory after) for each.
Words FloatMinMaxModule(StageFixture& s) {
    s.info.uses_buffer_atomic_float_min_max = true;
    BodyProgram b{s};
    const IR::U32 i = Invocation(b);
    const IR::U32 slot = b.Index(i, FloatSlot);
    // The operand is loaded before either atomic runs, and the same value feeds both.
    const IR::F32 value = b.ir.BitCast<IR::F32, IR::U32>(b.Load(IR::U32{b.ir.IAdd(slot, b.ir.Imm32(2u))}));
    const IR::Value handle = b.ir.Imm32(0u);
    const IR::Value min_old = b.Op(Op::BufferAtomicFMin32, {handle, slot, value});
    const IR::Value max_old = b.Op(Op::BufferAtomicFMax32, {handle, IR::U32{b.ir.IAdd(slot, b.ir.Imm32(1u))}, value});
    b.Store(IR::U32{b.ir.IAdd(slot, b.ir.Imm32(3u))}, b.ir.BitCast<IR::U32, IR::F32>(IR::F32{min_old}));
    b.Store(IR::U32{b.ir.IAdd(slot, b.ir.Imm32(4u))}, b.ir.BitCast<IR::U32, IR::F32>(IR::F32{max_old}));
    return b.Emit();
}

// Runs the same module body twice, once with native float atomics and once with the integer
// fallback, and compares the two bit by bit and with the host. The 16 pairs repeat four times over
// the 64 invocations.
TEST(EmitAtomicVulkan, FloatMinMaxFallbackMatchesNativeFloatAtomics) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    ASSERT_TRUE(vk.HasExtension(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME)) << "native float atomics to compare";
    std::vector<u32> input(Invocations * FloatSlot);
    for (u32 inv = 0; inv < Invocations; ++inv) {
        const auto [memory, operand] = FloatPairs[inv % std::size(FloatPairs)];
        // Minimum and maximum each get their own copy of the memory value, so the second atomic
        // does not see the result of the first.
        input[inv * FloatSlot] = input[inv * FloatSlot + 1] = std::bit_cast<u32>(memory);
        input[inv * FloatSlot + 2] = std::bit_cast<u32>(operand);
    }
    std::vector<std::vector<u32>> results;
    // The order fixes the indices used below: results[0] is native and results[1] is the fallback.
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "native" : "integer fallback");
        StageFixture s = Workgroup(vk, IR::Type::U32 | IR::Type::F32);
        s.profile.supports_buffer_fp32_atomic_min_max = native;
        // Each run starts from a fresh copy, because RunModule replaces the words with the
        // module's output.
        std::vector<u32> words = input;
        RunModule(vk, FloatMinMaxModule(s), words);
        results.push_back(words);
    }
    for (u32 inv = 0; inv < Invocations; ++inv) {
        const auto [memory, operand] = FloatPairs[inv % std::size(FloatPairs)];
        SCOPED_TRACE(testing::Message() << "memory " << memory << " operand " << operand);
        const u32* native = &results[0][inv * FloatSlot];
        const u32* fallback = &results[1][inv * FloatSlot];
        // Both return the old memory.
        EXPECT_EQ(fallback[3], std::bit_cast<u32>(memory));
        EXPECT_EQ(fallback[4], std::bit_cast<u32>(memory));
        EXPECT_EQ(native[3], fallback[3]);
        EXPECT_EQ(native[4], fallback[4]);
        // The two zeros compare equal as floats, so it takes the sign bit to tell this case apart.
        // The pairs (-0.0, 0.0) and (0.0, -0.0) land here; (-0.0, -0.0) takes the normal path.
        if (memory == 0.0f && operand == 0.0f && std::signbit(memory) != std::signbit(operand)) {
            // Zeros of opposite sign compare equal, so either is a right minimum: lavapipe keeps
            // the operand, the integer order puts -0.0 below +0.0 whichever is in memory.
            EXPECT_EQ(fallback[0], std::bit_cast<u32>(-0.0f));
            EXPECT_EQ(fallback[1], std::bit_cast<u32>(0.0f));
            // Leaves out the comparison with the native result, which may be the other zero.
            continue;
        }
        EXPECT_EQ(fallback[0], native[0]) << "minimum";
        EXPECT_EQ(fallback[1], native[1]) << "maximum";
        EXPECT_EQ(std::bit_cast<f32>(fallback[0]), std::min(memory, operand));
        EXPECT_EQ(std::bit_cast<f32>(fallback[1]), std::max(memory, operand));
    }
}

/// The float pairs' minimum on layer 0 and maximum on layer 1 of a one-dimensional array image of
/// `format`; the returned values in buffer 0, the texels after in `texels`.
void RunImageFloatMinMax(VulkanRunner& vk, AmdGpu::NumberFormat format, std::vector<u32>& returned,
                         std::vector<u8>& texels) {
    StageFixture s = Workgroup(vk);
    s.AddImage(AmdGpu::ImageType::Color1DArray, AmdGpu::DataFormat::Format32, format, true, true, true);
    // The format selects the path: a float image runs the native atomics, an integer image the
    // fallback.
    s.profile.supports_image_fp32_atomic_min_max = format == AmdGpu::NumberFormat::Float;
    s.info.uses_image_atomic_float_min_max = true;
    BodyProgram b{s};
    const IR::U32 i = Invocation(b);
    const IR::F32 value = b.ir.BitCast<IR::F32, IR::U32>(b.Load(i));
    for (u32 layer = 0; layer < 2; ++layer) {
        const IR::Value coords = b.Op(Op::CompositeConstructU32x2, {i, b.ir.Imm32(layer)});
        const IR::Value old =
            b.Op(layer == 0 ? Op::ImageAtomicFMin32 : Op::ImageAtomicFMax32, {b.ir.Imm32(0u), coords, value});
        // Word i holds the operand, words 64 to 127 take what the minimum returned and words 128
        // to 191 what the maximum returned.
        b.Store(b.Index(i, 1, Invocations * (layer + 1)), b.ir.BitCast<IR::U32, IR::F32>(IR::F32{old}));
    }
    const Words code = b.Emit();
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    VulkanRunner::ImageSpec spec;
    spec.format = format == AmdGpu::NumberFormat::Float ? VK_FORMAT_R32_SFLOAT : VK_FORMAT_R32_UINT;
    spec.extent = {Invocations, 1, 1};
    spec.layers = 2;
    const auto& image = vk.CreateImage(spec);
    std::vector<u32> memory(2 * Invocations);
    auto& buffer = vk.CreateBuffer(3 * Invocations * 4);
    for (u32 inv = 0; inv < Invocations; ++inv) {
        const auto [m, v] = FloatPairs[inv % std::size(FloatPairs)];
        // Both layers start from the same value, so each atomic sees the original memory.
        memory[inv] = memory[Invocations + inv] = std::bit_cast<u32>(m);
        buffer.As<u32>()[inv] = std::bit_cast<u32>(v);
    }
    ASSERT_TRUE(vk.Upload(image, 0, 0, 2, {reinterpret_cast<const u8*>(memory.data()), memory.size() * 4}));
    const VkImageView view = vk.CreateView(image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, 1, 0, 2);
    const std::array<VulkanRunner::Binding, 2> bindings{{{0, &buffer}, VulkanRunner::Binding::Storage(1, view)}};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    // Skips the 64 operand words, so `returned` is indexed by layer * Invocations + inv, just like
    // the texels.
    returned.assign(buffer.As<u32>() + Invocations, buffer.As<u32>() + 3 * Invocations);
    ASSERT_TRUE(vk.Download(image, 0, 0, 2, texels));
}

TEST(EmitAtomicVulkan, ImageFloatMinMaxFallbackMatchesNativeFloatAtomics) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    // Native float atomics need a float image; the fallback serves the same bits in an integer one.
    std::vector<u32> native_returned, fallback_returned;
    std::vector<u8> native_texels, fallback_texels;
    RunImageFloatMinMax(vk, AmdGpu::NumberFormat::Float, native_returned, native_texels);
    RunImageFloatMinMax(vk, AmdGpu::NumberFormat::Uint, fallback_returned, fallback_texels);
    // The helper's own ASSERTs do not end this test. The download is its last step, so a full set
    // of texels also means that the returned values were filled in before they are indexed below.
    ASSERT_EQ(native_texels.size(), 2 * Invocations * 4);
    ASSERT_EQ(fallback_texels.size(), native_texels.size());
    for (u32 inv = 0; inv < Invocations; ++inv) {
        const auto [memory, operand] = FloatPairs[inv % std::size(FloatPairs)];
        SCOPED_TRACE(testing::Message() << "memory " << memory << " operand " << operand);
        // The sign bits are needed because the two zeros are equal under `==`.
        const bool opposite_zeros =
            memory == 0.0f && operand == 0.0f && std::signbit(memory) != std::signbit(operand);
        for (u32 layer = 0; layer < 2; ++layer) {
            const u32 at = layer * Invocations + inv;
            EXPECT_EQ(fallback_returned[at], std::bit_cast<u32>(memory));
            EXPECT_EQ(native_returned[at], std::bit_cast<u32>(memory));
            u32 native, fallback;
            std::memcpy(&native, &native_texels[at * 4], 4);
            std::memcpy(&fallback, &fallback_texels[at * 4], 4);
            if (opposite_zeros) {
                // The integer order puts -0.0 below +0.0, so the minimum is -0.0 and the maximum
                // +0.0 whichever of them was in memory. The native result is not compared for
                // these pairs.
                EXPECT_EQ(fallback, std::bit_cast<u32>(layer == 0 ? -0.0f : 0.0f));
            } else {
                EXPECT_EQ(fallback, native) << (layer == 0 ? "minimum" : "maximum");
            }
        }
    }
}

// ---- Shader clock ----

TEST(EmitSpecialVulkan, MemtimeReadsANonDecreasingClockOrOne) {
    // Reads the clock twice in each invocation and runs the module once with the subgroup clock
    // and once with the capability switched off.
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    for (const bool clock : {true, false}) {
        SCOPED_TRACE(clock ? "subgroup clock" : "no clock");
        StageFixture s = Workgroup(vk);
        // The first round keeps what the device reported and the second forces the capability off.
        // If the device lacks the clock, the assertion below stops the test instead of running the
        // fallback twice.
        s.profile.supports_shader_subgroup_clock = clock && s.profile.supports_shader_subgroup_clock;
        ASSERT_EQ(s.profile.supports_shader_subgroup_clock, clock) << "lavapipe offers the subgroup clock";
        s.info.uses_shader_clock = true;
        BodyProgram b{s};
        const IR::U32 i = Invocation(b);
        const IR::Value first = b.Op(Op::UnpackUint2x32, {b.Op(Op::Memtime, {})});
        b.Op(Op::DeviceMemoryBarrier, {});
        const IR::Value second = b.Op(Op::UnpackUint2x32, {b.Op(Op::Memtime, {})});
        for (u32 w = 0; w < 2; ++w) {
            // Words 0 and 1 take the first reading and words 2 and 3 the second, each with its low
            // half first.
            b.Store(b.Index(i, 4, w), b.Op(Op::CompositeExtractU32x2, {first, b.ir.Imm32(w)}));
            b.Store(b.Index(i, 4, 2 + w), b.Op(Op::CompositeExtractU32x2, {second, b.ir.Imm32(w)}));
        }
        std::vector<u32> words(Invocations * 4);
        RunModule(vk, b.Emit(), words);
        for (u32 inv = 0; inv < Invocations; ++inv) {
            // The shift binds tighter than the OR, so the high word is widened and moved up before
            // the low word is merged in.
            const u64 t0 = words[inv * 4] | u64{words[inv * 4 + 1]} << 32;
            const u64 t1 = words[inv * 4 + 2] | u64{words[inv * 4 + 3]} << 32;
            if (clock) {
                EXPECT_NE(t0, 0u) << "invocation " << inv;
                // Equal readings are accepted, since the clock may not advance between two nearby
                // reads.
                EXPECT_GE(t1, t0) << "invocation " << inv;
            } else {
                // Without the clock both readings are the constant 1. The buffer starts at zero,
                // so this also shows that the module did write its results.
                EXPECT_EQ(t0, 1u) << "invocation " << inv;
                EXPECT_EQ(t1, 1u) << "invocation " << inv;
            }
        }
    }
}

} // namespace emit_warp_atomic_vulkan_test
} // namespace Shader::Backend::SPIRV::Test
