/*
 * Turns the game's camera directly from mouse motion by patching the game's running code. Install
 * finds the camera code by its signature, saves the original bytes, replaces the main site with a
 * jump to kqcam_stub and fills the neighbouring sites with no-ops; Remove writes the originals
 * back. In between, OnMouseMotion gathers motion, and Apply, reached through kqcam_apply with the
 * camera record, takes it and lets Turn change the angles. The two sides meet in atomically
 * updated pending motion, the time of the last Apply and the enabled flag.
 */
#include "shim/nocthra_cam.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include <cpuid.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "shim/common/log.h"

extern "C" {
__attribute__((visibility("hidden"))) uptr kqcam_return = 0;
// Size in bytes of an XSAVE area. 0 means unknown or unsupported, and Install refuses to patch
// while it stays 0.
__attribute__((visibility("hidden"))) u64 kqcam_xsave_size = 0;

// C linkage gives an unmangled name that assembly can call. `camera` is the live record, which
// Apply changes in place.
void kqcam_apply(void* camera) {
    Core::NocthraCam::Instance().Apply(static_cast<u8*>(camera));
}
}

namespace Core {

namespace {

constexpr uptr kPageSize = 4096;
// In radians. Turn falls back on this pair when the record's own limits are unusable;
// TurnMonocular uses it for each turn.
constexpr float kDefaultPitchLow = -1.94f;
constexpr float kDefaultPitchHigh = 1.71f;
// Where the signature's neighbours lie relative to it in the game's code and data.
constexpr std::array<std::intptr_t, 4> kNopSiteOffsets = {-1986, -1318, 3900, -1594};
constexpr std::intptr_t kMonocularBaseOffset = 68164134;
// The found address minus this one becomes m_cameraOffset: a hit at 0x80143DEAA gives 0x1000.
constexpr uptr kExpectedCamMain = 0x80143CEAA;
// Monocular (scope) view: pointer chain from the game's data to the scope's angles.
constexpr uptr kMonoLink = 104;
constexpr uptr kMonoActive = 132;
constexpr uptr kMonoPitch = 328;
constexpr uptr kMonoYaw = 332;
// Camera record offsets.
constexpr uptr kCamPitch = 0x140;
constexpr uptr kCamYaw = 0x144;
constexpr uptr kCamPitchCopy = 0x150;
// Read as a float; exactly 1.0 means locked on.
constexpr uptr kCamLockOn = 0x154;
constexpr uptr kCamPitchHigh = 0x1EC;
constexpr uptr kCamPitchLow = 0x1F0;
constexpr uptr kCamPitchDrawn = 0x26C;
constexpr uptr kCamYawDrawn = 0x270;
// Three consecutive floats x, y, z, as at kCamDrawn; TurnDrawnPosition swings the drawn position
// about this point.
constexpr uptr kCamPivot = 0xD0;
constexpr uptr kCamDrawn = 0x100;

s64 SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Region {
    uptr start;
    uptr end;
    int prot; // PROT_* bits
};

// The process's mappings, with neighbouring mappings of equal protection joined, as the host's
// memory query reports regions. Off the hot path only.
std::vector<Region> QueryRegions() {
    std::vector<Region> regions;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        // Callers take an empty list as nothing readable: the signature search fails and
        // CodeWriteWindow is not Ok.
        return regions;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[8] = {};
        // A line that starts "400000-401000 r-xp" gives the range 0x400000 to 0x401000 with
        // PROT_READ and PROT_EXEC.
        if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3) {
            continue;
        }
        const int prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                         (perms[2] == 'x' ? PROT_EXEC : 0);
        if (!regions.empty() && regions.back().end == start && regions.back().prot == prot) {
            regions.back().end = end;
        } else {
            regions.push_back({start, end, prot});
        }
        // A line longer than the buffer (a very long path) continues on the next read.
        while (std::strchr(line, '\n') == nullptr && std::fgets(line, sizeof(line), maps) != nullptr) {
        }
    }
    std::fclose(maps);
    return regions;
}

// The result points into `regions`, so it is valid while that vector lives unchanged. `end` is
// exclusive.
const Region* FindRegion(const std::vector<Region>& regions, uptr address) {
    for (const auto& r : regions) {
        if (address >= r.start && address < r.end) {
            return &r;
        }
    }
    return nullptr;
}

