// Torquen's motion-blur scaling: the camera and object motion matrices its TAA resolve reads are
// rescaled in guest memory by a factor k before the dispatch is bound (k = 1 keeps the game's
// motion, 2 doubles it, 0 removes it), with a debugging list of floats to zero.
//
// Threads: the matrix helpers are pure. The process-wide estimate behind `TqBlurScale` and the
// object memo are used by the one thread that records dispatches at that moment, unlocked.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Vulkan {

/// A 4x4 matrix as 4 rows of 4 doubles.
using Mat4 = std::array<std::array<double, 4>, 4>;

/// 16 consecutive floats, row by row (element (i, j) is float 4i + j).
Mat4 Load4(const float* floats);
/// Back into 16 floats, rounded to nearest, in the same order.
void Store4(float* floats, const Mat4& m);
Mat4 Mul4(const Mat4& a, const Mat4& b);
/// Gauss-Jordan with partial pivoting; false, with `out` unchanged, when a pivot is below 1e-12.
bool Inverse4(const Mat4& m, Mat4& out);

/// The blur settings, each read once from the environment.
struct TqBlurSettings {
    double fixed_k = -1.0;       // KQ_TQ_BLUR_SCALE (atof); below 0: unset
    bool automatic = false;      // KQ_TQ_BLUR_AUTO present
    bool camera = false;         // KQ_TQ_BLUR_CAMERA present
    bool debug = false;          // KQ_TQ_BLUR_DEBUG present
    std::vector<int> zero_extra; // KQ_TQ_TAA_ZERO: float indices of b0 in 0..103

    /// The settings from these values (null: the variable is not set).
    static TqBlurSettings Parse(const char* scale, const char* automatic, const char* camera, const char* debug,
                                const char* zero);
    /// The process's settings, read on first use.
    static const TqBlurSettings& Get();
    /// Whether anything may edit the resolve's buffers: a scale, automatic mode or a zero list.
    bool EditsResolve() const {
        return fixed_k >= 0.0 || automatic || !zero_extra.empty();
    }
};

/// "3,17 40": decimal integers separated by any single character; those outside 0..103 dropped.
std::vector<int> ParseTqZeroList(const char* text);

/// The frame-time estimate behind the scale, fed the clock's time at each call.
class TqBlurEstimator {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    /// The scale k: 1.0 without a fixed scale or automatic mode (the clock unused); the fixed
    /// scale; or `motion_blur` times (1/30 s over the frame time), the ratio clamped to 1..8.
    /// Calls closer than 2 ms do not enter the estimate, gaps of 0.25 s or more restart it.
    double Scale(const TqBlurSettings& settings, float motion_blur, TimePoint now);

    double FrameSeconds() const {
        return frame_s;
    }

private:
    std::optional<TimePoint> last;
    double frame_s = 1.0 / 30.0;
};

/// The process's scale k: the settings of the environment, the steady clock and the player's
/// `motion_blur` setting.
double TqBlurScale();

/// Rescales b0's camera motion: floats 0..15 (M), 16..31 (B) and 48..63 of the 104 floats at
/// `f0`. Nothing unless `camera` is on and |k - 1| >= 0.05, or when a matrix is singular.
void TqScaleCameraMotion(float* f0, double k, bool camera);
inline void TqScaleCameraMotion(float* f0, double k) {
    TqScaleCameraMotion(f0, k, TqBlurSettings::Get().camera);
}

/// What the object scaling last wrote into each record of each object buffer, so that a record
/// the game has not rewritten is not scaled twice.
using TqObjectMemo = std::unordered_map<VAddr, std::vector<float>>;

/// Rescales the near-identity affine records (48 floats each) of the `count` bytes at `records`,
/// the object buffer at guest `address`; records equal to what the last call wrote are skipped.
/// True when any record was written.
bool TqScaleObjectMotion(TqObjectMemo& memo, VAddr address, float* records, u32 count, double k);
/// The same with the process's memo.
bool TqScaleObjectMotion(VAddr address, float* records, u32 count, double k);

} // namespace Vulkan
