// Who writes guest memory and who reads it next, every word checked, in the readback mode the
// process has (KQ_READBACKS, read once: one binary per mode). A 64 KiB region of direct memory,
// mapped once or twice, holds a 64 x 64 texture at 16 KiB; the GPU has read the region (and
// sampled the texture) before one of four writers writes a range that covers the texture
// exactly, covers it whole, ends inside it, starts inside it or lies strictly inside it. Then the
// GPU reads the region as a buffer (and samples the texture again), and the guest reads it
// through the mapping the case names, and with two mappings through both, in either order (in
// readback mode 1, where guest reads do not fault, after the readback a write would make). All of
// it inline and through the draw pipe.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "coherence_fixture.h"
#include "guest_thread.h"
#include "shim/core/emulator_settings.h"
#include "video_core/texture_cache/texture_cache.h"

namespace CoherenceTest {
namespace coherence_table_test {

enum class Writer { Guest, GpuBuffer, ImageStore, Draw };
enum class Cover { Exact, Whole, EndsInside, StartsInside, StrictlyInside };

constexpr u64 RegionBytes = 64 * KiB;
constexpr u32 RegionWords = RegionBytes / 4;
constexpr u64 TextureAt = 16 * KiB;
constexpr u64 TextureBytes = 16 * KiB;
constexpr u32 TextureWords = TextureBytes / 4;
constexpr u32 CasesPerMapping = 4 * 5;

/// The written range, by its offset and size in the region, for each cover of the texture.
constexpr std::pair<u64, u64> Written(Cover cover) {
    switch (cover) {
    case Cover::Exact:
        return {TextureAt, TextureBytes};
    case Cover::Whole:
        return {TextureAt - 8 * KiB, TextureBytes + 16 * KiB};
    case Cover::EndsInside:
        return {TextureAt - 8 * KiB, TextureBytes};
    case Cover::StartsInside:
        return {TextureAt + 8 * KiB, TextureBytes};
    case Cover::StrictlyInside:
        return {TextureAt + 4 * KiB, TextureBytes / 2};
    }
    return {};
}

constexpr const char* Name(Writer writer) {
    constexpr const char* names[] = {"guest write", "GPU buffer write", "GPU image store", "GPU draw"};
    return names[static_cast<u32>(writer)];
}

constexpr const char* Name(Cover cover) {
    constexpr const char* names[] = {"exact", "whole cover", "ends inside", "starts inside", "strictly inside"};
    return names[static_cast<u32>(cover)];
}

class CoherenceTable : public CoherenceFixture {
protected:
    /// Direct memory for `CasesPerMapping` regions mapped once, and as much mapped twice.
    void MapRegions() {
        const u64 bytes = CasesPerMapping * RegionBytes;
        const int64_t single_memory = Allocate(bytes, 0, -1, 64 * KiB);
        const int64_t shared_memory = Allocate(bytes, 0, -1, 64 * KiB);
        single = MapDirect(kFixedBase + 32 * MiB, bytes, single_memory);
        first = MapDirect(kFixedBase + 64 * MiB, bytes, shared_memory);
        second = MapDirect(kFixedBase + 96 * MiB, bytes, shared_memory);
    }

    /// One case in region `index` of its mapping; every word the GPU and the guest read is
    /// compared with `model`.
    void RunCase(Writer writer, bool two_mappings, Cover cover, u32 index) {
        SCOPED_TRACE(fmt::format("{}, {}, {}, {}", Name(writer), two_mappings ? "two mappings" : "one mapping",
                                 Name(cover), rasterizer->HasDrawPipe() ? "draw pipe" : "inline"));
        const VAddr region = (two_mappings ? first : single) + index * RegionBytes;
        const VAddr guest_view = two_mappings ? second + index * RegionBytes : region;
        std::vector<u32> model(RegionWords);
        for (u32 i = 0; i < RegionWords; ++i) {
            model[i] = 0x10000000u + index * 0x10000 + i;
        }
        ASSERT_TRUE(Core::MemoryManager::Instance()->TryWriteBacking(region, model.data(), RegionBytes));

        // The GPU holds the region and, unless an image writes it, the texture.
        const bool image_writer = writer == Writer::ImageStore || writer == Writer::Draw;
        VideoCore::TextureCache::ImageDesc texture{.info = LinearSurface(region + TextureAt),
                                                   .type = VideoCore::TextureCache::BindingType::Texture};
        texture.view_info.format = texture.info.pixel_format;
        VideoCore::ImageId texture_id{};
        if (!image_writer) {
            texture_id = SampleTexture(texture);
            ASSERT_TRUE(texture_id);
        }
        Sum(Out(), region, Zeros(), RegionWords);

        const auto [offset, bytes] = Written(cover);
        const u32 first_word = static_cast<u32>(offset / 4);
        const u32 words = static_cast<u32>(bytes / 4);
        auto* source = reinterpret_cast<u32*>(Source());
        for (u32 i = 0; i < words; ++i) {
            source[i] = 0xA0000000u + index * 0x10000 + i * 7;
        }
        switch (writer) {
        case Writer::Guest:
            KqTest::OnGuestThread([&] {
                for (u32 i = 0; i < words; ++i) {
                    reinterpret_cast<volatile u32*>(guest_view + offset)[i] = source[i];
                }
            });
            for (u32 i = 0; i < words; ++i) {
                model[first_word + i] = source[i];
            }
            break;
        case Writer::GpuBuffer:
            Sum(region + offset, Source(), Zeros(), words);
            for (u32 i = 0; i < words; ++i) {
                model[first_word + i] = source[i] + 3 * i;
            }
            break;
        case Writer::ImageStore:
            Store(region + offset, Source(), bytes);
            for (u32 i = 0; i < words; ++i) {
                model[first_word + i] = source[i];
            }
            break;
        case Writer::Draw:
            DrawRed(region + offset, bytes);
            for (u32 i = 0; i < words; ++i) {
                model[first_word + i] = Red;
            }
            break;
        }

        // The GPU reads the region as a buffer...
        Sum(Out(), region, Zeros(), RegionWords);
        ReadBack(Out(), RegionBytes);
        const std::vector<u32> read = Words(Out(), RegionWords);
        for (u32 i = 0; i < RegionWords; ++i) {
            ASSERT_EQ(read[i], model[i] + 3 * i) << "GPU read, word " << i;
        }
        // ... and samples the texture.
        if (!image_writer) {
            std::vector<u32> texels;
            OnDrainedGpuThread([&] {
                VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
                cache.FindTexture(texture_id, texture);
                texels = Download(cache.GetImage(texture_id), vk::ImageAspectFlagBits::eColor, TextureWords);
            });
            ASSERT_EQ(texels.size(), TextureWords);
            for (u32 i = 0; i < TextureWords; ++i) {
                ASSERT_EQ(texels[i], model[TextureAt / 4 + i]) << "texel " << i;
            }
        }

        // The guest reads it: through its mapping, and with two mappings through both, the GPU's
        // first in every other case.
        if (readbacks_mode != 2) {
            ReadBack(region, RegionBytes);
        }
        std::vector<VAddr> views{guest_view};
        if (two_mappings) {
            views = index % 2 == 0 ? std::vector<VAddr>{region, guest_view} : std::vector<VAddr>{guest_view, region};
        }
        for (const VAddr view : views) {
            std::vector<u32> guest(RegionWords);
            KqTest::OnGuestThread([&] {
                for (u32 i = 0; i < RegionWords; ++i) {
                    guest[i] = reinterpret_cast<const volatile u32*>(view)[i];
                }
            });
            for (u32 i = 0; i < RegionWords; ++i) {
                ASSERT_EQ(guest[i], model[i]) << "guest read through " << (view == region ? "the first" : "the second")
                                              << " mapping, word " << i;
            }
        }
    }

