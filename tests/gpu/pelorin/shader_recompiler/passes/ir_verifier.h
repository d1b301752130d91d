// The recompiler's IR checks as a test assertion, for tests that run passes by hand.
#pragma once

#include <gtest/gtest.h>

#include "gpu/pelorin/shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/verifier.h"

namespace Shader::IR::Test {

inline ::testing::AssertionResult VerifyProgram(const Program& program, VerifyOptions options = {}) {
    if (const auto broken = FindInvariantBreak(program, options)) {
        return ::testing::AssertionFailure() << *broken;
    }
    return ::testing::AssertionSuccess();
}

} // namespace Shader::IR::Test
