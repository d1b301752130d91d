// Vblank pacing and the frame limit, against the clock. The rates are read once per process, so
// each case sets its variables before the first read and runs in a process of its own (as CTest
// runs it); run otherwise, a case whose rates were already read skips.
//
// Bounds a loaded machine meets: the pacing timer never runs ahead of its schedule, so the count
// since the driver started is bounded above; below, only half the rate is asked for.
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "shim/core/emulator_settings.h"
#include "videoout_fixture.h"

namespace VideoOutTest {
namespace {

using Clock = std::chrono::steady_clock;

struct Rates {
    const char* vblank_hz; // null: unset
    const char* fps_limit;
    u32 expected_hz;
    u32 expected_limit;
};

bool SetRates(const Rates& rates) {
    for (const auto& [name, value] : {std::pair{"KQ_VBLANK_HZ", rates.vblank_hz}, {"KQ_FPS_LIMIT", rates.fps_limit}}) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    return EmulatorSettingsImpl::GetVblankFrequency() == rates.expected_hz &&
           EmulatorSettingsImpl::GetFrameLimit() == rates.expected_limit;
}

class VblankRate : public VideoOutFixture, public testing::WithParamInterface<Rates> {};

TEST_P(VblankRate, VblankEventsComeAtTheConfiguredRateWithTheirCount) {
    if (!SetRates(GetParam())) {
        GTEST_SKIP() << "the rates were read before this case; it needs a process of its own";
    }
    const double hz = GetParam().expected_hz;
    const Clock::time_point started = Clock::now();
    Start();
    EventQueue vblanks;
    vblanks.Add(VblankEventIdent);
    port->AddEventQueue(VblankEventIdent, vblanks.handle);
    u64 last = 0;
    bool first = true;
    while (Clock::now() - started < std::chrono::seconds{1}) {
        const Libraries::Kernel::OrbisKernelEvent event = vblanks.Wait();
        ASSERT_EQ(event.ident, VblankEventIdent);
        const u64 count = event.data >> 16;
        EXPECT_TRUE(first || count > last) << count << " after " << last;
        first = false;
        last = count;
    }
    const u64 count = port->GetVblankStatus().count;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_GE(static_cast<double>(count), 0.5 * hz * seconds) << "over " << seconds << " s";
    EXPECT_LE(static_cast<double>(count), hz * seconds + 2) << "over " << seconds << " s";
    // An event carries the count before its vblank, which counts itself just after sending it:
    // once it has, the status is past the last event's count (a loaded machine may read the
    // status in between).
    u64 after = port->GetVblankStatus().count;
    for (int i = 0; i < 5000 && after <= last; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
        after = port->GetVblankStatus().count;
    }
    EXPECT_LT(last, after) << "an event carries the count before its vblank";
}

INSTANTIATE_TEST_SUITE_P(Rates, VblankRate,
                         testing::Values(Rates{nullptr, nullptr, 60, 0}, Rates{"0", "0", 480, 0}),
                         [](const auto& info) { return info.param.vblank_hz ? "Forced480" : "Default60"; });

class FrameLimit : public VideoOutFixture {};

TEST_F(FrameLimit, FlipsArePacedByTheLimitBetweenVblanks) {
    // 4 vblanks and 100 flips a second: flips come in between vblanks, 10 ms apart at least
    // (less a sixteenth after a late one).
    if (!SetRates({"4", "100", 4, 100})) {
        GTEST_SKIP() << "the rates were read before this case; it needs a process of its own";
    }
    setenv("KQ_PRESENT_THREAD", "0", 1); // the present step on the present thread, at the flip
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, u64>> flips;
    const auto stop = StopAtScopeEnd();
    Start([&](const Call& call) {
        if (call.kind == Call::Kind::Present && call.game_frame) {
            const u64 vblank = port->GetVblankStatus().count;
            std::scoped_lock lock{mutex};
            flips.emplace_back(Clock::now(), vblank);
        }
    });
    OpenWithBuffers(4);
    constexpr u32 Flips = 12;
    for (u32 i = 0; i < Flips; ++i) {
        ASSERT_TRUE(driver->SubmitFlip(port, static_cast<s32>(i % 4), i, true));
    }
    ASSERT_TRUE(WaitForFlips(Flips));
    std::scoped_lock lock{mutex};
    ASSERT_EQ(flips.size(), Flips);
    std::set<u64> vblanks;
    for (const auto& flip : flips) {
        vblanks.insert(flip.second);
    }
    EXPECT_LT(vblanks.size(), Flips) << "no vblank saw more than one flip";
    // One interval of slack: the first flip's own time is taken after its pace time.
    const auto span = flips.back().first - flips.front().first;
    EXPECT_GE(span, (Flips - 2) * (std::chrono::milliseconds{10} - std::chrono::microseconds{625}));
}

} // namespace
} // namespace VideoOutTest
