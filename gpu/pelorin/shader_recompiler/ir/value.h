// IR operands (Value, TypedValue) and instructions (Inst) with their argument slots, phi operands
// and use lists.
#pragma once

#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/ir/use_list.h"
#include "shim/common/assert.h"

namespace Shader::IR {

class Block;
class Inst;

/// A typed operand: empty, an instruction's result, a register or slot name, or an immediate.
/// A plain 16-byte record passed by value.
class Value {
public:
    Value() noexcept : type{IR::Type::Void}, imm_u64{0} {}
    explicit Value(IR::Inst* value) noexcept : type{IR::Type::Opaque}, inst{value} {}
    explicit Value(IR::ScalarReg reg) noexcept : type{IR::Type::ScalarReg}, imm_u64{0} {
        sreg = reg;
    }
    explicit Value(IR::VectorReg reg) noexcept : type{IR::Type::VectorReg}, imm_u64{0} {
        vreg = reg;
    }
    explicit Value(IR::VirtualReg reg) noexcept : type{IR::Type::VirtualReg}, vgpr{reg} {}
    explicit Value(IR::Attribute value) noexcept : type{IR::Type::Attribute}, attribute{value} {}
    explicit Value(IR::Patch value) noexcept : type{IR::Type::Patch}, patch{value} {}
    explicit Value(bool value) noexcept : type{IR::Type::U1}, imm_u64{0} {
        imm_u1 = value;
    }
    explicit Value(u8 value) noexcept : type{IR::Type::U8}, imm_u64{0} {
        imm_u8 = value;
    }
    explicit Value(u16 value) noexcept : type{IR::Type::U16}, imm_u64{0} {
        imm_u16 = value;
    }
    explicit Value(u32 value) noexcept : type{IR::Type::U32}, imm_u64{0} {
        imm_u32 = value;
    }
    explicit Value(f32 value) noexcept : type{IR::Type::F32}, imm_u64{0} {
        imm_f32 = value;
    }
    explicit Value(u64 value) noexcept : type{IR::Type::U64}, imm_u64{value} {}
    explicit Value(f64 value) noexcept : type{IR::Type::F64}, imm_f64{value} {}
    /// The text is kept by pointer and must outlive the program.
    explicit Value(const char* value) noexcept : type{IR::Type::StringLiteral}, string_literal{value} {}

    bool IsEmpty() const noexcept {
        return type == IR::Type::Void;
    }
    /// Anything but an instruction result.
    bool IsImmediate() const noexcept {
        return type != IR::Type::Opaque;
    }
    bool IsPhi() const noexcept;

    /// The referenced instruction's result type for an instruction result, else the tag.
    IR::Type Type() const noexcept;

    IR::Inst* Inst() const {
        DEBUG_ASSERT(type == IR::Type::Opaque);
        return inst;
    }
    /// The referenced instruction, or null for anything but an instruction result.
    IR::Inst* TryInst() const noexcept {
        return type == IR::Type::Opaque ? inst : nullptr;
    }

    IR::ScalarReg ScalarReg() const {
        DEBUG_ASSERT(type == IR::Type::ScalarReg);
        return sreg;
    }
    IR::VectorReg VectorReg() const {
        DEBUG_ASSERT(type == IR::Type::VectorReg);
        return vreg;
    }
    IR::VirtualReg VirtualReg() const {
        DEBUG_ASSERT(type == IR::Type::VirtualReg);
        return vgpr;
    }
    IR::Attribute Attribute() const {
        DEBUG_ASSERT(type == IR::Type::Attribute);
        return attribute;
    }
    IR::Patch Patch() const {
        DEBUG_ASSERT(type == IR::Type::Patch);
        return patch;
    }
    bool U1() const {
        DEBUG_ASSERT(type == IR::Type::U1);
        return imm_u1;
    }
    u8 U8() const {
        DEBUG_ASSERT(type == IR::Type::U8);
        return imm_u8;
    }
    u16 U16() const {
        DEBUG_ASSERT(type == IR::Type::U16);
        return imm_u16;
    }
    u32 U32() const {
        DEBUG_ASSERT(type == IR::Type::U32);
        return imm_u32;
    }
    f32 F32() const {
        DEBUG_ASSERT(type == IR::Type::F32);
        return imm_f32;
    }
    u64 U64() const {
        DEBUG_ASSERT(type == IR::Type::U64);
        return imm_u64;
    }
    /// The 64-bit payload whatever the tag: for the back end's immediate parameters, which the
    /// passes guarantee to be of the right kind.
    u64 RawPayload() const noexcept {
        return imm_u64;
    }
    f64 F64() const {
        DEBUG_ASSERT(type == IR::Type::F64);
        return imm_f64;
    }
    const char* StringLiteral() const {
        DEBUG_ASSERT(type == IR::Type::StringLiteral);
        return string_literal;
    }

