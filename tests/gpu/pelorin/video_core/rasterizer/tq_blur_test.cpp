// Torquen's motion-blur scaling, its parts alone: Inverse4 against numpy's inverses, the settings
// and the zero list, the frame-time estimate on an injected clock, and the camera and object
// scaling on records laid out as the resolve's buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tq_inverse4_table.h"
#include "video_core/renderer_vulkan/vk_tq_blur.h"

namespace tq_blur_test {

using Vulkan::Mat4;
using Vulkan::TqBlurEstimator;
using Vulkan::TqBlurSettings;

constexpr Mat4 Identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

/// The identity with a translation in the last row (the game's row-vector convention).
Mat4 Translation(double x, double y, double z) {
    Mat4 m = Identity;
    m[3] = {x, y, z, 1};
    return m;
}

/// A regular matrix of small integers, exact in float.
constexpr Mat4 B{{{2, 1, 0, 0}, {0, 3, 1, 0}, {1, 0, 4, 0}, {5, -6, 7, 1}}};

// Fills every float with 1000 plus its index, so float 32 holds 1032, then lays the matrices over
// that at their float offsets. Since each filler value is distinct, a stray write or a shifted
// copy shows up in the comparisons. An offset plus 16 must not exceed `count`; nothing here checks
// it.
std::vector<float> Floats(std::initializer_list<std::pair<u32, const Mat4*>> matrices, u32 count) {
    std::vector<float> floats(count);
    for (u32 f = 0; f < count; ++f) {
        floats[f] = 1000.0f + f;
    }
    for (const auto& [at, m] : matrices) {
        Vulkan::Store4(floats.data() + at, *m);
    }
    return floats;
}

// The tolerance is relative above magnitude 1 and absolute below it: with 1e-9, an expected 200
// may be off by 2e-7, an expected 0 by 1e-9. Without the floor of 1, zero entries would have to
// match exactly.
void ExpectNear(const Mat4& actual, const Mat4& expected, double tolerance, const char* what) {
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            EXPECT_NEAR(actual[i][j], expected[i][j], tolerance * std::max(1.0, std::fabs(expected[i][j])))
                << what << " (" << i << ", " << j << ")";
        }
    }
}

TEST(Inverse4, AgreesWithNumpyOnTheTable) {
    for (u32 c = 0; c < TqInverse4Table::Cases.size(); ++c) {
        SCOPED_TRACE(c);
        const auto& entry = TqInverse4Table::Cases[c];
        Mat4 inverse{};
        // An ASSERT, because after a refused inversion `inverse` would still be zero and the
        // comparison would only add noise.
        ASSERT_TRUE(Vulkan::Inverse4(entry.matrix, inverse));
        ExpectNear(inverse, entry.inverse, 1e-9, "inverse");
    }
}

TEST(Inverse4, AZeroColumnIsSingularAndAPermutationInvertsToItsTranspose) {
    Mat4 m = TqInverse4Table::Cases[0].matrix;
    // A column of zeros makes the determinant exactly 0, so the refusal doesn't hang on rounding.
    for (auto& row : m) {
        row[2] = 0.0;
    }
    // B is put in first so that a partial result written before the refusal would be noticed.
    Mat4 out = B;
    EXPECT_FALSE(Vulkan::Inverse4(m, out));
    EXPECT_EQ(out, B) << "left unchanged";

    // Its diagonal is all zeros, so an elimination has to exchange rows to get through. With
    // entries of only 0 and 1 the inverse is exact, which is why it is compared with == below.
    const Mat4 permutation{{{0, 0, 1, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 0}}};
    Mat4 transpose;
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            transpose[i][j] = permutation[j][i];
        }
    }
    ASSERT_TRUE(Vulkan::Inverse4(permutation, out));
    EXPECT_EQ(out, transpose);
}

