// Names of enumeration values for messages, read from the compiler's own spelling of each value.
// Only values in EnumRange<E> (by default 0 to 127) are found; specialise it for other ranges.
// Each enumeration used costs one small function instantiation per value of its range.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Common {

template <typename E>
struct EnumRange {
    static constexpr int min = 0;
    static constexpr int max = 127;
};

namespace Detail {

template <auto V>
constexpr std::string_view EnumValueSpelling() {
    // GCC: "... [with auto V = Ns::Type::Name; ...]"; a value without a name reads "(Ns::Type)5".
    constexpr std::string_view text = __PRETTY_FUNCTION__;
    constexpr std::size_t start = text.find("V = ") + 4;
    constexpr std::size_t end = text.find_first_of(";]", start);
    constexpr std::string_view value = text.substr(start, end - start);
    if constexpr (value.empty() || value.front() == '(' || (value.front() >= '0' && value.front() <= '9') ||
                  value.front() == '-') {
        return {};
    } else {
        return value.substr(value.rfind("::") == std::string_view::npos ? 0 : value.rfind("::") + 2);
    }
}

template <typename E, int Min, std::size_t... I>
constexpr auto MakeEnumNames(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{
        EnumValueSpelling<static_cast<E>(Min + static_cast<int>(I))>()...};
}

template <typename E>
inline constexpr auto kEnumNames = MakeEnumNames<E, EnumRange<E>::min>(
    std::make_index_sequence<static_cast<std::size_t>(EnumRange<E>::max - EnumRange<E>::min + 1)>{});

} // namespace Detail

/// The enumerator's name ("Exclusive"), or an empty view when the value has none in range.
template <typename E>
constexpr std::string_view EnumName(E value) {
    static_assert(std::is_enum_v<E>);
    using U = std::underlying_type_t<E>;
    const auto raw = static_cast<long long>(static_cast<U>(value));
    if (raw < EnumRange<E>::min || raw > EnumRange<E>::max) {
        return {};
    }
    return Detail::kEnumNames<E>[static_cast<std::size_t>(raw - EnumRange<E>::min)];
}

/// The name, or the value in decimal when it has none.
template <typename E>
std::string EnumNameOrValue(E value) {
    const std::string_view name = EnumName(value);
    return name.empty() ? std::to_string(static_cast<long long>(static_cast<std::underlying_type_t<E>>(value)))
                        : std::string{name};
}

/// The value whose name is `name` (exact match), if any in range.
template <typename E>
constexpr std::optional<E> EnumCast(std::string_view name) {
    const auto& names = Detail::kEnumNames<E>;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!names[i].empty() && names[i] == name) {
            return static_cast<E>(EnumRange<E>::min + static_cast<int>(i));
        }
    }
    return std::nullopt;
}

} // namespace Common
