// Which hardware stages a draw binds, and what each is told, from register fixtures, with the programs placed in guest
// memory of the runtime's memory manager and compiled by the real recompiler on lavapipe: the four
// stage configurations and their refusals, vertex-buffer table checks and formats, unreadable
// programs; and the runtime information of every hardware stage, from the program cache alone
// without a device. Each case runs in its own process, so the once-per-process messages are
// counted from zero.
#include <algorithm>

#include "graphics_guest_fixture.h"

namespace GraphicsTest {
namespace {

using Vulkan::PipelineCache;

class StageBinding : public GuestGraphics {
protected:
    /// Every graphics hardware stage gets a program; stage h's hash is `base` + h. The programs
    /// that play the tessellation stages in `stage_enable`'s configuration are preloaded.
    void BindAllStages(u64 base = 0x100, AmdGpu::VgtStages stage_enable = AmdGpu::VgtStages::Vs) {
        Regs().stage_enable.raw = stage_enable;
        state->SetProgram(HwStage::Fragment, arena.Program("fs_mrt2", base));
        // The five stages share the same program text but get different hashes, because the cache
        // finds programs by hash. With base 0x100 the fragment program is 0x100 and the vertex
        // stage's is 0x101, numbers that later tests use directly.
        for (const HwStage hw : {HwStage::Vertex, HwStage::Geometry, HwStage::Export, HwStage::Hull, HwStage::Local}) {
            const VAddr address = arena.Program("stage_end", base + static_cast<u32>(hw));
            state->SetProgram(hw, address);
            const bool tessellated = stage_enable == AmdGpu::VgtStages::LsHs || stage_enable == AmdGpu::VgtStages::LsHsEsGs;
            // Without a geometry stage the evaluation program runs on the hardware vertex stage.
            // With one it moves to the export stage, and the vertex stage is left to the copy
            // shader.
            const HwStage domain = stage_enable == AmdGpu::VgtStages::LsHs ? HwStage::Vertex : HwStage::Export;
            if (tessellated && hw == HwStage::Hull) {
                PreloadStage(base + static_cast<u32>(hw), address, hw, SwStage::TessellationControl);
            } else if (tessellated && hw == domain) {
                PreloadStage(base + static_cast<u32>(hw), address, hw, SwStage::TessellationEval);
            }
        }
    }

