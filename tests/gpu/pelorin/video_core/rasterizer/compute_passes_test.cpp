// Compute passes the rasterizer does as image operations on lavapipe: synthetic program records
// and V#s over linear surfaces; the shapes taken and the near misses refused, and the pixels the
// copy and the clear leave.
#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace compute_passes_test {

using namespace RasterizerTest;
using Shader::BufferType;
using VideoCore::ImageId;
using VideoCore::TextureCache;

// 64 x 64 texels of 4 bytes with no row padding: 16384 bytes. The group counts in the copy and
// clear tests follow from it, 64 groups at 256 bytes each or 32 groups at 512.
constexpr u64 SurfaceBytes = 64 * 64 * 4;

/// A buffer of the synthetic program: its kind and use, and the V# it reads.
struct BufferSpec {
    // The defaults describe a plain, unformatted guest buffer that is only read, so each test
    // names just the fields in which its buffer differs.
    BufferType type = BufferType::Guest;
    bool written = false;
    bool formatted = false;
    VAddr address = 0;
    u32 bytes = 0;
    u32 data_format = 10; // 8_8_8_8
};

/// A compute program record whose buffers read their V#s from the flat buffer (stride 1).
struct PassProgram {
    // Spec i gets four words of the flat buffer from word 4 * i, and its fetch is set to load the
    // V# from there: the third buffer's V# starts at word 8. The order of `specs` is therefore the
    // order b0, b1, b2 that the recognisers see.
    explicit PassProgram(const std::vector<BufferSpec>& specs, bool bitwise_xor = false)
        : info{Shader::HwStage::Compute, Shader::SwStage::Compute,
               Shader::ShaderParams{std::span<const u32, 16>{user_data}, std::span<const u32>{code}, 0x5eed}} {
        info.pgm_hash = 0x5eed;
        info.has_bitwise_xor = bitwise_xor;
        // Zero-filled, with 16 words beyond the last V#. A test may overwrite the V#s here after
        // construction, as the copy program's test does, because the fetch offsets stay the same.
        info.flattened_ud_buf.assign(4 * specs.size() + 16, 0);
        for (u32 i = 0; i < specs.size(); ++i) {
            Shader::BufferResource buffer{};
            buffer.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
            buffer.sharp_fetch.offsets[0] = static_cast<u16>(i * 4);
            buffer.buffer_type = specs[i].type;
            buffer.is_written = specs[i].written;
            buffer.is_formatted = specs[i].formatted;
            info.buffers.Add(buffer);
            AmdGpu::Buffer sharp{};
            sharp.base_address = specs[i].address;
            sharp.stride = 1;
            // With a stride of 1 the record count is the size in bytes, so a spec's `bytes` goes
            // in unscaled.
            sharp.num_records = specs[i].bytes;
            sharp.data_format = specs[i].data_format;
            std::memcpy(info.flattened_ud_buf.data() + i * 4, &sharp, sizeof(sharp));
        }
    }

    // Declared before `info` because members are initialised in declaration order: the constructor
    // hands spans over these two arrays to `info`, so they must exist by then.
    std::array<u32, 16> user_data{};
    std::array<u32, 1> code{0};
    Shader::Info info;
};

/// A pipeline that only carries the program record.
class RecordPipeline : public Vulkan::Pipeline {
public:
    RecordPipeline(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, Vulkan::DescriptorHeap& heap,
                   const Shader::Profile& profile, const Shader::Info& info, bool compute)
        : Pipeline{instance, scheduler, heap, profile, vk::PipelineCache{}, compute} {
        // Stores the address of the caller's record, not a copy, so the record must outlive the
        // pipeline. With `compute` false the same record sits in the vertex stage's slot, which
        // gives the tests their graphics pipeline.
        stages[static_cast<u32>(compute ? Shader::SwStage::Compute : Shader::SwStage::Vertex)] = &info;
    }
};

constexpr std::array<vk::DescriptorPoolSize, 1> PoolSizes{{{vk::DescriptorType::eStorageBuffer, 8}}};

