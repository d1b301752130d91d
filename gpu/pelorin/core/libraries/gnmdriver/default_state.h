// The constant PM4 sequences that put the GPU's registers into a known default state: hardware
// state per SDK generation (with Neo forms from generation 200 on), context state, the
// clear-state preamble. The submission side sends a whole hardware-state sequence ahead of each
// frame; the guest writes them through the default-state calls.
#pragma once

#include <array>
#include <initializer_list>

#include "common/types.h"
#include "core/libraries/gnmdriver/pm4_writer.h"

namespace Libraries::GnmDriver {

namespace DefaultState {

/// Writes the packets of a constant sequence; evaluated at compile time.
struct SequenceWriter {
    // Next word to write. Nothing here checks the end of the buffer; callers subtract their start
    // pointer from it to learn how much they have written.
    u32* p;

    constexpr void Raw(std::initializer_list<u32> words) {
        for (const u32 w : words) {
            *p++ = w;
        }
    }
    // The header counts the offset dword as well as the values. Several values go to consecutive
    // registers: Cx(0xA295, {0x100, 0x100, 4}) takes five words and sets 0xA295 to 0xA297.
    constexpr void Set(Op op, u32 offset_dword, std::initializer_list<u32> values, bool compute = false) {
        *p++ = Pm4Header(op, static_cast<u32>(values.size()) + 1, compute);
        *p++ = offset_dword;
        Raw(values);
    }
    constexpr void Sh(u32 reg, u32 value) { Set(Op::SetShReg, reg - ShRegBase, {value}); }
    constexpr void Cx(u32 reg, std::initializer_list<u32> values) { Set(Op::SetContextReg, reg - ContextRegBase, values); }
    constexpr void Uc(u32 reg, u32 value) { Set(Op::SetUconfigReg, reg - UconfigRegBase, {value}); }
    // WriteHardwareState drops this packet from the front of a sequence by its length, so it must
    // stay two words long.
    constexpr void ClearState() { Raw({Pm4Header(Op::ClearState, 1), 0}); }
    constexpr void ContextControl() { Raw({Pm4Header(Op::ContextControl, 2), 0x80000000, 0x80000000}); }
    constexpr void NumInstances(u32 n) { Raw({Pm4Header(Op::NumInstances, 1), n}); }
    constexpr void AcquireMem(u32 coher_cntl, u32 coher_size) {
        Raw({Pm4Header(Op::AcquireMem, 6), coher_cntl, coher_size, 0, 0, 0, 10});
    }
    /// The primitive-group control of Neo GPUs; the offset dword carries the index bit 30.
    constexpr void NeoVgtControl() { Set(Op::SetUconfigReg, 0x40000000 | (0xC258 - UconfigRegBase), {0x006D007F}); }
    constexpr void NeoSampleLocations() { Cx(0xA0EB, {0xFF00FF00, 0xFF00}); }
    // The header spans the given number of dwords, but only two words are written and p moves by
    // two. It therefore has to be the last packet, and the count must be at least 2.
    constexpr void Filler(u32 dwords) { Raw({Pm4Header(Op::Nop, dwords - 1), 0}); }