    /// Refreshes the stages and returns what went to stderr.
    std::string RefreshCapturingLog(bool& result) {
        ::testing::internal::CaptureStderr();
        // The outcome leaves through the reference because the return value is the log. Capturing
        // starts right before this call, so the text holds nothing from earlier refreshes, and a
        // test can demand that it be empty.
        result = Cache().programs.RefreshGraphicsStages(Sel());
        return ::testing::internal::GetCapturedStderr();
    }

};

// The order of `bound` is part of the expectation: the test adds up the binding counters while
// walking it, so swapping two entries changes the start expected of the later ones.
struct Configuration {
    u32 stage_enable;
    std::vector<std::pair<SwStage, HwStage>> bound; // in binding order
};

TEST_F(StageBinding, ConfigurationsBindHardwareStagesInOrder) {
    // The fragment stage leads in each row. The two rows with a geometry stage do not list the
    // hardware vertex stage, since its program is carried inside the geometry stage's runtime
    // information instead of being bound.
    const std::vector<Configuration> table{
        {0x00, {{SwStage::Fragment, HwStage::Fragment}, {SwStage::Vertex, HwStage::Vertex}}},
        {0x45,
         {{SwStage::Fragment, HwStage::Fragment},
          {SwStage::TessellationControl, HwStage::Hull},
          {SwStage::TessellationEval, HwStage::Vertex},
          {SwStage::Vertex, HwStage::Local}}},
        {0xB0,
         {{SwStage::Fragment, HwStage::Fragment}, {SwStage::Vertex, HwStage::Export}, {SwStage::Geometry, HwStage::Geometry}}},
        {0xAD,
         {{SwStage::Fragment, HwStage::Fragment},
          {SwStage::TessellationControl, HwStage::Hull},
          {SwStage::TessellationEval, HwStage::Export},
          {SwStage::Vertex, HwStage::Local},
          {SwStage::Geometry, HwStage::Geometry}}},
    };
    for (const Configuration& config : table) {
        SCOPED_TRACE(config.stage_enable);
        // Programs of their own per configuration: every stage compiles its first permutation.
        const u64 base = 0x100 * (&config - table.data() + 1);
        // The first row gets base 0x100 and the fourth 0x400. Stage numbers are far smaller than
        // the 0x100 between rows, so hashes of different rows cannot meet and no row finds a
        // program compiled by an earlier one.
        BindAllStages(base, static_cast<AmdGpu::VgtStages>(config.stage_enable));
        Sel().graphics_key.Clear(); // as the key refresh does first
        ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
        const Vulkan::GraphicsPipelineKey& key = Sel().graphics_key;
        u32 bound_mask = 0;
        // Stays outside the inner loop because it accumulates: the first stage must start from
        // zeroed counters, the next one where the first stopped.
        Shader::Backend::Bindings expected_start{};
        for (const auto& [sw, hw] : config.bound) {
            const Shader::Info* info = Sel().infos[Index(sw)];
            ASSERT_NE(info, nullptr) << static_cast<u32>(sw);
            EXPECT_EQ(info->hw_stage, hw);
            EXPECT_EQ(info->pgm_hash, base + static_cast<u32>(hw));
            // The second operand is the permutation's index. It is 0 here because the program has
            // been compiled just once under this hash.
            EXPECT_EQ(key.stage_hashes[Index(sw)], HashCombine(info->pgm_hash, 0));
            EXPECT_TRUE(Sel().modules[Index(sw)]);
            EXPECT_EQ(Sel().runtime_infos[Index(sw)].hw_stage, hw);
            // The counters run on across the stages in the table's order (the preloaded
            // tessellation stages take none).
            const Vulkan::Program& program = *Cache().programs.Map().at(info->pgm_hash);
            // Must hold before modules[0] is read below, and shows that the entry there is the
            // permutation this refresh made.
            ASSERT_EQ(program.modules.size(), 1u);
            if (sw != SwStage::TessellationControl && sw != SwStage::TessellationEval) {
                EXPECT_EQ(program.modules[0].spec.start, expected_start) << static_cast<u32>(sw);
            }
            // Comes after the comparison, since spec.start is the position before the stage's own
            // resources are counted. Adding first would compare against the next stage's start.
            info->AddBindings(expected_start);
            bound_mask |= 1u << Index(sw);
        }
        // The selection is reused from row to row, so stages a row does not bind must be emptied
        // again. For example, 0xB0 follows 0x45 and may not keep the two tessellation entries. The
        // pointers are reset by the refresh, the hashes may also be zero from the Clear above.
        for (u32 s = 0; s < 5; ++s) {
            if ((bound_mask & (1u << s)) == 0) {
                EXPECT_EQ(Sel().infos[s], nullptr) << s;
                EXPECT_EQ(key.stage_hashes[s], 0u) << s;
            }
        }
        EXPECT_EQ(key.mrt_mask, 0b100u) << "the fragment program writes MRT 2 only";
        // The count is the highest written target plus one, not the number of targets written:
        // mask 0b100 gives 3, with targets 0 and 1 as gaps.
        EXPECT_EQ(key.num_color_attachments, 3u);
    }
}

// The two booleans are set as device capabilities, the two numbers go into registers. A row
// therefore describes both the draw and the device it runs on.
struct Refusal {
    const char* name;
    u32 stage_enable;
    bool tessellation;
    bool geometry;
    u32 gs_mode_onchip;
    u32 streamout;
    const char* log; // "" when the refusal is silent
};

TEST_F(StageBinding, UnsupportedConfigurationsAreRefused) {
    // Two of the messages are expected twice, in separate rows, so they must be logged at each
    // refusal and not once per process. Without tessellation support the refusal is silent, with
    // or without a geometry stage in the configuration.
    const Refusal table[] = {
        {"geometry without device support", 0xB0, true, false, 0, 0, "Geometry shader stage unsupported, skipping"},
        {"on-chip geometry", 0xB0, true, true, 1, 0, "Geometry shader features unsupported, skipping"},
        {"stream-out", 0xB0, true, true, 0, 1, "Geometry shader features unsupported, skipping"},
        {"tessellation and geometry, no tessellation", 0xAD, false, true, 0, 0, ""},
        {"tessellation and geometry, no geometry", 0xAD, true, false, 0, 0, "Geometry shader stage unsupported, skipping"},
        {"tessellation without device support", 0x45, false, true, 0, 0, ""},
        {"unknown value", 0x01, true, true, 0, 0, "unimplemented shader stage 1"},
    };
    // All stages have a readable program, so a refusal in the loop can come only from the
    // registers and capabilities the row sets.
    BindAllStages();
    for (const Refusal& row : table) {
        SCOPED_TRACE(row.name);
        Regs().stage_enable.raw = static_cast<AmdGpu::VgtStages>(row.stage_enable);
        // Changed on the live cache between refreshes, which works because the capabilities are
        // consulted at each refresh.
        Cache().caps.tessellation_shader = row.tessellation;
        Cache().caps.geometry_shader = row.geometry;
        Regs().vgt_gs_mode.onchip.Assign(row.gs_mode_onchip);
        Regs().vgt_strmout_config.raw = row.streamout;
        bool result = true;
        const std::string log = RefreshCapturingLog(result);
        EXPECT_FALSE(result);
        // Searching for an empty string succeeds in any text, so a silent refusal needs its own
        // comparison with an empty log.
        if (*row.log == '\0') {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(row.log), std::string::npos) << log;
        }
    }
}

TEST_F(StageBinding, TessellationTopologyBeyondTrianglesSkipsTheDrawWarningOnce) {
    // A supported topology has to be in the register while BindAllStages preloads the tessellation
    // programs. The unsupported one is written afterwards, so that the refresh is what meets it.
    // The topology field starts at bit 5.
    Regs().tess_config.raw = static_cast<u32>(AmdGpu::TessellationTopology::TriangleCw) << 5;
    BindAllStages(0x100, AmdGpu::VgtStages::LsHsEsGs);
    Regs().tess_config.raw = 4u << 5; // topology 4
    bool result = true;
    const std::string first = RefreshCapturingLog(result);
    EXPECT_FALSE(result);
    EXPECT_NE(first.find("Tessellation topology 4 unsupported"), std::string::npos) << first;
    // Another unsupported value, 7 instead of 4, and still no second line: the warning is given
    // once for the process, not once per topology.
    Regs().tess_config.raw = 7u << 5;
    EXPECT_EQ(RefreshCapturingLog(result), "");
    EXPECT_FALSE(result);
    // The draw was refused before the geometry program entered the cache, so a skipped draw leaves
    // no entry built from an unsupported topology.
    EXPECT_EQ(Cache().programs.Find(0x100 + static_cast<u32>(HwStage::Geometry)), nullptr);

    // The refusal leaves nothing behind that would block later draws: with a supported topology
    // the same programs are accepted. The geometry stage's input primitive then follows from that
    // topology.
    Regs().tess_config.raw = static_cast<u32>(AmdGpu::TessellationTopology::TriangleCw) << 5;
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    EXPECT_EQ(Sel().runtime_infos[Index(SwStage::Geometry)].hw.gs.in_primitive, AmdGpu::PrimitiveType::TriangleList);
}

TEST_F(StageBinding, NoVertexProgramLeavesTheVertexEntriesEmpty) {
    state->SetProgram(HwStage::Fragment, arena.Program("fs_mrt2", 0x100));
    // A stage without a program is no refusal. The refresh succeeds with an empty vertex entry,
    // unlike a program whose address is set but cannot be read.
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    EXPECT_EQ(Sel().infos[Index(SwStage::Vertex)], nullptr);
    EXPECT_EQ(Sel().graphics_key.stage_hashes[Index(SwStage::Vertex)], 0u);
    EXPECT_NE(Sel().infos[Index(SwStage::Fragment)], nullptr);

    // Without a fragment program either, no colour output is counted.
    state->regs->ps_program.address.Assign(0);
    // The key is not cleared between the two lookups, so the refresh itself has to drop the mask
    // 0b100 and the count 3 that the first fragment program gave.
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    EXPECT_EQ(Sel().graphics_key.mrt_mask, 0u);
    EXPECT_EQ(Sel().graphics_key.num_color_attachments, 0u);
}

TEST_F(StageBinding, UnreadableProgramsSkipTheDrawWithAWarning) {
    BindAllStages();
    // No binary-info block anywhere: mapped memory after the window's end is not the program's.
    state->SetProgram(HwStage::Vertex, Window + WindowSize - 256);
    bool result = true;
    std::string log = RefreshCapturingLog(result);
    EXPECT_FALSE(result);
    // The message must name the stage and the address in hexadecimal, which is what a reader of
    // the log needs to find the program.
    EXPECT_NE(log.find("vs program at 0x" + fmt::format("{:x}", Window + WindowSize - 256) + " is not readable"),
              std::string::npos)
        << log;
    // A block whose length runs past the mapping.
    std::array<u32, 16> words{0xBEEB03FF, 0x41};
    // The signature is copied from the real one, so the block is recognised and the length is what
    // fails: it claims twice the window's size. The structure has to fit in the 14 words that
    // remain after the first two.
    AmdGpu::BinaryInfo info{};
    std::memcpy(info.signature.data(), AmdGpu::BinaryInfo::Signature.data(), info.signature.size());
    info.length.Assign(2 * WindowSize);
    info.shader_hash = 0xBAD;
    std::memcpy(&words[2], &info, sizeof(info));
    state->SetProgram(HwStage::Fragment, arena.Data(words.data(), sizeof(words)));
    // The vertex program is still the unreadable one from above. The fragment stage is taken
    // first, so the message expected now is about fs, and "(its words)" tells this failure from a
    // block that was not found.
    log = RefreshCapturingLog(result);
    EXPECT_FALSE(result);
    EXPECT_NE(log.find("fs program"), std::string::npos) << log;
    EXPECT_NE(log.find("(its words)"), std::string::npos) << log;
    // An unmapped program address behind a geometry stage's copy shader.
    BindAllStages();
    // Set after BindAllStages, which writes the plain vertex configuration into this register.
    Regs().stage_enable.raw = AmdGpu::VgtStages::EsGs;
    state->SetProgram(HwStage::Vertex, Window + 2 * WindowSize);
    // The hardware vertex stage holds the copy shader here, and an unreadable one refuses the
    // whole draw. The lookups below check that neither the broken fragment program nor the
    // geometry program was entered in the cache on the way.
    EXPECT_FALSE(Cache().programs.RefreshGraphicsStages(Sel()));
    EXPECT_TRUE(Cache().programs.Map().find(0xBAD) == Cache().programs.Map().end());
    EXPECT_EQ(Cache().programs.Find(0x100 + static_cast<u32>(HwStage::Geometry)), nullptr);
}

/// A vertex program with a fetch subroutine reading attribute 0 from the table at s[2:3].
class VertexFetch : public StageBinding {
protected:
    static constexpr u32 SLoadX4_8 = 0xC0840300; // s_load_dwordx4 s[8:11], s[2:3], 0x0
    static constexpr u32 SetPc = 0xBE802000;     // s_setpc_b64 s[0:1]
    static constexpr u32 LoadXyzw4[] = {0xE00C2000, 0x80020400};

