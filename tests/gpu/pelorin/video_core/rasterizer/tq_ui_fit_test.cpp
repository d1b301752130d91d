// Torquen's UI fit on its matrix buffers: the reference program's matrix (its buffer 5) and the
// matching matrices of two more programs (their buffer 0) scaled by the fit of a 4:3 target, on the
// inline binding path (a stream copy) and in the draw pipe's constant-ring copy; at 16:9, or for a
// matrix that is not the reference, nothing changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <tuple>

#include "tq_fixes_fixture.h"

namespace TqFixesTest {
namespace tq_ui_fit_test {

constexpr u32 MatrixBytes = 128; // the matrix, then 16 floats that are not touched
/// An orthographic 1920x1080 UI matrix (w = 1).
constexpr std::array<float, 16> Ui{2.0f / 1920, 0, 0, 0, 0, -2.0f / 1080, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
constexpr std::array<u32, 6> Scaled{0, 1, 4, 5, 12, 13};

class TqUiFit : public TqFixes {
protected:
    /// Colour buffer 0 valid, the screen scissor `width` x `height`.
    void Target(u32 width, u32 height) {
        AmdGpu::ColorBuffer& cb = regs().color_buffers[0];
        cb.base_address = static_cast<u32>((base + 0x100000) >> 8);
        cb.info.format.Assign(AmdGpu::DataFormat::Format8_8_8_8);
        regs().screen_scissor.raw0 = 0;
        regs().screen_scissor.raw1 = width | height << 16;
    }
    /// The matrix at `offset` of the guest range, followed by floats 100..115.
    VAddr PutMatrix(u64 offset, const std::array<float, 16>& matrix) {
        auto* floats = reinterpret_cast<float*>(base + offset);
        std::memcpy(floats, matrix.data(), sizeof(matrix));
        for (u32 f = 16; f < MatrixBytes / 4; ++f) {
            floats[f] = 100.0f + f;
        }
        return base + offset;
    }
    static std::array<float, 16> Fitted(std::array<float, 16> matrix, float fit) {
        for (const u32 f : Scaled) {
            matrix[f] *= fit;
        }
        return matrix;
    }
    /// The reference program: five buffers before its matrix, the first holding a copy of it.
    Stage Reference(VAddr matrix, VAddr other) {
        Stage stage{SwStage::Vertex, TqPrograms::UiReference};
        stage.Buffer(Vsharp(other, 4, MatrixBytes / 4));
        for (u32 i = 1; i < 5; ++i) {
            stage.Buffer(Vsharp(base + 0x8000 + i * 0x100, 4, 16));
        }
        stage.Buffer(Vsharp(matrix, 4, MatrixBytes / 4));
        return stage;
    }
    static Stage Other(u64 hash, VAddr matrix) {
        Stage stage{SwStage::Vertex, hash};
        stage.Buffer(Vsharp(matrix, 4, MatrixBytes / 4));
        return stage;
    }
    static std::array<float, 16> First16(const std::vector<u32>& words) {
        std::array<float, 16> floats;
        std::memcpy(floats.data(), words.data(), sizeof(floats));
        return floats;
    }
    static std::vector<u32> Tail(const std::vector<u32>& words) {
        return {words.begin() + 16, words.end()};
    }
    /// The first 16 floats buffer `i` of the last binding gives the program. A binding of the
    /// buffer cache's own buffer is the game's memory itself; a stream binding is read, past the
    /// offset the push data adds, once the copies queued for the submission are done.
    std::optional<std::array<float, 16>> BoundMatrix(u32 i) {
        VideoCore::StreamBuffer& stream = rasterizer->GetBufferCache().GetStreamBuffer();
        if (buffers[i].buffer != stream.Handle()) {
            return std::nullopt;
        }
        OnGpuThread([&] { rasterizer->Finish(); });
        std::array<float, 16> floats;
        std::memcpy(floats.data(), stream.MappedData().data() + buffers[i].offset + push.buf_offsets[i], sizeof(floats));
        return floats;
    }
    std::vector<u32> GuestTail(VAddr matrix) {
        const auto* words = reinterpret_cast<const u32*>(matrix);
        return {words + 16, words + MatrixBytes / 4};
    }
};

TEST_F(TqUiFit, MatchingUiMatricesAreBoundScaledFromAStreamCopyAt4By3AndUnchangedAt16By9) {
    const VAddr reference = PutMatrix(0x6000, Ui);
    const VAddr same = PutMatrix(0x6100, Ui);
    std::array<float, 16> other_w = Ui;
    other_w[15] = 2.0f;
    const VAddr different = PutMatrix(0x6200, other_w);
    const VAddr copy_in_buffer0 = PutMatrix(0x6300, Ui);
    Stage ref = Reference(reference, copy_in_buffer0);
    Stage first = Other(TqPrograms::UiFirst, same);
    Stage second = Other(TqPrograms::UiSecond, different);

    Target(1440, 1080); // 4:3: fit 0.75
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Bind(Graphics(nullptr, ref.info.get())));
    std::vector<u32> words = StreamWords(buffers[5]);
    EXPECT_EQ(First16(words), Fitted(Ui, 0.75f));
    EXPECT_EQ(Tail(words), GuestTail(reference));
    EXPECT_EQ(push.buf_offsets[5], 0);
    EXPECT_EQ(BoundMatrix(0).value_or(Ui), Ui) << "the reference program's other buffers are left alone";
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(reference), Ui.data(), sizeof(Ui)), 0) << "the game's copy";

