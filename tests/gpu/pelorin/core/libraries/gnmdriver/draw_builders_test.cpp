/*
 * Calls each draw and dispatch builder on a poisoned buffer and compares the result with the exact
 * dwords expected, or checks that a bad call returns -1 and writes nothing. The expected runs
 * include the filler packet that pads a builder's fixed size, with poison where its payload is
 * left alone. Some words differ in Neo mode, so a row can carry replacements that are applied
 * before the comparison. The final test covers a call that ends the process.
 */
#include <functional>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "poisoned_buffer.h"

namespace draw_builders_test {

using namespace Libraries::GnmDriver;
using GnmTest::P;
using GnmTest::PoisonedBuffer;

// One accepted call and its result. The length of `words` is also the size passed to the builder,
// since each builder takes one exact size.
struct Golden {
    const char* what;
    std::function<s32(u32*)> build;
    std::vector<u32> words;                      // P: left as it was
    std::vector<std::pair<u32, u32>> neo_words; // (index, value) that differ in Neo mode
};

TEST(DrawBuilders, WriteTheirExactRunWithOnlyTheFillersHeadAndFirstPayloadWord) {
    // A packet is its header count plus two dwords long: DrawIndexAuto has 3 and its filler 4,
    // making the 7 passed in. Flag bits 29 to 31 reach the draw initiator only in Neo mode, so
    // 0xE0000001 gives 2 normally and 0xE0000002 on Neo. Stages with a table entry add a base to
    // the register numbers: stage 2 turns 3 and 4 into 0x4F and 0x50, while stage 3 passes 1 and 2
    // through. A vertex or instance register of 0 stays 0 in these rows.
    const std::vector<Golden> cases = {
        {"DrawIndexAuto 3", [](u32* b) { return sceGnmDrawIndexAuto(b, 7, 3, 0); },
         {0xC0012D00, 3, 2, 0xC0021000, 0, P, P}},
        {"DrawIndexAuto with the Neo flag bits",
         [](u32* b) { return sceGnmDrawIndexAuto(b, 7, 3, 0xE0000001); },
         {0xC0012D00, 3, 2, 0xC0021000, 0, P, P},
         {{2, 0xE0000002}}},
        {"DrawIndex", [](u32* b) { return sceGnmDrawIndex(b, 10, 5, 0x1234'9ABC'DEF0, 0xE0000001, 7); },
         {0xC0042700, 5, 0x9ABCDEF0, 0x1234, 5, 0, 0xC0021000, 0, P, P},
         {{5, 0xE0000000}}},
        {"DrawIndexOffset, predicated", [](u32* b) { return sceGnmDrawIndexOffset(b, 9, 7, 9, 0x20000001); },
         {0xC0033501, 9, 7, 9, 0, 0xC0021000, 0, P, P},
         {{4, 0x20000000}}},
        {"DrawIndirect, vertex stage", [](u32* b) { return sceGnmDrawIndirect(b, 9, 0x40, 2, 3, 4, 1); },
         {0xC0032401, 0x40, 0x4F, 0x50, 2, 0xC0021000, 0, P, P}},
        {"DrawIndexIndirect, no vertex register",
         [](u32* b) { return sceGnmDrawIndexIndirect(b, 9, 0x80, 6, 0, 15, 0x80000000); },
         {0xC0032500, 0x80, 0, 0x15B, 0, 0xC0021000, 0, P, P},
         {{4, 0x80000000}}},
        {"DrawIndirectMulti, stage without a table entry",
         [](u32* b) { return sceGnmDrawIndirectMulti(b, 11, 0x10, 5, 3, 1, 2, 0); },
         {0xC0052C00, 0x10, 1, 2, 5, 16, 2, 0xC0021000, 0, P, P}},
        {"DrawIndexIndirectMulti, export stage",
         [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0x20, 8, 4, 2, 0, 1); },
         {0xC0053801, 0x20, 0xCE, 0, 8, 20, 0, 0xC0021000, 0, P, P}},
        {"DrawIndirectCountMulti with a count address",
         [](u32* b) { return sceGnmDrawIndirectCountMulti(b, 16, 0x30, 4, 0x1'0000'0040, 2, 1, 2, 0x40000001); },
         {0xC0011000, 0, P, 0xC0089C01, 0x30, 0x4D, 0x4E, 0x40000000, 4, 0x40, 1, 16, 2, 0xC0011000, 0, P},
         {{12, 0x40000002}}},
        {"DrawIndexIndirectCountMulti without one",
         [](u32* b) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 0x30, 4, 0, 4, 0, 0, 0); },
         {0xC0011000, 0, P, 0xC0089D00, 0x30, 0, 0, 0, 4, 0, 0, 20, 0, 0xC0011000, 0, P}},
        {"DispatchDirect, predicated, initiator bits 3 and 4",
         [](u32* b) { return sceGnmDispatchDirect(b, 9, 8, 4, 2, 0xFFFFFFFF); },
         {0xC0031503, 8, 4, 2, 0x19, 0xC0021000, 0, P, P}},
        {"DispatchDirect, largest counts",
         [](u32* b) { return sceGnmDispatchDirect(b, 9, 0x7FFFFFFF, 1, 1, 6); },
         {0xC0031502, 0x7FFFFFFF, 1, 1, 1, 0xC0021000, 0, P, P}},
        {"DispatchIndirect", [](u32* b) { return sceGnmDispatchIndirect(b, 7, 0x100, 8); },
         {0xC0011602, 0x100, 9, 0xC0021000, 0, P, P}},
        {"DispatchIndirectOnMec", [](u32* b) { return sceGnmDispatchIndirectOnMec(b, 8, 0x2'0000'1000, 0x11); },
         {0xC0021603, 0x1000, 2, 0x11, 0xC0021000, 0, P, P}},
    };
    for (const auto& c : cases) {
        PoisonedBuffer buf;
        ASSERT_EQ(c.build(buf.data()), 0) << c.what;
        // Copied because the table is const, then patched by index for Neo mode.
        auto expected = c.words;
        if (GnmTest::Neo()) {
            for (auto [index, value] : c.neo_words) {
                expected[index] = value;
            }
        }
        EXPECT_EQ(GnmTest::Hex(buf.Written(expected.size())), GnmTest::Hex(expected)) << c.what;
    }
}

