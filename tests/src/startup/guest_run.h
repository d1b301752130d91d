// Runs the real runtime executable on boot files made from the test guest programs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "boot_writer.h"

struct RunResult {
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;  // the ending signal, or 0
    std::string out;
    std::string err;
    long peak_rss_kib = 0; // the process's peak resident memory (its VmHWM at exit)
    int peak_threads = 0;  // the most threads the process was seen with (sampled every 20 ms)
};

// Starts build/src/quenrow with `args` and an environment without KQ_ and TQ_ variables plus
// `env`; collects both streams. A run longer than 180 seconds (a hang) is killed.
RunResult RunQuenrow(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {});
// The same with `folder` as the working folder (empty: the test's own).
RunResult RunQuenrowIn(const std::string& folder, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {});

// A guest program's ELF file in the build tree ("probe_guest", "module_lib", "sample").
std::string GuestElf(const std::string& name);

// A fresh folder for the calling test, removed with the process's temporary files.
std::string TestDir();

// probe_guest as a boot file of `version` (with module_lib as its linked module from version 3
// on); "sceUnservedObject" is a data import.
kqboot::BuiltBoot ProbeBoot(int version, const std::string& init = "module_start");

// The names in `folder` other than "." and "..", in the order it lists them (none when it cannot
// be read).
std::vector<std::string> FolderEntries(const std::string& folder);

// Writes `bytes` to a file in TestDir() and returns its path.
std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes);
