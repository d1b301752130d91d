// The coherence guest program on the real executable under an X server with lavapipe and the
// validation layer: direct memory mapped twice, written and read by dispatches submitted through
// the GPU driver library and by the guest through both mappings, every word checked by the guest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "src/startup/guest_run.h"
#include "gpu/validation_messages.h"

namespace coherence_guest_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// In readback mode 2 guest reads of what the GPU wrote fault and read it back, through either
// mapping; guest writes through the second mapping reach the GPU's next read of the first.
TEST(CoherenceGuest, DirectMemoryMappedTwiceIsCoherentForTheGpuAndTheGuestWordForWord) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const std::string dir = TestDir();
    auto env = KqTest::ValidationEnv();
    env.insert(env.end(), {{"KQ_CONFIG", dir + "/quenrow.ini"},
                           {"KQ_GPU_USER_DIR", dir + "/user"},
                           {"KQ_READBACKS", "2"}});
    const RunResult r = RunQuenrow({KQ_COHERENCE_BOOT, "--user", dir + "/user"}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Six reads of 16384 words each.
    EXPECT_TRUE(Has(r.out, "coherence: checked=98304\n")) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, " expected ")) << r.out;
    EXPECT_TRUE(KqTest::NoValidationMessages(r.err));
}

} // namespace coherence_guest_test
