/*
 * Runs hand-encoded x86-64 instructions through the decoder and compares its text with what
 * objdump prints for the same bytes. Further tests cover input the decoder must refuse and the
 * texts of host errors. The last test joins the decoder with the signal helpers: it causes real
 * page faults, lets the handler record them in a global, and decodes the instruction at the
 * recorded address.
 */
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "common/decoder.h"
#include "common/error.h"
#include "common/signal_context.h"
#include "gpu/pelorin/common/objdump_listing.h"

namespace decoder_test {

using KqTest::Normalise;

struct Corpus {
    // All encodings back to back, so that one objdump run lists them in the same order as
    // `instructions`.
    std::vector<u8> bytes;
    std::vector<std::pair<size_t, size_t>> instructions; // offset, length
};

Corpus MakeCorpus() {
    const std::vector<std::vector<u8>> code = {
        {0x48, 0x89, 0xd8},                                     // mov rax, rbx
        {0x48, 0x8b, 0x43, 0x08},                               // mov rax, [rbx+8]
        {0x89, 0x4c, 0x24, 0xf0},                               // mov [rsp-16], ecx
        {0x48, 0x8d, 0x04, 0x8d, 0x10, 0x00, 0x00, 0x00},       // lea rax, [rcx*4+0x10]
        {0xc5, 0xfc, 0x28, 0xc1},                               // vmovaps ymm0, ymm1
        {0xc4, 0xe2, 0x79, 0x13, 0xc1},                         // vcvtph2ps xmm0, xmm1
        {0x0f, 0xb6, 0x06},                                     // movzx eax, byte [rsi]
        {0x66, 0x41, 0x89, 0x50, 0x02},                         // mov [r8+2], dx
        {0x48, 0x81, 0xec, 0x00, 0x01, 0x00, 0x00},             // sub rsp, 0x100
        {0xc4, 0xe2, 0x78, 0xf2, 0xc2},                         // andn eax, eax, edx
        {0x66, 0x0f, 0xef, 0xc0},                               // pxor xmm0, xmm0
        {0xe8, 0x10, 0x00, 0x00, 0x00},                         // call rel32
        {0x74, 0xf0},                                           // je rel8 (backwards)
        {0xff, 0x24, 0xc5, 0x00, 0x10, 0x00, 0x00},             // jmp [rax*8+0x1000]
        {0x65, 0x48, 0x8b, 0x00},                               // mov rax, gs:[rax]
        {0xf0, 0x48, 0x0f, 0xb1, 0x0a},                         // lock cmpxchg [rdx], rcx
        {0xc3},                                                 // ret
    };
    Corpus corpus;
    for (const auto& insn : code) {
        // The offset is the size before the append, so the first three entries are (0, 3), (3, 4)
        // and (7, 4).
        corpus.instructions.emplace_back(corpus.bytes.size(), insn.size());
        corpus.bytes.insert(corpus.bytes.end(), insn.begin(), insn.end());
    }
    return corpus;
}

TEST(Decoder, TextMatchesObjdump) {
    constexpr u64 kBase = 0x400000;
    const Corpus corpus = MakeCorpus();
    const std::vector<std::string> expected = KqTest::ObjdumpListing(corpus.bytes, kBase);
    // The loop indexes `expected` by instruction number, so a listing of another length has to
    // stop the test here.
    ASSERT_EQ(expected.size(), corpus.instructions.size()) << "objdump output not understood";

    auto& decoder = *Common::Decoder::Instance();
    for (size_t i = 0; i < corpus.instructions.size(); ++i) {
        const auto [offset, length] = corpus.instructions[i];
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        ASSERT_TRUE(ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, corpus.bytes.data() + offset)));
        EXPECT_EQ(inst.length, length);
        // The address matters for relative branches, whose text shows the target. The call sits at
        // offset 52 and is 5 bytes long, so with its displacement of 0x10 it goes to 0x400039 +
        // 0x10 = 0x400049.
        EXPECT_EQ(Normalise(decoder.disassembleInst(inst, operands, kBase + offset)), expected[i]) << "instruction " << i;
    }
}

TEST(Decoder, RejectsTruncatedAndInvalidBytes) {
    auto& decoder = *Common::Decoder::Instance();
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const u8 truncated[] = {0x48, 0x8b, 0x43, 0x08};
    // The instruction needs its fourth byte, the displacement 08, but the length given ends before
    // it.
    EXPECT_FALSE(ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, truncated, 3)));
    const u8 invalid_in_long_mode[] = {0x06, 0x90}; // push es
    EXPECT_FALSE(ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, invalid_in_long_mode, 2)));
    const u8 ud2[] = {0x0f, 0x0b};
    // ud2 raises an exception when run, yet it is a defined instruction, so decoding has to
    // succeed.
    EXPECT_TRUE(ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, ud2, 2)));
    EXPECT_EQ(inst.length, 2);
}

TEST(NativeError, HostTexts) {
    EXPECT_EQ(Common::NativeErrorToString(ENOENT), "No such file or directory");
    // Set right before the call that reads it, because library calls in between may change errno.
    errno = EACCES;
    EXPECT_EQ(Common::GetLastErrorMsg(), "Permission denied");
    EXPECT_FALSE(Common::NativeErrorToString(99999).empty());
}

// Fault context: a write to a read-only page and a read of a no-access page, each resumed by
// opening the page from the handler.
struct FaultRecord {
    void* rip = nullptr;
    bool write = false;
    void* page = nullptr;
    int faults = 0;
};
// The handler gets no pointer from the test, so both sides share this global. `page` has to be set
// before the first fault, since the handler passes it to mprotect.
FaultRecord g_fault;

void OnFault(int, siginfo_t*, void* context) {
    g_fault.rip = Common::GetRip(context);
    g_fault.write = Common::IsWriteError(context);
    ++g_fault.faults;
    // Returning from the handler runs the faulting instruction again. Without the new access
    // rights it would fault again without end.
    mprotect(g_fault.page, 4096, PROT_READ | PROT_WRITE);
}

TEST(FaultContext, ReportsInstructionAndAccessKind) {
    struct sigaction action{}, previous{};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);

    // volatile makes the compiler keep the store and the later load as real memory accesses,
    // without which nothing would fault.
    auto* page = static_cast<volatile u32*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    g_fault.page = const_cast<u32*>(page);
    page[1] = 7;
    EXPECT_EQ(g_fault.faults, 1);
    EXPECT_TRUE(g_fault.write);
    // The reported address holds the faulting store: a mov to memory.
    auto& decoder = *Common::Decoder::Instance();
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    ASSERT_TRUE(ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, g_fault.rip)));
    EXPECT_EQ(inst.mnemonic, ZYDIS_MNEMONIC_MOV);
    EXPECT_EQ(operands[0].type, ZYDIS_OPERAND_TYPE_MEMORY);

    // The first fault left the page readable and writable, so it is closed again for the read. Its
    // contents survive the change, which is why the read still gives 7 once the handler has
    // reopened it.
    mprotect(g_fault.page, 4096, PROT_NONE);
    const u32 read = page[1];
    EXPECT_EQ(read, 7u);
    EXPECT_EQ(g_fault.faults, 2);
    EXPECT_FALSE(g_fault.write);

    munmap(g_fault.page, 4096);
    // Gives SIGSEGV back to the earlier handler, so that a crash in a later test is not taken for
    // one of these faults.
    sigaction(SIGSEGV, &previous, nullptr);
}

} // namespace decoder_test