    void RunTable(bool pipe) {
        MapRegions();
        Start(pipe);
        readbacks_mode = EmulatorSettingsImpl::GetReadbacksMode();
        ASSERT_NE(readbacks_mode, 0u) << "the table is for readback modes 1 and 2";
        for (const bool two_mappings : {false, true}) {
            u32 index = 0;
            for (const Writer writer : {Writer::Guest, Writer::GpuBuffer, Writer::ImageStore, Writer::Draw}) {
                for (const Cover cover :
                     {Cover::Exact, Cover::Whole, Cover::EndsInside, Cover::StartsInside, Cover::StrictlyInside}) {
                    RunCase(writer, two_mappings, cover, index++);
                    if (HasFatalFailure()) {
                        return;
                    }
                }
            }
        }
    }

    /// 100 rounds over one region mapped twice: the guest writes some words through the second
    /// mapping, the GPU adds 3 * i to every word in place through the first, the guest reads all
    /// of it through the second.
    void Alternate(bool pipe) {
        MapRegions();
        Start(pipe);
        readbacks_mode = EmulatorSettingsImpl::GetReadbacksMode();
        const VAddr region = first;
        const VAddr guest_view = second;
        std::vector<u32> model(RegionWords);
        for (u32 i = 0; i < RegionWords; ++i) {
            model[i] = i;
        }
        ASSERT_TRUE(Core::MemoryManager::Instance()->TryWriteBacking(region, model.data(), RegionBytes));
        std::vector<u32> guest(RegionWords);
        for (u32 round = 0; round < 100; ++round) {
            SCOPED_TRACE(round);
            KqTest::OnGuestThread([&] {
                for (u32 i = round % 5; i < RegionWords; i += 5 + round % 3) {
                    reinterpret_cast<volatile u32*>(guest_view)[i] = round * 100000 + i;
                }
            });
            for (u32 i = round % 5; i < RegionWords; i += 5 + round % 3) {
                model[i] = round * 100000 + i;
            }
            Sum(region, region, Zeros(), RegionWords);
            for (u32 i = 0; i < RegionWords; ++i) {
                model[i] += 3 * i;
            }
            if (readbacks_mode != 2) {
                ReadBack(region, RegionBytes);
            }
            KqTest::OnGuestThread([&] {
                for (u32 i = 0; i < RegionWords; ++i) {
                    guest[i] = reinterpret_cast<const volatile u32*>(guest_view)[i];
                }
            });
            for (u32 i = 0; i < RegionWords; ++i) {
                ASSERT_EQ(guest[i], model[i]) << "word " << i;
            }
        }
    }

    VAddr single = 0;
    VAddr first = 0;
    VAddr second = 0;
    u32 readbacks_mode = 0;
};

TEST_F(CoherenceTable, EveryWriterAndCoverInline) {
    RunTable(false);
}

TEST_F(CoherenceTable, EveryWriterAndCoverThroughTheDrawPipe) {
    RunTable(true);
}

TEST_F(CoherenceTable, AHundredGuestWritesAndGpuReadModifyWritesThroughTwoMappingsInline) {
    Alternate(false);
}

TEST_F(CoherenceTable, AHundredGuestWritesAndGpuReadModifyWritesThroughTwoMappingsOnTheDrawPipe) {
    Alternate(true);
}

} // namespace coherence_table_test
} // namespace CoherenceTest
