// How the driver runs its passes, with step checks on: a pass that leaves a broken program (a use
// before its definition, a phi out of order) or changes the program while reporting no change
// stops the process naming the pass; a repeated pass runs only when another step changed the
// program since its last run; the trace prints the program after each pass that changed it and
// the changes per pass.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "pass_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/pass_runner.h"

namespace Shader::IR::Test {
namespace pass_runner_test {

using Optimization::PassRunner;

constexpr PassRunner::Options Checked{.checks = true};

/// $0 branches to $1 and $2, which meet at $3, where a phi merges two values of $0 and an
/// attribute write keeps it.
class Runner : public PassFixture {
protected:
    Runner() : info{HwStage::Fragment, SwStage::Fragment, ShaderParams{user_data, code, 0xAB}} {
        program.info = &info;
        MakeBlocks(4);
        Link(0, {1, 2});
        Link(1, {3});
        Link(2, {3});
        a = At(0).GetUserData(ScalarReg::S0);
        b = At(0).GetUserData(ScalarReg::S1);
        phi = &*B(3)->PrependNewInst(B(3)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
        phi->AddPhiOperand(B(1), a);
        phi->AddPhiOperand(B(2), b);
        At(3).SetAttribute(Attribute::Param0, IREmitter{*B(3)}.BitCast<F32>(U32{Value{phi}}), 0);
        Finish();
    }

    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 1> code{};
    Info info;
    U32 a;
    U32 b;
    Inst* phi;
};

TEST_F(Runner, APassThatBreaksTheProgramStopsNamingItAndPrintingTheProgram) {
    struct Case {
        const char* pass;
        std::function<void()> breaks;
        const char* message;
    };
    const Case cases[] = {
        {"UseBeforeDefinitionPass", [this] { B(0)->PrependNewInst(B(0)->begin(), Opcode::INeg32, {a}); },
         "IR check failed after UseBeforeDefinitionPass: INeg32 uses GetUserData before its definition"},
        {"LatePhiPass",
         [this] {
             Inst* late = &*B(3)->PrependNewInst(B(3)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
             late->AddPhiOperand(B(1), b);
             late->AddPhiOperand(B(2), a);
         },
         "IR check failed after LatePhiPass: a phi after other instructions"},
    };
    for (const Case& c : cases) {
        const auto run = [&] {
            PassRunner runner{program, {}, Checked};
            runner.Run(c.pass, [&] {
                c.breaks();
                return true;
            });
        };
        // The program follows the message, the offending instruction with it.
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(23), std::string{c.message} + "\n(.|\n)*Block \\$3") << c.pass;
    }
}

TEST_F(Runner, APassThatChangesTheProgramButReportsNoChangeStops) {
    const auto run = [&] {
        PassRunner runner{program, {}, Checked};
        runner.Run("SilentPass", [&] {
            phi->SetArg(1, a);
            return false;
        });
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(23),
                "IR check failed after SilentPass: it reported no change but changed the program");
}

TEST_F(Runner, ARepeatRunsOnlyAfterAnotherStepChangedTheProgram) {
    std::vector<std::string> seen;
    const PassObserver observer = [&](std::string_view step, const Program&) { seen.emplace_back(step); };
    u32 repeats = 0;
    const auto repeated = [&] {
        ++repeats;
        return false;
    };
    {
        PassRunner runner{program, observer, Checked};
        runner.Repeat("Repeated", repeated);
        runner.Run("Unchanged", [] { return false; });
        runner.Repeat("Repeated", repeated); // nothing changed since: skipped
        runner.After("Changed");
        runner.Repeat("Repeated", repeated);
    }
    EXPECT_EQ(repeats, 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"Repeated", "Unchanged", "Changed", "Repeated"}));
}

TEST_F(Runner, TheTracePrintsTheProgramAfterEachChangeAndTheChangesPerPass) {
    ::testing::internal::CaptureStderr();
    {
        PassRunner runner{program, {}, {.trace = true}};
        runner.Run("Folds", [&] {
            phi->SetArg(1, a);
            return true;
        });
        runner.Run("Finds", [] { return false; });
        runner.Repeat("Sweeps", [] { return false; });
        runner.Repeat("Sweeps", [] { return false; });
    }
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("Shader fs_0x00000000000000ab after Folds:\nBlock $0"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("after Finds"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("after Sweeps"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Shader fs_0x00000000000000ab: changes per pass: Folds 1/1 Finds 0/1 Sweeps 0/1 (1 skipped)\n"),
              std::string::npos)
        << trace;
}

} // namespace pass_runner_test
} // namespace Shader::IR::Test
