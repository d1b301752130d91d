/*
 * Turns one node of the structured syntax list into a single line of dump text. The node's type
 * decides which member of the data union may be read, so each case touches just the member that
 * belongs to it. Blocks and conditions go through two helpers that look their numbers up in the
 * caller's maps. Both maps are read and not extended here, so they have to be filled before the
 * call.
 */
#include "shader_recompiler/ir/abstract_syntax_list.h"

#include <fmt/format.h>

namespace Shader::IR {

namespace {

std::string BlockNumber(const std::map<const Block*, std::size_t>& block_to_index, const Block* block) {
    const auto it = block_to_index.find(block);
    return it != block_to_index.end() ? fmt::format("${}", it->second) : std::string{"$?"};
}

std::string CondNumber(const std::map<const Inst*, std::size_t>& inst_to_index, const U1& cond) {
    // An immediate condition has no defining instruction to look up, so it is handled before
    // Inst() is called. A constant true prints as "true" without a percent sign, and an immediate
    // of another type than U1 as "%?".
    if (cond.IsImmediate()) {
        return cond.Type() == Type::U1 ? fmt::format("{}", cond.U1()) : std::string{"%?"};
    }
    const auto it = inst_to_index.find(cond.Inst());
    return it != inst_to_index.end() ? fmt::format("%{}", it->second) : std::string{"%?"};
}

} // namespace

std::string DumpASLNode(const AbstractSyntaxNode& node, const std::map<const Block*, std::size_t>& block_to_index,
                        const std::map<const Inst*, std::size_t>& inst_to_index) {
    const auto block = [&](const Block* b) { return BlockNumber(block_to_index, b); };
    const auto cond = [&](const U1& c) { return CondNumber(inst_to_index, c); };
    const auto& data = node.data;
    switch (node.type) {
    case AbstractSyntaxNode::Type::Block:
        return fmt::format("Block: {}", block(data.block));
    case AbstractSyntaxNode::Type::If:
        return fmt::format("If: cond = {}, body = {}, merge = {}", cond(data.if_node.cond), block(data.if_node.body),
                           block(data.if_node.merge));
    case AbstractSyntaxNode::Type::EndIf:
        return fmt::format("EndIf: merge = {}", block(data.end_if.merge));
    case AbstractSyntaxNode::Type::Loop:
        return fmt::format("Loop: body = {}, continue = {}, merge = {}", block(data.loop.body),
                           block(data.loop.continue_block), block(data.loop.merge));
    case AbstractSyntaxNode::Type::Repeat:
        // A loop end prints, for example, as "Repeat: cond = %12, header = $3, merge = $5".
        return fmt::format("Repeat: cond = {}, header = {}, merge = {}", cond(data.repeat.cond),
                           block(data.repeat.loop_header), block(data.repeat.merge));
    case AbstractSyntaxNode::Type::Break:
        return fmt::format("Break: cond = {}, merge = {}, skip = {}", cond(data.break_node.cond),
                           block(data.break_node.merge), block(data.break_node.skip));
    case AbstractSyntaxNode::Type::Return:
        return "Return";
    case AbstractSyntaxNode::Type::Unreachable:
        return "Unreachable";
    }
    // Each case above returns, so control gets here only with a type value outside the
    // enumeration.
    UNREACHABLE();
}

} // namespace Shader::IR
