/*
 * Checks the status line and header field parsers on fixed text, by return code and by the pointer
 * and length they hand back. Both parsers take a buffer with an explicit length and return their
 * text as a place inside that buffer, so the strings must outlive the checks. Tables cover the
 * ordinary rows, and single calls after them cover null arguments and short lengths.
 */
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_parse.h"

namespace Libraries::Http {
namespace {

TEST(HttpParse, StatusLines) {
    struct Case {
        std::string line;
        int result;
        int major, minor, code;
        std::string phrase;
    };
    // Failing rows show how far the scan came. "HTTP/1x1" has stored major 1 but leaves minor 0,
    // and "HTTP/1" ends before a dot and leaves both 0. A code that is cut short or holds a letter
    // stays -1, while a missing line feed fails with the code 200 already stored.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", 17, 1, 1, 200, " OK"},
        {"HTTP/1.0 404\n", 13, 1, 0, 404, ""},
        {"HTTP/2.0 301 Moved\r\nLocation: x\r\n", 20, 2, 0, 301, " Moved"},
        {"HTTP/1.1 200\r\n", 14, 1, 1, 200, ""},
        {"http/1.1 200 OK\r\n", ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE, 0, 0, -1, ""},
        {"HTTP/1.1 200 OK", ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE, 1, 1, 200, ""},
        {"HTTP/1.1 20", ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE, 1, 1, -1, ""},
        {"HTTP/1", ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE, 0, 0, -1, ""},
        {"HTTP/1x1 200 OK\n", ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE, 1, 0, -1, ""},
        {"HTTP/1.1\t200 OK\n", ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE, 1, 1, -1, ""},
        {"HTTP/1.1 2x0 OK\n", ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE, 1, 1, -1, ""},
        // Version digits saturate instead of overflowing.
        {"HTTP/99999999999999999999.1 200 OK\n", 35, INT_MAX, 1, 200, " OK"},
    };
    for (const Case& c : cases) {
        // Starting the versions at -1 proves that the parser writes them even when it fails, since
        // the failing rows expect 0 where nothing was read.
        int major = -1, minor = -1, code = -1;
        const char* phrase = nullptr;
        std::uint64_t phrase_len = 99;
        const int r = sceHttpParseStatusLine(c.line.data(), c.line.size(), &major, &minor, &code, &phrase, &phrase_len);
        EXPECT_EQ(r, c.result) << c.line;
        EXPECT_EQ(major, c.major) << c.line;
        EXPECT_EQ(minor, c.minor) << c.line;
        EXPECT_EQ(code, c.code) << c.line;
        if (r > 0) {
            EXPECT_EQ(std::string(phrase, phrase_len), c.phrase) << c.line;
            // The phrase begins right after the three code digits, so it keeps its leading space.
            // In the first row the space is at 8 and the phrase at 12.
            EXPECT_EQ(phrase, c.line.data() + c.line.find(' ') + 4) << c.line;
        }
    }
    int v = 0;
    const char* p = nullptr;
    std::uint64_t n = 0;
    EXPECT_EQ(sceHttpParseStatusLine(nullptr, 17, &v, &v, &v, &p, &n), ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
    // One missing output pointer is enough for a refusal, with another code than a missing line
    // gets.
    EXPECT_EQ(sceHttpParseStatusLine("HTTP/1.1 200 OK\r\n", 17, &v, nullptr, &v, &p, &n),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE);
    // The length bounds the scan: the "\n" beyond it is not seen.
    EXPECT_EQ(sceHttpParseStatusLine("HTTP/1.1 200 OK\r\n", 15, &v, &v, &v, &p, &n),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
}

// Names match without regard to case but only as a whole from the start of a line, so "Length"
// does not find Content-Length. A space before the colon, as in "Host :", keeps that line from
// matching.
TEST(HttpParse, ResponseHeaderFields) {
    // X carries a folded value whose second line starts with a space; it is returned with the line
    // break inside. Tail ends with the buffer instead of a line break.
    const std::string block = "HTTP/1.1 200 OK\r\nContent-Length:  12\r\nX: a\r\n b\r\nHost : x\r\n"
                              "Empty:   \r\nNext: line\r\nTail:\tend";
    struct Case {
        const char* field;
        int result;
        const char* value; // null: no value
    };
    const Case cases[] = {
        {"content-length", 0, "12"},
        {"Length", ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND, nullptr},
        {"X", 0, "a\r\n b"},
        {"Host", ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND, nullptr},
        {"Empty", 0, nullptr}, // an empty field never takes the next line as its value
        {"Next", 0, "line"},
        {"TAIL", 0, "end"},
        {"Missing", ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND, nullptr},
        {" b", ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        // Neither start value is a valid answer for an empty field, so the null and the 0 expected
        // below must have been written by the call.
        const char* value = "untouched";
        std::uint64_t len = 99;
        const int r = sceHttpParseResponseHeader(block.data(), block.size(), c.field, &value, &len);
        EXPECT_EQ(r, c.result) << c.field;
        if (r != 0) {
            continue;
        }
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr) << c.field;
            EXPECT_EQ(len, 0u) << c.field;
        } else {
            ASSERT_NE(value, nullptr) << c.field;
            // The value is a view into the block, not a copy, and has no terminator of its own;
            // its length must be used to read it.
            EXPECT_GE(value, block.data());
            EXPECT_EQ(std::string(value, len), c.value) << c.field;
        }
    }
    const char* value = nullptr;
    std::uint64_t len = 0;
    const std::string last = "A: 1\r\nB:";
    ASSERT_EQ(sceHttpParseResponseHeader(last.data(), last.size(), "B", &value, &len), 0); // colon is the last byte
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(len, 0u);
    // Only blanks up to the end of the buffer count as an empty value, the same as nothing after
    // the colon.
    const std::string bare = "A: 1\r\nB:   ";
    EXPECT_EQ(sceHttpParseResponseHeader(bare.data(), bare.size(), "B", &value, &len), 0);
    EXPECT_EQ(value, nullptr);
    // A length of 0 is a valid, empty block in which nothing is found, whereas a null block is an
    // invalid response.
    EXPECT_EQ(sceHttpParseResponseHeader(block.data(), 0, "X", &value, &len), ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND);
    EXPECT_EQ(sceHttpParseResponseHeader(nullptr, 4, "X", &value, &len), ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
    EXPECT_EQ(sceHttpParseResponseHeader(block.data(), 4, "X", nullptr, &len),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE);
}

} // namespace
} // namespace Libraries::Http
