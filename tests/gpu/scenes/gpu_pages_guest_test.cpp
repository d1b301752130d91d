// The gpu-pages guest program on the real executable under an X server with lavapipe and the
// validation layer: the runtime writes event arrays and memory-export outputs into a page the GPU
// has just written (and keeps writing), in readback modes 1 and 2, with recording inline and on
// the draw pipe. Before, each of these runs waited forever on itself (a fault served under a lock
// the command processor needs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gpu/validation_messages.h"
#include "src/startup/guest_run.h"

namespace gpu_pages_guest_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Setup {
    const char* name;
    const char* readbacks;
    const char* threaded; // KQ_THREADED_RECORDING
    const char* pipe;     // KQ_DRAW_PIPE
};

// Readback modes 1 and 2, recording inline on the command processor and posted to the draw pipe.
constexpr Setup kSetups[] = {
    {"mode 1, inline", "1", "0", "0"},
    {"mode 1, draw pipe", "1", "1", "1"},
    {"mode 2, inline", "2", "0", "0"},
    {"mode 2, draw pipe", "2", "1", "1"},
};

// Runs the program in `mode` under every setup; each run ends on its own (the runner kills one
// after 60 s, which counts as a failure) with every value the guest checked right.
void RunEverySetup(const std::string& mode) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    for (const Setup& setup : kSetups) {
        SCOPED_TRACE(setup.name);
        const std::string dir = TestDir();
        auto env = KqTest::ValidationEnv();
        env.insert(env.end(), {{"KQ_CONFIG", dir + "/quenrow.ini"},
                               {"KQ_GPU_USER_DIR", dir + "/user"},
                               {"KQ_READBACKS", setup.readbacks},
                               {"KQ_THREADED_RECORDING", setup.threaded},
                               {"KQ_DRAW_PIPE", setup.pipe},
                               {"TQ_GAME_ARGS", mode}});
        const RunResult r = RunQuenrow({KQ_GPU_PAGES_BOOT, "--user", dir + "/user"}, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "gpu pages: " + mode + " rounds=28\n")) << r.out << r.err;
        EXPECT_FALSE(Has(r.out, " expected ")) << r.out;
        EXPECT_TRUE(KqTest::NoValidationMessages(r.err));
    }
}

// The event array of sceKernelWaitEqueue in the page, during bursts of end-of-pipe interrupts.
TEST(GpuPagesGuest, AnEventArrayInAPageTheGpuWritesTakesEveryEndOfPipeEvent) {
    RunEverySetup("events");
}

// The outputs of the memory queries and the in-out addresses of the maps in the page, while
// dispatches are queued and another thread keeps changing a protection.
TEST(GpuPagesGuest, MemoryExportOutputsInAPageTheGpuWritesAreWrittenWhileItWorks) {
    RunEverySetup("memory");
}

} // namespace gpu_pages_guest_test
