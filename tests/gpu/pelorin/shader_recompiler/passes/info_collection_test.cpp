// Info collection with direct memory access off (the default): every feature flag of the visit
// table, shared-memory types, attribute and patch bits, one flat-buffer binding however many
// reads need it, and the stop when the buffer list is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "info_collection_fixture.h"
#include "shim/core/emulator_settings.h"

namespace Shader::IR::Test {
namespace info_collection_test {

using Optimization::AddFlatbuf;
using Optimization::CollectShaderInfoPass;
using Optimization::Visit;

using Flag = bool Info::*;

// Pairs each flag's printable name with its pointer to member, so one loop can compare them and a
// failure can name the one that differs. A flag left out of this table is not compared in
// EachOpcodeSetsExactlyItsFlags, so a new flag of Info has to be added here to be covered.
const std::vector<std::pair<const char*, Flag>>& AllFlags() {
    // A function-local static is built on the first call and lives until the program ends, so the
    // returned reference stays valid for every caller.
    static const std::vector<std::pair<const char*, Flag>> flags{
        {"has_discard", &Info::has_discard},
        {"uses_buffer_int64_atomics", &Info::uses_buffer_int64_atomics},
        {"uses_buffer_atomic_float_min_max", &Info::uses_buffer_atomic_float_min_max},
        {"uses_fp16", &Info::uses_fp16},
        {"uses_fp64", &Info::uses_fp64},
        {"uses_pack_10_11_11", &Info::uses_pack_10_11_11},
        {"uses_unpack_10_11_11", &Info::uses_unpack_10_11_11},
        {"has_bitwise_xor", &Info::has_bitwise_xor},
        {"has_image_gather", &Info::has_image_gather},
        {"has_image_query", &Info::has_image_query},
        {"has_storage_images", &Info::has_storage_images},
        {"uses_image_atomic_float_min_max", &Info::uses_image_atomic_float_min_max},
        {"uses_group_quad", &Info::uses_group_quad},
        {"uses_group_shuffle", &Info::uses_group_shuffle},
        {"uses_group_ballot", &Info::uses_group_ballot},
        {"uses_lane_id", &Info::uses_lane_id},
        {"uses_shader_clock", &Info::uses_shader_clock},
        {"uses_shared_int64_atomics", &Info::uses_shared_int64_atomics},
        {"has_flatbuf", &Info::has_flatbuf},
        {"stores_tess_level_outer", &Info::stores_tess_level_outer},
        {"stores_tess_level_inner", &Info::stores_tess_level_inner},
    };
    return flags;
}

// One opcode and the complete list of flags it may raise. A flag of AllFlags that is not in `set`
// is expected to be false, so an empty `set` states that the opcode raises none of them.
struct FlagCase {
    Opcode op;
    std::vector<Flag> set;
};

using InfoCollection = InfoCollectionFixture;

// Checks both directions for each opcode: the listed flags are raised and the others stay down.
// The cases with an empty list mark the borders of a group, such as BufferAtomicIAdd32 beside the
// 64-bit atomics, or BitwiseXor64 beside BitwiseXor32.
TEST_F(InfoCollection, EachOpcodeSetsExactlyItsFlags) {
    const std::vector<FlagCase> cases{
        {Opcode::Discard, {&Info::has_discard}},
        {Opcode::DiscardCond, {&Info::has_discard}},
        {Opcode::BufferAtomicIAdd64, {&Info::uses_buffer_int64_atomics}},
        {Opcode::BufferAtomicSMin64, {&Info::uses_buffer_int64_atomics}},
        {Opcode::BufferAtomicUMin64, {&Info::uses_buffer_int64_atomics}},
        {Opcode::BufferAtomicSMax64, {&Info::uses_buffer_int64_atomics}},
        {Opcode::BufferAtomicUMax64, {&Info::uses_buffer_int64_atomics}},
        {Opcode::BufferAtomicIAdd32, {}},
        {Opcode::BufferAtomicFMin32, {&Info::uses_buffer_atomic_float_min_max}},
        {Opcode::BufferAtomicFMax32, {&Info::uses_buffer_atomic_float_min_max}},
        {Opcode::BitCastU16F16, {&Info::uses_fp16}},
        {Opcode::BitCastF16U16, {&Info::uses_fp16}},
        {Opcode::ConvertF16F32, {&Info::uses_fp16}},
        {Opcode::ConvertF32F16, {&Info::uses_fp16}},
        {Opcode::PackDouble2x32, {&Info::uses_fp64}},
        {Opcode::UnpackDouble2x32, {&Info::uses_fp64}},
        {Opcode::FPAbs64, {&Info::uses_fp64}},
        {Opcode::FPFrexpExp64, {&Info::uses_fp64}},
        {Opcode::FPUnordGreaterThanEqual64, {&Info::uses_fp64}},
        {Opcode::FPIsInf64, {&Info::uses_fp64}},
        {Opcode::ConvertS32F64, {&Info::uses_fp64}},
        {Opcode::ConvertF32F64, {&Info::uses_fp64}},
        {Opcode::ConvertF64F32, {&Info::uses_fp64}},
        {Opcode::ConvertF64S32, {&Info::uses_fp64}},
        {Opcode::ConvertF64U32, {&Info::uses_fp64}},
        {Opcode::FPAbs32, {}},
        {Opcode::PackUfloat10_11_11, {&Info::uses_pack_10_11_11}},
        {Opcode::UnpackUfloat10_11_11, {&Info::uses_unpack_10_11_11}},
        {Opcode::BitwiseXor32, {&Info::has_bitwise_xor}},
        {Opcode::BitwiseXor64, {}},
        {Opcode::ImageGather, {&Info::has_image_gather}},
        {Opcode::ImageGatherDref, {&Info::has_image_gather}},
        {Opcode::ImageQueryDimensions, {&Info::has_image_query}},
        {Opcode::ImageQueryLod, {&Info::has_image_query}},
        {Opcode::ImageWrite, {&Info::has_storage_images}},
        {Opcode::ImageRead, {}},
        {Opcode::ImageAtomicFMax32, {&Info::uses_image_atomic_float_min_max}},
        {Opcode::ImageAtomicFMin32, {&Info::uses_image_atomic_float_min_max}},
        {Opcode::QuadBroadcast, {&Info::uses_group_quad}},
        {Opcode::Shuffle, {&Info::uses_group_shuffle}},
        {Opcode::ShuffleXor, {&Info::uses_group_shuffle}},
        {Opcode::ReadFirstLane, {&Info::uses_group_ballot}},
        {Opcode::ReadLane, {&Info::uses_group_ballot}},
        {Opcode::WriteLane, {&Info::uses_group_ballot}},
        {Opcode::Ballot, {&Info::uses_group_ballot, &Info::uses_lane_id}},
        {Opcode::BallotFindLsb, {&Info::uses_group_ballot, &Info::uses_lane_id}},
        {Opcode::InverseBallot, {&Info::uses_group_ballot, &Info::uses_lane_id}},
        {Opcode::DataAppend, {&Info::uses_group_ballot, &Info::uses_lane_id}},
        {Opcode::DataConsume, {&Info::uses_group_ballot, &Info::uses_lane_id}},
        {Opcode::LaneId, {&Info::uses_lane_id}},
        {Opcode::Memtime, {&Info::uses_shader_clock}},
        {Opcode::SharedAtomicIAdd64, {&Info::uses_shared_int64_atomics}},
        {Opcode::SharedAtomicCmpSwap64, {&Info::uses_shared_int64_atomics}},
        {Opcode::GetUserData, {&Info::has_flatbuf}},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(NameOf(c.op));
        // A new Info for every case, because a flag raised by an earlier opcode would otherwise
        // still be set and hide a missing one or look like an extra one.
        Info fresh{HwStage::Fragment, SwStage::Fragment, ShaderParams{user_data, code, 1}};
        // The instruction stands alone, outside a block and with no arguments set, so these cases
        // only suit opcodes whose flags follow from the opcode itself. Patch writes depend on
        // their argument and have their own test below.
        const Inst inst{c.op, 0};
        Visit(fresh, inst);
        for (const auto& [name, flag] : AllFlags()) {
            // Pointers to members compare equal when they name the same member. For Ballot,
            // `expected` is true for uses_group_ballot and uses_lane_id and false for the other 19
            // entries of the table.
            const bool expected = std::find(c.set.begin(), c.set.end(), flag) != c.set.end();
            EXPECT_EQ(fresh.*flag, expected) << name;
        }
    }
}

// `types` is the whole value shared_types must have after a single visit, not just a bit that must
// be among others.
struct SharedCase {
    Opcode op;
    Type types;
};

// Each access is visited twice, once into an Info of its own and once into a common one, to check
// the width it records and that widths add up over a program.
TEST_F(InfoCollection, SharedMemoryAccessesRecordTheirWidths) {
    const std::vector<SharedCase> cases{
        {Opcode::LoadSharedU16, Type::U16},        {Opcode::WriteSharedU16, Type::U16},
        {Opcode::LoadSharedU32, Type::U32},        {Opcode::WriteSharedU32, Type::U32},
        {Opcode::SharedAtomicIAdd32, Type::U32},   {Opcode::SharedAtomicInc32, Type::U32},
        {Opcode::SharedAtomicCmpSwap32, Type::U32}, {Opcode::LoadSharedU64, Type::U64},
        {Opcode::WriteSharedU64, Type::U64},       {Opcode::SharedAtomicXor64, Type::U64},
    };
    // Kept across the loop, unlike `fresh`, so it gathers the widths of all the cases.
    Info all{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 1}};
    for (const SharedCase& c : cases) {
        SCOPED_TRACE(NameOf(c.op));
        Info fresh{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 1}};
        const Inst inst{c.op, 0};
        Visit(fresh, inst);
        Visit(all, inst);
        EXPECT_EQ(fresh.shared_types, c.types);
        // SharedAtomicXor64 is the only 64-bit atomic among the cases. The plain 64-bit load and
        // store record Type::U64 too, but must not ask for 64-bit atomics.
        EXPECT_EQ(fresh.uses_shared_int64_atomics, c.op == Opcode::SharedAtomicXor64);
    }
    // A later visit must add its width to those already recorded; an assignment in place of an OR
    // would leave only U64, the type of the last case.
    EXPECT_EQ(all.shared_types, Type::U16 | Type::U32 | Type::U64);
}

