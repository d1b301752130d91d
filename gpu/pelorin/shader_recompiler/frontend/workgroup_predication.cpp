/*
 * Rewrites the structured statement tree of a program so that every invocation of a workgroup
 * arrives at the named instructions, while work off an invocation's own path is masked out. It
 * first finds which goto variables can differ between invocations, then walks the tree once from
 * the root, carrying a path: the list of variables that must all be true for an invocation to do
 * the work. Ifs are flattened, loops are repeated by workgroup vote, and Breaks and Returns become
 * writes that clear path variables. The marking must come before the walk, because the walk uses
 * it to choose what can stay as it is.
 */
#include "shader_recompiler/frontend/workgroup_predication.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shim/common/assert.h"

namespace Shader::Gcn::Structure {

namespace {

/// Goto variables whose conjunction tells whether an invocation is on the path being walked;
/// empty where every invocation that reached the list is.
using Path = std::vector<u32>;

// Decides whether a stretch of code needs a guard. Register, flag and goto-variable writes are
// listed by opcode and the rest is left to MayHaveSideEffects. An off-path invocation that ran one
// of these would overwrite state its own path still reads.
bool WritesState(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case IR::Opcode::SetScalarRegister:
    case IR::Opcode::SetVectorRegister:
    case IR::Opcode::SetVirtualRegister:
    case IR::Opcode::SetGotoVariable:
    case IR::Opcode::SetScc:
    case IR::Opcode::SetExec:
    case IR::Opcode::SetVcc:
    case IR::Opcode::SetVccLo:
    case IR::Opcode::SetVccHi:
    case IR::Opcode::SetM0:
        return true;
    default:
        return inst.MayHaveSideEffects();
    }
}

// All the work happens in the constructor, which edits the tree in place; an instance has no use
// afterwards. New statements come from `make`, new variables are numbered upward from the first
// free one.
class Predication {
public:
    Predication(Pools& pools_, Common::ObjectPool<Block>& cfg_block_pool_, const Builder& make_,
                u32 first_free_variable, const WorkgroupPoints& points_)
        : pools{pools_}, cfg_block_pool{cfg_block_pool_}, make{make_}, next_variable{first_free_variable},
          points{points_} {
        Statement& root = *make.root;
        // Without a point nothing is touched, not even the end of the program, so no Return is
        // added either.
        if (!HasPoint(root)) {
            return;
        }
        FindLaneVariables();
        Visit(root, root.children.begin(), root.children.end(), {}, std::nullopt);
        // `alive` gets its number only when a Return on a path is met, so its initial true can be
        // placed only after the walk. It goes to the very front because guards anywhere later in
        // the program may read it.
        if (alive) {
            root.children.push_front(*make.SetVariable(*alive, make.Constant(true), &root));
        }
        // Comes last because the walk may have replaced the Returns that used to end the program
        // with variable writes.
        EndWithReturn(root);
    }

private:
    // ---- What a statement holds ----

    bool BlockHasPoint(const Block* block) {
        // Cached because the same block is asked about again at each nesting level above it. The
        // answer describes the block before it is cut; the walk asks about a statement before it
        // rewrites that statement's contents.
        const auto [it, inserted] = block_points.try_emplace(block, false);
        if (inserted) {
            const IR::Block& code = *block->ir_block;
            it->second = std::any_of(code.begin(), code.end(), [&](const IR::Inst& inst) { return points.is_point(inst); });
        }
        return it->second;
    }

    bool HasPoint(const Statement& statement) {
        if (statement.type == StatementType::Code) {
            return BlockHasPoint(statement.block);
        }
        return std::any_of(statement.children.begin(), statement.children.end(),
                           [&](const Statement& child) { return HasPoint(child); });
    }

    static bool ContainsReturn(const Statement& statement) {
        return statement.type == StatementType::Return ||
               std::any_of(statement.children.begin(), statement.children.end(), ContainsReturn);
    }

