/*
 * Encodes SPIR-V instructions as 32-bit words into separate vectors, one per module section, and
 * joins them in the standard's order in Assemble. A Writer appends one instruction, with NewResult
 * supplying the id it defines. Types and constants are built in a scratch buffer first, so that
 * EndDeclaration can return an earlier identical one. Function code depends on call order:
 * OpFunction, a label, instructions, a terminator, OpFunctionEnd, with flags in Impl tracking the
 * state. Local variables and deferred phis are finished late, by OpFunctionEnd and
 * PatchDeferredPhi, so their positions are kept as offsets into the code vector.
 */
#include <algorithm>
#include <bit>

#include "module_impl.h"

namespace Sirit {

namespace {

constexpr std::uint32_t kMagic = 0x07230203;
// Generator word 0: this builder has no registered tool number.
constexpr std::uint32_t kGenerator = 0;

// First word of an instruction: the word count, this word included, in the upper 16 bits and the
// opcode in the lower 16. OpCapability (17) with 2 words gives 0x00020011.
constexpr std::uint32_t Word(spv::Op op, std::size_t count) {
    return static_cast<std::uint32_t>(op) | static_cast<std::uint32_t>(count << 16);
}

// SPIR-V strings end in a zero byte and fill whole words, so a length that is a multiple of 4
// needs one more word: 3 characters take 1 word, 4 take 2, and an empty string takes 1.
std::size_t StringWords(std::string_view text) {
    return text.size() / 4 + 1;
}

/// f32 to f16 bits, round to nearest even; NaNs stay NaNs (quiet).
std::uint16_t ToHalf(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (bits >> 16) & 0x8000;
    const std::uint32_t exponent = (bits >> 23) & 0xFF;
    std::uint32_t mantissa = bits & 0x7FFFFF;
    // Infinity keeps a zero mantissa. For a NaN, 0x200 is set because the payload may lie entirely
    // in the 13 bits shifted out, and a zero mantissa would turn it into infinity.
    if (exponent == 0xFF) {
        return static_cast<std::uint16_t>(sign | 0x7C00 | (mantissa != 0 ? 0x200 | (mantissa >> 13) : 0));
    }
    // Changes the exponent bias from 127 to 15: 1.0f has the exponent field 127 and gets e = 15.
    // The normal half range is e = 1 to 30.
    const int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 0x1F) {
        return static_cast<std::uint16_t>(sign | 0x7C00);
    }
    if (e <= 0) {
        // Here the magnitude is below 2^-25, less than half of the smallest half denormal (2^-24),
        // so it rounds to a zero that keeps its sign.
        if (e < -10) {
            return static_cast<std::uint16_t>(sign);
        }
        // Denormal: shift the mantissa with its implicit one into place, rounding to even.
        mantissa |= 0x800000;
        // The shift runs from 14 (e = 0) to 24 (e = -10). For 2^-24, e is -9 and the shift 23, so
        // 0x800000 becomes 1, the smallest denormal. Rounding up from 0x3FF gives 0x400, which is
        // already the encoding of the smallest normal number.
        const int shift = 14 - e;
        const std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t midpoint = 1u << (shift - 1);
        const std::uint32_t rounded = half + ((rest > midpoint || (rest == midpoint && (half & 1))) ? 1 : 0);
        return static_cast<std::uint16_t>(sign | rounded);
    }
    std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFF;
    // The 13 dropped bits are compared with their midpoint 0x1000, and a tie goes to the even
    // neighbour. 65520.0f gives half = 0x7BFF and rest = 0x1000; as 0x7BFF is odd, it becomes
    // 0x7C00, infinity.
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) {
        ++half; // may carry into the exponent, up to infinity, which is the right result
    }
    return static_cast<std::uint16_t>(sign | half);
}

