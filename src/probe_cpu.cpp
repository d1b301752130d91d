/*
 * Decides whether the host processor can run the game's code and ends the process if it cannot.
 * check_cpu hands a CPUID source to evaluate_cpu, which sorts absent features into missing and
 * translated lists and reads the brand string. Only the missing list stops the start; a translated
 * one is just reported. The evaluation itself prints nothing and reads no environment, so its
 * result depends only on the source and the compat flag.
 */
#include "probe_cpu.h"

#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime_status.h"

namespace {

class HostCpuid final : public CpuidSource {
public:
    CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf) const override {
        CpuidRegs r{};
        __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
        return r;
    }
    uint64_t Xgetbv0() const override {
        uint32_t lo = 0, hi = 0;
        // ECX 0 selects XCR0, returned in EDX:EAX. The instruction faults unless the OS has
        // enabled XSAVE, so evaluate_cpu tests OSXSAVE first.
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        return (uint64_t(hi) << 32) | lo;
    }
};

void Append(std::string& list, const char* name) {
    if (!list.empty()) {
        list += ", ";
    }
    list += name;
}

} // namespace

const CpuidSource& host_cpuid() {
    static const HostCpuid host;
    return host;
}

CpuCheck evaluate_cpu(const CpuidSource& cpu, bool compat) {
    const uint32_t max_basic = cpu.Cpuid(0, 0).eax;
    const uint32_t max_ext = cpu.Cpuid(0x80000000, 0).eax;
    const CpuidRegs l1 = cpu.Cpuid(1, 0);
    const bool osxsave = (l1.ecx >> 27) & 1;
    // The mask 6 covers the SSE and AVX state bits, and both must be on: an XCR0 of 7 passes, but
    // 3 & 6 is 2, so AVX counts as absent even if the processor has it.
    const bool avx = osxsave && ((l1.ecx >> 28) & 1) && (cpu.Xgetbv0() & 6) == 6;
    // The highest leaf is checked first because a processor may answer an unsupported leaf with
    // unrelated data, whose bits could look like the feature.
    const bool bmi1 = max_basic >= 7 && ((cpu.Cpuid(7, 0).ebx >> 3) & 1);
    const bool lzcnt = max_ext >= 0x80000001 && ((cpu.Cpuid(0x80000001, 0).ecx >> 5) & 1);

    struct Feature {
        const char* name;
        bool present;
        bool translatable;
    };
    const Feature features[] = {
        {"AVX", avx, false},
        {"BMI1", bmi1, true},
        {"MOVBE", ((l1.ecx >> 22) & 1) != 0, true},
        {"LZCNT", lzcnt, true},
        {"POPCNT", ((l1.ecx >> 23) & 1) != 0, false},
        {"SSE4.2", ((l1.ecx >> 20) & 1) != 0, false},
    };
    CpuCheck result;
    for (const Feature& f : features) {
        if (!f.present) {
            Append(compat && f.translatable ? result.translated : result.missing, f.name);
        }
    }

    // Three leaves of 16 bytes fill 48, and the last byte stays zero to end the string.
    char brand[49] = {};
    if (max_ext >= 0x80000004) {
        for (uint32_t i = 0; i < 3; ++i) {
            const CpuidRegs r = cpu.Cpuid(0x80000002 + i, 0);
            // Relies on CpuidRegs holding eax, ebx, ecx, edx in that order, which is the order of
            // the text.
            std::memcpy(brand + 16 * i, &r, sizeof(r));
        }
    }
    std::string text(brand);
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    result.brand = first == std::string::npos ? "unknown processor" : text.substr(first, last - first + 1);
    return result;
}

void check_cpu(const CpuidSource& cpu) {
    if (std::getenv("KQ_SKIP_CPU_CHECK") != nullptr) {
        return;
    }
    const CpuCheck result = evaluate_cpu(cpu, std::getenv("KQ_CPU_COMPAT") != nullptr);
    if (!result.translated.empty()) {
        std::printf("CPU: no %s; the Legacy CPU translations run instead (best effort)\n", result.translated.c_str());
    }
    if (result.missing.empty()) {
        return;
    }
    std::fprintf(stderr,
                 "STOP: unsupported CPU %s: missing %s (needs Intel Core 4th generation or newer, or AMD Ryzen)\n",
                 result.brand.c_str(), result.missing.c_str());
    // The console runtime shows this in a message box; here it goes to standard error.
    char box[512];
    std::snprintf(box, sizeof(box),
                  "This processor cannot run the game:\n%s\n\nMissing instructions: %s\n\nThe game uses instructions "
                  "of the PS4's processor. They need an Intel Core of the 4th generation (Haswell, 2013) or newer, "
                  "or an AMD Ryzen.",
                  result.brand.c_str(), result.missing.c_str());
    std::fprintf(stderr, "Quenrow: %s\n", box);
    // _exit does not flush stdio buffers, so without this the translation line on standard output
    // could be lost.
    std::fflush(nullptr);
    _exit(kStatusUnsupportedCpu);
}