    /// A Break of the loop enclosing `statement` (not of a loop inside it).
    static bool ContainsBreak(const Statement& statement) {
        if (statement.type == StatementType::Break) {
            return true;
        }
        // A Break inside a nested loop leaves that loop alone, so the search stops here.
        if (statement.type == StatementType::Loop) {
            return false;
        }
        return std::any_of(statement.children.begin(), statement.children.end(), ContainsBreak);
    }

    // ---- Which conditions decide alike for the whole workgroup ----

    bool Uniform(const Statement& expr) const {
        switch (expr.type) {
        case StatementType::Identity:
            switch (expr.guest_cond) {
            case IR::Condition::False:
            case IR::Condition::True:
                return true;
            case IR::Condition::LaneExec:
                return false;
            default:
                // Whether the remaining guest conditions agree across the workgroup is a property
                // of the program, supplied by the caller.
                return points.wave_conditions_uniform;
            }
        case StatementType::Variable:
            // Variables start out as shared and lose that only when marked; an id past the end of
            // the vector has not been marked.
            return expr.id >= lane_variables.size() || !lane_variables[expr.id];
        case StatementType::Not:
            return Uniform(*expr.op);
        case StatementType::Or:
        case StatementType::And:
            return Uniform(*expr.op) && Uniform(*expr.op_b);
        case StatementType::WorkgroupAny:
            // The vote hands the same result to the whole workgroup, whatever its operand is.
            return true;
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(expr.type));
        }
    }

    /// Every invocation that enters the loop runs it as often as the others.
    bool IsUniformLoop(const Statement& loop) const {
        // A Return anywhere inside disqualifies the loop, even under a shared condition. The Break
        // check starts from a shared context because it compares only invocations that have
        // already entered the loop.
        return Uniform(*loop.cond) && !ContainsReturn(loop) && BreaksUniform(loop, true);
    }

    // Checks the Breaks that belong to this loop. The context turns false below an If whose
    // condition may differ, and then even a Break with a shared condition is reached by only some
    // invocations. Nested loops are not entered, as their Breaks do not leave this one.
    bool BreaksUniform(const Statement& parent, bool uniform_context) const {
        for (const Statement& child : parent.children) {
            switch (child.type) {
            case StatementType::Break:
                if (!uniform_context || !Uniform(*child.cond)) {
                    return false;
                }
                break;
            case StatementType::If:
                if (!BreaksUniform(child, uniform_context && Uniform(*child.cond))) {
                    return false;
                }
                break;
            default:
                break;
            }
        }
        return true;
    }

    /// A variable written under a condition that differs between invocations, or with such a
    /// value, differs between them too; found by repeating the walk until nothing changes.
    void FindLaneVariables() {
        // One walk is not enough, since a mark can affect an assignment seen earlier. With 3 =
        // variable 5 followed by 5 = LaneExec, the first walk marks 5, the second marks 3 and the
        // third changes nothing. Marks are only ever added, so the repetition ends.
        for (bool changed = true; changed;) {
            changed = false;
            MarkLaneVariables(*make.root, true, changed);
        }
    }

    void MarkLaneVariables(const Statement& parent, bool uniform_context, bool& changed) {
        for (const Statement& child : parent.children) {
            switch (child.type) {
            case StatementType::SetVariable:
                if (!uniform_context || !Uniform(*child.op)) {
                    if (child.id >= lane_variables.size()) {
                        // Growing the vector fills the new entries with false, so ids skipped over
                        // still count as shared.
                        lane_variables.resize(child.id + 1);
                    }
                    if (!lane_variables[child.id]) {
                        lane_variables[child.id] = true;
                        changed = true;
                    }
                }
                break;
            case StatementType::If:
                MarkLaneVariables(child, uniform_context && Uniform(*child.cond), changed);
                break;
            case StatementType::Loop:
                // Where invocations may run a loop a different number of times, even a constant
                // written inside it can leave them with different values, because some may stop
                // before the write.
                MarkLaneVariables(child, uniform_context && IsUniformLoop(child), changed);
                break;
            default:
                break;
            }
        }
    }

    // ---- The rewrite ----

