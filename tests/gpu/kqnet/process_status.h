// The test process's own counts from /proc/self/status (threads, resident and peak memory) and a
// reset of its peak, for the tests that bound what a hostile peer or server costs.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace KqTest {

/// The number after `field` ("Threads:", or "VmRSS:" and "VmHWM:" in KiB); 0 when absent.
inline std::uint64_t ProcessStatus(const char* field) {
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return 0;
}

inline int ProcessThreads() {
    return static_cast<int>(ProcessStatus("Threads:"));
}

/// The peak resident size starts again from the present one.
inline void ResetPeakMemory() {
    std::ofstream{"/proc/self/clear_refs"} << "5";
}

} // namespace KqTest