class ComputePasses : public RasterizerFixture {
protected:
    // The base class may skip the test; returning then keeps the rest from using a device that may
    // not be there. `heap` stays null in that case, which the reset in TearDown accepts.
    void SetUp() override {
        RasterizerFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Mapped before the rasterizer is built. The tests divide the block into 1 MiB steps, from
        // `base` to `base` + 3 MiB, so that their surfaces, metadata and colours do not overlap.
        base = MapGuest(0, 4 * MiB, 0x5151);
        Build();
        heap = std::make_unique<Vulkan::DescriptorHeap>(device->instance, device->scheduler.GetWorkSemaphore(),
                                                        PoolSizes, 8);
    }
    void TearDown() override {
        // The heap was made from the device's instance and the scheduler's semaphore, so it goes
        // before the base class takes its own state down.
        heap.reset();
        RasterizerFixture::TearDown();
    }

    // Selects the recogniser that Ask calls. A recogniser that takes a pass also carries it out,
    // so a true answer changes the target image or the metadata state, and the tests put refusals
    // meant to leave no trace before the accepted call.
    enum class Pass { Copy, MetaClear, Clear };

    /// Asks one recogniser about `program` with `threads` x `dim_x` on the command thread.
    bool Ask(Pass pass, const PassProgram& program, u32 dim_x, u32 threads = 64, bool compute = true) {
        // Built anew for each question and destroyed on return; `program` needs to live only as
        // long as the call, so the tests can pass a temporary.
        RecordPipeline pipeline{device->instance, device->scheduler, *heap, profile, program.info, compute};
        bool taken = false;
        OnGpuThread([&] {
            // Only the x group count and x thread count are written. The other compute registers
            // keep what they held, and these two values remain for whatever runs next.
            AmdGpu::ComputeProgram& cs = device->gpu->GetCsRegs();
            cs.dim_x = dim_x;
            cs.num_thread_x.full = static_cast<u16>(threads);
            switch (pass) {
            case Pass::Copy:
                taken = rasterizer->IsComputeImageCopy(&pipeline);
                break;
            case Pass::MetaClear:
                taken = rasterizer->IsComputeMetaClear(&pipeline);
                break;
            case Pass::Clear:
                taken = rasterizer->IsComputeImageClear(&pipeline);
                break;
            }
        });
        // Nothing is submitted or waited for here. After a copy or a clear it is the Finish in
        // Pixels that makes the result readable.
        return taken;
    }

    /// A 64 x 64 RGBA8 image over guest memory at `address`; `written` makes it GPU-written.
    ImageId Surface(VAddr address, bool written) {
        ImageId id{};
        OnGpuThread([&] {
            TextureCache& cache = rasterizer->GetTextureCache();
            // The binding type alone separates the two kinds of surface: Storage registers a GPU
            // write, Texture only a read. The view takes the image's own format, so the texels are
            // not reinterpreted.
            TextureCache::ImageDesc desc{.info = LinearSurface(address),
                                         .type = written ? TextureCache::BindingType::Storage
                                                         : TextureCache::BindingType::Texture};
            desc.view_info.format = desc.info.pixel_format;
            id = cache.FindImage(desc);
            // FindImage only finds or makes the image; this call brings its contents up to date
            // with guest memory, which the comparison of source pixels with guest bytes relies on.
            cache.FindTexture(id, desc);
            rasterizer->Finish();
        });
        return id;
    }

