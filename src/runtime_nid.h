// NIDs: the console's identifiers of exported symbols. A NID is the SHA-1 digest of the symbol
// name followed by a fixed 16-byte suffix; its first 8 bytes, taken in reverse order, are written
// in base64 with '+' and '-' as the last two digits and cut to 11 characters.
//
// Everything here is constexpr, so full import names ("NID#library#module") are compile-time
// constants spelled from their symbol names: KQ_IMPORT("memset", "q#q") is "8zTFvBIAIN8#q#q".
// The name tables of the binder are generated from the KQ_IMPORT uses and export tables of the
// runtime's units, so a NID is never typed by hand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kq {

inline constexpr size_t kNidLength = 11;

namespace nid_detail {

constexpr uint32_t Rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

constexpr uint8_t kSuffix[16] = {0x51, 0x8D, 0x64, 0xA6, 0x35, 0xDE, 0xD8, 0xC1,
                                 0xE6, 0xB0, 0x39, 0xB1, 0xC3, 0xE5, 0x52, 0x30};

constexpr void Sha1Block(uint32_t (&h)[5], const uint8_t* block) {
    uint32_t w[80] = {};
    for (int i = 0; i < 16; ++i) {
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
               (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f = 0, k = 0;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace nid_detail

// SHA-1 of `symbol` followed by the NID suffix: the 20-byte digest.
constexpr std::array<uint8_t, 20> NidDigest(std::string_view symbol) {
    using namespace nid_detail;
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const uint64_t total = symbol.size() + sizeof(kSuffix);
    uint8_t block[64] = {};
    size_t fill = 0;
    auto push = [&](uint8_t byte) {
        block[fill++] = byte;
        if (fill == 64) {
            Sha1Block(h, block);
            fill = 0;
        }
    };
    for (char c : symbol) {
        push(static_cast<uint8_t>(c));
    }
    for (uint8_t c : kSuffix) {
        push(c);
    }
    push(0x80);
    while (fill != 56) {
        push(0);
    }
    const uint64_t bits = total * 8;
    for (int i = 7; i >= 0; --i) {
        push(static_cast<uint8_t>(bits >> (8 * i)));
    }
    std::array<uint8_t, 20> digest{};
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
        }
    }
    return digest;
}

// The NID text of 8 bytes: base64 with '+' and '-', cut to 11 characters, NUL-terminated.
constexpr std::array<char, kNidLength + 1> NidOfBytes(const std::array<uint8_t, 8>& value) {
    constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    uint8_t bytes[9] = {};
    for (int i = 0; i < 8; ++i) {
        bytes[i] = value[i];
    }
    std::array<char, kNidLength + 1> out{};
    // 8 bytes are 64 bits: 11 base64 digits, the last one holding 4 bits.
    for (size_t group = 0, pos = 0; group < 3; ++group) {
        const uint32_t v = (uint32_t(bytes[3 * group]) << 16) | (uint32_t(bytes[3 * group + 1]) << 8) |
                           uint32_t(bytes[3 * group + 2]);
        for (int k = 0; k < 4 && pos < kNidLength; ++k) {
            out[pos++] = kDigits[(v >> (18 - 6 * k)) & 63];
        }
    }
    out[kNidLength] = '\0';
    return out;
}

// The 11-character NID of `symbol`, NUL-terminated.
constexpr std::array<char, kNidLength + 1> Nid(std::string_view symbol) {
    const auto digest = NidDigest(symbol);
    std::array<uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[i] = digest[7 - i];
    }
    return NidOfBytes(bytes);
}

// The NID of an export: names of the form "Func_" and 16 hexadecimal digits stand for exports known
// only by their NID, whose 8 bytes the digits spell; any other name is hashed by Nid.
constexpr std::array<char, kNidLength + 1> ExportNid(std::string_view name) {
    constexpr std::string_view kPrefix = "Func_";
    auto hex = [](char c) -> int {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (name.size() != kPrefix.size() + 16 || name.substr(0, kPrefix.size()) != kPrefix) {
        return Nid(name);
    }
    std::array<uint8_t, 8> bytes{};
    for (size_t i = 0; i < 8; ++i) {
        const int high = hex(name[kPrefix.size() + 2 * i]);
        const int low = hex(name[kPrefix.size() + 2 * i + 1]);
        if (high < 0 || low < 0) {
            return Nid(name);
        }
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return NidOfBytes(bytes);
}

// A string literal usable as a template argument.
template <size_t N>
struct NameLiteral {
    char text[N];
    constexpr NameLiteral(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i) {
            text[i] = s[i];
        }
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// "NID#codes" for a symbol and its library and module codes (or a library name).
template <NameLiteral Symbol, NameLiteral Codes>
inline constexpr auto kImportName = [] {
    std::array<char, kNidLength + 1 + sizeof(Codes.text)> out{};
    const auto nid = Nid(Symbol.view());
    size_t pos = 0;
    for (size_t i = 0; i < kNidLength; ++i) {
        out[pos++] = nid[i];
    }
    out[pos++] = '#';
    for (char c : Codes.view()) {
        out[pos++] = c;
    }
    out[pos] = '\0';
    return out;
}();

} // namespace kq

// The full import name of `symbol` with its codes, as a constant C string. The name-table
// generator scans for this macro: write it with two string literals.
#define KQ_IMPORT(symbol, codes) (::kq::kImportName<symbol, codes>.data())
