#include "core/libraries/network/outside_json.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace Libraries::Http {

std::size_t JsonNestingDepth(std::string_view text, std::size_t stop) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size() && deepest < stop; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::min(deepest, stop);
}

bool ParseOutsideJson(std::string_view text, nlohmann::json& out, std::string& error) {
    if (JsonNestingDepth(text, kMaxJsonDepth + 1) > kMaxJsonDepth) {
        out = nlohmann::json(nlohmann::json::value_t::discarded);
        error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    out = nlohmann::json::parse(text.begin(), text.end(), nullptr, false, false);
    if (out.is_discarded()) {
        error = "bad JSON";
        return false;
    }
    return true;
}

} // namespace Libraries::Http
