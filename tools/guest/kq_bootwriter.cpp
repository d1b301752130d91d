// Command-line front of the test-only boot-file writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot_writer.h"

namespace {

// Turns the command line into a build spec, has the boot image built and written, then optionally
// writes a patch file against it. Patch and pointer arguments are kept as text while parsing and
// become image offsets only after the build, which supplies the symbol table. The text helpers
// report bad input by throwing WriterError, which main turns into exit code 1; wrong usage gives 2
// and success 0.
const char kUsage[] =
    "usage: kq_bootwriter --out FILE [--version 1..5] [--capabilities N] [--codes SYMBOL=CODES]...\n"
    "                     [--data SYMBOL]... [--module ELF[:INIT]]... MAIN.elf\n"
    "                     [--patch-out FILE [--patch-base N] [--patch SYM[+OFF]=HEX]...\n"
    "                      [--patch-pointer SYM[+OFF]=SYM[+OFF]]...]\n";

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8. The
// whole text must be consumed, so "12k" throws. Empty text needs its own test because strtoull
// then stops at the terminator, just as it does after a complete number.
uint64_t Number(const std::string& text) {
    char* end = nullptr;
    const uint64_t v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0') {
        throw kqboot::WriterError("not a number: " + text);
    }
    return v;
}

// "symbol" or "symbol+offset" as an image offset.
uint64_t Location(const kqboot::BuiltBoot& built, const std::string& text) {
    const size_t plus = text.find('+');
    const std::string symbol = text.substr(0, plus);
    const auto it = built.symbols.find(symbol);
    if (it == built.symbols.end()) {
        throw kqboot::WriterError("unknown symbol " + symbol);
    }
    // With a symbol at 0x200, "name+0x10" gives 0x210.
    return it->second + (plus == std::string::npos ? 0 : Number(text.substr(plus + 1)));
}

// Cuts at the first '=', so further ones stay in the second half. Either half may be empty.
std::pair<std::string, std::string> Split(const std::string& text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        throw kqboot::WriterError("expected A=B: " + text);
    }
    return {text.substr(0, eq), text.substr(eq + 1)};
}

} // namespace

int main(int argc, char** argv) {
    try {
        kqboot::BuildSpec spec;
        std::string out, patch_out;
        uint64_t patch_base = 0;
        std::vector<std::pair<std::string, std::string>> patches, pointers;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Captures i by reference and advances it, so the loop does not read the value again
            // as an argument. The next argument is taken even when it starts with "--".
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw kqboot::WriterError(arg + " needs a value");
                }
                return argv[++i];
            };
            if (arg == "--out") {
                out = value();
            } else if (arg == "--version") {
                spec.version = static_cast<int>(Number(value()));
            } else if (arg == "--capabilities") {
                spec.capabilities = Number(value());
            } else if (arg == "--codes") {
                spec.codes.insert(Split(value()));
            } else if (arg == "--data") {
                spec.data_symbols.insert(value());
            } else if (arg == "--module") {
                const std::string v = value();
                const size_t colon = v.find(':');
                kqboot::ModuleSpec m;
                m.path = v.substr(0, colon);
                // Without a colon, substr above took the whole text as the path and init_symbol
                // keeps its default.
                if (colon != std::string::npos) {
                    m.init_symbol = v.substr(colon + 1);
                }
                spec.modules.push_back(m);
            } else if (arg == "--patch-out") {
                patch_out = value();
            } else if (arg == "--patch-base") {
                patch_base = Number(value());
            } else if (arg == "--patch") {
                patches.push_back(Split(value()));
            } else if (arg == "--patch-pointer") {
                pointers.push_back(Split(value()));
            } else if (arg.rfind("--", 0) == 0 || !spec.main_path.empty()) {
                std::fputs(kUsage, stderr);
                return 2;
            } else {
                spec.main_path = arg;
            }
        }
        if (out.empty() || spec.main_path.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        const kqboot::BuiltBoot built = kqboot::build_boot(spec);
        // Written before any patch is resolved, so an unknown patch symbol ends with 1 while this
        // file already exists.
        kqboot::write_file(out, built.file.serialize());
        if (!patch_out.empty()) {
            kqboot::PatchFile patch;
            patch.base = patch_base;
            for (const auto& [where, hex] : patches) {
                kqboot::PatchRecord r{Location(built, where), {}};
                if (hex.size() % 2 != 0) {
                    throw kqboot::WriterError("odd hex length: " + hex);
                }
                for (size_t k = 0; k < hex.size(); k += 2) {
                    // The added "0x" makes Number read the pair as hex: "90c3" becomes the bytes
                    // 0x90, 0xC3. Without it "10" would be read as ten.
                    r.bytes.push_back(static_cast<uint8_t>(Number("0x" + hex.substr(k, 2))));
                }
                patch.records.push_back(r);
            }
            for (const auto& [where, target] : pointers) {
                // The stored value includes the base, but the record's own position stays an image
                // offset. Base 0x400000 and a target at 0x1230 give 0x401230, stored low byte
                // first as 30 12 40 and five zeros.
                const uint64_t v = patch_base + Location(built, target);
                kqboot::PatchRecord r{Location(built, where), {}};
                for (int k = 0; k < 8; ++k) {
                    r.bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
                }
                patch.records.push_back(r);
            }
            kqboot::write_file(patch_out, patch.serialize());
        }
    } catch (const kqboot::WriterError& e) {
        std::fprintf(stderr, "kq_bootwriter: %s\n", e.what());
        return 1;
    }
    return 0;
}