TEST(TqBlurSettings, TheZeroListTakesNumbersIn0To103SeparatedByAnySingleCharacter) {
    struct Case {
        const char* text;
        std::vector<int> list;
    };
    // Out-of-range numbers are dropped and reading goes on: 200 and -1 vanish, but the 7 after
    // them is kept. A character where a number should start ends the list instead, so "1,,2" stops
    // at the second comma and "x3" gives nothing.
    const Case cases[] = {
        {"3,17 40", {3, 17, 40}}, {"5;200,-1,7", {5, 7}}, {"0,103,104", {0, 103}}, {"1,,2", {1}},
        {"x3", {}},               {"", {}},               {"12", {12}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ParseTqZeroList(c.text), c.list) << '"' << c.text << '"';
    }
    // Null is what getenv returns for an unset variable.
    EXPECT_TRUE(Vulkan::ParseTqZeroList(nullptr).empty());
}

TEST(TqBlurScale, FixedScalesAndNoneAtAllAskNothingOfTheClock) {
    struct Case {
        const char* scale;
        const char* automatic;
        double k;
        bool edits;
    };
    // A negative scale counts as unset, giving 1 and no edits, and a fixed 2.5 wins over automatic
    // mode. 1.03 still counts as an edit here, although the camera scaling ignores a k that close
    // to 1.
    const Case cases[] = {
        {nullptr, nullptr, 1.0, false}, {"0", nullptr, 0.0, true},  {"1.03", nullptr, 1.03, true},
        {"-2", nullptr, 1.0, false},    {"2.5", "1", 2.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale != nullptr ? c.scale : "unset");
        const TqBlurSettings settings = TqBlurSettings::Parse(c.scale, c.automatic, nullptr, nullptr, nullptr);
        TqBlurEstimator estimator;
        // The motion_blur of 3 must leave no trace in k: a fixed scale is returned as it was
        // parsed.
        EXPECT_EQ(estimator.Scale(settings, 3.0f, TqBlurEstimator::TimePoint{}), c.k);
        EXPECT_EQ(settings.EditsResolve(), c.edits);
    }
    // With no scale set, the fifth argument alone is enough to make the resolve edited.
    EXPECT_TRUE(TqBlurSettings::Parse(nullptr, nullptr, nullptr, nullptr, "7").EditsResolve());
}

/// The scale after `frames` resolves `period` apart, each asked twice (steps 5 and 8) 0.5 ms apart.
double Automatic(std::chrono::microseconds period, float motion_blur, u32 frames = 300) {
    const TqBlurSettings settings = TqBlurSettings::Parse(nullptr, "1", nullptr, nullptr, nullptr);
    TqBlurEstimator estimator;
    TqBlurEstimator::TimePoint now{std::chrono::seconds{100}};
    double k = 0.0;
    for (u32 f = 0; f < frames; ++f) {
        estimator.Scale(settings, motion_blur, now);
        // The second call belongs to the same frame. If its 0.5 ms were taken for a frame time,
        // the estimate would drop and k would rise towards the clamp.
        k = estimator.Scale(settings, motion_blur, now + std::chrono::microseconds{500});
        now += period;
    }
    return k;
}

TEST(TqBlurScale, AutomaticModeScalesByThirtyOverTheFrameRateClampedTo1To8) {
    // k works out as 1/30 s over the frame time, times motion_blur: 0.033333 / 0.016667 is about
    // 2, and half of that at 0.5. At 50 ms the ratio is 0.67 and is raised to 1; at 3.333 ms it is
    // 10 and is cut to 8.
    EXPECT_NEAR(Automatic(std::chrono::microseconds{16667}, 1.0f), 2.0, 1e-3) << "60 frames per second";
    EXPECT_NEAR(Automatic(std::chrono::microseconds{16667}, 0.5f), 1.0, 1e-3) << "at half the motion_blur setting";
    EXPECT_EQ(Automatic(std::chrono::microseconds{50000}, 1.0f), 1.0) << "20 frames per second";
    EXPECT_EQ(Automatic(std::chrono::microseconds{3333}, 1.0f), 8.0) << "300 frames per second";
    EXPECT_NEAR(Automatic(std::chrono::microseconds{33333}, 1.0f, 1), 1.0, 1e-9) << "the estimate starts at 1/30 s";

    // A pause of a second restarts the measure without entering it.
    const TqBlurSettings settings = TqBlurSettings::Parse(nullptr, "1", nullptr, nullptr, nullptr);
    TqBlurEstimator estimator;
    TqBlurEstimator::TimePoint now{};
    for (u32 f = 0; f < 300; ++f, now += std::chrono::microseconds{16667}) {
        estimator.Scale(settings, 1.0f, now);
    }
    const double frame = estimator.FrameSeconds();
    EXPECT_NEAR(frame, 1.0 / 60, 1e-4);
    // The loop has already moved `now` one period past the last call, so the gap seen is about
    // 1.017 s.
    now += std::chrono::seconds{1};
    EXPECT_NEAR(estimator.Scale(settings, 1.0f, now), 2.0, 1e-2);
    // Compared exactly, since even a small share of the pause in the average would change the
    // value.
    EXPECT_EQ(estimator.FrameSeconds(), frame);
}

