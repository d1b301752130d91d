// Buffer cache cases over guest memory of the runtime's memory manager, with the runtime's fault
// handling installed: guest-thread accesses to pages the page manager protects fault into it.
#pragma once

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"
#include "memory_fixture.h"
#include "probe_fault.h"
#include "runtime.h"
#include "sanitizer.h"
#include "shim/kqgpu_host.h"

namespace BufferCacheTest {

/// `world` is the binary's world, named by the derived fixture; it is settled and its validation
/// checked after every case.
class GuestWorldTest : public GuestMemory {
protected:
    virtual World& TheTestWorld() = 0;

    void SetUp() override {
        KQ_SKIP_UNDER_TSAN("the fault double allocates and locks inside the fault signal handler");
        GuestMemory::SetUp();
        if (IsSkipped()) {
            return;
        }
        world = &TheTestWorld();
        runtime_install_fault_handlers();
        runtime_gpu_enabled.store(true);
        KqGpuInstallFaultHooks();
    }
    void TearDown() override {
        if (world != nullptr) {
            world->Settle();
            EXPECT_TRUE(world->validation.Take().empty());
        }
        runtime_gpu_enabled.store(false);
        GuestMemory::TearDown();
    }

    World* world = nullptr;
};

} // namespace BufferCacheTest
