/*
 * Turns the blocks of a control flow graph into a structured syntax list of blocks, ifs, loops,
 * breaks and returns. GotoPass first lays all blocks out flat in one statement tree, with branches
 * as gotos, and rewrites the gotos with one boolean variable per label. BuildASL may then let the
 * workgroup predication change the tree, and TranslatePass walks it, emitting conditions into the
 * IR blocks and linking them. TranslatePass must come last, because it stops on a Goto. The passes
 * share one statement pool, and the tree is made of raw pointers into it.
 */
#include "shader_recompiler/frontend/structured_control_flow.h"

#include <unordered_map>
#include <unordered_set>

#include "common/object_pool.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/structure_tree.h"
#include "shader_recompiler/frontend/workgroup_predication.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shim/common/assert.h"

namespace Shader::Gcn {

namespace {

using namespace Structure;

// Counts the steps up to the root, which has level 0. A label in an If in a Loop under the root
// has level 3.
u32 Level(const Statement* statement) {
    u32 level = 0;
    while (statement->up != nullptr) {
        statement = statement->up;
        ++level;
    }
    return level;
}

/// After walking the deeper of the two up to the other's level, both hang off one statement.
bool IsDirectlyRelated(const Statement* a, const Statement* b) {
    u32 level_a = Level(a);
    u32 level_b = Level(b);
    for (; level_a > level_b; --level_a) {
        a = a->up;
    }
    for (; level_b > level_a; --level_b) {
        b = b->up;
    }
    return a->up == b->up;
}

// Holds when neither list encloses the other, as for statements in two separate Ifs. Such a goto
// has to move outward first.
bool IsIndirectlyRelated(const Statement* a, const Statement* b) {
    return a->up != b->up && !IsDirectlyRelated(a, b);
}

/// The ancestor of `label` (or the label) that stands in the goto's list.
Statement* SiblingFromNephew(const Statement* goto_stmt, Statement* label) {
    Statement* sibling = label;
    // The label must lie in the goto's list or deeper; otherwise the climb passes the root and the
    // assertion stops it.
    while (sibling->up != goto_stmt->up) {
        sibling = sibling->up;
        ASSERT(sibling != nullptr);
    }
    return sibling;
}

// The search starts behind `from`, so a statement does not stand after itself. RemoveGoto reads
// false as "the label is before the goto", which needs both in `tree`.
bool StandsAfter(Node from, const Statement* wanted, const Tree& tree) {
    for (auto it = std::next(from); it != tree.end(); ++it) {
        if (&*it == wanted) {
            return true;
        }
    }
    return false;
}

// Builds the flat tree and removes its gotos, all within the constructor. A label's variable says
// whether a jump to it is under way: it is set where the goto stood, tested along the way and
// cleared at the label.
class GotoPass {
public:
    GotoPass(const CFG& cfg, StatementPool& pool_) : pool{pool_}, root{pool.Create()}, make{pool, root} {
        root->type = StatementType::Function;
        BuildTree(cfg);
        // From the last goto back to the first: each goto is taken to its label's list and
        // replaced there.
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            RemoveGoto(*it);
        }
    }

    Statement& RootStatement() {
        return *root;
    }

    /// The first goto-variable number the tree does not use.
    u32 NumVariables() const {
        return num_variables;
    }

private:
    Statement* New(StatementType type, Statement* up) {
        return make.New(type, up);
    }
    Statement* Identity(IR::U1 value, IR::Condition guest_cond) {
        return make.Identity(value, guest_cond);
    }
    Statement* Variable(u32 id) {
        return make.Variable(id);
    }
    Statement* Not(Statement* op) {
        return make.Not(op);
    }
    Statement* Or(Statement* a, Statement* b) {
        return make.Or(a, b);
    }
    Statement* SetVariable(u32 id, Statement* value, Statement* up) {
        return make.SetVariable(id, value, up);
    }
    Statement* Goto(Statement* cond, Statement* label, Statement* up) {
        return make.Goto(cond, label, up);
    }
    Statement* Wrap(StatementType type, Statement* cond, Statement* up, Node first, Node last) {
        return make.Wrap(type, cond, up, first, last);
    }

