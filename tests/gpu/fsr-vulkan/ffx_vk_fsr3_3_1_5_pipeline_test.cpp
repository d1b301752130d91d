// The FSR 3.1.5 bridge's pipelines, descriptor sets and module catalog on lavapipe with validation:
// the immutable samplers seen through what a dispatch samples, the set's name matching, and the
// catalog's lookups.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_fill_comp.h"
#include "bridge_harness.h"
#include "bridge_refused_second_set_comp.h"
#include "bridge_refused_unbound_comp.h"
#include "bridge_samplers_comp.h"
#include "ffx_vk_fsr3_3_1_5_helpers.h"

namespace FsrBridgePipelineTest {

using FsrBridgeTest::Commands;
using FsrBridgeTest::HostBuffer;
using FsrBridgeTest::Joined;
using FsrBridgeTest::TestImage;
using FsrVkTest::Device;

// The tests here build compute pipelines from small embedded shaders, bind resources to them by
// name, and look up modules in the catalog. The GPU tests share one course: create a device,
// create a pipeline, make descriptor sets from it, destroy sets before the pipeline and the
// pipeline before the device, then expect no messages from the device. The catalog tests need no
// device and check which pass and permutation pairs are known and how a pair leads to embedded
// words. CreateInfo takes the word count from the array's type, so it accepts the embedded arrays
// themselves but not pointers to them.
template <size_t N>
FfxVkFsr3_3_1_5PipelineCreateInfo CreateInfo(const Device& device, const uint32_t (&words)[N]) {
    return {sizeof(FfxVkFsr3_3_1_5PipelineCreateInfo), device.device, nullptr, words, N};
}

// One dispatch takes six samples and writes them to a storage buffer, so the samplers' filter,
// clamping and mip range are judged by the colours that come back rather than by their create
// info.
TEST(FfxVkFsr3_3_1_5Pipeline, SamplersAreNearestByPointElseLinearClampedWithTheWholeMipChain) {
    Device device;
    ASSERT_TRUE(device.CreateDevice());
    FfxVkFsr3_3_1_5Pipeline pipeline{};
    const auto info = CreateInfo(device, BRIDGE_SAMPLERS_COMP);
    ASSERT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&info, &pipeline), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(pipeline.bindingCount, 4u);
    // The shader has four bindings. Slots 1 and 2 hold samplers the pipeline made itself; the null
    // slots 0 and 3 are left for the two resources the caller supplies.
    EXPECT_NE(pipeline.samplers[1], VK_NULL_HANDLE);
    EXPECT_NE(pipeline.samplers[2], VK_NULL_HANDLE);
    EXPECT_EQ(pipeline.samplers[0], VK_NULL_HANDLE);
    EXPECT_EQ(pipeline.samplers[3], VK_NULL_HANDLE);

    {
        // Mip 0: red, green. Mip 1: blue.
        TestImage image{device, 2, 1, 2, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT};
        // Three RGBA texels of 4 bytes each: two for the 2x1 mip 0 and one for the 1x1 mip 1.
        HostBuffer upload{device, 12, VK_BUFFER_USAGE_TRANSFER_SRC_BIT};
        const uint8_t texels[12] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255};
        std::memcpy(upload.mapped, texels, sizeof(texels));
        // Six samples of four floats, 16 bytes each, make 96 bytes, which Read takes back below as
        // 24 floats.
        HostBuffer result{device, 6 * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};

        // Two resources serve a pipeline of four bindings because the samplers are not the
        // caller's to pass. Each entry fills either the image fields or the buffer fields and
        // leaves the others null or zero.
        const FfxVkFsr3_3_1_5DescriptorResource resources[] = {
            {"r_input", image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_NULL_HANDLE, 0, 0},
            {"rw_result", VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, result.buffer, 0, result.size},
        };
        FfxVkFsr3_3_1_5DescriptorSet set{};
        ASSERT_EQ(ffxVkFsr3_3_1_5CreateDescriptorSet(&pipeline, resources, 2, &set), FFX_VK_PORTABLE_OK);

