// End to end: the runtime executable runs a guest program that calls the audio libraries through
// its bound imports.
#include <gtest/gtest.h>

#include "src/startup/guest_run.h"

namespace {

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

} // namespace