// Runs the whole pass over one block that mixes reads and writes, so that a use recorded on the
// wrong side or for the wrong component shows up.
TEST_F(InfoCollection, AttributeAndPatchUseIsRecordedByComponent) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    // Reads component 3 alone; the checks below expect that component to be recorded and component
    // 0 of the same attribute not to be.
    const F32 value = ir.GetAttribute(Attribute::Param2, 3);
    (void)ir.GetAttributeU32(Attribute::SampleIndex, 0);
    ir.SetAttribute(Attribute::Position0, value, 1);
    ir.SetPatch(Patch::TessellationLodInteriorU, value);
    // Generic patch components come four to an attribute: components 0 and 4 are attributes 0 and 1.
    ir.SetPatch(PatchComponent(0), ir.GetPatch(PatchComponent(4)));
    (void)ir.GetPatch(Patch::TessellationLodTop);
    Finish();
    CollectShaderInfoPass(program, profile);
    EXPECT_TRUE(info.loads.Get(Attribute::Param2, 3));
    EXPECT_FALSE(info.loads.Get(Attribute::Param2, 0));
    EXPECT_TRUE(info.loads.Get(Attribute::SampleIndex, 0));
    EXPECT_TRUE(info.stores.Get(Attribute::Position0, 1));
    // Param2 was only read, so no component of it may appear among the stores.
    EXPECT_FALSE(info.stores.GetAny(Attribute::Param2));
    EXPECT_TRUE(info.stores_tess_level_inner);
    // The outer level TessellationLodTop is read in this program but never written, and a read
    // must not count as a store.
    EXPECT_FALSE(info.stores_tess_level_outer);
    // Bit 0 comes from the write of component 0 and bit 1 from the read of component 4, so generic
    // patches are marked by reads as well as writes.
    EXPECT_EQ(info.uses_patches, 0b11u);
}

