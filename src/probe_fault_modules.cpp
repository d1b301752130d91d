#include "probe_fault_modules.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxModules = 512;
constexpr size_t kNamePool = 64 * 1024;

struct Range {
    uint64_t low, high, base;
    uint32_t name; // offset into the name pool
};

// One copy of the module table, sorted by address.
struct Table {
    Range ranges[kMaxModules];
    size_t count;
    char names[kNamePool];
    size_t names_used;
    unsigned long long adds, subs; // the loader's counters when it was taken
};

// Two tables: the writer fills the one not published, after every fault-path reader has left it,
// and then publishes it. A reader announces itself on the table it found published and checks
// that it is still published, so the writer never changes a table under a reader.
Table tables[2];
std::atomic<int> published{-1};
std::atomic<int> readers[2];
std::mutex writer; // one writer at a time

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The program's own file name: the loader names it "" (dladdr reports argv[0]).
const char* ProgramName() {
    return BaseName(program_invocation_name);
}

void AddName(Table& t, Range& r, const char* name) {
    const size_t length = std::min(std::strlen(name), kModuleNameSize - 1);
    if (t.names_used + length + 1 > kNamePool) {
        r.name = static_cast<uint32_t>(t.names_used > 0 ? t.names_used - 1 : 0); // the pool's last terminator
        return;
    }
    r.name = static_cast<uint32_t>(t.names_used);
    std::memcpy(t.names + t.names_used, name, length);
    t.names[t.names_used + length] = '\0';
    t.names_used += length + 1;
}

int Collect(dl_phdr_info* info, size_t, void* argument) {
    auto& t = *static_cast<Table*>(argument);
    t.adds = info->dlpi_adds;
    t.subs = info->dlpi_subs;
    uint64_t low = ~uint64_t{0}, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            low = std::min<uint64_t>(low, info->dlpi_addr + ph.p_vaddr);
            high = std::max<uint64_t>(high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
    }
    if (high == 0 || t.count == kMaxModules) {
        return 0;
    }
    Range& r = t.ranges[t.count++];
    r.low = low;
    r.high = high;
    r.base = low & ~uint64_t{4095};
    const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    AddName(t, r, *path != '\0' ? BaseName(path) : ProgramName());
    return 0;
}

void Refresh(bool only_if_changed) {
    std::lock_guard lock(writer);
    const int current = published.load();
    if (only_if_changed && current >= 0) {
        struct Counters {
            unsigned long long adds, subs;
        } now{};
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* argument) {
                *static_cast<Counters*>(argument) = {info->dlpi_adds, info->dlpi_subs};
                return 1;
            },
            &now);
        if (now.adds == tables[current].adds && now.subs == tables[current].subs) {
            return;
        }
    }
    const int next = current == 0 ? 1 : 0;
    while (readers[next].load() != 0) {
        sched_yield(); // a fault path still reads the table published before the current one
    }
    Table& t = tables[next];
    t.count = 0;
    t.names_used = 0;
    dl_iterate_phdr(Collect, &t);
    // Sorted by address for the lookup (a handful of hundred entries, once per change).
    for (size_t i = 1; i < t.count; ++i) {
        const Range r = t.ranges[i];
        size_t j = i;
        for (; j > 0 && t.ranges[j - 1].low > r.low; --j) {
            t.ranges[j] = t.ranges[j - 1];
        }
        t.ranges[j] = r;
    }
    published.store(next);
}

void CopyName(char (&out)[kModuleNameSize], const char* name, size_t length) {
    length = std::min(length, kModuleNameSize - 1);
    std::memcpy(out, name, length);
    out[length] = '\0';
}

