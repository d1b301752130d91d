// The trophy files on any bytes: a package header and entry table give an icon only inside the
// limits and only for the entry of that name; state lines give ids 0 to 127 and positive times
// that print back as they parse; name lines keep the grade and name within their limits.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "runtime_trophy_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int id = data[0] % kTrophyCount;
    // Exactly the input's bytes, so that a read past them is caught.
    std::vector<uint8_t> bytes(data + 1, data + size);

    uint32_t entries = 0;
    uint32_t entry_size = 0;
    if (trophy_package_header(bytes.data(), bytes.size(), &entries, &entry_size)) {
        FuzzCheck(entries >= 1 && entries <= kTrophyPackageEntryLimit, "entry count in range");
        FuzzCheck(entry_size >= 48 && entry_size <= 64, "entry size in range");
        const size_t table = std::min<size_t>(bytes.size() - kTrophyPackageHeader, size_t{entries} * entry_size);
        std::vector<uint8_t> copy(bytes.begin() + kTrophyPackageHeader,
                                  bytes.begin() + static_cast<std::ptrdiff_t>(kTrophyPackageHeader + table));
        TrophyIconPlace place{};
        if (trophy_package_icon(copy.data(), copy.size(), entry_size, id, &place)) {
            FuzzCheck(place.size >= 1 && place.size <= kTrophyIconLimit, "icon size in range");
            char wanted[16];
            std::snprintf(wanted, sizeof wanted, "TROP%03d.PNG", id);
            bool named = false;
            for (size_t at = 0; at + entry_size <= copy.size() && !named; at += entry_size) {
                named = std::strncmp(reinterpret_cast<const char*>(&copy[at]), wanted, 32) == 0;
            }
            FuzzCheck(named, "an entry of that name exists");
        }
    }

    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        int trophy = -1;
        int64_t time = 0;
        if (trophy_parse_state_line(line, &trophy, &time)) {
            FuzzCheck(trophy >= 0 && trophy < kTrophyCount && time > 0, "state line in range");
            char printed[48];
            std::snprintf(printed, sizeof printed, "%d %lld", trophy, static_cast<long long>(time));
            int again = -1;
            int64_t time_again = 0;
            FuzzCheck(trophy_parse_state_line(printed, &again, &time_again) && again == trophy && time_again == time,
                      "a state line prints back as it parses");
        }
        std::string grade;
        std::string name;
        if (trophy_parse_name_line(line, id, &grade, &name)) {
            FuzzCheck(grade.size() <= kTrophyGradeLimit && name.size() <= kTrophyNameLimit, "name line within limits");
            FuzzCheck(grade.find('\t') == std::string::npos, "the grade holds no tab");
        }
        start = end + 1;
    }
    return 0;
}