// A patch and what a single write of it must leave in Info. `patches` is a mask with one bit per
// generic attribute, found by dividing the component by four: component 10 gives 10 / 4 = 2, hence
// 0b100.
struct PatchCase {
    Patch patch;
    bool outer;
    bool inner;
    u32 patches;
};

// The tessellation levels and the generic patches exclude each other here: a level write raises
// its outer or inner flag and leaves uses_patches at 0, and a generic write does the reverse.
TEST_F(InfoCollection, PatchWritesSetTheLevelOrGenericBits) {
    const std::vector<PatchCase> cases{
        {Patch::TessellationLodLeft, true, false, 0},  {Patch::TessellationLodBottom, true, false, 0},
        {Patch::TessellationLodInteriorU, false, true, 0}, {Patch::TessellationLodInteriorV, false, true, 0},
        {PatchComponent(3), false, false, 0b001},     {PatchComponent(5), false, false, 0b010},
        {PatchComponent(10), false, false, 0b100},
    };
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.patch));
        Info fresh{HwStage::Hull, SwStage::TessellationControl, ShaderParams{user_data, code, 1}};
        // MakeBlocks appends, so without this reset B(0) would remain the block of the first case
        // and every round would visit that case's write again. The reset also replaces the
        // fixture's program.info, which is harmless here because Visit is handed `fresh` directly.
        program = Program{};
        MakeBlocks(1);
        IREmitter ir = At(0);
        // The immediate is an operand and not an instruction, so SetPatch is the first instruction
        // of the block and front() below finds it.
        ir.SetPatch(c.patch, ir.Imm32(1.0f));
        Visit(fresh, B(0)->front());
        EXPECT_EQ(fresh.stores_tess_level_outer, c.outer);
        EXPECT_EQ(fresh.stores_tess_level_inner, c.inner);
        EXPECT_EQ(fresh.uses_patches, c.patches);
    }
}

