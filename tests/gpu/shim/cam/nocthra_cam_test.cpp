#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <sys/mman.h>

#include "gpu/shim/cam/cam_fixture.h"
#include "shim/nocthra_cam.h"

using Core::NocthraCam;
using namespace CamFixture;

namespace nocthra_cam_test {

// Camera record offsets the hook reads and writes.
constexpr std::size_t kHold = 0x130, kPitch = 0x140, kYaw = 0x144, kPitchCopy = 0x150, kLockOn = 0x154,
                      kHigh = 0x1EC, kLow = 0x1F0, kPitchDrawn = 0x26C, kYawDrawn = 0x270, kPivot = 0xD0,
                      kDrawn = 0x100;

struct Camera {
    alignas(16) std::array<u8, 0x300> bytes{};
    float Get(std::size_t offset) const {
        float v;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
    void Set(std::size_t offset, float v) {
        std::memcpy(bytes.data() + offset, &v, 4);
    }
    u8* data() {
        return bytes.data();
    }
};

std::vector<u8> BytesAt(uptr address, std::size_t n) {
    const auto* p = reinterpret_cast<const u8*>(address);
    return {p, p + n};
}

std::vector<u8> Repeat(u8 value, std::size_t n) {
    return std::vector<u8>(n, value);
}

constexpr std::array<std::intptr_t, 4> kNopSites = {-1986, -1318, 3900, -1594};

s64 g_now_ms = 1'000'000;
s64 FakeClock() {
    return g_now_ms;
}

TEST(NocthraCam, PatchesTheSignatureAndRestoresEveryByte) {
    SyntheticCode code;
    const uptr site = code.Site();
    const auto original = BytesAt(site - 2048, 8192);

    NocthraCam cam;
    ASSERT_TRUE(cam.SetEnabled(true));
    EXPECT_TRUE(cam.IsEnabled());
    EXPECT_EQ(cam.CamMainAddress(), site);
    EXPECT_EQ(cam.MonocularBase(), site + 68164134);
    EXPECT_EQ(kqcam_return, site + 18);

    // jmp [rip + 0], the stub's address, four nops.
    std::vector<u8> jump(18, 0x90);
    jump[0] = 0xFF;
    jump[1] = 0x25;
    std::fill(jump.begin() + 2, jump.begin() + 6, 0);
    const auto stub = reinterpret_cast<uptr>(&kqcam_stub);
    std::memcpy(jump.data() + 6, &stub, sizeof(stub));
    EXPECT_EQ(BytesAt(site, 18), jump);
    for (const auto offset : kNopSites) {
        EXPECT_EQ(BytesAt(site + offset, 9), Repeat(0x90, 9)) << offset;
    }
    EXPECT_TRUE(cam.SetEnabled(true)); // already on

    EXPECT_FALSE(cam.SetEnabled(false));
    EXPECT_FALSE(cam.IsEnabled());
    EXPECT_EQ(BytesAt(site - 2048, 8192), original);
    // The code pages are read-execute again: a write faults.
    EXPECT_EXIT(*reinterpret_cast<volatile u8*>(site) = 0, ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(NocthraCam, SearchesOnlyRegionsOfTheCodeSegmentSize) {
    struct Case {
        std::size_t size;
        bool found;
    };
    const Case cases[] = {
        {NocthraCam::kRegionMin - 0x1000, false},
        {NocthraCam::kRegionMin, true},
        {NocthraCam::kRegionMax, true},
        {NocthraCam::kRegionMax + 0x1000, false},
    };
    for (const auto& c : cases) {
        SyntheticCode code(c.size);
        NocthraCam cam;
        EXPECT_EQ(cam.InitializeAddresses(), c.found) << std::hex << c.size;
        EXPECT_EQ(cam.SetEnabled(true), c.found) << std::hex << c.size;
        // A failed search is not repeated.
        EXPECT_EQ(cam.InitializeAddresses(), c.found);
    }
}

TEST(NocthraCam, RefusesChangedOrUnreadableCodeAndLeavesItUntouched) {
    SyntheticCode code;
    const uptr site = code.Site();
    {
        NocthraCam cam;
        ASSERT_TRUE(cam.InitializeAddresses());
        // The game changed its code after the search.
        ASSERT_EQ(mprotect(code.Base(), code.Size(), PROT_READ | PROT_WRITE), 0);
        reinterpret_cast<u8*>(site)[17] ^= 0xFF;
        ASSERT_EQ(mprotect(code.Base(), code.Size(), PROT_READ | PROT_EXEC), 0);
        const auto before = BytesAt(site - 2048, 8192);
        EXPECT_FALSE(cam.SetEnabled(true));
        EXPECT_EQ(BytesAt(site - 2048, 8192), before);
        ASSERT_EQ(mprotect(code.Base(), code.Size(), PROT_READ | PROT_WRITE), 0);
        reinterpret_cast<u8*>(site)[17] ^= 0xFF;
        ASSERT_EQ(mprotect(code.Base(), code.Size(), PROT_READ | PROT_EXEC), 0);
    }
    {
        NocthraCam cam;
        ASSERT_TRUE(cam.InitializeAddresses());
        // One of the blanked sites lies on a page that cannot be read.
        const uptr page = (site - 1986) & ~uptr{4095};
        ASSERT_LT(page + 4096, site);
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), 4096, PROT_NONE), 0);
        const auto before = BytesAt(site, 18);
        EXPECT_FALSE(cam.SetEnabled(true));
        EXPECT_EQ(BytesAt(site, 18), before);
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_EXEC), 0);
    }
}

