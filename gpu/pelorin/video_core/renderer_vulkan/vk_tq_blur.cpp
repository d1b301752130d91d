/*
 * Rescales the motion matrices a blur pass reads, by editing guest memory before the pass is
 * dispatched. Each rasterizer method copies a buffer out, changes the copy with the plain matrix
 * helpers, writes it back only if something changed and then invalidates the range. Both take the
 * factor k from TqBlurScale, which joins settings cached from the environment with a frame-time
 * estimate kept between calls. Object records also pass through a memo of earlier results, because
 * scaling a result again would move it further from the game's motion.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "shader_recompiler/info.h"
#include "shim/core/memory.h"
#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"
#include "video_core/renderer_vulkan/vk_tq_blur.h"

namespace Vulkan {

namespace {

constexpr Mat4 Identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

/// Floats of b0 the scaling reads and writes (and the zero list may name).
constexpr u32 CameraFloats = 104;
constexpr u64 CameraBytes = CameraFloats * 4;
/// Floats of one object record.
constexpr u32 RecordFloats = 48;
constexpr u32 RecordBytes = RecordFloats * 4;

/// S = I + k (M - I): the motion scaled, the identity kept.
Mat4 ScaledMotion(const Mat4& m, double k) {
    // Each element is blended on its own: k = 0 gives the identity and k = 1 gives M. With k = 2
    // an offset of 0.5 becomes 1.0 and a diagonal of 1.02 becomes 1.04.
    Mat4 s;
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            s[i][j] = Identity[i][j] + k * (m[i][j] - Identity[i][j]);
        }
    }
    return s;
}

/// A rotation-free motion: the upper 3x3 within 0.1 of the identity, no projective column, w 1.
bool NearIdentityAffine(const Mat4& m) {
    // The first three floats of row 3, the translation, are not tested, so an object may move any
    // distance and still pass.
    double largest = 0.0;
    for (u32 i = 0; i < 3; ++i) {
        for (u32 j = 0; j < 3; ++j) {
            largest = std::max(largest, std::fabs(m[i][j] - Identity[i][j]));
        }
    }
    return largest <= 0.1 && std::fabs(m[0][3]) + std::fabs(m[1][3]) + std::fabs(m[2][3]) <= 1e-4 &&
           std::fabs(m[3][3] - 1.0) <= 1e-4;
}

/// The mapped part of a V# range, at most `limit` bytes; 0 when it starts unmapped.
u64 MappedBytes(const Core::MemoryManager& memory, VAddr address, u64 size) {
    return address == 0 ? 0 : memory.ClampRangeSize(address, size);
}

} // namespace

Mat4 Load4(const float* floats) {
    Mat4 m;
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            m[i][j] = floats[4 * i + j];
        }
    }
    return m;
}

void Store4(float* floats, const Mat4& m) {
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            floats[4 * i + j] = static_cast<float>(m[i][j]);
        }
    }
}

Mat4 Mul4(const Mat4& a, const Mat4& b) {
    Mat4 c{};
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (u32 m = 0; m < 4; ++m) {
                sum += a[i][m] * b[m][j];
            }
            c[i][j] = sum;
        }
    }
    return c;
}

bool Inverse4(const Mat4& m, Mat4& out) {
    // The row steps that turn the left half from M into the identity turn the right half from the
    // identity into the inverse. M is copied first and `out` is written last, so both may be the
    // same matrix.
    std::array<std::array<double, 8>, 4> a;
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            a[i][j] = m[i][j];
            a[i][j + 4] = Identity[i][j];
        }
    }
    for (u32 c = 0; c < 4; ++c) {
        // Taking the largest entry of the column limits rounding error, and a zero on the diagonal
        // alone does not make the matrix count as singular.
        u32 pivot = c;
        for (u32 r = c + 1; r < 4; ++r) {
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) {
                pivot = r;
            }
        }
        // The negated comparison also rejects a NaN pivot, which a plain `< 1e-12` would let
        // through.
        if (!(std::fabs(a[pivot][c]) >= 1e-12)) {
            return false;
        }
        std::swap(a[c], a[pivot]);
        // Held by value, since the loop also divides a[c][c] and would divide the rest of the row
        // by 1 afterwards.
        const double divisor = a[c][c];
        for (double& value : a[c]) {
            value /= divisor;
        }
        for (u32 r = 0; r < 4; ++r) {
            if (r == c) {
                continue;
            }
            const double factor = a[r][c];
            for (u32 j = 0; j < 8; ++j) {
                a[r][j] -= factor * a[c][j];
            }
        }
    }
    for (u32 i = 0; i < 4; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            out[i][j] = a[i][j + 4];
        }
    }
    return true;
}

std::vector<int> ParseTqZeroList(const char* text) {
    std::vector<int> list;
    if (text == nullptr) {
        return list;
    }
    const char* at = text;
    while (*at != '\0') {
        char* end = nullptr;
        // strtol reports overflow through errno but does not clear it, so a stale error would drop
        // a good number.
        errno = 0;
        const long value = std::strtol(at, &end, 10);
        // Without digits the whole parse ends: "3,,17" yields just 3, while "3, 17" yields both
        // because strtol skips leading blanks.
        if (end == at) {
            break;
        }
        // TqBlurCamera indexes its array with these values unchecked, so this range test is what
        // keeps it in bounds.
        if (errno == 0 && value >= 0 && value < static_cast<long>(CameraFloats)) {
            list.push_back(static_cast<int>(value));
        }
        at = end;
        if (*at != '\0') {
            ++at;
        }
    }
    return list;
}

TqBlurSettings TqBlurSettings::Parse(const char* scale, const char* automatic, const char* camera, const char* debug,
                                     const char* zero) {
    TqBlurSettings settings;
    // Text without a leading number gives 0.0, which counts as a set scale.
    settings.fixed_k = scale != nullptr ? std::atof(scale) : -1.0;
    // Presence alone decides here, so even the value "0" turns a switch on.
    settings.automatic = automatic != nullptr;
    settings.camera = camera != nullptr;
    settings.debug = debug != nullptr;
    settings.zero_extra = ParseTqZeroList(zero);
    return settings;
}

const TqBlurSettings& TqBlurSettings::Get() {
    static const TqBlurSettings settings =
        Parse(std::getenv("KQ_TQ_BLUR_SCALE"), std::getenv("KQ_TQ_BLUR_AUTO"), std::getenv("KQ_TQ_BLUR_CAMERA"),
              std::getenv("KQ_TQ_BLUR_DEBUG"), std::getenv("KQ_TQ_TAA_ZERO"));
    return settings;
}

double TqBlurEstimator::Scale(const TqBlurSettings& settings, float motion_blur, TimePoint now) {
    if (settings.fixed_k < 0.0 && !settings.automatic) {
        return 1.0;
    }
    if (!last) {
        last = now;
    }
    const double dt = std::chrono::duration<double>(now - *last).count();
    // `last` stays put for close calls, so calls at 0, 1 and 16 ms yield one interval of 16 ms and
    // not several tiny ones.
    if (dt > 0.002) {
        last = now;
        if (dt < 0.25) {
            // A moving average: from 33.3 ms, one interval of 16.7 ms leads to about 31.7 ms. A
            // long gap moves `last` but leaves the average as it was.
            frame_s += (dt - frame_s) * 0.1;
        }
    }
    if (settings.fixed_k >= 0.0) {
        return settings.fixed_k;
    }
    // At a steady 60 frames per second the ratio nears 2, so a `motion_blur` of 0.5 gives k = 1.
    // Below 30 the ratio stays 1, and from 240 up it stays 8.
    const double r = std::clamp((1.0 / 30.0) / frame_s, 1.0, 8.0);
    return motion_blur * r;
}

double TqBlurScale() {
    static TqBlurEstimator estimator;
    const TqBlurSettings& settings = TqBlurSettings::Get();
    if (settings.fixed_k < 0.0 && !settings.automatic) {
        return 1.0;
    }
    return estimator.Scale(settings, KqSettings::Get().motion_blur.load(std::memory_order_relaxed),
                           std::chrono::steady_clock::now());
}

void TqScaleCameraMotion(float* f0, double k, bool camera) {
    if (!camera || std::fabs(k - 1.0) < 0.05) {
        return;
    }
    const Mat4 m = Load4(f0);
    Mat4 m_inverse;
    if (!Inverse4(m, m_inverse)) {
        return;
    }
    // B is taken as M X, so X is what remains of it without the motion. It has to be computed
    // before the floats are overwritten.
    const Mat4 x = Mul4(m_inverse, Load4(f0 + 16));
    const Mat4 s = ScaledMotion(m, k);
    Mat4 s_inverse;
    // S can be singular although M is not: a lone diagonal of 0.5 with k = 2 becomes 1 + 2 (0.5 -
    // 1) = 0. Nothing is stored yet, so the input stays intact.
    if (!Inverse4(s, s_inverse)) {
        return;
    }
    Store4(f0, s);
    Store4(f0 + 16, Mul4(s, x));
    // The old third matrix is never read, just replaced by the inverse motion applied to X. Floats
    // 32..47 keep their values.
    Store4(f0 + 48, Mul4(s_inverse, x));
}

bool TqScaleObjectMotion(TqObjectMemo& memo, VAddr address, float* records, u32 count, double k) {
    std::vector<float>& written = memo[address];
    // `count` is in bytes, and a partial record at the end is left out: 500 bytes hold 2 records.
    const u32 n = count / RecordBytes;
    if (written.size() < u64{n} * RecordFloats) {
        // NaN marks a record as not yet written, since no record of ordinary numbers has these
        // bytes.
        written.assign(u64{n} * RecordFloats, std::numeric_limits<float>::quiet_NaN());
    }
    bool changed = false;
    for (u32 o = 0; o < n; ++o) {
        float* record = records + u64{o} * RecordFloats;
        float* copy = written.data() + u64{o} * RecordFloats;
        if (std::memcmp(record, copy, RecordBytes) == 0) {
            continue;
        }
        const Mat4 m = Load4(record);
        Mat4 m_inverse;
        if (!NearIdentityAffine(m) || !Inverse4(m, m_inverse)) {
            continue;
        }
        const Mat4 x = Mul4(m_inverse, Load4(record + 16));
        const Mat4 s = ScaledMotion(m, k);
        Mat4 s_inverse;
        if (!Inverse4(s, s_inverse)) {
            continue;
        }
        Store4(record, s);
        Store4(record + 16, Mul4(s, x));
        Store4(record + 32, Mul4(s_inverse, x));
        // The copy is taken after the rounding to float, because those exact bytes come back if
        // the game leaves the record alone.
        std::memcpy(copy, record, RecordBytes);
        changed = true;
    }
    return changed;
}

bool TqScaleObjectMotion(VAddr address, float* records, u32 count, double k) {
    static TqObjectMemo written_by_buffer;
    return TqScaleObjectMotion(written_by_buffer, address, records, count, k);
}

void Rasterizer::TqBlurCamera(const Shader::Info& info) {
    const TqBlurSettings& settings = TqBlurSettings::Get();
    // Without a scale or a zero list nothing can change: guest memory is not read.
    if (info.buffers.size() < 1 || !settings.EditsResolve()) {
        return;
    }
    const AmdGpu::Buffer b0 = info.buffers[0].GetSharp(info);
    const VAddr address = b0.base_address;
    if (address == 0 || BufferSharpSize(b0) < CameraBytes || MappedBytes(*memory, address, CameraBytes) != CameraBytes) {
        return;
    }
    std::array<float, CameraFloats> before;
    memory->CopySparseMemory(address, reinterpret_cast<u8*>(before.data()), CameraBytes);
    std::array<float, CameraFloats> f0 = before;
    // Zeroing comes before scaling, so the scaling works on the zeroed matrices, and a zero in
    // floats 48..63 is overwritten when the scaling goes through.
    for (const int index : settings.zero_extra) {
        f0[index] = 0.0f;
    }
    TqScaleCameraMotion(f0.data(), TqBlurScale(), settings.camera);
    // Written around the page protection, then announced, so the buffer obtained for the dispatch
    // below holds the edit.
    if (std::memcmp(f0.data(), before.data(), CameraBytes) != 0 &&
        memory->TryWriteBacking(address, f0.data(), CameraBytes)) {
        memory->InvalidateMemory(address, CameraBytes);
    }
}

void Rasterizer::TqBlurObjects(const Shader::Info& info) {
    const TqBlurSettings& settings = TqBlurSettings::Get();
    // Debugging alone gets past this test to print, but k is then 1 and the later test returns
    // before any edit.
    if (info.buffers.size() < 3 || (!settings.debug && !settings.EditsResolve())) {
        return;
    }
    const double k = TqBlurScale();
    const AmdGpu::Buffer b0 = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer b2 = info.buffers[2].GetSharp(info);
    const u64 b2_size = BufferSharpSize(b2);
    if (settings.debug && b0.base_address != 0 && b2.base_address != 0) {
        static int blur_calls = 0;
        if (blur_calls++ % 60 == 0) {
            // Only what lies inside each buffer and in mapped memory is printed.
            const auto floats = [&](VAddr address, u64 size, u64 first, u64 end, std::string& line) {
                // The limit is a float index: a buffer of 100 bytes ends at float 25, so a range
                // starting at 32 prints nothing.
                const u64 last = std::min(end, std::min(size, MappedBytes(*memory, address, size)) / 4);
                for (u64 f = first; f < last; ++f) {
                    float value;
                    memory->CopySparseMemory(address + f * 4, reinterpret_cast<u8*>(&value), sizeof(value));
                    line += fmt::format(" {:.6g}", value);
                }
            };
            std::string line = fmt::format("TQ BLUR k={:.3f} size={} | f0 32..47:", k, b2_size);
            floats(b0.base_address, BufferSharpSize(b0), 32, 48, line);
            for (u32 o = 0; o < 3 && u64{o + 1} * RecordBytes <= b2_size; ++o) {
                line += fmt::format(" | obj{} 0..47:", o);
                floats(b2.base_address + u64{o} * RecordBytes, RecordBytes, 0, RecordFloats, line);
            }
            line += '\n';
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    if (b0.base_address == 0 || BufferSharpSize(b0) < CameraBytes || b2.base_address == 0 ||
        std::fabs(k - 1.0) < 0.05) {
        return;
    }
    // The records that lie in mapped memory (whole records only).
    const u64 count = std::min<u64>(MappedBytes(*memory, b2.base_address, b2_size), u64{0xFFFFFFFFu}) /
                      RecordBytes * RecordBytes;
    if (count == 0) {
        return;
    }
    // Kept per thread to reuse its allocation; old contents do not matter, as the copy fills all
    // `count` bytes.
    thread_local std::vector<float> records;
    records.resize(count / 4);
    memory->CopySparseMemory(b2.base_address, reinterpret_cast<u8*>(records.data()), count);
    if (TqScaleObjectMotion(b2.base_address, records.data(), static_cast<u32>(count), k) &&
        memory->TryWriteBacking(b2.base_address, records.data(), count)) {
        memory->InvalidateMemory(b2.base_address, count);
    }
}

} // namespace Vulkan
