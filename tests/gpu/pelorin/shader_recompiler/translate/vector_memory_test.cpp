// Buffer and image instructions, assembled by llvm-mc-15 -arch=amdgcn -mcpu=bonaire: the modifier
// words field by field, the raw addresses and descriptors, and the registers written, through the
// wave evaluator (each resource read gives lane L component C the value base + 0x100 C + L).
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace vector_memory_test {

using IR::Test::Lane;
using IR::Test::ResourceAccess;

/// Every instruction of these tests is 8 bytes and starts here: its program counter is past it.
constexpr u32 StartPc = 0x12340;
// The instruction words keep the low 16 bits of the program counter: 0x12340 + 8 = 0x12348 is
// stored as 0x2348.
constexpr u32 PcLow = (StartPc + 8) & 0xFFFF;
// Bit 15 is set, so a signed 16-bit load of this value shows its sign extension.
constexpr u32 Base = 0x8000;

// The value the evaluator gives for component c in a lane: component 2 in lane 3 is 0x8000 + 0x200
// + 3 = 0x8203.
u32 Component(u32 c, u32 lane = 0, u32 base = Base) {
    return base + 0x100 * c + lane;
}

/// A fixture with distinct SGPR and VGPR contents: s[N] = 0x5000 + N, v[N] = 0x3F800000 + N in
/// every lane (a float near 1.0 with N in its low bits).
struct MemoryFixture : TranslateFixture {
    // The 32 registers of each kind cover the operands used below, up to s19 for samplers and v12
    // for addresses. As their contents differ, a wrong register shows up as a wrong value.
    MemoryFixture() : TranslateFixture{HwStage::Fragment, SwStage::Fragment} {
        for (u32 i = 0; i < 32; ++i) {
            wave.sgpr[i] = 0x5000 + i;
            wave.SetVgprAllLanes(i, Vgpr(i));
        }
        wave.resource_base = Base;
    }

    static u32 Vgpr(u32 reg) {
        return 0x3F800000 + reg;
    }

    // Fills the fixture's block; the Translator is local and may go, since the tests read the
    // block, info and wave. Call it once per fixture with one instruction, as Access() and Ran()
    // expect a single access.
    void Translate(const std::vector<u32>& words) {
        const std::vector<GcnInst> code = DecodeWords(words);
        Translator translator{info, runtime_info, profile};
        translator.Translate(block, StartPc, IR::Condition::True, code);
    }

    /// The single buffer or image instruction of the block.
    const IR::Inst& Access() const {
        const IR::Inst* found = nullptr;
        // Address and descriptor code surrounds the access, so it is found by opcode. The two
        // ranges rely on the order of the IR::Opcode enumerators: a resource opcode placed outside
        // them would not be found.
        for (const IR::Inst& inst : *block) {
            const IR::Opcode op = inst.GetOpcode();
            if ((op >= IR::Opcode::LoadBufferU8 && op <= IR::Opcode::BufferAtomicFCmpSwap32) ||
                (op >= IR::Opcode::ImageSampleRaw && op <= IR::Opcode::ImageAtomicCmpSwap32)) {
                EXPECT_EQ(found, nullptr) << "more than one access";
                found = &inst;
            }
        }
        EXPECT_NE(found, nullptr) << "no access";
        return *found;
    }

    // Runs the translated block and returns the recorded access, whose args hold the operand
    // values of that run. Translate must come first, and state such as resource_base must be set
    // by then.
    const ResourceAccess& Ran() {
        Run();
        EXPECT_EQ(wave.accesses.size(), 1u);
        return wave.accesses.at(0);
    }

    // Meaningful after Run() or Ran(); before that it gives the fixture's initial Vgpr(reg).
    u32 Written(u32 reg, u32 lane = 0) const {
        return wave.vgpr.at(reg)[lane];
    }
};

// Builds the expected modifier word. Fields not assigned here stay zero, and the two formats
// default to 0 for instructions that carry none of their own.
IR::BufferInstInfo BufferWord(bool idxen, bool offen, u32 offset, bool slc, bool glc, bool typed, u32 dfmt = 0,
                              u32 nfmt = 0) {
    IR::BufferInstInfo word{};
    word.index_enable.Assign(idxen);
    word.voffset_enable.Assign(offen);
    word.inst_offset.Assign(offset);
    word.system_coherent.Assign(slc);
    word.globally_coherent.Assign(glc);
    word.typed.Assign(typed);
    word.inst_data_fmt.Assign(static_cast<AmdGpu::DataFormat>(dfmt));
    word.inst_num_fmt.Assign(static_cast<AmdGpu::NumberFormat>(nfmt));
    word.pc.Assign(PcLow);
    return word;
}

TEST(VectorMemory, BufferInfoWordAddressAndDescriptorFollowTheAddressingBits) {
    struct Case {
        std::vector<u32> words;
        const char* text;
        IR::BufferInstInfo word;
        Lane address; // index, voffset, soffset
        u32 first_sgpr;
    };
    // With both enables set the first address register is the index and the second the offset.
    // With one enable set, v2 alone serves as whichever is enabled.
    const u32 v2 = MemoryFixture::Vgpr(2);
    const u32 v3 = MemoryFixture::Vgpr(3);
    // In the first case 0xE030700C holds offset 12 in its low 12 bits and offen, idxen and glc in
    // bits 12 to 14. In 0x01410102 the top byte names s1 as soffset; a top byte of 0x80 is the
    // inline constant 0 and 0x90 is 16. The resource field counts in groups of four SGPRs, so 1
    // means s[4:7]. The buffer_*_format_* forms are typed but carry no format, hence their zero
    // formats.
    const Case cases[] = {
        {{0xE030700C, 0x01410102}, "buffer_load_dword v1, v[2:3], s[4:7], s1 idxen offen offset:12 glc slc",
         BufferWord(true, true, 12, true, true, false), {v2, v3, 0x5001}, 4},
        {{0xE0300008, 0x80010100}, "buffer_load_dword v1, off, s[4:7], 0 offset:8",
         BufferWord(false, false, 8, false, false, false), {0, 0, 0}, 4},
        {{0xE0302000, 0x02010102}, "buffer_load_dword v1, v2, s[4:7], s2 idxen",
         BufferWord(true, false, 0, false, false, false), {v2, 0, 0x5002}, 4},
        {{0xE0301000, 0x90010102}, "buffer_load_dword v1, v2, s[4:7], 16 offen",
         BufferWord(false, true, 0, false, false, false), {0, v2, 16}, 4},
        {{0xEB992000, 0x80020102},
         "tbuffer_load_format_xy v[1:2], v2, s[8:11], 0 format:[BUF_DATA_FORMAT_8_8,BUF_NUM_FORMAT_FLOAT] idxen",
         BufferWord(true, false, 0, false, false, true, 3, 7), {v2, 0, 0}, 8},
        {{0xE0082000, 0x80020402}, "buffer_load_format_xyz v[4:6], v2, s[8:11], 0 idxen",
         BufferWord(true, false, 0, false, false, true), {v2, 0, 0}, 8},
        {{0xEA241000, 0x80020402},
         "tbuffer_store_format_x v4, v2, s[8:11], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT] offen",
         BufferWord(false, true, 0, false, false, true, 4, 4), {0, v2, 0}, 8},
        {{0xE0C85000, 0x80020402}, "buffer_atomic_add v4, v2, s[8:11], 0 offen glc",
         BufferWord(false, true, 0, false, true, false), {0, v2, 0}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MemoryFixture f;
        f.Translate(c.words);
        ASSERT_FALSE(f.info.translation_failed);
        const auto word = f.Access().Flags<IR::BufferInstInfo>();
        // The raw comparison covers the whole word; the field checks after it show which part
        // differs when it fails.
        EXPECT_EQ(word.raw, c.word.raw) << std::hex << word.raw << " != " << c.word.raw;
        EXPECT_EQ(word.index_enable.Value(), c.word.index_enable.Value());
        EXPECT_EQ(word.inst_data_fmt.Value(), c.word.inst_data_fmt.Value());
        EXPECT_EQ(word.inst_num_fmt.Value(), c.word.inst_num_fmt.Value());
        EXPECT_EQ(word.pc.Value(), PcLow);
        EXPECT_EQ(word.flatbuf_off_dw.Value(), 0u);
        // The address operand is a vector of index, voffset and soffset, put together in the
        // block.
        EXPECT_EQ(f.Access().Arg(1).Inst()->GetOpcode(), IR::Opcode::CompositeConstructU32x3);
        const ResourceAccess& access = f.Ran();
        // The immediate offset is not added in: the first case has offset 12 and still expects
        // plain 0x5001 as soffset. It travels in the modifier word instead.
        EXPECT_EQ(access.args.at(1)[0], c.address[0]);
        EXPECT_EQ(access.args.at(1)[1], c.address[1]);
        EXPECT_EQ(access.args.at(1)[2], c.address[2]);
        for (u32 i = 0; i < 4; ++i) {
            // The descriptor is four consecutive SGPRs; for s[8:11] the dwords are 0x5008 to
            // 0x500B.
            EXPECT_EQ(access.args.at(0)[i], 0x5000 + c.first_sgpr + i) << "descriptor dword " << i;
        }
    }
}

TEST(VectorMemory, BufferLoadsWriteTheirComponentsWidened) {
    struct Case {
        std::vector<u32> words;
        const char* text;
        IR::Opcode op;
        // What the resource returns for component 0 in lane 0. The byte loads use 0x180, so lane 3
        // reads 0x183: the bits above the byte must be dropped, and bit 7 of the remaining 0x83 is
        // set, which gives 0xFFFFFF83 signed and 0x83 unsigned.
        u32 base;
        std::vector<std::pair<u32, u32>> writes; // register, value in lane 3
    };
    // A lane other than 0 shows that the values are taken per lane.
    const u32 lane = 3;
    const Case cases[] = {
        {{0xEB992000, 0x80020102}, "tbuffer_load_format_xy v[1:2], v2, s[8:11], 0 format:[8_8,FLOAT] idxen",
         IR::Opcode::LoadBufferFormatF32, Base, {{1, Component(0, lane)}, {2, Component(1, lane)}}},
        {{0xE0082000, 0x80020402}, "buffer_load_format_xyz v[4:6], v2, s[8:11], 0 idxen",
         IR::Opcode::LoadBufferFormatF32, Base,
         {{4, Component(0, lane)}, {5, Component(1, lane)}, {6, Component(2, lane)}}},
        {{0xE03C1000, 0x80020402}, "buffer_load_dwordx3 v[4:6], v2, s[8:11], 0 offen", IR::Opcode::LoadBufferU32x3,
         Base, {{4, Component(0, lane)}, {5, Component(1, lane)}, {6, Component(2, lane)}}},
        {{0xE0300008, 0x80010100}, "buffer_load_dword v1, off, s[4:7], 0 offset:8", IR::Opcode::LoadBufferU32, Base,
         {{1, Component(0, lane)}}},
        {{0xE02C1000, 0x80010102}, "buffer_load_sshort v1, v2, s[4:7], 0 offen", IR::Opcode::LoadBufferU16, 0x8000,
         {{1, 0xFFFF8003}}},
        {{0xE0281000, 0x80010102}, "buffer_load_ushort v1, v2, s[4:7], 0 offen", IR::Opcode::LoadBufferU16, 0x8000,
         {{1, 0x8003}}},
        {{0xE0241000, 0x80010102}, "buffer_load_sbyte v1, v2, s[4:7], 0 offen", IR::Opcode::LoadBufferU8, 0x180,
         {{1, 0xFFFFFF83}}},
        {{0xE0201000, 0x80010102}, "buffer_load_ubyte v1, v2, s[4:7], 0 offen", IR::Opcode::LoadBufferU8, 0x180,
         {{1, 0x83}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MemoryFixture f;
        // Replaces the fixture's default and has to happen before Run(), when the resource is
        // read.
        f.wave.resource_base = c.base;
        f.Translate(c.words);
        EXPECT_EQ(f.Access().GetOpcode(), c.op);
        f.Run();
        std::vector<u32> registers;
        for (const auto& [reg, value] : c.writes) {
            registers.push_back(reg);
            EXPECT_EQ(f.Written(reg, lane), value) << "v" << reg;
        }
        // The list of writes must match in order and length, so a load that also touched a
        // register past its components would fail here.
        EXPECT_EQ(f.wave.vgpr_writes, registers);
    }
}

TEST(VectorMemory, BufferStoresNarrowOrPadTheirData) {
    struct Case {
        std::vector<u32> words;
        const char* text;
        IR::Opcode op;
        // Elements not given are zero, and the whole Lane is compared, so the operand must have
        // nothing beyond the stored data.
        Lane data;
    };
    // v4 holds 0x3F800004, so the short store must pass 0x0004 and the byte store 0x04, without
    // the upper bits.
    const u32 v4 = MemoryFixture::Vgpr(4);
    const u32 v5 = MemoryFixture::Vgpr(5);
    const Case cases[] = {
        {{0xE0142000, 0x80020402}, "buffer_store_format_xy v[4:5], v2, s[8:11], 0 idxen",
         IR::Opcode::StoreBufferFormatF32, {v4, v5, 0, 0}},
        {{0xEA241000, 0x80020402}, "tbuffer_store_format_x v4, v2, s[8:11], 0 format:[32,UINT] offen",
         IR::Opcode::StoreBufferFormatF32, {v4, 0, 0, 0}},
        {{0xE0741000, 0x80020402}, "buffer_store_dwordx2 v[4:5], v2, s[8:11], 0 offen", IR::Opcode::StoreBufferU32x2,
         {v4, v5}},
        {{0xE0681000, 0x80020402}, "buffer_store_short v4, v2, s[8:11], 0 offen", IR::Opcode::StoreBufferU16,
         {v4 & 0xFFFF}},
        {{0xE0601000, 0x80020402}, "buffer_store_byte v4, v2, s[8:11], 0 offen", IR::Opcode::StoreBufferU8,
         {v4 & 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MemoryFixture f;
        f.Translate(c.words);
        const IR::Inst& store = f.Access();
        EXPECT_EQ(store.GetOpcode(), c.op);
        // Format stores pass four components whatever their count; the missing ones are filled in
        // by the translator.
        if (c.op == IR::Opcode::StoreBufferFormatF32) {
            // The padding is the float 0.0, not a register.
            const IR::Inst* data = store.Arg(2).Inst();
            for (size_t i = 0; i < 4; ++i) {
                // A zero in the expected data marks padding. This works because no VGPR of the
                // fixture holds zero, so a real component cannot be mistaken for it.
                EXPECT_EQ(data->Arg(i).IsImmediate(), c.data[i] == 0) << i;
            }
        }
        EXPECT_EQ(f.Ran().args.at(2), c.data);
        // A store has no result, so v4 must not be written back.
        EXPECT_TRUE(f.wave.vgpr_writes.empty());
    }
}

TEST(VectorMemory, BufferAtomicsReturnThePreviousValueOnlyWithGlc) {
    struct Case {
        std::vector<u32> words;
        const char* text;
        IR::Opcode op;
        std::vector<Lane> data; // the operands past the descriptor and the address
        bool writes_back;
    };
    const u32 v4 = MemoryFixture::Vgpr(4);
    const u32 v5 = MemoryFixture::Vgpr(5);
    // The increment gets no data operand, so v4 serves just as its destination. Compare-and-swap
    // passes v4 and v5 as two operands in register order, while the 64-bit maximum joins them into
    // one value with v5 as the high half: 0x3F8000053F800004.
    const Case cases[] = {
        {{0xE0C81000, 0x80020402}, "buffer_atomic_add v4, v2, s[8:11], 0 offen", IR::Opcode::BufferAtomicIAdd32,
         {{v4}}, false},
        {{0xE0C85000, 0x80020402}, "buffer_atomic_add ... glc", IR::Opcode::BufferAtomicIAdd32, {{v4}}, true},
        {{0xE0F05000, 0x80020402}, "buffer_atomic_inc v4, v2, s[8:11], 0 offen glc", IR::Opcode::BufferAtomicInc32,
         {}, true},
        {{0xE0C45000, 0x80020402}, "buffer_atomic_cmpswap v[4:5], v2, s[8:11], 0 offen glc",
         IR::Opcode::BufferAtomicCmpSwap32, {{v4}, {v5}}, true},
        {{0xE0DC5000, 0x80020402}, "buffer_atomic_smax v4, v2, s[8:11], 0 offen glc", IR::Opcode::BufferAtomicSMax32,
         {{v4}}, true},
        {{0xE0FC5000, 0x80020402}, "buffer_atomic_fmin v4, v2, s[8:11], 0 offen glc", IR::Opcode::BufferAtomicFMin32,
         {{v4}}, true},
        {{0xE1601000, 0x80020402}, "buffer_atomic_umax_x2 v[4:5], v2, s[8:11], 0 offen",
         IR::Opcode::BufferAtomicUMax64, {{(u64{v5} << 32) | v4}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MemoryFixture f;
        f.Translate(c.words);
        EXPECT_EQ(f.Access().GetOpcode(), c.op);
        EXPECT_FALSE(f.Access().Flags<IR::BufferInstInfo>().typed.Value());
        const ResourceAccess& access = f.Ran();
        // The exact count matters: it catches a data operand passed to the increment, whose data
        // list is empty and would otherwise go unchecked.
        ASSERT_EQ(access.args.size(), 2 + c.data.size());
        for (size_t i = 0; i < c.data.size(); ++i) {
            EXPECT_EQ(access.args[2 + i][0], c.data[i][0]) << "operand " << 2 + i;
        }
        // With glc, lane 9 of v4 becomes the previous memory value 0x8009; without it, the
        // register keeps its data 0x3F800004.
        EXPECT_EQ(f.Written(4, 9), c.writes_back ? Component(0, 9) : v4);
    }
}

TEST(VectorMemoryDeathTest, WideAtomicWithGlcStops) {
    const auto translate = [] {
        MemoryFixture f;
        // Differs from the 64-bit maximum that translates above just in bit 14 of the first word,
        // the glc bit.
        f.Translate({0xE1605000, 0x80020402}); // buffer_atomic_umax_x2 v[4:5], v2, s[8:11], 0 offen glc
    };
    EXPECT_EXIT(translate(), testing::ExitedWithCode(23), "Unreachable code!");
}

TEST(VectorMemory, CacheInvalidationsAreDeviceBarriersAndUnservedOpcodesAreReported) {
    // Both forms must give one barrier. They name no resource, so the second word is zero.
    for (const u32 word : {0xE1C40000u, 0xE1C00000u}) { // buffer_wbinvl1, buffer_wbinvl1_vol
        MemoryFixture f;
        f.Translate({word, 0});
        f.Run();
        EXPECT_EQ(f.wave.device_barriers, 1u);
        EXPECT_FALSE(f.info.translation_failed);
    }
    struct Missing {
        std::vector<u32> words;
        const char* name;
    };
    const Missing missing[] = {
        {{0xE0CC1000, 0x80020402}, "BUFFER_ATOMIC_SUB"},
        {{0xF0980F00, 0x00820400}, "IMAGE_SAMPLE_B_CL"},
    };
    for (const Missing& m : missing) {
        MemoryFixture f;
        ::testing::internal::CaptureStderr();
        // Stderr is captured around the translation alone, so the log searched below is that of
        // this one opcode.
        f.Translate(m.words);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(f.info.translation_failed) << m.name;
        // No IR may be left behind for the operands either, not even a descriptor or address
        // without a user.
        EXPECT_TRUE(f.block->empty()) << m.name;
        EXPECT_NE(log.find(std::string{"Unknown opcode "} + m.name), std::string::npos) << log;
    }
}

// Builds the expected image word: flags by bit number straight into raw, the gather component and
// program counter through their fields. The sampling instructions carry the program counter;
// loads, atomics and queries leave it zero, hence with_pc.
IR::TextureInstInfo TextureWord(std::initializer_list<u32> bits, u32 gather_comp = 0, bool with_pc = false) {
    IR::TextureInstInfo word{};
    for (const u32 bit : bits) {
        word.raw |= 1u << bit;
    }
    word.gather_comp.Assign(gather_comp);
    if (with_pc) {
        word.pc.Assign(PcLow);
    }
    return word;
}

// TextureInstInfo bit numbers.
constexpr u32 IsDepth = 0, HasBias = 1, ForceLevel0 = 3, HasLod = 4, HasOffset = 5, HasDerivatives = 8,
              IsArray = 9, IsGather = 11, IsR128 = 12;

/// A register value the evaluator leaves: a resource component, or a float constant.
struct Expect {
    // Lane 0 of the component, matching the lane that Written() reads by default.
    static Expect Comp(u32 c) { return {Component(c)}; }
    static Expect Float(f32 v) { return {std::bit_cast<u32>(v)}; }
    u32 value;
};

TEST(VectorMemory, ImageInstructionsCarryTheirWordAndWriteTheDmaskComponents) {
    struct Case {
        std::vector<u32> words;
        const char* text;
        IR::Opcode op;
        IR::TextureInstInfo word;
        std::vector<Expect> writes; // from v4 on
    };
    // The set dmask bits pick components, which are packed from v4 on: 0xa gives component 1 in v4
    // and component 3 in v5. A compare sample has one result, repeated for the first three
    // components, with 1.0 for the fourth, so 0xe gives that result twice and then 1.0. For a
    // gather, dmask names the component to fetch, 0x4 meaning component 2, and four registers are
    // written regardless.
    const Case cases[] = {
        {{0xF0001A00, 0x00020400}, "image_load v[4:5], v[0:3], s[8:15] dmask:0xa unorm", IR::Opcode::ImageRead,
         TextureWord({}), {Expect::Comp(1), Expect::Comp(3)}},
        {{0xF0044F00, 0x00020400}, "image_load_mip v[4:7], v[0:3], s[8:15] dmask:0xf da", IR::Opcode::ImageRead,
         TextureWord({HasLod, IsArray}), {Expect::Comp(0), Expect::Comp(1), Expect::Comp(2), Expect::Comp(3)}},
        {{0xF0380F00, 0x00020400}, "image_get_resinfo v[4:7], v0, s[8:15] dmask:0xf",
         IR::Opcode::ImageQueryDimensions, TextureWord({}),
         {Expect::Comp(0), Expect::Comp(1), Expect::Comp(2), Expect::Comp(3)}},
        {{0xF03CF100, 0x00020400}, "image_atomic_swap v4, v[0:3], s[8:15] dmask:0x1 unorm glc r128 da",
         IR::Opcode::ImageAtomicExchange32, TextureWord({IsArray, IsR128}), {Expect::Comp(0)}},
        {{0xF0447100, 0x00020400}, "image_atomic_add v4, v[0:3], s[8:15] dmask:0x1 unorm glc da",
         IR::Opcode::ImageAtomicIAdd32, TextureWord({IsArray}), {Expect::Comp(0)}},
        {{0xF0800F00, 0x00820400}, "image_sample v[4:7], v[0:1], s[8:15], s[16:19] dmask:0xf",
         IR::Opcode::ImageSampleRaw, TextureWord({}, 0, true),
         {Expect::Comp(0), Expect::Comp(1), Expect::Comp(2), Expect::Comp(3)}},
        {{0xF0A00F00, 0x00820400}, "image_sample_c v[4:7], v[0:3], s[8:15], s[16:19] dmask:0xf",
         IR::Opcode::ImageSampleRaw, TextureWord({IsDepth}, 0, true),
         {Expect::Comp(0), Expect::Comp(0), Expect::Comp(0), Expect::Float(1.0f)}},
        {{0xF0A00E00, 0x00820400}, "image_sample_c v[4:6], v[0:3], s[8:15], s[16:19] dmask:0xe",
         IR::Opcode::ImageSampleRaw, TextureWord({IsDepth}, 0, true),
         {Expect::Comp(0), Expect::Comp(0), Expect::Float(1.0f)}},
        {{0xF0FC0100, 0x00820400}, "image_sample_c_lz_o v4, v[0:3], s[8:15], s[16:19] dmask:0x1",
         IR::Opcode::ImageSampleRaw, TextureWord({IsDepth, ForceLevel0, HasOffset}, 0, true), {Expect::Comp(0)}},
        {{0xF0908500, 0x00820400}, "image_sample_l v[4:5], v[0:3], s[8:15], s[16:19] dmask:0x5 r128",
         IR::Opcode::ImageSampleRaw, TextureWord({HasLod, IsR128}, 0, true), {Expect::Comp(0), Expect::Comp(2)}},
        {{0xF1000400, 0x00820400}, "image_gather4 v[4:7], v[0:1], s[8:15], s[16:19] dmask:0x4",
         IR::Opcode::ImageSampleRaw, TextureWord({IsGather}, 2, true),
         {Expect::Comp(0), Expect::Comp(1), Expect::Comp(2), Expect::Comp(3)}},
        {{0xF1200100, 0x00820400}, "image_gather4_c v[4:7], v[0:3], s[8:15], s[16:19] dmask:0x1",
         IR::Opcode::ImageSampleRaw, TextureWord({IsDepth, IsGather}, 0, true),
         {Expect::Comp(0), Expect::Comp(1), Expect::Comp(2), Expect::Comp(3)}},
        {{0xF1800300, 0x00820400}, "image_get_lod v[4:5], v[0:1], s[8:15], s[16:19] dmask:0x3",
         IR::Opcode::ImageQueryLod, TextureWord({}), {Expect::Comp(0), Expect::Comp(1)}},
        // dmask 0x7: the third bit writes nothing (the assembler refuses the form, so it is patched).
        {{0xF1800700, 0x00820400}, "image_get_lod v[4:5], v[0:1], s[8:15], s[16:19] dmask:0x7",
         IR::Opcode::ImageQueryLod, TextureWord({}), {Expect::Comp(0), Expect::Comp(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MemoryFixture f;
        f.Translate(c.words);
        ASSERT_FALSE(f.info.translation_failed);
        const IR::Inst& access = f.Access();
        EXPECT_EQ(access.GetOpcode(), c.op);
        // The word is compared as a whole, so a flag set by mistake fails as well as one left out.
        EXPECT_EQ(access.Flags<u32>(), c.word.raw) << std::hex << access.Flags<u32>() << " != " << c.word.raw;
        // The image handle: SGPRs s[8:11] and, unless the descriptor is 128-bit, s[12:15].
        const IR::Inst* handle = access.Arg(0).Inst();
        ASSERT_EQ(handle->GetOpcode(), IR::Opcode::ImageHandle);
        // The second half of the handle is left empty for a 128-bit descriptor; passing s[12:15]
        // there would mix in registers that are not part of it.
        EXPECT_EQ(handle->Arg(1).IsEmpty(), c.word.is_r128.Value());
        f.Run();
        std::vector<u32> registers;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            const u32 reg = 4 + static_cast<u32>(i);
            registers.push_back(reg);
            EXPECT_EQ(f.Written(reg), c.writes[i].value) << "v" << reg;
        }
        // Registers beyond the expected ones must stay untouched, as with the third dmask bit of
        // image_get_lod.
        EXPECT_EQ(f.wave.vgpr_writes, registers);
    }
}

TEST(VectorMemory, ImageStoresAndSizeQueriesTakeTheirOperandsFromDmask) {
    const u32 v4 = MemoryFixture::Vgpr(4);
    const u32 v5 = MemoryFixture::Vgpr(5);
    {
        MemoryFixture f;
        f.Translate({0xF0201900, 0x00020400}); // image_store v[4:5], v[0:3], s[8:15] dmask:0x9 unorm
        const ResourceAccess& access = f.Ran();
        EXPECT_EQ(access.op, IR::Opcode::ImageWrite);
        // All four address registers are passed as coordinates, whatever the image type needs.
        EXPECT_EQ(access.args.at(1), (Lane{MemoryFixture::Vgpr(0), MemoryFixture::Vgpr(1), MemoryFixture::Vgpr(2),
                                           MemoryFixture::Vgpr(3)}));
        // Stores use dmask the other way round: the packed registers are spread to the named
        // components. With 0x9, v4 goes to component 0 and v5 to component 3, and the two between
        // are zero.
        EXPECT_EQ(access.args.at(4), (Lane{v4, 0, 0, v5}));
        EXPECT_TRUE(f.wave.vgpr_writes.empty());
    }
    // The two words differ in dmask, bits 8 to 11. With 0xf its bit 3 is set and the operand is 1;
    // with 0x3 it is clear and the operand is 0.
    for (const auto& [word, skip_mips] : {std::pair{0xF0380F00u, 1u}, std::pair{0xF0380300u, 0u}}) {
        MemoryFixture f;
        f.Translate({word, 0x00020400}); // image_get_resinfo v[4:..], v0, s[8:15] dmask:0xf / 0x3
        const ResourceAccess& access = f.Ran();
        EXPECT_EQ(access.args.at(1)[0], MemoryFixture::Vgpr(0)) << "the level";
        EXPECT_EQ(access.args.at(2)[0], skip_mips) << "skip_mips follows the MipCount bit";
    }
    {
        MemoryFixture f;
        f.Translate({0xF0403300, 0x00020400}); // image_atomic_cmpswap v[4:5], v[0:3], s[8:15] dmask:0x3 unorm glc
        const ResourceAccess& access = f.Ran();
        EXPECT_EQ(access.op, IR::Opcode::ImageAtomicCmpSwap32);
        // v4 and v5 reach the operation as separate operands in register order, and with glc the
        // previous value then overwrites v4.
        EXPECT_EQ(access.args.at(2)[0], v4);
        EXPECT_EQ(access.args.at(3)[0], v5);
        EXPECT_EQ(f.Written(4), Component(0));
    }
}

TEST(VectorMemory, SampleAddressRegistersAreCountedByTheModifiers) {
    struct Case {
        std::vector<u32> words;
        const char* text;
        // Four for the coordinates, plus one for an offset, one for a compare value and six for
        // derivatives where the opcode has them: image_sample_d_o needs 4 + 1 + 6 = 11 and
        // image_sample_c_lz_o 4 + 1 + 1 = 6.
        u32 num_addr_regs;
    };
    const Case cases[] = {
        {{0xF0800F00, 0x00820400}, "image_sample v[4:7], v[0:1], s[8:15], s[16:19] dmask:0xf", 4},
        {{0xF0A00F00, 0x00820400}, "image_sample_c v[4:7], v[0:3], s[8:15], s[16:19] dmask:0xf", 5},
        {{0xF0C80F00, 0x00820400}, "image_sample_d_o v[4:7], v[0:15], s[8:15], s[16:19] dmask:0xf", 11},
        {{0xF1A00F00, 0x00820400}, "image_sample_cd v[4:7], v[0:7], s[8:15], s[16:19] dmask:0xf", 10},
        {{0xF0FC0100, 0x00820400}, "image_sample_c_lz_o v4, v[0:3], s[8:15], s[16:19] dmask:0x1", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MemoryFixture f;
        f.Translate(c.words);
        const ResourceAccess& access = f.Ran();
        // The operands are the image handle, the sampler, three vectors of four address registers
        // and a single last one, which makes room for 13 address registers.
        ASSERT_EQ(access.args.size(), 6u);
        for (u32 k = 0; k < 13; ++k) {
            // Register 9, for instance, is element 1 of operand 4, and register 12 is the lone
            // value in operand 5.
            const u64 value = k < 12 ? access.args[2 + k / 4][k % 4] : access.args[5][0];
            // The first four are always read.
            const bool read = k < 4 || k < c.num_addr_regs;
            // Slots past the count must be zero. Since no register of the fixture holds zero,
            // reading one too many shows up as a mismatch.
            EXPECT_EQ(value, read ? MemoryFixture::Vgpr(k) : 0u) << "register " << k;
        }
        for (u32 i = 0; i < 4; ++i) {
            // The sampler is s[16:19], and s16 holds 0x5010.
            EXPECT_EQ(access.args[1][i], 0x5010u + i) << "sampler dword " << i;
        }
    }
}

TEST(VectorMemoryDeathTest, GathersSelectOneComponentAndCompareGathersTheFirst) {
    // image_gather4 v[4:7], v[0:1], s[8:15], s[16:19] with dmask 0x3 (patched: the assembler
    // refuses it), and image_gather4_c with dmask 0x4.
    const auto gather = [](u32 word) {
        // Returns a closure rather than running at once, so that the fixture is built and the
        // translation stops inside the EXPECT_EXIT statement, where the trailing () calls it.
        return [word] {
            MemoryFixture f;
            f.Translate({word, 0x00820400});
        };
    };
    // 0x3 names two components, which a gather cannot fetch at once.
    EXPECT_EXIT(gather(0xF1000300)(), testing::ExitedWithCode(23), "Unexpected bits in gather dmask");
    // 0x4 has a single bit and would do for a plain gather, as in the image_gather4 case above,
    // but a compare gather accepts just the first component, 0x1.
    EXPECT_EXIT(gather(0xF1200400)(), testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace vector_memory_test
} // namespace Shader::Gcn::Test