void ExpectPreserved(const RegisterFile& in, const RegisterFile& out, const Camera& cam) {
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(out.gpr[i], in.gpr[i]) << kGprNames[i];
    }
    EXPECT_EQ(out.gpr[kFlags] & kPoisonFlags, kPoisonFlags) << "rflags " << std::hex << out.gpr[kFlags];
    EXPECT_EQ(out.rsp_after, out.rsp_before);
    // The site loads one float each into xmm0 and xmm1 and clears the rest of those registers.
    std::array<u8, 32> ymm0{}, ymm1{};
    const float pitch = cam.Get(kPitch), pitch_copy = cam.Get(kPitchCopy);
    std::memcpy(ymm0.data(), &pitch, 4);
    std::memcpy(ymm1.data(), &pitch_copy, 4);
    EXPECT_EQ(out.ymm[0], ymm0);
    EXPECT_EQ(out.ymm[1], ymm1);
    for (int v = 2; v < 16; ++v) {
        EXPECT_EQ(out.ymm[v], in.ymm[v]) << "ymm" << v;
    }
}

TEST(NocthraCam, StubKeepsEveryRegisterOfTheInterruptedCode) {
    SyntheticCode code;
    Camera camera;
    camera.Set(kPitch, 0.25f);
    camera.Set(kPitchCopy, 0.25f);
    camera.Set(kYaw, 1.0f);
    camera.Set(kLow, -1.0f);
    camera.Set(kHigh, 1.0f);
    camera.Set(kPivot + 8, 0.0f);
    camera.Set(kDrawn + 8, -4.0f); // a drawn position 4 units from the pivot, so the sync path runs

    // The unpatched code: the reference for what the game sees.
    const RegisterFile in = PoisonedRegisters(camera.data());
    RegisterFile reference;
    code.Run(in, reference);
    ExpectPreserved(in, reference, camera);

    auto& cam = NocthraCam::Instance();
    cam.Configure(true, 1.0f, 1.0f, 1.0f, true);
    ASSERT_TRUE(cam.SetEnabled(true));

    // No motion: the camera keeps its angles and the hold value is written.
    RegisterFile out;
    code.Run(in, out);
    ExpectPreserved(in, out, camera);
    EXPECT_FLOAT_EQ(camera.Get(kHold), 0.7f);
    EXPECT_FLOAT_EQ(camera.Get(kYaw), 1.0f);

    // Motion turns the camera inside the stub (including the trigonometry of the drawn position),
    // and the game's loads see the new pitch.
    cam.OnMouseMotion(90.0f, 45.0f);
    code.Run(in, out);
    EXPECT_NEAR(camera.Get(kYaw), 1.1f, 1e-6);
    EXPECT_NEAR(camera.Get(kPitch), 0.3f, 1e-6);
    EXPECT_NE(camera.Get(kDrawn), 0.0f);
    ExpectPreserved(in, out, camera);

    // A null camera pointer skips the update and the loads, and still disturbs nothing.
    RegisterFile null_in = PoisonedRegisters(nullptr);
    code.Run(null_in, out);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(out.gpr[i], null_in.gpr[i]) << kGprNames[i];
    }
    EXPECT_EQ(out.gpr[kFlags] & kPoisonFlags, kPoisonFlags);
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(out.ymm[v], null_in.ymm[v]) << "ymm" << v;
    }

    EXPECT_FALSE(cam.SetEnabled(false));
    code.Run(in, out);
    ExpectPreserved(in, out, camera);
}