    void SetUp() override {
        StageBinding::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to check for
        // itself before it uses what the base would have prepared.
        if (IsSkipped()) {
            return;
        }
        // The order is that of a fetch subroutine: load the descriptor into s[8:11], fetch through
        // it, then jump back to the address in s[0:1].
        const std::array<u32, 4> fetch{SLoadX4_8, LoadXyzw4[0], LoadXyzw4[1], SetPc};
        const VAddr fetch_at = arena.Data(fetch.data(), sizeof(fetch));
        // Format32_32_32_32 Float, identity swizzle.
        const std::array<u32, 4> vsharp{0, 16u << 16, 64, 4 | (5 << 3) | (6 << 6) | (7 << 9) | (7 << 12) | (14 << 15)};
        // The descriptor's second word holds the stride from bit 16, 16 bytes for four floats, and
        // the third 64 records. The last word has the selectors 4 to 7 in three-bit fields, the
        // number format 7 from bit 12 and the data format 14 from bit 15, together 0x77FAC.
        table = arena.Data(vsharp.data(), sizeof(vsharp));
        state->SetProgram(HwStage::Fragment, arena.Program("fs_mrt2", 0x100));
        AmdGpu::ShaderProgram& vs = state->SetProgram(HwStage::Vertex, arena.Program("vs_fetch", 0x101));
        // User registers 4 and 5 carry the subroutine's address, low half first, and registers 2
        // and 3 the table's. Both pairs must be set before a refresh, which follows them to find
        // the attributes.
        vs.user_data[4] = static_cast<u32>(fetch_at);
        vs.user_data[5] = static_cast<u32>(fetch_at >> 32);
        SetTable(table);
    }
    // Writes just the two user registers, so a test can point the same program at another table
    // without placing it again.
    void SetTable(u64 pointer) {
        Regs().vs_program.user_data[2] = static_cast<u32>(pointer);
        Regs().vs_program.user_data[3] = static_cast<u32>(pointer >> 32);
    }