/// The words of a numeric literal for a scalar type.
void EncodeLiteral(Detail::Writer& writer, const Detail::ScalarType& type, const Literal& literal) {
    const bool is_float_literal =
        std::holds_alternative<float>(literal) || std::holds_alternative<double>(literal);
    if (!type.is_float) {
        ASSERT_MSG(!is_float_literal, "Sirit: floating-point literal for an integer constant");
        const std::uint64_t value = std::visit(
            [](auto v) -> std::uint64_t {
                using T = decltype(v);
                // Signed literals pass through int64 so that their sign fills the upper word:
                // int32 -1 for a 64-bit type becomes all ones, while uint32 0xFFFFFFFF gets a zero
                // upper word.
                if constexpr (std::is_signed_v<T>) {
                    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
                } else {
                    return static_cast<std::uint64_t>(v);
                }
            },
            literal);
        if (type.width == 64) {
            writer.Word(static_cast<std::uint32_t>(value));
            writer.Word(static_cast<std::uint32_t>(value >> 32));
            return;
        }
        std::uint32_t word = static_cast<std::uint32_t>(value);
        // SPIR-V wants narrow signed values sign-extended to the word and unsigned ones
        // zero-extended. For 16 bits, -2 is masked to 0xFFFE and then written as 0xFFFFFFFE if the
        // type is signed. This also gives equal values equal words, on which deduplication in
        // EndDeclaration depends.
        if (type.width < 32) {
            const std::uint32_t mask = (1u << type.width) - 1;
            word &= mask;
            if (type.is_signed && (word >> (type.width - 1)) != 0) {
                word |= ~mask;
            }
        }
        writer.Word(word);
        return;
    }
    if (is_float_literal) {
        // A float widens to double without loss, so both literal kinds can share the conversions
        // below.
        const double value = std::holds_alternative<float>(literal) ? std::get<float>(literal)
                                                                     : std::get<double>(literal);
        switch (type.width) {
        case 16:
            writer.Word(ToHalf(static_cast<float>(value)));
            return;
        case 32:
            writer.Word(std::bit_cast<std::uint32_t>(static_cast<float>(value)));
            return;
        case 64: {
            const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
            writer.Word(static_cast<std::uint32_t>(bits));
            writer.Word(static_cast<std::uint32_t>(bits >> 32));
            return;
        }
        }
        UNREACHABLE_MSG("Sirit: floating-point constant of width {}", type.width);
    }
    // An integer literal for a floating-point type is its bit pattern.
    const std::uint64_t bits = std::visit(
        [](auto v) -> std::uint64_t {
            using T = decltype(v);
            // Going through the unsigned type of the same size avoids sign extension: int32 -1
            // stays 0xFFFFFFFF and passes the width check for a 32-bit float, which 64 one-bits
            // would fail.
            if constexpr (std::is_integral_v<T>) {
                return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v));
            } else {
                // Not reached, as floating-point literals were handled above; std::visit still
                // needs the lambda to compile for every alternative.
                return 0;
            }
        },
        literal);
    // Width 64 is split off first because the check in the other branch shifts by the width, and
    // shifting a 64-bit value by 64 is undefined.
    if (type.width == 64) {
        writer.Word(static_cast<std::uint32_t>(bits));
        writer.Word(static_cast<std::uint32_t>(bits >> 32));
    } else {
        ASSERT_MSG(bits >> type.width == 0, "Sirit: bit pattern {:#x} wider than a {}-bit float", bits,
                   type.width);
        writer.Word(static_cast<std::uint32_t>(bits));
    }
}

void AppendString(std::vector<std::uint32_t>& out, std::string_view text) {
    const std::size_t at = out.size();
    // The zero fill supplies both the terminator and the padding, so the loop only has to OR the
    // characters in.
    out.resize(at + StringWords(text), 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The first character goes into the lowest byte: "abc" becomes 0x00636261. Without the
        // cast to unsigned char, a byte of 0x80 or more could be sign-extended and overwrite its
        // neighbours.
        out[at + i / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * (i % 4));
    }
}

} // namespace

