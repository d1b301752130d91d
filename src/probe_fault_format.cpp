/*
 * Renders printf-style text into a caller's buffer using only stack memory and its own arithmetic.
 * `fault_format` walks the format string, gathers the flags, width and precision of a conversion
 * in a `Spec`, takes the matching argument and passes it to `Integer`, `General` or straight to
 * `Field`. Numbers become text in `Digits`, which writes backwards from the end of a local buffer,
 * and `Field` then adds sign and padding. All output goes through one `Sink`, which keeps counting
 * after the buffer is full, so the returned length is that of the uncut text.
 */
#include "probe_fault_format.h"

#include <cstdint>

namespace {

// Appends to a bounded buffer while counting the whole length, as vsnprintf counts.
struct Sink {
    char* out;
    size_t size;
    size_t length = 0;

    void Put(char c) {
        // One byte stays reserved for the terminator: with size 4 the indexes 0 to 2 are stored.
        // Adding to `length` rather than subtracting from `size` keeps size 0 from wrapping
        // around.
        if (length + 1 < size) {
            out[length] = c;
        }
        ++length;
    }
    void Put(const char* text, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            Put(text[i]);
        }
    }
    // A zero or negative count writes nothing, so `Field` may pass its padding unchecked when the
    // text is wider than the field.
    void Repeat(char c, int n) {
        for (int i = 0; i < n; ++i) {
            Put(c);
        }
    }
};

struct Spec {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    int width = 0;
    // -1 means no precision was given, which differs from an explicit 0 in every conversion that
    // reads it.
    int precision = -1;
};

// Writes `sign`, `prefix` and `body` padded to the field width.
void Field(Sink& sink, const Spec& spec, const char* sign, const char* body, size_t body_length,
           bool zero_pad_allowed) {
    size_t sign_length = 0;
    while (sign[sign_length] != '\0') {
        ++sign_length;
    }
    const int pad = spec.width - static_cast<int>(sign_length + body_length);
    const bool zeros = spec.zero && !spec.left && zero_pad_allowed;
    // Spaces go before the sign but zeros after it: -42 in width 6 has a pad of 3 and becomes "
    // -42" or "-00042". Left alignment overrides the zero flag.
    if (!spec.left && !zeros) {
        sink.Repeat(' ', pad);
    }
    sink.Put(sign, sign_length);
    if (zeros) {
        sink.Repeat('0', pad);
    }
    sink.Put(body, body_length);
    if (spec.left) {
        sink.Repeat(' ', pad);
    }
}

// Digits of `value` in `base`, at least `min_digits` of them, written at the end of `buffer`;
// returns the first digit.
char* Digits(uint64_t value, unsigned base, bool upper, int min_digits, char* end) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    int count = 0;
    // The count keeps the loop going once the value is used up: 7 with three digits gives "007",
    // and 0 with none gives an empty text. No terminator is written, so callers take the length
    // from the end pointer.
    while (value != 0 || count < min_digits) {
        *--p = digits[value % base];
        value /= base;
        ++count;
    }
    return p;
}

void Integer(Sink& sink, const Spec& spec, uint64_t magnitude, bool negative, unsigned base, bool upper) {
    char buffer[72];
    char* end = buffer + sizeof(buffer);
    // An explicit precision is the least digit count (and turns zero padding off); 0 with
    // precision 0 prints nothing.
    const int min_digits = spec.precision >= 0 ? spec.precision : 1;
    char* first = Digits(magnitude, base, upper, min_digits, end);
    const char* sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    Field(sink, spec, sign, first, static_cast<size_t>(end - first), spec.precision < 0);
}

// Squares the factor once per bit of the exponent: 5 is binary 101, so the result is 10 * 10000. A
// negative exponent inverts the finished positive power, so division rounds only once.
long double PowerOfTen(int exponent) {
    long double result = 1;
    long double factor = 10;
    for (unsigned n = static_cast<unsigned>(exponent < 0 ? -exponent : exponent); n != 0; n >>= 1) {
        if ((n & 1) != 0) {
            result *= factor;
        }
        factor *= factor;
    }
    return exponent < 0 ? 1 / result : result;
}

// Round to nearest, ties to even, of a non-negative value below 2^63.
uint64_t RoundEven(long double value) {
    const auto whole = static_cast<uint64_t>(value);
    const long double rest = value - static_cast<long double>(whole);
    if (rest > 0.5L || (rest == 0.5L && (whole & 1) != 0)) {
        return whole + 1;
    }
    return whole;
}

