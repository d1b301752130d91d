// The text entry's conversions between the window's UTF-8 and the game's UTF-16. The UTF-8 side is
// what the player typed: malformed input never reads past its NUL or writes past the limit.
#include "runtime_services_text.h"

// Both directions take one code point per loop pass and stop at a NUL, at the input's end or when
// the output is full. This one gathers a lead byte's payload bits, then six bits per continuation
// byte, and splits values from 0x10000 up into two units; the other rejoins such a pair before
// encoding it. Only the second terminates its output, so a caller here must keep the returned
// count.
uint32_t services_utf8_to_utf16(const char* in, uint16_t* out, uint32_t limit) {
    const auto* p = reinterpret_cast<const uint8_t*>(in != nullptr ? in : "");
    uint32_t count = 0;
    while (*p != 0 && count < limit) {
        const uint8_t lead = *p++;
        uint32_t c = lead;
        int more = 0;
        if (lead >= 0x80) {
            if (lead >= 0xC0 && lead <= 0xDF) {
                c = lead & 0x1F;
                more = 1;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                c = lead & 0x0F;
                more = 2;
            } else {
                c = lead & 0x07;
                more = 3;
            }
        }
        // A byte that does not continue the sequence ends it (the text's NUL included).
        for (; more > 0 && (*p & 0xC0) == 0x80; --more) {
            c = (c << 6) | (*p++ & 0x3F);
        }
        if (c >= 0x10000) {
            if (count + 2 > limit) {
                break;
            }
            // U+1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D, then 0xDC00 + 0x200 = 0xDE00;
            // subtracting 0x10000 leaves the low ten bits unchanged.
            out[count++] = static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
            out[count++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out[count++] = static_cast<uint16_t>(c);
        }
    }
    return count;
}

size_t services_utf16_to_utf8(const uint16_t* in, uint32_t limit, char* out, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t n = 0;
    // Five bytes hold the longest encoding plus the NUL, so the final write fits; sizes 1 to 4
    // give an empty string.
    for (uint32_t i = 0; in != nullptr && i < limit && in[i] != 0 && size - n >= 5; ++i) {
        uint32_t c = in[i];
        // A high surrogate in the last unit allowed by `limit` counts as lone, since its partner
        // may not be read.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < limit && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (c >> 6));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[n++] = static_cast<char>(0xE0 | (c >> 12));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (c >> 18));
            out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[n] = '\0';
    return n;
}
