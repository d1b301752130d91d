// Checks and reads of the save-data records the game hands over; pure, so they can be fuzzed.
#include "runtime_savedata_records.h"

#include <algorithm>
#include <cstring>

namespace savedata {

namespace {

constexpr size_t kTitleLimit = 15;

} // namespace

// Title ids are letters and digits ("CUSA01234"), so a root built from one stays a single folder.
bool is_title_id(std::string_view text) {
    return !text.empty() && text.size() <= kTitleLimit &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

bool read_title(const TitleId* record, std::string& title) {
    title.clear();
    if (record == nullptr || record->data[0] == '\0') {
        return true;
    }
    const size_t length = strnlen(record->data, sizeof(record->data));
    if (length == sizeof(record->data)) {
        return false;
    }
    title.assign(record->data, length);
    return is_title_id(title);
}

// A save's folder name: 1 to 31 characters, no separators, no "..", not hidden.
bool read_dir_name(const DirName* record, std::string& name) {
    if (record == nullptr) {
        return false;
    }
    const size_t length = strnlen(record->data, sizeof(record->data));
    if (length == 0 || length == sizeof(record->data)) {
        return false;
    }
    const std::string_view text(record->data, length);
    if (text[0] == '.' || text.find_first_of("/\\") != std::string_view::npos ||
        text.find("..") != std::string_view::npos) {
        return false;
    }
    name.assign(text);
    return true;
}

// SQL LIKE: '%' any run of characters, '_' any one, everything else itself; the whole name.
bool name_like(std::string_view name, std::string_view pattern) {
    size_t n = 0, p = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        // '%' is a wildcard before it is a character, also against a '%' in the name.
        if (p < pattern.size() && pattern[p] == '%') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '_' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '%') {
        ++p;
    }
    return p == pattern.size();
}

bool set_param(Param& param, uint32_t type, const void* buffer, uint64_t size) {
    const auto* bytes = static_cast<const char*>(buffer);
    auto set_text = [&](char* field, size_t limit) {
        const size_t length = size != 0 ? strnlen(bytes, std::min<uint64_t>(size, limit)) : 0;
        std::memset(field, 0, limit + 1);
        if (length != 0) {
            std::memcpy(field, bytes, length);
        }
    };
    switch (type) {
    case 0:
        if (size < sizeof(Param)) {
            return false;
        }
        std::memcpy(&param, buffer, sizeof(Param));
        return true;
    case 1:
        set_text(param.title, sizeof(param.title) - 1);
        return true;
    case 2:
        set_text(param.subtitle, sizeof(param.subtitle) - 1);
        return true;
    case 3:
        set_text(param.detail, sizeof(param.detail) - 1);
        return true;
    case 4:
        if (size < sizeof(param.user_param)) {
            return false;
        }
        std::memcpy(&param.user_param, buffer, sizeof(param.user_param));
        return true;
    default:
        return false;
    }
}

} // namespace savedata