    Statement* PathExpr(const Path& path) const {
        // Builds the conjunction from the innermost variable outward: the path {3, 5, 8} gives 3
        // && (5 && 8). The path must not be empty, since back() is read unconditionally.
        Statement* expr = make.Variable(path.back());
        for (auto it = std::next(path.rbegin()); it != path.rend(); ++it) {
            expr = make.And(make.Variable(*it), expr);
        }
        return expr;
    }

    /// Puts the statement at `it` under an If of the path.
    Statement* Guard(Statement& parent, Node it, const Path& path) {
        // The successor is taken before wrapping because `it` moves into the If's own list. The If
        // is then inserted at that successor, which is the place the statement had.
        const Node after = std::next(it);
        Statement* const guard = make.Wrap(StatementType::If, PathExpr(path), &parent, it, after);
        parent.children.insert(after, *guard);
        return guard;
    }

    /// Visits [first, last) of `parent`'s list on `path`; `loop` is the variable of the innermost
    /// enclosing loop that every invocation runs (none outside one, or in a loop whose Breaks stay).
    /// Returns whether an invocation may have ended the program in the range.
    bool Visit(Statement& parent, Node first, Node last, Path path, std::optional<u32> loop) {
        bool ended = false;
        for (Node it = first; it != last;) {
            Statement& statement = *it;
            // Taken before the statement is handled, since handling may erase it or move it under
            // a guard. Anything the helpers insert lands before this position.
            const Node next = std::next(it);
            bool ends = false;
            switch (statement.type) {
            case StatementType::Label:
                break;
            case StatementType::Code:
                if (!path.empty()) {
                    GuardCode(parent, statement, path);
                }
                break;
            case StatementType::SetVariable:
                // Without the guard an invocation off the path would change a variable that its
                // own path reads later.
                if (!path.empty()) {
                    Guard(parent, it, path);
                }
                break;
            case StatementType::If:
                ends = VisitIf(parent, statement, path, loop);
                break;
            case StatementType::Loop:
                ends = VisitLoop(parent, statement, path);
                break;
            case StatementType::Break:
                VisitBreak(parent, statement, path, loop);
                break;
            case StatementType::Return:
                // Only a Return that is the last statement of the root list may stay on a path:
                // all invocations have arrived there, so they can end together.
                ends = VisitReturn(parent, statement, path, &parent == make.root && next == parent.children.end());
                break;
            default:
                UNREACHABLE_MSG("Statement type {}", static_cast<u32>(statement.type));
            }
            // `ends` is true only after VisitReturn has created `alive`, which makes the
            // dereference valid. The search avoids a duplicate when an earlier Return already
            // extended this path; {4} becomes {9, 4} once if `alive` is 9.
            if (ends && std::find(path.begin(), path.end(), *alive) == path.end()) {
                // What follows is for the invocations still running.
                path.insert(path.begin(), *alive);
            }
            ended |= ends;
            it = next;
        }
        return ended;
    }

    bool VisitIf(Statement& parent, Statement& statement, const Path& path, std::optional<u32> loop) {
        // Breaks count only when `loop` is set. Otherwise they belong to a loop that keeps its
        // real Breaks, or there is no such loop.
        const bool needs_visit = HasPoint(statement) || ContainsReturn(statement) || (loop && ContainsBreak(statement));
        if (!needs_visit) {
            if (!path.empty()) {
                // Nothing inside needs the whole workgroup, so joining the path to the condition
                // masks the entire body and the If can stay.
                statement.cond = make.And(PathExpr(path), statement.cond);
            }
            return false;
        }
        // With no path and a shared condition the invocations enter or skip the body together. On
        // a path even a shared condition is not enough, because invocations off the path would
        // miss the point inside.
        if (path.empty() && Uniform(*statement.cond)) {
            return Visit(statement, statement.children.begin(), statement.children.end(), {}, loop);
        }
        // Every invocation on the path runs the body; the condition as it stands here decides
        // which of them do its work.
        const u32 taken = next_variable++;
        // The condition is saved before the body runs, since the body may change the registers or
        // variables it reads. This write needs no guard: `taken` is used only together with the
        // outer path, which is false for invocations off it.
        parent.children.insert(Where(&statement), *make.SetVariable(taken, statement.cond, &parent));
        if (statement.children.empty()) {
            parent.children.erase(Where(&statement));
            return false;
        }
        // Remembered before the splice so that the start of the moved body can be found again in
        // the parent's list.
        Statement* const first = &statement.children.front();
        for (Statement& child : statement.children) {
            child.up = &parent;
        }
        // The body now lies directly in front of the emptied If, which marks the end of the range
        // to visit and is erased afterwards.
        parent.children.splice(Where(&statement), statement.children);
        Path inner = path;
        inner.push_back(taken);
        const bool ends = Visit(parent, Where(first), Where(&statement), inner, loop);
        parent.children.erase(Where(&statement));
        return ends;
    }

