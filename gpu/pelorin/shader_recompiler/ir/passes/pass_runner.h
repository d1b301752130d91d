// How the recompiler driver runs its steps over one program: the observer and the step checks
// after each, the trace, and the skip of a repeated pass nothing gave work since its last run.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/verifier.h"

namespace Shader {

/// Called on the translating thread after each step (the graph's translation, each pass that ran,
/// the structuring) with the step's name. With step checks on the program has passed them by
/// then.
using PassObserver = std::function<void(std::string_view step, const IR::Program& program)>;

} // namespace Shader

namespace Shader::Optimization {

class PassRunner {
public:
    struct Options {
        /// After each step the IR validator, and for a step that reports no change that it made
        /// none; a failure stops the process naming the step and printing the program.
        bool checks = false;
        /// To standard error: the program after each step that changed it, and when the runner
        /// ends one line of changes and runs per pass.
        bool trace = false;
    };

    /// The options of the process: checks in builds with assertions or with KQ_SHADER_CHECKS,
    /// the trace with KQ_SHADER_PASS_TRACE (each read once).
    static Options ProcessOptions();

    /// Over `program`, which has its Info.
    PassRunner(IR::Program& program, const PassObserver& observer, Options options = ProcessOptions());
    ~PassRunner();
    PassRunner(const PassRunner&) = delete;
    PassRunner& operator=(const PassRunner&) = delete;

    /// The checks that hold from the next step on: SSA form (every use dominated by its
    /// definition, no register reads left), or not.
    void SetSsa(bool on) {
        ssa = on;
    }

    /// Runs `pass`, which returns whether it changed the program, as step `name`.
    template <typename Pass>
    void Run(std::string_view name, Pass&& pass) {
        const u64 before = options.checks ? IR::Fingerprint(program) : 0;
        const bool changed = pass();
        if (options.checks && !changed) {
            CheckUnchanged(name, before);
        }
        After(name, changed);
    }

    /// Run, for a pass that a second run right after itself leaves as it is: skipped when no step
    /// changed the program since its last run.
    template <typename Pass>
    void Repeat(std::string_view name, Pass&& pass) {
        if (SkipRepeat(name)) {
            return;
        }
        Run(name, pass);
        CountOf(name).generation = generation;
    }

    /// After a step that changed the program by other means (`changed`) or looked at it.
    void After(std::string_view name, bool changed = true);

private:
    struct Count {
        std::string_view name;
        u32 runs = 0;
        u32 changes = 0;
        u32 skips = 0;
        /// The program's generation after the pass's last run.
        u64 generation = 0;
    };

    Count& CountOf(std::string_view name);
    bool SkipRepeat(std::string_view name);
    void CheckUnchanged(std::string_view name, u64 before) const;

    IR::Program& program;
    const PassObserver& observer;
    const Options options;
    bool ssa = false;
    /// How many steps changed the program.
    u64 generation = 0;
    std::vector<Count> counts;
};

} // namespace Shader::Optimization