TEST(TqScaleCameraMotion, ScaleZeroLeavesTheIdentityAndTheInverseTimesBInBothMatrices) {
    const Mat4 m = Translation(1, -2, 0.5);
    const Mat4 m_inverse = Translation(-1, 2, -0.5); // exact
    std::vector<float> f0 = Floats({{0, &m}, {16, &B}}, 104);
    const std::vector<float> before = f0;
    Vulkan::TqScaleCameraMotion(f0.data(), 0.0, true);
    // X is the inverse of M times B. Its first three rows are B's, and its last row is (-1, 2,
    // -0.5, 1) x B = (2.5, -1, 7, 1), exact in float, so == is fair.
    const Mat4 x = Vulkan::Mul4(m_inverse, B);
    EXPECT_EQ(Vulkan::Load4(f0.data()), Identity);
    EXPECT_EQ(Vulkan::Load4(f0.data() + 16), x);
    EXPECT_EQ(Vulkan::Load4(f0.data() + 48), x);
    EXPECT_TRUE(std::equal(f0.begin() + 32, f0.begin() + 48, before.begin() + 32)) << "floats 32..47 untouched";
    EXPECT_TRUE(std::equal(f0.begin() + 64, f0.end(), before.begin() + 64));

    // k = 2 doubles the motion: S = 2M - I, and S x X keeps B's place.
    f0 = before;
    Vulkan::TqScaleCameraMotion(f0.data(), 2.0, true);
    EXPECT_EQ(Vulkan::Load4(f0.data()), Translation(2, -4, 1));
    EXPECT_EQ(Vulkan::Load4(f0.data() + 16), Vulkan::Mul4(Translation(2, -4, 1), x));
    // Floats 48..63 take the inverse of S times X. At k = 0 S is the identity, which is why both
    // matrices were plain X above.
    EXPECT_EQ(Vulkan::Load4(f0.data() + 48), Vulkan::Mul4(Translation(-2, 4, -1), x));
}

TEST(TqScaleCameraMotion, NothingWithin005OfOneWithoutTheCameraSwitchOrForASingularMatrix) {
    const Mat4 m = Translation(1, -2, 0.5);
    Mat4 singular = m;
    // Two equal rows make the determinant 0.
    singular[1] = singular[0];
    struct Case {
        const char* what;
        const Mat4* matrix;
        double k;
        bool camera;
    };
    // Each case has one reason to do nothing. The last two use k = 0, which would visibly change
    // the matrices if the switch or the singularity were ignored.
    const Case cases[] = {
        {"k 1.03", &m, 1.03, true}, {"k 0.96", &m, 0.96, true}, {"camera off", &m, 0.0, false},
        {"singular M", &singular, 0.0, true},
    };
    for (const Case& c : cases) {
        std::vector<float> f0 = Floats({{0, c.matrix}, {16, &B}}, 104);
        const std::vector<float> before = f0;
        Vulkan::TqScaleCameraMotion(f0.data(), c.k, c.camera);
        EXPECT_EQ(std::memcmp(f0.data(), before.data(), before.size() * 4), 0) << c.what;
    }
}