    void BuildTree(const CFG& cfg) {
        Statement* const false_value = Identity(IR::U1{IR::Value{false}}, IR::Condition::False);
        std::unordered_map<const Block*, Statement*> labels;
        labels.reserve(64);
        // All labels are made first, so that a goto can name a later block. A label's id is also
        // the number of its variable, counted from 0 in block order.
        for (const Block& block : cfg.blocks) {
            Statement* const label = New(StatementType::Label, root);
            label->id = num_variables++;
            root->children.push_back(*label);
            labels.emplace(&block, label);
        }
        Tree& tree = root->children;
        for (const Block& block : cfg.blocks) {
            Statement* const label = labels.at(&block);
            // `ip` stays at the next label or the end, so each insert lands behind the previous
            // one. A block with a real condition yields label, clear, code, conditional goto,
            // unconditional goto.
            const Node ip = std::next(Where(label));
            // The clear at the front of the tree makes a test read false on a path that never
            // passed the goto. The clear behind the label keeps a jump that has arrived from being
            // taken again on the next turn of a loop.
            tree.push_front(*SetVariable(label->id, false_value, root));
            tree.insert(ip, *SetVariable(label->id, false_value, root));
            Statement* const code = New(StatementType::Code, root);
            code->block = &block;
            tree.insert(ip, *code);
            if (block.end_class == EndClass::Exit) {
                tree.insert(ip, *New(StatementType::Return, root));
                continue;
            }
            Statement* const always = Identity(IR::U1{IR::Value{true}}, IR::Condition::True);
            const auto add_goto = [&](Statement* cond, const Block* target) {
                Statement* const goto_stmt = Goto(cond, labels.at(target), root);
                tree.insert(ip, *goto_stmt);
                gotos.push_back(goto_stmt);
            };
            if (block.cond == IR::Condition::False) {
                add_goto(always, block.branch_false);
            } else if (block.cond == IR::Condition::True) {
                add_goto(always, block.branch_true);
            } else {
                ASSERT(block.ir_block != nullptr && !block.ir_block->branch_cond.IsEmpty());
                // The condition itself is the first argument of the instruction in branch_cond,
                // and is taken out before that instruction is invalidated.
                IR::Inst* const ref = block.ir_block->branch_cond.TryInst();
                ASSERT(ref != nullptr);
                Statement* const branch_cond = Identity(IR::U1{ref->Arg(0)}, block.cond);
                // The structured branch evaluates the value where it needs it.
                ref->Invalidate();
                // The order carries the else: the unconditional goto is reached only when the
                // conditional one was not taken.
                add_goto(branch_cond, block.branch_true);
                add_goto(always, block.branch_false);
            }
        }
    }

