// Runs a command line through the shell for the tests of the command-line tools: its standard
// output and error together, and its exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct ToolRun {
    int status = -1; // the exit status, or -1 when it did not exit
    std::string out;
};

inline ToolRun RunCommand(const std::string& command) {
    ToolRun run;
    FILE* const pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        run.out += buffer;
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