TEST(TqScaleObjectMotion, TranslationsAreScaledOnceRotationsAndShortBuffersNever) {
    const double angle = 30.0 * 3.14159265358979323846 / 180.0;
    // Thirty degrees about y puts 0.5 off the diagonal, far beyond the 0.11 shear that the last
    // test sees skipped.
    Mat4 rotation = Translation(0.5, 0, 0);
    rotation[0][0] = rotation[2][2] = std::cos(angle);
    rotation[0][2] = -std::sin(angle);
    rotation[2][0] = std::sin(angle);
    const Mat4 translation = Translation(0.25, -0.5, 1);
    const Mat4 translation_inverse = Translation(-0.25, 0.5, -1);
    // A record is 48 floats, or 192 bytes: the motion, then B, then a third matrix that the
    // scaling writes. The second record therefore starts at float 48, and its matrices sit at 48,
    // 64 and 80.
    std::vector<float> records = Floats({{0, &rotation}, {16, &B}, {48, &translation}, {64, &B}}, 2 * 48);
    const std::vector<float> game = records;
    Vulkan::TqObjectMemo memo;
    constexpr VAddr Address = 0x10000;

    // The size is in bytes, while the offsets above are in floats. One scaled record out of two is
    // enough for true.
    ASSERT_TRUE(Vulkan::TqScaleObjectMotion(memo, Address, records.data(), 2 * 192, 2.0));
    EXPECT_EQ(std::memcmp(records.data(), game.data(), 192), 0) << "the rotation is left alone";
    const Mat4 s = Translation(0.5, -1, 2);
    const Mat4 x = Vulkan::Mul4(translation_inverse, B);
    EXPECT_EQ(Vulkan::Load4(records.data() + 48), s);
    EXPECT_EQ(Vulkan::Load4(records.data() + 64), Vulkan::Mul4(s, x));
    EXPECT_EQ(Vulkan::Load4(records.data() + 80), Vulkan::Mul4(Translation(-0.5, 1, -2), x));

    // Not rewritten by the game: nothing more.
    const std::vector<float> scaled = records;
    // The memo recognises its own output. Without it the translation would be doubled again, from
    // 0.5 to 1 in x.
    EXPECT_FALSE(Vulkan::TqScaleObjectMotion(memo, Address, records.data(), 2 * 192, 2.0));
    EXPECT_EQ(records, scaled);
    // Rewritten: scaled once more from the game's values; another buffer has its own memo.
    std::memcpy(records.data() + 48, game.data() + 48, 192);
    EXPECT_TRUE(Vulkan::TqScaleObjectMotion(memo, Address, records.data(), 2 * 192, 2.0));
    EXPECT_EQ(records, scaled);
    std::vector<float> other = game;
    EXPECT_TRUE(Vulkan::TqScaleObjectMotion(memo, Address + 0x1000, other.data(), 2 * 192, 2.0));
    EXPECT_EQ(other, scaled);

    // Fewer than 192 bytes hold no record.
    std::vector<float> short_buffer = game;
    EXPECT_FALSE(Vulkan::TqScaleObjectMotion(memo, Address + 0x2000, short_buffer.data(), 191, 2.0));
    EXPECT_EQ(short_buffer, game);
}

TEST(TqScaleObjectMotion, RecordsOutsideTheNearIdentityAffineShapeAreSkipped) {
    struct Case {
        const char* what;
        u32 i, j;
        double value;
    };
    const Case cases[] = {
        {"a diagonal 0.15 off", 1, 1, 1.15}, {"a shear of 0.11", 0, 1, 0.11},
        {"a projective column", 2, 3, 2e-4}, {"w off by 2e-4", 3, 3, 1.0002},
    };
    for (const Case& c : cases) {
        // The same translation is scaled in the test above, so the single element changed next is
        // what gets the record skipped.
        Mat4 m = Translation(0.25, -0.5, 1);
        m[c.i][c.j] = c.value;
        std::vector<float> record = Floats({{0, &m}, {16, &B}}, 48);
        const std::vector<float> game = record;
        // A new memo for each case, so that a false can't come from what an earlier case left at
        // the same address.
        Vulkan::TqObjectMemo memo;
        EXPECT_FALSE(Vulkan::TqScaleObjectMotion(memo, 0x10000, record.data(), 192, 2.0)) << c.what;
        EXPECT_EQ(record, game) << c.what;
    }
}

} // namespace tq_blur_test