TEST(NocthraCam, SensitivityOutsideItsRangeIsOne) {
    NocthraCam cam;
    const std::pair<float, float> cases[] = {{0.0f, 1.0f}, {25.0f, 1.0f}, {20.0f, 20.0f}, {0.5f, 0.5f},
                                             {-2.0f, 1.0f}, {NAN, 1.0f}};
    for (const auto& [given, kept] : cases) {
        cam.Configure(true, given, 1.0f, 1.0f, false);
        EXPECT_EQ(cam.Sensitivity(), kept) << given;
    }
}

TEST(NocthraCam, TurnsWithinLimitsAndWrapsYaw) {
    NocthraCam cam;
    cam.Configure(true, 1.0f, 1.0f, -1.0f, false);
    struct Case {
        float pitch, yaw, lo, hi, x, y;
        float want_pitch, want_yaw;
    };
    const Case cases[] = {
        {0.0f, 3.1f, -1.0f, 1.0f, 180.0f, 0.0f, 0.0f, 3.3f - 2.0f * std::numbers::pi_v<float>},
        {0.0f, -3.1f, -1.0f, 1.0f, -180.0f, 0.0f, 0.0f, -3.3f + 2.0f * std::numbers::pi_v<float>},
        {0.9f, 0.0f, -1.0f, 1.0f, 0.0f, -900.0f, 1.0f, 0.0f},   // y inverted: up by one radian, held at hi
        {1.7f, 0.0f, 1.0f, 0.5f, 0.0f, -900.0f, 1.71f, 0.0f},   // reversed limits: the defaults
        {0.0f, 0.0f, -5.0f, 1.0f, 0.0f, 9000.0f, -1.94f, 0.0f}, // limit out of range: the defaults
    };
    for (const auto& c : cases) {
        Camera camera;
        camera.Set(kPitch, c.pitch);
        camera.Set(kYaw, c.yaw);
        camera.Set(kLow, c.lo);
        camera.Set(kHigh, c.hi);
        cam.Turn(camera.data(), c.x, c.y);
        EXPECT_NEAR(camera.Get(kPitch), c.want_pitch, 1e-5) << c.pitch << " " << c.y;
        EXPECT_EQ(camera.Get(kPitchCopy), camera.Get(kPitch));
        EXPECT_EQ(camera.Get(kPitchDrawn), camera.Get(kPitch));
        EXPECT_NEAR(camera.Get(kYaw), c.want_yaw, 1e-5) << c.yaw << " " << c.x;
        EXPECT_EQ(camera.Get(kYawDrawn), camera.Get(kYaw));
    }
}

TEST(NocthraCam, DrawnPositionOrbitsThePivotAtItsDistance) {
    NocthraCam cam;
    Camera camera;
    camera.Set(kPivot, 1.0f);
    camera.Set(kPivot + 4, 2.0f);
    camera.Set(kPivot + 8, 3.0f);
    camera.Set(kDrawn, 1.0f);
    camera.Set(kDrawn + 4, 2.0f);
    camera.Set(kDrawn + 8, -2.0f); // 5 units behind the pivot
    cam.TurnDrawnPosition(camera.data(), 0.0f, std::numbers::pi_v<float> / 2);
    EXPECT_NEAR(camera.Get(kDrawn), 1.0f - 5.0f, 1e-5);
    EXPECT_NEAR(camera.Get(kDrawn + 4), 2.0f, 1e-5);
    EXPECT_NEAR(camera.Get(kDrawn + 8), 3.0f, 1e-5);

    // Too close to the pivot to have a direction: left alone.
    camera.Set(kDrawn, 1.0f);
    camera.Set(kDrawn + 8, 3.0005f);
    cam.TurnDrawnPosition(camera.data(), 0.5f, 0.5f);
    EXPECT_EQ(camera.Get(kDrawn + 8), 3.0005f);
}

