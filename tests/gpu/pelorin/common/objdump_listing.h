// objdump as an independent oracle for x86-64 machine code: its Intel-syntax listing of a byte
// string, in the normalised form that Zydis's text is compared in.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/types.h"

namespace KqTest {

// objdump and Zydis spell the same Intel syntax a little differently (blanks after commas, "0x08"
// vs "0x8", "jz" vs "je", "cmovnbe" vs "cmova", "movabs" for a 64-bit immediate): compare both after the same normalisation.
// String instructions and multi-byte nops are left out by the callers: the two show their
// implicit operands differently.
inline std::string Normalise(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    text = std::regex_replace(text, std::regex{"\\s+"}, " ");
    text = std::regex_replace(text, std::regex{" ?, ?"}, ",");
    text = std::regex_replace(text, std::regex{"0x0+([0-9a-f])"}, "0x$1");
    text = std::regex_replace(text, std::regex{"^ | $"}, "");
    text = std::regex_replace(text, std::regex{"^jz "}, "je ");
    text = std::regex_replace(text, std::regex{"^cmovnbe "}, "cmova ");
    text = std::regex_replace(text, std::regex{"^movabs "}, "mov ");
    return text;
}

/// One normalised line per instruction of `bytes` disassembled at `base`, or empty when objdump
/// could not be run.
inline std::vector<std::string> ObjdumpListing(const std::vector<u8>& bytes, u64 base) {
    char path[] = "/tmp/kq_objdump_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return {};
    }
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    std::vector<std::string> listing;
    if (written) {
        char vma[32];
        std::snprintf(vma, sizeof(vma), "%#llx", static_cast<unsigned long long>(base));
        const std::string command = std::string{"objdump -D -b binary -m i386:x86-64 -M intel --adjust-vma="} + vma +
                                    " " + path + " 2>&1";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char line[512];
            const std::regex row{"^ *([0-9a-f]+):\t[0-9a-f ]+\t(.*)$"};
            while (std::fgets(line, sizeof(line), pipe)) {
                std::string text{line};
                if (!text.empty() && text.back() == '\n') {
                    text.pop_back();
                }
                std::smatch m;
                if (std::regex_match(text, m, row)) {
                    // objdump appends the target's symbol ("<.data+0x..>") to branches: drop it.
                    listing.push_back(Normalise(std::regex_replace(m[2].str(), std::regex{" *<[^>]*>$"}, "")));
                }
            }
            pclose(pipe);
        }
    }
    unlink(path);
    return listing;
}

} // namespace KqTest
