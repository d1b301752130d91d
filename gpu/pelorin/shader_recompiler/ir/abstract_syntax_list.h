// The structured control flow of a program, written by the structuring and read by the back end.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block;

struct AbstractSyntaxNode {
    enum class Type {
        Block,
        If,
        EndIf,
        Loop,
        Repeat,
        Break,
        Return,
        Unreachable,
    };
    union Data {
        Block* block{};
        struct {
            U1 cond;
            Block* body;
            Block* merge;
        } if_node;
        struct {
            Block* merge;
        } end_if;
        struct {
            Block* body;
            Block* continue_block;
            Block* merge;
        } loop;
        struct {
            U1 cond;
            Block* loop_header;
            Block* merge;
        } repeat;
        struct {
            U1 cond;
            Block* merge;
            Block* skip;
        } break_node;
    };

    Data data{};
    Type type{};
};

using AbstractSyntaxList = std::vector<AbstractSyntaxNode>;

/// One node as a line of the syntax-list dump, without the newline: blocks as "$n" and
/// conditions as "%n" under the numbers of the program dump. A block or condition missing from
/// the maps prints as "?", an immediate condition as its value. Stops on an unknown node type.
std::string DumpASLNode(const AbstractSyntaxNode& node, const std::map<const Block*, std::size_t>& block_to_index,
                        const std::map<const Inst*, std::size_t>& inst_to_index);

} // namespace Shader::IR
