// The processor check: the game's code runs natively, so the host must have the instruction-set
// extensions of the console's processor. CPUID answers come from a source that tests replace.
#pragma once

#include <cstdint>
#include <string>

struct CpuidRegs {
    uint32_t eax, ebx, ecx, edx;
};

class CpuidSource {
public:
    virtual ~CpuidSource() = default;
    virtual CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf) const = 0;
    // XCR0; asked only when the OS has enabled XSAVE (CPUID leaf 1 ECX bit 27).
    virtual uint64_t Xgetbv0() const = 0;
};

// The executing processor.
const CpuidSource& host_cpuid();

struct CpuCheck {
    std::string missing;    // names, ", "-separated, in table order
    std::string translated; // missing names that the Legacy CPU translations cover (with compat)
    std::string brand;      // trimmed brand string, "unknown processor" when empty
};

// Evaluates AVX, BMI1, MOVBE, LZCNT, POPCNT and SSE4.2 in that order. With `compat`, a missing
// BMI1, MOVBE or LZCNT goes to the translated list instead of the missing one.
CpuCheck evaluate_cpu(const CpuidSource& cpu, bool compat);

// Skipped when KQ_SKIP_CPU_CHECK is set. Prints the translation line on standard output; when
// anything is missing prints the stop line and the explanation on standard error and ends the
// process with status 24. KQ_CPU_COMPAT (set to anything) allows the translations.
void check_cpu(const CpuidSource& cpu);
