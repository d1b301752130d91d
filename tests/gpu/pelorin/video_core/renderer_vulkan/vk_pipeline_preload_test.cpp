// The disk cache's records and the start-up preload on lavapipe: record bytes and names, a second
// start that recreates every stored pipeline, every kind of stale key, the profile check, and
// walkers rebuilt from their stored plans.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "graphics_guest_fixture.h"
#include "shader_recompiler/walker_code.h"
#include "shader_recompiler/walker_plan.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

namespace GraphicsTest {
namespace vk_pipeline_preload_test {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that can't be opened yields an empty vector instead of an
// error, so a missing file shows up in the callers' size or parse checks.
std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Replaces the file's whole content behind the store's back. Truncation matters for the damage
// cases: a 67-byte record written over a 68-byte one must leave no old tail.
void WriteFile(const fs::path& path, std::span<const u8> bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Counts occurrences by searching again one character after each hit, so overlapping ones count
// too: "aa" occurs twice in "aaa".
size_t Count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
    }
    return n;
}

/// The stages of every graphics pipeline created, in creation order.
std::vector<std::vector<VkShaderStageFlagBits>> g_created;
// The driver's entry point that CapturePipelines forwards to. It stays null until a SetUp that
// wasn't skipped has installed the hook, which is what TearDown tests before restoring it.
PFN_vkCreateGraphicsPipelines g_real_create = nullptr;
// While set, CapturePipelines fails each creation without calling the driver.
bool g_refuse = false;

// Stands in for vkCreateGraphicsPipelines in the dispatch table. It records the stages of the
// first create info only, and does so before looking at g_refuse, so refused creations appear in
// g_created as well.
VKAPI_ATTR VkResult VKAPI_CALL CapturePipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                const VkGraphicsPipelineCreateInfo* infos,
                                                const VkAllocationCallbacks* allocator, VkPipeline* out) {
    std::vector<VkShaderStageFlagBits> stages;
    for (u32 i = 0; i < infos[0].stageCount; ++i) {
        stages.push_back(infos[0].pStages[i].stage);
    }
    g_created.push_back(stages);
    if (g_refuse) {
        // A failed creation has to leave null handles behind, so that the caller can't mistake
        // stale output for a pipeline.
        for (u32 i = 0; i < count; ++i) {
            out[i] = VK_NULL_HANDLE;
        }
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return g_real_create(device, cache, count, infos, allocator, out);
}

/// A graphics fixture whose pipeline cache starts over a cache folder of the test's own.
class Preload : public GuestGraphics {
protected:
    // The folder is opened before the base SetUp because building the graphics state starts a
    // pipeline cache, and that start already reads the store. The creation hook goes in
    // afterwards, so g_created holds nothing from this first start.
    void SetUp() override {
        // A child process of SeparateProcesses works in the folder its parent names.
        if (const char* const given = std::getenv("KQ_PRELOAD_FOLDER")) {
            folder = given;
            // The writing child must leave its files for the reading child, and the parent removes
            // the folder once both are done.
            keep_folder = true;
        } else {
            folder = fs::temp_directory_path() /
                     fmt::format("kq_preload_{}_{}", ::getpid(),
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
            // Process ids are reused, so a folder of the same name may be left from an earlier
            // run, and its keys would be preloaded here.
            fs::remove_all(folder);
        }
        Store().OpenAt(folder);
        GuestGraphics::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before the hook is installed and the registers are touched.
        if (IsSkipped()) {
            return;
        }
        // The real pointer is saved before the table is overwritten. TearDown puts it back,
        // otherwise the next SetUp would save CapturePipelines itself and the forwarding call
        // would recurse without end.
        g_real_create = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = CapturePipelines;
        g_created.clear();
        g_refuse = false;
        Regs().color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
    }
    // Undoes SetUp in reverse: the hook comes out first, then the graphics state goes, and the
    // store is closed only after its user is gone. The folder is removed last.
    void TearDown() override {
        if (g_real_create != nullptr) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines = g_real_create;
        }
        GuestGraphics::TearDown();
        Store().Close();
        if (!keep_folder) {
            // The overload with an error code doesn't throw on a file system error, so a failed
            // cleanup can't fail the test.
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }

    static Storage::DataBase& Store() { return Storage::DataBase::Instance(); }

    /// vs_position and fs_mrt2 (writing target 2) into an RGBA8 target 2.
    void SimpleDraw() {
        state->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x301));
        state->SetProgram(HwStage::Fragment, arena.Program("fs_mrt2", 0x300));
        state->BindTarget(2, AmdGpu::DataFormat::Format8_8_8_8);
    }
    // Refreshes the key from the current registers and returns its pipeline, creating it if the
    // cache has none. A null result means that no pipeline could be had.
    Vulkan::GraphicsPipeline* Get() { return Cache().GetGraphicsPipeline({}); }
    /// Additive blending, for a second key over the same permutations.
    static u32 AdditiveBlend() {
        AmdGpu::BlendControl blend{};
        blend.enable.Assign(1);
        blend.color_src_factor.Assign(AmdGpu::BlendFactor::One);
        blend.color_dst_factor.Assign(AmdGpu::BlendFactor::One);
        return blend.raw;
    }

    /// Lets every queued write land, then starts a new pipeline cache (with the same registers)
    /// over the folder and returns what its start logged.
    std::string Restart() {
        // The new cache reads the folder while it is being constructed, so a write still queued at
        // that point would look like a missing file.
        Store().WaitForWrites();
        // The registers are taken out before the old state is destroyed, so a draw after the
        // restart builds the same key as the last draw before it.
        std::unique_ptr<AmdGpu::Regs> regs = std::move(state->regs);
        state.reset();
        ::testing::internal::CaptureStderr();
        // The preload runs inside this constructor, which is why the stderr capture begins just
        // before it and ends just after.
        state = std::make_unique<GraphicsState>(TestInstance());
        const std::string log = ::testing::internal::GetCapturedStderr();
        state->regs = std::move(regs);
        // The assignment above destroyed the registers that the new state was built with, so the
        // selection must be pointed at the kept ones before the next refresh reads them.
        Cache().sel.regs = state->regs.get();
        // Set after the preload has run, so these two switches affect the draws that follow and
        // not the start being tested.
        Cache().caps.tessellation_shader = true;
        Cache().caps.geometry_shader = true;
        return log;
    }

    // Lists matching files directly in the cache folder. Directory iteration has no defined order,
    // so the result is sorted to make it repeatable.
    std::vector<fs::path> Files(const std::string& prefix, const std::string& extension) const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator{folder}) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix) && entry.path().extension() == extension) {
                out.push_back(entry.path());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The width of 18 includes the 0x prefix, leaving 16 digits: 0xabc is written as
    // 0x0000000000000abc.
    fs::path MetaOf(u64 perm_hash) const { return folder / fmt::format("{:#018x}.meta", perm_hash); }

    /// One stored draw: its key file and the permutation hashes of its stages.
    struct Stored {
        fs::path key;
        // Held by value, so it stays usable after Restart has destroyed the cache it came from.
        Vulkan::GraphicsPipelineKey graphics_key;
    };
    // Draws once and waits for the files. The folder must hold no other graphics key, since
    // exactly one is expected. The checks are EXPECT because ASSERT can't be used in a function
    // that returns a value; with no key file the path is empty.
    Stored StoreSimpleDraw() {
        SimpleDraw();
        EXPECT_NE(Get(), nullptr);
        Store().WaitForWrites();
        const auto keys = Files("g_", ".key");
        EXPECT_EQ(keys.size(), 1u);
        return {keys.empty() ? fs::path{} : keys[0], Sel().graphics_key};
    }

    /// Re-encodes a stored metadata record after `edit` changed it.
    void EditMeta(u64 perm_hash, const std::function<void(Vulkan::ShaderMetaRecord&)>& edit) {
        Vulkan::ShaderMetaRecord meta;
        const std::vector<u8> bytes = ReadFile(MetaOf(perm_hash));
        // The stored record must still be intact here: its hash and cache version are checked
        // while it is decoded. A failed ASSERT leaves only this function, not the calling test.
        ASSERT_EQ(Vulkan::ParseShaderMetaRecord(bytes, perm_hash, Vulkan::CacheVersion(), meta), std::nullopt);
        edit(meta);
        // The file is named by the hash in the edited record, not by the argument. An edit that
        // changes perm_hash therefore adds a second file and leaves the first alone. Re-encoding
        // also gives the record a matching checksum, so a later refusal comes from the edited
        // content.
        WriteFile(MetaOf(meta.perm_hash), Vulkan::BuildShaderMetaRecord(*meta.info, meta.spec, meta.perm_hash,
                                                                         meta.perm_idx, meta.spirv_hash,
                                                                         Vulkan::CacheVersion()));
    }

    fs::path folder;
    bool keep_folder = false;
};