    // Address of the descriptor in guest memory. Tests also cast it to a pointer and write through
    // it, which relies on guest memory being mapped at the same address in this process.
    VAddr table = 0;
};

TEST_F(VertexFetch, AttributeFormatsEnterTheKeyOnlyWithoutDynamicVertexInput) {
    // Without the dynamic state a Vulkan pipeline has the vertex formats built in, so pipelines
    // that differ in them need different keys. With it the formats are set while recording and
    // would only split the key needlessly.
    Cache().caps.vertex_input_dynamic_state = false;
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    ASSERT_TRUE(Sel().fetch_shader.has_value());
    EXPECT_EQ(Sel().fetch_shader->attributes.size(), 1u);
    EXPECT_EQ(Sel().graphics_key.vertex_buffer_formats[0], vk::Format::eR32G32B32A32Sfloat);
    EXPECT_EQ(Sel().graphics_key.vertex_buffer_formats[1], vk::Format::eUndefined);

    Cache().caps.vertex_input_dynamic_state = true;
    // Empties the format left by the first lookup, so the undefined format below means that this
    // refresh did not write one.
    Sel().graphics_key.Clear();
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    EXPECT_EQ(Sel().graphics_key.vertex_buffer_formats[0], vk::Format::eUndefined);
}

// The attribute descriptors sit in guest memory, outside anything a repeated lookup could compare
// cheaply: every lookup of a program with a fetch subroutine reads them again.
TEST_F(VertexFetch, DescriptorWritesInGuestMemoryReachTheNextLookup) {
    const u32 vertex = Index(SwStage::Vertex);
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    const u64 float_perm = Sel().graphics_key.stage_hashes[vertex];
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    // Reading the descriptor again does not by itself make a new permutation: equal contents lead
    // to the same hash.
    EXPECT_EQ(Sel().graphics_key.stage_hashes[vertex], float_perm);
    // A valid memo would let a repeated lookup go by without noticing a write to the descriptor,
    // so it must stay off for the program with the fetch subroutine.
    EXPECT_FALSE(Cache().programs.Map().at(0x101)->memo.valid);
    EXPECT_TRUE(Cache().programs.Map().at(0x100)->memo.valid) << "the fragment program reads no guest memory";

    // The same descriptor as Uint: another number class, another permutation.
    auto* const dword3 = reinterpret_cast<u32*>(table + 12);
    // Kept to restore the descriptor later. The write below replaces the three-bit number format
    // from bit 12, 7 by 4, which turns 0x77FAC into 0x74FAC. No register changes, so only a fresh
    // read of guest memory can reveal it.
    const u32 saved = *dword3;
    *dword3 = (saved & ~(7u << 12)) | (4u << 12);
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    const u64 uint_perm = Sel().graphics_key.stage_hashes[vertex];
    EXPECT_NE(uint_perm, float_perm);
    *dword3 = saved;
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    EXPECT_EQ(Sel().graphics_key.stage_hashes[vertex], float_perm);
    // Three different moments but two modules: after the descriptor is restored, the float
    // permutation is found again and not compiled a third time.
    EXPECT_EQ(Cache().programs.Map().at(0x101)->modules.size(), 2u);
}

TEST_F(VertexFetch, NullTablePointersSkipTheDrawWithALineAtMostFiveTimes) {
    struct Case {
        u64 pointer;
        bool drawn;
    };
    // The pointer is judged by its low 48 bits, and values below 0x10000 count as null. The second
    // case has only bit 48 set and so reads as 0, the third reads as 0xFFFF, and 0x10000 is the
    // first value that draws.
    const Case table_cases[] = {
        {0xFFFF, false}, {0x0001'0000'0000'0000, false}, {0xFFFF'0000'0000'FFFF, false}, {0x10000, true}, {0, false},
    };
    ::testing::internal::CaptureStdout();
    for (const Case& c : table_cases) {
        SetTable(c.pointer);
        EXPECT_EQ(Cache().programs.RefreshGraphicsStages(Sel()), c.drawn) << std::hex << c.pointer;
    }
    SetTable(0);
    // Four cases of the table were skipped. These four make eight, enough to go past the limit of
    // five lines, and the refresh must go on refusing once the line is no longer printed.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(Cache().programs.RefreshGraphicsStages(Sel()));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line = "GPU: draw skipped: its vertex buffer table pointer is null\n";
    size_t count = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 5u) << "eight skips, five lines";
}

/// Runtime information straight from registers (no program needed for the graphics stages), from
/// the program cache alone: no device.
class RuntimeInfo : public ::testing::Test {
protected:
    RuntimeInfo() {
        // Zeroed registers with a triangle list are the starting point of each test, so whatever a
        // test does not set can be taken as 0.
        regs->reg_array.fill(0);
        regs->primitive_type = AmdGpu::PrimitiveType::TriangleList;
        sel.regs = regs.get();
    }

