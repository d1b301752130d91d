// The signaling helpers: the pool's rounding and single mapping, the application type, the
// runtime hooks reaching the dispatch thread, and the echo probe over the P2P service's transport.
#include <gtest/gtest.h>

#include "core/libraries/net/p2p_service.h"
#include "core/libraries/np/np_signaling/np_signaling_helpers.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"

namespace np_signaling_helpers {

using namespace Libraries::Np::NpSignaling;

TEST(SignalingHelpers, ThePoolIsRoundedUpToSixteenKibAndMappedOnce) {
    const struct {
        s64 size;
        u64 length;
    } cases[] = {{1, 0x4000}, {0x4000, 0x4000}, {0x4001, 0x8000}, {0x20000, 0x20000}};
    for (const auto& c : cases) {
        EXPECT_EQ(Helpers::SignalingPoolLength(c.size), c.length) << c.size;
        ASSERT_EQ(Helpers::InitSignalingHeap(c.size), 0);
        EXPECT_EQ(Helpers::SignalingHeapSize(), c.length);
        EXPECT_EQ(Helpers::InitSignalingHeap(c.size), Helpers::kErrorPoolInvalid) << "already mapped";
        Helpers::ShutdownSignalingHeap();
        EXPECT_EQ(Helpers::SignalingHeapSize(), 0u);
    }
    EXPECT_EQ(Helpers::InitSignalingHeap(0), Helpers::kErrorPoolInvalid);
    Helpers::ShutdownSignalingHeap();
}

TEST(SignalingHelpers, TheApplicationTypeIsNeverRestricted) {
    u32 flag = 7;
    EXPECT_EQ(Helpers::CheckInitializeAppType(&flag), 0);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(Helpers::CheckInitializeAppType(nullptr), 0);
    EXPECT_EQ(Helpers::CheckAppType(), 0);
}

int g_starts = 0;
int g_stops = 0;

TEST(SignalingHelpers, TheMainRuntimeNeedsItsHooksAndRunsThem) {
    EXPECT_EQ(Helpers::StartMainRuntime(700, 0, 0x4000), Helpers::kErrorRuntimeNotRegistered);
    Helpers::ShutdownRuntime();
    SetRuntimeHooks({[](s32 priority, u64, u64 stack) {
                         EXPECT_EQ(priority, 700);
                         EXPECT_EQ(stack, 0x4000u);
                         ++g_starts;
                     },
                     [] { ++g_stops; }});
    EXPECT_EQ(Helpers::StartMainRuntime(700, 0, 0x4000), 0);
    Helpers::ShutdownRuntime();
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(g_stops, 1);

    RegisterRuntimeHooks();
    EXPECT_EQ(Helpers::StartMainRuntime(700, 0, 0x4000), 0);
    EXPECT_NE(GetSignalingState().dispatch_thread, nullptr) << "the handler's dispatch thread runs";
    Helpers::ShutdownRuntime();
    EXPECT_EQ(GetSignalingState().dispatch_thread, nullptr);
}

TEST(SignalingHelpers, TheEchoProbeReadsTheDefaultKeyThroughAP2PSocket) {
    Libraries::Net::StopP2P();
    Libraries::Net::ConfigureP2P(0, 0);
    EXPECT_EQ(Helpers::StartEchoRuntime(700, 0), 0);
    EXPECT_TRUE(Libraries::Net::P2PTransportIsReady()) << "the socket started the transport";
    Libraries::Net::StopP2P();
    Libraries::Net::ConfigureP2P(3658, 0);
}

} // namespace np_signaling_helpers