namespace Detail {

// count covers the operand words only; the header's word count is one higher because it includes
// the header itself.
void Append(std::vector<std::uint32_t>& out, spv::Op op, const std::uint32_t* words, std::size_t count) {
    out.push_back(static_cast<std::uint32_t>(op) | static_cast<std::uint32_t>((count + 1) << 16));
    out.insert(out.end(), words, words + count);
}

void FailPlacement(spv::Op op, const char* where) {
    KQ_ASSERT_FAIL_LOG("Assertion Failed!\nSirit: {} {}", OpcodeName(static_cast<std::uint32_t>(op)), where);
}

void FailTooLong(std::uint32_t opcode, std::size_t count) {
    // The mask keeps the opcode half, so a header word that already holds a count in its upper
    // half still yields the right name.
    KQ_ASSERT_FAIL_LOG("Assertion Failed!\nSirit: {} has {} words, more than an instruction can hold",
                       OpcodeName(opcode & 0xFFFF), count);
}

void FailOperandsWithoutEnum(spv::Op op) {
    KQ_ASSERT_FAIL_LOG("Assertion Failed!\nSirit: operands given to {} without the enumerant they belong to",
                       OpcodeName(static_cast<std::uint32_t>(op)));
}

void CheckEnumParams(ParamEnum kind, bool is_mask, std::uint32_t value, const OperandList& operands,
                     spv::Op op) {
    std::size_t next = 0;
    bool ok = true;
    const auto match = [&](std::string_view params) {
        for (const char c : params) {
            if (c == '*') {
                // Takes zero or more words and stops at the first operand of another kind, so an
                // empty run is accepted.
                while (next < operands.size() && operands[next].kind() == Operand::Kind::Word) {
                    ++next;
                }
                continue;
            }
            if (next >= operands.size()) {
                ok = false;
                return;
            }
            const Operand::Kind got = operands[next++].kind();
            switch (c) {
            case 'I':
                ok &= got == Operand::Kind::Id;
                break;
            case 'S':
                ok &= got == Operand::Kind::String;
                break;
            default:
                ok &= got == Operand::Kind::Word;
                break;
            }
        }
    };
    if (is_mask) {
        // Parameters of a mask follow in order of its bits, lowest first. bits & (~bits + 1)
        // isolates the lowest set bit and bits & (bits - 1) clears it: 0x6 is matched as 0x2, then
        // 0x4. A mask of 0 takes no operands.
        for (std::uint32_t bits = value; bits != 0 && ok; bits &= bits - 1) {
            match(EnumParams(kind, bits & (~bits + 1)));
        }
    } else {
        match(EnumParams(kind, value));
    }
    ASSERT_MSG(ok && next == operands.size(),
               "Sirit: the {} operands given to {} do not match what enumerant {:#x} takes",
               operands.size(), OpcodeName(static_cast<std::uint32_t>(op)), value);
}

} // namespace Detail

Id Module::Impl::NewResult() {
    // An id chosen by UseForwardDeclaration serves one result; it is cleared here so that the next
    // result gets a fresh number.
    if (forward_next != 0) {
        const std::uint32_t id = forward_next;
        forward_next = 0;
        return Define(Id{id});
    }
    // The flag is pushed together with the increment of bound, which keeps defined indexable by
    // id.
    defined.push_back(true);
    return Id{bound++};
}

Id Module::Impl::EndDeclaration(Detail::Writer& writer, std::size_t result_index) {
    writer.End();
    // The lookup key is the whole instruction with 0 still in its result slot, so equal
    // declarations match whatever id they got. On a match nothing is appended and no id is used
    // up.
    if (const auto it = declarations.find(Span<std::uint32_t>(scratch)); it != declarations.end()) {
        // The existing declaration already has its own id, so a pending reserved id would stay
        // undefined.
        ASSERT_MSG(forward_next == 0, "Sirit: a reserved id cannot name an existing declaration");
        return it->second;
    }
    const Id id = NewResult();
    // The key has to be stored before the id is written into scratch; with the id in it, no later
    // request would match.
    declarations.emplace(scratch, id);
    scratch[result_index] = id.value;
    globals.insert(globals.end(), scratch.begin(), scratch.end());
    return id;
}

Module::Module(std::uint32_t version) : impl{std::make_unique<Impl>(version)} {
    // The mask demands zero in the top and bottom bytes and the shift demands major version 1:
    // 0x00010500 passes, 0x00020000 does not.
    ASSERT_MSG((version & 0xFF0000FF) == 0 && (version >> 16) == 1,
               "Sirit: {:#x} is not a SPIR-V 1.x version word", version);
}

// The destructor and the moves are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from Module has a null impl, so it may only be destroyed or assigned to.
Module::~Module() = default;
Module::Module(Module&&) noexcept = default;
Module& Module::operator=(Module&&) noexcept = default;

std::uint32_t Module::Version() const {
    return impl->version;
}