// ---- Record bytes ----

TEST(CacheRecordBytes, ProfileRecordIsTheProfileThenTheCacheVersion) {
    Shader::Profile profile{};
    profile.subgroup_size = 32;
    const std::vector<u8> seamless = Vulkan::MakeProfileRecord(profile, Vulkan::CacheVersionFor(true));
    const std::vector<u8> flat = Vulkan::MakeProfileRecord(profile, Vulkan::CacheVersionFor(false));
    // 64 bytes of profile followed by a 4-byte cache version.
    ASSERT_EQ(seamless.size(), 68u);
    ASSERT_EQ(flat.size(), 68u);
    // The version is stored low byte first: 12 00 00 00 is 0x12 for seamless, and 12 00 01 00
    // below is 0x10012 for the other setting. The two differ in one byte, at offset 66.
    EXPECT_EQ(std::vector<u8>(seamless.end() - 4, seamless.end()), (std::vector<u8>{0x12, 0, 0, 0}));
    EXPECT_EQ(std::vector<u8>(flat.end() - 4, flat.end()), (std::vector<u8>{0x12, 0, 1, 0}));
    EXPECT_EQ(std::memcmp(seamless.data(), &profile, 64), 0);
}

TEST(CacheRecordBytes, ProfileCompatibility) {
    Shader::Profile profile{};
    profile.max_viewport_width = 16384;
    const u32 version = Vulkan::CacheVersionFor(true);
    const std::vector<u8> record = Vulkan::MakeProfileRecord(profile, version);
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> edit;
        bool compatible;
    };
    // The cases mark the edge of the comparison: a change in byte 62 counts and one in byte 63
    // doesn't. The version occupies bytes 64 to 67, so writing 1 to byte 66 turns 0x12 into
    // 0x10012, the version of the other setting. A record one byte too short or too long is
    // refused as well.
    const std::vector<Case> cases{
        {"the same record", [](std::vector<u8>&) {}, true},
        {"byte 63 differs", [](std::vector<u8>& r) { r[63] ^= 0xFF; }, true},
        {"byte 62 differs", [](std::vector<u8>& r) { r[62] ^= 1; }, false},
        {"67 bytes", [](std::vector<u8>& r) { r.pop_back(); }, false},
        {"69 bytes", [](std::vector<u8>& r) { r.push_back(0); }, false},
        {"the other cache version", [](std::vector<u8>& r) { r[66] = 1; }, false},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh copy, so that no damage carries over into the next.
        std::vector<u8> stored = record;
        c.edit(stored);
        EXPECT_EQ(Vulkan::IsProfileRecordCompatible(stored, profile, version), c.compatible) << c.what;
    }
}

