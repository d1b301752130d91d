// Internal state of Sirit::Module, shared by the hand-written and the generated instructions.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "shim/common/assert.h"
#include "sirit/sirit.h"

namespace Sirit::Detail {

/// The name of an opcode for messages (generated).
const char* OpcodeName(std::uint32_t opcode);

/// Enumerations whose enumerants carry extra operands.
enum class ParamEnum : std::uint8_t { Decoration, ExecutionMode, ImageOperands, MemoryAccess, LoopControl };

/// The extra operands of one enumerant (one bit of a mask), one character each: 'I' an id, 'L' a
/// literal integer, 'E' an enumerant, 'S' a string, '*' any number of literal integers (generated).
std::string_view EnumParams(ParamEnum kind, std::uint32_t value);

/// The extended instruction sets with generated methods, by index (generated).
extern const std::array<std::string_view, 6> kKnownSets;

/// Checks that operands match the parameters of the enumerant value (every set bit of a mask,
/// lowest first). Stops the process on a mismatch.
void CheckEnumParams(ParamEnum kind, bool is_mask, std::uint32_t value, const OperandList& operands,
                     spv::Op op);

/// Stops the process: an instruction was emitted where it cannot stand.
[[noreturn]] void FailPlacement(spv::Op op, const char* where);
/// Stops the process: an instruction grew past the 65535 words a word count can hold.
[[noreturn]] void FailTooLong(std::uint32_t opcode, std::size_t count);
/// Stops the process: operands were given for an enumerant that was left out.
[[noreturn]] void FailOperandsWithoutEnum(spv::Op op);

/// Appends one instruction of count operand words.
void Append(std::vector<std::uint32_t>& out, spv::Op op, const std::uint32_t* words, std::size_t count);

/// Appends one instruction to a word vector; End() writes its word count.
class Writer {
public:
    Writer(std::vector<std::uint32_t>& out, spv::Op op) : out_{out}, start_{out.size()} {
        out_.push_back(static_cast<std::uint32_t>(op));
    }
    void Id(Sirit::Id id) {
        out_.push_back(id.value);
    }
    void Word(std::uint32_t word) {
        out_.push_back(word);
    }
    void Ids(Span<Sirit::Id> ids) {
        for (const Sirit::Id id : ids) {
            out_.push_back(id.value);
        }
    }
    void Words(Span<std::uint32_t> words) {
        out_.insert(out_.end(), words.begin(), words.end());
    }
    void String(std::string_view text) {
        // Nul-terminated UTF-8, padded with zeros to a whole word.
        const std::size_t words = text.size() / 4 + 1;
        const std::size_t at = out_.size();
        out_.resize(at + words, 0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            out_[at + i / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]))
                                << (8 * (i % 4));
        }
    }
    void Operands(const OperandList& operands) {
        for (std::size_t i = 0; i < operands.size(); ++i) {
            const Operand op = operands[i];
            switch (op.kind()) {
            case Operand::Kind::Id:
            case Operand::Kind::Word:
                out_.push_back(static_cast<std::uint32_t>(op.value()));
                break;
            case Operand::Kind::DoubleWord:
                out_.push_back(static_cast<std::uint32_t>(op.value()));
                out_.push_back(static_cast<std::uint32_t>(op.value() >> 32));
                break;
            case Operand::Kind::String:
                String(op.text());
                break;
            }
        }
    }
    /// Index of the next word, for a result id filled in later.
    std::size_t Position() const {
        return out_.size() - start_;
    }
    void End() {
        const std::size_t count = out_.size() - start_;
        if (count > 0xFFFF) [[unlikely]] {
            FailTooLong(out_[start_], count);
        }
        out_[start_] |= static_cast<std::uint32_t>(count) << 16;
    }

private:
    std::vector<std::uint32_t>& out_;
    std::size_t start_;
};

