/*
 * Exercises IR types, names, the opcode table, values and instructions, from pure lookups up to
 * edits of linked instructions. The instruction tests build blocks from the fixture's pools, wire
 * results into argument slots, edit them and then compare the use lists with the arguments. The
 * two sides must change together: setting, clearing, replacing or invalidating an argument has to
 * add or drop the matching (user, slot) entry. Refused operations end the process, so they run as
 * death tests that match the printed message. A seeded random run at the end mixes the edits to
 * reach orders that the single-purpose tests do not.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "ir_test_util.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR::Test {
namespace value_inst_test {

// The order comes from the bit positions, not from how the expression is written: F64x4 | Opaque
// still prints as "Opaque|F64x4". The fmt formatter has to agree with NameOf.
TEST(IrType, NamesJoinTheSetBitsFromTheLowest) {
    const std::pair<Type, const char*> cases[] = {
        {Type::Void, "Void"},
        {Type::Opaque, "Opaque"},
        {Type::U32 | Type::F32, "U32|F32"},
        {Type::F64x4 | Type::Opaque, "Opaque|F64x4"},
        {Type::StringLiteral, "StringLiteral"},
        {Type::U8 | Type::U16 | Type::U32 | Type::U64, "U8|U16|U32|U64"},
    };
    for (const auto& [type, name] : cases) {
        EXPECT_EQ(NameOf(type), name);
        EXPECT_EQ(fmt::format("{}", type), name);
    }
}

// Apart from Opaque on either side, the two types must be equal. Sharing a bit is not enough, so
// U32 does not match U32 | U64.
TEST(IrType, OpaqueIsCompatibleWithAnythingAndSetsAreNot) {
    EXPECT_TRUE(AreTypesCompatible(Type::Opaque, Type::F32));
    EXPECT_TRUE(AreTypesCompatible(Type::U32, Type::Opaque));
    EXPECT_TRUE(AreTypesCompatible(Type::U32x4, Type::U32x4));
    EXPECT_FALSE(AreTypesCompatible(Type::U32, Type::U32 | Type::U64));
    EXPECT_FALSE(AreTypesCompatible(Type::U32, Type::F32));
    EXPECT_FALSE(AreTypesCompatible(Type::Void, Type::U1));
}

TEST(IrNames, AttributesPatchesAndRegisters) {
    // Numbers that fall in a gap still get a printable name containing the number. Params start at
    // 32, so 63 gives Param31.
    const std::pair<u64, const char*> attributes[] = {
        {0, "RenderTarget0"}, {7, "RenderTarget7"}, {8, "Depth"},       {9, "Null"},
        {10, "<reserved attribute 10>"}, {11, "<reserved attribute 11>"}, {14, "Position2"},
        {16, "<reserved attribute 16>"}, {32, "Param0"}, {63, "Param31"}, {64, "ClipDistance"},
        {77, "LocalInvocationIndex"}, {100, "IsHelperInvocation"}, {101, "<reserved attribute 101>"},
    };
    for (const auto& [value, name] : attributes) {
        EXPECT_EQ(NameOf(static_cast<Attribute>(value)), name) << value;
    }
    EXPECT_EQ(NameOf(Patch::TessellationLodLeft), "TessellationLodLeft");
    EXPECT_EQ(NameOf(Patch::TessellationLodInteriorV), "TessellationLodInteriorV");
    // Patch components start at 6, so 125 gives Component119.
    EXPECT_EQ(NameOf(static_cast<Patch>(6)), "Component0");
    EXPECT_EQ(NameOf(static_cast<Patch>(125)), "Component119");
    EXPECT_EQ(fmt::format("{} {} {}", ScalarReg::S103, VectorReg::V255, VirtualReg{3, Type::F32}),
              "SGPR103 VGPR255 REG3_F32");
}

TEST(IrOpcodes, TableIsCompleteAndEachEntryIsOneKind) {
    // These fixed positions catch an opcode inserted, removed or moved earlier in the list, which
    // would shift the numbers after it.
    EXPECT_EQ(static_cast<u32>(Opcode::Phi), 0u);
    EXPECT_EQ(static_cast<u32>(Opcode::GetUserData), 46u);
    EXPECT_EQ(static_cast<u32>(Opcode::Memtime), 418u);
    std::set<std::string_view> names;
    for (std::size_t op = 0; op < Detail::NUM_OPCODES; ++op) {
        const auto& meta = Detail::META_TABLE[op];
        EXPECT_TRUE(names.insert(meta.name).second) << meta.name;
        // At most one bit may be set, so an entry names a single kind and not a union; zero bits
        // also pass.
        EXPECT_LE(std::popcount(static_cast<u32>(meta.type)), 1) << meta.name;
        bool seen_void = false;
        for (const Type arg : meta.arg_types) {
            EXPECT_LE(std::popcount(static_cast<u32>(arg)), 1) << meta.name;
            // Arguments are a prefix: nothing follows the first Void.
            EXPECT_FALSE(seen_void && arg != Type::Void) << meta.name;
            seen_void |= arg == Type::Void;
        }
    }
    EXPECT_EQ(NameOf(Opcode::ReadTcsGenericOuputAttribute), "ReadTcsGenericOuputAttribute");
    // Phi counts 0 here because its operands belong to each instruction and not to the opcode.
    const std::pair<Opcode, std::size_t> counts[] = {
        {Opcode::Phi, 0},        {Opcode::Void, 0},          {Opcode::DebugPrint, 5},
        {Opcode::ImageSampleRaw, 6}, {Opcode::BitFieldInsert32, 4}, {Opcode::CompositeShuffleF32x4, 6},
        {Opcode::GetAttribute, 3}, {Opcode::BufferAtomicCmpSwap32, 4},
    };
    for (const auto& [op, count] : counts) {
        EXPECT_EQ(NumArgsOf(op), count) << NameOf(op);
    }
    EXPECT_EQ(TypeOf(Opcode::ConvertS32F64), Type::U32);
    EXPECT_EQ(ArgTypeOf(Opcode::ConvertS32F64, 0), Type::F64);
    // Only the shifted value is 64 bits wide; the shift amount stays U32.
    EXPECT_EQ(ArgTypeOf(Opcode::ShiftLeftLogical64, 1), Type::U32);
    EXPECT_EQ(TypeOf(Opcode::CompositeConstructU32x2x2), Type::U32x4);
}

TEST(IrValue, EqualityIsBitwiseAtTheKindsWidth) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // Two separate arrays have different addresses, so their equality below can only come from
    // comparing the text.
    static const char text_a[] = "x=%d";
    static const char text_b[] = "x=%d";
    // The zeros differ in the sign bit and so are unequal, while a NaN equals itself because its
    // bits match. Both results are the reverse of what the float operator gives.
    EXPECT_NE(Value{0.0f}, Value{-0.0f});
    EXPECT_EQ(Value{nan}, Value{nan});
    // The kind takes part in the comparison: the same number held as u32 and as u64 is unequal.
    EXPECT_NE(Value{u32{1}}, Value{u64{1}});
    EXPECT_EQ(Value{u32{0xFFFFFFFF}}, Value{u32{0xFFFFFFFF}});
    EXPECT_EQ(Value{true}, Value{true});
    EXPECT_NE(Value{true}, Value{false});
    EXPECT_EQ(Value{}, Value{});
    EXPECT_EQ(Value{ScalarReg::S5}, Value{ScalarReg::S5});
    EXPECT_NE(Value{ScalarReg::S5}, Value{VectorReg::V5});
    EXPECT_EQ(Value{Attribute::Param3}, Value{Attribute::Param3});
    EXPECT_EQ(Value{text_a}, Value{text_b});
    EXPECT_NE(Value{text_a}, Value{"x=%u"});
    EXPECT_NE(Value{text_a}, Value{"x=%d "});
}

// The results are pinned as literals, so a change to the mixing formula or to the number behind a
// kind's tag shows up here.
TEST(IrValue, HashMixesTagAndPayload) {
    EXPECT_EQ(Value{}.Hash(), 0x9e3779b9u);
    EXPECT_EQ(Value{u32{7}}.Hash(), 0x13c8f6595u);
    EXPECT_EQ(Value{~u64{0}}.Hash(), 0xeffffffec351184eu);
    EXPECT_EQ(Value{true}.Hash(), 0x13c7303b7u);
    Inst inst{Opcode::GetScc, 0};
    // An instruction result hashes to its plain address, so this hash can differ between runs.
    EXPECT_EQ(Value{&inst}.Hash(), reinterpret_cast<u64>(&inst));
}

// Each statement runs in a child process, so the expected stop does not end the test itself. The
// expected text is a regular expression, which is why the bar in "U32\\|F32" is escaped.
TEST(IrValueDeath, UnhashableKindsAndIncompatibleTypesStop) {
    EXPECT_DEATH((void)(Value{VirtualReg{1, Type::U32}} == Value{VirtualReg{1, Type::U32}}),
                 "Unreachable code!\nInvalid type VirtualReg");
    EXPECT_DEATH((void)(Value{Patch::Component0} == Value{Patch::Component0}), "Invalid type Patch");
    // String literals can be compared but not hashed, unlike VirtualReg and Patch, which already
    // stop at the comparison.
    EXPECT_DEATH((void)Value{"text"}.Hash(), "Unreachable code!\nInvalid type StringLiteral");
    EXPECT_DEATH((void)U32{Value{1.0f}}, "Assertion Failed!\nIncompatible types U32 and F32");
    EXPECT_DEATH((void)U32F32{Value{u64{1}}}, "Incompatible types U32\\|F32 and U64");
    // A union-typed value narrows only to the kind it holds.
    const U32F32 holds_float{Value{1.0f}};
    EXPECT_EQ(F32{holds_float}.F32(), 1.0f);
    EXPECT_DEATH((void)U32{holds_float}, "Incompatible types U32 and F32");
}

// Gives these tests a suite name of their own; each test gets a new fixture and with it new pools.
class IrInst : public IrFixture {};

TEST_F(IrInst, SameResultInTwoSlotsHasTwoEntriesAndOverwritingOneDropsOnlyIt) {
    Block* block = NewBlock();
    Inst* a = block->AppendNewInst(Opcode::GetVccLo, {});
    // Both slots hold the same result, so a must list (add, 0) and (add, 1) separately.
    // Overwriting slot 0 with the immediate 5 then has to leave exactly (add, 1).
    Inst* add = block->AppendNewInst(Opcode::IAdd32, {Value{a}, Value{a}});
    ASSERT_EQ(a->UseCount(), 2u);
    EXPECT_TRUE(UseListsAreExact({block}));

    add->SetArg(0, Value{u32{5}});
    ASSERT_EQ(a->UseCount(), 1u);
    EXPECT_EQ(a->Uses().front(), (Use{add, 1}));
    EXPECT_TRUE(UseListsAreExact({block}));
}

TEST_F(IrInst, ReplaceUsesWithRewiresUsersAndLeavesAVoid) {
    Block* block = NewBlock();
    Inst* x = block->AppendNewInst(Opcode::GetVccLo, {});
    Inst* y = block->AppendNewInst(Opcode::GetVccHi, {});
    Inst* neg = block->AppendNewInst(Opcode::INeg32, {Value{x}});
    Inst* add = block->AppendNewInst(Opcode::IAdd32, {Value{neg}, Value{neg}});
    Inst* sub = block->AppendNewInst(Opcode::ISub32, {Value{neg}, Value{y}});

    // Besides redirecting neg's users, this releases neg's own argument, which is why x ends up
    // without uses.
    neg->ReplaceUsesWith(Value{y});
    EXPECT_EQ(neg->GetOpcode(), Opcode::Void);
    EXPECT_EQ(neg->NumArgs(), 0u);
    EXPECT_FALSE(neg->HasUses());
    EXPECT_FALSE(x->HasUses());
    EXPECT_EQ(add->Arg(0), Value{y});
    EXPECT_EQ(add->Arg(1), Value{y});
    EXPECT_EQ(sub->Arg(0), Value{y});
    // y started with one use, slot 1 of sub. It gains both slots of add and slot 0 of sub, which
    // makes four.
    EXPECT_EQ(y->UseCount(), 4u);
    EXPECT_TRUE(UseListsAreExact({block}));
}

// The moved uses stand as if each had been added anew, in the order the old list held them: the
// last of them first, all ahead of the replacement's own uses.
TEST_F(IrInst, ReplaceUsesWithKeepsTheOrderOfNewUses) {
    Block* block = NewBlock();
    Inst* x = block->AppendNewInst(Opcode::GetVccLo, {});
    Inst* y = block->AppendNewInst(Opcode::GetVccHi, {});
    Inst* own = block->AppendNewInst(Opcode::INeg32, {Value{y}});
    Inst* first = block->AppendNewInst(Opcode::INeg32, {Value{x}});
    Inst* second = block->AppendNewInst(Opcode::IAdd32, {Value{u32{1}}, Value{x}});
    // The last argument sets the instruction's flags, and a phi takes its result type from them.
    // The phi gets its operand in a separate step, because operands are added as pairs of
    // predecessor block and value.
    Inst* phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    phi->AddPhiOperand(block, Value{x});
    EXPECT_TRUE(x->MayHavePhiUsers());
    EXPECT_FALSE(y->MayHavePhiUsers());

    // x's list, newest first: phi, second, first. Re-adding them one by one in that order puts
    // first in front.
    x->ReplaceUsesWith(Value{y});
    const std::vector<Use> expected{{first, 0}, {second, 1}, {phi, 0}, {own, 0}};
    EXPECT_EQ(std::vector<Use>(y->Uses().begin(), y->Uses().end()), expected);
    // The phi mark follows the uses: y gains it with the phi's entry, and x loses it once its list
    // is empty.
    EXPECT_TRUE(y->MayHavePhiUsers());
    EXPECT_FALSE(x->MayHavePhiUsers());
    EXPECT_TRUE(UseListsAreExact({block}));

    // y still has three users after this, but none is a phi, so the mark must go.
    phi->ClearArgs();
    EXPECT_FALSE(y->MayHavePhiUsers());
    EXPECT_TRUE(UseListsAreExact({block}));
}

// With no users there is nothing to rewire, yet the instruction must still become Void and release
// its argument, for either value of preserve.
TEST_F(IrInst, ReplaceUsesWithWithoutUsersStillInvalidatesWhateverPreserveSays) {
    for (const bool preserve : {false, true}) {
        Block* block = NewBlock();
        Inst* x = block->AppendNewInst(Opcode::GetVccLo, {});
        Inst* neg = block->AppendNewInst(Opcode::INeg32, {Value{x}});
        neg->ReplaceUsesWith(Value{u32{0}}, preserve);
        EXPECT_EQ(neg->GetOpcode(), Opcode::Void) << preserve;
        EXPECT_FALSE(x->HasUses()) << preserve;
    }
}

TEST_F(IrInst, PhiGrowsPastItsInlineRoomAndInvalidateEmptiesIt) {
    Block* preds[3] = {NewBlock(), NewBlock(), NewBlock()};
    Block* block = NewBlock();
    Inst* defs[3];
    for (int i = 0; i < 3; ++i) {
        defs[i] = preds[i]->AppendNewInst(Opcode::GetVccLo, {});
    }
    // PrependNewInst at end() places the instruction last, and it accepts the flags that a phi
    // needs for its type.
    Inst* phi = &*block->PrependNewInst(block->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    for (int i = 0; i < 3; ++i) {
        phi->AddPhiOperand(preds[i], Value{defs[i]});
    }
    ASSERT_EQ(phi->NumArgs(), 3u);
    EXPECT_EQ(phi->Type(), Type::U32);
    // The typed wrapper checks the value's type, so this works only because the phi reports U32
    // from its flags.
    EXPECT_EQ(U32{Value{phi}}.Type(), Type::U32);
    EXPECT_TRUE(Value{phi}.IsPhi());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(phi->PhiBlock(i), preds[i]);
        EXPECT_EQ(phi->Arg(i), Value{defs[i]});
        // Operand i of the phi must appear as slot i in the definition's entry, including those
        // added after the phi has grown.
        EXPECT_EQ(defs[i]->Uses().front(), (Use{phi, static_cast<u32>(i)}));
    }
    // Moving slot 2 from defs[2] to defs[0] empties the first list and gives the other a second
    // entry, for slots 0 and 2.
    phi->SetArg(2, Value{defs[0]});
    EXPECT_FALSE(defs[2]->HasUses());
    EXPECT_EQ(defs[0]->UseCount(), 2u);
    EXPECT_TRUE(UseListsAreExact({preds[0], preds[1], preds[2], block}));

    // Invalidating has to drop each operand's use entry, including the second one on defs[0].
    phi->Invalidate();
    EXPECT_EQ(phi->GetOpcode(), Opcode::Void);
    EXPECT_FALSE(Value{phi}.IsPhi());
    for (Inst* def : defs) {
        EXPECT_FALSE(def->HasUses());
    }
    // Back to six empty slots: turning it into a six-argument opcode shows them.
    phi->ReplaceOpcode(Opcode::ImageSampleRaw);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(phi->Arg(i).IsEmpty());
    }
}

TEST_F(IrInst, ReplaceOpcodeKeepsArgumentsAndFlagsAndDropsSlotsPastTheNewCount) {
    Block* block = NewBlock();
    Inst* x = block->AppendNewInst(Opcode::GetVccLo, {});
    Inst* y = block->AppendNewInst(Opcode::GetVccHi, {});
    // The flags value 0x55 is there to show that changing the opcode leaves it alone.
    Inst* inst = &*block->PrependNewInst(block->end(), Opcode::IAdd32, {Value{x}, Value{y}}, 0x55);
    inst->ReplaceOpcode(Opcode::ISub32);
    EXPECT_EQ(inst->Arg(0), Value{x});
    EXPECT_EQ(inst->Arg(1), Value{y});
    EXPECT_EQ(inst->Flags<u32>(), 0x55u);

    // INeg32 takes one argument, so slot 1 disappears. Its entry in y's list has to go too, or y
    // would name a slot that the user no longer has.
    inst->ReplaceOpcode(Opcode::INeg32);
    EXPECT_EQ(inst->Arg(0), Value{x});
    EXPECT_FALSE(y->HasUses());
    EXPECT_TRUE(UseListsAreExact({block}));
    // y's users can all still be reached, so replacing it works.
    y->ReplaceUsesWith(Value{u32{0}});
    EXPECT_TRUE(UseListsAreExact({block}));
}

// Opcode, flags and arguments carry over to the copy; the register tag and the definition number
// do not.
TEST_F(IrInst, CopyRegistersItselfAsAUserAndStartsFresh) {
    Block* block = NewBlock();
    Inst* x = block->AppendNewInst(Opcode::GetVccLo, {});
    Inst* add = &*block->PrependNewInst(block->end(), Opcode::IAdd32, {Value{x}, Value{u32{3}}}, 9);
    // Both are set to non-default values so that a copy which took them over would be noticed.
    add->SetRegTag(RegTag{ScalarReg::S4});
    add->SetDefinition(12);
    Inst* copy = &*block->PrependNewInst(block->end(), *add);
    EXPECT_EQ(copy->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(copy->Flags<u32>(), 9u);
    EXPECT_EQ(copy->Arg(0), Value{x});
    EXPECT_EQ(copy->Arg(1), Value{u32{3}});
    EXPECT_EQ(copy->GetParent(), block);
    EXPECT_FALSE(copy->GetRegTag());
    EXPECT_EQ(copy->Definition(), 0u);
    // The copied argument is a use in its own right, so x counts add and copy separately.
    EXPECT_EQ(x->UseCount(), 2u);
    EXPECT_TRUE(UseListsAreExact({block}));
}

// The result type is taken from the register named in the argument, here F32.
TEST_F(IrInst, TypeOfAVirtualRegisterReadFollowsTheRegister) {
    Block* block = NewBlock();
    Inst* read = block->AppendNewInst(Opcode::GetVirtualRegister, {Value{VirtualReg{2, Type::F32}}});
    EXPECT_EQ(read->Type(), Type::F32);
    EXPECT_EQ(Value{read}.Type(), Type::F32);
    EXPECT_EQ(F32{Value{read}}.Type(), Type::F32);
}

// Writes to shared memory, buffers, images, attributes and patches answer true. Register writes
// such as SetScalarRegister or SetM0 answer false, just like the loads.
TEST_F(IrInst, SideEffectsAndImmediateArguments) {
    const std::pair<Opcode, bool> cases[] = {
        {Opcode::ConditionRef, true},      {Opcode::DebugPrint, true},       {Opcode::EmitPrimitive, true},
        {Opcode::WriteSharedU16, true},    {Opcode::SharedAtomicCmpSwap64, true}, {Opcode::SetAttribute, true},
        {Opcode::SetPatch, true},          {Opcode::SetTcsGenericAttribute, true}, {Opcode::StoreBufferU8, true},
        {Opcode::BufferAtomicFCmpSwap32, true}, {Opcode::ImageWrite, true}, {Opcode::ImageAtomicCmpSwap32, true},
        {Opcode::LoadSharedU64, false},    {Opcode::GetUserData, false},     {Opcode::SetScalarRegister, false},
        {Opcode::SetVirtualRegister, false}, {Opcode::SetGotoVariable, false}, {Opcode::SetM0, false},
        {Opcode::LoadBufferFormatF32, false}, {Opcode::ImageRead, false},   {Opcode::CubeFaceIndex, false},
        {Opcode::DataAppend, false},       {Opcode::DataConsume, false},     {Opcode::Memtime, false},
    };
    for (const auto& [op, expected] : cases) {
        // The query depends on the opcode alone, so an instruction that belongs to no block and
        // has empty arguments is enough.
        EXPECT_EQ(Inst(op, 0).MayHaveSideEffects(), expected) << NameOf(op);
    }
    Block* block = NewBlock();
    Inst* x = block->AppendNewInst(Opcode::GetVccLo, {});
    EXPECT_TRUE(block->AppendNewInst(Opcode::IAdd32, {Value{u32{1}}, Value{u32{2}}})->AreAllArgsImmediates());
    EXPECT_FALSE(block->AppendNewInst(Opcode::IAdd32, {Value{u32{1}}, Value{x}})->AreAllArgsImmediates());
}

TEST_F(IrInst, RefusalsStopWithTheirMessages) {
    Block* block = NewBlock();
    Inst* add = block->AppendNewInst(Opcode::IAdd32, {Value{u32{1}}, Value{u32{2}}});
    Inst* phi = &*block->PrependNewInst(block->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    // IAdd32 has slots 0 and 1, so index 2 is the first one out of range.
    EXPECT_DEATH(add->SetArg(2, Value{}), "Unreachable code!\nOut of bounds argument index 2 in opcode IAdd32");
    EXPECT_DEATH((void)add->PhiBlock(0), "Unreachable code!\nIAdd32 is not a Phi instruction");
    // No operand has been added to this phi, so even index 0 is out of range.
    EXPECT_DEATH((void)phi->PhiBlock(0), "Unreachable code!\nOut of bounds argument index 0 in phi instruction");
    EXPECT_DEATH(add->ReplaceOpcode(Opcode::Phi), "Unreachable code!\nCannot transition into Phi");
    EXPECT_DEATH((void)phi->AreAllArgsImmediates(),
                 "Unreachable code!\nTesting for all arguments are immediates on phi instruction");
    EXPECT_DEATH(Inst{*phi}, "Assertion Failed!\nCopying phi node");
    // An instruction constructed directly belongs to no block, and asking for its parent stops
    // instead of returning null.
    EXPECT_DEATH((void)Inst(Opcode::GetScc, 0).GetParent(), "Assertion Failed!");
}

// Random argument edits, phi growth, opcode changes and replacements never leave a use list with
// a missing, extra or stale entry.
TEST_F(IrInst, UseListsStayExactUnderRandomEdits) {
    // The fixed seed makes a failure repeatable with the same standard library; the distribution's
    // mapping is not the same across implementations.
    std::mt19937 rng{1234};
    std::vector<Block*> blocks{NewBlock(), NewBlock(), NewBlock()};
    std::vector<Inst*> insts;
    const Opcode binary_ops[] = {Opcode::IAdd32, Opcode::ISub32, Opcode::BitwiseAnd32, Opcode::SMin32};
    for (int i = 0; i < 60; ++i) {
        Block* block = blocks[i % blocks.size()];
        // Six of the sixty instructions start as phis, two per block, and have no operands yet.
        if (i % 10 == 9) {
            Inst* phi = &*block->PrependNewInst(block->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
            insts.push_back(phi);
        } else {
            insts.push_back(block->AppendNewInst(binary_ops[i % 4], {Value{u32{0}}, Value{u32{1}}}));
        }
    }
    // Returns an index from 0 to n - 1. n must not be 0, because n - 1 would wrap around.
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>{0, n - 1}(rng); };
    const auto random_value = [&]() -> Value {
        switch (pick(4)) {
        case 0:
            return Value{};
        case 1:
            return Value{static_cast<u32>(pick(100))};
        default:
            // Taken in half of the draws. The result can be the instruction being edited or one
            // that is already Void, so self-references and uses of Void instructions occur as
            // well.
            return Value{insts[pick(insts.size())]};
        }
    };
    for (int step = 0; step < 4000; ++step) {
        Inst* inst = insts[pick(insts.size())];
        const std::size_t action = pick(10);
        if (inst->GetOpcode() == Opcode::Phi) {
            // An empty phi always gains an operand here, which keeps pick(NumArgs()) below from
            // being called with 0.
            if (action < 5 || inst->NumArgs() == 0) {
                inst->AddPhiOperand(blocks[pick(blocks.size())], random_value());
            } else if (action < 8) {
                inst->SetArg(pick(inst->NumArgs()), random_value());
            } else if (action == 8) {
                inst->ClearArgs();
            } else {
                inst->ReplaceUsesWith(random_value());
            }
        } else if (inst->GetOpcode() == Opcode::Void) {
            // Nothing may turn into Phi, so a phi that was replaced comes back as a binary
            // operation and the number of phis only falls during the run.
            inst->ReplaceOpcode(binary_ops[pick(4)]);
        } else if (action < 6) {
            inst->SetArg(pick(inst->NumArgs()), random_value());
        } else if (action == 6) {
            // Half of the draws choose INeg32, which drops slot 1 and its use; a later change back
            // to a binary opcode opens that slot again.
            inst->ReplaceOpcode(pick(2) ? binary_ops[pick(4)] : Opcode::INeg32);
        } else if (action == 7) {
            inst->ClearArgs();
        } else if (action == 8) {
            inst->Invalidate();
        } else {
            inst->ReplaceUsesWith(random_value());
        }
        // The full check runs only on every 200th step, the last time at step 3800. The check
        // after the loop covers the 199 steps that follow.
        if (step % 200 == 0) {
            ASSERT_TRUE(UseListsAreExact(blocks)) << "after step " << step;
        }
        // A value a phi reads always says it may have phi users.
        for (const Inst* def : insts) {
            const bool read_by_phi = std::any_of(def->Uses().begin(), def->Uses().end(),
                                                 [](const Use& use) { return use.user->GetOpcode() == Opcode::Phi; });
            // This holds in one direction only: a value may carry the mark without a phi reading
            // it, but a phi reading it without the mark is an error.
            ASSERT_TRUE(!read_by_phi || def->MayHavePhiUsers()) << "after step " << step;
        }
    }
    ASSERT_TRUE(UseListsAreExact(blocks));
}

} // namespace value_inst_test
} // namespace Shader::IR::Test
