// Instructions a step executes on the calling thread, counted by single-stepping it: the trap flag
// raises SIGTRAP after every instruction, and the handler counts. A figure that load and a driver's
// changing speed do not move where times do; work a step hands to other threads is not in it.
#pragma once

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>

namespace KqBench {

namespace Detail {

inline volatile std::uint64_t stepped_instructions = 0;

inline void OnSingleStep(int) {
    stepped_instructions = stepped_instructions + 1;
}

/// Sets or clears the trap flag of this thread's EFLAGS.
inline void SetTrapFlag(bool on) {
    std::uint64_t flags;
    asm volatile("pushfq\n\tpopq %0" : "=r"(flags));
    flags = on ? (flags | 0x100u) : (flags & ~std::uint64_t{0x100});
    asm volatile("pushq %0\n\tpopfq" : : "r"(flags) : "cc", "memory");
}

} // namespace Detail

/// Instructions per step over `count` steps of `step` on this thread, libraries included (a
/// handful of the counting's own at the edges); 0 when the handler cannot be installed.
template <typename Step>
double InstructionsEach(Step&& step, int count) {
    struct sigaction trap {};
    struct sigaction previous {};
    trap.sa_handler = Detail::OnSingleStep;
    sigemptyset(&trap.sa_mask);
    if (count <= 0 || sigaction(SIGTRAP, &trap, &previous) != 0) {
        return 0.0;
    }
    Detail::stepped_instructions = 0;
    Detail::SetTrapFlag(true);
    for (int i = 0; i < count; ++i) {
        step();
    }
    Detail::SetTrapFlag(false);
    const std::uint64_t stepped = Detail::stepped_instructions;
    sigaction(SIGTRAP, &previous, nullptr);
    return static_cast<double>(stepped) / count;
}

/// The fewest instructions per step of `measured` and of `reference` over `rounds` alternating
/// counts of `count` steps each: an allocator's slow path or a first use lands in some counts, not
/// in the least.
template <typename Measured, typename Reference>
std::array<double, 2> FewestInstructionsEach(Measured&& measured, Reference&& reference, int count, int rounds) {
    std::array<double, 2> fewest{};
    for (int round = 0; round < rounds; ++round) {
        const double m = InstructionsEach(measured, count);
        const double r = InstructionsEach(reference, count);
        fewest = round == 0 ? std::array<double, 2>{m, r}
                            : std::array<double, 2>{std::min(fewest[0], m), std::min(fewest[1], r)};
    }
    return fewest;
}

} // namespace KqBench