bool InsideReadableRegion(const std::vector<Region>& regions, uptr address, uptr size) {
    const Region* r = FindRegion(regions, address);
    // Looks at the region of the first byte alone, so a range that runs on into a region of
    // another protection is refused even if both are readable.
    return r != nullptr && (r->prot & PROT_READ) != 0 && address + size <= r->end;
}

// Reads and writes of the own process that fail instead of faulting on a missing or protected
// page; the write also fails on pages that are not writable.
bool GuardedRead(uptr address, void* out, std::size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // An error (-1) and a short transfer both count as failure, since the full size must come
    // back.
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool GuardedWrite(uptr address, const void* in, std::size_t size) {
    iovec local{const_cast<void*>(in), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

template <typename T>
bool GuardedLoad(uptr address, T& value) {
    return GuardedRead(address, &value, sizeof(T));
}

float LoadFloat(const u8* base, uptr offset) {
    float value;
    // memcpy makes no assumption about the alignment or type of the raw bytes.
    std::memcpy(&value, base + offset, sizeof(value));
    return value;
}

void StoreFloat(u8* base, uptr offset, float value) {
    std::memcpy(base + offset, &value, sizeof(value));
}

float WrapAngle(float angle) {
    // Brings the angle into -pi to pi, so repeated turns do not let the yaw grow and lose
    // precision: 3.5 becomes 3.5 - 6.2832 = -2.7832.
    return static_cast<float>(std::remainder(static_cast<double>(angle), 2.0 * std::numbers::pi));
}

// Makes the pages of [address, address + size) writable and executable for a short code write,
// then gives each page its old protection back.
class CodeWriteWindow {
public:
    CodeWriteWindow(uptr address, std::size_t size) {
        const auto regions = QueryRegions();
        // Protection works on whole pages, so the start is rounded down: nine bytes at 0x1FFC end
        // at 0x2005, and pages 0x1000 and 0x2000 are both opened.
        for (uptr page = address & ~(kPageSize - 1); page < address + size; page += kPageSize) {
            const Region* r = FindRegion(regions, page);
            if (r == nullptr || (r->prot & PROT_READ) == 0) {
                // Closes the pages opened so far. `ok` stays false, and the caller must not write.
                Restore();
                return;
            }
            // Execution stays allowed during the write because other threads may be running code
            // on the same page.
            if (::mprotect(reinterpret_cast<void*>(page), kPageSize, PROT_READ | PROT_WRITE | PROT_EXEC) !=
                0) {
                Restore();
                return;
            }
            // Recorded after mprotect succeeded, so Restore touches just the pages this object
            // changed.
            pages.push_back({page, r->prot});
        }
        ok = true;
    }
    ~CodeWriteWindow() {
        Restore();
    }
    CodeWriteWindow(const CodeWriteWindow&) = delete;
    CodeWriteWindow& operator=(const CodeWriteWindow&) = delete;

    bool Ok() const {
        return ok;
    }

private:
    void Restore() {
        for (const auto& [page, prot] : pages) {
            ::mprotect(reinterpret_cast<void*>(page), kPageSize, prot);
        }
        // Emptying the list lets the destructor call this again after a failed constructor without
        // effect.
        pages.clear();
    }

    std::vector<std::pair<uptr, int>> pages;
    bool ok = false;
};

// Replaces live code that another thread may be executing. The first two bytes become `hold`
// (a short jump that keeps arriving threads off the bytes in transit), then the tail is written,
// then the first two bytes of the new code. A two-byte store inside one cache line is atomic.
void WriteLiveCode(uptr address, const u8* code, std::size_t size, u16 hold) {
    // `size` must be at least 2, because size - 2 below is unsigned.
    auto* dst = reinterpret_cast<u8*>(address);
    // At offset 63 of a 64-byte cache line the two bytes fall into different lines, so one atomic
    // store cannot be relied on. The hold is then left out and the head is copied last.
    const bool atomic_head = (address & 63) != 63;
    if (atomic_head) {
        __atomic_store_n(reinterpret_cast<u16*>(dst), hold, __ATOMIC_SEQ_CST);
    }
    std::memcpy(dst + 2, code + 2, size - 2);
    u16 head;
    std::memcpy(&head, code, 2);
    if (atomic_head) {
        __atomic_store_n(reinterpret_cast<u16*>(dst), head, __ATOMIC_SEQ_CST);
    } else {
        std::memcpy(dst, code, 2);
    }
    // x86-64 keeps instruction fetch coherent with stores; nothing to flush.
}

// In memory the bytes are EB FE: a short jump of -2 counted from its own end, which leads back to
// its start.
constexpr u16 kHoldSpin = 0xFEEB;  // jmp $ : wait here until the new code is whole
// In memory EB 07: two bytes of jump plus 7 land just behind the site. Skipping has the same
// effect as the no-ops, so a thread arriving here need not wait.
constexpr u16 kHoldSkip9 = 0x07EB; // jmp $+9 : step over a nine-byte site

u64 XsaveAreaSize() {
    unsigned eax, ebx, ecx, edx;
    // OSXSAVE tells that the operating system has enabled XSAVE; without that the instruction
    // faults.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) {
        return 0;
    }
    // ebx is the area size for the state components enabled now. The 512-byte legacy area and the
    // 64-byte header make 576 the least possible.
    if (!__get_cpuid_count(0xD, 0, &eax, &ebx, &ecx, &edx) || ebx < 576) {
        return 0;
    }
    // Rounds up to a multiple of 64, the alignment XSAVE demands of its area: 832 stays 832, 2696
    // becomes 2752.
    return (u64{ebx} + 63) & ~u64{63};
}

} // namespace

NocthraCam& NocthraCam::Instance() {
    static NocthraCam instance;
    return instance;
}

// A caller may supply its own clock, which must count milliseconds, as OnMouseMotion compares
// differences with 100.
NocthraCam::NocthraCam(ClockMs clock_ms) : m_clock{clock_ms != nullptr ? clock_ms : SteadyMs} {}

NocthraCam::~NocthraCam() {
    Shutdown();
}

void NocthraCam::Configure(bool direct, float sensitivity, float scale_x, float scale_y, bool sync) {
    m_configured = direct;
    // A sensitivity outside 0 to 20, 0 itself or NaN becomes 1. The axis scales are taken as
    // given, so a negative one reverses its axis.
    m_scale = (sensitivity > 0.0f && sensitivity <= 20.0f) ? sensitivity : 1.0f;
    m_scale_x = scale_x;
    m_scale_y = scale_y;
    m_sync = sync;
}

// Searches the process's memory once. Either outcome is remembered, so a failed search is not
// repeated, even if the code is mapped later.
bool NocthraCam::InitializeAddresses() {
    if (m_addressesResolved) {
        return true;
    }
    if (m_addressSearchFailed) {
        return false;
    }
    constexpr std::size_t kChunk = 1 << 20;
    // Room for one chunk behind the tail carried over from the chunk before.
    std::vector<u8> buffer(kChunk + CAM_MAIN_LEN - 1);
    for (const Region& region : QueryRegions()) {
        const uptr size = region.end - region.start;
        if ((region.prot & PROT_READ) == 0 || size < kRegionMin || size > kRegionMax) {
            continue;
        }
        // Read in pieces that overlap by the signature's length less one, so no match is cut.
        std::size_t carried = 0;
        for (uptr at = region.start; at < region.end;) {
            const std::size_t want = std::min<uptr>(kChunk, region.end - at);
            // The mapping may have changed since it was listed; a failed read gives up this region
            // and the search goes on with the next.
            if (!GuardedRead(at, buffer.data() + carried, want)) {
                break;
            }
            const std::size_t have = carried + want;
            const auto hit = std::search(buffer.begin(), buffer.begin() + have, kSignature.begin(),
                                         kSignature.end());
            if (hit != buffer.begin() + have) {
                // The buffer begins `carried` bytes before `at`. With `at` 0x200000, 16 bytes
                // carried and a hit at index 10, the code is at 0x1FFFFA.
                const uptr found = at - carried + static_cast<uptr>(hit - buffer.begin());
                m_addrCamMain = found;
                for (std::size_t i = 0; i < kNopSiteOffsets.size(); ++i) {
                    m_addrCamNop[i] = found + kNopSiteOffsets[i];
                }
                m_monocularBase = found + kMonocularBaseOffset;
                m_cameraOffset = static_cast<std::intptr_t>(found - kExpectedCamMain);
                m_addressesResolved = true;
                LOG_INFO(Core, "Mouse camera: camera code at {:#x} (offset {:#x})", found,
                         m_cameraOffset);
                return true;
            }
            // One byte less than the signature is too short to hold a match already seen, yet
            // enough to complete one split across the boundary.
            carried = std::min<std::size_t>(have, CAM_MAIN_LEN - 1);
            std::memmove(buffer.data(), buffer.data() + have - carried, carried);
            at += want;
        }
    }
    m_addressSearchFailed = true;
    return false;
}

// Returns the state reached, not the one asked for: false when Install refuses. Asking for the
// present state patches nothing.
bool NocthraCam::SetEnabled(bool on) {
    if (on == m_enabled.load()) {
        return on;
    }
    if (on) {
        return Install();
    }
    Remove();
    return false;
}

void NocthraCam::Shutdown() {
    SetEnabled(false);
}

// The checks come before the first write, so a refusal leaves the game's code as it was.
bool NocthraCam::Install() {
    if (!InitializeAddresses()) {
        LOG_WARNING(Core, "Mouse camera: camera code not found (game 1.09 needed); using the stick mode");
        return false;
    }
    std::array<u8, CAM_MAIN_LEN> current{};
    // Compared again at each enable, because the address may come from an earlier search and the
    // bytes may differ by now.
    if (!GuardedRead(m_addrCamMain, current.data(), current.size()) || current != kSignature) {
        LOG_WARNING(Core, "Mouse camera: camera code changed; using the stick mode");
        return false;
    }
    const auto regions = QueryRegions();
    for (const uptr site : m_addrCamNop) {
        if (!InsideReadableRegion(regions, site, CAM_NOP_LEN)) {
            LOG_WARNING(Core, "Mouse camera: camera code not readable; using the stick mode");
            return false;
        }
    }
    if (kqcam_xsave_size == 0) {
        kqcam_xsave_size = XsaveAreaSize();
    }
    if (kqcam_xsave_size == 0) {
        LOG_WARNING(Core, "Mouse camera: processor state cannot be saved (no XSAVE); using the stick mode");
        return false;
    }

    m_camMainOrig = current;
    for (std::size_t i = 0; i < m_addrCamNop.size(); ++i) {
        // A direct copy will do, as the loop above found each site readable. Saving at each enable
        // makes Remove restore what stood there just before the patch.
        std::memcpy(m_camNopOrig[i].data(), reinterpret_cast<const void*>(m_addrCamNop[i]), CAM_NOP_LEN);
    }
    // Must be set before the jump is written, since a thread can take the jump at once. It points
    // behind the whole replaced block, padding included.
    kqcam_return = m_addrCamMain + CAM_MAIN_LEN;
    m_trampoline = kqcam_stub;
    // Motion left from an earlier period is dropped, so the camera does not jump when the mode
    // comes on.
    m_pendingX = 0.0f;
    m_pendingY = 0.0f;

    // jmp qword ptr [rip + 0] followed by the stub's address, padded to the replaced length.
    std::array<u8, CAM_MAIN_LEN> jump = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
    const auto stub = reinterpret_cast<uptr>(&kqcam_stub);
    // Six opcode bytes and an eight-byte absolute address make 14 bytes. The absolute form reaches
    // the stub however far it lies from the game's code.
    std::memcpy(jump.data() + 6, &stub, sizeof(stub));
    std::fill(jump.begin() + 14, jump.end(), 0x90);
    {
        // The inner scope gives the pages their old protection back before the next site is
        // opened.
        CodeWriteWindow window(m_addrCamMain, CAM_MAIN_LEN);
        if (!window.Ok()) {
            LOG_ERROR(Core, "Mouse camera: camera code not writable");
            m_trampoline = nullptr;
            return false;
        }
        WriteLiveCode(m_addrCamMain, jump.data(), jump.size(), kHoldSpin);
    }
    std::array<u8, CAM_NOP_LEN> nops;
    nops.fill(0x90);
    for (const uptr site : m_addrCamNop) {
        CodeWriteWindow window(site, CAM_NOP_LEN);
        if (window.Ok()) {
            WriteLiveCode(site, nops.data(), nops.size(), kHoldSkip9);
        }
    }
    m_lockedOn = false;
    // Set after the patching: until then Apply, already reachable through the jump, notes the time
    // and returns.
    m_enabled = true;
    LOG_INFO(Core, "Mouse camera: direct mode on");
    return true;
}

void NocthraCam::Remove() {
    // Cleared before the code is restored, so Apply and OnMouseMotion stop acting on motion while
    // the bytes change.
    m_enabled = false;
    m_lockedOn = false;
    if (m_addressesResolved) {
        {
            CodeWriteWindow window(m_addrCamMain, CAM_MAIN_LEN);
            if (window.Ok()) {
                WriteLiveCode(m_addrCamMain, m_camMainOrig.data(), CAM_MAIN_LEN, kHoldSpin);
            }
        }
        for (std::size_t i = 0; i < m_addrCamNop.size(); ++i) {
            CodeWriteWindow window(m_addrCamNop[i], CAM_NOP_LEN);
            if (window.Ok()) {
                WriteLiveCode(m_addrCamNop[i], m_camNopOrig[i].data(), CAM_NOP_LEN, kHoldSkip9);
            }
        }
    }
    LOG_INFO(Core, "Mouse camera: direct mode off");
}

void NocthraCam::OnMouseMotion(float xrel, float yrel) {
    if (!m_enabled || m_trampoline.load() == nullptr) {
        return;
    }
    if (m_clock() - m_lastApplyMs.load() > 100) {
        // No camera update for a while (pause, loading): old motion would jerk the camera later.
        m_pendingX = xrel;
        // Replacing instead of adding means that after a pause, motions of 5 and then 3 leave 3,
        // not 8.
        m_pendingY = yrel;
        return;
    }
    // An atomic add, because Apply may take the sum from another thread at the same moment. The
    // axes are separate, so one motion's x and y can fall into different updates.
    m_pendingX.fetch_add(xrel);
    m_pendingY.fetch_add(yrel);
}

void NocthraCam::Apply(u8* camera) {
    // Noted before the tests below, so OnMouseMotion knows that the camera is updating even while
    // motion is dropped.
    m_lastApplyMs = m_clock();
    if (!m_enabled) {
        return;
    }
    // Reads and clears in one step, so motion that arrives meanwhile stays for the next update.
    const float x = m_pendingX.exchange(0.0f);
    const float y = m_pendingY.exchange(0.0f);
    // While locked on the game aims the camera itself; the motion taken is dropped.
    const bool locked = LoadFloat(camera, kCamLockOn) == 1.0f;
    m_lockedOn = locked;
    if (locked) {
        return;
    }
    if (x != 0.0f || y != 0.0f) {
        Turn(camera, x, y);
    }
}

// True when the monocular view is active and the turn was meant for it; false sends the same turn
// to the main camera.
bool NocthraCam::TurnMonocular(float delta_pitch, float delta_yaw) {
    uptr p1 = 0;
    uptr p2 = 0;
    uptr p3 = 0;
    u32 active = 0;
    // The pointers belong to the game and may be null or stale, so each step is a guarded load.
    // Evaluation stops at the first failure, before an address is built from a value that was not
    // read.
    if (!GuardedLoad(m_monocularBase, p1) || !GuardedLoad(p1 + kMonoLink, p2) ||
        !GuardedLoad(p2 + kMonoActive, active) || active == 0 || !GuardedLoad(p2 + kMonoLink, p3) ||
        p3 == 0) {
        return false;
    }
    float pitch = 0.0f;
    float yaw = 0.0f;
    GuardedLoad(p3 + kMonoPitch, pitch);
    GuardedLoad(p3 + kMonoYaw, yaw);
    // The scope turns at half the rate of the main camera: a delta of 0.2 moves it by 0.1.
    pitch = std::clamp(pitch + delta_pitch * 0.5f, kDefaultPitchLow, kDefaultPitchHigh);
    yaw = WrapAngle(yaw + delta_yaw * 0.5f);
    // Each write happens only when its page is writable.
    GuardedWrite(p3 + kMonoPitch, &pitch, sizeof(pitch));
    GuardedWrite(p3 + kMonoYaw, &yaw, sizeof(yaw));
    return true;
}

void NocthraCam::Turn(u8* camera, float xrel, float yrel) {
    // With kCountsPerRadian counts, a sensitivity of 2 and a scale of 1, the turn is 2 radians.
    const float delta_yaw = xrel / kCountsPerRadian * m_scale * m_scale_x;
    const float delta_pitch = yrel / kCountsPerRadian * m_scale * m_scale_y;
    if (TurnMonocular(delta_pitch, delta_yaw)) {
        return;
    }
    const float old_pitch = LoadFloat(camera, kCamPitch);
    const float yaw = LoadFloat(camera, kCamYaw);
    float lo = LoadFloat(camera, kCamPitchLow);
    float hi = LoadFloat(camera, kCamPitchHigh);
    // Written so that NaN limits count as invalid too.
    if (!(lo < hi) || !(lo >= -3.0f) || !(hi <= 3.0f)) {
        // Both limits are replaced together, which keeps lo below hi as std::clamp requires.
        lo = kDefaultPitchLow;
        hi = kDefaultPitchHigh;
    }
    // The clamp can swallow part of the motion: 1.6 plus 0.3 with a limit of 1.71 turns by 0.11.
    // TurnDrawnPosition therefore gets the difference actually made, not delta_pitch.
    const float pitch = std::clamp(old_pitch + delta_pitch, lo, hi);
    const float new_yaw = WrapAngle(yaw + delta_yaw);
    StoreFloat(camera, kCamPitch, pitch);
    StoreFloat(camera, kCamPitchCopy, pitch);
    StoreFloat(camera, kCamPitchDrawn, pitch);
    StoreFloat(camera, kCamYaw, new_yaw);
    StoreFloat(camera, kCamYawDrawn, new_yaw);
    if (m_sync) {
        TurnDrawnPosition(camera, pitch - old_pitch, delta_yaw);
    }
}

void NocthraCam::TurnDrawnPosition(u8* camera, float turn_pitch, float turn_yaw) {
    // Pivot (x, y, z) through the end of the drawn position (x, y, z).
    constexpr std::size_t kSpan = kCamDrawn + 12 - kCamPivot;
    // 0x100 + 12 - 0xD0 is 60 bytes, read in one go so that both points come from the same copy.
    std::array<u8, kSpan> span{};
    const auto base = reinterpret_cast<uptr>(camera) + kCamPivot;
    // Writing the same bytes back proves the range writable before anything changes.
    if (!GuardedRead(base, span.data(), kSpan) || !GuardedWrite(base, span.data(), kSpan)) {
        return;
    }
    const auto at = [&span](uptr offset) { return double{LoadFloat(span.data(), offset - kCamPivot)}; };
    const double px = at(kCamPivot), py = at(kCamPivot + 4), pz = at(kCamPivot + 8);
    const double dx = at(kCamDrawn) - px, dy = at(kCamDrawn + 4) - py, dz = at(kCamDrawn + 8) - pz;
    const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Near the pivot the direction is undefined and the division below has no use. The negated
    // form also rejects NaN.
    if (!(dist > 0.001 && dist < 100.0)) {
        return;
    }
    // Rounding could push the quotient just past 1, where asin gives NaN.
    const double elevation = std::asin(std::clamp(dy / dist, -1.0, 1.0)) + turn_pitch;
    // Uses the same form as the lines below, so without a turn the position comes back: the offset
    // (0, 0, -5) gives heading 0 and elevation 0, hence z = pz - 5. The distance to the pivot is
    // kept.
    const double heading = std::atan2(-dx, -dz) + turn_yaw;
    const std::array<float, 3> drawn = {
        static_cast<float>(px - std::cos(elevation) * std::sin(heading) * dist),
        static_cast<float>(py + std::sin(elevation) * dist),
        static_cast<float>(pz - std::cos(elevation) * std::cos(heading) * dist),
    };
    GuardedWrite(reinterpret_cast<uptr>(camera) + kCamDrawn, drawn.data(), sizeof(drawn));
}

} // namespace Core