    /// The image's level 0 as bytes, read back through the transfer runtime.
    std::vector<u8> Pixels(ImageId id) {
        // Host-cached memory, since the CPU reads all of it afterwards.
        VideoCore::Buffer host{device->instance, 0, SurfaceBytes, VideoCore::MemoryType::HostCached, "pixels"};
        OnGpuThread([&] {
            // The row length and image height are left at zero, which Vulkan takes as tightly
            // packed, so the 64 x 64 texels fill the 16384 bytes exactly.
            const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                             .imageExtent = {64, 64, 1}};
            device->runtime.DownloadImage(rasterizer->GetTextureCache().GetImage(id), host, std::array{region});
            rasterizer->Finish();
        });
        // Must follow the Finish above: the GPU has to have written the buffer before the CPU's
        // cached view of it is dropped, or the bytes returned could be stale.
        host.Invalidate(0, SurfaceBytes);
        return {host.MappedData().begin(), host.MappedData().end()};
    }

    // Reads straight through the mapping without a ReadMemory first, so it suits bytes the guest
    // side already holds, such as those a surface was loaded from.
    std::vector<u8> Guest(VAddr address) {
        const auto* bytes = reinterpret_cast<const u8*>(address);
        return {bytes, bytes + SurfaceBytes};
    }

    VAddr base = 0;
    Shader::Profile profile{};
    std::unique_ptr<Vulkan::DescriptorHeap> heap;
};

TEST_F(ComputePasses, ImageCopyShapesAndNearMisses) {
    const VAddr a = base, b = base + MiB;
    // The sizes the near misses vary: 16 groups of 64 threads, each handling one 4-byte texel,
    // make 16 x 64 x 4 = 4096 bytes. 15 groups cover 3840 bytes and 32 threads only 2048.
    const BufferSpec read{.formatted = true, .address = a, .bytes = 4096};
    const BufferSpec write{.written = true, .formatted = true, .address = b, .bytes = 4096};
    const BufferSpec flat{.type = BufferType::Flatbuf};
    struct Case {
        const char* what;
        std::vector<BufferSpec> buffers;
        u32 dim_x;
        u32 threads;
    };
    // None of these reaches the image look-up: no image exists at either address.
    const std::vector<Case> refused{
        {"both written", {{.written = true, .formatted = true, .address = a, .bytes = 4096}, write}, 16, 64},
        {"both read", {read, {.formatted = true, .address = b, .bytes = 4096}}, 16, 64},
        {"4096 bytes with 15 groups", {read, write}, 15, 64},
        {"32 threads", {read, write}, 16, 32},
        {"unformatted", {{.address = a, .bytes = 4096}, write}, 16, 64},
        {"sizes differ", {read, {.written = true, .formatted = true, .address = b, .bytes = 4352}}, 16, 64},
        {"third buffer not the flat buffer", {read, write, read}, 16, 64},
        {"one buffer", {read}, 16, 64},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Ask(Pass::Copy, PassProgram{c.buffers}, c.dim_x, c.threads));
    }
    // The shape is right this time, with the flat buffer as third; the refusal comes from the
    // texture cache, where no surface has been made at either address.
    EXPECT_FALSE(Ask(Pass::Copy, PassProgram{{read, write, flat}}, 16, 64)) << "no images there";
    EXPECT_FALSE(Ask(Pass::Copy, PassProgram{{read, write, flat}}, 16, 64, false)) << "a graphics pipeline";
}

TEST_F(ComputePasses, AnImageCopyPassCopiesTheReadSurfaceIntoTheWrittenOne) {
    const VAddr a = base, b = base + MiB;
    // The source is the GPU-written image over b0; the pass writes b1.
    const ImageId source = Surface(a, true);
    // Made from different guest bytes than the source, and bound as a texture, so it starts out
    // holding its own contents.
    const ImageId target = Surface(b, false);
    ASSERT_TRUE(source && target);
    // Taken before the pass, so that the final comparison is with what the source held beforehand.
    const std::vector<u8> source_pixels = Pixels(source);
    EXPECT_EQ(source_pixels, Guest(a)) << "the source holds its guest bytes";
    // If both surfaces began equal, the last check would pass even with no copy made.
    ASSERT_NE(Pixels(target), source_pixels);
    const PassProgram program{{{.formatted = true, .address = a, .bytes = SurfaceBytes},
                               {.written = true, .formatted = true, .address = b, .bytes = SurfaceBytes},
                               {.type = BufferType::Flatbuf}}};
    // 16384 / 256 = 64 groups cover the surface. 63 groups would leave its last 256 bytes
    // unwritten, so a whole-image copy would be wrong and the pass must be refused.
    EXPECT_FALSE(Ask(Pass::Copy, program, SurfaceBytes / 256 - 1));
    ASSERT_TRUE(Ask(Pass::Copy, program, SurfaceBytes / 256));
    EXPECT_EQ(Pixels(target), source_pixels) << "as a vkCmdCopyImage of the whole surface";
}

