// What pahole reads from this test process's own debug information: the layouts of the named
// records (comma-separated), as its text (empty when pahole could not run).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace KqTest {

inline std::string Pahole(const std::string& names) {
    const std::string command = "/usr/bin/pahole -C " + names + " /proc/" + std::to_string(::getpid()) + "/exe 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

} // namespace KqTest