    // Moves the goto out of lists that do not enclose the label's, and finally replaces it
    // according to where it stands in the label's list. Each move erases the goto and returns a
    // new one, so the old pointer must not be used again.
    void RemoveGoto(Statement* goto_stmt) {
        Statement* const label = goto_stmt->label;
        while (IsIndirectlyRelated(goto_stmt, label)) {
            goto_stmt = MoveOutward(goto_stmt);
        }
        if (IsDirectlyRelated(goto_stmt, label)) {
            const u32 label_level = Level(label);
            if (Level(goto_stmt) > label_level) {
                while (Level(goto_stmt) > label_level) {
                    goto_stmt = MoveOutward(goto_stmt);
                }
            } else if (Level(goto_stmt) < label_level) {
                Tree& tree = goto_stmt->up->children;
                // MoveInward wraps what stands between the goto and the label's ancestor, so that
                // ancestor has to come after the goto.
                if (!StandsAfter(Where(goto_stmt), SiblingFromNephew(goto_stmt, label), tree)) {
                    goto_stmt = Lift(goto_stmt);
                }
                while (Level(goto_stmt) < label_level) {
                    goto_stmt = MoveInward(goto_stmt);
                }
            }
        }
        Statement* const parent = goto_stmt->up;
        ASSERT(parent == label->up);
        Tree& tree = parent->children;
        const Node goto_it = Where(goto_stmt);
        const Node label_it = Where(label);
        // A goto directly before its label changes nothing, taken or not.
        if (std::next(goto_it) == label_it) {
            tree.erase(goto_it);
        } else if (StandsAfter(goto_it, label, tree)) {
            // Forward: what lies between runs when the goto is not taken.
            Statement* const if_stmt = Wrap(StatementType::If, Not(goto_stmt->cond), parent, std::next(goto_it), label_it);
            // Wrap only takes the statements out of the list; the new If still has to be inserted,
            // and the goto marks the place until it is erased.
            tree.insert(goto_it, *if_stmt);
            tree.erase(goto_it);
        } else {
            // Backward: the label through the goto repeat while it is taken.
            Statement* const loop = Wrap(StatementType::Loop, goto_stmt->cond, parent, label_it, goto_it);
            tree.insert(goto_it, *loop);
            tree.erase(goto_it);
        }
    }

    // Takes the goto one level up. Its condition is evaluated at the old place and kept in the
    // label's variable, which the new goto directly behind the enclosing statement tests. The rest
    // of the enclosing body is skipped by a Break in a Loop, or by a negated If in an If.
    Statement* MoveOutward(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& tree = parent->children;
        const Node goto_it = Where(goto_stmt);
        const u32 id = label->id;
        switch (parent->type) {
        case StatementType::Loop: {
            tree.insert(goto_it, *SetVariable(id, goto_stmt->cond, parent));
            Statement* const break_stmt = New(StatementType::Break, parent);
            break_stmt->cond = Variable(id);
            tree.insert(goto_it, *break_stmt);
            tree.erase(goto_it);
            break;
        }
        case StatementType::If: {
            tree.insert(goto_it, *SetVariable(id, goto_stmt->cond, parent));
            // When the goto stood last this If is empty, and TranslatePass gives it a new block as
            // its body.
            Statement* const rest = Wrap(StatementType::If, Not(Variable(id)), parent, std::next(goto_it), tree.end());
            tree.insert(goto_it, *rest);
            tree.erase(goto_it);
            break;
        }
        default:
            UNREACHABLE_MSG("Invalid outward movement");
        }
        Statement* const outer = parent->up;
        Statement* const new_goto = Goto(Variable(id), label, outer);
        outer->children.insert(std::next(Where(parent)), *new_goto);
        return new_goto;
    }

    // Takes the goto one level down, into the statement that holds the label. The variable keeps
    // the condition across the step, and the statements in between run only when the goto is not
    // taken.
    Statement* MoveInward(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Statement* const sibling = SiblingFromNephew(goto_stmt, label);
        Tree& tree = parent->children;
        const Node goto_it = Where(goto_stmt);
        const Node sibling_it = Where(sibling);
        const u32 id = label->id;
        tree.insert(goto_it, *SetVariable(id, goto_stmt->cond, parent));
        if (std::next(goto_it) != sibling_it) {
            Statement* const skipped = Wrap(StatementType::If, Not(Variable(id)), parent, std::next(goto_it), sibling_it);
            tree.insert(goto_it, *skipped);
        }
        tree.erase(goto_it);
        switch (sibling->type) {
        case StatementType::If:
            // The If must also be entered when the goto is taken, whatever its own condition says.
            // Otherwise the variable is false and the old condition decides.
            sibling->cond = Or(Variable(id), sibling->cond);
            break;
        // A Loop tests its condition after its body, so it is entered in either case.
        case StatementType::Loop:
            break;
        default:
            UNREACHABLE_MSG("Invalid inward movement");
        }
        Statement* const new_goto = Goto(Variable(id), label, sibling);
        sibling->children.push_front(*new_goto);
        return new_goto;
    }

