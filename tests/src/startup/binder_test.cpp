// The import binder: NIDs, the generated name tables, symbol lookup and the resolver order.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "shim/kqgpu.h"
#include "runtime.h"
#include "runtime_file.h"
#include "runtime_libc.h"

namespace binder_test {

TEST(Nid, MatchesTheConsoleIdentifiers) {
    const std::pair<const char*, const char*> cases[] = {
        {"_init_env", "bzQExy189ZI"},
        {"memset", "8zTFvBIAIN8"},
        {"sceKernelGetProcParam", "959qrazPIrg"},
        {"atexit", "8G2LB+A3rzg"},             // '+' digit
        {"memmove", "+P6FRGH4LfA"},
        {"__stack_chk_guard", "f7uOxY9mM1U"},
        {"_sceKernelRtldSetApplicationHeapAPI", "p5EcQeEeJAE"},
    };
    for (const auto& [symbol, nid] : cases) {
        EXPECT_STREQ(kq::Nid(symbol).data(), nid) << symbol;
    }
    EXPECT_STREQ(KQ_IMPORT("Need_sceLibcInternal", "libSceLibcInternal"), "ZT4ODD2Ts9o#libSceLibcInternal");
    // A name longer than one SHA-1 block.
    EXPECT_STREQ(kq::Nid(std::string(200, 'x')).data(), "wALlJrAJxoA");
}

TEST(NameTables, AreSortedAndAgreeWithTheNids) {
    ASSERT_GT(all_names_count, 0u);
    for (size_t i = 0; i < all_names_count; ++i) {
        EXPECT_STREQ(all_names[i].nid, kq::Nid(all_names[i].symbol).data()) << all_names[i].symbol;
        if (i > 0) {
            EXPECT_LT(std::strcmp(all_names[i - 1].nid, all_names[i].nid), 0) << all_names[i].nid;
        }
    }
    for (size_t i = 0; i < import_names_count; ++i) {
        const std::string prefix = std::string(kq::Nid(import_names[i].symbol).data()) + "#";
        EXPECT_EQ(std::string(import_names[i].nid).substr(0, prefix.size()), prefix);
        if (i > 0) {
            EXPECT_LT(std::strcmp(import_names[i - 1].nid, import_names[i].nid), 0);
        }
    }
    // Every fixed C runtime import and every name of an export table is there.
    EXPECT_STREQ(runtime_symbol("2emaaluWzUw#q#q"), "__cxa_guard_abort");
    EXPECT_STREQ(runtime_symbol(KQ_IMPORT("write", "p#J")), "write");
}

TEST(Lookup, FindsSymbolsByFullNameOrNid) {
    struct Case {
        const char* name;
        const char* symbol; // null: not found
    };
    const Case cases[] = {
        {"8zTFvBIAIN8#q#q", "memset"},       // a full import name
        {"8zTFvBIAIN8#zz#Q", "memset"},      // unknown codes: by the NID
        {"8zTFvBIAIN8", "memset"},           // the NID alone
        {"8zTFvBIAIN", nullptr},             // 10 characters
        {"8zTFvBIAIN8x#q#q", nullptr},       // the twelfth character is neither '#' nor the end
        {"AAAAAAAAAAA#q#q", nullptr},        // unknown NID
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const char* found = runtime_symbol(c.name);
        if (c.symbol == nullptr) {
            EXPECT_EQ(found, nullptr) << c.name;
            EXPECT_STREQ(runtime_import_name(c.name), "name not resolved; see analysis.json import_name_hints");
        } else {
            EXPECT_STREQ(found, c.symbol) << c.name;
        }
    }
    EXPECT_EQ(compare_nid("8zTFvBIAIN8#a", "8zTFvBIAIN8#b"), 0);
}

int first_handler() {
    return 1;
}
int second_handler() {
    return 2;
}
int variadic_handler(const char*, ...) noexcept {
    return 3;
}

TEST(Lookup, FirstRowOfATableWins) {
    const RuntimeExport table[] = {
        {"memcpy", second_handler},
        {"memset", first_handler},
        {"memset", second_handler},
        {"strlen", variadic_handler},
    };
    EXPECT_EQ(runtime_lookup(table, "8zTFvBIAIN8#q#q"), reinterpret_cast<uint64_t>(&first_handler));
    EXPECT_EQ(runtime_lookup(table, "Q3VBxCXhUHs#x#y"), reinterpret_cast<uint64_t>(&second_handler));
    EXPECT_EQ(runtime_lookup(table, "AAAAAAAAAAA#q#q"), 0u); // no symbol name
    EXPECT_EQ(runtime_lookup(table, KQ_IMPORT("strlen", "q#q")), reinterpret_cast<uint64_t>(&variadic_handler));
    EXPECT_EQ(runtime_lookup(table, KQ_IMPORT("memcmp", "q#q")), 0u);
}

TEST(Lookup, RowsWithCodesAnswerOnlyImportsThatCarryThem) {
    const RuntimeExport table[] = {
        {"memset", first_handler, "q#q"},
        {"memset", second_handler},
        {"strlen", variadic_handler, "libSceLibcInternal"},
    };
    struct Case {
        const char* name;
        const void* expected;
    };
    const Case cases[] = {
        {KQ_IMPORT("memset", "q#q"), reinterpret_cast<const void*>(&first_handler)},
        {KQ_IMPORT("memset", "p#J"), reinterpret_cast<const void*>(&second_handler)},   // the row without codes
        {"8zTFvBIAIN8", reinterpret_cast<const void*>(&second_handler)},                // a bare NID has no codes
        {KQ_IMPORT("strlen", "libSceLibcInternal"), reinterpret_cast<const void*>(&variadic_handler)},
        {KQ_IMPORT("strlen", "q#q"), nullptr},
        {KQ_IMPORT("strlen", "libSceLibcInternalX"), nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime_lookup(table, c.name), reinterpret_cast<uint64_t>(c.expected)) << c.name;
    }
}

// Providers for the chain: each answers every name with its own tag.
uint64_t provider_a(const char*) {
    return 0xA000;
}
uint64_t provider_b(const char*) {
    return 0xB000;
}
uint64_t provider_none(const char*) {
    return 0;
}
uint64_t provider_writes(const char* name) {
    return std::strcmp(name, KQ_IMPORT("write", "p#J")) == 0 ? 0xC000 : 0;
}

TEST(Resolve, FollowsTheFixedOrder) {
    runtime_start(1);
    const RuntimeResolver chain[] = {provider_none, provider_writes, provider_a, provider_b};
    const char* write_name = KQ_IMPORT("write", "p#J");
    // The first provider that answers wins, in chain order.
    EXPECT_EQ(runtime_resolve_with(write_name, false, chain), 0xC000u);
    EXPECT_EQ(runtime_resolve_with("AAAAAAAAAAA#p#J", false, chain), 0xA000u);
    // The fixed C runtime names come before every provider.
    const uint64_t memset_handler = runtime_resolve_with(KQ_IMPORT("memset", "q#q"), false, chain);
    EXPECT_NE(memset_handler, 0xA000u);
    EXPECT_EQ(memset_handler, runtime_libc_resolve(KQ_IMPORT("memset", "q#q"), false));
    // Full names: other codes are not the fixed import.
    EXPECT_EQ(runtime_resolve_with("8zTFvBIAIN8#p#J", false, chain), 0xA000u);
    // Data imports are never asked of the providers.
    EXPECT_EQ(runtime_resolve_with("AAAAAAAAAAA#p#J", true, chain), 0u);
    const uint64_t canary = runtime_resolve_with(KQ_IMPORT("__stack_chk_guard", "p#J"), true, chain);
    ASSERT_NE(canary, 0u);
    EXPECT_NE(canary, memset_handler);
    const uint64_t seeded = *reinterpret_cast<const uint64_t*>(canary);
    EXPECT_NE(seeded, 0u);
    EXPECT_EQ(seeded & 0xFF, 0u);
    const uint64_t need = runtime_resolve_with(KQ_IMPORT("Need_sceLibcInternal", "libSceLibcInternal"), true, chain);
    ASSERT_NE(need, 0u);
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(need), 1);

    // Capability bit 0 clear: nothing is served.
    runtime_start(0);
    EXPECT_EQ(runtime_resolve_with(write_name, false, chain), 0u);
    EXPECT_EQ(runtime_resolve_with(KQ_IMPORT("memset", "q#q"), false, chain), 0u);
    EXPECT_EQ(runtime_resolve_with(KQ_IMPORT("__stack_chk_guard", "p#J"), true, chain), 0u);
}

TEST(Resolve, RuntimeServicesComeBeforeTheGpuLibrary) {
    const auto chain = runtime_resolver_chain();
    const auto gpu = std::find(chain.begin(), chain.end(), &kqgpu_resolve);
    const auto files = std::find(chain.begin(), chain.end(), &runtime_file_resolve);
    ASSERT_NE(gpu, chain.end());
    ASSERT_NE(files, chain.end());
    EXPECT_LT(files, gpu);
}

} // namespace binder_test
