// The one parse of JSON from outside: nesting is counted as the parser would build it (brackets in
// strings and after escapes do not count), text nested deeper than the bound is refused before any
// value is built, and the bound itself still parses.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/libraries/network/outside_json.h"

namespace outside_json_test {

using Libraries::Http::JsonNestingDepth;
using Libraries::Http::kMaxJsonDepth;
using Libraries::Http::ParseOutsideJson;

std::string Nested(std::size_t depth, const std::string& inside = "") {
    return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(OutsideJson, NestingIsCountedOutsideStringsOnly) {
    const struct {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"", 0},
        {"17", 0},
        {"\"[[[{{{\"", 0},
        {"[]", 1},
        {"{\"a\":[1,{\"b\":[]}]}", 4},
        {"[[],[],[[]]]", 3},
        {"[\"]]]\",[\"[\"]]", 2},
        {"[\"\\\"[[\"]", 1},
        {"[\"\\\\\",[[]]]", 3},
        {"]]]]]][[", 2},
        {"[[[[", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonNestingDepth(c.text, 1000), c.depth) << c.text;
    }
    EXPECT_EQ(JsonNestingDepth(Nested(5000), 300), 300u);
}

TEST(OutsideJson, TheBoundParsesAndOneLevelMoreIsRefused) {
    nlohmann::json out;
    std::string error;
    // The outermost object is level 1.
    const std::string at_bound = "{\"k\":" + Nested(kMaxJsonDepth - 1, "7") + "}";
    ASSERT_TRUE(ParseOutsideJson(at_bound, out, error)) << error;
    EXPECT_EQ(JsonNestingDepth(at_bound, 1000), kMaxJsonDepth);
    EXPECT_TRUE(out.is_object());

    const std::string past = "{\"k\":" + Nested(kMaxJsonDepth, "7") + "}";
    EXPECT_FALSE(ParseOutsideJson(past, out, error));
    EXPECT_EQ(error, "JSON nested deeper than 256 levels");
    EXPECT_TRUE(out.is_discarded());
}

TEST(OutsideJson, AMillionLevelsAndMalformedTextFailWithTheirErrors) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {Nested(1000000), "JSON nested deeper than 256 levels"},
        // Unclosed: the parser would have built every level before finding the end.
        {std::string(1000000, '['), "JSON nested deeper than 256 levels"},
        {std::string(1000000, '{'), "JSON nested deeper than 256 levels"},
        {"", "bad JSON"},
        {"{\"a\":", "bad JSON"},
        {"[1,]", "bad JSON"},
        {"{/* no comments */}", "bad JSON"},
        {"<html>", "bad JSON"},
    };
    for (const auto& c : cases) {
        nlohmann::json out = nlohmann::json::object();
        std::string error;
        EXPECT_FALSE(ParseOutsideJson(c.text, out, error)) << c.text.substr(0, 16);
        EXPECT_EQ(error, c.error) << c.text.substr(0, 16);
        EXPECT_TRUE(out.is_discarded());
    }
    // A deep value inside a string is text, not nesting.
    nlohmann::json out;
    std::string error;
    ASSERT_TRUE(ParseOutsideJson("{\"s\":\"" + Nested(100000) + "\"}", out, error)) << error;
    EXPECT_EQ(out["s"].get<std::string>().size(), 200000u);
}

} // namespace outside_json_test