TEST(CacheRecordBytes, ComputeKeyRecordIsSixteenBytesThenItsChecksum) {
    const std::vector<u8> record = Vulkan::BuildComputeKeyRecord(Vulkan::ComputePipelineKey{0x1234});
    ASSERT_EQ(record.size(), 24u);
    const std::vector<u8> head(record.begin(), record.begin() + 16);
    // Low byte first throughout: record version 7 in four bytes, kind 1 for compute in four, then
    // the key value 0x1234 in eight.
    EXPECT_EQ(head, (std::vector<u8>{7, 0, 0, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
    u64 checksum = 0;
    std::memcpy(&checksum, record.data() + 16, 8);
    // The checksum covers the 16 bytes before it and not itself.
    EXPECT_EQ(checksum, XXH3_64bits(record.data(), 16));

    Vulkan::KeyRecord parsed;
    EXPECT_EQ(Vulkan::ParseKeyRecord(record, parsed), std::nullopt);
    EXPECT_EQ(parsed.kind, Vulkan::KeyKindCompute);
    EXPECT_EQ(parsed.compute_key.value, 0x1234u);
}

TEST(CacheRecordBytes, DamagedKeyRecordsAreRefusedNamingTheCheck) {
    const std::vector<u8> record = Vulkan::BuildComputeKeyRecord(Vulkan::ComputePipelineKey{0x1234});
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> edit;
        const char* check;
    };
    // The order of the checks shows here. Changing byte 0 to 5 breaks the checksum too, yet the
    // version is what gets named, so it is looked at first. An empty record reports version 0.
    // Byte 9 is the second byte of the key value, where 0x12 becomes 0x52, and cutting to 20 bytes
    // leaves half a checksum.
    const std::vector<Case> cases{
        {"version 5", [](std::vector<u8>& r) { r[0] = 5; }, "key record version 5"},
        {"a flipped key byte", [](std::vector<u8>& r) { r[9] ^= 0x40; }, "checksum mismatch"},
        {"truncated", [](std::vector<u8>& r) { r.resize(20); }, "checksum mismatch"},
        {"empty", [](std::vector<u8>& r) { r.clear(); }, "key record version 0"},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = record;
        c.edit(bytes);
        Vulkan::KeyRecord parsed;
        EXPECT_EQ(Vulkan::ParseKeyRecord(bytes, parsed), std::optional<std::string>{c.check}) << c.what;
    }
}

// A plan is a list of Enter, Copy and Leave steps. The flat buffer begins with 16 dwords of user
// data and each Copy adds one dword after them, so a plan with two copies needs 18.
TEST(WalkerPlans, OnlyBalancedPlansFillingTheFlatBufferPass) {
    using Op = Shader::WalkerStep::Op;
    using Steps = std::vector<Shader::WalkerStep>;
    struct Case {
        const char* what;
        Steps plan;
        u32 flat_dw;
        bool valid;
    };
    // The operand of an outermost Enter is a user data index. A pointer takes two dwords, so index
    // 15 would need dword 16, which doesn't exist. A Copy at dword 0x20000000 lies 0x80000000
    // bytes into its table, more than a signed 32-bit offset can hold. Copies need an open table,
    // and each Enter needs its Leave.
    const std::vector<Case> cases{
        {"no walker", {}, 16, true},
        {"one table, two dwords", {{Op::Enter, 2}, {Op::Copy, 0}, {Op::Copy, 5}, {Op::Leave, 0}}, 18, true},
        {"nested table", {{Op::Enter, 0}, {Op::Copy, 1}, {Op::Enter, 4}, {Op::Copy, 0}, {Op::Leave, 0}, {Op::Leave, 0}},
         18, true},
        {"copies past the flat buffer", {{Op::Enter, 2}, {Op::Copy, 0}, {Op::Copy, 1}, {Op::Leave, 0}}, 17, false},
        {"a copy outside a table", {{Op::Copy, 0}}, 17, false},
        {"an unclosed table", {{Op::Enter, 2}, {Op::Copy, 0}}, 17, false},
        {"leaving no table", {{Op::Leave, 0}}, 16, false},
        {"a root past the user data", {{Op::Enter, 15}, {Op::Copy, 0}, {Op::Leave, 0}}, 17, false},
        {"an offset out of range", {{Op::Enter, 2}, {Op::Copy, 0x20000000}, {Op::Leave, 0}}, 17, false},
        {"an unknown operation", {{static_cast<Op>(0xC3), 0}}, 16, false},
        {"a flat buffer below the user data", {}, 15, false},
    };
    for (const Case& c : cases) {
        // CheckWalkerPlan returns a reason when it refuses a plan and nothing when the plan
        // passes, hence the negation.
        EXPECT_EQ(!Shader::CheckWalkerPlan(c.plan, c.flat_dw).has_value(), c.valid) << c.what;
    }
}

TEST(WalkerPlans, ARebuiltWalkerGathersTheTableDwords) {
    using Op = Shader::WalkerStep::Op;
    // Enter 2 follows the pointer in user_data[2:3] to outer, and Copy 1 puts outer[1], 0x22, in
    // flat[16]. Enter 4 follows outer[4:5] to inner, and Copy 0 puts 0xAAAA0000 in flat[17]. After
    // Leave, offsets count from outer again, so Copy 3 puts 0x44 in flat[18].
    const std::vector<Shader::WalkerStep> plan{{Op::Enter, 2}, {Op::Copy, 1}, {Op::Enter, 4}, {Op::Copy, 0},
                                               {Op::Leave, 0}, {Op::Copy, 3}, {Op::Leave, 0}};
    ASSERT_EQ(Shader::CheckWalkerPlan(plan, 19), std::nullopt);
    std::array<u32, 8> inner{0xAAAA0000, 0xBBBB};
    std::array<u32, 8> outer{0x11, 0x22, 0x33, 0x44, 0, 0};
    // With these upper bits set the value is no canonical x86-64 address, so a walker that didn't
    // mask them would fault rather than read inner.
    const u64 inner_address = reinterpret_cast<u64>(inner.data()) | (u64{0x1234} << 48); // stride bits masked
    std::memcpy(&outer[4], &inner_address, 8);
    std::array<u32, 16> user_data{};
    const u64 outer_address = reinterpret_cast<u64>(outer.data());
    std::memcpy(&user_data[2], &outer_address, 8);
    const Shader::PFN_SrtWalker walker = Shader::BuildWalkerFromPlan(plan);
    ASSERT_NE(walker, nullptr);
    // 16 user data dwords plus the plan's three copies; the gathered values begin at index 16.
    std::array<u32, 19> flat{};
    walker(user_data.data(), flat.data());
    EXPECT_EQ(flat[16], 0x22u);
    EXPECT_EQ(flat[17], 0xAAAA0000u);
    EXPECT_EQ(flat[18], 0x44u);
}

// ---- Registration and the second start ----

TEST_F(Preload, RecordsAreWrittenUnderTheirNamesWithTheirSizes) {
    const Stored stored = StoreSimpleDraw();
    // The file name carries the hash of the key, which ties the name to the content.
    EXPECT_EQ(stored.key.filename().string(), fmt::format("g_{:#018x}.key", stored.graphics_key.Hash()));
    const std::vector<u8> key = ReadFile(stored.key);
    // 1584 bytes, three empty helper-shader vectors, the checksum.
    ASSERT_EQ(key.size(), 1584u + 24u + 8u);
    // Record version 7, then kind 0 for graphics, where a compute record has 1.
    EXPECT_EQ(std::vector<u8>(key.begin(), key.begin() + 8), (std::vector<u8>{7, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::memcmp(key.data() + 8, &stored.graphics_key, sizeof(stored.graphics_key)), 0);
    // Each empty vector is stored as eight zero bytes, so the record's length grows only when a
    // draw has helper shaders.
    EXPECT_EQ(std::vector<u8>(key.begin() + 1584, key.begin() + 1608), std::vector<u8>(24, 0));
    u64 checksum = 0;
    std::memcpy(&checksum, key.data() + 1608, 8);
    EXPECT_EQ(checksum, XXH3_64bits(key.data(), 1608));

    // The fragment and the vertex program, each with its first permutation. Metadata files are
    // named by the combined hash of program and index, while SPIR-V files spell out both, as in
    // 0x0000000000000301_0.spv.
    for (const u64 hash : {u64{0x300}, u64{0x301}}) {
        EXPECT_TRUE(fs::exists(MetaOf(HashCombine(hash, 0))));
        const fs::path spv = folder / fmt::format("{:#018x}_0.spv", hash);
        ASSERT_TRUE(fs::exists(spv));
        const std::vector<u8> words = ReadFile(spv);
        ASSERT_EQ(words.size() % 4, 0u);
        u32 magic = 0;
        std::memcpy(&magic, words.data(), 4);
        // The SPIR-V magic number, read in the host's byte order, so the file starts directly with
        // the module's words.
        EXPECT_EQ(magic, 0x07230203u);
    }

    Vulkan::RegisterShaderBinary({1, 2, 3}, 0xabc, 3);
    Vulkan::RegisterPipelineData(Vulkan::ComputePipelineKey{0x1234}, Vulkan::ComputePipeline::SerializationSupport{});
    Store().WaitForWrites();
    // Three words make 12 bytes: a SPIR-V file has no header or checksum of its own, and its hash
    // is kept in the metadata record.
    EXPECT_EQ(fs::file_size(folder / "0x0000000000000abc_3.spv"), 12u);
    EXPECT_EQ(fs::file_size(folder / "c_0x0000000000001234.key"), 24u);
    EXPECT_EQ(fs::file_size(folder / "profile.bin"), 68u);
}

TEST_F(Preload, ASecondStartRecreatesEveryPipelineAndCreatesEachModuleOnce) {
    SimpleDraw();
    ASSERT_NE(Get(), nullptr);
    // Another key with the same two permutations: blending on target 2.
    Regs().blend_control[2].raw = AdditiveBlend();
    ASSERT_NE(Get(), nullptr);
    ASSERT_EQ(Cache().num_new_pipelines, 2u);
    // Copied before the list is cleared, to compare the stages created live with those that the
    // second start creates.
    const std::vector<std::vector<VkShaderStageFlagBits>> live = g_created;

    g_created.clear();
    const std::string log = Restart();
    EXPECT_EQ(Count(log, "Preloaded 2 pipelines"), 1u) << log;
    EXPECT_EQ(Count(log, "stale pipelines"), 0u) << log;
    EXPECT_EQ(Cache().preload_stats.modules, 2u) << "the vertex and fragment permutations, once each";
    // The preload may create pipelines in another order than the draws did. A multiset ignores the
    // order but still notices a pipeline that is missing or created twice.
    EXPECT_EQ(std::multiset(g_created.begin(), g_created.end()), std::multiset(live.begin(), live.end()));

    // The game's draws find the preloaded pipelines: nothing is compiled or created.
    const u32 compiles = Vulkan::g_kq_compiles.load();
    // Restart kept the registers, so this draw has the additive key; setting the blend register to
    // 0 below brings back the first key. Both must be found.
    EXPECT_NE(Get(), nullptr);
    Regs().blend_control[2].raw = 0;
    EXPECT_NE(Get(), nullptr);
    // The counter belongs to the new cache, and preloaded pipelines aren't counted in it, so zero
    // means that both draws were served from the preload.
    EXPECT_EQ(Cache().num_new_pipelines, 0u);
    EXPECT_EQ(Vulkan::g_kq_compiles.load(), compiles);
}

TEST_F(Preload, TheClipDistanceDiscardShaderIsStoredAndPreloaded) {
    SimpleDraw();
    // With no fragment program bound and no colour target written, the fragment stage expected
    // below can only be the discard shader. It is needed once the profile asks for clip distance
    // emulation and the vertex outputs enable a clip distance.
    state->SetProgram(HwStage::Fragment, 0);
    Regs().color_target_mask.raw = 0;
    Cache().profile.needs_clip_distance_emulation = true;
    Regs().vs_output_control.clip_distance_enable.Assign(1);
    ASSERT_NE(Get(), nullptr);
    ASSERT_EQ(g_created.back(),
              (std::vector<VkShaderStageFlagBits>{VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT}));
    g_created.clear();
    const std::string log = Restart();
    EXPECT_EQ(Count(log, "Preloaded 1 pipelines"), 1u) << log;
    // The helper shader has no guest program to be found by, so its stage appears here only if the
    // key record stored it.
    ASSERT_EQ(g_created.size(), 1u);
    EXPECT_EQ(g_created[0],
              (std::vector<VkShaderStageFlagBits>{VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT}));
}

TEST_F(Preload, KeysSharingAVertexStageEachGetItsFetchData) {
    FetchDraw(0x321, 0x320);
    ASSERT_NE(Get(), nullptr);
    // A second key with the same vertex permutation: blending on target 2.
    Regs().blend_control[2].raw = AdditiveBlend();
    ASSERT_NE(Get(), nullptr);
    ASSERT_EQ(Cache().num_new_pipelines, 2u);

    const std::string log = Restart();
    EXPECT_EQ(Count(log, "Preloaded 2 pipelines"), 1u) << log;
    EXPECT_EQ(Cache().preload_stats.modules, 2u);
    // Both keys are visited. If the fetch data were handed over to the first pipeline built from
    // the shared vertex permutation, the other one would have no attributes.
    for (const u32 blended : {0u, 1u}) {
        Regs().blend_control[2].raw = blended != 0 ? AdditiveBlend() : 0;
        Vulkan::GraphicsPipeline* const pipeline = Get();
        ASSERT_NE(pipeline, nullptr);
        EXPECT_EQ(pipeline->GetFetchShader().attributes.size(), 1u) << "blended " << blended;
    }
    EXPECT_EQ(Cache().num_new_pipelines, 0u);
}

// One way to damage a stored draw and the text its refusal must contain. The fixture is defined
// further down, so the signature of damage declares the class in passing.
struct StaleCase {
    const char* what;
    /// Damages the folder of one stored draw.
    std::function<void(class StaleKeys&, const fs::path& key, const Vulkan::GraphicsPipelineKey&)> damage;
    /// The refusal the log names.
    const char* check;
};

// Makes protected helpers public. The damage functions reach them through a StaleKeys reference,
// which protected access doesn't allow from the test class derived from it.
class StaleKeys : public Preload {
public:
    using Preload::EditMeta;
    using Preload::folder;
    using Preload::MetaOf;
};

TEST_F(StaleKeys, EachDamageMakesTheKeyStaleWithOneWarning) {
    const u64 fs_perm = HashCombine(0x300, 0);
    const u64 vs_perm = HashCombine(0x301, 0);
    // Decodes the key, edits it and encodes it again with a fresh checksum, so the refusal must
    // come from the changed content. The file keeps its name.
    const auto rewrite_key = [](const fs::path& key, const std::function<void(Vulkan::KeyRecord&)>& edit) {
        Vulkan::KeyRecord record;
        ASSERT_EQ(Vulkan::ParseKeyRecord(ReadFile(key), record), std::nullopt);
        edit(record);
        WriteFile(key, Vulkan::BuildGraphicsKeyRecord(record.graphics_key, record.support));
    };
    const std::vector<StaleCase> cases{
        {"key version 5", [](StaleKeys&, const fs::path& key, const auto&) {
             std::vector<u8> bytes = ReadFile(key);
             bytes[0] = 5;
             WriteFile(key, bytes);
         }, "key record version 5"},
        {"a deleted metadata file", [&](StaleKeys& t, const fs::path&, const auto&) { fs::remove(t.MetaOf(fs_perm)); },
         ".meta is missing"},
        {"a deleted SPIR-V file", [](StaleKeys& t, const fs::path&, const auto&) {
             fs::remove(t.folder / fmt::format("{:#018x}_0.spv", 0x301));
         }, ".spv is missing"},
        {"motion vectors", [&](StaleKeys&, const fs::path& key, const auto&) {
             rewrite_key(key, [](Vulkan::KeyRecord& r) { r.graphics_key.motion_vectors = 1; });
         }, "writes motion vectors"},
        {"one flipped key byte", [](StaleKeys&, const fs::path& key, const auto&) {
             std::vector<u8> bytes = ReadFile(key);
             // Offset 700 lies within the 1608 bytes that the checksum covers, and the checksum
             // itself is left as it was.
             bytes[700] ^= 0x10;
             WriteFile(key, bytes);
         }, "checksum mismatch"},
        {"one flipped metadata byte", [&](StaleKeys& t, const fs::path&, const auto&) {
             std::vector<u8> bytes = ReadFile(t.MetaOf(vs_perm));
             bytes[bytes.size() / 2] ^= 1;
             WriteFile(t.MetaOf(vs_perm), bytes);
         }, "checksum mismatch"},
        {"a truncated metadata file", [&](StaleKeys& t, const fs::path&, const auto&) {
             std::vector<u8> bytes = ReadFile(t.MetaOf(fs_perm));
             bytes.resize(bytes.size() - 100);
             WriteFile(t.MetaOf(fs_perm), bytes);
         }, "checksum mismatch"},
        {"machine code in the walker field", [&](StaleKeys& t, const fs::path&, const auto&) {
             // xor eax, eax; ret; and a jump: bytes a walker would once have run.
             t.EditMeta(vs_perm, [](Vulkan::ShaderMetaRecord& meta) {
                 const std::array<u8, 16> code{0x31, 0xC0, 0xC3, 0xEB, 0xFE, 0x90, 0x90, 0x90,
                                               0x48, 0x31, 0xFF, 0xC3, 0x90, 0x90, 0x90, 0x90};
                 // The bytes are stored as two plan steps in a record whose checksum matches, so
                 // they get as far as the plan check. They are read there as steps and refused,
                 // never run.
                 meta.info->walker_plan.resize(2);
                 std::memcpy(meta.info->walker_plan.data(), code.data(), code.size());
             });
         }, "walker plan:"},
        {"SPIR-V the validator rejects", [&](StaleKeys& t, const fs::path&, const auto&) {
             // A complete five-word SPIR-V header followed by garbage. The upper half of an
             // instruction's first word is its length in words, so 0xDEADBEEF claims 57005 words
             // where only two remain.
             const std::vector<u32> words{0x07230203, 0x00010000, 0, 8, 0, 0xDEADBEEF, 0x12345678};
             WriteFile(t.folder / fmt::format("{:#018x}_0.spv", 0x300),
                       std::span<const u8>{reinterpret_cast<const u8*>(words.data()), words.size() * 4});
             // The metadata must carry the hash of the new words, otherwise the hash comparison
             // would refuse them before the validator saw them.
             t.EditMeta(fs_perm, [&](Vulkan::ShaderMetaRecord& meta) { meta.spirv_hash = Vulkan::SpirvHash(words); });
         }, "validator"},
        {"SPIR-V that differs from its hash", [](StaleKeys& t, const fs::path&, const auto&) {
             const fs::path spv = t.folder / fmt::format("{:#018x}_0.spv", 0x301);
             std::vector<u8> bytes = ReadFile(spv);
             // The metadata keeps the old hash, so a single changed bit is enough for a mismatch.
             bytes[bytes.size() - 1] ^= 1;
             WriteFile(spv, bytes);
         }, "differ from the metadata's hash"},
        {"a metadata file under another name", [&](StaleKeys& t, const fs::path&, const auto&) {
             // The copied record is intact and its checksum holds; only the hash inside it, the
             // vertex permutation's, disagrees with the fragment permutation's file name.
             fs::copy_file(t.MetaOf(vs_perm), t.MetaOf(fs_perm), fs::copy_options::overwrite_existing);
         }, "differs from the file name"},
        {"two files with one key", [](StaleKeys&, const fs::path& key, const auto&) {
             // The one case in which a pipeline still loads: the first file read wins and the
             // other is reported as stale.
             fs::copy_file(key, key.parent_path() / "g_0x0000000000000001.key");
         }, "its key is loaded already"},
    };
    for (const StaleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A write still queued from the previous case could otherwise land in the folder after it
        // was cleared.
        Store().WaitForWrites();
        Store().Clear();
        // The cache in memory must forget its programs and pipelines as well. If it still had
        // them, the next draw would find them, compile nothing and store nothing.
        Cache().programs.Map().clear();
        Cache().graphics_pipelines.clear();
        // Clearing the store also removed the profile record, and a start without one loads
        // nothing, so the damaged key would never be examined.
        Store().Save(Storage::BlobType::ShaderProfile, "profile",
                     Vulkan::MakeProfileRecord(Cache().profile, Vulkan::CacheVersion()));
        const Stored stored = StoreSimpleDraw();
        c.damage(*this, stored.key, stored.graphics_key);
        // Taken after the draw and before the restart, so that any growth must come from the
        // preload.
        const size_t walker_bytes = Shader::WalkerCode().Used();
        const std::string log = Restart();
        const bool duplicate = std::string_view{c.what} == "two files with one key";
        EXPECT_EQ(Count(log, fmt::format("Preloaded {} pipelines", duplicate ? 1 : 0)), 1u) << log;
        EXPECT_EQ(Count(log, "1 stale pipelines were found. Consider re-generating the cache"), 1u) << log;
        // Exactly one refusal for one damaged file, and the next check makes sure it is for the
        // expected reason.
        EXPECT_EQ(Count(log, "refused: "), 1u) << log;
        EXPECT_EQ(Count(log, c.check), 1u) << log;
        EXPECT_EQ(Shader::WalkerCode().Used(), walker_bytes) << "no walker code was added";
        // The game compiles the stale pipeline again and registers it anew.
        if (!duplicate) {
            EXPECT_NE(Get(), nullptr);
            EXPECT_EQ(Cache().num_new_pipelines, 1u);
        }
    }
}

TEST_F(StaleKeys, ACreationTheDriverRefusesIsStaleAndThePreloadGoesOn) {
    StoreSimpleDraw();
    // Switched on only around the restart: the stored files are intact, so the failed creation is
    // the sole reason for the stale key, and the draw afterwards can create the pipeline.
    g_refuse = true;
    const std::string log = Restart();
    g_refuse = false;
    EXPECT_EQ(Count(log, "Preloaded 0 pipelines"), 1u) << log;
    EXPECT_EQ(Count(log, "1 stale pipelines were found"), 1u) << log;
    EXPECT_EQ(Count(log, "pipeline creation failed"), 1u) << log;
    EXPECT_NE(Get(), nullptr) << "the key is created at its first draw";
}

TEST_F(StaleKeys, APermutationStoredUnderAnotherIndexConflicts) {
    const Stored stored = StoreSimpleDraw();
    // The fragment permutation copied to index 1, and a second key that names it.
    const u64 fs_perm = HashCombine(0x300, 0);
    const u64 copy_perm = HashCombine(0x300, 1);
    // The copy is made consistent under its new index: the same words in a file ending in _1, and
    // a metadata record with index 1 and the matching hash. Each permutation is fine alone; the
    // conflict appears only when both are loaded into one program.
    fs::copy_file(folder / fmt::format("{:#018x}_0.spv", 0x300), folder / fmt::format("{:#018x}_1.spv", 0x300));
    EditMeta(fs_perm, [&](Vulkan::ShaderMetaRecord& meta) {
        meta.perm_idx = 1;
        meta.perm_hash = copy_perm;
    });
    Vulkan::KeyRecord record;
    ASSERT_EQ(Vulkan::ParseKeyRecord(ReadFile(stored.key), record), std::nullopt);
    // Only the fragment stage is renamed, so the second key shares the vertex permutation with the
    // first. One key loads and the other is refused.
    record.graphics_key.stage_hashes[0] = copy_perm;
    WriteFile(folder / "g_0x0000000000000002.key", Vulkan::BuildGraphicsKeyRecord(record.graphics_key, record.support));
    const std::string log = Restart();
    EXPECT_EQ(Count(log, "Preloaded 1 pipelines"), 1u) << log;
    EXPECT_EQ(Count(log, "1 stale pipelines were found"), 1u) << log;
    EXPECT_EQ(Count(log, "conflicts with index"), 1u) << log;
}

TEST_F(StaleKeys, APermutationNamedInAnotherStageByASecondKeyIsRefusedThere) {
    // The second key names the first key's vertex permutation as its fragment stage; whichever
    // key is read first, the second is refused and the first loads.
    const Stored stored = StoreSimpleDraw();
    Vulkan::KeyRecord record;
    ASSERT_EQ(Vulkan::ParseKeyRecord(ReadFile(stored.key), record), std::nullopt);
    // The permutation's files exist and are intact, but they belong to a vertex stage, so the
    // refusal has to come from comparing the stage and not from a missing file.
    record.graphics_key.stage_hashes[static_cast<u32>(Shader::SwStage::Fragment)] = HashCombine(0x301, 0);
    WriteFile(folder / "g_0x0000000000000002.key", Vulkan::BuildGraphicsKeyRecord(record.graphics_key, record.support));
    const std::string log = Restart();
    EXPECT_EQ(Count(log, "Preloaded 1 pipelines"), 1u) << log;
    EXPECT_EQ(Count(log, "1 stale pipelines were found"), 1u) << log;
    EXPECT_EQ(Count(log, "its stage differs from the key's"), 1u) << log;
    // Still the first key's vertex and fragment modules: the refused use adds no third.
    EXPECT_EQ(Cache().preload_stats.modules, 2u);
}

/// One side of SeparateProcesses: "write" stores two keys sharing their permutations, "read"
/// finds them preloaded by its start.
TEST_F(Preload, ChildProcessPhase) {
    // In an ordinary run the variable isn't set and the test skips itself; RunChild sets it to
    // choose the side.
    const char* const phase = std::getenv("KQ_PRELOAD_PHASE");
    if (phase == nullptr) {
        GTEST_SKIP() << "runs as a child of SeparateProcesses";
    }
    AmdGpu::BlendControl blend{};
    blend.enable.Assign(1);
    blend.color_src_factor.Assign(AmdGpu::BlendFactor::One);
    blend.color_dst_factor.Assign(AmdGpu::BlendFactor::One);
    SimpleDraw();
    if (std::string_view{phase} == "write") {
        ASSERT_NE(Get(), nullptr);
        Regs().blend_control[2].raw = blend.raw;
        ASSERT_NE(Get(), nullptr);
        // The process ends after this, and the reading child depends on the files being complete.
        Store().WaitForWrites();
        return;
    }
    // Checked before any pipeline is asked for, since SimpleDraw only sets registers. Both
    // pipelines must therefore come from the start in SetUp.
    EXPECT_EQ(Cache().preload_stats.loaded, 2u);
    EXPECT_EQ(Cache().preload_stats.modules, 2u) << "each module once for the permutations both keys share";
    const u32 compiles = Vulkan::g_kq_compiles.load();
    EXPECT_NE(Get(), nullptr);
    Regs().blend_control[2].raw = blend.raw;
    EXPECT_NE(Get(), nullptr);
    EXPECT_EQ(Vulkan::g_kq_compiles.load(), compiles) << "the draws use the preloaded pipelines";
    EXPECT_EQ(Cache().num_new_pipelines, 0u);
}

/// Runs this binary's ChildProcessPhase in a child process and returns its exit status and output.
std::pair<int, std::string> RunChild(const fs::path& folder, const char* phase) {
    // The log lies beside the cache folder and not in it, so the child's store sees nothing but
    // cache files.
    const fs::path output = folder.string() + fmt::format(".{}.log", phase);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.push_back("KQ_PRELOAD_FOLDER=" + folder.string());
    env.push_back(std::string{"KQ_PRELOAD_PHASE="} + phase);
    // The pointers are collected only once env is complete, because a later push_back could move
    // the strings and leave them dangling. The list must end with a null pointer.
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=Preload.ChildProcessPhase";
    std::array<char*, 3> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the log and standard error is then duplicated onto it. Both are
    // needed, as the preload's messages and the test results go to different streams.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return {-1, "spawn failed"};
    }
    int status = 0;
    // Waiting here also keeps the two phases apart: the writing process has ended before the
    // reading one is started.
    waitpid(pid, &status, 0);
    const std::vector<u8> bytes = ReadFile(output);
    fs::remove(output);
    // A child killed by a signal has no exit status and is reported as -1, the same as a failed
    // spawn.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(bytes.begin(), bytes.end())};
}

// A plain TEST and not a Preload one, so the parent never opens the store on this folder; only the
// children do, one after the other.
TEST(SeparateProcesses, ASecondProcessPreloadsWhatTheFirstStored) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("kq_preload_processes_{}", ::getpid());
    fs::remove_all(folder);
    const auto [write_status, write_log] = RunChild(folder, "write");
    ASSERT_EQ(write_status, 0) << write_log;
    // An exit status of 0 isn't enough, because a skipped test exits with 0 too. The passed line
    // proves that the phase really ran.
    EXPECT_EQ(Count(write_log, "[  PASSED  ] 1 test"), 1u) << write_log;
    EXPECT_EQ(Count(write_log, "Preloaded"), 0u) << "a first start preloads nothing: " << write_log;
    const auto [read_status, read_log] = RunChild(folder, "read");
    EXPECT_EQ(read_status, 0) << read_log;
    EXPECT_EQ(Count(read_log, "[  PASSED  ] 1 test"), 1u) << read_log;
    EXPECT_EQ(Count(read_log, "Preloaded 2 pipelines"), 1u) << read_log;
    EXPECT_EQ(Count(read_log, "stale pipelines"), 0u) << read_log;
    EXPECT_EQ(Count(read_log, "refused"), 0u) << read_log;
    fs::remove_all(folder);
}

// ---- The profile ----

TEST_F(Preload, AnIncompatibleProfileClearsTheFolder) {
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> edit;
        bool compatible;
    };
    // The damage is done to profile.bin alone while the key and its shaders stay intact, so
    // whatever disappears was removed because of the profile. Byte 63 isn't compared, which makes
    // the last case the control: nothing is cleared and the pipeline loads.
    const std::vector<Case> cases{
        {"67 bytes", [](std::vector<u8>& r) { r.pop_back(); }, false},
        {"69 bytes", [](std::vector<u8>& r) { r.push_back(0); }, false},
        {"the other cache version", [](std::vector<u8>& r) { r[66] ^= 1; }, false},
        {"byte 63 only", [](std::vector<u8>& r) { r[63] ^= 0x5A; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store().WaitForWrites();
        // As in the stale key cases, folder and memory are both emptied and the profile written
        // back, so that each case stores one complete draw of its own.
        Store().Clear();
        Cache().graphics_pipelines.clear();
        Cache().programs.Map().clear();
        Store().Save(Storage::BlobType::ShaderProfile, "profile",
                     Vulkan::MakeProfileRecord(Cache().profile, Vulkan::CacheVersion()));
        const Stored stored = StoreSimpleDraw();
        std::vector<u8> profile = ReadFile(folder / "profile.bin");
        c.edit(profile);
        WriteFile(folder / "profile.bin", profile);
        const std::string log = Restart();
        // The start may have queued a new profile record, which has to be on disk before its size
        // is checked.
        Store().WaitForWrites();
        EXPECT_EQ(Count(log, "Pipeline cache isn't compatible with current system: rebuilding it"), c.compatible ? 0u : 1u)
            << log;
        EXPECT_EQ(fs::exists(stored.key), c.compatible);
        EXPECT_EQ(Count(log, "Preloaded 1 pipelines"), c.compatible ? 1u : 0u) << log;
        // In the 67- and 69-byte cases this shows that the bad record was replaced by one of the
        // proper size.
        EXPECT_EQ(fs::file_size(folder / "profile.bin"), 68u);
    }
}

TEST_F(Preload, AMissingProfileLoadsAndRemovesNothing) {
    const Stored stored = StoreSimpleDraw();
    fs::remove(folder / "profile.bin");
    const std::string log = Restart();
    Store().WaitForWrites();
    // Not even a count of zero is logged: without a profile the preload doesn't run, and unlike an
    // incompatible profile, a missing one leaves the stored files in place.
    EXPECT_EQ(Count(log, "Preloaded"), 0u) << log;
    EXPECT_EQ(Count(log, "rebuilding"), 0u) << log;
    EXPECT_TRUE(fs::exists(stored.key));
    EXPECT_TRUE(Cache().graphics_pipelines.empty());
    // The start writes the missing profile, so a later start has something to compare with.
    EXPECT_EQ(fs::file_size(folder / "profile.bin"), 68u);
}

// ---- Walkers from stored plans ----

TEST_F(Preload, AWalkerRebuiltFromItsPlanIsTheLiveWalker) {
    // read_table loads a dword from the table its s[2:3] points to.
    std::array<u32, 64> table{};
    table[0] = 0x1234;
    const VAddr table_at = arena.Data(table.data(), sizeof(table));
    const VAddr program = arena.Program("read_table", 0x500);
    AmdGpu::ComputeProgram cs{};
    cs.settings.num_user_regs.Assign(16);
    cs.num_thread_x.full = 64;
    cs.num_thread_y.full = 1;
    cs.num_thread_z.full = 1;
    Sel().cs_state = &cs;
    std::array<u32, 16> user_data{};
    // The table's address is split over user data 2 and 3, low half first, which is where the
    // program looks for it.
    user_data[2] = static_cast<u32>(table_at);
    user_data[3] = static_cast<u32>(table_at >> 32);
    const auto* code = reinterpret_cast<const u32*>(program);
    const Shader::ShaderParams params{user_data, std::span<const u32>{code, PipelineCacheTest::Programs().at("read_table").size()}, 0x500};
    Shader::Backend::Bindings binding{};
    const Vulkan::ProgramLookup lookup =
        Cache().programs.GetProgram(Sel(), HwStage::Compute, SwStage::Compute, params, binding);
    ASSERT_NE(lookup.info, nullptr);
    const Shader::Info& info = *lookup.info;
    ASSERT_NE(info.srt_info.walker_func, nullptr);
    ASSERT_FALSE(info.walker_plan.empty());
    size_t size = 0;
    // Builds a second walker from the same plan next to the live one and reports its length in
    // bytes.
    const Shader::PFN_SrtWalker rebuilt = Shader::BuildWalkerFromPlan(info.walker_plan, &size);
    // Checked with ASSERT so that the comparison below never reads past the shorter of the two.
    // Equal bytes also mean that the generated code doesn't depend on where it is placed.
    ASSERT_EQ(size, info.srt_info.walker_func_size);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(rebuilt), reinterpret_cast<const void*>(info.srt_info.walker_func),
                          size),
              0);

    // Stored and read back, the record carries the plan and no address.
    Store().WaitForWrites();
    Vulkan::ShaderMetaRecord meta;
    // The record is decoded with the hash from the lookup and the current cache version, the same
    // checks that EditMeta passes through.
    ASSERT_EQ(Vulkan::ParseShaderMetaRecord(ReadFile(MetaOf(lookup.hash)), lookup.hash, Vulkan::CacheVersion(), meta),
              std::nullopt);
    // The plan, the flat buffer size and the flattened user data must all survive the round trip,
    // since a walker rebuilt at the next start fills a buffer of exactly this layout.
    EXPECT_EQ(meta.info->walker_plan, info.walker_plan);
    EXPECT_EQ(meta.info->srt_info.flattened_bufsize_dw, info.srt_info.flattened_bufsize_dw);
    EXPECT_EQ(meta.info->flattened_ud_buf, info.flattened_ud_buf);
}

} // namespace vk_pipeline_preload_test
} // namespace GraphicsTest