    bool VisitLoop(Statement& parent, Statement& loop, const Path& path) {
        if (!HasPoint(loop) && !ContainsReturn(loop)) {
            if (!path.empty()) {
                // The loop holds no point or Return, so it can run whole under one guard and keep
                // its own Breaks and condition.
                Guard(parent, Where(&loop), path);
            }
            return false;
        }
        if (path.empty() && IsUniformLoop(loop)) {
            return Visit(loop, loop.children.begin(), loop.children.end(), {}, std::nullopt);
        }
        // Every invocation on the path runs each pass while one of the workgroup still has it to
        // run; `active` tells whether this one has.
        const u32 active = next_variable++;
        // Set even by invocations off the path; they stay masked because the inner path also
        // includes the outer variables.
        parent.children.insert(Where(&loop), *make.SetVariable(active, make.Constant(true), &parent));
        Path inner = path;
        inner.push_back(active);
        const bool ends = Visit(loop, loop.children.begin(), loop.children.end(), inner, active);
        // Joining with the old value keeps an invocation that has left through a Break from coming
        // back when the loop condition happens to be true. The original condition is captured here
        // before it is replaced below.
        Statement* const again = make.And(make.Variable(active), loop.cond);
        loop.children.push_back(*make.SetVariable(active, again, &loop));
        // The vote covers the full inner path, not just `active`. With outer variable 4 and
        // `active` 7, an invocation off the path may hold 4 = false and 7 = true; it votes false
        // and does not keep the loop running.
        loop.cond = make.WorkgroupAny(PathExpr(inner));
        return ends;
    }

    void VisitBreak(Statement& parent, Statement& statement, const Path& path, std::optional<u32> loop) {
        if (!loop) {
            // A Break of a loop every invocation runs alike, under a condition all share.
            ASSERT(path.empty());
            return;
        }
        // The invocation leaves its path until the loop ends.
        Statement* const leave =
            make.SetVariable(*loop, make.And(make.Variable(*loop), make.Not(statement.cond)), &parent);
        // The leave write takes the Break's place and is then guarded, so an invocation that never
        // reached this Break is not taken out by its condition. With loop variable 7 and path {7,
        // 9} the result is: if 7 && 9, then 7 = 7 && !cond. Later statements of the loop body have
        // 7 in their path and are masked at once.
        parent.children.insert(Where(&statement), *leave);
        parent.children.erase(Where(&statement));
        Guard(parent, Where(leave), path);
    }

    bool VisitReturn(Statement& parent, Statement& statement, const Path& path, bool ends_program) {
        // With no path all invocations that get here return together, so the Return can stay.
        if (path.empty() || ends_program) {
            return false;
        }
        if (!alive) {
            alive = next_variable++;
        }
        // The invocation is off every path from here on: off the enclosing ones at once, and off
        // what follows them through `alive`.
        const Node at = Where(&statement);
        Path off = path;
        if (std::find(off.begin(), off.end(), *alive) == off.end()) {
            off.push_back(*alive);
        }
        Statement* first = nullptr;
        // With path {4, 6} and `alive` 9 this yields three writes of false, to 4, 6 and 9, under
        // one If of 4 && 6. Clearing the loop variables among them is what lets an enclosing
        // rewritten loop stop waiting for this invocation.
        for (const u32 variable : off) {
            Statement* const clear = make.SetVariable(variable, make.Constant(false), &parent);
            parent.children.insert(at, *clear);
            first = first != nullptr ? first : clear;
        }
        parent.children.erase(at);
        const Node after = std::next(Where(first), static_cast<std::ptrdiff_t>(off.size()));
        // One If surrounds all the writes. Its condition is evaluated once before them, so
        // clearing the first variable cannot prevent the others from being cleared.
        Statement* const guard = make.Wrap(StatementType::If, PathExpr(path), &parent, Where(first), after);
        parent.children.insert(after, *guard);
        return true;
    }

