// The camera motion of a real rasterizer on lavapipe: the two camera-block tests, the frame
// bookkeeping, the projection queries, and the motion pass on a depth image rendered on the CPU
// from a known camera move, compared with the motion the test works out from the two cameras.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/texture_cache/image.h"
#include "test_image.h"

namespace CameraMotionTest {

using namespace RasterizerTest;
using Vulkan::CameraMotion;
using Vulkan::CameraMath::Matrix3x4;
using Vulkan::CameraMath::Matrix4;

// As a block value NaN makes ordered comparisons false, and as a result of HalfToFloat it makes
// EXPECT_NEAR fail, so a NaN texel cannot pass for a match.
constexpr float Nan = std::numeric_limits<float>::quiet_NaN();

/// A camera as the test thinks of it: yaw about the vertical axis, then a position.
struct Pose {
    // In radians, as it goes straight into std::cos and std::sin.
    double yaw = 0;
    double x = 0, y = 0, z = 0;

    /// View to world, column vectors.
    Matrix3x4 InvView() const {
        // Three rows of four, row-major: the rotation takes columns 0 to 2 and the position sits
        // at indices 3, 7 and 11. The tests read the camera's x back as inv_view[3] and its z as
        // inv_view[11].
        const double c = std::cos(yaw), s = std::sin(yaw);
        return {float(c), 0, float(s), float(x), 0, 1, 0, float(y), float(-s), 0, float(c), float(z)};
    }
    // Inverts InvView in closed form instead of solving for it. Both are worked out in double and
    // narrowed at the end, so they undo each other up to float rounding. At yaw 0 and x = 1 the
    // rotation is the identity and the last element of the first row is -1.
    Matrix3x4 View() const {
        const double c = std::cos(yaw), s = std::sin(yaw);
        // Rᵀ and -Rᵀ t.
        return {float(c),  0, float(-s), float(-(c * x - s * z)), 0,
                1,         0, float(-y), float(s),               0,
                float(c), float(-(s * x + c * z))};
    }
};

/// The game's 864-byte camera block.
struct NocthraBlock {
    // 216 floats of 4 bytes make the 864 bytes. What the constructor does not set stays zero.
    std::array<float, 216> d{};

    // Fills the marker and its reciprocal, the render size, both view matrices and four projection
    // entries. The view takes d[8] to d[19], its inverse d[180] to d[191]. Counted from d[52], the
    // projection entries are elements 0, 5, 10 and 11 of a row-major 4x4 matrix: the x scale, the
    // y scale, then A and B side by side in the depth row.
    NocthraBlock(const Pose& pose, std::array<float, 4> proj, float width = 1280, float height = 720) {
        d[0] = 3000.0f;
        d[1] = 1.0f / 3000.0f;
        d[4] = width;
        d[5] = height;
        const Matrix3x4 view = pose.View();
        const Matrix3x4 inv = pose.InvView();
        std::memcpy(&d[8], view.data(), sizeof(view));
        std::memcpy(&d[180], inv.data(), sizeof(inv));
        d[52] = proj[0];
        d[57] = proj[1];
        d[62] = proj[2];
        d[63] = proj[3];
    }
};

/// Near 0.1, far 1000: depth = A + B / z is 0 at the near plane and 1 at the far one.
constexpr float A = 1.0f / (1.0f - 1e-4f);
// At z = 0.1 the quotient B / z is -A, which cancels A to 0. At z = 1000 it is -A * 1e-4, which
// leaves A * (1 - 1e-4) = 1.
constexpr float B = -0.1f * A;
constexpr std::array<float, 4> Proj{1.2f, 1.6f, A, B};

/// The Halvaris pair: the row-vector view (camera looking down -z) and view times projection.
std::array<float, 32> HalvarisBlock(double yaw, double tx, double tz, float k0, float k1, float f, float j) {
    // Computed in double and narrowed per element, as in Pose. The block is two row-major 4x4
    // matrices of 64 bytes: the view in d[0] to d[15], then the product in d[16] to d[31].
    const double c = std::cos(yaw), s = std::sin(yaw);
    // Row-vector world-to-view: rows are the basis images; the fourth row the translation.
    std::array<float, 16> m1{float(c), 0, float(s), 0, 0, 1, 0, 0, float(-s), 0, float(c), 0, 0, 0, 0, 1};
    // The translation is minus the camera position taken through the rotation: (tx, 0, tz) times
    // the first column is c * tx - s * tz, times the third s * tx + c * tz. The camera has no
    // height, so the middle entry is 0.
    m1[12] = float(-(c * tx - s * tz));
    m1[13] = 0;
    m1[14] = float(-(s * tx + c * tz));
    // The -1 makes clip w the distance D = -z in front of the camera. Depth is then (f * z + j) /
    // D = -f + j / D, so a reader that wants the form A + B / D must find A = -f and B = j.
    const std::array<float, 16> proj{k0, 0, 0, 0, 0, k1, 0, 0, 0, 0, f, -1, 0, 0, j, 0};
    std::array<float, 32> d{};
    std::memcpy(d.data(), m1.data(), 64);
    // With row vectors the view comes first in the product. Since column 3 of the projection holds
    // just the -1, column 3 of the product is the view's third column negated: d[19] = -d[2],
    // d[23] = -d[6], d[27] = -d[10] and d[31] = -d[14]. The rejection test breaks this relation on
    // purpose.
    for (u32 r = 0; r < 4; ++r) {
        for (u32 col = 0; col < 4; ++col) {
            float sum = 0;
            for (u32 k = 0; k < 4; ++k) {
                sum += m1[4 * r + k] * proj[4 * k + col];
            }
            d[16 + 4 * r + col] = sum;
        }
    }
    return d;
}

// Gives each test the camera motion owned by a freshly built rasterizer and a helper that plays
// whole frames. Tests that need a frame left open call OnConstants themselves and leave out the
// display pass.
class CameraMotionFixture : public RasterizerFixture {
protected:
    // Without a device Build is not called and `camera` stays null. With one, Build has to come
    // first, because the camera motion is reached through the rasterizer.
    void SetUp() override {
        RasterizerFixture::SetUp();
        if (device == nullptr) {
            return;
        }
        Build();
        camera = &rasterizer->GetCameraMotion();
    }
    /// One frame with the given blocks, ended by the display pass.
    void Frame(std::initializer_list<const NocthraBlock*> blocks) {
        // The order of the list matters, since the first accepted block of a frame is the one that
        // counts.
        for (const NocthraBlock* block : blocks) {
            camera->OnConstants(block->d.data());
        }
        // Ends the frame with a null image id. The frame's camera stays readable through Current()
        // afterwards and becomes Previous() when the next frame brings a block.
        camera->OnDisplayPass({});
    }

