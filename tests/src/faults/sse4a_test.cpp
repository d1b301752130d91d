// The SSE4a emulation against this processor's own EXTRQ and INSERTQ: each case runs natively in
// a generated routine and through the emulator, from the same sixteen XMM registers.
#include <cpuid.h>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <sys/mman.h>
#include <vector>

#include "probe_boot.h"
#include "probe_fault.h"
#include "probe_sse4a.h"
#include "src/faults/fault_fixture.h"

namespace {

// Code that loads xmm0-15 from the buffer in rdi, runs one instruction and stores them back.
class NativeRunner {
public:
    NativeRunner() {
        page = static_cast<uint8_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~NativeRunner() { munmap(page, 4096); }

    void Run(const std::vector<uint8_t>& instruction, XmmFile& xmm) {
        std::vector<uint8_t> code;
        for (int i = 0; i < 16; ++i) {
            Move(code, 0x6F, i); // movdqu xmm_i, [rdi + 16 * i]
        }
        code.insert(code.end(), instruction.begin(), instruction.end());
        for (int i = 0; i < 16; ++i) {
            Move(code, 0x7F, i); // movdqu [rdi + 16 * i], xmm_i
        }
        code.push_back(0xC3);
        mprotect(page, 4096, PROT_READ | PROT_WRITE);
        std::memcpy(page, code.data(), code.size());
        mprotect(page, 4096, PROT_READ | PROT_EXEC);
        reinterpret_cast<void (*)(XmmFile*)>(page)(&xmm);
    }

private:
    static void Move(std::vector<uint8_t>& code, uint8_t op, int reg) {
        code.push_back(0xF3);
        if (reg >= 8) {
            code.push_back(0x44); // REX.R
        }
        const uint32_t displacement = 16 * reg;
        code.insert(code.end(), {0x0F, op, static_cast<uint8_t>(0x87 | ((reg & 7) << 3))});
        for (int b = 0; b < 4; ++b) {
            code.push_back(static_cast<uint8_t>(displacement >> (8 * b)));
        }
    }

    uint8_t* page;
};

// EXTRQ/INSERTQ encodings: prefix, optional REX (R and B from the register numbers), 0F, op,
// ModRM, immediates.
std::vector<uint8_t> Encode(bool insertq, bool immediate, int reg, int rm, uint8_t length, uint8_t index) {
    std::vector<uint8_t> code = {static_cast<uint8_t>(insertq ? 0xF2 : 0x66)};
    if (reg >= 8 || rm >= 8) {
        code.push_back(static_cast<uint8_t>(0x40 | (reg >= 8 ? 4 : 0) | (rm >= 8 ? 1 : 0)));
    }
    code.insert(code.end(), {0x0F, static_cast<uint8_t>(immediate ? 0x78 : 0x79),
                             static_cast<uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7))});
    if (immediate) {
        code.insert(code.end(), {length, index});
    }
    return code;
}

// EXTRQ and INSERTQ exist only on processors that report SSE4a (CPUID 0x80000001, ECX bit 6).
bool ProcessorHasSse4a() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 6)) != 0;
}

TEST(Sse4aEmulation, MatchesTheProcessor) {
    if (!ProcessorHasSse4a()) {
        GTEST_SKIP() << "this processor has no SSE4a to compare with";
    }
    NativeRunner native;
    std::mt19937_64 random(7);
    struct Case {
        bool insertq, immediate;
        int reg, rm;
        uint8_t length, index; // immediates, or the field word of the register forms
    };
    std::vector<Case> cases = {
        {false, true, 0, 1, 0, 0},    // length 0 and index 0: the whole low quadword
        {false, true, 0, 3, 8, 4},    {false, true, 0, 9, 63, 1},  {false, true, 0, 15, 0, 63},
        {false, true, 0, 2, 40, 40},  // reaches past bit 63
        {false, true, 0, 4, 0xC8, 0xC4}, // bits 7:6 of the immediates are ignored
        {true, true, 1, 2, 8, 4},     {true, true, 12, 3, 0, 0},   {true, true, 5, 13, 63, 63},
        {true, true, 8, 8, 17, 50},   // one register both ways
        {false, false, 2, 3, 8, 4},   {false, false, 11, 6, 0, 0}, {false, false, 7, 7, 33, 9},
        {true, false, 1, 2, 8, 4},    {true, false, 14, 15, 0, 20}, {true, false, 3, 3, 12, 12},
    };
    for (int i = 0; i < 400; ++i) {
        cases.push_back({(random() & 1) != 0, (random() & 2) != 0, static_cast<int>(random() % 16),
                         static_cast<int>(random() % 16), static_cast<uint8_t>(random()),
                         static_cast<uint8_t>(random())});
    }
    for (Case c : cases) {
        if (c.immediate && !c.insertq) {
            c.reg = 0; // the immediate EXTRQ names its one register in ModRM.rm
        }
        XmmFile input;
        for (auto& reg : input) {
            reg[0] = random();
            reg[1] = random();
        }
        if (!c.immediate) { // the field word: low quadword for EXTRQ, high for INSERTQ
            uint64_t& fields = input[c.rm][c.insertq ? 1 : 0];
            fields = (fields & ~uint64_t{0xFFFF}) | c.length | (uint64_t{c.index} << 8);
        }
        const std::vector<uint8_t> code = Encode(c.insertq, c.immediate, c.reg, c.rm, c.length, c.index);
        XmmFile expected, emulated;
        std::memcpy(expected, input, sizeof(input));
        std::memcpy(emulated, input, sizeof(input));
        native.Run(code, expected);
        const Sse4aStep step = emulate_sse4a(code.data(), code.size(), emulated);
        ASSERT_EQ(step.length, code.size());
        EXPECT_STREQ(step.name, c.insertq ? "INSERTQ" : "EXTRQ");
        EXPECT_EQ(std::memcmp(expected, emulated, sizeof(expected)), 0)
            << (c.insertq ? "INSERTQ" : "EXTRQ") << (c.immediate ? " immediate" : " register") << " reg " << c.reg
            << " rm " << c.rm << " length " << int(c.length) << " index " << int(c.index);
    }
}

