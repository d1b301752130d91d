// End to end: the runtime executable runs a guest program that calls the audio libraries through
// its bound imports.
#include <gtest/gtest.h>

#include "src/startup/guest_run.h"

namespace audio_guest_test {

RunResult RunAudioGuest(const std::string& mode, std::vector<std::pair<std::string, std::string>> env = {}) {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_AUDIO_GUEST;
    spec.version = 2;
    const std::string boot = WriteTemp("boot.bin", kqboot::build_boot(spec).file.serialize());
    env.emplace_back("TQ_GAME_ARGS", mode);
    return RunQuenrow({boot, "--cpu-only"}, env);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(AudioGuest, AGameOpensPlaysAndClosesAPortOnTheTimerSink) {
    const RunResult r = RunAudioGuest("out", {{"KQ_AUDIO", "none"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "sceAudioOutInit=0x0000000000000000\nRuntime: audio backend timer (silent)\n"
                           "Runtime: audio port 0 opened (type 0, 2 ch -> 2 ch, s16, 256 frames, queue 6 buffers = "
                           "32.0 ms)\nsceAudioOutOpen=0x0000000020000000\nbad rate=0x0000000080260008\npaced\n"
                           "sceAudioOutGetPortState=0\noutput=1\nchannel=2\nsceAudioOutClose=0\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "Runtime: audio ports opened=1, buffers output=10\n")) << r.out;
}

TEST(AudioGuest, AGameDecodesAtrac9ThroughABatchOfJobs) {
    const RunResult r = RunAudioGuest("ajm");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "sceAjmInitialize=0\nsceAjmModuleRegister=0\nsceAjmInstanceCreate=0\n"
                           "instance=0x0000000000004001\n"))
        << r.out;
    // Eight frames of 256 samples in two channels fill the output exactly as the input ends: both
    // the room (0x10) and the input (0x8) run out.
    EXPECT_TRUE(Has(r.out, "sceAjmBatchStartBuffer=0\nsceAjmBatchWait=0\ninit result=0x0000000000000000\n"
                           "result=0x0000000000000018\nconsumed=800\nwritten=8192\nsceAjmFinalize=0\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "Runtime: Ajm batches=1, jobs=2, ATRAC9 frames decoded=8\n")) << r.out;
}

} // namespace audio_guest_test
