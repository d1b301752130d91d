// The export layer's lookups: symbol names by NID or full import name, and export table rows by
// symbol and codes.
#include "runtime_export.h"

#include <cstring>

namespace {

constexpr const char* kUnknownName = "name not resolved; see analysis.json import_name_hints";

} // namespace

// Compares only the NID part, so a full import name with its codes matches a bare NID row.
int compare_nid(const char* key, const char* row_nid) {
    return std::strncmp(key, row_nid, kq::kNidLength);
}

const char* runtime_symbol(const char* nid) {
    if (nid == nullptr) {
        return nullptr;
    }
    // import_names is generated in byte order, so an exact match is a binary search.
    const RuntimeName* first = import_names;
    // The range is first[0] to first[count - 1]. With 5 rows and half 2, a smaller middle row
    // leaves the 2 rows after it, a larger one the 2 before it.
    size_t count = import_names_count;
    while (count > 0) {
        const size_t half = count / 2;
        const int c = std::strcmp(first[half].nid, nid);
        if (c == 0) {
            return first[half].symbol;
        }
        if (c < 0) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    // The length test comes first so that the character after the NID is read only when it exists.
    // Other text there means this is no import name.
    if (strnlen(nid, kq::kNidLength + 1) < kq::kNidLength ||
        (nid[kq::kNidLength] != '#' && nid[kq::kNidLength] != '\0')) {
        return nullptr;
    }
    // This search relies on all_names being sorted by NID in strncmp order.
    size_t lo = 0, hi = all_names_count;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = compare_nid(nid, all_names[mid].nid);
        if (c == 0) {
            return all_names[mid].symbol;
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return nullptr;
}

// Never returns null, so the result can be printed directly.
const char* runtime_import_name(const char* name) {
    const char* symbol = runtime_symbol(name);
    return symbol != nullptr ? symbol : kUnknownName;
}

uint64_t runtime_lookup(const RuntimeExport* table, size_t count, const char* name) {
    const char* symbol = runtime_symbol(name);
    if (symbol == nullptr) {
        return 0;
    }
    // A null name has already returned above, as it has no symbol.
    const char* codes = std::strchr(name, '#');
    for (size_t i = 0; i < count; ++i) {
        const RuntimeExport& row = table[i];
        // The codes are the text after the first '#': a row with "M#N" matches "g8cM39EUZ6o#M#N".
        // A row without codes takes any, and the first match wins.
        if (std::strcmp(row.name, symbol) == 0 &&
            (row.codes == nullptr || (codes != nullptr && std::strcmp(codes + 1, row.codes) == 0))) {
            return reinterpret_cast<uint64_t>(row.function);
        }
    }
    return 0;
}