    /// Stops the process for kinds without a hash (virtual registers, patches, vectors, texts).
    u64 Hash() const;

    /// Tags must match; immediates compare bitwise at their width, so +0.0 != -0.0 and equal NaN
    /// patterns are equal. Stops the process for virtual registers, patches and vector kinds.
    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const {
        return !operator==(other);
    }

private:
    IR::Type type;
    union {
        IR::Inst* inst;
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::VirtualReg vgpr;
        IR::Attribute attribute;
        IR::Patch patch;
        bool imm_u1;
        u8 imm_u8;
        u16 imm_u16;
        u32 imm_u32;
        f32 imm_f32;
        u64 imm_u64;
        f64 imm_f64;
        const char* string_literal;
    };
};
static_assert(sizeof(Value) <= 16);
static_assert(std::is_trivially_copyable_v<Value>);

/// A Value that carries one of the kinds in `type_`; checked when built from a plain Value.
template <IR::Type type_>
class TypedValue : public Value {
public:
    TypedValue() = default;

    template <IR::Type other_type>
        requires((other_type & type_) != IR::Type::Void)
    TypedValue(const TypedValue<other_type>& value) : TypedValue(static_cast<const Value&>(value)) {}

    TypedValue(const Value& value) : Value(value) {
        if ((value.Type() & type_) == IR::Type::Void) [[unlikely]] {
            ASSERT_MSG(false, "Incompatible types {} and {}", type_, value.Type());
        }
    }

    explicit TypedValue(IR::Inst* inst) : TypedValue(Value(inst)) {}
};

using U1 = TypedValue<IR::Type::U1>;
using U8 = TypedValue<IR::Type::U8>;
using U16 = TypedValue<IR::Type::U16>;
using U32 = TypedValue<IR::Type::U32>;
using U64 = TypedValue<IR::Type::U64>;
using F16 = TypedValue<IR::Type::F16>;
using F32 = TypedValue<IR::Type::F32>;
using F64 = TypedValue<IR::Type::F64>;
using U32U64 = TypedValue<IR::Type::U32 | IR::Type::U64>;
using F32F64 = TypedValue<IR::Type::F32 | IR::Type::F64>;
using U64F64 = TypedValue<IR::Type::U64 | IR::Type::F64>;
using U32F32 = TypedValue<IR::Type::U32 | IR::Type::F32>;
using U8U16U32U64 = TypedValue<IR::Type::U8 | IR::Type::U16 | IR::Type::U32 | IR::Type::U64>;
using F16F32F64 = TypedValue<IR::Type::F16 | IR::Type::F32 | IR::Type::F64>;

/// One reader of an instruction's result: the reading instruction and its argument slot.
struct Use {
    Inst* user;
    u32 operand;

    bool operator==(const Use&) const = default;
};

using InstHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

/// One IR instruction. Lives in the shader's instruction pool and is never freed one by one.
/// Invariant: for every instruction-result argument in slot i of instruction U, the referenced
/// instruction's use list holds exactly one entry {U, i}, and no other entries exist. SetArg,
/// AddPhiOperand, ClearArgs, Invalidate and ReplaceUsesWith keep it; the destructor does not.
class Inst : public InstHook {
public:
    using PhiArgs = boost::container::small_vector<std::pair<Block*, Value>, 2>;

    /// A Phi starts with no operands; any other opcode with six empty argument slots.
    explicit Inst(IR::Opcode op_, u32 flags_) noexcept;
    /// Copies opcode, flags and arguments (registering the copy as a user of each). A Phi cannot
    /// be copied.
    explicit Inst(const Inst& base);
    ~Inst();

    Inst& operator=(const Inst&) = delete;
    Inst(Inst&&) = delete;
    Inst& operator=(Inst&&) = delete;

    /// The block that holds the instruction; it must be set.
    Block* GetParent() const {
        ASSERT(parent != nullptr);
        return parent;
    }
    void SetParent(Block* block) {
        parent = block;
    }

    IR::Opcode GetOpcode() const noexcept {
        return op;
    }

    std::size_t UseCount() const noexcept {
        return uses.size();
    }
    bool HasUses() const noexcept {
        return !uses.empty();
    }
    /// Newest first.
    const UseList& Uses() const noexcept {
        return uses;
    }
    /// False when no Phi reads the result. (A Phi turned into another opcode without clearing
    /// its operands first may leave this true.)
    bool MayHavePhiUsers() const noexcept {
        return phi_uses != 0;
    }

    RegTag GetRegTag() const noexcept {
        return reg_tag;
    }
    void SetRegTag(RegTag tag) noexcept {
        reg_tag = tag;
    }

    u32 GetSccIndex() const noexcept {
        return scc_index;
    }
    void SetSccIndex(u32 index) noexcept {
        scc_index = index;
    }

    u32 Definition() const noexcept {
        return definition;
    }
    void SetDefinition(u32 value) noexcept {
        definition = value;
    }