    // Points into the rasterizer and is not owned here.
    CameraMotion* camera = nullptr;
};

TEST_F(CameraMotionFixture, NocthraBlocksAreRecognisedByTheirMarkerAndSize) {
    ASSERT_TRUE(camera->Enabled());
    struct Case {
        const char* name;
        u32 index;
        float value;
        bool accepted;
    };
    // The reciprocal row is about the product of the first two values: 3000 / 2990 is 1.0033,
    // which is 0.0033 away from 1, while the two reciprocals themselves differ by about 1e-6. The
    // NaN rows expect acceptance: a comparison that looks for a value out of range is false for
    // NaN, so it does not reject the block.
    const std::array<Case, 7> cases{{
        {"the block as written", 0, 3000.0f, true},
        {"marker 2999.9", 0, 2999.9f, false},
        {"width 63.5", 4, 63.5f, false},
        {"height 63.5", 5, 63.5f, false},
        {"reciprocal off by more than 0.001", 1, 1.0f / 2990.0f, false},
        {"NaN reciprocal", 1, Nan, true},
        {"NaN width", 4, Nan, true},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NocthraBlock block{Pose{.x = 1}, Proj};
        block.d[c.index] = c.value;
        // An accepted camera stays valid past the display pass, so without this a rejected case
        // would still see the camera of the case before it.
        camera->InvalidateHistory();
        camera->OnConstants(block.d.data());
        EXPECT_EQ(camera->Current().valid, c.accepted);
        // Closes the frame, so that the block of the next case is again the first of its frame and
        // is not ignored.
        camera->OnDisplayPass({});
    }
}

// The poses differ in x alone, so inv_view[3] tells which block was taken: 1, 2 or 3.
TEST_F(CameraMotionFixture, TheFirstBlockOfAFrameWinsAndAFrameWithoutOneInvalidatesBoth) {
    const NocthraBlock first{Pose{.x = 1}, Proj};
    const NocthraBlock second{Pose{.x = 2}, Proj};
    const NocthraBlock third{Pose{.x = 3}, Proj};
    Frame({&first, &second});
    EXPECT_EQ(camera->Current().inv_view[3], 1.0f) << "the second block of the frame changed nothing";
    EXPECT_FALSE(camera->Previous().valid);
    Frame({&third});
    EXPECT_EQ(camera->Current().inv_view[3], 3.0f);
    EXPECT_EQ(camera->Previous().inv_view[3], 1.0f);
    EXPECT_TRUE(camera->Previous().valid);
    // Ready() is expected once a depth id has joined the two valid cameras. The number 4 is just a
    // non-null id.
    camera->OnGBufferPass(Common::SlotId{4});
    EXPECT_TRUE(camera->Ready());
    // A frame without a block breaks the chain: the next camera must not be paired with one from
    // two frames back, so both are dropped and Ready() turns false.
    Frame({});
    EXPECT_FALSE(camera->Current().valid);
    EXPECT_FALSE(camera->Previous().valid);
    EXPECT_FALSE(camera->Ready());
    EXPECT_FALSE(static_cast<bool>(camera->Depth())) << "the display pass forgets the depth";
    // The next block gives a current camera but no previous one yet.
    Frame({&first});
    EXPECT_TRUE(camera->Current().valid);
    EXPECT_FALSE(camera->Previous().valid);
}

TEST_F(CameraMotionFixture, TheRenderSizeLineComesOncePerChange) {
    // Starts before the first block, because the first size seen also counts as a change and
    // prints a line.
    testing::internal::CaptureStdout();
    const NocthraBlock small{Pose{}, Proj, 1280, 720};
    // The fraction is there to show truncation: 1920.7 must come out as 1920 both in the line and
    // in RenderSize(), where rounding would give 1921.
    const NocthraBlock large{Pose{}, Proj, 1920.7f, 1080};
    Frame({&small});
    Frame({&small});
    Frame({&large});
    Frame({&large});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Camera motion: scene render size 1280x720\nCamera motion: scene render size 1920x1080\n");
    EXPECT_EQ(camera->RenderSize(), (std::array<u32, 2>{1920, 1080}));
}

TEST_F(CameraMotionFixture, HalvarisBlocksYieldTheViewAndTheProjection) {
    testing::internal::CaptureStdout();
    // The yaw mixes the x and z axes, so a swapped row or a wrong sign in the recovered view would
    // show. The last two numbers are f and j.
    const std::array<float, 32> block = HalvarisBlock(0.3, 2.0, -5.0, 1.5f, 2.0f, -1.0001f, -0.20001f);
    EXPECT_TRUE(camera->OnHvConstants(block.data()));
    const CameraMotion::Camera& current = camera->Current();
    ASSERT_TRUE(current.valid);
    EXPECT_NEAR(current.proj[0], 1.5f, 1e-5);
    EXPECT_NEAR(current.proj[1], 2.0f, 1e-5);
    // The sign is turned against the block's f = -1.0001, since depth is -f + j / D for a distance
    // D in front of the camera.
    EXPECT_NEAR(current.proj[2], 1.0001f, 1e-5);
    // Ten times looser than the checks above. In the block j appears just once, in d[30], added to
    // the view's z translation times f: here about -4.19 - 0.2. Taking it out of that sum costs
    // digits.
    EXPECT_NEAR(current.proj[3], -0.20001f, 1e-4);
    // The camera position is the translation (2, 0, -5), and view after inv_view is the identity.
    EXPECT_NEAR(current.inv_view[3], 2.0f, 1e-5);
    EXPECT_NEAR(current.inv_view[11], -5.0f, 1e-5);
    // The view need not equal the block's own matrix, as the axes may be turned on the way. What
    // has to hold is that it undoes inv_view. In a row-major 3x4 matrix the diagonal sits at
    // indices 0, 5 and 10, the multiples of 5.
    const Matrix3x4 identity = Vulkan::CameraMath::Multiply(current.view, current.inv_view);
    for (u32 i = 0; i < 12; ++i) {
        EXPECT_NEAR(identity[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-5) << i;
    }
    // Second block in the frame: still a camera, nothing changes; the projection line came once.
    const std::array<float, 32> other = HalvarisBlock(0.0, 0.0, 0.0, 1.0f, 1.0f, -1.0f, -0.1f);
    // The return value says that the block is a camera, not that it was taken: it is true here
    // although the frame keeps its first camera and proj[0] stays 1.5.
    EXPECT_TRUE(camera->OnHvConstants(other.data()));
    EXPECT_NEAR(camera->Current().proj[0], 1.5f, 1e-5);
    // After the display pass the same block is the first of a new frame and is taken, so proj[0]
    // becomes 1.
    camera->OnDisplayPass({});
    EXPECT_TRUE(camera->OnHvConstants(other.data()));
    EXPECT_NEAR(camera->Current().proj[0], 1.0f, 1e-5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Camera motion (Halvaris): projection 1.5 2, depth = "), 0u) << out;
    // The search starts at 1 to step over the line already found at 0. The second camera has
    // another projection, and still no second line may follow.
    EXPECT_EQ(out.find("Camera motion (Halvaris)", 1), std::string::npos) << "once per process";
}

TEST_F(CameraMotionFixture, HalvarisBlocksThatAreNoCameraAreRejected) {
    // Yaw 0 makes the rotation the identity, so d[2] and d[6] are 0, d[10] is 1, and d[16] is k0
    // itself. The cases below can then change single elements with known effect.
    const std::array<float, 32> good = HalvarisBlock(0.0, 1.0, 1.0, 1.5f, 2.0f, -1.0f, -0.2f);
    struct Case {
        const char* name;
        std::function<void(std::array<float, 32>&)> change;
    };
    // Each change aims at one rule. The view's fourth column must be 0, 0, 0, 1, which d[7] and
    // d[15] break, and NaN is refused there, unlike in the other block format. d[23] must equal
    // -d[6] to within 0.001. In the last case the third column shrinks to a length of about 0.17,
    // and the product's fourth column is changed along with it so that the column rule still holds
    // and is not what rejects the block.
    const std::vector<Case> cases{
        {"not affine", [](auto& d) { d[7] = 0.01f; }},
        {"NaN in the affine column", [](auto& d) { d[15] = Nan; }},
        {"fourth column off by more than 0.001", [](auto& d) { d[23] = -d[6] + 0.0011f; }},
        {"K0 = 50", [](auto& d) { d[16] = 50.0f; }}, // with no yaw, K0 is d[16] itself
        {"no depth axis", [](auto& d) { d[2] = d[6] = d[10] = 0.1f, d[19] = d[23] = d[27] = -0.1f; }},
    };
    // No display pass is needed between the cases: a rejected block neither sets a camera nor uses
    // up the frame's first place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<float, 32> block = good;
        c.change(block);
        EXPECT_FALSE(camera->OnHvConstants(block.data()));
        EXPECT_FALSE(camera->Current().valid);
    }
    // Just inside the limit that the K0 = 50 case meets, so the pair pins the bound from both
    // sides.
    std::array<float, 32> k0 = good;
    k0[16] = 49.9f;
    EXPECT_TRUE(camera->OnHvConstants(k0.data())) << "K0 below 50";
    // Starts a new frame so that the last block is judged as a first block too, not as a later one
    // of the same frame.
    camera->OnDisplayPass({});
    std::array<float, 32> within = good;
    within[23] = -within[6] + 0.0009f;
    EXPECT_TRUE(camera->OnHvConstants(within.data())) << "within the 0.001 rule";
}

// The rasterizer's hook for the buffers of a Halvaris scene draw: a guest buffer of 128 to 4096
// bytes at an address below 2^40 holding a camera reaches the camera motion, which then takes the
// scene depth; other sizes and addresses, and buffers of other draws, do not.
TEST_F(CameraMotionFixture, TheRasterizerHandsBuffersOf128To4096BytesOfAHalvarisSceneDrawToTheCamera) {
    // The guest address is used as a host pointer in the next lines, so the block can be written
    // straight into guest memory.
    const VAddr base = MapGuest(0, 64 * KiB, 0xca3e);
    const std::array<float, 32> block = HalvarisBlock(0.0, 1.0, 1.0, 1.5f, 2.0f, -1.0f, -0.2f);
    std::memcpy(reinterpret_cast<void*>(base), block.data(), sizeof(block));
    // An id that no image needs to back: the test just checks that it is handed on, and 7 differs
    // from the null id expected after a rejection.
    const VideoCore::ImageId scene_depth{7};
    struct Case {
        const char* what;
        VAddr address;
        u64 size;
        bool scene_draw;
        bool accepted;
    };
    // Both ends of the size range are tried from either side. The two address rows do not point at
    // memory mapped by this test, so the hook has to turn them away before it reads the buffer.
    const std::vector<Case> cases{
        {"128 bytes", base, 128, true, true},
        {"4096 bytes", base, 4096, true, true},
        {"127 bytes", base, 127, true, false},
        {"4097 bytes", base, 4097, true, false},
        {"address 0", 0, 128, true, false},
        {"an address of 2^40", VAddr{1} << 40, 128, true, false},
        {"not a Halvaris scene draw", base, 128, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool seen = false;
        testing::internal::CaptureStdout(); // the projection line of the first camera
        // `seen` is captured by reference and read right after the call, so OnGpuThread must not
        // return before the lambda has run.
        OnGpuThread([&] {
            // A new frame without a camera yet.
            camera->OnDisplayPass({});
            // The display pass alone would keep the camera accepted by the case before, and
            // Current().valid would be true for a buffer that was refused.
            camera->InvalidateHistory();
            // Puts the depth at the null id, so that finding 7 afterwards proves the hook set it
            // during this case.
            camera->OnGBufferPass({});
            // The hook raises this flag when it accepts a camera. It is cleared per case, as it
            // would otherwise carry over from an accepted one.
            rasterizer->hv_scene_seen = false;
            rasterizer->hv_scene_draw = c.scene_draw;
            rasterizer->hv_scene_depth = scene_depth;
            rasterizer->OnHvConstants(c.address, c.size);
            seen = rasterizer->hv_scene_seen;
        });
        // The text is dropped, but the call is needed: gtest allows one stdout capture at a time,
        // and the next case starts another.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(seen, c.accepted);
        EXPECT_EQ(camera->Current().valid, c.accepted);
        EXPECT_EQ(camera->Depth(), c.accepted ? scene_depth : VideoCore::ImageId{});
    }
}

TEST_F(CameraMotionFixture, FarPlaneFallsBackForInfiniteAndImplausibleProjections) {
    // far = B / (1 - A) where depth is 1, near = -B / A where it is 0.
    struct Case {
        const char* name;
        float a, b;
        float expected; ///< Negative: the fallback.
    };
    // The first two rows are 1 / 0.5 = 2 and 250000 / 0.25 = 1e6. A = 1 would divide by zero. With
    // A above 1 the fallback is expected although B / (1 - A) comes to about 1000 for this pair,
    // so the rule looks at A and not just at the quotient. In the last row 1 - A is 2^-24, which
    // puts the far plane at about 1.68e7, past the 1e7 limit.
    const std::array<Case, 5> cases{{
        {"far at 2", 0.5f, 1.0f, 2.0f},
        {"far at 1e6", 0.75f, 250000.0f, 1e6f},
        {"A = 1: infinite", 1.0f, -0.1f, -1.0f},
        {"A > 1", A, B, -1.0f},
        {"far beyond 1e7", 0.99999994f, 1.0f, -1.0f},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NocthraBlock block{Pose{}, {1, 1, c.a, c.b}};
        camera->OnConstants(block.d.data());
        if (c.expected > 0) {
            // The tolerance grows with the expected value, as the distances run from 2 to 1e6:
            // 2e-5 for the first, 10 for the second.
            EXPECT_NEAR(camera->FarPlane(-1.0f), c.expected, c.expected * 1e-5);
        } else {
            EXPECT_EQ(camera->FarPlane(-1.0f), -1.0f);
        }
        camera->OnDisplayPass({});
    }
    // The y scale is 1, the cotangent of half the vertical angle, which makes the field of view 2
    // * atan(1), or 90 degrees. The x scale is 1.2, so taking the wrong axis would give about 80
    // degrees and fail.
    const NocthraBlock block{Pose{}, {1.2f, 1.0f, A, B}};
    camera->OnConstants(block.d.data());
    EXPECT_NEAR(camera->Near(), 0.1f, 1e-6);
    EXPECT_NEAR(camera->VerticalFov(), 2.0f * std::atan(1.0f), 1e-6);
}

TEST_F(CameraMotionFixture, ClipTransformsAreMutualInversesAndWaitForAPreviousCamera) {
    Matrix4 view_to_clip{}, to_prev{}, from_prev{};
    // A marker value: it must survive the call that returns false, which shows that the outputs
    // are not half written.
    view_to_clip[0] = 42.0f;
    const NocthraBlock first{Pose{.yaw = 0.1, .x = 1}, Proj};
    Frame({&first});
    EXPECT_FALSE(camera->ClipTransforms(view_to_clip, to_prev, from_prev));
    EXPECT_EQ(view_to_clip[0], 42.0f) << "outputs untouched";

    // A fixed seed makes a failure repeatable. The draws sit in braced lists, which are evaluated
    // left to right, so their order is fixed too.
    std::mt19937 rng{7};
    std::uniform_real_distribution<double> angle{-0.5, 0.5};
    std::uniform_real_distribution<double> offset{-3.0, 3.0};
    std::uniform_real_distribution<float> scale{0.5f, 2.5f};
    for (int i = 0; i < 20; ++i) {
        const NocthraBlock block{Pose{.yaw = angle(rng), .x = offset(rng), .y = offset(rng), .z = offset(rng)},
                                 {scale(rng), scale(rng), A, B}};
        // The camera of one round is the previous camera of the next, and the first round pairs
        // with `first`, so ClipTransforms has both in each round.
        Frame({&block});
        ASSERT_TRUE(camera->ClipTransforms(view_to_clip, to_prev, from_prev));
        // The product computed here, in double.
        for (u32 r = 0; r < 4; ++r) {
            for (u32 c = 0; c < 4; ++c) {
                double sum = 0;
                for (u32 k = 0; k < 4; ++k) {
                    sum += double(to_prev[4 * r + k]) * from_prev[4 * k + c];
                }
                // Wide for floats, because undoing the projection divides by B, which is about
                // -0.1, and so enlarges rounding errors tenfold.
                EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 5e-3) << "camera " << i << " at " << r << "," << c;
            }
        }
        EXPECT_EQ(view_to_clip[0], camera->Current().proj[0]);
        // Element 11 is the 1 that carries the view-space z into clip w, the divisor of the
        // perspective division.
        EXPECT_EQ(view_to_clip[11], 1.0f);
    }
}

// The camera log is opened once per process, at the first accepted block: each case runs in a
// process of its own.
TEST_F(CameraMotionFixture, TheCameraLogGetsOneLinePerAcceptedCamera) {
    // The process id keeps test processes that run at the same time from writing to one file.
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("kq-camera-log-" + std::to_string(::getpid()) + ".txt");
    {
        // An older file at the path, to show that opening the log truncates it instead of
        // appending. Its text would also fail the sscanf check below.
        std::FILE* old = std::fopen(path.c_str(), "w");
        ASSERT_NE(old, nullptr);
        std::fputs("old content that must go\n", old);
        std::fclose(old);
    }
    ::setenv("KQ_CAMERA_LOG", path.c_str(), 1);
    // 1.5, 2 and -3 are exact in binary and short in decimal, so they survive printing and reading
    // back and can be compared with EXPECT_EQ.
    const NocthraBlock first{Pose{.x = 1.5, .y = 2, .z = -3}, Proj};
    const NocthraBlock ignored{Pose{.x = 9}, Proj};
    // The variable has to be set before this call, since the first accepted block opens the log.
    Frame({&first, &ignored});
    // The same camera again still earns a line: the log follows accepted blocks, not changes of
    // position.
    Frame({&first});
    ::unsetenv("KQ_CAMERA_LOG");
    // The rasterizer is still alive here, so the lines must have reached the file by the time the
    // frames returned, without waiting for its destruction.
    std::FILE* log = std::fopen(path.c_str(), "r");
    ASSERT_NE(log, nullptr);
    char line[128];
    int lines = 0;
    while (std::fgets(line, sizeof(line), log) != nullptr) {
        double seconds = 0, x = 0, y = 0, z = 0;
        // A line is a time in seconds and the camera's world position. The time depends on the
        // run, so it is parsed but not compared.
        ASSERT_EQ(std::sscanf(line, "%lf %lf %lf %lf", &seconds, &x, &y, &z), 4) << line;
        EXPECT_EQ(x, 1.5);
        EXPECT_EQ(y, 2.0);
        EXPECT_EQ(z, -3.0);
        ++lines;
    }
    std::fclose(log);
    EXPECT_EQ(lines, 2) << "the old content is gone; the ignored second block wrote nothing";
    std::filesystem::remove(path);
}

TEST_F(CameraMotionFixture, TheCameraLogFollowsNoLink) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    // The file the link leads to. Its content stands for data that must survive when the log path
    // turns out to be a link.
    const std::filesystem::path target = folder / ("kq-camera-target-" + std::to_string(::getpid()));
    const std::filesystem::path link = folder / ("kq-camera-link-" + std::to_string(::getpid()));
    {
        std::FILE* file = std::fopen(target.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("precious\n", file);
        std::fclose(file);
    }
    std::filesystem::create_symlink(target, link);
    ::setenv("KQ_CAMERA_LOG", link.c_str(), 1);
    const NocthraBlock block{Pose{.x = 1}, Proj};
    // The first accepted block is what makes the camera try to open its log, here through the
    // link.
    Frame({&block});
    ::unsetenv("KQ_CAMERA_LOG");
    EXPECT_TRUE(camera->Current().valid) << "the camera works without its log";
    std::FILE* file = std::fopen(target.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char line[64]{};
    // Had the log been opened through the link with truncation, the file would be empty, fgets
    // would return null and the test would stop here.
    ASSERT_NE(std::fgets(line, sizeof(line), file), nullptr);
    std::fclose(file);
    EXPECT_STREQ(line, "precious\n");
    // Removing a link removes the link itself and not its target, which is why the target needs a
    // call of its own.
    std::filesystem::remove(link);
    std::filesystem::remove(target);
}

// ---- The motion pass ----


/// On the command thread: uploads the depth, runs the camera's motion pass into the motion image
/// and copies it to `readback`, then waits for the GPU.
void RecordMotionPass(Vulkan::Scheduler& scheduler, Vulkan::CameraMotion& camera, TestImage& depth_image,
                      TestImage& motion_image, const VideoCore::Buffer& upload, const VideoCore::Buffer& readback,
                      u32 W, u32 H) {
    // The caller must have ended rendering: the copies and layout changes below are not allowed
    // inside a render pass.
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    // Waits for all earlier commands and makes their writes visible to all later ones. That is
    // broader than needed, but one helper then serves the copies and the motion pass alike. The
    // depth lives in an R32 float image, so its aspect is colour as well.
    const auto barrier = [&](vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                                         vk::AccessFlagBits2::eMemoryWrite,
                                        .oldLayout = from,
                                        .newLayout = to,
                                        .image = image,
                                        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    };
    // Used for both copies: R32 float and RG16 float both take 4 bytes per pixel, and a row length
    // left at 0 means tightly packed rows.
    const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {W, H, 1}};
    // Coming from an undefined layout discards what the image held, which is fine because the copy
    // fills the whole extent.
    barrier(depth_image.image.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
    cmd.copyBufferToImage(upload.Handle(), depth_image.image.image, vk::ImageLayout::eTransferDstOptimal, region);
    barrier(depth_image.image.image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
    barrier(motion_image.image.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    camera.RecordMotion(cmd, *depth_image.view, *motion_image.view, W, H);
    // Besides changing the layout this makes the copy wait for the pass; without it the readback
    // could hold texels not written yet.
    barrier(motion_image.image.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
    cmd.copyImageToBuffer(motion_image.image.image, vk::ImageLayout::eTransferSrcOptimal, readback.Handle(),
                          region);
    // Submits the commands and waits for the GPU, so the caller may read the mapped readback
    // buffer as soon as the function returns.
    scheduler.Finish();
}

float HalfToFloat(u16 h) {
    // A half has 1 sign bit, 5 exponent bits and 10 mantissa bits.
    const u32 sign = (h >> 15) & 1, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float value;
    if (exponent == 0) {
        // Zero and the subnormals, which have no hidden leading 1: the mantissa counts units of
        // 2^-24.
        value = std::ldexp(float(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa != 0 ? Nan : std::numeric_limits<float>::infinity();
    } else {
        // Puts the hidden 1 back as bit 10. The exponent's bias of 15 and the 10 mantissa bits
        // make the 25: 0x4200 has exponent 16 and mantissa 512, so it is 1536 * 2^-9 = 3.
        value = std::ldexp(float(mantissa | 1024), int(exponent) - 25);
    }
    return sign != 0 ? -value : value;
}

TEST_F(CameraMotionFixture, TheMotionPassMatchesTheMotionOfTheCameraMove) {
    constexpr u32 W = 40, H = 24;
    const Pose previous_pose{.yaw = 0.0, .x = 0.0, .y = 0.0, .z = 0.0};
    const Pose current_pose{.yaw = 0.004, .x = 0.02, .y = -0.01, .z = 0.05};
    // The x scale differs from the current 1.2, so a pass that projected with the current camera
    // instead of the previous one would miss the expected motion.
    const std::array<float, 4> prev_proj{1.25f, 1.6f, A, B};
    const NocthraBlock before{previous_pose, prev_proj};
    const NocthraBlock after{current_pose, Proj};
    Frame({&before});
    // Set while the new frame is being built up. The expected values below subtract the same
    // jitter again.
    camera->SetJitter({0.25f, -0.125f});
    // Called without a display pass after it: the frame stays open, with this camera as current
    // and the one from `before` as previous.
    camera->OnConstants(after.d.data());
    const std::array<float, 2> jitter{0.25f, -0.125f};

    // Depth rendered on the CPU: view-space distances between 2 and 40, the top row sky.
    std::vector<float> depth(W * H);
    std::vector<double> distance(W * H);
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            // The remainder runs from 0 to 28, which spreads z over 2 to 40. At (1, 1) it is 20,
            // so z is about 29.1. Neighbours in a row lie at least 9.5 apart, so reading the depth
            // of the wrong pixel gives a visibly wrong motion.
            const double z = 2.0 + 38.0 * ((x * 7 + y * 13) % 29) / 28.0;
            // 0 marks the sky for the check further down; it cannot be mistaken for a distance, as
            // those start at 2.
            distance[y * W + x] = y == 0 ? 0.0 : z;
            depth[y * W + x] = y == 0 ? 1.0f : float(double(A) + double(B) / z);
        }
    }

    const Vulkan::Instance& instance = device->instance;
    TestImage depth_image{instance, vk::Format::eR32Sfloat,
                          vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W, H};
    TestImage motion_image{instance, vk::Format::eR16G16Sfloat,
                           vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc, W, H};
    VideoCore::Buffer upload{instance, 0, W * H * 4ull, VideoCore::MemoryType::HostUncached, "depth upload"};
    VideoCore::Buffer readback{instance, 0, W * H * 4ull, VideoCore::MemoryType::HostCached, "motion readback"};
    std::memcpy(upload.MappedData().data(), depth.data(), W * H * 4);
    // Makes the host's writes visible to the device if the memory is not coherent; the Invalidate
    // before the readback is its counterpart for the other direction.
    upload.Flush(0, W * H * 4);

    Vulkan::Scheduler& scheduler = device->scheduler;
    OnGpuThread([&] {
        scheduler.EndRendering();
        RecordMotionPass(scheduler, *camera, depth_image, motion_image, upload, readback, W, H);
    });
    readback.Invalidate(0, W * H * 4);
    // Two halves per pixel, x then y, which adds up to the same W * H * 4 bytes as the buffer.
    std::vector<u16> halves(W * H * 2);
    std::memcpy(halves.data(), readback.MappedData().data(), W * H * 4);

    // The expected motion from the two poses: unproject with this frame's camera, move to world
    // space, into the previous camera, and project.
    const Matrix3x4 inv = current_pose.InvView();
    const Matrix3x4 prev_view = previous_pose.View();
    u32 checked = 0;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            // The pixel centre with this frame's jitter taken off. At x = 20 it is 20.25, which
            // gives ndc_x = 2 * 20.25 / 40 - 1 = 0.0125.
            const double sx = x + 0.5 - jitter[0];
            const double sy = y + 0.5 - jitter[1];
            const double ndc_x = 2.0 * sx / W - 1.0;
            // Rows count downwards while the y of clip space points up here, hence the reversed
            // sign; py below reverses it back.
            const double ndc_y = 1.0 - 2.0 * sy / H;
            const bool sky = distance[y * W + x] == 0.0;
            // Sky is treated as a direction: w = 0 drops the translation of both matrices, and the
            // distance 1 is free to choose because it cancels in the division by p[2].
            const double z = sky ? 1.0 : distance[y * W + x];
            const double w = sky ? 0.0 : 1.0;
            // Undoes the projection: ndc_x = v.x * Proj[0] / z, solved for v.x, and the same for
            // y.
            const std::array<double, 3> v{ndc_x * z / Proj[0], ndc_y * z / Proj[1], z};
            std::array<double, 3> world{};
            for (u32 r = 0; r < 3; ++r) {
                world[r] = inv[4 * r] * v[0] + inv[4 * r + 1] * v[1] + inv[4 * r + 2] * v[2] + inv[4 * r + 3] * w;
            }
            std::array<double, 3> p{};
            for (u32 r = 0; r < 3; ++r) {
                p[r] = prev_view[4 * r] * world[0] + prev_view[4 * r + 1] * world[1] +
                       prev_view[4 * r + 2] * world[2] + prev_view[4 * r + 3] * w;
            }
            // Projects with the previous scales and maps -1..1 back to pixels, the reverse of the
            // ndc_x step.
            const double px = (0.5 + 0.5 * p[0] * prev_proj[0] / p[2]) * W;
            const double py = (0.5 - 0.5 * p[1] * prev_proj[1] / p[2]) * H;
            // Motion is the previous position minus the current one, in pixels, so it leads from a
            // pixel to where its surface was a frame ago. Both ends are without jitter.
            const double mx = px - sx;
            const double my = py - sy;
            const float gx = HalfToFloat(halves[2 * (y * W + x)]);
            const float gy = HalfToFloat(halves[2 * (y * W + x) + 1]);
            // rg16f keeps 11 significant bits.
            EXPECT_NEAR(gx, mx, std::max(1e-3, std::fabs(mx) / 1024)) << x << "," << y;
            EXPECT_NEAR(gy, my, std::max(1e-3, std::fabs(my) / 1024)) << x << "," << y;
            ++checked;
        }
    }
    EXPECT_EQ(checked, W * H);
    // The camera moved: the motion is not zero everywhere, and sky moves by the rotation only, the
    // same as a point at the far end would.
    EXPECT_GT(std::fabs(HalfToFloat(halves[2 * (5 * W + 5)])), 0.01f);
}


TEST_F(CameraMotionFixture, TheObjectMotionTexelWinsOnlyWhenItCoversTheVisibleSurfaceWithFiniteMotion) {
    Vulkan::ObjectMotion& object = rasterizer->GetObjectMotion();
    ASSERT_TRUE(object.enabled);
    // The same camera twice: the camera motion is zero everywhere.
    const NocthraBlock block{Pose{}, Proj};
    // With equal cameras in both frames the pass would write zero on its own, so a motion of (3,
    // -2) can have come from nowhere but the object texel.
    Frame({&block});
    camera->OnConstants(block.d.data());
    constexpr float Depth = 0.95f;
    // A - depth equals -B / z, so one percent of it is the change in depth caused by moving the
    // surface about one percent of its distance. Here that is 0.0501 * 0.01, at a distance of
    // about 2.
    const float threshold = (A - Depth) * 0.01f; // about 5e-4
    constexpr float Inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::array<float, 4> texel; // motion x, y, coverage, depth
        bool wins;
    };
    // The depth rows use 0.4 and 2 times the threshold, far enough from the limit that rounding in
    // the image or the shader does not decide them. The losing rows carry a motion that could not
    // pass for zero, so taking the texel by mistake would show.
    const Case cases[] = {
        {"full coverage at the surface", {3.0f, -2.0f, 1.0f, Depth}, true},
        {"coverage just above 0.99", {3.0f, -2.0f, 0.995f, Depth}, true},
        {"coverage 0.99", {3.0f, -2.0f, 0.99f, Depth}, false},
        {"no coverage", {3.0f, -2.0f, 0.0f, Depth}, false},
        {"depth within the threshold", {3.0f, -2.0f, 1.0f, Depth + 0.4f * threshold}, true},
        {"depth beyond the threshold", {3.0f, -2.0f, 1.0f, Depth + 2.0f * threshold}, false},
        {"NaN motion", {Nan, -2.0f, 1.0f, Depth}, false},
        {"infinite motion", {3.0f, -Inf, 1.0f, Depth}, false},
    };
    // One pixel per case. The loops index `cases` by x, so a new case needs a larger W.
    constexpr u32 W = 8, H = 1;

    const Vulkan::Instance& instance = device->instance;
    TestImage depth_image{instance, vk::Format::eR32Sfloat,
                          vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W, H};
    TestImage motion_image{instance, vk::Format::eR16G16Sfloat,
                           vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc, W, H};
    VideoCore::Buffer upload{instance, 0, W * H * 4ull, VideoCore::MemoryType::HostUncached, "depth upload"};
    VideoCore::Buffer readback{instance, 0, W * H * 4ull, VideoCore::MemoryType::HostCached, "motion readback"};
    const std::vector<float> depth(W * H, Depth);
    std::memcpy(upload.MappedData().data(), depth.data(), W * H * 4);
    upload.Flush(0, W * H * 4);

    Vulkan::Scheduler& scheduler = device->scheduler;
    OnGpuThread([&] {
        // The object-motion image as a frame's first motion pass leaves it, one case per pixel.
        Vulkan::RenderState state{};
        // The render area and layer count are filled in by hand, as no guest draw provides them
        // here.
        state.width = W;
        state.height = H;
        state.num_layers = 1;
        // Adds the object-motion image to the state, so it has to come before BeginRendering,
        // which starts the pass from that state.
        object.Attach(state, W, H);
        // Written this frame at W x H: the camera motion hands out the image only at that size.
        EXPECT_TRUE(camera->ObjectMotionView());
        EXPECT_TRUE(camera->ObjectMotionImage(W, H));
        EXPECT_FALSE(camera->ObjectMotionImage(W + 1, H));
        EXPECT_FALSE(camera->ObjectMotionImage(W, H + 1));
        scheduler.BeginRendering(state);
        const vk::CommandBuffer pass = scheduler.CommandBuffer();
        // Clearing a 1x1 rectangle per pixel writes the chosen four values without needing a
        // shader or a pipeline. clearAttachments is valid just inside a render pass, hence the
        // pair of BeginRendering and EndRendering around the loop.
        for (u32 x = 0; x < W; ++x) {
            vk::ClearValue value{};
            value.color.float32 = cases[x].texel;
            const vk::ClearAttachment clear{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                            .colorAttachment = Shader::MotionVectors::Output,
                                            .clearValue = value};
            const vk::ClearRect rect{.rect = {{static_cast<s32>(x), 0}, {1, H}}, .baseArrayLayer = 0, .layerCount = 1};
            pass.clearAttachments(clear, rect);
        }
        // The motion pass starts with barriers and a copy, so the render pass has to be closed
        // first.
        scheduler.EndRendering();

        RecordMotionPass(scheduler, *camera, depth_image, motion_image, upload, readback, W, H);
    });
    readback.Invalidate(0, W * H * 4);
    std::vector<u16> halves(W * H * 2);
    std::memcpy(halves.data(), readback.MappedData().data(), W * H * 4);
    for (u32 x = 0; x < W; ++x) {
        const float mx = HalfToFloat(halves[2 * x]);
        const float my = HalfToFloat(halves[2 * x + 1]);
        if (cases[x].wins) {
            // Exact comparison works because 3 and -2 are exactly representable as halves and the
            // texel is passed on unchanged.
            EXPECT_EQ(mx, 3.0f) << cases[x].what;
            EXPECT_EQ(my, -2.0f) << cases[x].what;
        } else {
            // A losing texel leaves the camera motion, which is zero up to rounding.
            EXPECT_NEAR(mx, 0.0f, 1e-3f) << cases[x].what;
            EXPECT_NEAR(my, 0.0f, 1e-3f) << cases[x].what;
        }
    }
}

// ---- The debug overlay ----

TEST(CameraOverlayRules, TheModeComesFromTheLowestOfBits20To23) {
    // The mode is the bit number minus 19. With bits 21 and 22 both set the lower one wins and
    // gives 2; bits 19 and 24 lie just outside the range and give 0.
    const std::pair<u64, u32> cases[] = {
        {0, 0}, {u64{1} << 20, 1}, {u64{1} << 21, 2}, {u64{1} << 22, 3}, {u64{1} << 23, 4},
        {u64{3} << 21, 2}, {u64{0xF} << 20, 1}, {u64{1} << 24, 0}, {u64{1} << 19, 0}};
    for (const auto& [mask, mode] : cases) {
        EXPECT_EQ(CameraMotion::OverlayMode(mask), mode) << std::hex << mask;
    }
}

TEST(CameraOverlayRules, OnlyAD32DepthAndAStorableRgba8FrameOfItsSizeAndAtMost3840x2160AreDrawn) {
    using Skip = CameraMotion::OverlaySkip;
    constexpr vk::Format D32 = vk::Format::eD32Sfloat;
    constexpr vk::Format Rgba = vk::Format::eR8G8B8A8Unorm;
    struct Case {
        vk::Format depth, color;
        bool sampled, storage;
        u32 depth_width, width, height;
        Skip skip;
    };
    // The first row is the accepted base, and each row expected to end in Format changes one field
    // of it, so a failure points at the rule. `height` serves both images; the size mismatch comes
    // from depth_width alone. 3840 x 2160 is 8,294,400 pixels, and the last row is a single pixel
    // over that. In the Size rows the widths agree, so the formats and the match of the images
    // cannot be what rejects them.
    const Case cases[] = {
        {D32, Rgba, true, true, 1920, 1920, 1080, Skip::None},
        {vk::Format::eD32SfloatS8Uint, Rgba, true, true, 1920, 1920, 1080, Skip::None},
        {vk::Format::eD24UnormS8Uint, Rgba, true, true, 1920, 1920, 1080, Skip::Format},
        {D32, vk::Format::eB8G8R8A8Unorm, true, true, 1920, 1920, 1080, Skip::Format},
        {D32, vk::Format::eB8G8R8A8Srgb, true, true, 1920, 1920, 1080, Skip::Format},
        {D32, vk::Format::eR8G8B8A8Srgb, true, true, 1920, 1920, 1080, Skip::Format},
        {D32, Rgba, true, false, 1920, 1920, 1080, Skip::Format},
        {D32, Rgba, false, true, 1920, 1920, 1080, Skip::Format},
        {D32, Rgba, true, true, 960, 1920, 1080, Skip::Format},
        {D32, Rgba, true, true, 3840, 3840, 2160, Skip::None},
        // 8,294,401 pixels and more would be written past the history buffers.
        {D32, Rgba, true, true, 3841, 3841, 2160, Skip::Size},
        {D32, Rgba, true, true, 7680, 7680, 4320, Skip::Size},
        {D32, Rgba, true, true, 8294401, 8294401, 1, Skip::Size},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CameraMotion::OverlayCheck({.depth = c.depth,
                                              .depth_sampled = c.sampled,
                                              .depth_width = c.depth_width,
                                              .depth_height = c.height,
                                              .color = c.color,
                                              .color_storage = c.storage,
                                              .width = c.width,
                                              .height = c.height}),
                  c.skip)
            << vk::to_string(c.depth) << " " << vk::to_string(c.color) << " " << c.width << "x" << c.height;
    }
}

/// The rasterizer built with `KQ_DEBUG_MOTION`=1.
class CameraOverlayFixture : public CameraMotionFixture {
protected:
    void SetUp() override {
        ::setenv("KQ_DEBUG_MOTION", "1", 1);
        // The announcement of the overlay is printed while the base class builds the rasterizer,
        // so the capture has to enclose that call. The variable is set before it for the same
        // reason.
        testing::internal::CaptureStdout();
        CameraMotionFixture::SetUp();
        construction_output = testing::internal::GetCapturedStdout();
        ::unsetenv("KQ_DEBUG_MOTION");
    }
    std::string construction_output;
};

/// The overlay's RGBA8 texels, one word per pixel as packUnorm4x8 packs them.
struct Rgba {
    float r, g, b, a;
};
// Red is the low byte. 0xFF000080 gives r = 128 / 255, about 0.502, g = b = 0 and a = 1.
Rgba Unpack(u32 word) {
    return {(word & 0xFF) / 255.0f, (word >> 8 & 0xFF) / 255.0f, (word >> 16 & 0xFF) / 255.0f, (word >> 24) / 255.0f};
}

TEST_F(CameraOverlayFixture, TheViewModesPaintTheTintTheDepthsAndTheReprojection) {
    ASSERT_TRUE(camera->debug_overlay);
    EXPECT_NE(construction_output.find("GPU: camera motion debug overlay on\n"), std::string::npos)
        << construction_output;
    constexpr u32 W = 16, H = 8;
    // The same camera in both frames: no motion. The jitter moves from (3, 0) to (0, 0), so the
    // previous picture is fetched three pixels to the right.
    const Pose pose{};
    const NocthraBlock block{pose, Proj};
    Frame({&block});
    // Two calls in a row, so that the first value becomes the previous jitter and the second the
    // current one.
    camera->SetJitter({3.0f, 0.0f});
    camera->SetJitter({0.0f, 0.0f});
    camera->OnConstants(block.d.data());
    ASSERT_TRUE(camera->Current().valid && camera->Previous().valid);

    // Depth: the top row sky, the others 0.9 + 0.005 x.
    std::vector<float> depth(W * H);
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            // The largest value is 0.9 + 0.005 * 15 = 0.975, so no pixel below the top row reaches
            // the 1 that means sky.
            depth[y * W + x] = y == 0 ? 1.0f : 0.9f + 0.005f * x;
        }
    }
    const auto picture = [](u32 frame, u32 x, u32 y) {
        // Red changes with the frame and x, green with y and the frame, blue with x, so a wrong
        // frame or a shifted pixel is noticed. Red is masked because it can pass 255. The others
        // are not: blue falls to 65 at x = 15 and would go below zero from x = 23, so W must not
        // exceed 23.
        return ((40u * frame + 10u * x) & 0xFF) | (20u * y + 7u * frame) << 8 | (200u - 9u * x) << 16 | (128u + y) << 24;
    };

    const Vulkan::Instance& instance = device->instance;
    TestImage depth_image{instance, vk::Format::eR32Sfloat,
                          vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W, H};
    TestImage color_image{instance, vk::Format::eR8G8B8A8Unorm,
                          vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc |
                              vk::ImageUsageFlagBits::eTransferDst,
                          W, H};
    // Holds the depth in its first half and the picture of the current run in its second.
    VideoCore::Buffer upload{instance, 0, 2 * W * H * 4ull, VideoCore::MemoryType::HostUncached, "overlay upload"};
    VideoCore::Buffer readback{instance, 0, W * H * 4ull, VideoCore::MemoryType::HostCached, "overlay readback"};
    std::memcpy(upload.MappedData().data(), depth.data(), W * H * 4);

    Vulkan::Scheduler& scheduler = device->scheduler;
    const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {W, H, 1}};
    const auto barrier = [](vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                                         vk::AccessFlagBits2::eMemoryWrite,
                                        .oldLayout = from,
                                        .newLayout = to,
                                        .image = image,
                                        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    };
    // Done once: the depth stays the same for the whole test, and both images remain in the
    // general layout from here on.
    OnGpuThread([&] {
        scheduler.EndRendering();
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        barrier(cmd, depth_image.image.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        cmd.copyBufferToImage(upload.Handle(), depth_image.image.image, vk::ImageLayout::eTransferDstOptimal, region);
        barrier(cmd, depth_image.image.image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
        barrier(cmd, color_image.image.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        scheduler.Finish();
    });
    // One overlay call over the picture of `frame` in `mode`; the image afterwards.
    const auto run = [&](u32 frame, u32 mode) {
        std::vector<u32> words(W * H);
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                words[y * W + x] = picture(frame, x, y);
            }
        }
        std::memcpy(upload.MappedData().data() + W * H * 4, words.data(), W * H * 4);
        upload.Flush(0, 2 * W * H * 4);
        OnGpuThread([&] {
            const vk::CommandBuffer cmd = scheduler.CommandBuffer();
            vk::BufferImageCopy from = region;
            // Skips the depth in the first half of the upload buffer.
            from.bufferOffset = W * H * 4;
            cmd.copyBufferToImage(upload.Handle(), color_image.image.image, vk::ImageLayout::eGeneral, from);
            // The layout stays the same; the barrier is there to finish the copy before the
            // overlay reads the picture. The one after the overlay does the same for the readback.
            barrier(cmd, color_image.image.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
            camera->RecordOverlay(cmd, *depth_image.view, vk::Format::eD32Sfloat, *color_image.view, W, H, mode);
            barrier(cmd, color_image.image.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
            cmd.copyImageToBuffer(color_image.image.image, vk::ImageLayout::eGeneral, readback.Handle(), region);
            // Waiting here also lets the next run overwrite the upload buffer, which the GPU no
            // longer reads.
            scheduler.Finish();
        });
        readback.Invalidate(0, W * H * 4);
        std::memcpy(words.data(), readback.MappedData().data(), W * H * 4);
        return words;
    };
    // One step of an 8-bit channel and a little more, as the shader and the test may round to
    // neighbouring values.
    constexpr float Tolerance = 1.01f / 255.0f;
    // A failed ASSERT returns from this lambda, not from the test, so the later modes are still
    // checked.
    const auto expect = [&](const std::vector<u32>& got, auto&& want, const char* what) {
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const Rgba g = Unpack(got[y * W + x]);
                const Rgba w = want(x, y);
                ASSERT_NEAR(g.r, w.r, Tolerance) << what << " " << x << "," << y;
                ASSERT_NEAR(g.g, w.g, Tolerance) << what << " " << x << "," << y;
                ASSERT_NEAR(g.b, w.b, Tolerance) << what << " " << x << "," << y;
                ASSERT_NEAR(g.a, w.a, Tolerance) << what << " " << x << "," << y;
            }
        }
    };
    const auto mix = [](float a, float b) { return a + (b - a) * 0.75f; };
    const auto clamp01 = [](float v) { return std::min(1.0f, std::max(0.0f, v)); };

    // Mode 0: the picture mixed 75 % towards grey (no motion), or towards dark blue for sky.
    expect(run(0, 0), [&](u32 x, u32 y) {
        const Rgba c = Unpack(picture(0, x, y));
        return y == 0 ? Rgba{mix(c.r, 0.0f), mix(c.g, 0.0f), mix(c.b, 0.3f), c.a}
                      : Rgba{mix(c.r, 0.5f), mix(c.g, 0.5f), mix(c.b, 0.5f), c.a};
    }, "mode 0");
    // Mode 3: frame 0's picture from three pixels to the right; black past the right edge.
    expect(run(1, 3), [&](u32 x, u32 y) {
        const Rgba c = Unpack(picture(1, x, y));
        // With W = 16 this covers x = 13 to 15, whose source would be at 16 to 18. The alpha comes
        // from the current picture in either case.
        if (x + 3 >= W) {
            return Rgba{0.0f, 0.0f, 0.0f, c.a};
        }
        const Rgba p = Unpack(picture(0, x + 3, y));
        return Rgba{p.r, p.g, p.b, c.a};
    }, "mode 3");
    // Mode 4: four times the difference to frame 1's picture (as it was before mode 3 painted it);
    // past the edge four times the colour itself.
    expect(run(2, 4), [&](u32 x, u32 y) {
        const Rgba c = Unpack(picture(2, x, y));
        const Rgba p = x + 3 < W ? Unpack(picture(1, x + 3, y)) : Rgba{0.0f, 0.0f, 0.0f, 1.0f};
        // At (0, 0) red is 80 now and was 70 at x = 3 of frame 1, so the result is 4 * 10 = 40 of
        // 255. Blue goes from 173 to 200 and gives 108.
        return Rgba{clamp01(4 * std::fabs(p.r - c.r)), clamp01(4 * std::fabs(p.g - c.g)),
                    clamp01(4 * std::fabs(p.b - c.b)), c.a};
    }, "mode 4");
    // Modes 1 and 2: the raw depth and the view-space distance over 50.
    expect(run(3, 1), [&](u32 x, u32 y) {
        const float d = depth[y * W + x];
        // Red repeats four times over the depth range and shows small steps, green the plain
        // value: a depth of 0.92 gives 0.68 and 0.92.
        return Rgba{4 * d - std::floor(4 * d), d, 0.0f, 1.0f};
    }, "mode 1");
    expect(run(4, 2), [&](u32 x, u32 y) {
        const float d = depth[y * W + x];
        // Solves depth = A + B / z for z. A depth of 0.9 is a distance of about 1, which gives
        // 0.02. Sky has no finite distance and is shown as 1.
        const float v = (y == 0 ? 1.0f : B / (d - A)) / 50.0f;
        return Rgba{4 * v - std::floor(4 * v), v, 0.0f, 1.0f};
    }, "mode 2");

    // The camera is printed on the 200th call, not before.
    testing::internal::CaptureStdout();
    OnGpuThread([&] {
        // Starts from the camera's own count, which already holds the runs above, so adding or
        // removing a run does not move the 200th call.
        for (u64 calls = camera->OverlayCalls(); calls < 199; ++calls) {
            camera->RecordOverlay(scheduler.CommandBuffer(), *depth_image.view, vk::Format::eD32Sfloat,
                                  *color_image.view, W, H, 0);
        }
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    OnGpuThread([&] {
        // The call that brings the count to 200. Its text is captured apart from the silent calls
        // before it.
        camera->RecordOverlay(scheduler.CommandBuffer(), *depth_image.view, vk::Format::eD32Sfloat, *color_image.view,
                              W, H, 0);
        scheduler.Finish();
    });
    const std::string dump = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match at the start alone, so this asks whether the text begins
    // with the line.
    EXPECT_EQ(dump.rfind("Camera motion: proj 1.2 1.6 ", 0), 0u) << dump;
    EXPECT_NE(dump.find("\n  depth D32Sfloat 16x8, frame 16x8\n"), std::string::npos) << dump;
}

TEST_F(CameraOverlayFixture, UnsuitableImagesAreSkippedWithOneLinePerRun) {
    // Two RGBA8 Uint surfaces from the texture cache: neither a D32 depth nor an Unorm frame.
    const VAddr surfaces = MapGuest(0, 2 * MiB, 0x77);
    VideoCore::ImageId ids[2];
    OnGpuThread([&] {
        for (u32 i = 0; i < 2; ++i) {
            // The surfaces lie 1 MiB apart, so the texture cache gives two separate images and the
            // depth and the frame get different ids.
            VideoCore::TextureCache::ImageDesc desc{.info = LinearSurface(surfaces + i * MiB)};
            desc.view_info.format = desc.info.pixel_format;
            ids[i] = rasterizer->GetTextureCache().FindImage(desc);
        }
    });
    ASSERT_TRUE(ids[0] && ids[1]);
    const Pose pose{};
    const NocthraBlock block{pose, Proj};
    testing::internal::CaptureStdout();
    // Three frames in the order the camera expects: the block, then the depth of the scene, then
    // the display pass, which ends the frame and is where the overlay would be drawn.
    for (u32 frame = 0; frame < 3; ++frame) {
        OnGpuThread([&] {
            camera->OnConstants(block.d.data());
            camera->OnGBufferPass(ids[0]);
            camera->OnDisplayPass(ids[1]);
        });
    }
    const std::string output = testing::internal::GetCapturedStdout();
    // Both lines come once although three frames ran: the size did not change, and the reason for
    // skipping is not repeated.
    EXPECT_EQ(output, "Camera motion: scene render size 1280x720\n"
                      "Camera motion: overlay skipped (depth R8G8B8A8Uint, frame R8G8B8A8Uint 64x64)\n");
    // A skipped frame must not count as a call, as the count decides when the camera is printed.
    EXPECT_EQ(camera->OverlayCalls(), 0u);
}

} // namespace CameraMotionTest