TEST_F(ComputePasses, AnImageClearPassClearsTheWholeSurfaceWithTheColourAtB0) {
    const VAddr colour = base + 2 * MiB, b = base + MiB;
    // Four 32-bit words, one for each channel. Every value fits in 8 bits, so each reaches its
    // texel byte unchanged.
    const std::array<u32, 4> value{0x11, 0x22, 0x33, 0x44};
    std::memcpy(reinterpret_cast<void*>(colour), value.data(), sizeof(value));
    const ImageId target = Surface(b, false);
    ASSERT_TRUE(target);
    const BufferSpec b0{.address = colour, .bytes = 16};
    const BufferSpec b1{.written = true, .formatted = true, .address = b, .bytes = SurfaceBytes};
    const BufferSpec flat{.type = BufferType::Flatbuf};
    struct Case {
        const char* what;
        std::vector<BufferSpec> buffers;
        // Against the 16384 bytes of b1, 31 groups make 15872 bytes and 33 make 16896, one group
        // off on either side. The 16-bit case asks with 64 groups, or 256 bytes a group.
        u32 dim_x;
    };
    // A 16-byte b0 and a 32-bit format: b1 must be 512 x dim_x bytes (32 groups here).
    const std::vector<Case> refused{
        {"31 groups", {b0, b1, flat}, 31},
        {"33 groups", {b0, b1, flat}, 33},
        {"b0 of 32 bytes", {{.address = colour, .bytes = 32}, b1, flat}, 32},
        {"b0 formatted", {{.formatted = true, .address = colour, .bytes = 16}, b1, flat}, 32},
        {"b1 read", {b0, {.formatted = true, .address = b, .bytes = SurfaceBytes}, flat}, 32},
        {"a 16-bit format", {b0, {.written = true, .formatted = true, .address = b, .bytes = SurfaceBytes,
                                  .data_format = 5}, flat}, 64},
        {"no flat buffer", {b0, b1}, 32},
    };
    // The target image already exists, so these refusals come from the shape of the program and
    // not from a failed look-up.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Ask(Pass::Clear, PassProgram{c.buffers}, c.dim_x));
    }
    ASSERT_TRUE(Ask(Pass::Clear, PassProgram{{b0, b1, flat}}, 32));
    std::vector<u8> expected(SurfaceBytes);
    // One texel a step, its channels in memory order, so the first word of b0 lands in the lowest
    // byte.
    for (u64 i = 0; i < expected.size(); i += 4) {
        expected[i] = 0x11, expected[i + 1] = 0x22, expected[i + 2] = 0x33, expected[i + 3] = 0x44;
    }
    EXPECT_EQ(Pixels(target), expected) << "as a vkCmdClearColorImage of the uint colour";
}