// Scales the value to an integer of `precision` digits, then places the point by the exponent. At
// precision 6, 1234567 has exponent 6, scales to 123456.7, rounds to 123457 and prints as
// "1.23457e+06".
void General(Sink& sink, const Spec& spec, double value) {
    // The sign bit is tested instead of comparing with 0, so negative zero keeps its minus sign.
    const bool negative = __builtin_signbit(value) != 0;
    const char* sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    if (__builtin_isnan(value)) {
        Field(sink, spec, sign, "nan", 3, false);
        return;
    }
    if (__builtin_isinf(value)) {
        Field(sink, spec, sign, "inf", 3, false);
        return;
    }
    // The cap of 17 keeps `limit` and the scaled digits within 64 bits and below the bound
    // `RoundEven` needs.
    const int precision = spec.precision < 0 ? 6 : spec.precision == 0 ? 1 : spec.precision > 17 ? 17 : spec.precision;
    const long double magnitude = negative ? -static_cast<long double>(value) : value;
    // `digits` holds the `precision` significant digits, the first one at decimal exponent `exponent`.
    int exponent = 0;
    uint64_t digits = 0;
    const uint64_t limit = static_cast<uint64_t>(PowerOfTen(precision));
    // Zero must skip this block, since multiplying it by ten would never reach 1. It keeps
    // exponent 0 and prints as "0".
    if (magnitude != 0) {
        for (long double m = magnitude; m >= 10; m /= 10) {
            ++exponent;
        }
        for (long double m = magnitude; m < 1; m *= 10) {
            --exponent;
        }
        digits = RoundEven(magnitude * PowerOfTen(precision - 1 - exponent));
        if (digits < limit / 10) { // the estimate was one too high
            --exponent;
            digits = RoundEven(magnitude * PowerOfTen(precision - 1 - exponent));
        }
        // At precision 6, 999999.7 rounds to 1000000, which becomes 100000 with exponent 6. This
        // must precede the choice of notation, which then gives "1e+06".
        if (digits >= limit) { // rounded up to the next power of ten
            digits /= 10;
            ++exponent;
        }
    }
    char text[64];
    char* end = text + sizeof(text);
    char* first = Digits(digits, 10, false, precision, end);
    // The digits, as fixed notation or d.ddde±XX, without trailing zeros.
    char body[96];
    size_t n = 0;
    const bool fixed = exponent >= -4 && exponent < precision;
    int point = fixed ? exponent + 1 : 1; // digits before the decimal point
    size_t last = static_cast<size_t>(precision);
    // Stops at the decimal point, because zeros before it carry value: 1200 has the digits 120000
    // and point 4, and keeps "1200".
    while (last > 1 && first[last - 1] == '0' && static_cast<int>(last) > point) {
        --last;
    }
    // For 0.00123 the exponent is -3 and `point` is -2, so two zeros follow "0." before the
    // digits.
    if (fixed && point <= 0) {
        body[n++] = '0';
        body[n++] = '.';
        for (int i = point; i < 0; ++i) {
            body[n++] = '0';
        }
        for (size_t i = 0; i < last; ++i) {
            body[n++] = first[i];
        }
    } else {
        for (size_t i = 0; i < last || static_cast<int>(i) < point; ++i) {
            // The point is written only when a digit follows it, so whole numbers end without one.
            if (static_cast<int>(i) == point) {
                body[n++] = '.';
            }
            body[n++] = i < last ? first[i] : '0';
        }
    }
    if (!fixed) {
        body[n++] = 'e';
        body[n++] = exponent < 0 ? '-' : '+';
        char exp_text[8];
        char* exp_end = exp_text + sizeof(exp_text);
        char* exp_first = Digits(static_cast<uint64_t>(exponent < 0 ? -exponent : exponent), 10, false, 2, exp_end);
        while (exp_first < exp_end) {
            body[n++] = *exp_first++;
        }
    }
    Field(sink, spec, sign, body, n, true);
}

// Long, LongLong and Size are all fetched as 64-bit arguments, which relies on `long` and `size_t`
// having that width.
enum class Length { Int, Char, Short, Long, LongLong, Size };

} // namespace