        Commands commands{device};
        commands.Begin();
        FsrBridgeTest::ImageBarrier(commands.cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                                    VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy regions[2]{};
        regions[0].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        regions[0].imageExtent = {2, 1, 1};
        // Mip 0 takes the first 2 * 4 = 8 bytes of the upload, so the blue texel of mip 1 starts
        // at byte 8.
        regions[1].bufferOffset = 8;
        regions[1].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, 1};
        regions[1].imageExtent = {1, 1, 1};
        vkCmdCopyBufferToImage(commands.cmd, upload.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2,
                               regions);
        // The copy must be finished and both mips in the layout named in the descriptor before the
        // shader samples them.
        FsrBridgeTest::ImageBarrier(commands.cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                                    VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        vkCmdBindPipeline(commands.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
        vkCmdBindDescriptorSets(commands.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipelineLayout, 0, 1,
                                &set.descriptorSet, 0, nullptr);
        vkCmdDispatch(commands.cmd, 1, 1, 1);
        // Without this barrier the shader's writes need not be visible to the host when the mapped
        // result is read after the submission.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(commands.cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &barrier, 0, nullptr, 0, nullptr);
        commands.Submit();

        const std::vector<float> seen = result.Read<float>(24);
        const float red[4] = {1, 0, 0, 1};
        const float blend[4] = {0.7f, 0.3f, 0, 1}; // 0.4 lies 30% of the way from texel 0's centre to texel 1's
        const float green[4] = {0, 1, 0, 1};
        const float blue[4] = {0, 0, 1, 1};
        // The order has to match the order in which the shader stores its samples, and the labels
        // below follow it too. The two mip 1 entries would not be blue if a sampler's LOD range
        // ended at mip 0.
        const float* expected[6] = {red, blend, red, green, blue, blue};
        const char* what[6] = {"point between texels", "linear between texels", "point left of the image (clamped)",
                               "linear right of the image (clamped)", "point at mip 1", "linear at mip 1"};
        for (int sample = 0; sample < 6; ++sample) {
            for (int c = 0; c < 4; ++c) {
                // The tolerance leaves room for the limited precision of linear filter weights,
                // yet stays far below the 0.3 that separates a blend from a nearest sample.
                EXPECT_NEAR(seen[sample * 4 + c], expected[sample][c], 0.02f) << what[sample] << " channel " << c;
            }
        }
        // The set goes first, while the image view and buffer it refers to still exist; those are
        // released at the end of this block, before the pipeline and the device.
        ffxVkFsr3_3_1_5DestroyDescriptorSet(&set);
        EXPECT_EQ(set.descriptorPool, VK_NULL_HANDLE);
    }
    ffxVkFsr3_3_1_5DestroyPipeline(&pipeline);
    EXPECT_EQ(pipeline.device, VK_NULL_HANDLE);
    device.DestroyDevice();
    // The messages are taken after the device is destroyed, so that what validation says about
    // objects still alive at that point is included.
    EXPECT_EQ(Joined(device.TakeMessages()), "");
}

// Each call has one fault, and the expected code tells which kind: a null pointer, a wrong struct
// size, a bad field or a module that cannot be used.
TEST(FfxVkFsr3_3_1_5Pipeline, CreationRefusesBadCallsAndModulesWithoutMakingAnything) {
    Device device;
    ASSERT_TRUE(device.CreateDevice());
    FfxVkFsr3_3_1_5Pipeline pipeline{};
    auto info = CreateInfo(device, BRIDGE_FILL_COMP);
    EXPECT_EQ(ffxVkFsr3_3_1_5CreatePipeline(nullptr, &pipeline), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&info, nullptr), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    info.structSize = 39;
    EXPECT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&info, &pipeline), FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
    // Rebuilding the info undoes the previous edit; otherwise the wrong size would still be there
    // and hide the null device.
    info = CreateInfo(device, BRIDGE_FILL_COMP);
    info.device = VK_NULL_HANDLE;
    EXPECT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&info, &pipeline), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    info = CreateInfo(device, BRIDGE_FILL_COMP);
    info.spirvWordCount = 0;
    EXPECT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&info, &pipeline), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);

    const auto unbound = CreateInfo(device, BRIDGE_REFUSED_UNBOUND_COMP);
    EXPECT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&unbound, &pipeline), FFX_VK_PORTABLE_ERROR_UNSUPPORTED);
    // Creation is expected to answer INVALID_ARGUMENT for this module, although the reflection
    // test expects UNSUPPORTED for the same words from ReflectSpirv. Callers cannot assume that
    // both functions report the same code.
    const auto second_set = CreateInfo(device, BRIDGE_REFUSED_SECOND_SET_COMP);
    EXPECT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&second_set, &pipeline), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    // No call above succeeded, so this pipeline is still without handles. Destroying it, or a null
    // pointer, must be harmless.
    ffxVkFsr3_3_1_5DestroyPipeline(&pipeline);
    ffxVkFsr3_3_1_5DestroyPipeline(nullptr);
    device.DestroyDevice();
    EXPECT_EQ(Joined(device.TakeMessages()), "");
}