TEST_F(ComputePasses, AMetadataClearIsRefusedWhenAnyReadBufferIsMetadata) {
    const VAddr color = base, cmask = base + MiB, other = base + 2 * MiB;
    const ImageId owner = Surface(color, false);
    ASSERT_TRUE(owner);
    OnGpuThread([&] {
        TextureCache& cache = rasterizer->GetTextureCache();
        // Each metadata entry names its owner by both id and uid, so the image must be looked up
        // before registering. Both entries start with an empty clear mask, that is with no clear
        // pending.
        const VideoCore::Image& image = cache.GetImage(owner);
        cache.RegisterMeta(cmask, {.type = VideoCore::MetaType::CMask, .owner_id = owner,
                                   .owner_uid = image.image_uid, .num_samples = 1, .clear_mask = 0});
        cache.RegisterMeta(other, {.type = VideoCore::MetaType::CMask, .owner_id = owner,
                                   .owner_uid = image.image_uid, .num_samples = 1, .clear_mask = 0});
    });
    const BufferSpec writes_meta{.written = true, .address = cmask, .bytes = 256};
    const BufferSpec reads_meta{.address = other, .bytes = 256};
    const BufferSpec reads_plain{.address = base + 3 * MiB, .bytes = 256};
    // The written buffer is valid metadata here, so the read one is what rules the pass out: a
    // program that reads metadata may compute its output from it rather than fill it.
    EXPECT_FALSE(Ask(Pass::MetaClear, PassProgram{{reads_meta, writes_meta}}, 1));
    EXPECT_FALSE(Ask(Pass::MetaClear, PassProgram{{reads_plain, writes_meta}, true}, 1)) << "a bitwise xor";
    EXPECT_FALSE(Ask(Pass::MetaClear, PassProgram{{reads_plain, {.written = true, .address = base + 3 * MiB,
                                                                 .bytes = 256}}}, 1))
        << "no metadata written";
    // Checks that none of the refusals above marked the metadata as cleared on its way out; it has
    // to come before the accepted pass.
    bool cleared = false;
    OnGpuThread([&] { cleared = rasterizer->GetTextureCache().IsMetaCleared(cmask, 0); });
    EXPECT_FALSE(cleared);
    EXPECT_TRUE(Ask(Pass::MetaClear, PassProgram{{reads_plain, writes_meta}}, 1));
    // Slice 31 is asked for because a clear that marked only slice 0 would still answer false
    // here.
    OnGpuThread([&] { cleared = rasterizer->GetTextureCache().IsMetaCleared(cmask, 31); });
    EXPECT_TRUE(cleared) << "every slice pending";
    EXPECT_FALSE(Ask(Pass::MetaClear, PassProgram{{reads_plain, writes_meta}}, 1, 64, false))
        << "a graphics pipeline";
}

/// The same with the upscaler in Torquen's mode, which the rasterizer's upscaler takes when it is built.
class TorquenComputePasses : public ComputePasses {
protected:
    // The variable must be set before the base SetUp, where the rasterizer and its upscaler are
    // built. It is removed straight after so that fixtures built later in the process do not
    // inherit it.
    void SetUp() override {
        setenv("KQ_TQ_UPSCALE", "1", 1);
        ComputePasses::SetUp();
        unsetenv("KQ_TQ_UPSCALE");
    }
};

TEST_F(TorquenComputePasses, ADispatchTakenByBindingRecordsNothingAndRunsTheTorquenStepsFirst) {
    const VAddr color = base, cmask = base + MiB;
    const ImageId owner = Surface(color, false);
    ASSERT_TRUE(owner);
    OnGpuThread([&] {
        TextureCache& cache = rasterizer->GetTextureCache();
        cache.RegisterMeta(cmask, {.type = VideoCore::MetaType::CMask, .owner_id = owner,
                                   .owner_uid = cache.GetImage(owner).image_uid, .num_samples = 1, .clear_mask = 0});
    });
    // A TAA resolve's hash on a metadata clear: the upscaler is asked, then binding takes the pass.
    PassProgram program{{{.address = base + 3 * MiB, .bytes = 512},
                         {.address = base + 3 * MiB, .bytes = 512},
                         {.written = true, .address = cmask, .bytes = 512}}};
    // Replaces the constructor's hash before the pipeline is used; the pipeline points at this
    // record, so it sees the new value.
    program.info.pgm_hash = 0x430587e6;
    Vulkan::TemporalUpscaler& upscaler = rasterizer->GetUpscaler();
    ASSERT_TRUE(upscaler.Enabled() && upscaler.TqMode());
    int asked = 0;
    // Counts the requests and returns false, meaning the upscaler did not handle the dispatch, so
    // control goes on to binding, which recognises the metadata clear.
    upscaler.SetRunTorquenForTests([&](const Vulkan::TemporalUpscaler::TqInputs&) {
        ++asked;
        return false;
    });
    RecordPipeline pipeline{device->instance, device->scheduler, *heap, profile, program.info, true};
    bool cleared = false;
    OnGpuThread([&] {
        device->gpu->GetCsRegs().dim_x = 1;
        rasterizer->DispatchRecord(&pipeline);
        // Read in the same command as the dispatch and before Finish: the clear is state in the
        // texture cache, set during the call, and needs no GPU work to complete.
        cleared = rasterizer->GetTextureCache().IsMetaCleared(cmask, 0);
        rasterizer->Finish();
    });
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(cleared);
    // The indirect form reaches no Torquen step.
    OnGpuThread([&] {
        rasterizer->DispatchIndirectRecord(&pipeline, base + 2 * MiB, 12);
        rasterizer->Finish();
    });
    // Still 1: the same pipeline and hash went through the indirect entry point without calling
    // the hook.
    EXPECT_EQ(asked, 1);
    // The hook holds a reference to the local `asked`, while the upscaler lives on until the
    // fixture is torn down, so it must be removed before the test returns.
    upscaler.SetRunTorquenForTests(nullptr);
}

