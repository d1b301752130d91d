// The runtime's real fault path for tests of code that runs resource-table walkers: the runtime's
// handlers with the GPU library's first (as at start-up) and the walker repair handler. Register
// it once per test program with ::testing::AddGlobalTestEnvironment or, in an executable shared
// with other tests, set it up from the SetUpTestSuite of the suite that needs it.
#pragma once

#include <gtest/gtest.h>

#include "probe_fault.h"
#include "runtime.h"
#include "shader_recompiler/walker_code.h"
#include "shim/kqgpu_host.h"

namespace KqTest {

class WalkerFaultPath : public ::testing::Environment {
public:
    void SetUp() override {
        runtime_install_fault_handlers();
        runtime_gpu_enabled.store(true);
        KqGpuInstallFaultHooks();
        Shader::RegisterSrtWalkerFaultHandler();
    }
};

} // namespace KqTest
