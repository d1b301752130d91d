// The fault path's own formatter, against the C library's snprintf as the oracle.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>

#include "probe_fault_format.h"

namespace {

// Also checks on each call that the returned length matches the text. That holds only for results
// that fit into the 256 bytes, as a cut text returns its full length; cutting has its own test
// below.
__attribute__((format(printf, 1, 2))) std::string Ours(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = fault_format(text, sizeof(text), format, args);
    va_end(args);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(text)) << format;
    return text;
}

__attribute__((format(printf, 1, 2))) std::string Theirs(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// The arguments are expanded twice, once per formatter, so they must have no side effects.
#define EXPECT_SAME(...) EXPECT_EQ(Ours(__VA_ARGS__), Theirs(__VA_ARGS__))

TEST(FaultFormat, IntegersTextsAndPointersAsTheCLibrary) {
    // The values sit on sign and width limits. The lowest ones, -0x80000000 as int and INT64_MIN
    // as long long, have no positive counterpart of the same type, so plain negation would
    // overflow.
    const long long values[] = {0, 1, -1, 9, 10, 255, -4096, 0x7FFFFFFF, -0x80000000LL, INT64_MAX, INT64_MIN};
    for (const long long v : values) {
        EXPECT_SAME("%d|%i|%u|%x|%X|%o", static_cast<int>(v), static_cast<int>(v), static_cast<unsigned>(v),
                    static_cast<unsigned>(v), static_cast<unsigned>(v), static_cast<unsigned>(v));
        // Zero is the odd case for "%5.0lld": precision 0 prints no digit for it, leaving five
        // spaces.
        EXPECT_SAME("%lld|%llu|%llx|%016llx|%-20lld|%+lld|% lld|%.3lld|%5.0lld", v, static_cast<unsigned long long>(v),
                    static_cast<unsigned long long>(v), static_cast<unsigned long long>(v), v, v, v, v, v);
        EXPECT_SAME("%ld|%lu|%08lx|%zu|%hhd|%hu", static_cast<long>(v), static_cast<unsigned long>(v),
                    static_cast<unsigned long>(v), static_cast<size_t>(v), static_cast<int>(v), static_cast<int>(v));
        EXPECT_SAME("%p|%20p|%-20p|", reinterpret_cast<void*>(v), reinterpret_cast<void*>(v),
                    reinterpret_cast<void*>(v));
    }
    EXPECT_SAME("%s|%10s|%-10s|%.3s|%.300s|%*d|%-*d|%.*s|%c|%%|%5c", "text", "text", "text", "text", "guest", 6, 42,
                6, 42, 2, "abc", 'q', 'r');
    EXPECT_SAME("0x%08lx at %s (thread %lu)", 0xC0000005UL, "guest offset 0x10", 12345UL);
}

TEST(FaultFormat, GeneralFloatsAsTheCLibrary) {
    // Several values sit where rounding changes the form: 999999.5 rounds at six digits to 1e+06,
    // while 1234565 is an exact tie and goes to the even digit, 1.23456e+06.
    const double values[] = {0.0, -0.0, 1, -1, 9, 0.5, -0.6f, 7.4f, 1e-4, 1.2345e-5, 123456, 1234565, 1234567,
                             999999.5, 9999995, 0.1, 1.0 / 3, 2.5e-7f, 3.4028235e38, 1.17549435e-38, 5e-324,
                             1e300, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::nan("")};
    for (const double v : values) {
        EXPECT_SAME("%g|%.3g|%.1g|%.0g|%12g|%-12g|%012g|%+g|%.10g", v, v, v, v, v, v, v, v, v);
    }
    // Every float the report's category can hold, sampled across the whole range of bit patterns.
    int mismatches = 0;
    // The odd step changes the low bits too and gives about 65,550 samples, infinities and NaNs
    // included. The counter has 64 bits because a 32-bit one would wrap and never pass the limit.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFull && mismatches < 5; bits += 65521) {
        float f;
        const auto word = static_cast<uint32_t>(bits);
        std::memcpy(&f, &word, sizeof(f));
        const std::string ours = Ours("%g", static_cast<double>(f));
        const std::string theirs = Theirs("%g", static_cast<double>(f));
        if (ours != theirs) {
            ADD_FAILURE() << std::hex << word << ": " << ours << " instead of " << theirs;
            ++mismatches;
        }
    }
}

TEST(FaultFormat, CutTextsKeepTheTerminatorAndCountTheWhole) {
    char text[8];
    auto format = [&](size_t size, const char* f, ...) {
        va_list args;
        va_start(args, f);
        const int n = fault_format(text, size, f, args);
        va_end(args);
        return n;
    };
    // The full text "abcdef-12345" has 12 characters; seven of them and the terminator fill the
    // buffer.
    EXPECT_EQ(format(sizeof(text), "%s-%d", "abcdef", 12345), 12);
    EXPECT_STREQ(text, "abcdef-");
    text[0] = 'x';
    EXPECT_EQ(format(0, "%d", 5), 1);
    EXPECT_EQ(text[0], 'x') << "nothing written into a buffer of size 0";
    // Neither an unknown conversion nor a lone '%' at the end may fetch an argument, as none is
    // passed here.
    EXPECT_EQ(format(sizeof(text), "%q%"), 3);
    EXPECT_STREQ(text, "%q%") << "what is not understood is copied";
}

} // namespace
