// SPIR-V module builder.
//
// A Module collects instructions into the sections of SPIR-V's logical layout, whatever order
// they are added in, and Assemble() writes them out in that order. Every method that defines a
// result returns its 32-bit id. Types and constants are deduplicated: asking twice for the same
// declaration returns the same id (structs included, so decorations added to a struct the first
// time stay with every later request for it). Capabilities, extensions and extended instruction
// set imports are sets.
//
// The per-instruction methods (Op<Name>, Type<Name>, Constant<Name>, and one Op<Name> per
// instruction of the extended sets GLSL.std.450, SPV_AMD_shader_trinary_minmax, SPV_AMD_gcn_shader,
// SPV_AMD_shader_explicit_vertex_parameter, SPV_AMD_shader_ballot and NonSemantic.DebugPrintf)
// are generated from the SPIR-V grammar; their parameters follow the grammar's operands:
//   - an <id> operand is an Id, a literal integer a std::uint32_t, a string a std::string_view,
//     an enumerant its spv:: enumeration;
//   - an optional operand is a std::optional defaulting to none;
//   - a repeated operand is a Span (any contiguous container, or a braced list), and the method
//     also accepts the items one by one: OpAccessChain(type, base, index0, index1);
//   - the extra operands of an enumerant (image operands, memory access, loop control,
//     decorations, execution modes) follow it as an OperandList, or one by one:
//     OpLoad(type, pointer, spv::MemoryAccessMask::Aligned, 4u). They are checked against the
//     grammar's parameters of the enumerant.
//
// Instructions of a function body go to the current block; labels open blocks and terminators
// (branches, returns, OpUnreachable, OpKill, ...) close them. Misuse that would produce an invalid
// module (an instruction outside a block, a label defined twice, an id that was reserved but never
// defined, a deferred phi left unpatched) stops the process through the assertion service.
//
// A Module is used by one thread at a time.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

namespace Sirit {

/// A SPIR-V result id. 0 is never a valid id and stands for "none".
struct Id {
    std::uint32_t value{};

    constexpr Id() = default;
    constexpr explicit Id(std::uint32_t v) : value{v} {}

    constexpr explicit operator bool() const {
        return value != 0;
    }
    constexpr bool operator==(const Id&) const = default;
    constexpr auto operator<=>(const Id&) const = default;
};

/// The value of a numeric constant. Integers are truncated to, or extended to, the width of the
/// constant's type (sign-extended when the literal is signed); a floating-point literal is
/// converted to the width of a floating-point type (round to nearest even for 16 bits); an
/// integer literal given for a floating-point type is taken as the bit pattern.
using Literal = std::variant<std::uint32_t, std::uint64_t, std::int32_t, std::int64_t, float, double>;

template <typename R, typename T>
concept ContiguousOf = requires(const R& r) {
    { std::data(r) } -> std::convertible_to<const T*>;
    { std::size(r) } -> std::convertible_to<std::size_t>;
};

/// A read-only view of consecutive values, made from any contiguous container or a braced list.
/// It does not own the values: use it only for the duration of a call.
template <typename T>
class Span {
public:
    constexpr Span() noexcept = default;
    constexpr Span(const T* data, std::size_t size) noexcept : data_{data}, size_{size} {}
    constexpr Span(std::initializer_list<T> list) noexcept
        : data_{list.begin()}, size_{list.size()} {}
    template <typename R>
        requires(!std::same_as<std::remove_cvref_t<R>, Span> && ContiguousOf<R, T>)
    constexpr Span(const R& range) noexcept : data_{std::data(range)}, size_{std::size(range)} {}

    constexpr const T* data() const noexcept {
        return data_;
    }
    constexpr std::size_t size() const noexcept {
        return size_;
    }
    constexpr bool empty() const noexcept {
        return size_ == 0;
    }
    constexpr const T* begin() const noexcept {
        return data_;
    }
    constexpr const T* end() const noexcept {
        return data_ + size_;
    }
    constexpr const T& operator[](std::size_t i) const noexcept {
        return data_[i];
    }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

/// One operand of a list whose items may be ids, literals or strings. Integers and enumerants of
/// up to 32 bits take one word, 64-bit integers two (low word first); a float is its bit pattern.
class Operand {
public:
    enum class Kind : std::uint8_t { Id, Word, DoubleWord, String };

