// The export tables of libSceHttp, libSceHttp2 and libSceSsl as the game binds them: rows, NIDs and
// names in the symbol table, and calls made the guest's way, through the registered addresses.
// Runs with KQ_GPU_LOG=info, so every stub line is written.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http2.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_exports.h"
#include "core/libraries/network/http_request.h"
#include "core/libraries/network/http_settings_setters.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/network/ssl.h"
#include "http_request_fixture.h"
#include "nginx_server.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

// Allocations of 1 MiB or more fail on a thread that asks for it: an export then meets the
// exception a real allocation failure throws. The replacements pair malloc with free, which g++
// cannot see once it inlines them into a new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool g_refuse_large_allocations = false;
}
void* operator new(std::size_t size) {
    if (g_refuse_large_allocations && size >= (std::size_t{1} << 20)) {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size != 0 ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace http_guest_exports_test {

using Core::Loader::SymbolRecord;
using Core::Loader::SymbolsResolver;
using testing::HasSubstr;
using testing::Not;

struct ExpectedRow {
    const char* name;
    const char* nid;
    char kind;
};
#include "guest_export_oracle.inc"

struct Library {
    const char* name;
    std::span<const ExpectedRow> expected;
    std::span<const Libraries::GuestExports::ExportRow> (*exports)();
    void (*register_lib)(SymbolsResolver*);
    const char* log_class;
};

const Library kLibraries[] = {
    {"libSceHttp", kHttpTable, &Libraries::Http::HttpExports, &Libraries::Http::RegisterLib, "Lib.Http"},
    {"libSceHttp2", kHttp2Table, &Libraries::Http2::Http2Exports, &Libraries::Http2::RegisterLib, "Lib.Http2"},
    {"libSceSsl", kSslTable, &Libraries::Ssl2::SslExports, &Libraries::Ssl2::RegisterLib, "Lib.Ssl2"},
};

// The rows each library added to the symbol table, registered once for the process.
const std::vector<std::vector<SymbolRecord>>& RegisteredRows() {
    static const std::vector<std::vector<SymbolRecord>> rows = [] {
        std::vector<std::vector<SymbolRecord>> out;
        SymbolsResolver sym;
        for (const Library& lib : kLibraries) {
            const auto first = sym.Size();
            lib.register_lib(&sym);
            out.push_back(sym.Rows(first));
        }
        return out;
    }();
    return rows;
}

// The registered address of export `name`, typed as `F`.
template <typename F>
F Entry(std::string_view name) {
    RegisteredRows();
    const auto address = SymbolsResolver{}.Lookup(kq::ExportNid(name).data());
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<F>(address);
}

std::size_t LineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(GuestExportTables, EachLibraryRegistersItsRowsInOrderUnderItsOwnNames) {
    const auto& registered = RegisteredRows();
    ASSERT_EQ(registered.size(), std::size(kLibraries));
    for (std::size_t l = 0; l < std::size(kLibraries); ++l) {
        const Library& lib = kLibraries[l];
        SCOPED_TRACE(lib.name);
        const auto& rows = registered[l];
        const auto exports = lib.exports();
        ASSERT_EQ(rows.size(), lib.expected.size());
        ASSERT_EQ(exports.size(), lib.expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const ExpectedRow& want = lib.expected[i];
            EXPECT_EQ(exports[i].name, want.name) << "row " << i;
            // The NID computed from the name is the console's.
            EXPECT_EQ(rows[i].nid, want.nid) << want.name;
            EXPECT_EQ(rows[i].library, lib.name) << want.name;
            EXPECT_EQ(rows[i].module, lib.name) << want.name;
            EXPECT_EQ(rows[i].address, exports[i].address) << want.name;
            EXPECT_NE(rows[i].address, 0u) << want.name;
        }
    }
}

TEST(GuestExportTables, ExportNidHashesNamesAndSpellsFuncHexNames) {
    EXPECT_EQ(std::string(kq::ExportNid("sceHttpInit").data()), "A9cVMUtEp4Y");
    EXPECT_EQ(std::string(kq::ExportNid("Func_22E76E60BC0587D7").data()), "IuduYLwFh9c");
    EXPECT_EQ(std::string(kq::ExportNid("Func_28f8791a771d39c7").data()), "KPh5GncdOcc");
    // Not sixteen hexadecimal digits: an ordinary name, hashed.
    for (const char* name : {"Func_22E76E60BC0587D", "Func_22E76E60BC0587DG", "Func_"}) {
        EXPECT_EQ(std::string(kq::ExportNid(name).data()), std::string(kq::Nid(name).data())) << name;
    }
}

// Every stub, called the guest's way with six arguments that all point at guard bytes: 0 (or the
// refusal code), one error line naming it in its library's class, and no byte written or read past.
TEST(GuestExportTables, EveryStubLogsOneLineAndWritesNothingThroughItsArguments) {
    using AnyStub = int (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
    for (const Library& lib : kLibraries) {
        for (const ExpectedRow& row : lib.expected) {
            if (row.kind == 'I') {
                continue;
            }
            SCOPED_TRACE(row.name);
            std::array<std::array<char, 64>, 6> guards{};
            for (auto& guard : guards) {
                guard.fill(static_cast<char>(0xA5));
                guard.back() = '\0'; // text arguments end inside their guard
            }
            const auto before = guards;
            std::uint64_t args[6];
            for (int i = 0; i < 6; ++i) {
                args[i] = reinterpret_cast<std::uint64_t>(guards[i].data());
            }
            testing::internal::CaptureStderr();
            const int result = Entry<AnyStub>(row.name)(args[0], args[1], args[2], args[3], args[4], args[5]);
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, row.kind == 'R' ? Libraries::Ssl2::kSslNotProvided : 0);
            EXPECT_EQ(LineCount(log), 1u) << log;
            EXPECT_THAT(log, HasSubstr(std::string("GPU [") + lib.log_class + "] <Error>"));
            EXPECT_THAT(log, HasSubstr(std::string(" ") + row.name + ": (STUBBED) called"));
            EXPECT_EQ(guards, before);
        }
    }
}

TEST(GuestExportTables, StubsShowOutputBuffersAsAddressesAndNeverTheCookie) {
    // The output buffer of sceHttpGetCookie is neither terminated nor initialised: only its address
    // is logged, and it and `required` keep what the caller had.
    char cookie[8];
    std::memset(cookie, 'C', sizeof(cookie)); // no terminator
    std::uint64_t required = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<int (*)(int, const char*, char*, std::uint64_t*, std::uint64_t, int)>("sceHttpGetCookie")(
                  3, "http://a.test/", cookie, &required, sizeof(cookie), 1),
              0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("(STUBBED) called libhttpCtxId=3, url=http://a.test/, cookie=0x"));
    EXPECT_THAT(log, HasSubstr(", prepared=8, isSecure=1"));
    EXPECT_THAT(log, Not(HasSubstr("CCCC")));
    EXPECT_EQ(std::string(cookie, sizeof(cookie)), std::string(8, 'C'));
    EXPECT_EQ(required, 77u);

    // The cookie a game adds is a credential: its length is logged, never its value.
    const char secret[] = "session=SECRETVALUE";
    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<int (*)(int, const char*, const char*, std::uint64_t)>("sceHttpAddCookie")(
                  2, "http://a.test/", secret, sizeof(secret) - 1),
              0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("(STUBBED) called libhttpCtxId=2, url=http://a.test/, cookie=<19 bytes>"));
    EXPECT_THAT(log, Not(HasSubstr("SECRETVALUE")));

    // Getters that are stubs keep the caller's value; absent texts print as "(null)".
    int is_enable = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<int (*)(int, int*)>("sceHttpGetCookieEnabled")(9, &is_enable), 0);
    EXPECT_EQ(Entry<int (*)(int, int*)>("sceHttpGetAuthEnabled")(9, &is_enable), 0);
    EXPECT_EQ(Entry<int (*)(int, const char*, const char*, std::uint64_t)>("sceHttpAddCookie")(2, nullptr, nullptr, 0),
              0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(is_enable, 5);
    EXPECT_THAT(log, HasSubstr("sceHttpGetCookieEnabled: (STUBBED) called id=9, isEnable=0x"));
    EXPECT_THAT(log, HasSubstr("url=(null), cookie=<0 bytes>"));
}

TEST(GuestExportTables, CallbacksGivenToStubsAreNeverCalled) {
    static int calls = 0;
    struct Callback {
        static int Run(int, int, void*) { return ++calls; }
    };
    void* const callback = reinterpret_cast<void*>(&Callback::Run);
    for (const char* name : {"sceHttpSetRedirectCallback", "sceHttpSetAuthInfoCallback", "sceHttpSetCookieRecvCallback",
                             "sceHttpSetCookieSendCallback", "sceHttpSetRequestStatusCallback",
                             "sceHttpsSetSslCallback", "sceHttp2SetPreSendCallback", "sceHttp2SetRedirectCallback"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(Entry<int (*)(int, void*, void*)>(name)(1, callback, &calls), 0) << name;
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(calls, 0);
}

// The registered addresses reach the library's own functions, one per library.
TEST(GuestExportTables, ImplementedRowsReachTheirExports) {
    KqTest::TerminateAllContexts();
    const int ctx = Entry<int (*)(int, int, std::uint64_t)>("sceHttpInit")(0, 0, 4096);
    ASSERT_GT(ctx, 0);
    const int tmpl = Entry<int (*)(int, const char*, int, int)>("sceHttpCreateTemplate")(ctx, "agent", 2, 0);
    EXPECT_GT(tmpl, 0);
    int status = 0;
    EXPECT_EQ(Entry<int (*)(int, int*)>("sceHttpGetStatusCode")(tmpl + 1000, &status),
              Libraries::Http::ORBIS_HTTP_ERROR_INVALID_ID);
    const int ctx2 = Entry<int (*)(int, int, std::uint64_t, int)>("sceHttp2Init")(0, 0, 4096, 1);
    EXPECT_EQ(ctx2, ctx + 1);
    EXPECT_EQ(Entry<int (*)(int)>("sceHttp2Term")(ctx2), 0);
    EXPECT_EQ(Entry<int (*)(int)>("sceHttpTerm")(ctx), 0);

    const auto ssl_init = Entry<int (*)(std::uint64_t)>("sceSslInit");
    const int first = ssl_init(1);
    EXPECT_EQ(Entry<int (*)(int)>("sceSslTerm")(first), 0);
    EXPECT_EQ(ssl_init(999999), first + 1);
}

// An exception escaping an export becomes 0x80020005 with one stderr line, and the library goes on.
TEST(GuestExportTables, AnExceptionInAnExportBecomesTheGenericFailure) {
    KqTest::TerminateAllContexts();
    const int ctx = Libraries::Http::sceHttpInit(0, 0, 4096);
    const int tmpl = Libraries::Http::sceHttpCreateTemplate(ctx, nullptr, 2, 0);
    ASSERT_GT(tmpl, 0);
    const auto add_header = Entry<int (*)(int, const char*, const char*, std::int32_t)>("sceHttpAddRequestHeader");
    const std::string large(std::size_t{2} << 20, 'v');
    testing::internal::CaptureStderr();
    g_refuse_large_allocations = true;
    const int result = add_header(tmpl, "X-Large", large.c_str(), Libraries::Http::ORBIS_HTTP_HEADER_ADD);
    g_refuse_large_allocations = false;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<std::uint32_t>(result), 0x80020005u);
    EXPECT_THAT(log, HasSubstr("HLE: exception escaped from"));
    EXPECT_THAT(log, HasSubstr("sceHttpAddRequestHeader"));
    // The library lock was released and the library still answers.
    EXPECT_EQ(add_header(tmpl, "X-Small", "v", Libraries::Http::ORBIS_HTTP_HEADER_ADD), 0);
    EXPECT_EQ(Libraries::Http::sceHttpTerm(ctx), 0);
}

// Guest pointers the exports read go through the checked copy: an address the game never mapped
// is refused with the library's code and the process goes on.
TEST(GuestExportTables, UnreadableGuestPointersAreRefusedNotFollowed) {
    using Libraries::Http::ORBIS_HTTP_ERROR_INVALID_VALUE;
    KqTest::TerminateAllContexts();
    const char* const bad = reinterpret_cast<const char*>(std::uintptr_t{0x10});
    const int ctx = Entry<int (*)(int, int, std::uint64_t)>("sceHttpInit")(0, 0, 4096);
    ASSERT_GT(ctx, 0);
    const auto create_template = Entry<int (*)(int, const char*, int, int)>("sceHttpCreateTemplate");
    EXPECT_EQ(create_template(ctx, bad, 1, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);

    // Text that ends exactly where the readable memory ends is read; text running into the hole is not.
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* area = static_cast<char*>(
        ::mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(::mprotect(area + page, static_cast<std::size_t>(page), PROT_NONE), 0);
    char* const edge = area + page;
    std::memcpy(edge - 6, "agent", 6);
    const int tmpl = create_template(ctx, edge - 6, 1, 0);
    EXPECT_GT(tmpl, 0);
    std::memcpy(edge - 5, "agent", 5); // no terminator before the hole
    EXPECT_EQ(create_template(ctx, edge - 5, 1, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);

    const int conn = Entry<int (*)(int, const char*, const char*, std::uint16_t, int)>("sceHttpCreateConnection")(
        tmpl, "127.0.0.1", "http", 9, 0);
    ASSERT_GT(conn, 0);
    EXPECT_EQ(Entry<int (*)(int, const char*, const char*, std::uint16_t, int)>("sceHttpCreateConnection")(
                  tmpl, "127.0.0.1", bad, 9, 0),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(Entry<int (*)(int, int, const char*, std::uint64_t)>("sceHttpCreateRequest")(conn, 0, bad, 0),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    const int req = Entry<int (*)(int, int, const char*, std::uint64_t)>("sceHttpCreateRequest")(conn, 1, "/", 0);
    ASSERT_GT(req, 0);
    const auto add_header = Entry<int (*)(int, const char*, const char*, std::int32_t)>("sceHttpAddRequestHeader");
    EXPECT_EQ(add_header(req, "X-Name", bad, 1), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(add_header(req, edge - 5, "v", 1), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(Entry<int (*)(int, const char*)>("sceHttpRemoveRequestHeader")(req, bad), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // The body: refused before the request changes, so the request can still be sent.
    const auto send = Entry<int (*)(int, const void*, std::uint64_t)>("sceHttpSendRequest");
    EXPECT_EQ(send(req, bad, 64), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(send(req, edge - 8, 16), ORBIS_HTTP_ERROR_INVALID_VALUE); // half readable
    {
        Libraries::Http::HttpState& state = Libraries::Http::GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        EXPECT_EQ(state.requests.at(req)->state, Libraries::Http::HttpRequestState::Created);
    }

    // Blocks with a length of their own are checked over that length.
    int major = 0, minor = 0, code = 0;
    const char* phrase = nullptr;
    std::uint64_t phrase_len = 0;
    EXPECT_EQ(Entry<int (*)(const char*, std::uint64_t, int*, int*, int*, const char**, std::uint64_t*)>(
                  "sceHttpParseStatusLine")(edge - 8, 16, &major, &minor, &code, &phrase, &phrase_len),
              Libraries::Http::ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
    const char* value = nullptr;
    std::uint64_t value_len = 0;
    const auto parse_header =
        Entry<int (*)(const char*, std::uint64_t, const char*, const char**, std::uint64_t*)>("sceHttpParseResponseHeader");
    EXPECT_EQ(parse_header(bad, 32, "Host", &value, &value_len), Libraries::Http::ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
    EXPECT_EQ(parse_header("Host: a\r\n", 9, bad, &value, &value_len),
              Libraries::Http::ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE);
    char out[64];
    std::uint64_t required = 0;
    EXPECT_EQ(Entry<int (*)(char*, const char*, std::uint64_t)>("sceHttpUriSweepPath")(out, bad, 8),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(Entry<int (*)(char*, std::uint64_t*, std::uint64_t, const char*)>("sceHttpUriEscape")(out, &required,
                                                                                                   sizeof(out), bad),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(Entry<int (*)(int, const char*, int, int)>("sceHttp2CreateTemplate")(ctx, bad, 2, 0),
              ORBIS_HTTP_ERROR_INVALID_VALUE);

    // A stub shows text it cannot read as such instead of following it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<int (*)(int, const char*, char*, std::uint64_t*, std::uint64_t, int)>("sceHttpGetCookie")(
                  3, bad, out, &required, sizeof(out), 1),
              0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("url=(unreadable"));
    EXPECT_EQ(Entry<int (*)(int)>("sceHttpTerm")(ctx), 0);
    ::munmap(area, static_cast<std::size_t>(2 * page));
}

TEST(SslLibrary, ContextNumbersRiseWhateverTermDoes) {
    using namespace Libraries::Ssl2;
    const int a = sceSslInit(0);
    const int b = sceSslInit(1 << 20);
    EXPECT_EQ(b, a + 1);
    EXPECT_GE(a, 1);
    // Many threads at once: every number once.
    std::vector<int> seen(8 * 200);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 200; ++i) {
                seen[t * 200 + i] = sceSslInit(0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.front(), b + 1);
    EXPECT_EQ(seen.back(), b + static_cast<int>(seen.size()));
}

TEST(SslLibrary, CaCertsHandOutDummyAndAreReleasedOnce) {
    using namespace Libraries::Ssl2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceSslGetCaCerts(1, nullptr), ORBIS_SSL_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceSslFreeCaCerts(1, nullptr), ORBIS_SSL_ERROR_INVALID_ARGUMENT);

    OrbisSslCaCerts set{nullptr, 99, reinterpret_cast<void*>(0x1234)};
    EXPECT_EQ(sceSslFreeCaCerts(1, &set), 0); // no certificates: nothing to release
    ASSERT_EQ(sceSslGetCaCerts(1, &set), 0);
    ASSERT_NE(set.certs, nullptr);
    EXPECT_EQ(set.num, 1u);
    EXPECT_EQ(set.pool, nullptr);
    EXPECT_EQ(set.certs[0].size, 6u);
    const unsigned char dummy[] = {0x64, 0x75, 0x6D, 0x6D, 0x79, 0x00};
    EXPECT_EQ(std::memcmp(set.certs[0].ptr, dummy, sizeof(dummy)), 0);

    // Each call makes a set of its own.
    OrbisSslCaCerts other{};
    ASSERT_EQ(sceSslGetCaCerts(2, &other), 0);
    EXPECT_NE(other.certs, set.certs);
    EXPECT_NE(other.certs[0].ptr, set.certs[0].ptr);

    // A copy of the record, taken before the release, is refused afterwards: nothing is released
    // twice (a sanitizer build would report a double free here).
    const OrbisSslCaCerts copy = set;
    EXPECT_EQ(sceSslFreeCaCerts(1, &set), 0);
    EXPECT_EQ(set.certs, nullptr);
    EXPECT_EQ(set.num, 0u);
    EXPECT_EQ(sceSslFreeCaCerts(1, &set), 0);
    OrbisSslCaCerts stale = copy;
    EXPECT_EQ(sceSslFreeCaCerts(1, &stale), ORBIS_SSL_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(stale.certs, copy.certs);

    // A record that points at memory this library did not hand out is refused untouched.
    OrbisSslData foreign_entry{const_cast<char*>("x"), 2};
    OrbisSslCaCerts foreign{&foreign_entry, 1, nullptr};
    EXPECT_EQ(sceSslFreeCaCerts(1, &foreign), ORBIS_SSL_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(foreign.certs, &foreign_entry);

    // The guest changing its entry does not make the library release the guest's pointer.
    char guest_block[6] = "guest";
    other.certs[0].ptr = guest_block;
    other.num = 5;
    EXPECT_EQ(sceSslFreeCaCerts(2, &other), 0);
    EXPECT_EQ(other.certs, nullptr);
    EXPECT_STREQ(guest_block, "guest");
    testing::internal::GetCapturedStderr();
}

// The HTTP/2 layer over libSceHttp: hidden connections, and a request read back from nginx.
class Http2Test : public KqTest::HttpRequestFixture {
protected:
    static bool ConnectionExists(int conn) {
        Libraries::Http::HttpState& state = Libraries::Http::GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        return state.connections.count(conn) != 0;
    }
    static bool RequestExists(int req) {
        Libraries::Http::HttpState& state = Libraries::Http::GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        return state.requests.count(req) != 0;
    }
    static std::size_t ConnectionCount() {
        Libraries::Http::HttpState& state = Libraries::Http::GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        return state.connections.size();
    }
};

TEST_F(Http2Test, RequestsComeWithAHiddenConnectionThatLeavesWithThem) {
    using namespace Libraries::Http2;
    testing::internal::CaptureStderr();
    const int req = sceHttp2CreateRequestWithURL(tmpl, "GET", "http://127.0.0.1:9/a", 0);
    ASSERT_GT(req, 0);
    const auto conn = HiddenConnectionOf(req);
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE(ConnectionExists(*conn));
    EXPECT_EQ(sceHttp2DeleteRequest(req), 0);
    EXPECT_FALSE(RequestExists(req));
    EXPECT_FALSE(ConnectionExists(*conn));
    EXPECT_FALSE(HiddenConnectionOf(req).has_value());

    // Methods the request creator refuses: the error comes back and no connection stays behind.
    const std::size_t connections = ConnectionCount();
    for (const char* method : {static_cast<const char*>(nullptr), "GET\r\nX-Injected: 1"}) {
        EXPECT_EQ(sceHttp2CreateRequestWithURL(tmpl, method, "http://127.0.0.1:9/a", 0),
                  Libraries::Http::ORBIS_HTTP_ERROR_INVALID_VALUE);
        EXPECT_EQ(ConnectionCount(), connections);
    }
    // A bad template fails at the connection.
    EXPECT_EQ(sceHttp2CreateRequestWithURL(tmpl + 10000, "GET", "http://127.0.0.1:9/a", 0),
              Libraries::Http::ORBIS_HTTP_ERROR_INVALID_ID);

    // An unknown id: libSceHttp's error, and the map keeps its entries.
    const int kept = sceHttp2CreateRequestWithURL(tmpl, "GET", "http://127.0.0.1:9/b", 0);
    ASSERT_GT(kept, 0);
    EXPECT_EQ(sceHttp2DeleteRequest(kept + 10000), Libraries::Http::ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_TRUE(HiddenConnectionOf(kept).has_value());

    // A request made through libSceHttp is deleted, its own connection untouched.
    const int own_conn = Libraries::Http::sceHttpCreateConnectionWithURL(tmpl, "http://127.0.0.1:9/", true);
    const int plain = Libraries::Http::sceHttpCreateRequestWithURL(own_conn, 0, "http://127.0.0.1:9/c", 0);
    ASSERT_GT(plain, 0);
    EXPECT_EQ(sceHttp2DeleteRequest(plain), 0);
    EXPECT_FALSE(RequestExists(plain));
    EXPECT_TRUE(ConnectionExists(own_conn));
    EXPECT_EQ(sceHttp2DeleteRequest(kept), 0);
    testing::internal::GetCapturedStderr();
}

TEST_F(Http2Test, ARequestToNginxIsReadBackThroughTheLayer) {
    using namespace Libraries::Http2;
    KqTest::NginxServer nginx;
    std::string page;
    for (int i = 0; i < 3000; ++i) {
        page += "line " + std::to_string(i) + " of the served page\n";
    }
    nginx.AddFile("page.txt", page);
    ASSERT_TRUE(nginx.Start()) << "nginx did not start (tools/setup.sh installs nginx-light)\n" << nginx.ErrorLog();

    // The implemented calls log as working calls, never as stubs at error level.
    testing::internal::CaptureStderr();
    const int ctx2 = sceHttp2Init(0, 0, 1 << 16, 4);
    ASSERT_GT(ctx2, 0);
    const int tmpl2 = sceHttp2CreateTemplate(ctx2, "kq-test", ORBIS_HTTP2_VERSION_2_0, 0);
    ASSERT_GT(tmpl2, 0);
    const int req = sceHttp2CreateRequestWithURL(tmpl2, "GET", nginx.Url("page.txt").c_str(), 0);
    ASSERT_GT(req, 0);
    EXPECT_EQ(sceHttp2AddRequestHeader(req, "Accept", "*/*", 0), 0);
    ASSERT_EQ(sceHttp2SendRequest(req, nullptr, 0), 0);
    int status = 0;
    ASSERT_EQ(sceHttp2GetStatusCode(req, &status), 0);
    EXPECT_EQ(status, 200);
    int has_length = -1;
    std::uint64_t length = 0;
    ASSERT_EQ(sceHttp2GetResponseContentLength(req, &has_length, &length), 0);
    EXPECT_EQ(has_length, 0);
    EXPECT_EQ(length, page.size());
    char* headers = nullptr;
    std::uint64_t headers_size = 0;
    ASSERT_EQ(sceHttp2GetAllResponseHeaders(req, &headers, &headers_size), 0);
    EXPECT_THAT(std::string(headers, headers_size), HasSubstr("nginx"));

    std::string body;
    char chunk[1000];
    for (;;) {
        const int got = sceHttp2ReadData(req, chunk, sizeof(chunk));
        ASSERT_GE(got, 0);
        if (got == 0) {
            break;
        }
        EXPECT_LE(got, static_cast<int>(sizeof(chunk)));
        body.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(body, page);

    const auto conn = HiddenConnectionOf(req);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(sceHttp2DeleteRequest(req), 0);
    EXPECT_FALSE(ConnectionExists(*conn));
    EXPECT_EQ(sceHttp2DeleteTemplate(tmpl2), 0);
    EXPECT_EQ(sceHttp2Term(ctx2), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("sceHttpSendRequest: called")); // the capture saw the calls
    EXPECT_THAT(log, Not(HasSubstr("(STUBBED)")));
    EXPECT_THAT(log, Not(HasSubstr("(DUMMY)")));
    EXPECT_THAT(log, Not(HasSubstr("[Lib.Http2] <Error>")));
}

} // namespace http_guest_exports_test