std::vector<std::uint32_t> Module::Assemble() const {
    const Impl& m = *impl;
    ASSERT_MSG(!m.in_function, "Sirit: assembling a module whose function is still open");
    ASSERT_MSG(m.deferred_phis.empty(), "Sirit: assembling a module with {} deferred phis not patched",
               m.deferred_phis.size());
    // The search starts at index 1 because id 0 is not a valid id. The distance from begin() is
    // therefore the id itself, as the message uses it.
    const auto undefined = std::find(m.defined.begin() + 1, m.defined.end(), false);
    ASSERT_MSG(undefined == m.defined.end(), "Sirit: id {} was reserved but never defined",
               undefined - m.defined.begin());

    // Sizes the output in advance: 5 header words, 2 per capability and 3 for the memory model,
    // then the strings and sections. It only serves reserve(), but a new section should be added
    // both here and to the list below.
    std::size_t total = 5 + m.capabilities.size() * 2 + 3 + m.entry_points.size() +
                        m.execution_modes.size() + m.debug_sources.size() + m.debug_names.size() +
                        m.debug_processed.size() + m.annotations.size() + m.globals.size() +
                        m.code.size();
    for (const auto& name : m.extensions) {
        total += 1 + StringWords(name);
    }
    for (const auto& [name, id] : m.imports) {
        total += 2 + StringWords(name);
    }
    std::vector<std::uint32_t> words;
    words.reserve(total);
    // The header's fourth word is the bound, one above the highest id handed out; the last is the
    // reserved schema word, 0.
    words.insert(words.end(), {kMagic, m.version, kGenerator, m.bound, 0});
    for (const std::uint32_t capability : m.capabilities) {
        words.insert(words.end(), {Word(spv::Op::OpCapability, 2), capability});
    }
    for (const auto& name : m.extensions) {
        words.push_back(Word(spv::Op::OpExtension, 1 + StringWords(name)));
        AppendString(words, name);
    }
    for (const auto& [name, id] : m.imports) {
        words.insert(words.end(), {Word(spv::Op::OpExtInstImport, 2 + StringWords(name)), id.value});
        AppendString(words, name);
    }
    const auto addressing = m.has_memory_model ? m.addressing_model : spv::AddressingModel::Logical;
    const auto memory = m.has_memory_model ? m.memory_model : spv::MemoryModel::GLSL450;
    words.insert(words.end(), {Word(spv::Op::OpMemoryModel, 3), static_cast<std::uint32_t>(addressing),
                               static_cast<std::uint32_t>(memory)});
    // SPIR-V fixes this order: entry points, execution modes, debug strings, names,
    // module-processed, annotations, then types, constants and globals, then functions. Reordering
    // the list yields an invalid module.
    for (const auto* section : {&m.entry_points, &m.execution_modes, &m.debug_sources, &m.debug_names,
                                &m.debug_processed, &m.annotations, &m.globals, &m.code}) {
        words.insert(words.end(), section->begin(), section->end());
    }
    return words;
}

void Module::AddCapability(spv::Capability capability) {
    const auto value = static_cast<std::uint32_t>(capability);
    if (std::find(impl->capabilities.begin(), impl->capabilities.end(), value) ==
        impl->capabilities.end()) {
        impl->capabilities.push_back(value);
    }
}

void Module::AddExtension(std::string_view name) {
    if (std::find(impl->extensions.begin(), impl->extensions.end(), name) == impl->extensions.end()) {
        impl->extensions.emplace_back(name);
    }
}

void Module::SetMemoryModel(spv::AddressingModel addressing_model, spv::MemoryModel memory_model) {
    impl->has_memory_model = true;
    impl->addressing_model = addressing_model;
    impl->memory_model = memory_model;
}

Id Module::OpExtInstImport(std::string_view name) {
    for (const auto& [imported, id] : impl->imports) {
        if (imported == name) {
            return id;
        }
    }
    // Instructions of a vendor set need its extension; non-semantic sets need
    // SPV_KHR_non_semantic_info until it became core in SPIR-V 1.6.
    if (name.starts_with("SPV_")) {
        AddExtension(name);
    } else if (name.starts_with("NonSemantic.") && impl->version < 0x00010600) {
        AddExtension("SPV_KHR_non_semantic_info");
    }
    // Reached only for a set not imported before, so a repeated import leaves a pending reserved
    // id untouched.
    const Id id = impl->NewResult();
    impl->imports.emplace_back(std::string{name}, id);
    return id;
}

