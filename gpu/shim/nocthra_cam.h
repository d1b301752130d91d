// Direct mouse camera for Nocthra: the game's camera-update code is found by a byte signature and
// patched to call `kqcam_stub` once per update, which adds the mouse motion gathered since the
// last update to the camera's yaw and pitch.
//
// Threads: the window thread installs and removes the patch (`SetEnabled`); the raw-mouse thread
// feeds motion (`OnMouseMotion`); the game's camera thread runs `Apply` through the stub. Motion
// and flags are atomics only, so the game's thread never takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "common/types.h"

extern "C" {
/// Entered by a jump from the patched game code with the game's registers live; preserves every
/// register and the flags, calls `kqcam_apply` with r13, runs the two replaced loads and jumps to
/// `kqcam_return`.
void kqcam_stub();
/// The trampoline's C entry: `NocthraCam::Instance().Apply(camera)`.
void kqcam_apply(void* camera);
/// Where the stub resumes the game's code: the patched site + 18.
extern uptr kqcam_return;
/// Bytes the stub reserves for XSAVE (the enabled state components, a multiple of 64).
extern u64 kqcam_xsave_size;
}

namespace Core {

class NocthraCam {
public:
    static constexpr u32 CAM_MAIN_LEN = 18;
    static constexpr u32 CAM_NOP_LEN = 9;
    static constexpr float kCountsPerRadian = 900.0f;
    /// The two loads the patch replaces: xmm0 = camera[0x140], xmm1 = camera[0x150].
    static constexpr std::array<u8, CAM_MAIN_LEN> kSignature = {
        0xC4, 0xC1, 0x7A, 0x10, 0x85, 0x40, 0x01, 0x00, 0x00,
        0xC4, 0xC1, 0x7A, 0x10, 0x8D, 0x50, 0x01, 0x00, 0x00};
    /// The game's code segment is a region of this size (bytes, inclusive).
    static constexpr u64 kRegionMin = 0x5000000;
    static constexpr u64 kRegionMax = 0x5200000;

    using ClockMs = s64 (*)();

    /// The instance the stub drives; its destructor restores the code at exit.
    static NocthraCam& Instance();

    /// `clock_ms` gives steady-clock milliseconds (replaceable so pacing can be checked exactly).
    explicit NocthraCam(ClockMs clock_ms = nullptr);
    ~NocthraCam();
    NocthraCam(const NocthraCam&) = delete;
    NocthraCam& operator=(const NocthraCam&) = delete;

    /// Stores the player's choice; a sensitivity outside (0, 20] becomes 1. The window installs
    /// or removes the patch at its next poll.
    void Configure(bool direct, float sensitivity, float scale_x, float scale_y, bool sync);

    /// Installs (true) or removes (false) the patch; returns whether the patch is in place. A
    /// request for the current state returns at once. Every failure leaves the game's code as it
    /// was and logs why.
    bool SetEnabled(bool on);
    void Shutdown();

    /// Finds the signature in a readable region of the game's code-segment size. Runs the search
    /// once; after a failure later calls return false at once.
    bool InitializeAddresses();

    /// Raw-mouse thread: adds motion (counts) to the pending turn, or replaces it when the camera
    /// has not updated for more than 100 ms (the game is paused or loading).
    void OnMouseMotion(float xrel, float yrel);

    /// One camera update: takes the pending motion and turns the camera unless it is locked on.
    void Apply(u8* camera);
    void Turn(u8* camera, float xrel, float yrel);
    void TurnDrawnPosition(u8* camera, float turn_pitch, float turn_yaw);

    bool IsEnabled() const {
        return m_enabled.load();
    }
    bool IsConfigured() const {
        return m_configured.load();
    }
    bool IsLockedOn() const {
        return m_lockedOn.load();
    }
    float Sensitivity() const {
        return m_scale.load();
    }
    uptr CamMainAddress() const {
        return m_addrCamMain;
    }
    uptr MonocularBase() const {
        return m_monocularBase;
    }

private:
    bool Install();
    void Remove();
    bool TurnMonocular(float delta_pitch, float delta_yaw);

    ClockMs m_clock;
    std::atomic<bool> m_enabled{false};
    std::atomic<bool> m_configured{false};
    std::atomic<float> m_scale{1.0f};
    std::atomic<float> m_scale_x{1.0f};
    std::atomic<float> m_scale_y{1.0f};
    std::atomic<bool> m_sync{false};
    std::atomic<bool> m_lockedOn{false};
    std::atomic<float> m_pendingX{0.0f};
    std::atomic<float> m_pendingY{0.0f};
    std::atomic<s64> m_lastApplyMs{0};
    bool m_addressesResolved = false;
    bool m_addressSearchFailed = false;
    uptr m_addrCamMain = 0;
    std::array<uptr, 4> m_addrCamNop{};
    uptr m_monocularBase = 0;
    std::intptr_t m_cameraOffset = 0;
    std::array<u8, CAM_MAIN_LEN> m_camMainOrig{};
    std::array<std::array<u8, CAM_NOP_LEN>, 4> m_camNopOrig{};
    std::atomic<void (*)()> m_trampoline{nullptr};
};

} // namespace Core