/// Hash and equality of instruction words, so that a declaration is looked up from the scratch
/// words without copying them.
struct WordsHash {
    using is_transparent = void;
    std::size_t operator()(Span<std::uint32_t> words) const {
        std::uint64_t h = 0xCBF29CE484222325ull;
        for (const std::uint32_t w : words) {
            h = (h ^ w) * 0x100000001B3ull;
        }
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
    std::size_t operator()(const std::vector<std::uint32_t>& words) const {
        return (*this)(Span<std::uint32_t>(words));
    }
};
struct WordsEqual {
    using is_transparent = void;
    bool operator()(Span<std::uint32_t> a, Span<std::uint32_t> b) const {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
};

struct ScalarType {
    bool is_float;
    bool is_signed;
    std::uint32_t width;
};

} // namespace Sirit::Detail

namespace Sirit {

struct Module::Impl {
    explicit Impl(std::uint32_t version_) : version{version_} {}

    /// A fresh id, or the reserved one set by UseForwardDeclaration.
    Id NewResult();
    Id Define(Id id) {
        ASSERT_MSG(id.value != 0 && id.value < bound, "Sirit: id {} was not reserved by this module",
                   id.value);
        ASSERT_MSG(!defined[id.value], "Sirit: id {} is defined twice", id.value);
        defined[id.value] = true;
        return id;
    }

    /// Words of an instruction inside a block of a function.
    std::vector<std::uint32_t>& BlockCode(spv::Op op) {
        if (!in_block) [[unlikely]] {
            Detail::FailPlacement(op, "outside a block");
        }
        return code;
    }
    /// Words of an instruction between OpFunction and the first label.
    std::vector<std::uint32_t>& FunctionHeader(spv::Op op) {
        if (!in_function || function_has_block) [[unlikely]] {
            Detail::FailPlacement(op, "outside a function header");
        }
        return code;
    }
    /// Words of an instruction allowed both in a block and at module scope.
    std::vector<std::uint32_t>& AnyScope(spv::Op op) {
        return in_function ? BlockCode(op) : globals;
    }
    /// Places a defined label and opens its block.
    Id PlaceLabel(Id label);
    /// Called after a block terminator.
    void EndBlock() {
        in_block = false;
    }

    /// A deduplicated declaration (type or constant) is built in scratch, then looked up.
    Detail::Writer BeginDeclaration(spv::Op op) {
        scratch.clear();
        return Detail::Writer{scratch, op};
    }
    /// result_index: the position of the result id in scratch, which holds 0 there.
    Id EndDeclaration(Detail::Writer& writer, std::size_t result_index);

    std::uint32_t version;
    std::uint32_t bound = 1;
    std::vector<bool> defined{false};
    std::uint32_t forward_next = 0;

    std::vector<std::uint32_t> capabilities;
    std::vector<std::string> extensions;
    std::vector<std::pair<std::string, Id>> imports;
    std::array<Id, 6> known_sets{};
    bool has_memory_model = false;
    spv::AddressingModel addressing_model{};
    spv::MemoryModel memory_model{};

    // Sections of the logical layout, in order.
    std::vector<std::uint32_t> entry_points;
    std::vector<std::uint32_t> execution_modes;
    std::vector<std::uint32_t> debug_sources;
    std::vector<std::uint32_t> debug_names;
    std::vector<std::uint32_t> debug_processed;
    std::vector<std::uint32_t> annotations;
    std::vector<std::uint32_t> globals;
    std::vector<std::uint32_t> code;

    std::unordered_map<std::vector<std::uint32_t>, Id, Detail::WordsHash, Detail::WordsEqual> declarations;
    std::unordered_map<std::string, Id> strings;
    std::unordered_map<std::uint32_t, Detail::ScalarType> scalars;
    std::vector<std::uint32_t> scratch;

    // The function being built.
    bool in_function = false;
    bool function_has_block = false;
    bool in_block = false;
    std::size_t variables_at = 0;
    std::vector<std::uint32_t> function_variables;

    struct DeferredPhi {
        std::size_t offset;
        std::uint32_t count;
    };
    std::vector<DeferredPhi> deferred_phis;
};

} // namespace Sirit