    // Runs of the hardware-state list shared by several sequences.
    constexpr void ContextRows5To19() {
        Cx(0xA2F9, {0x2D});
        Cx(0xA282, {8});
        Cx(0xA280, {0x00080008});
        Cx(0xA281, {0xFFFF0000});
        Cx(0xA204, {0});
        Cx(0xA206, {0x43F});
        Cx(0xA083, {0xFFFF});
        Cx(0xA317, {0x10});
        Cx(0xA2FA, {0x3F800000});
        Cx(0xA2FC, {0x3F800000});
        Cx(0xA2FB, {0x3F800000});
        Cx(0xA2FD, {0x3F800000});
        Cx(0xA202, {0x00CC0010});
        Cx(0xA30E, {0xFFFFFFFF});
        Cx(0xA30F, {0xFFFFFFFF});
    }
    constexpr void ContextRows27To33() {
        Cx(0xA1B1, {2});
        Cx(0xA101, {0});
        Cx(0xA100, {0xFFFFFFFF});
        Cx(0xA103, {0});
        Cx(0xA284, {0});
        Cx(0xA290, {0});
        Cx(0xA2AE, {0});
    }
};

/// The SDK generation a hardware-state sequence belongs to.
enum class Generation : u32 { Base = 100, Gen175 = 175, Gen200 = 200, Gen350 = 350 };

// N is the exact length in words and has to be worked out by hand. Later generations build on
// earlier ones: Base and Gen175 differ in one value only, while Gen200 and Gen350 also add
// registers.
template <size_t N>
constexpr std::array<u32, N> MakeInitSequence(Generation gen, bool neo) {
    std::array<u32, N> out{};
    SequenceWriter w{out.data()};
    const auto at_least = [gen](Generation g) { return static_cast<u32>(gen) >= static_cast<u32>(g); };
    w.ClearState();
    w.Sh(0x2E16, 0xFFFFFFFF);
    w.Sh(0x2E17, 0xFFFFFFFF);
    if (neo) {
        w.Sh(0x2E19, 0xFFFFFFFF);
        w.Sh(0x2E1A, 0xFFFFFFFF);
    }
    w.Sh(0x2E15, 0);
    w.ContextRows5To19();
    w.NumInstances(1);
    // Seven registers here against six in the older list, which is why the length grows from 117
    // to 120.
    if (at_least(Generation::Gen200)) {
        w.Sh(0x2C07, 0x1701FF);
        w.Sh(0x2C46, 0x1701FD);
        w.Sh(0x2C87, 0x1701FF);
        w.Sh(0x2CC7, 0x1701FD);
        w.Sh(0x2D07, 0x17);
        w.Sh(0x2D47, 0x1701FD);
        w.Sh(0x2C47, 0x1C);
    } else {
        w.Sh(0x2C07, 0x1FF);
        w.Sh(0x2C46, 0x1FF);
        w.Sh(0x2C87, 0x1FF);
        w.Sh(0x2CC7, 0x1FF);
        w.Sh(0x2D07, 0);
        w.Sh(0x2D47, 0x1FF);
    }
    w.ContextRows27To33();
    if (at_least(Generation::Gen350)) {
        w.Cx(0xA102, {0});
    }
    w.Cx(0xA292, {0});
    w.Cx(0xA293, {at_least(Generation::Gen175) ? 0x06020000u : 0x06000000u});
    w.Cx(0xA2F8, {0});
    w.Cx(0xA2DE, {0x1E9});
    if (neo) {
        w.NeoSampleLocations();
    }
    w.Cx(0xA295, {0x100, 0x100, 4});
    w.Uc(0xC200, 0xE0000000);
    // Neo and the plain Gen350 form each end with one more three-word packet; a plain sequence
    // before Gen350 has neither.
    if (neo) {
        w.NeoVgtControl();
    } else if (at_least(Generation::Gen350)) {
        w.Cx(0xA2AA, {0xFF});
    }
    // Reaching the throw during constant evaluation stops the build, so a wrong N never gets into
    // a program. For Base the sum is 2 + 9 + 45 + 2 + 18 + 21 + 12 + 5 + 3 = 117.
    if (w.p != out.data() + N) {
        throw "hardware-state sequence of the wrong length";
    }
    return out;
}

template <size_t N>
constexpr std::array<u32, N> MakeCtxInitSequence(bool neo) {
    std::array<u32, N> out{};
    SequenceWriter w{out.data()};
    w.ContextControl();
    w.ClearState();
    w.NumInstances(1);
    w.Cx(0xA102, {0});
    w.Cx(0xA202, {0x00CC0010});
    if (neo) {
        w.NeoSampleLocations();
    }
    // 13 words come before this, or 17 on Neo, so the filler spans 19 or 15 dwords. Only two of
    // them are stored, giving array lengths of 15 and 19.
    w.Filler(32 - static_cast<u32>(w.p - out.data()));
    if (w.p != out.data() + N) {
        throw "context-state sequence of the wrong length";
    }
    return out;
}

template <size_t N>
constexpr std::array<u32, N> MakeCtxInitSequence400(bool neo) {
    std::array<u32, N> out{};
    SequenceWriter w{out.data()};
    w.ContextControl();
    w.ClearState();
    w.ContextRows5To19();
    w.NumInstances(1);
    w.ContextRows27To33();
    w.Cx(0xA102, {0});
    w.Cx(0xA292, {0});
    w.Cx(0xA293, {0x06020000});
    w.Cx(0xA2F8, {0});
    w.Cx(0xA2DE, {0x1E9});
    if (neo) {
        w.NeoSampleLocations();
    }
    w.Cx(0xA295, {0x100, 0x100, 4});
    if (neo) {
        w.NeoVgtControl();
    } else {
        w.Cx(0xA2AA, {0xFF});
    }
    // 96 words come before this, or 100 on Neo, so the filler spans 160 or 156 dwords and the
    // arrays hold 98 or 102.
    w.Filler(256 - static_cast<u32>(w.p - out.data()));
    if (w.p != out.data() + N) {
        throw "context-state sequence of the wrong length";
    }
    return out;
}

} // namespace DefaultState

inline constexpr auto InitSequence = DefaultState::MakeInitSequence<117>(DefaultState::Generation::Base, false);
inline constexpr auto InitSequence175 = DefaultState::MakeInitSequence<117>(DefaultState::Generation::Gen175, false);
inline constexpr auto InitSequence200 = DefaultState::MakeInitSequence<120>(DefaultState::Generation::Gen200, false);
// Neo adds 13 words to the plain form: two shader registers (6), the sample locations (4) and the
// primitive-group control (3).
inline constexpr auto InitSequence200Neo = DefaultState::MakeInitSequence<133>(DefaultState::Generation::Gen200, true);
inline constexpr auto InitSequence350 = DefaultState::MakeInitSequence<126>(DefaultState::Generation::Gen350, false);
inline constexpr auto InitSequence350Neo = DefaultState::MakeInitSequence<136>(DefaultState::Generation::Gen350, true);

/// Written into a 32-dword slot; the filler's further words are the slot's own.
inline constexpr auto CtxInitSequence = DefaultState::MakeCtxInitSequence<15>(false);
inline constexpr auto CtxInitSequenceNeo = DefaultState::MakeCtxInitSequence<19>(true);
/// Written into a 256-dword slot.
inline constexpr auto CtxInitSequence400 = DefaultState::MakeCtxInitSequence400<98>(false);
inline constexpr auto CtxInitSequence400Neo = DefaultState::MakeCtxInitSequence400<102>(true);

// Three words of ContextControl, two of ClearState and seven of AcquireMem make the 12. No length
// check follows, so removing a packet without shrinking the array would leave zero words at its
// end.
inline constexpr std::array<u32, 12> ClearStateSequence = [] {
    std::array<u32, 12> out{};
    DefaultState::SequenceWriter w{out.data()};
    w.ContextControl();
    w.ClearState();
    w.AcquireMem(0x2EC47FC0, 0xFFFFFFFF);
    return out;
}();

} // namespace Libraries::GnmDriver
