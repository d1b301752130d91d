// Helpers of the file-system and save-data tests: a fresh folder per test and the guest exports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "runtime_nid.h"

// The export `symbol` of a library resolver, as the host function the guest would call.
template <typename F>
F* GuestExport(uint64_t (*resolve)(const char*), const char* symbol) {
    auto* function = reinterpret_cast<F*>(resolve(kq::Nid(symbol).data()));
    EXPECT_NE(function, nullptr) << symbol;
    return function;
}

// The code a `sce` export returns for a guest errno, as the guest's 64-bit register sees it.
inline int64_t KernelCode(int guest_errno) {
    return static_cast<int32_t>(0x80020000u | static_cast<uint32_t>(guest_errno));
}

class TempFolder : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kq_files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + root + "'";
        (void)std::system(command.c_str());
    }

    std::string Path(const std::string& name) const { return root + "/" + name; }

    static void MakeDirs(const std::string& path) {
        for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
            mkdir(path.substr(0, at).c_str(), 0755);
        }
        mkdir(path.c_str(), 0755);
    }
    static void WriteFile(const std::string& path, const std::string& text) {
        MakeDirs(path.substr(0, path.find_last_of('/')));
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    static std::string ReadFile(const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            return "<missing>";
        }
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
            text.append(buffer, n);
        }
        std::fclose(f);
        return text;
    }
    static bool Exists(const std::string& path) {
        struct stat st{};
        return lstat(path.c_str(), &st) == 0;
    }
    // Names in `folder` that end in ".kqtmp".
    static std::vector<std::string> Temporaries(const std::string& folder) {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder.c_str())) {
            while (const dirent* e = readdir(dir)) {
                if (std::string(e->d_name).ends_with(".kqtmp")) {
                    names.emplace_back(e->d_name);
                }
            }
            closedir(dir);
        }
        return names;
    }

    std::string root;
};
