// A packed bit-field member of register and descriptor structures, used inside unions:
//   union { u32 raw; BitField<0, 4, u32> format; BitField<4, 1, bool> enable; };
#pragma once

#include <cstddef>
#include <limits>
#include <type_traits>

#include "common/types.h"

namespace Common::Detail {
// Integer view of a field's type: an enumeration's underlying type; bool is one unsigned byte.
template <typename T, bool = std::is_enum_v<T>>
struct BitFieldBase {
    using Type = T;
};
template <typename T>
struct BitFieldBase<T, true> {
    using Type = std::underlying_type_t<T>;
};
template <typename T>
struct BitFieldUnsigned {
    using Type = std::make_unsigned_t<typename BitFieldBase<T>::Type>;
};
template <>
struct BitFieldUnsigned<bool> {
    using Type = u8;
};
} // namespace Common::Detail

template <std::size_t Position, std::size_t Bits, typename T>
struct BitField {
private:
    using StorageType = typename Common::Detail::BitFieldUnsigned<T>::Type;
    using Base = typename Common::Detail::BitFieldBase<T>::Type;

    // Storage is wide enough for the whole field even when T is narrow (a bool at bit 31).
    using Word = std::conditional_t<(Position + Bits > 32), u64, std::conditional_t<(Position + Bits > 16), u32, std::conditional_t<(Position + Bits > 8), u16, u8>>>;

public:
    static_assert(Bits > 0, "empty bit field");
    static_assert(Position + Bits <= 64, "bit field past 64 bits");

    BitField() = default;
    // Copying a whole structure copies its storage (register blocks and descriptors stay
    // trivially copyable); assigning one field from another is refused, as it would also copy
    // the neighbouring fields that share the storage.
    BitField(const BitField&) = default;
    BitField& operator=(const BitField&) = delete;

    static constexpr std::size_t position = Position;
    static constexpr std::size_t bits = Bits;
    static constexpr Word mask =
        static_cast<Word>((Bits >= 64 ? ~u64{0} : ((u64{1} << Bits) - 1)) << Position);

    static constexpr Word FormatValue(const T& value) {
        return (static_cast<Word>(static_cast<StorageType>(value)) << Position) & mask;
    }

    static constexpr T ExtractValue(const Word& storage) {
        if constexpr (std::numeric_limits<Base>::is_signed && !std::is_same_v<T, bool>) {
            constexpr std::size_t shift_amount = sizeof(u64) * 8 - Bits;
            const auto shifted = static_cast<s64>(static_cast<u64>(storage) << (shift_amount - Position));
            return static_cast<T>(shifted >> shift_amount);
        } else if constexpr (std::is_same_v<T, bool>) {
            return ((storage & mask) >> Position) != 0;
        } else {
            return static_cast<T>(static_cast<StorageType>((storage & mask) >> Position));
        }
    }

    constexpr void Assign(const T& value) { storage = static_cast<Word>((storage & ~mask) | FormatValue(value)); }
    constexpr T Value() const { return ExtractValue(storage); }
    constexpr operator T() const { return Value(); }
    constexpr BitField& operator=(const T& value) {
        Assign(value);
        return *this;
    }

private:
    Word storage;
};