int fault_format(char* out, size_t size, const char* format, va_list args) {
    Sink sink{out, size};
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            sink.Put(*p);
            continue;
        }
        // Remembers the '%' so that a conversion that is not understood can be copied from its
        // beginning.
        const char* start = p++;
        Spec spec;
        for (;; ++p) {
            if (*p == '-') {
                spec.left = true;
            } else if (*p == '0') {
                spec.zero = true;
            } else if (*p == '+') {
                spec.plus = true;
            } else if (*p == ' ') {
                spec.space = true;
            } else if (*p != '#') {
                break;
            }
        }
        // A '*' takes its int from the list before the value itself is taken, so the order of
        // these steps must match the caller's arguments. A width of -5 means left-aligned in 5.
        if (*p == '*') {
            spec.width = va_arg(args, int);
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        }
        while (*p >= '0' && *p <= '9') {
            spec.width = spec.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            // A '.' without digits counts as precision 0. A negative value from '*' counts as no
            // precision, since the users of the field test for below 0.
            spec.precision = 0;
            if (*p == '*') {
                spec.precision = va_arg(args, int);
                ++p;
            }
            while (*p >= '0' && *p <= '9') {
                spec.precision = spec.precision * 10 + (*p++ - '0');
            }
        }
        Length length = Length::Int;
        if (*p == 'h') {
            length = p[1] == 'h' ? (++p, Length::Char) : Length::Short;
            ++p;
        } else if (*p == 'l') {
            length = p[1] == 'l' ? (++p, Length::LongLong) : Length::Long;
            ++p;
        } else if (*p == 'z' || *p == 'j' || *p == 't') {
            length = Length::Size;
            ++p;
        }
        // Variadic calls promote char and short to int, so they are fetched as int and then
        // narrowed: 300 under hhd prints 44.
        auto take_signed = [&]() -> int64_t {
            switch (length) {
            case Length::Char: return static_cast<signed char>(va_arg(args, int));
            case Length::Short: return static_cast<short>(va_arg(args, int));
            case Length::Int: return va_arg(args, int);
            default: return va_arg(args, int64_t);
            }
        };
        auto take_unsigned = [&]() -> uint64_t {
            switch (length) {
            case Length::Char: return static_cast<unsigned char>(va_arg(args, unsigned));
            case Length::Short: return static_cast<unsigned short>(va_arg(args, unsigned));
            case Length::Int: return va_arg(args, unsigned);
            default: return va_arg(args, uint64_t);
            }
        };
        switch (*p) {
        case 'd':
        case 'i': {
            const int64_t value = take_signed();
            // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude
            // no int64_t can hold.
            const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            Integer(sink, spec, magnitude, value < 0, 10, false);
            break;
        }
        case 'u': Integer(sink, spec, take_unsigned(), false, 10, false); break;
        case 'x': Integer(sink, spec, take_unsigned(), false, 16, false); break;
        case 'X': Integer(sink, spec, take_unsigned(), false, 16, true); break;
        case 'o': Integer(sink, spec, take_unsigned(), false, 8, false); break;
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            Field(sink, spec, "", &c, 1, false);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) {
                text = "(null)";
            }
            size_t n = 0;
            while (text[n] != '\0' && (spec.precision < 0 || n < static_cast<size_t>(spec.precision))) {
                ++n;
            }
            Field(sink, spec, "", text, n, false);
            break;
        }
        case 'p': {
            const auto value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
            if (value == 0) {
                Field(sink, spec, "", "(nil)", 5, false);
                break;
            }
            // Sixteen hex digits and the "0x" put in front of them take at most 18 of the 24
            // bytes. The prefix is part of the body, so the width includes it.
            char buffer[24];
            char* end = buffer + sizeof(buffer);
            char* first = Digits(value, 16, false, 1, end);
            *--first = 'x';
            *--first = '0';
            Field(sink, spec, "", first, static_cast<size_t>(end - first), false);
            break;
        }
        case 'g': General(sink, spec, va_arg(args, double)); break;
        case '%': sink.Put('%'); break;
        default: // not understood: copied as written
            sink.Put(start, static_cast<size_t>(p - start) + (*p != '\0' ? 1 : 0));
            // Steps back from the terminator so that the outer loop's increment lands on it again
            // and ends the walk, as for a format ending in a lone '%'.
            if (*p == '\0') {
                --p;
            }
            break;
        }
    }
    // Size 0 must be skipped because `size - 1` would wrap. With size 4, "hello" leaves "hel" and
    // the terminator, and 5 is returned.
    if (size > 0) {
        out[sink.length < size ? sink.length : size - 1] = '\0';
    }
    return static_cast<int>(sink.length);
}