    constexpr Operand(Id id) : kind_{Kind::Id}, value_{id.value} {}
    template <typename T>
        requires(std::is_integral_v<T> || std::is_enum_v<T>)
    constexpr Operand(T v) {
        if constexpr (std::is_enum_v<T>) {
            kind_ = Kind::Word;
            value_ = static_cast<std::uint32_t>(v);
        } else if constexpr (sizeof(T) == 8) {
            kind_ = Kind::DoubleWord;
            value_ = static_cast<std::uint64_t>(v);
        } else {
            kind_ = Kind::Word;
            value_ = static_cast<std::uint32_t>(v);
        }
    }
    constexpr Operand(float v) : kind_{Kind::Word}, value_{std::bit_cast<std::uint32_t>(v)} {}
    constexpr Operand(double v) : kind_{Kind::DoubleWord}, value_{std::bit_cast<std::uint64_t>(v)} {}
    constexpr Operand(std::string_view text) : kind_{Kind::String}, text_{text} {}
    constexpr Operand(const char* text) : kind_{Kind::String}, text_{text} {}
    Operand(const std::string& text) : kind_{Kind::String}, text_{text} {}

    constexpr Kind kind() const {
        return kind_;
    }
    constexpr std::uint64_t value() const {
        return value_;
    }
    constexpr std::string_view text() const {
        return text_;
    }

private:
    Kind kind_;
    std::uint64_t value_ = 0;
    std::string_view text_;
};

/// A view of a list of operands: a braced list of Operand, or any contiguous container of
/// Operand, Id or std::uint32_t. Like Span it does not own what it shows.
class OperandList {
public:
    constexpr OperandList() noexcept = default;
    constexpr OperandList(std::initializer_list<Operand> list) noexcept
        : data_{list.begin()}, size_{list.size()}, source_{Source::Operands} {}
    template <typename R>
        requires ContiguousOf<R, Operand>
    constexpr OperandList(const R& range) noexcept
        : data_{std::data(range)}, size_{std::size(range)}, source_{Source::Operands} {}
    template <typename R>
        requires ContiguousOf<R, Id>
    constexpr OperandList(const R& range) noexcept
        : data_{std::data(range)}, size_{std::size(range)}, source_{Source::Ids} {}
    template <typename R>
        requires ContiguousOf<R, std::uint32_t>
    constexpr OperandList(const R& range) noexcept
        : data_{std::data(range)}, size_{std::size(range)}, source_{Source::Words} {}

    constexpr std::size_t size() const noexcept {
        return size_;
    }
    constexpr bool empty() const noexcept {
        return size_ == 0;
    }
    constexpr Operand operator[](std::size_t i) const noexcept {
        switch (source_) {
        case Source::Ids:
            return Operand{static_cast<const Id*>(data_)[i]};
        case Source::Words:
            return Operand{static_cast<const std::uint32_t*>(data_)[i]};
        case Source::Operands:
            break;
        }
        return static_cast<const Operand*>(data_)[i];
    }

private:
    enum class Source : std::uint8_t { Operands, Ids, Words };
    const void* data_ = nullptr;
    std::size_t size_ = 0;
    Source source_ = Source::Words;
};

/// What the callback of Module::PatchDeferredPhi returns for one operand of a deferred phi.
struct PhiOperand {
    Id value;
    Id parent;
};

class Module {
public:
    /// version: the SPIR-V version word of the header, 0x00MMmm00 (0x10500 is SPIR-V 1.5).
    explicit Module(std::uint32_t version = 0x00010000);
    ~Module();
    Module(Module&&) noexcept;
    Module& operator=(Module&&) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    /// The module's words in the logical layout order. Stops the process when the module is
    /// unfinished: a function still open, a deferred phi not patched, a reserved id never
    /// defined. A module without a memory model gets Logical GLSL450.
    std::vector<std::uint32_t> Assemble() const;

    std::uint32_t Version() const;

    /// Adds a capability; adding one twice declares it once.
    void AddCapability(spv::Capability capability);
    /// Adds an extension by name; adding one twice declares it once.
    void AddExtension(std::string_view name);
    /// Sets the addressing and memory model (the last call wins).
    void SetMemoryModel(spv::AddressingModel addressing_model, spv::MemoryModel memory_model);

    /// Imports an extended instruction set once and returns its id. Importing a set named
    /// "SPV_..." also adds the extension of that name; a "NonSemantic." set adds
    /// SPV_KHR_non_semantic_info before SPIR-V 1.6.
    Id OpExtInstImport(std::string_view name);
    Id GetGLSLstd450();
    /// An instruction of an imported set by number; the generated Op<Name> methods of the known
    /// sets import their set themselves.
    Id OpExtInst(Id result_type, Id set, std::uint32_t instruction, OperandList operands = {});

    void AddEntryPoint(spv::ExecutionModel execution_model, Id entry_point, std::string_view name,
                       Span<Id> interfaces = {});
    template <typename... Ts>
        requires(sizeof...(Ts) > 0 && (std::convertible_to<Ts, Id> && ...))
    void AddEntryPoint(spv::ExecutionModel execution_model, Id entry_point, std::string_view name,
                       Ts&&... interfaces) {
        const Id list[] = {static_cast<Id>(interfaces)...};
        AddEntryPoint(execution_model, entry_point, name, Span<Id>(list));
    }