    // Hands out a reference, not a copy. Check a result before building the same stage again,
    // since the next call may write to the same record.
    Shader::RuntimeInfo& Build(HwStage hw, SwStage sw) { return programs.BuildRuntimeInfo(sel, hw, sw); }
    AmdGpu::Regs& Regs() { return *regs; }

    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    Shader::Profile profile = PipelineCacheTest::SmallProgramProfile(32);
    Vulkan::PipelineCapabilities caps{};
    PipelineCacheTest::StandInCompiler compiler;
    // Declared after the three members it is built from, because members are initialised in
    // declaration order. Tests change `profile` and `caps` later and expect the next Build to see
    // it, so the cache must refer to these objects and not to copies.
    Vulkan::ProgramCache programs{profile, caps, compiler};
    Vulkan::PipelineSelection sel{};
};

TEST_F(RuntimeInfo, PropertiesCountVgprsPerStageKind) {
    AmdGpu::ShaderProgram& ps = Regs().ps_program;
    ps.settings.num_vgprs.Assign(5);
    ps.settings.num_user_regs.Assign(12);
    ps.settings.vgpr_comp_cnt.Assign(3);
    ps.settings.dx10_clamp.Assign(1);
    ps.settings.fp_denorm_mode32.Assign(AmdGpu::FpDenormMode::InOutAllow);
    // The 64-bit modes also stand for 16-bit floats, which is why they come back under the 16_64
    // names. The checks below compare plain numbers: 3 for InOutAllow and 1 for InAllowOutFlush.
    ps.settings.fp_denorm_mode64.Assign(AmdGpu::FpDenormMode::InAllowOutFlush);
    ps.settings.fp_round_mode32.Assign(AmdGpu::FpRoundMode::ToZero);
    ps.settings.fp_round_mode64.Assign(AmdGpu::FpRoundMode::MinInf);
    const auto props = Build(HwStage::Fragment, SwStage::Fragment).props;
    EXPECT_EQ(props.num_allocated_vgprs, 24u) << "(5 + 1) x 4";
    EXPECT_EQ(props.num_user_data, 12u);
    EXPECT_EQ(props.num_input_vgprs, 3u);
    EXPECT_EQ(props.dx10_clamp, 1u);
    EXPECT_EQ(props.fp_denorm_mode32, 3u);
    EXPECT_EQ(props.fp_denorm_mode16_64, 1u);
    EXPECT_EQ(props.fp_round_mode32, 3u);
    EXPECT_EQ(props.fp_round_mode16_64, 2u);
    ps.settings.num_vgprs.Assign(63);
    EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment).props.num_allocated_vgprs, 0u) << "256 kept to 8 bits";

    AmdGpu::ComputeProgram cs{};
    cs.settings.num_vgprs.Assign(5);
    cs.settings.num_user_regs.Assign(4);
    // One bit per axis from x upwards: 0b101 enables x and z and leaves y off.
    cs.settings.tgid_enable.Assign(0b101);
    // Counted in units of 512, so 3 becomes a shared memory size of 1536.
    cs.settings.lds_dwords.Assign(3);
    cs.num_thread_x.full = 8;
    cs.num_thread_y.full = 4;
    cs.num_thread_z.full = 2;
    // The selection keeps a pointer to this local, so the program must stay alive for as long as
    // compute stages are built from it.
    sel.cs_state = &cs;
    const Shader::RuntimeInfo& compute = Build(HwStage::Compute, SwStage::Compute);
    EXPECT_EQ(compute.props.num_allocated_vgprs, 24u) << "(5 + 1) x 4, as the graphics stages";
    EXPECT_EQ(compute.props.num_user_data, 4u);
    EXPECT_EQ(compute.props.num_input_vgprs, 0u);
    EXPECT_EQ(compute.hw.cs.workgroup_size, (std::array<u32, 3>{8, 4, 2}));
    EXPECT_EQ(compute.hw.cs.tgid_enable, (std::array<bool, 3>{true, false, true}));
    EXPECT_EQ(compute.hw.cs.shared_memory_size, 3u * 512);
}

TEST_F(RuntimeInfo, FragmentInputsFlagsAndSamples) {
    // The enable and address flags get different values, so that swapping the two registers would
    // show.
    Regs().ps_input_ena.raw = 0x1234;
    Regs().ps_input_addr.raw = 0x1678;
    Regs().num_interp_raw = 3;
    Regs().ps_inputs[0].raw = 5;                              // offset 5
    // Bits 0 to 4 are the parameter offset, bit 5 selects the default value, bits 8 and 9 say
    // which one, and bit 10 marks flat shading. Bit 5 alone gives a default input, bits 5 and 10
    // together a passthrough.
    Regs().ps_inputs[1].raw = 7 | (1 << 5) | (2 << 8);        // default value 2
    Regs().ps_inputs[2].raw = 9 | (1 << 5) | (1 << 10);       // flat default: passthrough
    Regs().z_export_format = static_cast<AmdGpu::ShaderExportFormat>(0x19); // low 4 bits: 9
    // The register holds a base-two logarithm: 2 means 4 samples. The stage still reports 1 until
    // both sample coverage flags are set, which the end of this test does one at a time.
    Regs().aa_config.msaa_num_samples.Assign(2);
    Regs().barycentric_control.front_face_all_bits.Assign(1);
    Regs().depth_shader_control.depth_before_shader.Assign(1);
    sel.motion = true;
    sel.graphics_key.color_buffers[3].data_format = 10;

    const auto& fs = Build(HwStage::Fragment, SwStage::Fragment).hw.fs;
    EXPECT_EQ(fs.en_flags, 0x1234u);
    EXPECT_EQ(fs.addr_flags, 0x1678u);
    ASSERT_EQ(fs.num_inputs, 3u);
    EXPECT_EQ(fs.inputs[0].param_index, 5u);
    EXPECT_EQ(fs.inputs[1].param_index, 7u);
    EXPECT_TRUE(fs.inputs[1].IsDefault());
    EXPECT_EQ(fs.inputs[1].default_value, 2u);
    EXPECT_TRUE(fs.inputs[2].IsPassthrough());
    EXPECT_EQ(fs.z_export_format, 9u);
    EXPECT_EQ(fs.num_samples, 1u) << "no sample coverage input";
    EXPECT_EQ(fs.front_face_all_bits, 1u);
    EXPECT_EQ(fs.depth_before_shader, 1u);
    EXPECT_EQ(fs.motion_vectors, 1u);
    EXPECT_EQ(fs.color_buffers[3].data_format, 10u) << "the key's colour buffers as they stand";

    // Sample coverage needs both the enabled and the address flag.
    Regs().ps_input_ena.sample_coverage_ena.Assign(1);
    EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment).hw.fs.num_samples, 1u);
    Regs().ps_input_addr.sample_coverage_ena.Assign(1);
    EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment).hw.fs.num_samples, 4u);

    // 63 interpolants cannot exist: the record keeps to its 32 inputs.
    Regs().num_interp_raw = 63;
    EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment).hw.fs.num_inputs, 32u);
}