Id Module::GetGLSLstd450() {
    return ImportKnownSet(0);
}

Id Module::ImportKnownSet(std::uint32_t index) {
    Id& id = impl->known_sets[index];
    if (!id) {
        // The import can happen while another instruction is being built. A pending reserved id is
        // meant for that instruction, so it is set aside; otherwise NewResult would give it to the
        // import.
        const std::uint32_t forward = std::exchange(impl->forward_next, 0);
        id = OpExtInstImport(Detail::kKnownSets[index]);
        impl->forward_next = forward;
    }
    return id;
}

Id Module::OpExtInst(Id result_type, Id set, std::uint32_t instruction, OperandList operands) {
    Detail::Writer w{impl->BlockCode(spv::Op::OpExtInst), spv::Op::OpExtInst};
    w.Id(result_type);
    // NewResult touches only the id bookkeeping and writes no words, so it can be called while the
    // writer is open.
    const Id result = impl->NewResult();
    w.Id(result);
    w.Id(set);
    w.Word(instruction);
    w.Operands(operands);
    w.End();
    return result;
}

void Module::AddEntryPoint(spv::ExecutionModel execution_model, Id entry_point, std::string_view name,
                           Span<Id> interfaces) {
    Detail::Writer w{impl->entry_points, spv::Op::OpEntryPoint};
    w.Word(static_cast<std::uint32_t>(execution_model));
    w.Id(entry_point);
    w.String(name);
    w.Ids(interfaces);
    w.End();
}

void Module::AddExecutionMode(Id entry_point, spv::ExecutionMode mode, OperandList operands) {
    const auto value = static_cast<std::uint32_t>(mode);
    // The check runs before the writer is opened, so a mismatch is reported before any word of the
    // instruction is written.
    Detail::CheckEnumParams(Detail::ParamEnum::ExecutionMode, false, value, operands,
                            spv::Op::OpExecutionMode);
    const bool by_id = Detail::EnumParams(Detail::ParamEnum::ExecutionMode, value).find('I') !=
                       std::string_view::npos;
    Detail::Writer w{impl->execution_modes, by_id ? spv::Op::OpExecutionModeId : spv::Op::OpExecutionMode};
    w.Id(entry_point);
    w.Word(value);
    w.Operands(operands);
    w.End();
}

Id Module::Name(Id target, std::string_view name) {
    // Names are not deduplicated. Since types and constants are, naming the same declaration twice
    // emits two OpName instructions for one id.
    Detail::Writer w{impl->debug_names, spv::Op::OpName};
    w.Id(target);
    w.String(name);
    w.End();
    return target;
}

Id Module::MemberName(Id type, std::uint32_t member, std::string_view name) {
    Detail::Writer w{impl->debug_names, spv::Op::OpMemberName};
    w.Id(type);
    w.Word(member);
    w.String(name);
    w.End();
    return type;
}

Id Module::String(std::string_view text) {
    // One lookup both finds and inserts. The placeholder id 0 is replaced below before anyone can
    // read it.
    const auto [it, inserted] = impl->strings.try_emplace(std::string{text}, Id{});
    if (inserted) {
        Detail::Writer w{impl->debug_sources, spv::Op::OpString};
        it->second = impl->NewResult();
        w.Id(it->second);
        w.String(text);
        w.End();
    }
    return it->second;
}

namespace {

bool IsStringDecoration(spv::Decoration decoration) {
    return decoration == spv::Decoration::UserSemantic || decoration == spv::Decoration::UserTypeGOOGLE;
}

} // namespace

Id Module::Decorate(Id target, spv::Decoration decoration, OperandList operands) {
    const auto value = static_cast<std::uint32_t>(decoration);
    Detail::CheckEnumParams(Detail::ParamEnum::Decoration, false, value, operands, spv::Op::OpDecorate);
    spv::Op op = spv::Op::OpDecorate;
    // CheckEnumParams has already matched the operands, so only the opcode is left to choose. Each
    // call appends an instruction, so decorating a deduplicated type again repeats the decoration.
    if (IsStringDecoration(decoration)) {
        op = spv::Op::OpDecorateString;
    } else if (Detail::EnumParams(Detail::ParamEnum::Decoration, value).find('I') != std::string_view::npos) {
        op = spv::Op::OpDecorateId;
    }
    Detail::Writer w{impl->annotations, op};
    w.Id(target);
    w.Word(value);
    w.Operands(operands);
    w.End();
    return target;
}