    /// Adds an execution mode with its operands; modes whose operands are ids are written as
    /// OpExecutionModeId.
    void AddExecutionMode(Id entry_point, spv::ExecutionMode mode, OperandList operands = {});
    template <typename... Ts>
        requires(sizeof...(Ts) > 0 && (std::is_constructible_v<Operand, Ts> && ...))
    void AddExecutionMode(Id entry_point, spv::ExecutionMode mode, Ts&&... operands) {
        const Operand list[] = {Operand(std::forward<Ts>(operands))...};
        AddExecutionMode(entry_point, mode, OperandList(list));
    }

    /// OpName; returns target.
    Id Name(Id target, std::string_view name);
    /// OpMemberName; returns type.
    Id MemberName(Id type, std::uint32_t member, std::string_view name);
    /// OpString (deduplicated by text).
    Id String(std::string_view text);

    /// Decorates target and returns it. Decorations with id operands are written as
    /// OpDecorateId, string decorations (UserSemantic, UserTypeGOOGLE) as OpDecorateString.
    Id Decorate(Id target, spv::Decoration decoration, OperandList operands = {});
    template <typename... Ts>
        requires(sizeof...(Ts) > 0 && (std::is_constructible_v<Operand, Ts> && ...))
    Id Decorate(Id target, spv::Decoration decoration, Ts&&... operands) {
        const Operand list[] = {Operand(std::forward<Ts>(operands))...};
        return Decorate(target, decoration, OperandList(list));
    }
    /// Decorates a member of a struct type and returns the type.
    Id MemberDecorate(Id structure_type, std::uint32_t member, spv::Decoration decoration,
                      OperandList operands = {});
    template <typename... Ts>
        requires(sizeof...(Ts) > 0 && (std::is_constructible_v<Operand, Ts> && ...))
    Id MemberDecorate(Id structure_type, std::uint32_t member, spv::Decoration decoration,
                      Ts&&... operands) {
        const Operand list[] = {Operand(std::forward<Ts>(operands))...};
        return MemberDecorate(structure_type, member, decoration, OperandList(list));
    }

    Id TypeInt(std::uint32_t width, bool is_signed);
    Id TypeSInt(std::uint32_t width) {
        return TypeInt(width, true);
    }
    Id TypeUInt(std::uint32_t width) {
        return TypeInt(width, false);
    }
    Id TypeFloat(std::uint32_t width);

    /// A scalar constant of an integer or floating-point type declared by this module.
    Id Constant(Id result_type, const Literal& literal);
    /// A specialization constant (never deduplicated).
    Id SpecConstant(Id result_type, const Literal& literal);
    Id OpSpecConstantOp(Id result_type, spv::Op opcode, OperandList operands);

    /// A variable of any storage class but Function, declared at module scope.
    Id AddGlobalVariable(Id result_type, spv::StorageClass storage_class,
                         std::optional<Id> initializer = std::nullopt);
    /// A Function variable of the current function. It is placed at the start of the function's
    /// first block, as SPIR-V requires, whenever it is added.
    Id AddLocalVariable(Id result_type, spv::StorageClass storage_class = spv::StorageClass::Function,
                        std::optional<Id> initializer = std::nullopt);
    /// AddLocalVariable for storage class Function, AddGlobalVariable for any other.
    Id OpVariable(Id result_type, spv::StorageClass storage_class,
                  std::optional<Id> initializer = std::nullopt);

    /// Opens a function; instructions go into it until OpFunctionEnd.
    Id OpFunction(Id result_type, spv::FunctionControlMask function_control, Id function_type);
    void OpFunctionEnd();

    /// Reserves a label id without placing it (a forward reference for branches).
    Id OpLabel();
    /// Places a fresh label, or a reserved one, opening a new block; returns the label.
    Id AddLabel();
    Id AddLabel(Id label);

    /// Branch weights of 0 and 0 mean none.
    void OpBranchConditional(Id condition, Id true_label, Id false_label,
                             std::uint32_t true_weight = 0, std::uint32_t false_weight = 0);

    /// A phi whose values are filled in later by PatchDeferredPhi; parent_labels are the
    /// recorded predecessor labels, one per operand.
    Id DeferredOpPhi(Id result_type, Span<Id> parent_labels);
    /// Completes every deferred phi not yet patched, in creation order: for each operand, index
    /// 0 first, calls func(index, recorded parent label) and writes the value and parent it
    /// returns.
    void PatchDeferredPhi(const std::function<PhiOperand(std::size_t index, Id parent)>& func);

    /// Reserves an id for a later definition.
    Id ForwardDeclarationId();
    /// The next instruction that defines a new result uses this reserved id.
    void UseForwardDeclaration(Id reserved);

#include "sirit/instructions.inc"

private:
    struct Impl;
    Id ImportKnownSet(std::uint32_t index);
    std::unique_ptr<Impl> impl;
};

} // namespace Sirit