bool FromTable(uint64_t address, ModuleHit& out) {
    int index = -1;
    for (;;) {
        index = published.load();
        if (index < 0) {
            return false;
        }
        readers[index].fetch_add(1);
        if (published.load() == index) {
            break;
        }
        readers[index].fetch_sub(1);
    }
    const Table& t = tables[index];
    size_t low = 0, high = t.count;
    while (low < high) { // the first range that starts above the address
        const size_t mid = (low + high) / 2;
        if (t.ranges[mid].low <= address) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    bool found = false;
    if (low > 0 && address < t.ranges[low - 1].high) {
        const Range& r = t.ranges[low - 1];
        out.base = r.base;
        CopyName(out.name, t.names + r.name, std::strlen(t.names + r.name));
        found = true;
    }
    readers[index].fetch_sub(1);
    return found;
}

uint64_t ParseHex(const char*& p, const char* end) {
    uint64_t value = 0;
    for (; p < end; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            break;
        }
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return value;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
struct MapsLine {
    uint64_t start, end, offset;
    const char* path; // null for anonymous memory
    size_t path_length;
};

bool ParseMapsLine(const char* p, const char* end, MapsLine& line) {
    line.start = ParseHex(p, end);
    if (p == end || *p++ != '-') {
        return false;
    }
    line.end = ParseHex(p, end);
    for (int field = 0; field < 2; ++field) { // to the offset, past the permissions
        while (p < end && *p != ' ') {
            ++p;
        }
        while (p < end && *p == ' ') {
            ++p;
        }
    }
    line.offset = ParseHex(p, end);
    for (int field = 0; field < 3; ++field) { // past the offset, the device and the inode
        while (p < end && *p != ' ') {
            ++p;
        }
        while (p < end && *p == ' ') {
            ++p;
        }
    }
    line.path = p < end && *p == '/' ? p : nullptr;
    line.path_length = line.path != nullptr ? static_cast<size_t>(end - p) : 0;
    return true;
}

bool FromMaps(uint64_t address, ModuleHit& out) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[4096];
    size_t filled = 0;
    bool found = false, done = false;
    // The first mapping of the file whose mappings the lines walk through now, as its base.
    char file[kModuleNameSize] = "";
    uint64_t file_base = 0;
    while (!done) {
        const ssize_t n = read(fd, buffer + filled, sizeof(buffer) - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<size_t>(n);
        char* line_start = buffer;
        char* const end = buffer + filled;
        for (char* newline; (newline = static_cast<char*>(std::memchr(line_start, '\n', end - line_start)));
             line_start = newline + 1) {
            MapsLine line{};
            if (!ParseMapsLine(line_start, newline, line)) {
                continue;
            }
            if (line.path != nullptr) {
                const char* slash = static_cast<const char*>(memrchr(line.path, '/', line.path_length));
                const char* name = slash != nullptr ? slash + 1 : line.path;
                const size_t name_length = static_cast<size_t>(line.path + line.path_length - name);
                if (line.offset == 0 || std::strncmp(file, name, name_length) != 0 || file[name_length] != '\0') {
                    CopyName(file, name, name_length);
                    file_base = line.offset == 0 ? line.start : line.start - line.offset;
                }
            } else {
                file[0] = '\0';
            }
            if (address >= line.start && address < line.end) {
                if (line.path != nullptr) {
                    out.base = file_base;
                    CopyName(out.name, file, std::strlen(file));
                    found = true;
                }
                done = true;
                break;
            }
            if (line.start > address) {
                done = true;
                break;
            }
        }
        // Keep the unfinished line; a line longer than the buffer is dropped.
        const size_t rest = static_cast<size_t>(end - line_start);
        if (rest == sizeof(buffer)) {
            filled = 0;
        } else {
            std::memmove(buffer, line_start, rest);
            filled = rest;
        }
    }
    close(fd);
    return found;
}

} // namespace

void fault_modules_refresh() {
    Refresh(false);
}

void fault_modules_refresh_if_changed() {
    Refresh(true);
}

bool fault_module_at(uint64_t address, ModuleHit& out) {
    if (address == 0) {
        return false;
    }
    return FromTable(address, out) || FromMaps(address, out);
}
