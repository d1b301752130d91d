/*
 * Checks conversion between UTF-8 and UTF-16, ASCII lower-casing and splitting. Malformed text
 * does not fail a conversion: the bad parts become U+FFFD and the text around them is kept.
 */
#include <gtest/gtest.h>

#include "common/string_util.h"

namespace string_util_test {

// A sequence cut short gives one U+FFFD for the bytes that were valid so far, as with E6 97. In ED
// A0 80 the second byte is already not allowed after ED, so each of the three bytes gives its own.
TEST(StringUtil, Utf8ToUtf16) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    const Case cases[] = {
        {"", u""},
        {"kq:window", u"kq:window"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
        {"\xF0\x9F\x8E\xAE", u"\U0001F3AE"},               // surrogate pair
        {"a\xFF" "b", u"a\uFFFDb"},                        // invalid byte
        {"\xC3", u"\uFFFD"},                               // truncated
        {"\xE6\x97" "x", u"\uFFFDx"},                      // truncated, then ASCII kept
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate is invalid
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::UTF8ToUTF16W(c.in), c.out) << c.in;
    }
}

TEST(StringUtil, Utf16ToUtf8) {
    EXPECT_EQ(Common::UTF16ToUTF8(u""), "");
    EXPECT_EQ(Common::UTF16ToUTF8(u"\u00E9t\u65E5\U0001F3AE"), "\xC3\xA9t\xE6\x97\xA5\xF0\x9F\x8E\xAE");
    // Lone high and low surrogates; the final 0 terminates the string.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(Common::UTF16ToUTF8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // Round trip of every BMP scalar value and a few astral ones.
    std::u16string all;
    for (char32_t c = 1; c < 0x10000; ++c) {
        // Surrogates are left out because they would come back as U+FFFD.
        if (c < 0xD800 || c > 0xDFFF) {
            all.push_back(static_cast<char16_t>(c));
        }
    }
    all += u"\U00010000\U0010FFFF";
    EXPECT_EQ(Common::UTF8ToUTF16W(Common::UTF16ToUTF8(all)), all);
}

TEST(StringUtil, LowerCaseAndSplit) {
    EXPECT_EQ(Common::ToLower("GnmDriver.SO\xC3\x89"), "gnmdriver.so\xC3\x89"); // ASCII only
    using V = std::vector<std::string>;
    // An empty piece between separators is kept, but nothing is added after a trailing separator,
    // so "," gives one empty piece and "" none.
    EXPECT_EQ(Common::SplitString("a,b,,c,", ','), (V{"a", "b", "", "c"}));
    EXPECT_EQ(Common::SplitString("", ','), V{});
    EXPECT_EQ(Common::SplitString(",", ','), V{""});
    EXPECT_EQ(Common::U8stringToString(u8"\u00E9"), "\xC3\xA9");
}

} // namespace string_util_test
