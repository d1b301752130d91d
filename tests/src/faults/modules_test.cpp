// The fault path's module table, against the loader's own answer (dladdr) as the oracle.
#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>

#include "probe_fault_modules.h"

namespace {

// The loader's name of the module at `address` (with `resolved`, of the file a symbolic link
// leads to, as the process's mappings show it) and its base.
std::string DladdrName(const void* address, uint64_t& base, bool resolved) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    base = reinterpret_cast<uint64_t>(info.dli_fbase);
    std::string path = info.dli_fname;
    if (resolved) {
        char* real = realpath(info.dli_fname, nullptr);
        path = real != nullptr ? real : path;
        free(real);
    }
    return path.substr(path.rfind('/') + 1);
}

void ExpectSameAsTheLoader(const void* address, const char* what, bool resolved = false) {
    uint64_t base = 0;
    const std::string expected = DladdrName(address, base, resolved);
    ASSERT_NE(expected, "") << what;
    ModuleHit hit;
    ASSERT_TRUE(fault_module_at(reinterpret_cast<uint64_t>(address), hit)) << what;
    EXPECT_EQ(hit.name, expected) << what;
    EXPECT_EQ(hit.base, base) << what;
}

int local_data = 0;

TEST(FaultModules, NamesModulesAsTheLoaderDoes) {
    fault_modules_refresh();
    ExpectSameAsTheLoader(reinterpret_cast<const void*>(&ExpectSameAsTheLoader), "the program's code");
    ExpectSameAsTheLoader(&local_data, "the program's data");
    ExpectSameAsTheLoader(reinterpret_cast<const void*>(&dlsym), "libc");
    ExpectSameAsTheLoader(reinterpret_cast<const void*>(&testing::UnitTest::GetInstance), "a library or the program");
    int on_stack = 0;
    ModuleHit hit;
    EXPECT_FALSE(fault_module_at(reinterpret_cast<uint64_t>(&on_stack), hit)) << "the stack is in no module";
    EXPECT_FALSE(fault_module_at(0, hit));
}

// A library loaded after the table was taken is found through the process's mappings, and by the
// table itself once a poll has seen the loader's count change; after unloading, neither names it.
TEST(FaultModules, ALibraryLoadedLaterIsFoundBeforeAndAfterTheRefresh) {
    fault_modules_refresh();
    // The first of some common libraries that the program has not loaded already.
    const std::pair<const char*, const char*> candidates[] = {
        {"libz.so.1", "crc32"}, {"libbz2.so.1.0", "BZ2_bzlibVersion"}, {"libsqlite3.so.0", "sqlite3_libversion"},
        {"libcrypt.so.1", "crypt"}};
    const char* name = nullptr;
    const char* symbol = nullptr;
    for (const auto& [file, entry] : candidates) {
        if (void* loaded = dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
            dlclose(loaded);
            continue;
        }
        name = file;
        symbol = entry;
        break;
    }
    void* library = name != nullptr ? dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (library == nullptr) {
        GTEST_SKIP() << "no library that is not loaded yet is installed";
    }
    const void* function = dlsym(library, symbol);
    ASSERT_NE(function, nullptr);
    ExpectSameAsTheLoader(function, "before the refresh", true);
    fault_modules_refresh_if_changed();
    ExpectSameAsTheLoader(function, "after the refresh");
    const auto address = reinterpret_cast<uint64_t>(function);
    dlclose(library);
    if (void* still = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        dlclose(still);
        GTEST_SKIP() << name << " stays loaded by another user";
    }
    fault_modules_refresh_if_changed();
    ModuleHit hit;
    EXPECT_TRUE(!fault_module_at(address, hit) || std::string(hit.name) != name);
}

} // namespace