// The program has two user-data reads and one constant read without a slot, all of which need the
// flat buffer, yet a single binding must result.
TEST_F(InfoCollection, UserDataAndConstantReadsShareOneFlatBufferAndStayOffGuestMemory) {
    // The result depends on this setting: with it on, the same program gets three buffers and
    // uses_dma.
    ASSERT_FALSE(EmulatorSettingsImpl::IsDirectMemoryAccessEnabled());
    BuildConstantReads(0);
    CollectShaderInfoPass(program, profile);
    ASSERT_EQ(info.buffers.size(), 1u);
    ExpectInternal(info.buffers[0], BufferType::Flatbuf, Type::U32, false);
    EXPECT_TRUE(info.has_flatbuf);
    EXPECT_FALSE(info.uses_dma);
    // The constant read is there, but its kind is not recorded while direct memory access is off.
    EXPECT_EQ(info.readconst_types, Info::ReadConstType::None);
}

// Calls AddFlatbuf directly on a list that has no free entry, so no program is needed to reach the
// stop.
TEST_F(InfoCollection, FullBufferListStopsNamingTheShader) {
    BufferResource guest{};
    // Relies on Add keeping equal entries apart: the same empty resource is added until the list
    // holds `capacity` entries, the 56 bindings of the message.
    for (u32 i = 0; i < BufferResourceList::capacity; ++i) {
        info.buffers.Add(guest);
    }
    // The statement runs in a child process, so the stop does not end the test run. The pattern is
    // a regular expression, hence the escaped parentheses, and 0xc0ffee is the hash the fixture
    // gave to Info.
    EXPECT_DEATH(AddFlatbuf(info), "Shader 0xc0ffee: its buffer list is full \\(56 bindings\\), no room for the flat "
                                   "user-data buffer");
}

} // namespace info_collection_test
} // namespace Shader::IR::Test
