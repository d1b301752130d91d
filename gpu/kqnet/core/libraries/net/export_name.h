// A string literal usable as a template argument, so that one stub template can serve every
// unimplemented export under its own name.
#pragma once

#include <cstddef>
#include <string_view>

namespace Libraries::Net {

template <std::size_t N>
struct NameLiteral {
    char text[N];
    constexpr NameLiteral(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = s[i];
        }
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

} // namespace Libraries::Net
