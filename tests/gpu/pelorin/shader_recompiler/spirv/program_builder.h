// Structured IR programs written by hand for the module emission: blocks from the pools, a syntax
// list built node by node (blocks enter the program in syntax-list order, as the structuring
// adds them) and phis whose operands may be filled in after their values exist.
#pragma once

#include <initializer_list>
#include <utility>

#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Backend::SPIRV::Test {

using Node = IR::AbstractSyntaxNode;

class ProgramBuilder {
public:
    explicit ProgramBuilder(Info& info) {
        program.info = &info;
    }

    IR::Block* NewBlock() {
        return pools.block_pool.Create(pools.inst_pool);
    }

    /// A phi of `type` at the head of `block`.
    IR::Inst* Phi(IR::Block* block, IR::Type type) {
        return &*block->PrependNewInst(block->begin(), IR::Opcode::Phi, {}, static_cast<u32>(type));
    }

    void Block(IR::Block* block) {
        program.blocks.push_back(block);
        Node node{};
        node.type = Node::Type::Block;
        node.data.block = block;
        program.syntax_list.push_back(node);
    }
    void If(const IR::U1& cond, IR::Block* body, IR::Block* merge) {
        Node node{};
        node.type = Node::Type::If;
        node.data.if_node = {cond, body, merge};
        program.syntax_list.push_back(node);
    }
    void EndIf(IR::Block* merge) {
        Node node{};
        node.type = Node::Type::EndIf;
        node.data.end_if.merge = merge;
        program.syntax_list.push_back(node);
    }
    void Loop(IR::Block* body, IR::Block* continue_block, IR::Block* merge) {
        Node node{};
        node.type = Node::Type::Loop;
        node.data.loop = {body, continue_block, merge};
        program.syntax_list.push_back(node);
    }
    void Repeat(const IR::U1& cond, IR::Block* header, IR::Block* merge) {
        Node node{};
        node.type = Node::Type::Repeat;
        node.data.repeat = {cond, header, merge};
        program.syntax_list.push_back(node);
    }
    void Break(const IR::U1& cond, IR::Block* merge, IR::Block* skip) {
        Node node{};
        node.type = Node::Type::Break;
        node.data.break_node = {cond, merge, skip};
        program.syntax_list.push_back(node);
    }
    void Return() {
        Node node{};
        node.type = Node::Type::Return;
        program.syntax_list.push_back(node);
    }

    Pools pools;
    IR::Program program;
};

} // namespace Shader::Backend::SPIRV::Test