Id Module::MemberDecorate(Id structure_type, std::uint32_t member, spv::Decoration decoration,
                          OperandList operands) {
    const auto value = static_cast<std::uint32_t>(decoration);
    Detail::CheckEnumParams(Detail::ParamEnum::Decoration, false, value, operands,
                            spv::Op::OpMemberDecorate);
    // SPIR-V has no member form of OpDecorateId, so there is no opcode this case could be written
    // with.
    ASSERT_MSG(Detail::EnumParams(Detail::ParamEnum::Decoration, value).find('I') == std::string_view::npos,
               "Sirit: decoration {} takes ids and cannot decorate a member", value);
    Detail::Writer w{impl->annotations,
                     IsStringDecoration(decoration) ? spv::Op::OpMemberDecorateString : spv::Op::OpMemberDecorate};
    w.Id(structure_type);
    w.Word(member);
    w.Word(value);
    w.Operands(operands);
    w.End();
    return structure_type;
}

Id Module::TypeInt(std::uint32_t width, bool is_signed) {
    auto w = impl->BeginDeclaration(spv::Op::OpTypeInt);
    // Remembers where the result id goes; the 0 written next holds its place until EndDeclaration
    // fills it in or finds an existing declaration.
    const std::size_t result_at = w.Position();
    w.Word(0);
    w.Word(width);
    w.Word(is_signed ? 1 : 0);
    const Id id = impl->EndDeclaration(w, result_at);
    // Constant and SpecConstant look up the width and signedness here. When the type already
    // existed, the same values are simply stored again.
    impl->scalars[id.value] = {.is_float = false, .is_signed = is_signed, .width = width};
    return id;
}

Id Module::TypeFloat(std::uint32_t width) {
    auto w = impl->BeginDeclaration(spv::Op::OpTypeFloat);
    const std::size_t result_at = w.Position();
    w.Word(0);
    w.Word(width);
    const Id id = impl->EndDeclaration(w, result_at);
    // is_signed has no effect for floats: EncodeLiteral reads it only for integer types.
    impl->scalars[id.value] = {.is_float = true, .is_signed = true, .width = width};
    return id;
}

namespace {

const Detail::ScalarType& ScalarOf(const std::unordered_map<std::uint32_t, Detail::ScalarType>& scalars,
                                   Id type) {
    // Only TypeInt and TypeFloat fill this map, so bool, vector and other types are rejected here,
    // as are ids of another module that are not scalar types in this one.
    const auto it = scalars.find(type.value);
    ASSERT_MSG(it != scalars.end(), "Sirit: constant of type {}, which is not a numeric scalar type",
               type.value);
    return it->second;
}

} // namespace

Id Module::Constant(Id result_type, const Literal& literal) {
    const Detail::ScalarType& type = ScalarOf(impl->scalars, result_type);
    auto w = impl->BeginDeclaration(spv::Op::OpConstant);
    // The type is part of the deduplication key, so 1 as a signed and as an unsigned integer get
    // different ids. With a 32-bit float type, 1.0f and the integer 0x3F800000 encode to the same
    // word and share one id.
    w.Id(result_type);
    const std::size_t result_at = w.Position();
    w.Word(0);
    EncodeLiteral(w, type, literal);
    return impl->EndDeclaration(w, result_at);
}

Id Module::SpecConstant(Id result_type, const Literal& literal) {
    const Detail::ScalarType& type = ScalarOf(impl->scalars, result_type);
    // Written straight to globals without a lookup: each specialization constant can carry its own
    // SpecId, so two with equal defaults must stay distinct.
    Detail::Writer w{impl->globals, spv::Op::OpSpecConstant};
    w.Id(result_type);
    const Id result = impl->NewResult();
    w.Id(result);
    EncodeLiteral(w, type, literal);
    w.End();
    return result;
}

