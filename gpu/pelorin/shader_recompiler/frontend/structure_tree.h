// The statement tree of the structuring: goto elimination rewrites it into ifs, loops and breaks,
// the workgroup predication moves the points every invocation must reach out of control flow
// that only some take, and the translation turns it into the syntax list. Internal to the
// structuring; one tree lives for one BuildASL call on the compiling thread.
#pragma once

#include <boost/intrusive/list.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {

struct Block;

namespace Structure {

enum class StatementType : u32 {
    Code,
    Goto,
    Label,
    If,
    Loop,
    Break,
    Return,
    Unreachable,
    Function,
    Identity,
    Not,
    Or,
    And,
    WorkgroupAny,
    SetVariable,
    Variable,
};

/// Statements that end the stretch of plain code a merge or entry block is looked for in.
inline bool IsControl(StatementType type) {
    switch (type) {
    case StatementType::If:
    case StatementType::Loop:
    case StatementType::Break:
    case StatementType::Return:
    case StatementType::Unreachable:
    case StatementType::Function:
        return true;
    default:
        return false;
    }
}

struct Statement;
using StatementHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
using Tree = boost::intrusive::list<Statement, boost::intrusive::base_hook<StatementHook>,
                                    boost::intrusive::constant_time_size<false>>;
using Node = Tree::iterator;

/// One statement or expression node. Which fields mean something depends on the type: `block`
/// (Code), `label` (Goto), `children` (If, Loop, Function), `cond_ref` and `guest_cond`
/// (Identity), `op` (Not, SetVariable, WorkgroupAny, first operand of Or and And), `op_b` (Or,
/// And), `cond` (Goto, If, Loop, Break), `id` (Label, SetVariable, Variable). A Loop runs its
/// children, then again while `cond` holds. Expression nodes hang off the root.
struct Statement : StatementHook {
    const Block* block{};
    Statement* label{};
    Tree children;
    IR::U1 cond_ref;
    Statement* op{};
    Statement* op_b{};
    Statement* cond{};
    u32 id{};
    IR::Condition guest_cond{};
    Statement* up{};
    StatementType type{};
};

using StatementPool = Common::ObjectPool<Statement>;

inline Node Where(Statement* statement) {
    return Tree::s_iterator_to(*statement);
}

/// Makes statements from one pool; expressions hang off `root`.
class Builder {
public:
    Builder(StatementPool& pool_, Statement* root_) : pool{pool_}, root{root_} {}

    Statement* New(StatementType type, Statement* up) const {
        Statement* const statement = pool.Create();
        statement->type = type;
        statement->up = up;
        return statement;
    }
    Statement* Identity(IR::U1 value, IR::Condition guest_cond) const {
        Statement* const statement = New(StatementType::Identity, root);
        statement->cond_ref = value;
        statement->guest_cond = guest_cond;
        return statement;
    }
    Statement* Constant(bool value) const {
        return Identity(IR::U1{IR::Value{value}}, value ? IR::Condition::True : IR::Condition::False);
    }
    Statement* Variable(u32 id) const {
        Statement* const statement = New(StatementType::Variable, root);
        statement->id = id;
        return statement;
    }
    Statement* Not(Statement* op) const {
        Statement* const statement = New(StatementType::Not, root);
        statement->op = op;
        return statement;
    }
    Statement* Or(Statement* a, Statement* b) const {
        Statement* const statement = New(StatementType::Or, root);
        statement->op = a;
        statement->op_b = b;
        return statement;
    }
    Statement* And(Statement* a, Statement* b) const {
        Statement* const statement = New(StatementType::And, root);
        statement->op = a;
        statement->op_b = b;
        return statement;
    }
    Statement* WorkgroupAny(Statement* op) const {
        Statement* const statement = New(StatementType::WorkgroupAny, root);
        statement->op = op;
        return statement;
    }
    Statement* SetVariable(u32 id, Statement* value, Statement* up) const {
        Statement* const statement = New(StatementType::SetVariable, up);
        statement->id = id;
        statement->op = value;
        return statement;
    }
    Statement* Goto(Statement* cond, Statement* label, Statement* up) const {
        Statement* const statement = New(StatementType::Goto, up);
        statement->cond = cond;
        statement->label = label;
        return statement;
    }
    Statement* Code(const Block* block, Statement* up) const {
        Statement* const statement = New(StatementType::Code, up);
        statement->block = block;
        return statement;
    }
    /// A new If or Loop that takes over [first, last) of `up`'s list, inserted where `first` was.
    Statement* Wrap(StatementType type, Statement* cond, Statement* up, Node first, Node last) const {
        Statement* const statement = New(type, up);
        statement->cond = cond;
        statement->children.splice(statement->children.end(), up->children, first, last);
        for (Statement& child : statement->children) {
            child.up = statement;
        }
        return statement;
    }

    StatementPool& pool;
    Statement* root;
};

} // namespace Structure
} // namespace Shader::Gcn
