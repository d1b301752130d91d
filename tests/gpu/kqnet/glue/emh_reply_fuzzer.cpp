// Replies of the session service, whatever their bytes: judging one never throws or crashes, a
// success holds JSON, and the member readers answer every member of it. The first byte picks the
// status.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/libraries/network/outside_json.h"
#include "emh/emh_internal.h"

namespace {

constexpr int kStatuses[] = {200, 201, 204, 299, 302, 400, 401, 404, 500, 0};

void ReadMembers(const nlohmann::json& o) {
    static const char* const kKeys[] = {"Message", "roomId", "code", "", "events", "seq"};
    for (const char* key : kKeys) {
        (void)KqEmh::StrOf(o, key, "d");
        (void)KqEmh::IntOf(o, key, -1);
    }
    if (o.is_object()) {
        for (const auto& [key, value] : o.items()) {
            const std::string text = KqEmh::StrOf(o, key.c_str(), "d");
            const std::int64_t number = KqEmh::IntOf(o, key.c_str(), -1);
            if (value.is_string() && text != value.get_ref<const std::string&>() && key.find('\0') == std::string::npos) {
                std::abort();
            }
            (void)number;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        // The judgement prints its first failures; the fuzzer's output stays readable without them.
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    KqEmh::Detail::HttpResult r;
    r.status = kStatuses[data[0] % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
    r.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    if (r.status == 0) {
        r.error = "Failed to read connection";
    }
    nlohmann::json out;
    std::string error;
    const bool ok = KqEmh::Detail::ParseReply("POST /fuzz", r, out, error);
    if (ok != (r.status >= 200 && r.status <= 299 && !out.is_discarded())) {
        std::abort();
    }
    if (!ok && error.empty()) {
        std::abort();
    }
    ReadMembers(out);
    // A body that parses is also read as the object it might hold; one nested past the bound never
    // becomes a value.
    nlohmann::json body;
    std::string parse_error;
    const bool parsed = Libraries::Http::ParseOutsideJson(r.body, body, parse_error);
    const bool too_deep =
        Libraries::Http::JsonNestingDepth(r.body, Libraries::Http::kMaxJsonDepth + 1) > Libraries::Http::kMaxJsonDepth;
    if (parsed == body.is_discarded() || (too_deep && (parsed || parse_error != "JSON nested deeper than 256 levels"))) {
        std::abort();
    }
    ReadMembers(body);
    // Whatever came back can be written as a request body again.
    (void)KqEmh::Detail::BodyText(out);
    return 0;
}
