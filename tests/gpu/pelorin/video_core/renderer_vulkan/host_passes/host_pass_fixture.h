// A device with validation (synchronization included) for the host passes' tests, failing a test
// on any validation message: images made from pixels, frames, and pixels read back in float.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <immintrin.h>

#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/vk_frame.h"
#include "../vk_test_util.h"
#include "host_pass_gpu.h"

namespace HostPassTest {

using Vulkan::HostPasses::RecordColorBarrier;

// Gives each test a validated Vulkan device and carries pixels to and from it as floats. The
// environment is set once per suite, before the first fixture builds its instance, and the
// destructor turns the collected validation messages into test failures. Uploads and read-backs
// share one pattern: a mapped staging buffer, one command buffer with the copy between two
// barriers, and a wait for its completion. Because of that wait, the mapped memory can be read and
// the buffer freed as soon as the submission returns.
__attribute__((target("f16c"))) inline float HalfToFloat(u16 half) {
    return _cvtsh_ss(half);
}
// Reference for the pass's own conversion. Rounding toward zero turns a finite value beyond 65504
// into 65504, not infinity. The target attribute enables F16C for this function alone, so the
// processor running the tests must still support it.
__attribute__((target("f16c"))) inline u16 FloatToHalfTowardZero(float value) {
    return _cvtss_sh(value, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

class Fixture : public testing::Test, public Gpu {
protected:
    static void SetUpTestSuite() {
        // The last argument overwrites a value already in the environment. Both variables have to
        // be in place before an instance is created, which is why this is not done in the
        // constructor.
        setenv("KQ_VK_VALIDATION_SYNC", "1", 1);
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    }

    // The base class is constructed before the members, so the instance exists by the time the
    // message collector is attached to it.
    Fixture() : Gpu{true}, validation{instance.GetInstance()} {}

    // Members of a derived fixture are already destroyed here, so messages caused by their
    // destruction are reported too. Waiting first lets the remaining GPU work finish before the
    // messages are taken.
    ~Fixture() override {
        EXPECT_EQ(Device().waitIdle(), vk::Result::eSuccess);
        for (const std::string& message : validation.Take()) {
            ADD_FAILURE() << message;
        }
        EXPECT_EQ(instance.ValidationErrorCount(), 0u);
    }

    // A fatal assertion returns only from this function. The caller carries on after a failed
    // submission, although the test is marked as failed.
    void Run(const std::function<void(vk::CommandBuffer)>& record) {
        ASSERT_TRUE(Submit(record));
    }

    /// A presentation frame of its own image (colour attachment, copy source, sampled).
    struct TestFrame {
        // Owns the image and the view. The frame beside it only holds their raw handles, so it
        // must not be used after this struct is gone.
        TestImage target;
        Vulkan::Frame frame;
    };
    TestFrame MakeFrame(vk::Format format, vk::Extent2D extent) {
        TestFrame out{MakeImage(format, extent,
                                vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferSrc |
                                    vk::ImageUsageFlagBits::eSampled),
                      {}};
        out.frame.width = extent.width;
        out.frame.height = extent.height;
        out.frame.image = out.target.image.image;
        out.frame.image_view = *out.target.view;
        return out;
    }

    /// An RGBA32F picture (four floats a pixel, row by row), left in SHADER_READ_ONLY_OPTIMAL.
    TestImage MakePicture(vk::Extent2D extent, const std::vector<float>& rgba) {
        EXPECT_EQ(rgba.size(), 4u * extent.width * extent.height);
        TestImage picture = MakeImage(vk::Format::eR32G32B32A32Sfloat, extent,
                                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
        // Lives until the end of the function, past the wait inside `Run`, so the copy never reads
        // a freed buffer.
        Staging staging{*this, rgba.size() * sizeof(float)};
        std::memcpy(staging.data, rgba.data(), rgba.size() * sizeof(float));
        Run([&](vk::CommandBuffer cmd) {
            RecordColorBarrier(cmd, picture.image.image, vk::ImageLayout::eUndefined,
                               vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eNone, {},
                               vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
            // The row length is left at zero, which means tightly packed rows, the order in which
            // the vector stores them.
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {extent.width, extent.height, 1},
            };
            cmd.copyBufferToImage(staging.buffer, picture.image.image, vk::ImageLayout::eTransferDstOptimal, region);
            // Makes the copied texels visible to compute and fragment shaders, so a pass can
            // sample the picture without a barrier of its own.
            RecordColorBarrier(cmd, picture.image.image, vk::ImageLayout::eTransferDstOptimal,
                               vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eCopy,
                               vk::AccessFlagBits2::eTransferWrite,
                               vk::PipelineStageFlagBits2::eComputeShader | vk::PipelineStageFlagBits2::eFragmentShader,
                               vk::AccessFlagBits2::eShaderRead);
        });
        return picture;
    }

    /// The pixels of an image as four floats each. The image is in `layout`, its last writes done
    /// by `src_stage` with `src_access`; it stays in that layout.
    std::vector<float> ReadBack(vk::Image image, vk::Format format, vk::Extent2D extent, vk::ImageLayout layout,
                                vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access) {
        // Bytes per pixel: 16 for 32-bit floats, 8 for half floats, and 4 for whatever else is
        // passed, so other formats must be 32 bits wide.
        const std::size_t texel = format == vk::Format::eR32G32B32A32Sfloat   ? 16
                                  : format == vk::Format::eR16G16B16A16Sfloat ? 8
                                                                              : 4;
        const std::size_t count = std::size_t{extent.width} * extent.height;
        Staging staging{*this, count * texel};
        Run([&](vk::CommandBuffer cmd) {
            RecordColorBarrier(cmd, image, layout, vk::ImageLayout::eTransferSrcOptimal, src_stage, src_access,
                               vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {extent.width, extent.height, 1},
            };
            cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, staging.buffer, region);
            // The copy only read the image, so there is no write to make available; the barrier
            // orders the return to the caller's layout.
            RecordColorBarrier(cmd, image, vk::ImageLayout::eTransferSrcOptimal, layout,
                               vk::PipelineStageFlagBits2::eCopy, {}, vk::PipelineStageFlagBits2::eAllCommands,
                               vk::AccessFlagBits2::eShaderRead);
        });
        std::vector<float> out(4 * count);
        const auto* bytes = static_cast<const unsigned char*>(staging.data);
        for (std::size_t i = 0; i < count; ++i) {
            float* px = &out[4 * i];
            if (format == vk::Format::eR32G32B32A32Sfloat) {
                std::memcpy(px, bytes + 16 * i, 16);
            } else if (format == vk::Format::eR16G16B16A16Sfloat) {
                u16 h[4];
                // Copied out by bytes, which avoids reading the mapped memory through a pointer of
                // another type.
                std::memcpy(h, bytes + 8 * i, 8);
                for (int c = 0; c < 4; ++c) {
                    px[c] = HalfToFloat(h[c]);
                }
            } else if (format == vk::Format::eA2B10G10R10UnormPack32) {
                u32 w;
                std::memcpy(&w, bytes + 4 * i, 4);
                // Red is in the lowest ten bits, then green and blue. Alpha has only the top two
                // bits, hence the division by 3: a stored 3 becomes 1.0.
                px[0] = (w & 1023) / 1023.0f;
                px[1] = ((w >> 10) & 1023) / 1023.0f;
                px[2] = ((w >> 20) & 1023) / 1023.0f;
                px[3] = (w >> 30) / 3.0f;
            } else {
                for (int c = 0; c < 4; ++c) {
                    // Components come in memory order, so red is first for an RGBA format and blue
                    // would be first for a BGRA one.
                    px[c] = bytes[4 * i + c] / 255.0f;
                }
            }
        }
        return out;
    }

    /// A host-visible buffer for uploads and read-backs.
    struct Staging {
        Staging(Fixture& fixture, std::size_t size) : allocator{fixture.instance.GetAllocator()} {
            const VkBufferCreateInfo buffer_ci{
                .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                .size = size,
                .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            };
            // The buffer stays mapped for its whole life. Host-coherent memory needs no explicit
            // flush after writing or invalidation before reading, and random access suits reading
            // back as well as uploading.
            const VmaAllocationCreateInfo alloc_ci{
                .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
                .requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
            };
            // The allocator writes a C handle, which is then stored in the C++ wrapper type.
            VkBuffer raw = VK_NULL_HANDLE;
            VmaAllocationInfo info{};
            EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_ci, &alloc_ci, &raw, &allocation, &info), VK_SUCCESS);
            buffer = raw;
            data = info.pMappedData;
        }
        ~Staging() {
            // The GPU must be done with the buffer by now, which holds because `Run` waits.
            vmaDestroyBuffer(allocator, static_cast<VkBuffer>(buffer), allocation);
        }
        VmaAllocator allocator;
        VmaAllocation allocation{};
        vk::Buffer buffer;
        void* data = nullptr;
    };

    VkTest::ValidationMessages validation;
};

/// A picture of one colour.
inline std::vector<float> Flat(vk::Extent2D extent, std::array<float, 4> colour) {
    std::vector<float> out;
    out.reserve(4 * extent.width * extent.height);
    for (u32 i = 0; i < extent.width * extent.height; ++i) {
        out.insert(out.end(), colour.begin(), colour.end());
    }
    return out;
}

} // namespace HostPassTest