    /// Cuts the block of `statement` at each point: the segments between that write state (a
    /// register, a variable, memory) are guarded by the path, the points stand alone.
    void GuardCode(Statement& parent, Statement& statement, const Path& path) {
        IR::Block* const block = statement.block->ir_block;
        // Each point adds its own position and the one after it. For A P B the cuts are at P and
        // B, giving the pieces A, P and B.
        std::vector<IR::Block::iterator> cuts;
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (points.is_point(*it)) {
                cuts.push_back(it);
                cuts.push_back(std::next(it));
            }
        }
        // The original block stays as the first piece and keeps what precedes the first point,
        // which may be nothing. Without a point it is the only piece and is guarded whole.
        std::vector<IR::Block*> segments{block};
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            const auto from = cuts[i];
            const auto to = i + 1 < cuts.size() ? cuts[i + 1] : block->end();
            // Two neighbouring points, or a point at the end of the block, produce the same
            // position twice; no empty block is made for it.
            if (from == to) {
                continue;
            }
            IR::Block* const segment = pools.block_pool.Create(pools.inst_pool);
            // Pieces are moved from front to back, so `to` still lies in the original block when
            // it is used.
            segment->Instructions().splice(segment->end(), block->Instructions(), from, to);
            for (IR::Inst& inst : *segment) {
                inst.SetParent(segment);
            }
            segments.push_back(segment);
        }
        Node at = Where(&statement);
        for (IR::Block* const segment : segments) {
            Statement* code = &statement;
            if (segment != block) {
                Block* const placeholder = cfg_block_pool.Create();
                placeholder->is_dummy = true;
                placeholder->ir_block = segment;
                segment->cfg_block = placeholder;
                code = make.Code(placeholder, &parent);
                parent.children.insert(std::next(at), *code);
            }
            at = Where(code);
            const bool point = segment->size() == 1 && points.is_point(segment->front());
            // Points stay bare so that everyone runs them. A piece that writes no state also stays
            // bare, as running it off the path alters nothing, and so does an empty first piece.
            if (!point && std::any_of(segment->begin(), segment->end(), WritesState)) {
                // Moves on to the guard in the parent's list. The code statement now sits inside
                // the If, and inserting after it would put the next piece, possibly a point, under
                // the guard.
                at = Where(Guard(parent, at, path));
            }
        }
    }

    /// Control that reaches the end of the program returns there.
    void EndWithReturn(Statement& root) {
        // Trailing labels are skipped, so a Return followed only by labels still counts as the
        // end.
        for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) {
            if (it->type == StatementType::Label) {
                continue;
            }
            if (it->type == StatementType::Return) {
                return;
            }
            break;
        }
        root.children.push_back(*make.New(StatementType::Return, &root));
    }

    Pools& pools;
    Common::ObjectPool<Block>& cfg_block_pool;
    const Builder& make;
    // Next unused goto-variable number; counting on from the caller's first free one keeps new
    // variables apart from those of the tree.
    u32 next_variable;
    const WorkgroupPoints& points;
    std::unordered_map<const Block*, bool> block_points;
    // Indexed by goto-variable id; true where the value may differ between invocations. Complete
    // once FindLaneVariables has returned.
    std::vector<bool> lane_variables;
    // One variable for the whole program: true while the invocation has not returned. Empty if no
    // Return had to be rewritten.
    std::optional<u32> alive;
};

} // namespace

void PredicateWorkgroupPoints(Pools& pools, Common::ObjectPool<Block>& cfg_block_pool, const Builder& make,
                              u32 first_free_variable, const WorkgroupPoints& points) {
    Predication{pools, cfg_block_pool, make, first_free_variable, points};
}

} // namespace Shader::Gcn::Structure
