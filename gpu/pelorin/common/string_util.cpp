/*
 * Lower-cases and splits byte strings and converts text between UTF-8 and UTF-16. Both conversions
 * go through single code points: one helper decodes UTF-8 and another encodes it, while the
 * surrogate arithmetic sits in the public functions. Malformed input does not stop a conversion;
 * it turns into U+FFFD and the loop goes on behind it.
 */
#include "common/string_util.h"

#include <cctype>
#include <sstream>

namespace Common {

std::string ToLower(std::string_view str) {
    std::string out{str};
    ToLowerInPlace(out);
    return out;
}

void ToLowerInPlace(std::string& str) {
    for (char& c : str) {
        // tolower is undefined for negative values other than EOF, which bytes from 0x80 up would
        // be where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

std::vector<std::string> SplitString(const std::string& str, char delimiter) {
    std::istringstream stream{str};
    std::vector<std::string> pieces;
    std::string piece;
    while (std::getline(stream, piece, delimiter)) {
        // getline clears the piece before filling it, so the moved-from string can be reused.
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing past it; a malformed sequence yields U+FFFD and
// consumes its maximal valid prefix (at least one byte), as the Unicode standard recommends.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80) {
        return lead;
    }
    int length = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the
    // replacement.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 2;
        cp = lead & 0x0F;
        // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, which has a
        // shorter form.
        lo = lead == 0xE0 ? 0xA0 : 0x80;
        hi = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 3;
        cp = lead & 0x07;
        lo = lead == 0xF0 ? 0x90 : 0x80;
        // After 0xF4 a second byte above 0x8F would pass U+10FFFF.
        hi = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return kReplacement;
    }
    for (int k = 0; k < length; ++k) {
        // The offending byte is not consumed: E2 82 41 gives U+FFFD, then 'A' from the next call.
        if (i >= s.size() || byte(i) < lo || byte(i) > hi) {
            return kReplacement;
        }
        cp = (cp << 6) | (byte(i++) & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::u16string UTF8ToUTF16W(std::string_view input) {
    std::u16string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size();) {
        const char32_t cp = DecodeUtf8(input, i);
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits 0x3D give 0xD83D, the lower ten 0x200 give
            // 0xDE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string UTF16ToUTF8(std::u16string_view input) {
    std::string out;
    // Three bytes per unit is the most needed; a surrogate pair takes four for its two units.
    out.reserve(input.size() * 3);
    for (size_t i = 0; i < input.size(); ++i) {
        char32_t cp = input[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < input.size() && input[i + 1] >= 0xDC00 &&
            input[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (input[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::string U8stringToString(std::u8string_view u8str) {
    return std::string{u8str.begin(), u8str.end()};
}

} // namespace Common
