/*
 * Compresses a 4x4 RGBA block into 16 bytes by encoding it in two BC7 modes and keeping the result
 * with the smaller error. Each encoder takes its colour endpoints from the two pixels farthest
 * apart, quantises them, interpolates a palette between them and gives each pixel the nearest
 * entry. The fields are then packed from the lowest bit upwards. Pixel 0's index is stored one bit
 * short, so an encoder swaps the endpoints and mirrors the indices when that bit would be set.
 */
#include "shim/dellmast_bc7.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace KqPromptIcons {

namespace {

// Both weight tables are symmetric: entry s and its mirror add up to 64 (9 and 55, 21 and 43).
// Swapping endpoints while mirroring indices therefore leaves every decoded colour unchanged.
constexpr std::array<int, 16> kWeights4{0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
constexpr std::array<int, 4> kWeights2{0, 21, 43, 64};

using Block = std::array<std::array<int, 4>, 16>;

// Weights are in 64ths, and adding 32 rounds to nearest: a = 0, b = 255, w = 21 gives (5355 + 32)
// >> 6 = 84.
int Interp(int a, int b, int w) {
    return (a * (64 - w) + b * w + 32) >> 6;
}

struct Bits {
    std::array<u8, 16> out{};
    int at = 0;

    // Appends the low `count` bits of `value`, lowest first. Only ones are written, which relies
    // on `out` starting zeroed and `at` never moving back.
    void Put(u32 value, int count) {
        for (int i = 0; i < count; ++i, ++at) {
            if ((value >> i) & 1) {
                out[at >> 3] |= static_cast<u8>(1u << (at & 7));
            }
        }
    }
};

struct Encoded {
    std::array<u8, 16> bytes;
    long error;
};

/// The pair (i <= j) of participating pixels farthest apart over `channels`; (i, i) counts.
std::pair<int, int> FarthestPair(const Block& px, const std::array<bool, 16>& take, int channels) {
    int best = -1;
    std::pair<int, int> pair{0, 0};
    for (int i = 0; i < 16; ++i) {
        if (!take[i]) {
            continue;
        }
        for (int j = i; j < 16; ++j) {
            if (!take[j]) {
                continue;
            }
            int d = 0;
            for (int c = 0; c < channels; ++c) {
                const int v = px[i][c] - px[j][c];
                d += v * v;
            }
            // `best` starts at -1, so even a single participating pixel, at distance 0 from
            // itself, yields a valid pair.
            if (d > best) {
                best = d;
                pair = {i, j};
            }
        }
    }
    return pair;
}

// Colour and alpha share one 16-entry palette here. Each endpoint channel has 7 bits of its own
// plus a low bit common to that endpoint's four channels, so all four combinations of the two low
// bits are tried in full.
Encoded EncodeMode6(const Block& px) {
    std::array<bool, 16> all;
    all.fill(true);
    const auto [ia, ib] = FarthestPair(px, all, 4);
    long best_error = -1;
    std::array<int, 4> best_a{}, best_b{};
    int best_pa = 0, best_pb = 0;
    std::array<int, 16> best_index{};
    for (int pa = 0; pa < 2; ++pa) {
        for (int pb = 0; pb < 2; ++pb) {
            std::array<int, 4> qa, qb, ea, eb;
            for (int c = 0; c < 4; ++c) {
                // Rounds to the 7-bit value that comes nearest once the shared bit is appended.
                // For 255 with pa = 0 the shift gives 128, clamped to 127 and expanded to 254;
                // with pa = 1 it gives 127, expanded to 255.
                qa[c] = std::clamp((px[ia][c] + 1 - pa) >> 1, 0, 127);
                qb[c] = std::clamp((px[ib][c] + 1 - pb) >> 1, 0, 127);
                ea[c] = (qa[c] << 1) | pa;
                eb[c] = (qb[c] << 1) | pb;
            }
            std::array<std::array<int, 4>, 16> palette;
            for (int s = 0; s < 16; ++s) {
                for (int c = 0; c < 4; ++c) {
                    palette[s][c] = Interp(ea[c], eb[c], kWeights4[s]);
                }
            }
            long error = 0;
            std::array<int, 16> index;
            for (int p = 0; p < 16; ++p) {
                int best = -1;
                for (int s = 0; s < 16; ++s) {
                    int d = 0;
                    for (int c = 0; c < 4; ++c) {
                        const int v = palette[s][c] - px[p][c];
                        d += v * v;
                    }
                    if (best < 0 || d < best) {
                        best = d;
                        index[p] = s;
                    }
                }
                error += best;
            }
            if (best_error < 0 || error < best_error) {
                best_error = error;
                best_a = qa;
                best_b = qb;
                best_pa = pa;
                best_pb = pb;
                best_index = index;
            }
        }
    }
    // The first index's top bit is implied zero.
    if (best_index[0] >= 8) {
        // The shared low bits must travel with their endpoints. An index of 12 for pixel 0 becomes
        // 3, which fits the three bits stored for it.
        std::swap(best_a, best_b);
        std::swap(best_pa, best_pb);
        for (int& s : best_index) {
            s = 15 - s;
        }
    }
    Bits bits;
    // The mode is marked by the position of the lowest set bit: six zeros, then a one.
    bits.Put(64, 7);
    for (int c = 0; c < 4; ++c) {
        bits.Put(static_cast<u32>(best_a[c]), 7);
        bits.Put(static_cast<u32>(best_b[c]), 7);
    }
    bits.Put(static_cast<u32>(best_pa), 1);
    bits.Put(static_cast<u32>(best_pb), 1);
    for (int p = 0; p < 16; ++p) {
        // The block is exactly full: 7 mode bits, 56 endpoint bits, 2 shared bits and 3 + 15 * 4
        // index bits make 128.
        bits.Put(static_cast<u32>(best_index[p]), p == 0 ? 3 : 4);
    }
    return {bits.out, best_error};
}

// Colour and alpha get separate endpoints and indices, so alpha can vary independently of colour,
// at the price of four palette entries each.
Encoded EncodeMode5(const Block& px) {
    std::array<bool, 16> take;
    bool any = false;
    for (int p = 0; p < 16; ++p) {
        // Nearly transparent pixels have no say in the colour endpoints; if that rules out the
        // whole block, all pixels take part again.
        take[p] = px[p][3] > 8;
        any = any || take[p];
    }
    if (!any) {
        take.fill(true);
    }
    const auto [ia, ib] = FarthestPair(px, take, 3);
    std::array<int, 3> q0, q1, e0, e1;
    for (int c = 0; c < 3; ++c) {
        const auto quantise = [](int v) { return v <= 0 ? 0 : std::min(127, (v + 1) >> 1); };
        q0[c] = quantise(px[ia][c]);
        q1[c] = quantise(px[ib][c]);
        // Expands 7 bits to 8 by repeating the top bit at the bottom, so 127 becomes 255 and 0
        // stays 0.
        e0[c] = (q0[c] << 1) | (q0[c] >> 6);
        e1[c] = (q1[c] << 1) | (q1[c] >> 6);
    }
    int a0 = 255, a1 = 0;
    for (const auto& p : px) {
        a0 = std::min(a0, p[3]);
        a1 = std::max(a1, p[3]);
    }
    const std::array<int, 4> alphas{a0, Interp(a0, a1, 21), Interp(a0, a1, 43), a1};
    std::array<std::array<int, 3>, 4> palette;
    for (int s = 0; s < 4; ++s) {
        for (int c = 0; c < 3; ++c) {
            palette[s][c] = Interp(e0[c], e1[c], kWeights2[s]);
        }
    }
    long error = 0;
    std::array<int, 16> colour_index, alpha_index;
    for (int p = 0; p < 16; ++p) {
        int best_colour = -1;
        for (int s = 0; s < 4; ++s) {
            int d = 0;
            for (int c = 0; c < 3; ++c) {
                const int v = palette[s][c] - px[p][c];
                d += v * v;
            }
            if (best_colour < 0 || d < best_colour) {
                best_colour = d;
                colour_index[p] = s;
            }
        }
        int best_alpha = -1;
        for (int s = 0; s < 4; ++s) {
            const int v = alphas[s] - px[p][3];
            if (best_alpha < 0 || v * v < best_alpha) {
                best_alpha = v * v;
                alpha_index[p] = s;
            }
        }
        // Colour error counts in proportion to the pixel's alpha: an error of 100 at alpha 51 adds
        // 20, and at alpha 0 nothing.
        error += best_alpha + (best_colour * px[p][3]) / 255;
    }
    // The colour and alpha indices each drop a bit for pixel 0, so each set is mirrored on its
    // own, with its own endpoints.
    if (colour_index[0] >= 2) {
        std::swap(q0, q1);
        for (int& s : colour_index) {
            s = 3 - s;
        }
    }
    if (alpha_index[0] >= 2) {
        std::swap(a0, a1);
        for (int& s : alpha_index) {
            s = 3 - s;
        }
    }
    Bits bits;
    bits.Put(32, 6);
    // Rotation 0: alpha is not exchanged with a colour channel.
    bits.Put(0, 2);
    for (int c = 0; c < 3; ++c) {
        bits.Put(static_cast<u32>(q0[c]), 7);
        bits.Put(static_cast<u32>(q1[c]), 7);
    }
    bits.Put(static_cast<u32>(a0), 8);
    bits.Put(static_cast<u32>(a1), 8);
    for (int p = 0; p < 16; ++p) {
        bits.Put(static_cast<u32>(colour_index[p]), p == 0 ? 1 : 2);
    }
    for (int p = 0; p < 16; ++p) {
        bits.Put(static_cast<u32>(alpha_index[p]), p == 0 ? 1 : 2);
    }
    return {bits.out, error};
}

} // namespace

void EncodeBlock(std::span<const u8> rgba, int width, int bx, int by, std::span<u8, 16> out) {
    Block px;
    for (int p = 0; p < 16; ++p) {
        // Byte offset of pixel p, counted row by row in the block. With width 8, bx = 1, by = 0
        // and p = 5 it is (1 * 8 + 4 + 1) * 4 = 52.
        const size_t at = ((static_cast<size_t>(by) * 4 + p / 4) * width + static_cast<size_t>(bx) * 4 + p % 4) * 4;
        for (int c = 0; c < 4; ++c) {
            px[p][c] = rgba[at + c];
        }
    }
    const Encoded m6 = EncodeMode6(px);
    const Encoded m5 = EncodeMode5(px);
    // A tie goes to mode 6.
    const Encoded& best = m5.error < m6.error ? m5 : m6;
    std::memcpy(out.data(), best.bytes.data(), 16);
}

} // namespace KqPromptIcons