TEST_F(RuntimeInfo, FragmentMrtzMaskAndDualSourceBlending) {
    struct Case {
        u32 depth_shader_control;
        u32 mrtz_mask;
    };
    // Bits 1 and 2 both lead to mask bit 1, and the upper two cross over: register bit 8 gives
    // mask bit 2, register bit 7 gives mask bit 3. The last row, 0x187, sets all five bits and
    // must fill the mask.
    const Case cases[] = {
        {0, 0}, {1 << 0, 0b0001}, {1 << 1, 0b0010}, {1 << 2, 0b0010}, {1 << 8, 0b0100}, {1 << 7, 0b1000}, {0x187, 0b1111},
    };
    for (const Case& c : cases) {
        Regs().depth_shader_control.raw = c.depth_shader_control;
        EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment).hw.fs.mrtz_mask, c.mrtz_mask) << c.depth_shader_control;
    }

    using F = AmdGpu::BlendFactor;
    struct Blend {
        bool enable;
        F color_src, color_dst, alpha_src, alpha_dst;
        bool separate_alpha;
        bool dual;
    };
    // A second-source factor counts if blending is enabled and the factor is in use. The third row
    // has one with blending off, and the fourth and fifth differ only in separate_alpha, which
    // decides whether the alpha factors are looked at.
    const Blend blends[] = {
        {true, F::One, F::Src1Color, F::One, F::Zero, false, true},
        {true, F::InvSrc1Alpha, F::Zero, F::One, F::Zero, false, true},
        {false, F::Src1Color, F::Zero, F::One, F::Zero, false, false},
        {true, F::One, F::Zero, F::Src1Alpha, F::Zero, false, false}, // alpha factors ignored unless separate
        {true, F::One, F::Zero, F::Src1Alpha, F::Zero, true, true},
        {true, F::SrcAlpha, F::OneMinusSrcAlpha, F::One, F::Zero, true, false},
    };
    for (const Blend& b : blends) {
        AmdGpu::BlendControl& control = Regs().blend_control[0];
        // Clears what the previous row left, so that fields not assigned below are 0 for each row.
        control.raw = 0;
        control.enable.Assign(b.enable);
        control.color_src_factor.Assign(b.color_src);
        control.color_dst_factor.Assign(b.color_dst);
        control.alpha_src_factor.Assign(b.alpha_src);
        control.alpha_dst_factor.Assign(b.alpha_dst);
        control.separate_alpha_blend.Assign(b.separate_alpha);
        EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment).hw.fs.dual_source_blending, b.dual) << control.raw;
    }
}

TEST_F(RuntimeInfo, ClipDistanceEmulationTruthTable) {
    struct Case {
        bool user_planes;
        bool clip_enables;
        u32 ls_en;
        u32 gs_en;
        bool emulated;
    };
    // User planes lead to emulation with the local-stage bit alone, clip enables with the geometry
    // bit alone. The last row sets both causes and both stage bits and expects none.
    const Case cases[] = {
        {false, false, 0, 0, false}, {false, true, 0, 1, true},  {false, true, 1, 0, false}, {true, false, 1, 0, true},
        {true, false, 0, 1, false},  {true, true, 1, 0, true},   {true, true, 0, 1, true},   {true, true, 1, 1, false},
    };
    for (const bool needed : {true, false}) {
        profile.needs_clip_distance_emulation = needed;
        for (const Case& c : cases) {
            Regs().clipper_control.user_clip_plane_enable.Assign(c.user_planes ? 0b10 : 0);
            Regs().vs_output_control.clip_distance_enable.Assign(c.clip_enables ? 0b1 : 0);
            // The local-stage field starts at bit 0 and the geometry bit is bit 5, so the rows
            // give 0x00, 0x01, 0x20 and 0x21. Build does not refuse such partial configurations as
            // a refresh does with 0x01, so the bits can be tried separately.
            Regs().stage_enable.raw = static_cast<AmdGpu::VgtStages>(c.ls_en | (c.gs_en << 5));
            EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment).hw.fs.clip_distance_emulation, needed && c.emulated)
                << c.user_planes << c.clip_enables << c.ls_en << c.gs_en << needed;
        }
    }
}

