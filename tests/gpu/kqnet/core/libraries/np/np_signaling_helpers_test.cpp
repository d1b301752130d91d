// The signaling helpers: the pool's rounding and single mapping, the application type, the
// runtime hooks reaching the dispatch thread, and the echo probe over the P2P service's transport.
#include <cstdlib>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/net/p2p_service.h"
#include "core/libraries/np/np_signaling/np_signaling_helpers.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "runtime_gpu_services.h"
#include "memory_fixture.h"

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

// A rejected peer NpId: the windows stay on the focus's page and in mapped memory, read a page the
// GPU side read-protects once its service gave it back, and show at most 64 bytes each, at debug
// level only.
class ActivationDiagnostics : public GuestMemory {
protected:
    ServedGpuFaults gpu;

    // One flexible page with a gap after it, filled with letters and read-protected by the GPU side.
    uint8_t* MapLetters() {
        const uint64_t base = MapFlexible(kFixedBase, kPage);
        auto* bytes = reinterpret_cast<uint8_t*>(base);
        for (uint64_t i = 0; i < kPage; ++i) {
            bytes[i] = static_cast<uint8_t>('a' + i % 26);
        }
        EXPECT_EQ(runtime_memory_gpu_protect(base, kPage, false, false), 1);
        return bytes;
    }
    void Unprotect(uint8_t* bytes) {
        EXPECT_EQ(runtime_memory_gpu_protect(reinterpret_cast<uint64_t>(bytes), kPage, true, true), 1);
    }
};

TEST_F(ActivationDiagnostics, WindowsStayOnTheFocusPageAndShowAtMost64BytesAtDebugLevel) {
    uint8_t* bytes = MapLetters();
    const uint8_t* peer = bytes + kPage - 16; // the next page is not mapped
    const uint8_t* frame = bytes + 0x800;
    testing::internal::CaptureStderr();
    Helpers::LogInvalidActivationContext(1234, peer, peer + 40, nullptr, frame);
    Helpers::LogMemoryWindow("peer", bytes + kPage + 100, 36, 256, 512);
    const std::string log = testing::internal::GetCapturedStderr();
    Unprotect(bytes);

    using testing::HasSubstr;
    const auto at = [](const void* p) { return reinterpret_cast<uint64_t>(p); };
    EXPECT_THAT(log, HasSubstr(fmt::format("Invalid activation context: t=1234 caller=0x0 frame={:#x} peerNpId={:#x} "
                                           "outConnId={:#x} peer_to_out_delta=40",
                                           at(frame), at(peer), at(peer + 40))));
    // The peer window: 256 bytes before, cut at the page end 16 bytes after the focus.
    EXPECT_THAT(log, HasSubstr(fmt::format("Invalid activation dump peer: start={:#x} size=0x110 focus={:#x} "
                                           "focus_offset=0x100 focus_size=0x24",
                                           at(peer) - 256, at(peer))));
    EXPECT_THAT(log, HasSubstr(fmt::format("Invalid activation dump peer {:#x} +0x100: 6f 70 71 72 73 74 75 76 77 78 "
                                           "79 7a 61 62 63 64 |opqrstuvwxyzabcd|\n",
                                           at(peer))));
    // The stack window is 528 bytes long; two rows of 32 from the focus are shown.
    EXPECT_THAT(log, HasSubstr(fmt::format("Invalid activation dump stack: start={:#x} size=0x210", at(frame) - 256)));
    EXPECT_THAT(log, HasSubstr(fmt::format("Invalid activation dump stack {:#x} +0x100: ", at(frame))));
    EXPECT_THAT(log, HasSubstr(fmt::format("Invalid activation dump stack {:#x} +0x120: ", at(frame) + 32)));
    EXPECT_THAT(log, testing::Not(HasSubstr(fmt::format("Invalid activation dump stack {:#x}", at(frame) + 64))));
    EXPECT_THAT(log, HasSubstr("Invalid activation dump caller_code: unavailable (null focus)"));
    EXPECT_THAT(log, HasSubstr(fmt::format("Invalid activation dump peer: unavailable start={:#x} size=0x288 focus={:#x}",
                                           at(bytes) + kPage, at(bytes) + kPage + 100)))
        << "a focus in unmapped memory is never read";
}

TEST_F(ActivationDiagnostics, AtInfoLevelOnlyTheAddressesAreLogged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("KQ_GPU_LOG", "info", 1);
    EXPECT_EXIT(
        {
            uint8_t* bytes = MapLetters();
            testing::internal::CaptureStderr();
            Helpers::LogInvalidActivationContext(1, bytes + 64, bytes + 100, nullptr, bytes + 0x800);
            const std::string log = testing::internal::GetCapturedStderr();
            Unprotect(bytes);
            const bool windows = log.find("Invalid activation dump peer: start=") != std::string::npos &&
                                 log.find("Invalid activation dump stack: start=") != std::string::npos;
            const bool rows = log.find(" +0x") != std::string::npos;
            std::exit(windows && !rows ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    setenv("KQ_GPU_LOG", "debug", 1);
}

} // namespace np_signaling_helpers