TEST(DrawBuilders, RefuseBadArgumentsWithoutWriting) {
    // Each row breaks one argument of a call that would otherwise be accepted. Several sit just
    // past a limit that the accepted calls reach: vertex register 16 against an instance register
    // of 15, or a dispatch count of 0x80000000 against 0x7FFFFFFF. The indexed multi draw refuses
    // stage 3, which the plain multi draw takes. The null-buffer row ignores the poisoned buffer,
    // so only its return value tells anything.
    const std::vector<std::pair<const char*, std::function<s32(u32*)>>> cases = {
        {"DrawIndex null buffer", [](u32*) { return sceGnmDrawIndex(nullptr, 10, 3, 0x1000, 0, 0); }},
        {"DrawIndex odd address", [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0x1001, 0, 0); }},
        {"DrawIndex null address", [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0, 0, 0); }},
        {"DrawIndex flags 2", [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0x1000, 2, 0); }},
        {"DrawIndex size 9", [](u32* b) { return sceGnmDrawIndex(b, 9, 3, 0x1000, 0, 0); }},
        {"DrawIndexAuto flags 0x10000000", [](u32* b) { return sceGnmDrawIndexAuto(b, 7, 3, 0x10000000); }},
        {"DrawIndexAuto size 8", [](u32* b) { return sceGnmDrawIndexAuto(b, 8, 3, 0); }},
        {"DrawIndexOffset size 10", [](u32* b) { return sceGnmDrawIndexOffset(b, 10, 0, 3, 0); }},
        {"DrawIndirect stage 7", [](u32* b) { return sceGnmDrawIndirect(b, 9, 0, 7, 0, 0, 0); }},
        {"DrawIndirect vertex register 16", [](u32* b) { return sceGnmDrawIndirect(b, 9, 0, 2, 16, 0, 0); }},
        {"DrawIndexIndirect instance register 0x80000000",
         [](u32* b) { return sceGnmDrawIndexIndirect(b, 9, 0, 2, 0, 0x80000000, 0); }},
        {"DrawIndirectMulti size 9", [](u32* b) { return sceGnmDrawIndirectMulti(b, 9, 0, 1, 2, 0, 0, 0); }},
        {"DrawIndexIndirectMulti stage 0", [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 0, 0, 0, 0); }},
        {"DrawIndexIndirectMulti stage 1", [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 1, 0, 0, 0); }},
        {"DrawIndexIndirectMulti stage 3", [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 3, 0, 0, 0); }},
        {"DrawIndexIndirectMulti stage 5", [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 5, 0, 0, 0); }},
        {"DrawIndirectCountMulti stage 7",
         [](u32* b) { return sceGnmDrawIndirectCountMulti(b, 16, 0, 1, 0, 7, 0, 0, 0); }},
        {"DrawIndirectCountMulti size 15",
         [](u32* b) { return sceGnmDrawIndirectCountMulti(b, 15, 0, 1, 0, 2, 0, 0, 0); }},
        {"DrawIndexIndirectCountMulti stage 3",
         [](u32* b) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 0, 1, 0, 3, 0, 0, 0); }},
        {"DispatchDirect y 0x80000000", [](u32* b) { return sceGnmDispatchDirect(b, 9, 1, 0x80000000, 1, 0); }},
        {"DispatchIndirect size 8", [](u32* b) { return sceGnmDispatchIndirect(b, 8, 0, 0); }},
        {"DispatchIndirectOnMec unaligned", [](u32* b) { return sceGnmDispatchIndirectOnMec(b, 8, 0x1002, 0); }},
        {"DispatchIndirectOnMec null", [](u32* b) { return sceGnmDispatchIndirectOnMec(b, 8, 0, 0); }},
    };
    for (const auto& [what, build] : cases) {
        PoisonedBuffer buf;
        // These builders report a refusal as -1, since 0 is their success value; the default-state
        // calls return a size and use 0 for refusal.
        EXPECT_EQ(build(buf.data()), -1) << what;
        EXPECT_TRUE(buf.Untouched()) << what;
    }
}

// The suite's name ends in DeathTest so that GoogleTest runs it ahead of the ordinary suites.
TEST(DrawBuildersDeathTest, MultiInstancedDrawStopsTheProcess) {
    // The call runs in a child process, which must exit with code 23 and print the message to
    // stderr. The test itself survives and goes on to the next check.
    EXPECT_EXIT(sceGnmDrawIndexMultiInstanced(), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EQ(sceGnmDrawOpaqueAuto(), 0);
}

} // namespace draw_builders_test