    ASSERT_TRUE(Bind(Graphics(nullptr, first.info.get())));
    words = StreamWords(buffers[0]);
    EXPECT_EQ(First16(words), Fitted(Ui, 0.75f));
    EXPECT_EQ(Tail(words), GuestTail(same));

    // A matrix differing in w is bound from a copy, unscaled.
    ASSERT_TRUE(Bind(Graphics(nullptr, second.info.get())));
    EXPECT_EQ(First16(StreamWords(buffers[0])), other_w);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("UI fit: 16:9 menus and HUD scaled by 0.750 to fit the screen (matrix "), std::string::npos)
        << out;
    EXPECT_NE(out.find("UI fit: shader b0295518 buffer 0 (128 bytes) fitted: "), std::string::npos) << out;
    EXPECT_NE(out.find("UI fit: shader 03528cba buffer 0 (128 bytes) no UI matrix: "), std::string::npos) << out;

    // 16:9: every matrix buffer binds through the buffer cache with the game's values.
    Target(1920, 1080);
    testing::internal::CaptureStdout();
    for (const auto& [stage, index, matrix] :
         {std::tuple{&ref, 5u, Ui}, std::tuple{&first, 0u, Ui}, std::tuple{&second, 0u, other_w}}) {
        ASSERT_TRUE(Bind(Graphics(nullptr, stage->info.get())));
        EXPECT_EQ(BoundMatrix(index).value_or(matrix), matrix) << std::hex << stage->info->pgm_hash;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no UI-fit message at a fit of 1";
}

class TqUiFitOnThePipe : public TqUiFit {
protected:
    void SetUp() override {
        SetUpWith(true);
    }
    std::vector<u32> RingWords(const Shader::Info& info, u32 index) {
        Vulkan::Rasterizer::RingBindings bindings;
        OnGpuThread([&] { rasterizer->CollectRingBindings(info, nullptr, bindings); });
        const auto found =
            std::find_if(bindings.begin(), bindings.end(), [&](const auto& b) { return b.index == index; });
        if (found == bindings.end()) {
            ADD_FAILURE() << "buffer " << index << " was not copied";
            return {};
        }
        const auto* data = reinterpret_cast<const u32*>(rasterizer->GetConstantRing()->Data(found->offset));
        return {data, data + found->size / 4};
    }
};

TEST_F(TqUiFitOnThePipe, TheConstantRingCopyIsScaledAt4By3AndCopiedAsItIsAt16By9) {
    ASSERT_NE(rasterizer->GetConstantRing(), nullptr) << "the draw pipe's constant ring";
    const VAddr reference = PutMatrix(0x6000, Ui);
    const VAddr same = PutMatrix(0x6100, Ui);
    Stage ref = Reference(reference, PutMatrix(0x6300, Ui));
    Stage first = Other(TqPrograms::UiFirst, same);

    Target(1440, 1080);
    testing::internal::CaptureStdout();
    std::vector<u32> words = RingWords(*ref.info, 5);
    EXPECT_EQ(First16(words), Fitted(Ui, 0.75f));
    EXPECT_EQ(Tail(words), GuestTail(reference));
    EXPECT_EQ(First16(RingWords(*ref.info, 0)), Ui) << "only buffer 5 of the reference program";
    EXPECT_EQ(First16(RingWords(*first.info, 0)), Fitted(Ui, 0.75f));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(same), Ui.data(), sizeof(Ui)), 0) << "the game's copy";

    Target(1920, 1080);
    EXPECT_EQ(First16(RingWords(*ref.info, 5)), Ui);
    EXPECT_EQ(First16(RingWords(*first.info, 0)), Ui);
}

} // namespace tq_ui_fit_test
} // namespace TqFixesTest