Id Module::OpSpecConstantOp(Id result_type, spv::Op opcode, OperandList operands) {
    Detail::Writer w{impl->globals, spv::Op::OpSpecConstantOp};
    w.Id(result_type);
    const Id result = impl->NewResult();
    w.Id(result);
    w.Word(static_cast<std::uint32_t>(opcode));
    w.Operands(operands);
    w.End();
    return result;
}

Id Module::AddGlobalVariable(Id result_type, spv::StorageClass storage_class,
                             std::optional<Id> initializer) {
    ASSERT_MSG(storage_class != spv::StorageClass::Function,
               "Sirit: a Function variable belongs to a function (AddLocalVariable)");
    // Globals share one vector with types and constants in call order, so the type and the
    // initializer, having been created first, come before their use as SPIR-V requires.
    Detail::Writer w{impl->globals, spv::Op::OpVariable};
    w.Id(result_type);
    const Id result = impl->NewResult();
    w.Id(result);
    w.Word(static_cast<std::uint32_t>(storage_class));
    if (initializer) {
        w.Id(*initializer);
    }
    w.End();
    return result;
}

Id Module::AddLocalVariable(Id result_type, spv::StorageClass storage_class, std::optional<Id> initializer) {
    ASSERT_MSG(storage_class == spv::StorageClass::Function,
               "Sirit: a local variable has storage class Function, not {}",
               static_cast<std::uint32_t>(storage_class));
    ASSERT_MSG(impl->in_function, "Sirit: local variable outside a function");
    // Collected in a side buffer until OpFunctionEnd moves it into the code. Only an open function
    // is needed, so a variable can be added between blocks or before the first label.
    Detail::Writer w{impl->function_variables, spv::Op::OpVariable};
    w.Id(result_type);
    const Id result = impl->NewResult();
    w.Id(result);
    w.Word(static_cast<std::uint32_t>(storage_class));
    if (initializer) {
        w.Id(*initializer);
    }
    w.End();
    return result;
}

Id Module::OpVariable(Id result_type, spv::StorageClass storage_class, std::optional<Id> initializer) {
    if (storage_class == spv::StorageClass::Function) {
        return AddLocalVariable(result_type, storage_class, initializer);
    }
    return AddGlobalVariable(result_type, storage_class, initializer);
}

Id Module::OpFunction(Id result_type, spv::FunctionControlMask function_control, Id function_type) {
    ASSERT_MSG(!impl->in_function, "Sirit: OpFunction inside a function");
    impl->in_function = true;
    // Makes the next label count as the function's first block, which is where PlaceLabel records
    // the insertion point for variables.
    impl->function_has_block = false;
    impl->in_block = false;
    impl->function_variables.clear();
    Detail::Writer w{impl->code, spv::Op::OpFunction};
    w.Id(result_type);
    const Id result = impl->NewResult();
    w.Id(result);
    w.Word(static_cast<std::uint32_t>(function_control));
    w.Id(function_type);
    w.End();
    return result;
}

void Module::OpFunctionEnd() {
    Impl& m = *impl;
    ASSERT_MSG(m.in_function, "Sirit: OpFunctionEnd outside a function");
    // A function with no block at all passes this check and ends as a bare declaration, provided
    // it has no local variables.
    ASSERT_MSG(!m.in_block, "Sirit: OpFunctionEnd before the last block was terminated");
    if (!m.function_variables.empty()) {
        ASSERT_MSG(m.function_has_block, "Sirit: local variables in a function without a body");
        // Variables go at the start of the first block, after its label.
        const std::size_t at = m.variables_at;
        const std::size_t count = m.function_variables.size();
        // Everything from the insertion point on moves up by count words, so stored offsets at or
        // past it must move too. With at = 100 and two variables of 4 words, a phi at 130 moves to
        // 138. Phis of earlier functions lie before at and stay; one that opens the first block
        // sits exactly at it, hence >=.
        m.code.insert(m.code.begin() + static_cast<std::ptrdiff_t>(at), m.function_variables.begin(),
                      m.function_variables.end());
        for (auto& phi : m.deferred_phis) {
            if (phi.offset >= at) {
                phi.offset += count;
            }
        }
        m.function_variables.clear();
    }
    m.code.push_back(Word(spv::Op::OpFunctionEnd, 1));
    m.in_function = false;
}