// Sets are only created and destroyed here, never bound or dispatched, so the image needs no
// contents and no layout transition.
TEST(FfxVkFsr3_3_1_5DescriptorSet, EveryNonSamplerBindingTakesExactlyOneResourceOfItsName) {
    Device device;
    ASSERT_TRUE(device.CreateDevice());
    FfxVkFsr3_3_1_5Pipeline pipeline{};
    const auto info = CreateInfo(device, BRIDGE_SAMPLERS_COMP);
    ASSERT_EQ(ffxVkFsr3_3_1_5CreatePipeline(&info, &pipeline), FFX_VK_PORTABLE_OK);
    {
        TestImage image{device, 2, 2, 1, VK_IMAGE_USAGE_SAMPLED_BIT};
        HostBuffer result{device, 96, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
        const FfxVkFsr3_3_1_5DescriptorResource input{"r_input", image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                                      VK_NULL_HANDLE, 0, 0};
        const FfxVkFsr3_3_1_5DescriptorResource output{"rw_result", VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED,
                                                       result.buffer, 0, 96};
        // Each variant is a copy of a good resource with one field changed, which leaves that
        // field as the sole reason for a refusal.
        FfxVkFsr3_3_1_5DescriptorResource extra = output;
        extra.name = "rw_extra";
        FfxVkFsr3_3_1_5DescriptorResource no_view = input;
        no_view.imageView = VK_NULL_HANDLE;
        FfxVkFsr3_3_1_5DescriptorResource no_range = output;
        no_range.bufferRange = 0;
        FfxVkFsr3_3_1_5DescriptorResource unnamed = input;
        unnamed.name = nullptr;
        // The pipeline has two bindings that need a resource, r_input and rw_result. The cases
        // break the match by count, by name or by an unusable handle or range; the last one swaps
        // the two and must pass, since position does not matter.
        const struct {
            const char* what;
            std::vector<FfxVkFsr3_3_1_5DescriptorResource> resources;
            FfxVkPortableResult expected;
        } cases[] = {
            {"one resource too many", {input, output, extra}, FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
            {"two with one name", {input, output, output}, FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
            {"a binding without its resource", {input}, FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
            {"none at all", {}, FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
            {"an image without a view", {no_view, output}, FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
            {"a buffer without a range", {input, no_range}, FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
            {"a resource without a name", {unnamed, output}, FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
            {"in another order", {output, input}, FFX_VK_PORTABLE_OK},
        };
        // An empty vector may return a null data pointer, which would be refused as
        // INVALID_POINTER. Pointing at this entry with a count of 0 makes the call reach the
        // missing resources instead.
        const FfxVkFsr3_3_1_5DescriptorResource placeholder{};
        for (const auto& c : cases) {
            FfxVkFsr3_3_1_5DescriptorSet set{};
            const FfxVkFsr3_3_1_5DescriptorResource* resources = c.resources.empty() ? &placeholder : c.resources.data();
            EXPECT_EQ(ffxVkFsr3_3_1_5CreateDescriptorSet(&pipeline, resources,
                                                         static_cast<uint32_t>(c.resources.size()), &set),
                      c.expected)
                << c.what;
            // A descriptor pool may exist only after success, so a refused call leaves nothing to
            // free. The destroy call below still runs for refused sets and has to accept them.
            EXPECT_EQ(set.descriptorPool != VK_NULL_HANDLE, c.expected == FFX_VK_PORTABLE_OK) << c.what;
            ffxVkFsr3_3_1_5DestroyDescriptorSet(&set);
        }
        FfxVkFsr3_3_1_5DescriptorSet set{};
        EXPECT_EQ(ffxVkFsr3_3_1_5CreateDescriptorSet(nullptr, &input, 1, &set), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
        // The null array is reported as a pointer error even though the count is 0.
        EXPECT_EQ(ffxVkFsr3_3_1_5CreateDescriptorSet(&pipeline, nullptr, 0, &set), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
        EXPECT_EQ(ffxVkFsr3_3_1_5CreateDescriptorSet(&pipeline, &input, 1, nullptr),
                  FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
        // A pipeline that was never created is a valid pointer to unusable contents, hence an
        // argument error and not a pointer error.
        FfxVkFsr3_3_1_5Pipeline empty{};
        EXPECT_EQ(ffxVkFsr3_3_1_5CreateDescriptorSet(&empty, &input, 1, &set), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
        ffxVkFsr3_3_1_5DestroyDescriptorSet(nullptr);
    }
    ffxVkFsr3_3_1_5DestroyPipeline(&pipeline);
    device.DestroyDevice();
    EXPECT_EQ(Joined(device.TakeMessages()), "");
}

// Pass 7 is known with permutation 39, passes 0 and 10 with permutation 7. No file is opened: the
// catalog only names the module.
TEST(FfxVkFsr3_3_1_5Catalog, EachPassHasOneModuleAndPermutation) {
    FfxVkFsr3_3_1_5Module module{};
    ASSERT_EQ(ffxVkFsr3_3_1_5GetModule(7, 39, &module), FFX_VK_PORTABLE_OK);
    EXPECT_STREQ(module.filename, "fsr3_3_1_5_accumulate_sharpen.spv");
    EXPECT_EQ(module.expectedPermutation, 39u);
    ASSERT_EQ(ffxVkFsr3_3_1_5GetModule(0, 7, &module), FFX_VK_PORTABLE_OK);
    EXPECT_STREQ(module.filename, "fsr3_3_1_5_prepare_inputs.spv");
    ASSERT_EQ(ffxVkFsr3_3_1_5GetModule(10, 7, &module), FFX_VK_PORTABLE_OK);
    EXPECT_STREQ(module.filename, "fsr3_3_1_5_autogen_reactive.spv");
    // The first two pairs join a pass to the other permutation. The last two are passes outside
    // the catalog: 11, just past the known pass 10, and the largest 32-bit value, which must not
    // wrap into a valid index.
    const uint32_t refused[][2] = {{7, 7}, {3, 39}, {11, 7}, {0xFFFFFFFF, 7}};
    for (const auto& request : refused) {
        EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(request[0], request[1], &module), FFX_VK_PORTABLE_ERROR_UNSUPPORTED)
            << request[0] << ", " << request[1];
    }
    EXPECT_EQ(ffxVkFsr3_3_1_5GetModule(7, 39, nullptr), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
}

// A lookup goes from pass and permutation to a file name, and from that name to the words in the
// embedded table. The first half uses the empty table of this program, the second a table put in
// its place.
TEST(FfxVkFsr3_3_1_5Catalog, EmbeddedModulesAreFoundByFileNameAndTheProgramHoldsNone) {
    const uint32_t* words = nullptr;
    size_t count = 0;
    EXPECT_EQ(FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV_COUNT, 0u);
    // The two failures differ: a pair the catalog knows but whose file is not embedded gives
    // BACKEND, while a pair the catalog does not know gives UNSUPPORTED.
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 39, &words, &count), FFX_VK_PORTABLE_ERROR_BACKEND);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 7, &words, &count), FFX_VK_PORTABLE_ERROR_UNSUPPORTED);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 39, nullptr, &count), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 39, &words, nullptr), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);

    // The words are small test shaders under catalog file names; the lookup does not care what
    // they contain. Pass 8's file comes before pass 7's, so a search by position would return the
    // wrong one.
    const FfxVkFsr3_3_1_5EmbeddedSpirv table[] = {
        {"fsr3_3_1_5_rcas.spv", BRIDGE_SAMPLERS_COMP, std::size(BRIDGE_SAMPLERS_COMP)},
        {"fsr3_3_1_5_accumulate_sharpen.spv", BRIDGE_FILL_COMP, std::size(BRIDGE_FILL_COMP)},
    };
    const auto previous = FfxVkFsr3_3_1_5Internal::ReplaceEmbeddedTable({table, std::size(table)});
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(7, 39, &words, &count), FFX_VK_PORTABLE_OK);
    // Comparing pointers shows that the caller gets the embedded array itself and not a copy, so
    // there is nothing to free.
    EXPECT_EQ(words, BRIDGE_FILL_COMP);
    EXPECT_EQ(count, std::size(BRIDGE_FILL_COMP));
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(8, 7, &words, &count), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(words, BRIDGE_SAMPLERS_COMP);
    // Pass 6 with permutation 7 is in the catalog, but neither entry of the table has its file
    // name.
    EXPECT_EQ(ffxVkFsr3_3_1_5GetEmbeddedModule(6, 7, &words, &count), FFX_VK_PORTABLE_ERROR_BACKEND);
    // The table is a local array, so the previous one must be back before this test returns; the
    // check for an empty table at the top also relies on it when tests are repeated.
    FfxVkFsr3_3_1_5Internal::ReplaceEmbeddedTable(previous);
}

} // namespace FsrBridgePipelineTest