TEST_F(ComputePasses, ADispatchOfTheCopyProgramIsCarriedOutOnTheHost) {
    // Control records at base, source 1 GiB above, destination 2 GiB above (other arena pages).
    const VAddr source = MapGuest(u64{1} << 30, 64 * KiB, 0x77);
    const VAddr target = MapGuest(u64{2} << 30, 64 * KiB, 0x99);
    // Each record gives a target element, a source element and the index of the last element to
    // copy, so the count is one more than the third value: {16, 0, 3} copies four elements from 0
    // to 16, {100, 40, 0} copies one from 40 to 100.
    const std::array<Vulkan::CopyShaderControl, 2> records{{{16, 0, 3}, {100, 40, 0}}};
    std::memcpy(reinterpret_cast<void*>(base), records.data(), sizeof(records));
    // PassProgram fixes the stride at 1, while this program indexes by element: 12-byte control
    // records and 8-byte data elements, 8192 of which make the 64 KiB of each block.
    const auto sharp = [](VAddr address, u32 stride, u32 count) {
        AmdGpu::Buffer buffer{};
        buffer.base_address = address;
        buffer.stride = stride;
        buffer.num_records = count;
        return buffer;
    };
    PassProgram program{{{.address = base}, {.address = source}, {.written = true, .address = target}}};
    program.info.pgm_hash = Vulkan::CopyShaderHash;
    const std::array<AmdGpu::Buffer, 3> sharps{sharp(base, 12, 2), sharp(source, 8, 8192), sharp(target, 8, 8192)};
    // Overwrites all three V#s at once. They are laid out back to back at words 0, 4 and 8, where
    // the constructor's fetch offsets point; the `written` flags set from the specs remain.
    std::memcpy(program.info.flattened_ud_buf.data(), sharps.data(), sizeof(sharps));
    RecordPipeline pipeline{device->instance, device->scheduler, *heap, profile, program.info, true};
    // A snapshot of the whole target before the dispatch, so the comparison also catches bytes
    // written outside the two copied ranges: 32 bytes at offset 128 and 8 bytes at offset 800.
    std::vector<u8> expected(reinterpret_cast<const u8*>(target), reinterpret_cast<const u8*>(target) + 64 * KiB);
    std::memcpy(expected.data() + 16 * 8, reinterpret_cast<const u8*>(source), 4 * 8);
    std::memcpy(expected.data() + 100 * 8, reinterpret_cast<const u8*>(source) + 40 * 8, 8);
    OnGpuThread([&] {
        // Two groups, matching the two control records.
        device->gpu->GetCsRegs().dim_x = 2;
        rasterizer->DispatchRecord(&pipeline);
        rasterizer->Finish();
        // Brings the guest's copy of the target up to date once the work has finished; the
        // comparison below reads guest memory directly.
        rasterizer->ReadMemory(target, 64 * KiB, true);
    });
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(target), expected.data(), expected.size()), 0);
}

} // namespace compute_passes_test
