/*
 * Builds a block's instruction list and its edges in the control flow graph, and prints blocks as
 * text. New instructions are created in the pool and then linked into the list, while an edge is
 * recorded in both blocks it joins. The dump numbers instructions as it first meets them, through
 * a map and a counter that the caller passes in. Dumping several blocks with the same pair
 * therefore gives one numbering across them, and the filled map can then serve DumpASLNode.
 */
#include "shader_recompiler/ir/basic_block.h"

#include <algorithm>

#include <fmt/format.h>

namespace Shader::IR {

Block::Block(Common::ObjectPool<Inst>& inst_pool_) : inst_pool{&inst_pool_} {}

// The instructions were created by the pool, so the block empties its list and deletes none of
// them itself.
Block::~Block() {
    instructions.clear();
}

Inst* Block::AppendNewInst(Opcode op, std::initializer_list<Value> args) {
    return &*PrependNewInst(end(), op, args);
}

// Inserts before `insertion_point` and returns an iterator to the new instruction. Repeated calls
// with the same insertion point leave the instructions in call order, and passing end() appends.
Block::iterator Block::PrependNewInst(iterator insertion_point, Opcode op, std::initializer_list<Value> args,
                                      u32 flags) {
    Inst* const inst = inst_pool->Create(op, flags);
    inst->SetParent(this);
    const iterator result = instructions.insert(insertion_point, *inst);
    // Checked before the first SetArg, so the loop below cannot write past the arguments the
    // opcode has.
    if (inst->NumArgs() != args.size()) [[unlikely]] {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    std::size_t index = 0;
    for (const Value& arg : args) {
        inst->SetArg(index++, arg);
    }
    return result;
}

Block::iterator Block::PrependNewInst(iterator insertion_point, const Inst& base) {
    Inst* const inst = inst_pool->Create(base);
    // `base` may sit in another block, so the copy is given this block as its parent.
    inst->SetParent(this);
    return instructions.insert(insertion_point, *inst);
}

// Records the edge at both ends, after checking both lists, so that neither is changed when the
// edge already exists. A pair of blocks can have one edge in each direction: a second call with
// the same successor stops, even if both sides of a condition lead there.
void Block::AddBranch(Block* successor) {
    if (std::ranges::find(imm_successors, successor) != imm_successors.end()) [[unlikely]] {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::ranges::find(successor->imm_predecessors, this) != successor->imm_predecessors.end()) [[unlikely]] {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    imm_successors.push_back(successor);
    successor->imm_predecessors.push_back(this);
}

namespace {

// Gives "{Block $3}" for a numbered block, the doubled braces being fmt's escape, and the block's
// address for one not in the map.
std::string BlockToIndex(const std::map<const Block*, std::size_t>& block_to_index, const Block* block) {
    if (const auto it = block_to_index.find(block); it != block_to_index.end()) {
        return fmt::format("{{Block ${}}}", it->second);
    }
    return fmt::format("$<unknown block {:016x}>", reinterpret_cast<u64>(block));
}

// Returns the instruction's number, giving it the next one on first sight. The counter is raised
// before use, so numbers start at 1 when it starts at 0, and it holds the last number given.
std::size_t InstIndex(std::map<const Inst*, std::size_t>& inst_to_index, std::size_t& inst_index,
                      const Inst* inst) {
    const auto [it, inserted] = inst_to_index.try_emplace(inst, 0);
    if (inserted) {
        it->second = ++inst_index;
    }
    return it->second;
}

std::string ArgToIndex(std::map<const Inst*, std::size_t>& inst_to_index, std::size_t& inst_index,
                       const Value& arg) {
    if (arg.IsEmpty()) {
        return "<null>";
    }
    if (!arg.IsImmediate()) {
        // A value that is not immediate can still carry no instruction; testing here keeps a null
        // pointer from being given a number.
        if (arg.TryInst() == nullptr) {
            return "<null>";
        }
        return fmt::format("%{}", InstIndex(inst_to_index, inst_index, arg.Inst()));
    }
    switch (arg.Type()) {
    case Type::U1:
        return fmt::format("#{}", arg.U1() ? "true" : "false");
    case Type::U8:
        return fmt::format("#{}", arg.U8());
    case Type::U16:
        return fmt::format("#{}", arg.U16());
    case Type::U32:
        return fmt::format("#{}", arg.U32());
    case Type::U64:
        return fmt::format("#{}", arg.U64());
    case Type::F32:
        return fmt::format("#{}", arg.F32());
    case Type::ScalarReg:
        return fmt::format("{}", arg.ScalarReg());
    case Type::VectorReg:
        return fmt::format("{}", arg.VectorReg());
    case Type::VirtualReg:
        return fmt::format("{}", arg.VirtualReg());
    case Type::Attribute:
        return NameOf(arg.Attribute());
    case Type::Patch:
        return NameOf(arg.Patch());
    default:
        return "<unknown immediate type>";
    }
}

// The tag's type decides which of its fields is read. DumpBlock calls this only for a tag that
// tests true; a type not listed stops.
std::string TagText(const RegTag& tag) {
    switch (tag.type) {
    case RegType::ScalarReg:
        return fmt::format("{}", tag.sreg);
    case RegType::VectorReg:
        return fmt::format("{}", tag.vreg);
    case RegType::Scc:
        return "SCC";
    case RegType::Exec:
        return "EXEC";
    case RegType::VccLo:
        return "VCC_LO";
    case RegType::VccHi:
        return "VCC_HI";
    case RegType::M0:
        return "M0";
    case RegType::GotoVariable:
        return fmt::format("GOTO{}", tag.index);
    case RegType::VirtualReg:
        return fmt::format("{}", tag.reg);
    default:
        UNREACHABLE();
    }
}

} // namespace

std::string DumpBlock(const Block& block, const std::map<const Block*, std::size_t>& block_to_index,
                      std::map<const Inst*, std::size_t>& inst_to_index, std::size_t& inst_index) {
    std::string ret{"Block"};
    if (const auto it = block_to_index.find(&block); it != block_to_index.end()) {
        ret += fmt::format(" ${}", it->second);
    }
    ret += " predecessors [";
    for (const Block* predecessor : block.imm_predecessors) {
        const auto it = block_to_index.find(predecessor);
        ASSERT(it != block_to_index.end());
        ret += fmt::format("${}, ", it->second);
    }
    // Drops the last ", ". Without the test, an empty list would lose the " [" written before the
    // loop.
    if (!block.imm_predecessors.empty()) {
        ret.resize(ret.size() - 2);
    }
    ret += "]\n";

    for (const Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        ret += fmt::format("[{:016x}] ", reinterpret_cast<u64>(&inst));
        const bool has_result = TypeOf(op) != Type::Void;
        if (has_result) {
            // An earlier argument may already have given this instruction its number, as when a
            // phi names a value defined further down; the same number is then reused.
            ret += fmt::format("%{:<5} = {}", InstIndex(inst_to_index, inst_index, &inst), op);
        } else {
            // Takes no number. The nine spaces match the width of "%", five digits and " = ", so
            // opcodes line up.
            ret += fmt::format("         {}", op);
        }
        if (op == Opcode::ReadConst || op == Opcode::ImageSampleRaw) {
            ret += fmt::format(" (flags={:#x}) ", inst.Flags<u32>());
        } else if (op == Opcode::ReadConstBuffer) {
            const u64 flags = inst.Flags<u64>();
            // Bit 24 is the first field and the top 16 bits are the second: flags of
            // 0x0012000001000000 print as sharp_source=true and flatbuf_off_dw=0x12.
            ret += fmt::format(" (sharp_source={}, flatbuf_off_dw={:#x}) ", ((flags >> 24) & 1) != 0, flags >> 48);
        }
        const std::size_t num_args = inst.NumArgs();
        for (std::size_t index = 0; index < num_args; ++index) {
            ret += index == 0 ? " " : ", ";
            const Value arg = inst.Arg(index);
            const std::string arg_text = ArgToIndex(inst_to_index, inst_index, arg);
            // Each phi argument is printed with the block it belongs to, and `continue` passes
            // over the type check below.
            if (op == Opcode::Phi) {
                ret += fmt::format("[ {}, {} ]", arg_text, BlockToIndex(block_to_index, inst.PhiBlock(index)));
                continue;
            }
            ret += arg_text;
            const Type expected = ArgTypeOf(op, index);
            // A mismatch is written into the line and the dump goes on, so a malformed program can
            // still be printed.
            if (!AreTypesCompatible(arg.Type(), expected)) {
                ret += fmt::format("<type error: {} != {}>", arg.Type(), expected);
            }
        }
        if (has_result) {
            ret += fmt::format(" (uses: {})", inst.UseCount());
        }
        if (const RegTag tag = inst.GetRegTag(); tag) {
            ret += fmt::format(" (tag: {})", TagText(tag));
        }
        if (op == Opcode::Phi) {
            ret += fmt::format(" (scc{})", inst.GetSccIndex());
        }
        ret += '\n';
    }
    return ret;
}

// Uses a map and counter of its own, so numbering starts at %1 on each call and need not agree
// with a dump of the whole program.
std::string DumpBlock(const Block& block) {
    std::map<const Inst*, std::size_t> inst_to_index;
    std::size_t inst_index = 0;
    return DumpBlock(block, {}, inst_to_index, inst_index);
}

} // namespace Shader::IR
