// End to end: the NpCommon guest program on the real executable with online play on, which hands
// the game's sceNp imports to the online libraries. Runs at trace level with game-server
// credentials in the environment, and no output may carry them.
#include <gtest/gtest.h>

#include <string>

#include "guest_run.h"
#include "sanitizer.h"

namespace np_common_run_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(NpCommonGuestRun, CalloutsRunInDeadlineOrderAndNpIdsCompare) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("np_guest");
    spec.version = 2;
    const std::string boot = WriteTemp("np_boot.bin", kqboot::build_boot(spec).file.serialize());
    const std::string password = "pw-0c4d5e6f7a8b";
    const std::string token = "tok-9d8c7b6a5f4e";
    const RunResult r = RunQuenrow({boot, "--cpu-only"}, {{"KQ_ONLINE", "1"},
                                                          {"KQ_GPU_LOG", "trace"},
                                                          {"KQ_PELONET_NPID", "np_guest_user"},
                                                          {"KQ_PELONET_PASSWORD", password},
                                                          {"KQ_PELONET_TOKEN", token}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "callouts ran: AB\n")) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "on the context's thread: 2\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "cmp equal=0x0000000000000000\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "cmp reserved=0x0000000080550609\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "order=0x00000000ffffffff\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "order=0x0000000000000001\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "sdk version: 11.00\n")) << r.out;
    // The library logged at trace level, and nothing anywhere carries the secrets.
    EXPECT_TRUE(Has(r.err, "[Lib.NpCommon] <Trace>")) << r.err;
    EXPECT_FALSE(Has(r.out + r.err, password));
    EXPECT_FALSE(Has(r.out + r.err, token));
}

} // namespace np_common_run_test
