/*
 * Parses the text lines and binary package tables that trophy data comes in, working purely on
 * memory the caller supplies. Text is consumed from the front of a view by the blank and integer
 * helpers, while package fields are read as big-endian numbers. For packages, the header check
 * yields the entry size that the icon search then needs to step through the table. The parsers set
 * their outputs only on success, so a refused input leaves the caller's values as they were.
 */
#include "runtime_trophy_files.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kPackageMagic[4] = {0xDC, 0xA2, 0x4D, 0x00};
constexpr size_t kEntryName = 32;

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view SkipBlanks(std::string_view text) {
    while (!text.empty() && Blank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

// An optionally signed decimal integer at the start of `text`, consumed. False without digits or
// when it does not fit.
template <typename T>
bool TakeInteger(std::string_view& text, T* out) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            return false;
        }
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
    if (error != std::errc{}) {
        return false;
    }
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

// Each byte is widened before the shift, so a high first byte cannot overflow a signed int. Bytes
// 00 00 01 2C give 300.
uint32_t Big32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t Big64(const uint8_t* p) {
    return uint64_t{Big32(p)} << 32 | Big32(p + 4);
}

} // namespace

bool trophy_parse_state_line(std::string_view line, int* id, int64_t* time) {
    std::string_view rest = SkipBlanks(line);
    int parsed_id = 0;
    int64_t parsed_time = 0;
    // The blank after the id is required; without it "12+5" would pass as id 12 with time 5.
    if (!TakeInteger(rest, &parsed_id) || rest.empty() || !Blank(rest.front())) {
        return false;
    }
    rest = SkipBlanks(rest);
    if (!TakeInteger(rest, &parsed_time) || !SkipBlanks(rest).empty()) {
        return false;
    }
    // Callers index arrays with the id, and a time of 0 stands for not earned, so both are checked
    // here.
    if (parsed_id < 0 || parsed_id >= kTrophyCount || parsed_time <= 0) {
        return false;
    }
    *id = parsed_id;
    *time = parsed_time;
    return true;
}

bool trophy_parse_name_line(std::string_view line, int id, std::string* grade, std::string* name) {
    const size_t first = line.find('\t');
    // Without a first tab the search is skipped, because npos + 1 would wrap to 0.
    const size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    std::string_view lead = SkipBlanks(line.substr(0, first));
    int number = 0;
    if (!TakeInteger(lead, &number) || number != id) {
        return false;
    }
    std::string_view rest = line.substr(second + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) {
        rest.remove_suffix(1);
    }
    // For "5\tG\tName" the tabs are at 1 and 3, so the grade has 3 - 1 - 1 = 1 character. Later
    // tabs stay in the name, and both fields are cut at their byte limits.
    grade->assign(line.substr(first + 1, std::min(second - first - 1, kTrophyGradeLimit)));
    name->assign(rest.substr(0, kTrophyNameLimit));
    return true;
}

bool trophy_package_header(const uint8_t* header, size_t size, uint32_t* entries, uint32_t* entry_size) {
    if (size < kTrophyPackageHeader || std::memcmp(header, kPackageMagic, sizeof kPackageMagic) != 0) {
        return false;
    }
    const uint32_t count = Big32(header + 16);
    const uint32_t each = Big32(header + 20);
    // The icon search reads an entry's first 48 bytes, so a smaller entry would make it read past
    // the entry.
    if (count == 0 || each < 48 || each > 64) {
        return false;
    }
    *entries = std::min(count, kTrophyPackageEntryLimit);
    *entry_size = each;
    return true;
}

bool trophy_package_icon(const uint8_t* table, size_t size, uint32_t entry_size, int id, TrophyIconPlace* place) {
    if (entry_size < 48 || entry_size > 64 || id < 0 || id >= kTrophyCount) {
        return false;
    }
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "TROP%03d.PNG", id);
    const size_t wanted_length = std::strlen(wanted);
    // Comparing the remaining bytes avoids overflow and skips a partial entry at the end.
    for (size_t at = 0; at < size && size - at >= entry_size; at += entry_size) {
        const uint8_t* entry = table + at;
        // A name may fill all 32 bytes without a terminator, so its length is bounded. Comparing
        // lengths first stops a longer name from matching by its beginning.
        const size_t name_length = strnlen(reinterpret_cast<const char*>(entry), kEntryName);
        if (name_length != wanted_length || std::memcmp(entry, wanted, wanted_length) != 0) {
            continue;
        }
        const uint64_t data_size = Big64(entry + 40);
        // The first entry with the wanted name decides; an empty or oversized one ends the search.
        if (data_size == 0 || data_size > kTrophyIconLimit) {
            return false;
        }
        place->offset = static_cast<uint32_t>(Big64(entry + 32));
        place->size = static_cast<uint32_t>(data_size);
        return true;
    }
    return false;
}