TEST_F(RuntimeInfo, VertexOutputsAndSoftwareStage) {
    using O = Shader::Output;
    AmdGpu::VsOutputControl& ctl = Regs().vs_output_control;
    // Each output vector has its own enable: the miscellaneous one comes first, then the distance
    // groups that are on. Here that makes two, with the point size in x of the first and clip
    // distance 0 in x of the second.
    ctl.vs_out_misc_enable.Assign(1);
    ctl.use_vtx_point_size.Assign(1);
    ctl.vs_out_ccdist0_enable.Assign(1);
    ctl.clip_distance_enable.Assign(1);
    // The register stores the count minus one, so 3 stands for 4 exports.
    Regs().vs_output_config.export_count_min_one.Assign(3);
    Regs().clipper_control.user_clip_plane_enable.Assign(0b101);
    Regs().clipper_control.clip_space.Assign(AmdGpu::ClipSpace::MinusWToW);
    Regs().vgt_instance_step_rate_0 = 3;
    Regs().vgt_instance_step_rate_1 = 7;
    Regs().primitive_type = AmdGpu::PrimitiveType::RectList;
    sel.draw_indirect_params = {.vertex_sgpr_offset = 5, .instance_sgpr_offset = 0x10006, .is_indirect = true};
    // Depth from -w to w needs emulating only when the device cannot control depth clipping, so
    // this goes with the MinusWToW clip space set above.
    caps.depth_clip_control = false;

    const Shader::RuntimeInfo& info = Build(HwStage::Vertex, SwStage::Vertex);
    const auto& vs = info.hw.vs;
    ASSERT_EQ(vs.num_outputs, 2u);
    EXPECT_EQ(vs.outputs[0], (std::array<O, 4>{O::PointSize, O::None, O::None, O::None}));
    EXPECT_EQ(vs.outputs[1], (std::array<O, 4>{O::ClipDist0, O::None, O::None, O::None}));
    EXPECT_EQ(vs.num_exports, 4u);
    EXPECT_EQ(vs.user_clip_plane_mask, 0b101u);
    EXPECT_TRUE(vs.emulate_depth_negative_one_to_one);
    EXPECT_TRUE(vs.clip_disable) << "rect lists are never clipped";
    EXPECT_EQ(info.sw.vs.step_rate_0, 3u);
    EXPECT_EQ(info.sw.vs.step_rate_1, 7u);
    EXPECT_EQ(info.sw.vs.vertex_sgpr_offset, 5u);
    EXPECT_EQ(info.sw.vs.instance_sgpr_offset, 6u) << "kept to 16 bits";
    EXPECT_TRUE(info.sw.vs.is_indirect);
    EXPECT_TRUE(info.sw.vs.tess_emulated_primitive);

    // The clip space stays at MinusWToW, so the capability alone must end the depth emulation. The
    // change from a rectangle list to triangles ends both the disabled clipping and the emulated
    // primitive.
    caps.depth_clip_control = true;
    Regs().primitive_type = AmdGpu::PrimitiveType::TriangleList;
    // Every other output kind, over both distance groups.
    ctl.raw = 0;
    ctl.vs_out_misc_enable.Assign(1);
    ctl.use_vtx_edge_flag.Assign(1);
    ctl.use_vtx_render_target_idx.Assign(1);
    ctl.use_vtx_viewport_idx.Assign(1);
    // Only the second distance group is on, so its vector moves up to outputs[1]. It covers
    // distances 4 to 7, which puts 5 in y and 7 in w. Bit 5 is set for clipping and culling alike,
    // and clipping wins.
    ctl.vs_out_ccdist1_enable.Assign(1);
    ctl.clip_distance_enable.Assign(0b0010'0000);
    ctl.cull_distance_enable.Assign(0b1010'0000);
    const Shader::RuntimeInfo& other = Build(HwStage::Vertex, SwStage::Vertex);
    ASSERT_EQ(other.hw.vs.num_outputs, 2u);
    EXPECT_EQ(other.hw.vs.outputs[0], (std::array<O, 4>{O::None, O::EdgeFlag, O::RenderTargetIndex, O::ViewportIndex}));
    EXPECT_EQ(other.hw.vs.outputs[1], (std::array<O, 4>{O::None, O::ClipDist5, O::None, O::CullDist7}));
    EXPECT_FALSE(other.hw.vs.emulate_depth_negative_one_to_one);
    EXPECT_FALSE(other.hw.vs.clip_disable);
    EXPECT_FALSE(other.sw.vs.tess_emulated_primitive);
    // The kill flag shares the z component with the render target index, whose bit is still set,
    // and takes precedence. The cut flag goes to y, where the edge flag was, so the edge flag is
    // switched off for this check.
    ctl.use_vtx_kill_flag.Assign(1);
    ctl.use_vtx_gs_cut_flag.Assign(1);
    ctl.use_vtx_edge_flag.Assign(0);
    EXPECT_EQ(Build(HwStage::Vertex, SwStage::Vertex).hw.vs.outputs[0],
              (std::array<O, 4>{O::None, O::GsCutFlag, O::KillFlag, O::ViewportIndex}));
}

TEST_F(RuntimeInfo, GeometryTessellationAndExportStages) {
    Regs().vgt_gs_max_vert_out_raw = 0x1803; // 11 bits: 3
    // Bit 0 enables instancing and the count starts at bit 2, so this asks for 4 invocations.
    // Further down the same count without the enable bit has to give 1.
    Regs().vgt_gs_instance_cnt.raw = 1 | (4 << 2);
    // The 2 in the lowest bits becomes the triangle strip of the first output, the 1 at bit 6 the
    // line strip of the second.
    Regs().vgt_gs_out_prim_type.raw = 2 | (1 << 6) | (1u << 27);
    // One register describes both ends of the ring: it is the geometry stage's input vertex size
    // and, later in this test, the export stage's output size.
    Regs().vgt_esgs_ring_itemsize = 12;
    Regs().vgt_gs_vert_itemsize[0] = 20;
    Regs().vgt_gs_mode.mode.Assign(AmdGpu::GsScenario::ScenarioG);
    Regs().primitive_type = AmdGpu::PrimitiveType::LineStrip;
    const auto& gs = Build(HwStage::Geometry, SwStage::Geometry).hw.gs;
    EXPECT_EQ(gs.output_vertices, 3u);
    EXPECT_EQ(gs.num_invocations, 4u);
    EXPECT_EQ(gs.in_primitive, AmdGpu::PrimitiveType::LineStrip);
    EXPECT_EQ(gs.out_primitive[0], AmdGpu::GsOutputPrimitiveType::TriangleStrip);
    EXPECT_EQ(gs.out_primitive[1], AmdGpu::GsOutputPrimitiveType::LineStrip);
    EXPECT_EQ(gs.in_vertex_data_size, 12u);
    EXPECT_EQ(gs.out_vertex_data_size, 20u);
    EXPECT_EQ(gs.mode, AmdGpu::GsScenario::ScenarioG);
    EXPECT_TRUE(gs.vs_copy.empty()) << "no copy shader at vertex address 0";
    Regs().vgt_gs_instance_cnt.raw = 4 << 2; // count without enable
    EXPECT_EQ(Build(HwStage::Geometry, SwStage::Geometry).hw.gs.num_invocations, 1u);

    // With tessellation on, the geometry stage is fed by the tessellator, so its input follows the
    // topology. The primitive type register still says line strip and must be ignored; both
    // triangle windings give a triangle list.
    Regs().stage_enable.raw = AmdGpu::VgtStages::LsHsEsGs;
    const std::pair<AmdGpu::TessellationTopology, AmdGpu::PrimitiveType> topologies[] = {
        {AmdGpu::TessellationTopology::Point, AmdGpu::PrimitiveType::PointList},
        {AmdGpu::TessellationTopology::Line, AmdGpu::PrimitiveType::LineList},
        {AmdGpu::TessellationTopology::TriangleCw, AmdGpu::PrimitiveType::TriangleList},
        {AmdGpu::TessellationTopology::TriangleCcw, AmdGpu::PrimitiveType::TriangleList},
    };
    for (const auto& [topology, primitive] : topologies) {
        Regs().tess_config.topology.Assign(topology);
        EXPECT_EQ(Build(HwStage::Geometry, SwStage::Geometry).hw.gs.in_primitive, primitive);
    }

    EXPECT_EQ(Build(HwStage::Export, SwStage::Vertex).hw.es.vertex_data_size, 12u);

    // Input and output counts differ so they cannot be confused: the 3 is the patch's input size,
    // while the 4 output points set the number of threads.
    Regs().ls_hs_config.hs_input_control_points.Assign(3);
    Regs().ls_hs_config.hs_output_control_points.Assign(4);
    Regs().tess_config.type.Assign(AmdGpu::TessellationType::Quad);
    Regs().tess_config.partitioning.Assign(AmdGpu::TessellationPartitioning::FracOdd);
    Regs().tess_config.topology.Assign(AmdGpu::TessellationTopology::TriangleCcw);
    Regs().hs_program.settings.oc_lds_en.Assign(1);
    const auto& tcs = Build(HwStage::Hull, SwStage::TessellationControl).sw.tcs;
    EXPECT_EQ(tcs.num_input_control_points, 3u);
    EXPECT_EQ(tcs.num_threads, 4u);
    EXPECT_EQ(tcs.tess_type, AmdGpu::TessellationType::Quad);
    EXPECT_TRUE(tcs.offchip_lds_enable);
    EXPECT_EQ(tcs.hs_output_cp_stride, 0u) << "filled by the specialization";
    const auto& tes = Build(HwStage::Export, SwStage::TessellationEval).sw.tes;
    EXPECT_EQ(tes.tess_type, AmdGpu::TessellationType::Quad);
    EXPECT_EQ(tes.tess_topology, AmdGpu::TessellationTopology::TriangleCcw);
    EXPECT_EQ(tes.tess_partitioning, AmdGpu::TessellationPartitioning::FracOdd);
    // No tessellation-control program with constants: the local stride stays 0 instead of stopping.
    EXPECT_EQ(Build(HwStage::Local, SwStage::Vertex).hw.ls.ls_stride, 0u);
}

TEST_F(StageBinding, GeometryStageCarriesTheCopyShader) {
    BindAllStages();
    // Has to follow BindAllStages, which sets the register to the plain vertex configuration,
    // where no copy shader is looked for.
    Regs().stage_enable.raw = AmdGpu::VgtStages::EsGs;
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    const auto& gs = Sel().runtime_infos[Index(SwStage::Geometry)].hw.gs;
    // 0x101 is base 0x100 plus the hardware vertex stage, so the copy shader is the program bound
    // there.
    EXPECT_EQ(gs.vs_copy_hash, 0x101u);
    EXPECT_EQ(gs.vs_copy.size(), PipelineCacheTest::Programs().at("stage_end").size());
    // The code is a view of guest memory at the program's own address and not a copy, so it can be
    // read only as long as that memory stays mapped.
    EXPECT_EQ(reinterpret_cast<VAddr>(gs.vs_copy.data()), Regs().vs_program.Address());
}

} // namespace
} // namespace GraphicsTest