TEST(Sse4aEmulation, DeclinesOtherEncodings) {
    const std::vector<uint8_t> refused[] = {
        {0x66, 0x48, 0x0F, 0x78, 0xC1, 8, 4}, // REX.W
        {0x66, 0x0F, 0x78, 0x00, 8, 4},       // memory operand
        {0xF2, 0x0F, 0x79, 0x4A, 0x10},       // memory operand, register form
        {0x66, 0x0F, 0x78, 0xC9, 8, 4},       // immediate EXTRQ with ModRM.reg 1
        {0xF3, 0x0F, 0x78, 0xC1, 8, 4},       // another prefix
        {0x66, 0x0F, 0x7A, 0xC1},             // another opcode
        {0x66, 0x0F, 0x78, 0xC1, 8},          // immediates cut off
        {0x66, 0x41},                         // cut off after the REX byte
    };
    for (const auto& code : refused) {
        XmmFile xmm = {};
        xmm[1][0] = 0x1122334455667788;
        const Sse4aStep step = emulate_sse4a(code.data(), code.size(), xmm);
        EXPECT_EQ(step.length, 0u) << testing::PrintToString(code);
        EXPECT_EQ(xmm[1][0], 0x1122334455667788u);
    }
}

// The fault handler's side: an illegal-instruction fault in the guest window, given as a made-up
// signal context.
TEST(Sse4aEmulation, HandlerEmulatesAndContinuesAfterTheInstruction) {
    FakeGuestWindow window;
    const uint8_t extrq[] = {0x66, 0x0F, 0x78, 0xC1, 8, 4}; // EXTRQ xmm1, 8, 4
    std::memcpy(window.At(0x40), extrq, sizeof(extrq));

    alignas(64) uint8_t fpu[1024] = {};
    const uint32_t xsave_magic = 0x46505853;
    std::memcpy(fpu + 464, &xsave_magic, sizeof(xsave_magic)); // an XSAVE frame, SSE not marked in use
    ucontext_t uc{};
    uc.uc_mcontext.fpregs = reinterpret_cast<fpregset_t>(fpu);
    const uint64_t value[2] = {0x1122334455667788, 0xAAAA};
    std::memcpy(uc.uc_mcontext.fpregs->_xmm[1].element, value, sizeof(value));
    uc.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(window.At(0x40));
    siginfo_t info{};
    info.si_signo = SIGILL;
    info.si_code = ILL_ILLOPN;

    testing::internal::CaptureStderr();
    vectored_fault(SIGILL, &info, &uc);
    uc.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(window.At(0x40));
    vectored_fault(SIGILL, &info, &uc);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, "Runtime: SSE4a EXTRQ at guest offset 0x40 emulated (this CPU lacks SSE4a)\n");
    EXPECT_EQ(uc.uc_mcontext.gregs[REG_RIP], reinterpret_cast<greg_t>(window.At(0x46)));
    uint64_t result[2];
    std::memcpy(result, uc.uc_mcontext.fpregs->_xmm[1].element, sizeof(result));
    EXPECT_EQ(result[0], 0x7u); // the second run extracted again from 0x78
    EXPECT_EQ(result[1], 0u);
    uint64_t features = 0;
    std::memcpy(&features, fpu + 512, sizeof(features));
    EXPECT_EQ(features & 2, 2u) << "sigreturn would reset the XMM registers";
}

} // namespace