TEST(NocthraCam, PendingMotionAddsUpUnlessTheCameraStalledAndIsDroppedWhileLockedOn) {
    SyntheticCode code;
    NocthraCam cam(FakeClock);
    cam.Configure(true, 1.0f, 1.0f, 1.0f, false);
    cam.OnMouseMotion(9.0f, 0.0f); // not installed yet: ignored
    ASSERT_TRUE(cam.SetEnabled(true));

    Camera camera;
    camera.Set(kLow, -1.0f);
    camera.Set(kHigh, 1.0f);
    cam.Apply(camera.data()); // an update at "now"
    cam.OnMouseMotion(9.0f, 0.0f);
    cam.OnMouseMotion(18.0f, 0.0f);
    cam.Apply(camera.data());
    EXPECT_NEAR(camera.Get(kYaw), 0.03f, 1e-6);

    // 150 ms without an update: the newest motion replaces what was pending.
    cam.OnMouseMotion(90.0f, 0.0f);
    g_now_ms += 150;
    cam.OnMouseMotion(9.0f, 0.0f);
    cam.Apply(camera.data());
    EXPECT_NEAR(camera.Get(kYaw), 0.04f, 1e-6);

    // Locked on: the game aims; the motion taken is dropped, not kept for later.
    camera.Set(kLockOn, 1.0f);
    cam.OnMouseMotion(90.0f, 90.0f);
    cam.Apply(camera.data());
    EXPECT_TRUE(cam.IsLockedOn());
    EXPECT_NEAR(camera.Get(kYaw), 0.04f, 1e-6);
    camera.Set(kLockOn, 0.0f);
    cam.Apply(camera.data());
    EXPECT_FALSE(cam.IsLockedOn());
    EXPECT_NEAR(camera.Get(kYaw), 0.04f, 1e-6);
}

TEST(NocthraCam, ScopeViewTurnsInsteadOfTheCameraThroughAGuardedChain) {
    SyntheticCode code;
    NocthraCam cam;
    cam.Configure(true, 1.0f, 1.0f, 1.0f, false);
    ASSERT_TRUE(cam.SetEnabled(true));
    const uptr base = cam.MonocularBase();
    const uptr base_page = base & ~uptr{4095};
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(base_page), 8192, PROT_READ | PROT_WRITE), 0);

    alignas(8) std::array<u8, 256> link1{};
    alignas(8) std::array<u8, 256> link2{};
    // The scope's angles on a page of their own, so it can be made read-only.
    auto* scope = static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(scope, MAP_FAILED);
    const auto put_ptr = [](void* at, const void* value) { std::memcpy(at, &value, 8); };
    put_ptr(reinterpret_cast<void*>(base), link1.data());
    put_ptr(link1.data() + 104, link2.data());
    const u32 active = 1;
    std::memcpy(link2.data() + 132, &active, 4);
    put_ptr(link2.data() + 104, scope);

    Camera camera;
    camera.Set(kLow, -1.0f);
    camera.Set(kHigh, 1.0f);
    float angle;
    cam.Turn(camera.data(), 1800.0f, 900.0f); // two radians of yaw, one of pitch; half in the scope
    std::memcpy(&angle, scope + 328, 4);
    EXPECT_NEAR(angle, 0.5f, 1e-6);
    std::memcpy(&angle, scope + 332, 4);
    EXPECT_NEAR(angle, 1.0f, 1e-6);
    EXPECT_EQ(camera.Get(kYaw), 0.0f);

    // A read-only scope is not written (and does not fault); the camera stays as well.
    ASSERT_EQ(mprotect(scope, 4096, PROT_READ), 0);
    cam.Turn(camera.data(), 1800.0f, 900.0f);
    std::memcpy(&angle, scope + 332, 4);
    EXPECT_NEAR(angle, 1.0f, 1e-6);
    EXPECT_EQ(camera.Get(kYaw), 0.0f);

    // Scope inactive, or a link that leads nowhere: the normal camera turns.
    const u32 inactive = 0;
    std::memcpy(link2.data() + 132, &inactive, 4);
    cam.Turn(camera.data(), 900.0f, 0.0f);
    EXPECT_NEAR(camera.Get(kYaw), 1.0f, 1e-6);
    std::memcpy(link2.data() + 132, &active, 4);
    put_ptr(link1.data() + 104, reinterpret_cast<void*>(0x10));
    cam.Turn(camera.data(), 900.0f, 0.0f);
    EXPECT_NEAR(camera.Get(kYaw), 2.0f, 1e-6);

    munmap(scope, 4096);
    EXPECT_FALSE(cam.SetEnabled(false));
}

} // namespace nocthra_cam_test
