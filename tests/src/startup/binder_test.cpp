// The import binder: NIDs, the generated name tables, symbol lookup and the resolver order.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "shim/kqgpu.h"
#include "runtime.h"
#include "runtime_file.h"
#include "runtime_libc.h"
#include "runtime_services.h"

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
    const RuntimeLibrary chain[] = {{"none", provider_none}, {"writes", provider_writes}, {"a", provider_a},
                                    {"b", provider_b}};
    const char* write_name = KQ_IMPORT("write", "p#J");
    // The first provider that answers wins, in chain order, and is named with the answer.
    const RuntimeAnswer write = runtime_resolve_in(write_name, false, chain);
    EXPECT_EQ(write.host, 0xC000u);
    EXPECT_EQ(write.library, &chain[1]);
    EXPECT_EQ(runtime_resolve_in("AAAAAAAAAAA#p#J", false, chain).host, 0xA000u);
    // The fixed C runtime names come before every provider.
    const RuntimeAnswer memset_handler = runtime_resolve_in(KQ_IMPORT("memset", "q#q"), false, chain);
    EXPECT_NE(memset_handler.host, 0xA000u);
    EXPECT_EQ(memset_handler.host, runtime_libc_resolve(KQ_IMPORT("memset", "q#q"), false));
    EXPECT_EQ(memset_handler.library, nullptr);
    // Full names: other codes are not the fixed import.
    EXPECT_EQ(runtime_resolve_in("8zTFvBIAIN8#p#J", false, chain).host, 0xA000u);
    // Data imports are never asked of the providers.
    EXPECT_EQ(runtime_resolve_in("AAAAAAAAAAA#p#J", true, chain).host, 0u);
    const uint64_t canary = runtime_resolve_in(KQ_IMPORT("__stack_chk_guard", "p#J"), true, chain).host;
    ASSERT_NE(canary, 0u);
    EXPECT_NE(canary, memset_handler.host);
    const uint64_t seeded = *reinterpret_cast<const uint64_t*>(canary);
    EXPECT_NE(seeded, 0u);
    EXPECT_EQ(seeded & 0xFF, 0u);
    const uint64_t need =
        runtime_resolve_in(KQ_IMPORT("Need_sceLibcInternal", "libSceLibcInternal"), true, chain).host;
    ASSERT_NE(need, 0u);
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(need), 1);

    // Capability bit 0 clear: nothing is served.
    runtime_start(0);
    EXPECT_EQ(runtime_resolve_in(write_name, false, chain).host, 0u);
    EXPECT_EQ(runtime_resolve_in(KQ_IMPORT("memset", "q#q"), false, chain).host, 0u);
    EXPECT_EQ(runtime_resolve_in(KQ_IMPORT("__stack_chk_guard", "p#J"), true, chain).host, 0u);
    runtime_start(1);
}

// A made-up online table: it knows one import of each kind.
uint64_t online_table(const char* name) {
    for (const char* known : {KQ_IMPORT("sceNetSocket", "p#J"), KQ_IMPORT("sceNetCtlGetState", "p#J"),
                              KQ_IMPORT("sceNpGetState", "p#J"), KQ_IMPORT("sceNpTrophyUnlockTrophy", "p#J"),
                              KQ_IMPORT("write", "p#J")}) {
        if (std::strcmp(name, known) == 0) {
            return 0xD000;
        }
    }
    return 0;
}

// The rows' flags: online names go to the online table before the row that asks for it, by
// KQ_ONLINE; traced rows print their hits.
TEST(Resolve, OnlineNamesGoToTheOnlineTableFirstAndTracedHitsPrint) {
    runtime_start(1);
    const RuntimeLibrary chain[] = {{"writes", provider_writes},
                                    {"offline", provider_a, nullptr, kLibraryOnlineFirst},
                                    {"online", online_table, nullptr, kLibraryOnlineTable},
                                    {"last", provider_b, nullptr, kLibraryTraced}};
    struct Case {
        const char* online; // KQ_ONLINE, or null
        const char* symbol;
        uint64_t host;
        const char* printed;
    };
    const Case cases[] = {
        // Offline the sockets go to the online table first; nothing else does.
        {nullptr, "sceNetSocket", 0xD000, ""},
        {"0", "sceNetSocket", 0xD000, ""},
        {nullptr, "sceNetCtlGetState", 0xA000, ""},
        {nullptr, "sceNpGetState", 0xA000, ""},
        // Online every network, NP, HTTP and SSL name does, a miss saying so; trophies never.
        {"1", "sceNetCtlGetState", 0xD000, ""},
        {"1", "sceNpGetState", 0xD000, ""},
        {"1", "sceHttpInit", 0xA000, "Co-op: sceHttpInit has no online version; using the offline one\n"},
        {"1", "sceNpTrophyUnlockTrophy", 0xA000, ""},
        // A row before the online-first one wins over the online table.
        {"1", "write", 0xC000, ""},
    };
    for (const Case& c : cases) {
        if (c.online != nullptr) {
            setenv("KQ_ONLINE", c.online, 1);
        } else {
            unsetenv("KQ_ONLINE");
        }
        runtime_binder_reset_for_test();
        const std::string name = std::string(kq::Nid(c.symbol).data()) + "#p#J";
        testing::internal::CaptureStdout();
        const RuntimeAnswer answer = runtime_resolve_in(name.c_str(), false, chain);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.symbol;
        EXPECT_EQ(answer.host, c.host) << c.symbol;
        EXPECT_STREQ(answer.library->name, c.host == 0xD000 ? "online" : c.host == 0xA000 ? "offline" : "writes")
            << c.symbol;
    }
    unsetenv("KQ_ONLINE");

    // The traced row prints its hit by symbol with KQ_TQ_TRACE beginning with '1'; others never do.
    const RuntimeLibrary traced[] = {{"writes", provider_writes}, {"last", provider_b, nullptr, kLibraryTraced}};
    for (const char* trace : {"1", "0"}) {
        setenv("KQ_TQ_TRACE", trace, 1);
        runtime_binder_reset_for_test();
        testing::internal::CaptureStdout();
        EXPECT_EQ(runtime_resolve_in(KQ_IMPORT("write", "p#J"), false, traced).host, 0xC000u);
        EXPECT_EQ(runtime_resolve_in(KQ_IMPORT("memcmp", "p#J"), false, traced).host, 0xB000u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), trace[0] == '1' ? "TQ: memcmp\n" : "") << trace;
    }
    unsetenv("KQ_TQ_TRACE");
    runtime_binder_reset_for_test();
}

TEST(Resolve, RuntimeServicesComeBeforeTheGpuLibrary) {
    const auto chain = runtime_library_chain();
    const auto row = [&](RuntimeResolver resolve) {
        return std::find_if(chain.begin(), chain.end(), [&](const RuntimeLibrary& r) { return r.resolve == resolve; });
    };
    const auto gpu = row(&kqgpu_resolve);
    const auto files = row(&runtime_file_resolve);
    ASSERT_NE(gpu, chain.end());
    ASSERT_NE(files, chain.end());
    EXPECT_LT(files, gpu);
    // The GPU library's table is the one the online names are offered to, and the services ask it.
    EXPECT_EQ(gpu->flags, kLibraryOnlineTable);
    EXPECT_EQ(row(&runtime_services_resolve)->flags, kLibraryOnlineFirst);
}

} // namespace binder_test