    // Replaces a goto behind the label's ancestor by one in front of it. The stretch from the
    // ancestor to the goto becomes a loop whose end stores the goto's condition and which repeats
    // while that holds; the new goto at its front then jumps forward. On the first turn the
    // variable is still false, so the front goto is not taken.
    Statement* Lift(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Statement* const sibling = SiblingFromNephew(goto_stmt, label);
        Tree& tree = parent->children;
        const Node goto_it = Where(goto_stmt);
        const Node sibling_it = Where(sibling);
        // A Break moved into the new loop would leave that loop instead of the one it was made
        // for.
        for (Node it = sibling_it; it != goto_it; ++it) {
            if (it->type == StatementType::Break) {
                UNREACHABLE_MSG("Capturing statement with break nodes");
            }
        }
        const u32 id = label->id;
        Statement* const loop = Wrap(StatementType::Loop, Variable(id), parent, sibling_it, goto_it);
        tree.insert(goto_it, *loop);
        Statement* const new_goto = Goto(Variable(id), label, loop);
        loop->children.push_front(*new_goto);
        loop->children.push_back(*SetVariable(id, goto_stmt->cond, loop));
        tree.erase(goto_it);
        return new_goto;
    }

    // The declaration order matters: root is made from pool, and make takes both.
    StatementPool& pool;
    Statement* root;
    Builder make;
    // The gotos as BuildTree made them, in block order. Those created by moves are not added,
    // since RemoveGoto follows each one to its end.
    std::vector<Statement*> gotos;
    u32 num_variables = 0;
};

// Walks the tree in its constructor and appends syntax nodes in program order. It reuses the IR
// blocks of the Code statements and adds new ones for loop headers, continues, epilogues and
// missing merges.
class TranslatePass {
public:
    TranslatePass(Pools& pools_, Common::ObjectPool<Block>& cfg_block_pool_, StatementPool& statement_pool_,
                  Statement& root, IR::AbstractSyntaxList& syntax_list_)
        : pools{pools_}, cfg_block_pool{cfg_block_pool_}, statement_pool{statement_pool_},
          syntax_list{syntax_list_} {
        Visit(root, nullptr, nullptr);
    }

private:
    // Emits one statement list. `break_block` passes unchanged through Ifs, while a Loop hands its
    // own merge to its children. `fallthrough_block` is where control goes at the end of the list.
    // Both are null at the root.
    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough_block) {
        Tree& tree = parent.children;
        IR::Block* current{};
        IR::Block::iterator insertion_point;
        // Whatever the list does before its first block of code goes in front of that code.
        for (Statement& statement : tree) {
            if (IsControl(statement.type)) {
                break;
            }
            if (statement.type == StatementType::Code) {
                current = statement.block->ir_block;
                insertion_point = current->begin();
                break;
            }
        }
        // An empty list, or one with a control statement before any code, gets a new block. Either
        // way the first node this call appends is a Block, which the If and Loop cases rely on
        // when they read index + 1.
        if (current == nullptr) {
            current = NewBlock();
            AppendBlock(current);
            insertion_point = current->end();
        }
        const auto emitter = [&] {
            ASSERT(current != nullptr);
            return IR::IREmitter{*current, insertion_point};
        };
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            Statement& statement = *it;
            switch (statement.type) {
            case StatementType::Label:
                break;
            case StatementType::Code: {
                IR::Block* const block = statement.block->ir_block;
                // The search above or an earlier merge may already have made this block current;
                // then it is only entered in the list, without a branch to itself.
                if (current != nullptr && current != block) {
                    current->AddBranch(block);
                }
                current = block;
                insertion_point = block->end();
                // A block may be entered by one Code statement only; the insert inside the
                // assertion is also what records it.
                ASSERT(entered.insert(block).second);
                AppendBlock(block);
                break;
            }
            case StatementType::SetVariable: {
                IR::IREmitter ir = emitter();
                ir.SetGotoVariable(statement.id, VisitExpr(ir, *statement.op));
                break;
            }
            case StatementType::If: {
                // Needed before the visit, because the children fall through to it. If MergeBlock
                // adds a placeholder, this walk meets it as the next statement and enters it.
                IR::Block* const merge = MergeBlock(parent, statement);
                IR::IREmitter ir = emitter();
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *statement.cond));
                // The node is filled in after the visit, when the body block is known. It is kept
                // by index because the visit appends to the list.
                const std::size_t index = syntax_list.size();
                syntax_list.emplace_back();
                Visit(statement, break_block, merge);
                IR::Block* const body = syntax_list.at(index + 1).data.block;
                current->AddBranch(body);
                current->AddBranch(merge);
                IR::AbstractSyntaxNode& node = syntax_list[index];
                node.type = IR::AbstractSyntaxNode::Type::If;
                node.data.if_node = {cond, body, merge};
                auto& end_if = syntax_list.emplace_back();
                end_if.type = IR::AbstractSyntaxNode::Type::EndIf;
                end_if.data.end_if.merge = merge;
                current = merge;
                // Variables set between the If and the merge's code must be set before that code
                // runs, so they go to its front.
                insertion_point = merge->begin();
                break;
            }
            case StatementType::Loop: {
                // The repeat jumps back to the header, so it is a separate block; otherwise the
                // statements before the loop would run again.
                IR::Block* const header = NewBlock();
                if (current != nullptr) {
                    current->AddBranch(header);
                }
                AppendBlock(header);
                IR::Block* const continue_block = NewBlock();
                IR::Block* const merge = MergeBlock(parent, statement);
                const std::size_t index = syntax_list.size();
                syntax_list.emplace_back();
                Visit(statement, merge, continue_block);
                // The condition is evaluated in the continue block, so it sees the variables the
                // body has set. The nodes come out as header, Loop, body, continue, Repeat.
                IR::IREmitter ir{*continue_block};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *statement.cond));
                IR::Block* const body = syntax_list.at(index + 1).data.block;
                header->AddBranch(body);
                continue_block->AddBranch(header);
                continue_block->AddBranch(merge);
                IR::AbstractSyntaxNode& node = syntax_list[index];
                node.type = IR::AbstractSyntaxNode::Type::Loop;
                node.data.loop = {body, continue_block, merge};
                AppendBlock(continue_block);
                auto& repeat = syntax_list.emplace_back();
                repeat.type = IR::AbstractSyntaxNode::Type::Repeat;
                repeat.data.repeat = {cond, header, merge};
                current = merge;
                insertion_point = merge->begin();
                break;
            }
            case StatementType::Break: {
                IR::Block* const skip = MergeBlock(parent, statement);
                IR::IREmitter ir = emitter();
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *statement.cond));
                // Null outside a Loop, where a Break has no target.
                ASSERT(break_block != nullptr);
                current->AddBranch(break_block);
                current->AddBranch(skip);
                auto& node = syntax_list.emplace_back();
                node.type = IR::AbstractSyntaxNode::Type::Break;
                node.data.break_node = {cond, break_block, skip};
                current = skip;
                insertion_point = skip->end();
                break;
            }
            case StatementType::Return: {
                IR::Block* const epilogue = NewBlock();
                IR::IREmitter{*epilogue}.Epilogue();
                if (current != nullptr) {
                    current->AddBranch(epilogue);
                }
                AppendBlock(epilogue);
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Return;
                // With no current block, the end of the list adds no branch out of the epilogue.
                current = nullptr;
                break;
            }
            case StatementType::Unreachable:
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
                current = nullptr;
                break;
            default:
                UNREACHABLE_MSG("Statement type {}", static_cast<u32>(statement.type));
            }
        }
        // The root has nothing to fall through to, so a path reaching its end is marked
        // Unreachable.
        if (current != nullptr) {
            if (fallthrough_block != nullptr) {
                current->AddBranch(fallthrough_block);
            } else {
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
            }
        }
    }

    // Emits an expression, operands first, at the emitter's position. Variables are thus read
    // where the value is used, not where the expression was built, and a shared node is emitted
    // anew for each use.
    IR::U1 VisitExpr(IR::IREmitter& ir, const Statement& expr) {
        switch (expr.type) {
        case StatementType::Identity:
            return expr.cond_ref;
        case StatementType::Not:
            return ir.LogicalNot(VisitExpr(ir, *expr.op));
        case StatementType::Or: {
            // Both operands are evaluated, with no short circuit. Naming them fixes the order of
            // emission, which C++ leaves open for function arguments.
            const IR::U1 a = VisitExpr(ir, *expr.op);
            const IR::U1 b = VisitExpr(ir, *expr.op_b);
            return ir.LogicalOr(a, b);
        }
        case StatementType::And: {
            const IR::U1 a = VisitExpr(ir, *expr.op);
            const IR::U1 b = VisitExpr(ir, *expr.op_b);
            return ir.LogicalAnd(a, b);
        }
        case StatementType::WorkgroupAny:
            return ir.WorkgroupAny(VisitExpr(ir, *expr.op));
        case StatementType::Variable:
            return ir.GetGotoVariable(expr.id);
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(expr.type));
        }
    }

    /// The block where control goes after `statement`: the next block of code before any other
    /// control statement, or a new placeholder entered into the list right after it.
    IR::Block* MergeBlock(Statement& parent, Statement& statement) {
        // Labels and variable settings are passed over, since they do not need a block of their
        // own.
        for (auto it = std::next(Where(&statement)); it != parent.children.end(); ++it) {
            if (IsControl(it->type)) {
                break;
            }
            if (it->type == StatementType::Code) {
                return it->block->ir_block;
            }
        }
        // Gives the new IR block a CFG block, linked both ways, so that a Code statement can stand
        // for it. It comes from the CFG's pool because the IR block still points to it after the
        // statements are gone.
        Block* const placeholder = cfg_block_pool.Create();
        placeholder->is_dummy = true;
        IR::Block* const block = NewBlock();
        placeholder->ir_block = block;
        block->cfg_block = placeholder;
        Statement* const code = statement_pool.Create();
        code->type = StatementType::Code;
        code->block = placeholder;
        code->up = &parent;
        parent.children.insert(std::next(Where(&statement)), *code);
        return block;
    }

    IR::Block* NewBlock() {
        return pools.block_pool.Create(pools.inst_pool);
    }

    void AppendBlock(IR::Block* block) {
        auto& node = syntax_list.emplace_back();
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
    }

    Pools& pools;
    Common::ObjectPool<Block>& cfg_block_pool;
    StatementPool& statement_pool;
    IR::AbstractSyntaxList& syntax_list;
    std::unordered_set<const IR::Block*> entered;
};

} // Anonymous namespace

IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const WorkgroupPoints& points) {
    StatementPool statement_pool{64};
    GotoPass goto_pass{cfg, statement_pool};
    if (points.is_point) {
        Builder make{statement_pool, &goto_pass.RootStatement()};
        // New variables are numbered from NumVariables on, so they do not collide with those of
        // the labels.
        PredicateWorkgroupPoints(pools, cfg.block_pool, make, goto_pass.NumVariables(), points);
    }
    IR::AbstractSyntaxList syntax_list;
    // The constructor does all the work and fills syntax_list, which refers to IR blocks and
    // values but not to statements, so it can outlive the pool.
    TranslatePass{pools, cfg.block_pool, statement_pool, goto_pass.RootStatement(), syntax_list};
    return syntax_list;
}

IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg) {
    return BuildASL(pools, cfg, WorkgroupPoints{});
}

} // namespace Shader::Gcn
