/*
 * Checks the shader setters dword by dword against expected packet streams. Two tests run tables
 * of Golden cases, in which a builder writes into a fresh poisoned buffer and the result is
 * compared with the listed words; a third table holds calls that must be refused and leave the
 * poison intact. The guest register blocks at the top feed the first two tests, while the embedded
 * shaders supply their own program addresses and register values. Padded ties the tables to the
 * buffer by filling the unwritten tail of a layout with the same poison value.
 */
#include <functional>

#include "core/libraries/gnmdriver/embedded_shaders.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "poisoned_buffer.h"

namespace shader_setters_test {

using namespace Libraries::GnmDriver;
using GnmTest::P;
using GnmTest::PoisonedBuffer;

// Guest register blocks; resource word 1 has every bit the modifiers may clear set.
constexpr u32 cs[] = {0x1234, 0, 0x0300FFFF, 0x2222, 64, 2, 1};
// The last three words are written in another order than they are stored: 0x33 goes first, to
// 0x207, then 0x11 to 0x1B1 and 0x22 to 0x1C3. Distinct values make a mix-up of source words
// visible.
constexpr u32 vs[] = {0x5678, 0, 0x0300FFFF, 0x3333, 0x11, 0x22, 0x33};
// With twelve words this is the longest block. The first four go to shader registers and the other
// eight to context registers, ending with 0xF at 0x8F.
constexpr u32 ps[] = {0x9ABC, 0, 0xAA, 0xBB, 4, 5, 6, 7, 8, 9, 0x10, 0xF};
// Serves both the Es and the Ls setters, which read the same four words but differ in their
// register offsets and modifier rules.
constexpr u32 es[] = {0x1111, 0, 0x0300FFFF, 0x4444};
// The last three words go to three separate context registers: 0xC to 0x2E5, 0xD to 0x29B and 0xE
// to 0x2E4.
constexpr u32 gs[] = {0x2222, 0, 0xA, 0xB, 0xC, 0xD, 0xE};
// Same tail values as gs but another mapping: 0xD and 0xE go out together from 0x286 and 0xC goes
// to 0x2DB. The value for 0x2D6 is not in the block; it is the setter's extra argument, 0x77 in
// the cases below.
constexpr u32 hs[] = {0x3333, 0, 0xA, 0xB, 0xC, 0xD, 0xE};

// A layout ends in a NOP packet that fills the rest of the reservation, and the setters write just
// its header and one zero. The remaining body keeps the poison, so the expected words are extended
// with P up to the full size. For Cs, 13 dwords of register writes plus a 12-dword NOP make 25.
std::vector<u32> Padded(std::vector<u32> words, size_t total) {
    words.resize(total, P);
    return words;
}

// One expected result: build must answer 0, and the buffer must then start with words. what names
// the case in failure messages.
struct Golden {
    const char* what;
    std::function<s32(u32*)> build;
    std::vector<u32> words;
};

// A non-zero modifier replaces bits 6 to 9 of resource word 1: with 0x40, 0x0300FFFF becomes
// 0x0300FC7F. Vs and Es take bits 24 and 25 from the modifier too, so Es with 0x80 gives
// 0x0000FCBF. Cs keeps those two bits, and Ls replaces them just when the modifier has one of
// them: 0x80 gives 0x0300FCBF, 0x01000080 gives 0x0100FCBF. A zero modifier changes nothing.
TEST(ShaderSetters, WriteTheirFixedLayoutWithTheModifierRules) {
    // The Update forms keep the length of the Set forms but turn context writes into NOPs: header
    // 0xC0016900 becomes 0xC0011000, and the register offset gets 0xC01E in its upper half. The
    // exception is the null block of UpdatePs350, whose write to 0x8F stays a real one. A null
    // pixel block has fewer writes, so its closing NOP is longer and the total is still 40. A
    // larger reservation does not stretch a layout: Vs given 40 dwords still produces 29.
    const std::vector<Golden> cases = {
        {"Cs", [](u32* b) { return sceGnmSetCsShader(b, 25, cs); },
         Padded({0xC0027600, 0x20C, 0x1234, 0, 0xC0027600, 0x212, 0x0300FFFF, 0x2222, 0xC0037600, 0x207, 64, 2, 1,
                 0xC00A1000, 0},
                25)},
        {"Cs, modifier keeps bits 24 and 25", [](u32* b) { return sceGnmSetCsShaderWithModifier(b, 25, cs, 0x40); },
         Padded({0xC0027600, 0x20C, 0x1234, 0, 0xC0027600, 0x212, 0x0300FC7F, 0x2222, 0xC0037600, 0x207, 64, 2, 1,
                 0xC00A1000, 0},
                25)},
        {"Vs, modifier 0x01000000", [](u32* b) { return sceGnmSetVsShader(b, 29, vs, 0x01000000); },
         Padded({0xC0027600, 0x48, 0x5678, 0, 0xC0027600, 0x4A, 0x0100FC3F, 0x3333, 0xC0016900, 0x207, 0x33,
                 0xC0016900, 0x1B1, 0x11, 0xC0016900, 0x1C3, 0x22, 0xC00A1000, 0},
                29)},
        {"Vs, larger reservation", [](u32* b) { return sceGnmSetVsShader(b, 40, vs, 0); },
         Padded({0xC0027600, 0x48, 0x5678, 0, 0xC0027600, 0x4A, 0x0300FFFF, 0x3333, 0xC0016900, 0x207, 0x33,
                 0xC0016900, 0x1B1, 0x11, 0xC0016900, 0x1C3, 0x22, 0xC00A1000, 0},
                29)},
        {"UpdateVs", [](u32* b) { return sceGnmUpdateVsShader(b, 29, vs, 0); },
         Padded({0xC0027600, 0x48, 0x5678, 0, 0xC0027600, 0x4A, 0x0300FFFF, 0x3333, 0xC0011000, 0xC01E0207, 0x33,
                 0xC0011000, 0xC01E01B1, 0x11, 0xC0011000, 0xC01E01C3, 0x22, 0xC00A1000, 0},
                29)},
        {"Ps", [](u32* b) { return sceGnmSetPsShader(b, 40, ps); },
         Padded({0xC0027600, 0x08, 0x9ABC, 0, 0xC0027600, 0x0A, 0xAA, 0xBB, 0xC0026900, 0x1C4, 4, 5, 0xC0026900, 0x1B3,
                 6, 7, 0xC0016900, 0x1B6, 8, 0xC0016900, 0x1B8, 9, 0xC0016900, 0x203, 0x10, 0xC0016900, 0x8F, 0xF,
                 0xC00A1000, 0},
                40)},
        {"UpdatePs350", [](u32* b) { return sceGnmUpdatePsShader350(b, 40, ps); },
         Padded({0xC0027600, 0x08, 0x9ABC, 0, 0xC0027600, 0x0A, 0xAA, 0xBB, 0xC0021000, 0xC01E01C4, 4, 5, 0xC0021000,
                 0xC01E01B3, 6, 7, 0xC0011000, 0xC01E01B6, 8, 0xC0011000, 0xC01E01B8, 9, 0xC0011000, 0xC01E0203,
                 0x10, 0xC0011000, 0xC01E008F, 0xF, 0xC00A1000, 0},
                40)},
        {"Ps, null block", [](u32* b) { return sceGnmSetPsShader(b, 40, nullptr); },
         Padded({0xC0027600, 0x08, 0, 0, 0xC0016900, 0x203, 0, 0xC01F1000, 0}, 40)},
        {"Ps350, null block", [](u32* b) { return sceGnmSetPsShader350(b, 40, nullptr); },
         Padded({0xC0027600, 0x08, 0, 0, 0xC0016900, 0x203, 0, 0xC0016900, 0x8F, 0xF, 0xC01C1000, 0}, 40)},
        {"UpdatePs, null block", [](u32* b) { return sceGnmUpdatePsShader(b, 40, nullptr); },
         Padded({0xC0027600, 0x08, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC01F1000, 0}, 40)},
        {"UpdatePs350, null block", [](u32* b) { return sceGnmUpdatePsShader350(b, 40, nullptr); },
         Padded({0xC0027600, 0x08, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC0016900, 0x8F, 0xF, 0xC01C1000, 0}, 40)},
        {"Es, modifier 0x80 clears bits 24 and 25", [](u32* b) { return sceGnmSetEsShader(b, 20, es, 0x80); },
         Padded({0xC0027600, 0xC8, 0x1111, 0, 0xC0027600, 0xCA, 0x0000FCBF, 0x4444, 0xC00A1000, 0}, 20)},
        {"Ls, modifier 0x80 keeps bits 24 and 25", [](u32* b) { return sceGnmSetLsShader(b, 23, es, 0x80); },
         Padded({0xC0027600, 0x148, 0x1111, 0, 0xC0017600, 0x14B, 0x4444, 0xC0027600, 0x14A, 0x0300FCBF, 0x4444,
                 0xC00A1000, 0},
                23)},
        {"Ls, modifier with bit 24", [](u32* b) { return sceGnmSetLsShader(b, 23, es, 0x01000080); },
         Padded({0xC0027600, 0x148, 0x1111, 0, 0xC0017600, 0x14B, 0x4444, 0xC0027600, 0x14A, 0x0100FCBF, 0x4444,
                 0xC00A1000, 0},
                23)},
        {"Gs", [](u32* b) { return sceGnmSetGsShader(b, 29, gs); },
         Padded({0xC0027600, 0x88, 0x2222, 0, 0xC0027600, 0x8A, 0xA, 0xB, 0xC0016900, 0x2E5, 0xC, 0xC0016900, 0x29B,
                 0xD, 0xC0016900, 0x2E4, 0xE, 0xC00A1000, 0},
                29)},
        {"UpdateGs", [](u32* b) { return sceGnmUpdateGsShader(b, 29, gs); },
         Padded({0xC0027600, 0x88, 0x2222, 0, 0xC0027600, 0x8A, 0xA, 0xB, 0xC0011000, 0xC01E02E5, 0xC, 0xC0011000,
                 0xC01E029B, 0xD, 0xC0011000, 0xC01E02E4, 0xE, 0xC00A1000, 0},
                29)},
        {"Hs", [](u32* b) { return sceGnmSetHsShader(b, 30, hs, 0x77); },
         Padded({0xC0027600, 0x108, 0x3333, 0, 0xC0027600, 0x10A, 0xA, 0xB, 0xC0026900, 0x286, 0xD, 0xE, 0xC0016900,
                 0x2DB, 0xC, 0xC0016900, 0x2D6, 0x77, 0xC00A1000, 0},
                30)},
        {"UpdateHs", [](u32* b) { return sceGnmUpdateHsShader(b, 30, hs, 0x77); },
         Padded({0xC0027600, 0x108, 0x3333, 0, 0xC0027600, 0x10A, 0xA, 0xB, 0xC0021000, 0xC01E0286, 0xD, 0xE,
                 0xC0011000, 0xC01E02DB, 0xC, 0xC0011000, 0xC01E02D6, 0x77, 0xC00A1000, 0},
                30)},
    };
    for (const auto& c : cases) {
        PoisonedBuffer buf;
        // A refused build leaves nothing worth comparing, so this ends the test, whereas a word
        // mismatch below lets the remaining cases run.
        ASSERT_EQ(c.build(buf.data()), 0) << c.what;
        EXPECT_EQ(GnmTest::Hex(buf.Written(c.words.size())), GnmTest::Hex(c.words)) << c.what;
    }
}

// Sizes are tried one dword below the layout's length, such as 24 for Cs and 39 for Ps. Allowed
// modifier bits differ by stage: 0x01000000 is refused for Cs although Vs takes it. A null block
// is an error except in the pixel setters, so the UpdatePs case fails for its null buffer alone.
TEST(ShaderSetters, RefuseBadArgumentsWithoutWriting) {
    // Word 1 holds the upper part of the program address and must be zero in a guest block. Twelve
    // words are enough for the longest reader, the pixel setter.
    constexpr u32 high_address[] = {0x1234, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The expected answer is part of the case because an unknown embedded shader id has its own
    // error code, while the other refusals answer -1.
    const std::vector<std::tuple<const char*, s32, std::function<s32(u32*)>>> cases = {
        {"Cs null buffer", -1, [](u32*) { return sceGnmSetCsShader(nullptr, 25, cs); }},
        {"Cs size 24", -1, [](u32* b) { return sceGnmSetCsShader(b, 24, cs); }},
        {"Cs null block", -1, [](u32* b) { return sceGnmSetCsShader(b, 25, nullptr); }},
        {"Cs high address", -1, [&](u32* b) { return sceGnmSetCsShader(b, 25, high_address); }},
        {"Cs modifier 0x01000000", -1, [](u32* b) { return sceGnmSetCsShaderWithModifier(b, 25, cs, 0x01000000); }},
        {"Vs modifier bit 0", -1, [](u32* b) { return sceGnmSetVsShader(b, 29, vs, 1); }},
        {"Vs size 28", -1, [](u32* b) { return sceGnmSetVsShader(b, 28, vs, 0); }},
        {"UpdateVs null block", -1, [](u32* b) { return sceGnmUpdateVsShader(b, 29, nullptr, 0); }},
        {"Ps size 39", -1, [](u32* b) { return sceGnmSetPsShader(b, 39, ps); }},
        {"Ps350 high address", -1, [&](u32* b) { return sceGnmSetPsShader350(b, 40, high_address); }},
        {"UpdatePs null buffer", -1, [](u32*) { return sceGnmUpdatePsShader(nullptr, 40, nullptr); }},
        {"Es modifier bit 28", -1, [](u32* b) { return sceGnmSetEsShader(b, 20, es, 0x10000000); }},
        {"Es size 19", -1, [](u32* b) { return sceGnmSetEsShader(b, 19, es, 0); }},
        {"Gs high address", -1, [&](u32* b) { return sceGnmSetGsShader(b, 29, high_address); }},
        {"UpdateGs size 28", -1, [](u32* b) { return sceGnmUpdateGsShader(b, 28, gs); }},
        {"Hs size 29", -1, [](u32* b) { return sceGnmSetHsShader(b, 29, hs, 0); }},
        // The layout is 30 dwords: a 29-dword reservation must not get a filler reaching past it.
        {"UpdateHs size 29", -1, [](u32* b) { return sceGnmUpdateHsShader(b, 29, hs, 0); }},
        {"Ls modifier bit 1", -1, [](u32* b) { return sceGnmSetLsShader(b, 23, es, 2); }},
        {"Ls null block", -1, [](u32* b) { return sceGnmSetLsShader(b, 23, nullptr, 0); }},
        {"EmbeddedPs id 2", static_cast<s32>(0x8EEE00FF), [](u32* b) { return sceGnmSetEmbeddedPsShader(b, 40, 2, 0); }},
        {"EmbeddedVs id 1", static_cast<s32>(0x8EEE00FF), [](u32* b) { return sceGnmSetEmbeddedVsShader(b, 29, 1, 0); }},
    };
    for (const auto& [what, answer, build] : cases) {
        PoisonedBuffer buf;
        EXPECT_EQ(build(buf.data()), answer) << what;
        // Checked for refusals of every kind listed, so arguments have to be validated before the
        // first dword is written.
        EXPECT_TRUE(buf.Untouched()) << what;
    }
}

// Sizes of 0 and 1 and a modifier of 0xFFFFFFFF are accepted here, though the guest-block setters
// would refuse them. For Vs 0 the modifier 0x01000000 also has no effect: the resource word stays
// 0xC0000.
TEST(ShaderSetters, EmbeddedShadersBindTheBuiltInProgramsWhateverTheSizeAndModifier) {
    const auto& shaders = EmbeddedShaders::Get();
    // Program registers hold the address in units of 256 bytes. These are host pointers known just
    // at run time, and their upper half may be non-zero, so both halves are computed and not
    // written as constants.
    const auto address = [](const u32* program) { return reinterpret_cast<u64>(program) >> 8; };
    // Adds the parts the two pixel programs share: the address write in front, the closing NOP
    // behind and poison up to 40 dwords. rest holds the register writes in which they differ.
    const auto ps_words = [&](const u32* program, std::vector<u32> rest) {
        std::vector<u32> words{0xC0027600, 0x08, static_cast<u32>(address(program)),
                               static_cast<u32>(address(program) >> 32)};
        words.insert(words.end(), rest.begin(), rest.end());
        words.insert(words.end(), {0xC00A1000, 0});
        return Padded(words, 40);
    };
    const std::vector<Golden> cases = {
        {"Ps 0", [](u32* b) { return sceGnmSetEmbeddedPsShader(b, 0, 0, 0xFFFFFFFF); },
         ps_words(shaders.ps0, {0xC0027600, 0x0A, 0xC0000, 4, 0xC0026900, 0x1C4, 0, 4, 0xC0026900, 0x1B3, 2, 2,
                                0xC0016900, 0x1B6, 0, 0xC0016900, 0x1B8, 0, 0xC0016900, 0x203, 0x10, 0xC0016900, 0x8F,
                                0xF})},
        {"Ps 1", [](u32* b) { return sceGnmSetEmbeddedPsShader(b, 1, 1, 0); },
         ps_words(shaders.ps1, {0xC0027600, 0x0A, 0x2000, 0, 0xC0026900, 0x1C4, 0, 2, 0xC0026900, 0x1B3, 2, 2,
                                0xC0016900, 0x1B6, 0, 0xC0016900, 0x1B8, 0, 0xC0016900, 0x203, 0x10, 0xC0016900, 0x8F,
                                3})},
        {"Vs 0", [](u32* b) { return sceGnmSetEmbeddedVsShader(b, 0, 0, 0x01000000); },
         Padded({0xC0027600, 0x48, static_cast<u32>(address(shaders.vs)), static_cast<u32>(address(shaders.vs) >> 32),
                 0xC0027600, 0x4A, 0xC0000, 4, 0xC0016900, 0x207, 0, 0xC0016900, 0x1B1, 0, 0xC0016900, 0x1C3, 4,
                 0xC00A1000, 0},
                29)},
    };
    for (const auto& c : cases) {
        PoisonedBuffer buf;
        ASSERT_EQ(c.build(buf.data()), 0) << c.what;
        EXPECT_EQ(GnmTest::Hex(buf.Written(c.words.size())), GnmTest::Hex(c.words)) << c.what;
    }
}

} // namespace shader_setters_test
