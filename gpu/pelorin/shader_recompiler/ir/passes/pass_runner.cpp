/*
 * Keeps the books for the steps run over one shader program and reports on each of them. Every
 * step ends in After, which counts the run, raises a shared generation when the program changed,
 * then traces, verifies and notifies the observer in that order. The repeat check compares that
 * generation with the one stored after a pass's last run. The destructor prints the totals when
 * tracing is on.
 */
#include "shader_recompiler/ir/passes/pass_runner.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "shader_recompiler/info.h"
#include "shim/common/assert.h"
#include "shim/core/emulator_settings.h"

namespace Shader::Optimization {

namespace {

// The width of 18 includes the 0x prefix, so a hash of 0x1f prints as 0x000000000000001f.
std::string ShaderName(const IR::Program& program) {
    const Info& info = *program.info;
    return fmt::format("{}_{:#018x}", HwStageShortName(info.hw_stage), info.pgm_hash);
}

} // namespace

PassRunner::Options PassRunner::ProcessOptions() {
#ifdef NDEBUG
    static const bool checks = EmulatorSettingsImpl::Flag("KQ_SHADER_CHECKS", false);
#else
    static const bool checks = EmulatorSettingsImpl::Flag("KQ_SHADER_CHECKS", true);
#endif
    static const bool trace = EmulatorSettingsImpl::Flag("KQ_SHADER_PASS_TRACE", false);
    return {.checks = checks, .trace = trace};
}

PassRunner::PassRunner(IR::Program& program_, const PassObserver& observer_, Options options_)
    : program{program_}, observer{observer_}, options{options_} {
    ASSERT_MSG(program.info != nullptr, "A program runs its passes with its shader record");
}

PassRunner::~PassRunner() {
    if (!options.trace) {
        return;
    }
    std::string line = fmt::format("Shader {}: changes per pass:", ShaderName(program));
    for (const Count& count : counts) {
        line += fmt::format(" {} {}/{}", count.name, count.changes, count.runs);
        if (count.skips != 0) {
            line += fmt::format(" ({} skipped)", count.skips);
        }
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void PassRunner::After(std::string_view name, bool changed) {
    Count& count = CountOf(name);
    ++count.runs;
    if (changed) {
        ++count.changes;
        ++generation;
        if (options.trace) {
            const std::string text =
                fmt::format("Shader {} after {}:\n{}", ShaderName(program), name, IR::DumpProgram(program));
            std::fputs(text.c_str(), stderr);
        }
    }
    // Verification follows the trace, so a program that fails it has already been printed when
    // tracing is on.
    if (options.checks) {
        IR::VerifyAfter(name, program, {.ssa = ssa, .no_register_access = ssa});
    }
    if (observer) {
        observer(name, program);
    }
}

// Adding an entry may move the others, so a returned reference lasts only until the next new name.
// The entry keeps a view of the name, whose text must outlive the runner.
PassRunner::Count& PassRunner::CountOf(std::string_view name) {
    const auto it = std::find_if(counts.begin(), counts.end(), [&](const Count& c) { return c.name == name; });
    return it != counts.end() ? *it : counts.emplace_back(Count{.name = name});
}

bool PassRunner::SkipRepeat(std::string_view name) {
    Count& count = CountOf(name);
    // A new entry and a new runner both have generation 0, so the run count tells "never ran" from
    // "nothing changed". A pass that itself raised the generation from 3 to 4 stores 4 and is
    // skipped until another step makes it 5.
    if (count.runs == 0 || count.generation != generation) {
        return false;
    }
    ++count.skips;
    return true;
}

void PassRunner::CheckUnchanged(std::string_view name, u64 before) const {
    if (IR::Fingerprint(program) != before) {
        ASSERT_MSG(false, "IR check failed after {}: it reported no change but changed the program\n{}", name,
                   IR::DumpProgram(program));
    }
}

} // namespace Shader::Optimization
