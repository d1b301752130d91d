// Text from outside the program (a server's replies, a peer's names, a game's import names) made
// safe to print on a terminal. Pure functions; any thread. The runtime reaches it through the
// online layer's interface (kqnet_printable_text in shim/kqnet.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Common {

namespace PrintableDetail {

// The length of the UTF-8 sequence starting at `s[i]` and its code point, or 0 when malformed
// (overlong forms, surrogates and values past U+10FFFF included).
inline std::size_t DecodeUtf8(std::string_view s, std::size_t i, uint32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    std::size_t length;
    uint32_t min;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

inline bool IsControl(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

} // namespace PrintableDetail

/// `text` with everything that could steer a terminal taken out: C0 and C1 control characters,
/// DEL and malformed UTF-8 (each bad byte becomes '?'); printable UTF-8 is kept as it is.
inline std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const std::size_t length = PrintableDetail::DecodeUtf8(text, i, cp);
        if (length == 0) {
            out.push_back('?');
            ++i;
            continue;
        }
        if (!PrintableDetail::IsControl(cp)) {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

/// PrintableText of the NUL-terminated `text` into `out` (`size` bytes, at least 1), cut at a whole
/// character when it does not fit, and always terminated.
inline void CopyPrintableText(const char* text, char* out, std::size_t size) {
    const std::string printable = PrintableText(text);
    std::size_t length = printable.size();
    if (length >= size) {
        length = size - 1;
        while (length > 0 && (static_cast<uint8_t>(printable[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    printable.copy(out, length);
    out[length] = '\0';
}

} // namespace Common
