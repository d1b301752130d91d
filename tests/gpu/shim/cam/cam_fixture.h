// A synthetic code region of the game's code-segment size holding the camera code signature,
// with a position-independent stand-in for the game's code that loads and stores every register.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

#include "common/types.h"

extern "C" {
void kqcam_fixture_code();
extern const u8 kqcam_fixture_site[];
extern const u8 kqcam_fixture_end[];
}

namespace CamFixture {

// Layout shared with cam_fixture.S.
struct alignas(32) RegisterFile {
    // rax, rbx, rcx, rdx, rsi, rdi, rbp, r8 .. r15, then rflags.
    std::array<u64, 16> gpr{};
    std::array<std::array<u8, 32>, 16> ymm{};
    u64 rsp_before = 0;
    u64 rsp_after = 0;
};
static_assert(offsetof(RegisterFile, ymm) == 128 && offsetof(RegisterFile, rsp_before) == 640);

inline constexpr int kRax = 0, kRsi = 4, kRdi = 5, kR13 = 12, kFlags = 15;
inline constexpr const char* kGprNames[16] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8",
                                              "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rflags"};
// CF, PF, AF, ZF, SF, DF and OF set (plus the always-one bit 1): every flag the game might carry
// across the patched site that user code can set without side effects.
inline constexpr u64 kPoisonFlags = 0x0CD7;

/// Distinct values in every register; r13 holds the camera.
inline RegisterFile PoisonedRegisters(void* camera) {
    RegisterFile r;
    for (int i = 0; i < 15; ++i) {
        r.gpr[i] = 0xA5A5'0000'0000'0000ull | (u64(i + 1) * 0x0101'0101'01ull);
    }
    r.gpr[kR13] = reinterpret_cast<u64>(camera);
    r.gpr[kFlags] = kPoisonFlags;
    for (int v = 0; v < 16; ++v) {
        for (int b = 0; b < 32; ++b) {
            r.ymm[v][b] = static_cast<u8>(0x40 + v * 7 + b * 3);
        }
    }
    return r;
}

/// An anonymous mapping of `region_size` bytes between two inaccessible guard pages (so it stays
/// one region of its own), read-execute, with the stand-in code copied at `code_offset`.
class SyntheticCode {
public:
    explicit SyntheticCode(std::size_t region_size = 0x5000000, std::size_t code_offset = 0x10000)
        : size{region_size} {
        reservation = static_cast<u8*>(::mmap(nullptr, size + 2 * kPage, PROT_NONE,
                                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        EXPECT_NE(reservation, MAP_FAILED);
        base = reservation + kPage;
        EXPECT_EQ(::mprotect(base, size, PROT_READ | PROT_WRITE), 0);
        const auto code = reinterpret_cast<const u8*>(&kqcam_fixture_code);
        std::memcpy(base + code_offset, code, static_cast<std::size_t>(kqcam_fixture_end - code));
        entry = base + code_offset;
        site = entry + (kqcam_fixture_site - code);
        EXPECT_EQ(::mprotect(base, size, PROT_READ | PROT_EXEC), 0);
    }
    ~SyntheticCode() {
        ::munmap(reservation, size + 2 * kPage);
    }
    SyntheticCode(const SyntheticCode&) = delete;
    SyntheticCode& operator=(const SyntheticCode&) = delete;

    uptr Site() const {
        return reinterpret_cast<uptr>(site);
    }
    u8* Base() const {
        return base;
    }
    std::size_t Size() const {
        return size;
    }

    /// Runs the stand-in code. The stack below is filled with ones first, so state the stub keeps
    /// there must not depend on it being clean.
    void Run(const RegisterFile& in, RegisterFile& out) const {
        DirtyStack();
        reinterpret_cast<void (*)(const RegisterFile*, RegisterFile*)>(entry)(&in, &out);
    }

private:
    [[gnu::noinline]] static void DirtyStack() {
        volatile u8 junk[32768];
        for (auto& b : junk) {
            b = 0xFF;
        }
    }

    static constexpr std::size_t kPage = 4096;
    std::size_t size;
    u8* reservation = nullptr;
    u8* base = nullptr;
    u8* entry = nullptr;
    u8* site = nullptr;
};

} // namespace CamFixture
