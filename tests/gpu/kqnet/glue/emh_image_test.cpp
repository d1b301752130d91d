// The session back end's game image hooks on a sparse stand-in of the supported build: guest
// pages mapped only where the hooks look, the routine's prologue planted, one page left out.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/libraries/np/np_types.h"
#include "emh/emh_internal.h"
#include "memory_fixture.h"

namespace emh_image_test {

using EmhImage = GuestMemory;

constexpr uint64_t kImage = kFixedBase;
// The network-manager object sits so that its position (at 0xAAC) starts 4 bytes before a page
// end: the position's last 8 bytes are on the page after.
constexpr uint64_t kManagerPage = kFixedBase + 0x8000000;
constexpr uint64_t kManager = kManagerPage + kPage - 0xAB0;

uint64_t PageOf(uint64_t address) {
    return address & ~(kPage - 1);
}

class ImageHooks : public EmhImage {
protected:
    void SetUp() override {
        EmhImage::SetUp();
        const KqEmh::Detail::ImageLayout& build = KqEmh::Detail::SupportedBuild();
        MapFlexible(PageOf(kImage + build.step_routine), 2 * kPage);
        MapFlexible(PageOf(kImage + build.signaling_gate), kPage);
        MapFlexible(PageOf(kImage + build.net_manager), kPage);
        MapFlexible(kManagerPage, 2 * kPage);
        std::memcpy(reinterpret_cast<void*>(kImage + build.step_routine), build.prologue, sizeof(build.prologue));
        const uint64_t manager = kManager;
        std::memcpy(reinterpret_cast<void*>(kImage + build.net_manager), &manager, sizeof(manager));
        const uint32_t area = 0xC0FFEE01;
        const uint32_t level = 7;
        const float position[3] = {1.5f, -2.25f, 1e6f};
        std::memcpy(reinterpret_cast<void*>(kManager + 0xA7C), &area, 4);
        std::memcpy(reinterpret_cast<void*>(kManager + 0xAA8), &level, 4);
        std::memcpy(reinterpret_cast<void*>(kManager + 0xAAC), position, 12);
    }
    void TearDown() override {
        KqEmh::SetImage(nullptr, 0);
        EmhImage::TearDown();
    }
    static nlohmann::json Extra() {
        nlohmann::json extra = {{"Room", 1}};
        KqEmh::HostExtra(extra);
        return extra;
    }
};

TEST_F(ImageHooks, OnlyTheSupportedBuildOfAtLeastTheFullSizeIsKept) {
    const auto* image = reinterpret_cast<const void*>(kImage);
    EXPECT_FALSE(KqEmh::SetImage(image, KqEmh::Detail::kMinImageSize - 1));
    EXPECT_EQ(Extra(), nlohmann::json({{"Room", 1}}));
    EXPECT_FALSE(KqEmh::SetImage(nullptr, KqEmh::Detail::kMinImageSize));

    // One byte off in either half of the prologue (the first, the shared middle one, the last).
    const KqEmh::Detail::ImageLayout& build = KqEmh::Detail::SupportedBuild();
    auto* routine = reinterpret_cast<uint8_t*>(kImage + build.step_routine);
    for (const int at : {0, 7, 14}) {
        routine[at] ^= 0x40;
        EXPECT_FALSE(KqEmh::SetImage(image, KqEmh::Detail::kMinImageSize)) << at;
        routine[at] ^= 0x40;
    }
    EXPECT_TRUE(KqEmh::SetImage(image, KqEmh::Detail::kMinImageSize));
    // A later image that is not the build forgets the one kept.
    routine[3] ^= 1;
    EXPECT_FALSE(KqEmh::SetImage(image, KqEmh::Detail::kMinImageSize));
    EXPECT_EQ(Extra(), nlohmann::json({{"Room", 1}}));
}

TEST_F(ImageHooks, HostWhereaboutsAreAddedOnlyWhenEveryReadSucceeds) {
    ASSERT_TRUE(KqEmh::SetImage(reinterpret_cast<const void*>(kImage), KqEmh::Detail::kMinImageSize));
    const nlohmann::json full = Extra();
    EXPECT_EQ(full, nlohmann::json::parse(
                        R"({"Room":1,"HostArea":3237998081,"HostLevel":7,"HostPos":[1.5,-2.25,1000000.0],"MemberTag":1})"));

    // The position's second page gone: nothing is added, the object is left as it was.
    ASSERT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(kManagerPage + kPage), kPage), 0);
    EXPECT_EQ(Extra(), nlohmann::json({{"Room", 1}}));

    // A null or low network-manager pointer adds nothing either.
    const KqEmh::Detail::ImageLayout& build = KqEmh::Detail::SupportedBuild();
    for (const uint64_t pointer : {uint64_t{0}, uint64_t{0x10000}}) {
        std::memcpy(reinterpret_cast<void*>(kImage + build.net_manager), &pointer, sizeof(pointer));
        EXPECT_EQ(Extra(), nlohmann::json({{"Room", 1}})) << pointer;
    }
}

TEST_F(ImageHooks, TheSignalingGateIsOpenedOnceAndOnlyForTheBuild) {
    auto* gate = reinterpret_cast<uint8_t*>(kImage + KqEmh::Detail::SupportedBuild().signaling_gate);
    KqEmh::SetImage(nullptr, 0);
    KqEmh::SetSignalingGate();
    EXPECT_EQ(*gate, 0);

    ASSERT_TRUE(KqEmh::SetImage(reinterpret_cast<const void*>(kImage), KqEmh::Detail::kMinImageSize));
    ::testing::internal::CaptureStdout();
    KqEmh::SetSignalingGate();
    KqEmh::SetSignalingGate();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "EMH: np: signaling gate set\n");
    EXPECT_EQ(*gate, 1);
    // The game closing it again lets the next context start open it again.
    *gate = 0;
    ::testing::internal::CaptureStdout();
    KqEmh::SetSignalingGate();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "EMH: np: signaling gate set\n");
    EXPECT_EQ(*gate, 1);
}

TEST(EmhNpId, OnlineIdsGoInAndComeOutAsAtMost16Characters) {
    const struct {
        const char* online;
        std::string written;
    } cases[] = {
        {"Ashen", "Ashen"},
        {"TwentyCharactersLong", "TwentyCharacters"},
        {"", "Player"},
        {nullptr, "Player"},
    };
    for (const auto& c : cases) {
        Libraries::Np::OrbisNpId id;
        std::memset(&id, 0xAB, sizeof(id));
        KqEmh::FillNpId(&id, c.online);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
        EXPECT_EQ(std::string(id.handle.data, c.written.size()), c.written);
        for (std::size_t i = c.written.size(); i < sizeof(id); ++i) {
            ASSERT_EQ(bytes[i], 0) << (c.online ? c.online : "(null)") << " byte " << i;
        }
        EXPECT_EQ(KqEmh::NpIdText(&id), c.written);
    }
    KqEmh::FillNpId(nullptr, "Ashen");

    Libraries::Np::OrbisNpId full;
    std::memset(&full, 0, sizeof(full));
    std::memcpy(full.handle.data, "SixteenCharsLong", 16);
    full.handle.term = 'X';
    EXPECT_EQ(KqEmh::NpIdText(&full), "SixteenCharsLong");
    EXPECT_EQ(KqEmh::NpIdText(nullptr), "");
}

} // namespace emh_image_test