Id Module::OpLabel() {
    return ForwardDeclarationId();
}

Id Module::AddLabel() {
    return impl->PlaceLabel(impl->NewResult());
}

Id Module::AddLabel(Id label) {
    // Define turns the id reserved by OpLabel into a defined one, which Assemble requires of every
    // reserved id.
    return impl->PlaceLabel(impl->Define(label));
}

Id Module::Impl::PlaceLabel(Id label) {
    ASSERT_MSG(in_function, "Sirit: label {} outside a function", label.value);
    ASSERT_MSG(!in_block, "Sirit: label {} placed before the previous block was terminated", label.value);
    code.insert(code.end(), {Word(spv::Op::OpLabel, 2), label.value});
    // For the first block only, records the position just after its label, where OpFunctionEnd
    // will insert the variables.
    if (!function_has_block) {
        function_has_block = true;
        variables_at = code.size();
    }
    in_block = true;
    return label;
}

void Module::OpBranchConditional(Id condition, Id true_label, Id false_label, std::uint32_t true_weight,
                                 std::uint32_t false_weight) {
    Detail::Writer w{impl->BlockCode(spv::Op::OpBranchConditional), spv::Op::OpBranchConditional};
    w.Id(condition);
    w.Id(true_label);
    w.Id(false_label);
    // SPIR-V takes both weights or neither, so one nonzero weight writes both: 0 and 5 are emitted
    // as 0, 5.
    if (true_weight != 0 || false_weight != 0) {
        w.Word(true_weight);
        w.Word(false_weight);
    }
    w.End();
    impl->EndBlock();
}

Id Module::DeferredOpPhi(Id result_type, Span<Id> parent_labels) {
    ASSERT_MSG(!parent_labels.empty(), "Sirit: a phi needs at least one parent");
    auto& code = impl->BlockCode(spv::Op::OpPhi);
    // An offset rather than a pointer, since later instructions can reallocate the vector and
    // OpFunctionEnd can shift its contents.
    const std::size_t offset = code.size();
    Detail::Writer w{code, spv::Op::OpPhi};
    w.Id(result_type);
    const Id result = impl->NewResult();
    w.Id(result);
    for (const Id parent : parent_labels) {
        // A 0 stands in for the value, followed by the parent label. Two parents make 7 words:
        // header, type, result and two pairs.
        w.Word(0);
        w.Id(parent);
    }
    w.End();
    impl->deferred_phis.push_back({offset, static_cast<std::uint32_t>(parent_labels.size())});
    return result;
}

void Module::PatchDeferredPhi(const std::function<PhiOperand(std::size_t index, Id parent)>& func) {
    auto& code = impl->code;
    for (const auto& phi : impl->deferred_phis) {
        for (std::uint32_t i = 0; i < phi.count; ++i) {
            // The pairs follow the header, type and result words, so operand 1 starts at offset +
            // 5.
            std::uint32_t* pair = &code[phi.offset + 3 + 2 * i];
            // The pointer into code is held across this call, so func must not add instructions or
            // labels, which could reallocate the vector. Constants and types may be declared, as
            // they go to globals.
            const PhiOperand operand = func(i, Id{pair[1]});
            ASSERT_MSG(operand.value && operand.parent, "Sirit: phi operand {} patched with id 0", i);
            pair[0] = operand.value.value;
            pair[1] = operand.parent.value;
        }
    }
    // Removes the patched phis so that Assemble accepts the module and a later call handles only
    // newer ones.
    impl->deferred_phis.clear();
}

Id Module::ForwardDeclarationId() {
    // The false flag marks the id as reserved; if it is still set when Assemble runs, the process
    // stops.
    impl->defined.push_back(false);
    return Id{impl->bound++};
}

void Module::UseForwardDeclaration(Id reserved) {
    // The range is tested before defined is indexed, so an id this module did not hand out fails
    // the assertion instead of reading past the end.
    ASSERT_MSG(reserved.value != 0 && reserved.value < impl->bound && !impl->defined[reserved.value],
               "Sirit: id {} is not a reserved, undefined id", reserved.value);
    // Holds a single id. A second call before the next result replaces the first one, which then
    // stays undefined unless it is used again.
    impl->forward_next = reserved.value;
}

} // namespace Sirit