    /// Scratch stamp for a pass walking the program (see NewMarkStamp); 0 on a new instruction.
    u32 Mark() const noexcept {
        return mark;
    }
    /// Scratch, so a walk over a program it does not change may mark it too.
    void SetMark(u32 value) const noexcept {
        mark = value;
    }

    /// The flag word read as `FlagsType` (for a Phi, its result Type).
    template <typename FlagsType>
    FlagsType Flags() const noexcept {
        static_assert(sizeof(FlagsType) <= sizeof(flags));
        FlagsType result{};
        std::memcpy(static_cast<void*>(&result), &flags, sizeof(FlagsType));
        return result;
    }
    template <typename FlagsType>
    void SetFlags(FlagsType value) noexcept {
        static_assert(sizeof(FlagsType) <= sizeof(flags));
        flags = 0;
        std::memcpy(&flags, static_cast<const void*>(&value), sizeof(FlagsType));
    }

    /// Phi operands for a Phi, else the opcode's argument count.
    std::size_t NumArgs() const noexcept {
        return op == IR::Opcode::Phi ? phi_args.size() : NumArgsOf(op);
    }
    /// Argument `index` (for a Phi, the value of operand `index`); must be below NumArgs.
    Value Arg(std::size_t index) const {
        if (index >= NumArgs()) [[unlikely]] {
            ArgOutOfBounds(index);
        }
        return op == IR::Opcode::Phi ? phi_args[index].second : args[index];
    }
    /// Replaces argument `index` and moves the use entry from the old value to the new one.
    void SetArg(std::size_t index, Value value);

    /// Appends a (predecessor, value) operand to a Phi.
    void AddPhiOperand(Block* predecessor, const Value& value);
    Block* PhiBlock(std::size_t index) const;

    /// Empties every argument (all six slots, or every phi operand) and its use entry.
    void ClearArgs();
    /// ClearArgs, then becomes a Void with six empty slots.
    void Invalidate();
    /// Changes the opcode, never into Phi. Leaving Phi drops the operands without touching use
    /// lists: clear them first. Flags and the arguments the new opcode has room for stay; slots
    /// past its argument count are emptied with their use entries.
    void ReplaceOpcode(IR::Opcode opcode);
    /// Points every user at `replacement`, then invalidates this instruction. `preserve` does not
    /// change that outcome.
    void ReplaceUsesWith(Value replacement, bool preserve);
    void ReplaceUsesWith(Value replacement) {
        ReplaceUsesWith(replacement, true);
    }
    void ReplaceUsesWithAndRemove(Value replacement) {
        ReplaceUsesWith(replacement, false);
    }

    /// Moves `entry`, one of `holder`'s use entries whose slot still names `holder`, to the end of
    /// this instruction's list and points that slot here.
    void AdoptUse(Inst& holder, UseList::const_iterator entry);
    /// Takes over `holder`'s count of entries made by a Phi.
    void AdoptPhiUses(Inst& holder) noexcept {
        phi_uses += holder.phi_uses;
        holder.phi_uses = 0;
    }

    bool MayHaveSideEffects() const noexcept;
    /// None of the opcode's arguments is an instruction result. Not for a Phi.
    bool AreAllArgsImmediates() const;

    /// A Phi's type is held in its flags and a virtual register read has the register's type;
    /// everything else has the table's result type.
    IR::Type Type() const;

private:
    [[noreturn, gnu::cold, gnu::noinline]] void ArgOutOfBounds(std::size_t index) const;
    void UndoUse(const Value& value, u32 operand);
    void AddUse(const Value& value, u32 operand);
    void ResetToArgs();
    Value& Slot(std::size_t index) {
        return op == Opcode::Phi ? phi_args[index].second : args[index];
    }

    u32 scc_index{};
    IR::Opcode op{};
    u32 definition{};
    mutable u32 mark{};
    u64 flags{};
    Block* parent{};
    RegTag reg_tag{};
    union {
        std::array<Value, 6> args;
        PhiArgs phi_args;
    };
    UseList uses;
    /// Entries of `uses` made by a Phi.
    u32 phi_uses{};
    /// Per argument slot, this instruction's entry in the argument's use list while the slot
    /// holds an instruction result: dropping a use is constant-time, however many users the value
    /// has.
    boost::container::small_vector<UseList::iterator, 6> use_entries;
};

/// A nonzero stamp for Inst::SetMark that no earlier call returned, on any thread: a walk marks
/// what it has seen with its own stamp and never needs to clear the marks.
u32 NewMarkStamp() noexcept;

inline bool Value::IsPhi() const noexcept {
    return type == IR::Type::Opaque && inst != nullptr && inst->GetOpcode() == Opcode::Phi;
}

inline IR::Type Value::Type() const noexcept {
    if (type == IR::Type::Opaque && inst != nullptr) {
        return inst->Type();
    }
    return type;
}

} // namespace Shader::IR
