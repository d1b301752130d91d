/*
 * Calls the exported HTTP functions, checks their return codes, and then looks at the shared state
 * behind them. The fixture builds a chain of context, template, connection and request, and each
 * test changes or extends it. Settings and epoll bindings are copied down the chain when an object
 * is created, so the order of setting and creating decides what a test sees. The state outlives a
 * single test, which is why contexts are terminated both before and after each one. Direct looks
 * at the state hold its mutex, and the tests let go of it before calling an export again.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http_epoll.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_settings_setters.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/network/https_options.h"
#include "shim/core/kernel.h"

namespace Libraries::Http {
namespace http_exports_test {

// Every test starts from a terminated library and builds context, template, connection and request.
class HttpExportsTest : public testing::Test {
protected:
    // The override path names a file that should not exist, so a table set in the developer's
    // environment cannot redirect these hosts. KQ_DISABLE_HTTPS is cleared because it changes what
    // the option calls store. The SDK version chosen here is one for which the resolve timeout has
    // no lower bound.
    void SetUp() override {
        setenv("PELORIN_HTTP_HOST_OVERRIDES_JSON", "/nonexistent/host_overrides.json", 1);
        unsetenv("KQ_DISABLE_HTTPS");
        Libraries::Kernel::SetCompiledSdkVersion(0x01500000);
        TerminateAll();
        ctx = sceHttpInit(0, 0, 4096);
        tmpl = sceHttpCreateTemplate(ctx, nullptr, 1, 0);
        conn = sceHttpCreateConnection(tmpl, "h", "https", 443, 0);
        req = sceHttpCreateRequest(conn, 0, "/", 0);
        // Checking the last id is enough to guard the chain, since each object is made from the
        // one before.
        ASSERT_GT(req, 0);
        // Ids are handed out in rising order, so one this far ahead stays unassigned for the few
        // objects a test creates.
        unused = req + 1000;
    }
    void TearDown() override {
        unsetenv("KQ_DISABLE_HTTPS");
        TerminateAll();
    }
    // The ids are copied under the lock and terminated after it is released. The loop therefore
    // neither walks the live set while contexts end nor calls an export with the mutex held.
    static void TerminateAll() {
        std::vector<int> contexts;
        {
            HttpState& state = GetHttpState();
            std::scoped_lock lock{state.m_mutex};
            contexts.assign(state.active_contexts.begin(), state.active_contexts.end());
        }
        for (int c : contexts) {
            sceHttpTerm(c);
        }
    }
    // Returns a copy made under the lock, so the caller can read it afterwards without holding
    // anything. An unknown id gives default settings instead of a failure, so pass ids that are
    // known to exist.
    static HttpSettings Settings(int id) {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        const char* level = "";
        const HttpSettings* settings = ResolveSettings(state, id, level);
        return settings != nullptr ? *settings : HttpSettings{};
    }
    int ctx = 0, tmpl = 0, conn = 0, req = 0, unused = 0;
};

TEST_F(HttpExportsTest, SettersReachEachLevelAndCheckValuesBeforeIds) {
    // Template, connection and request each hold their own settings, so the full round is repeated
    // on each level. The trace adds the id to any failure message.
    for (int id : {tmpl, conn, req}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(sceHttpSetConnectTimeOut(id, 5), 0);
        EXPECT_EQ(sceHttpSetSendTimeOut(id, 6), 0);
        EXPECT_EQ(sceHttpSetRecvTimeOut(id, 7), 0);
        EXPECT_EQ(sceHttpSetResolveRetry(id, 3), 0);
        // The largest 32-bit value must come back unchanged; a signed step on the way to the wider
        // field would turn it into a far larger number.
        EXPECT_EQ(sceHttpSetRecvBlockSize(id, 0xFFFFFFFFu), 0);
        // 1 << 40 does not fit in 32 bits, so this fails if the limit is narrowed anywhere.
        EXPECT_EQ(sceHttpSetResponseHeaderMaxSize(id, 1ull << 40), 0);
        EXPECT_EQ(sceHttpSetProxy(id, 1, 2, "proxy.test", 3128), 0);
        EXPECT_EQ(sceHttpSetAutoRedirect(id, 0), 0);
        EXPECT_EQ(sceHttpSetInflateGZIPEnabled(id, 0), 0);
        // Any non-zero value counts as on here: 5 is stored as true and read back as 1. The
        // inflate switch is stricter and refuses 2 and -1 in the table below.
        EXPECT_EQ(sceHttpSetAcceptEncodingGZIPEnabled(id, 5), 0);
        EXPECT_EQ(sceHttpTrySetNonblock(id, 1), 0);
        const HttpSettings s = Settings(id);
        EXPECT_EQ(s.connect_timeout_us, 5u);
        EXPECT_EQ(s.send_timeout_us, 6u);
        EXPECT_EQ(s.recv_timeout_us, 7u);
        EXPECT_EQ(s.resolve_retry, 3);
        EXPECT_EQ(s.recv_block_size, 0xFFFFFFFFull);
        EXPECT_EQ(s.response_header_max, 1ull << 40);
        EXPECT_EQ(s.proxy_host, "proxy.test");
        EXPECT_EQ(s.proxy_port, 3128);
        EXPECT_FALSE(s.auto_redirect);
        EXPECT_FALSE(s.inflate_gzip);
        EXPECT_TRUE(s.accept_encoding_gzip);
        EXPECT_TRUE(s.nonblock);
        // Starts at -1, which no getter should return, so a getter that reports success without
        // writing is noticed.
        int value = -1;
        EXPECT_EQ(sceHttpGetAutoRedirect(id, &value), 0);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(sceHttpGetAcceptEncodingGZIPEnabled(id, &value), 0);
        EXPECT_EQ(value, 1);
        EXPECT_EQ(sceHttpTryGetNonblock(id, &value), 0);
        EXPECT_EQ(value, 1);
    }
    int value = 0;
    // The calls run while this array is initialized, from top to bottom, and the loop below just
    // compares the results. A bad value with an unknown id gives INVALID_VALUE and a good value
    // with the same id gives INVALID_ID, which shows that values are checked first. Content length
    // belongs to requests, so template and connection ids are refused. The last row stores the 9
    // that is checked after the loop.
    const struct {
        int result;
        int expected;
    } cases[] = {
        {sceHttpSetInflateGZIPEnabled(unused, 2), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpSetInflateGZIPEnabled(unused, -1), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpSetInflateGZIPEnabled(unused, 1), ORBIS_HTTP_ERROR_INVALID_ID},
        {sceHttpGetNonblock(unused, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpGetAutoRedirect(unused, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpGetAcceptEncodingGZIPEnabled(unused, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpSetProxy(unused, 0, 0, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpSetResolveRetry(unused, -1), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpSetResolveRetry(unused, 0), ORBIS_HTTP_ERROR_INVALID_ID},
        {sceHttpSetConnectTimeOut(unused, 1), ORBIS_HTTP_ERROR_INVALID_ID},
        {sceHttpGetNonblock(unused, &value), ORBIS_HTTP_ERROR_INVALID_ID},
        {sceHttpSetRequestContentLength(tmpl, 1), ORBIS_HTTP_ERROR_INVALID_ID},
        {sceHttpSetRequestContentLength(conn, 1), ORBIS_HTTP_ERROR_INVALID_ID},
        {sceHttpSetRequestContentLength(req, 9), 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].result, cases[i].expected) << "case " << i;
    }
    {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        EXPECT_EQ(state.requests.at(req)->content_length, 9u);
        // Set by hand to reach the sending state without any network traffic. The block ends
        // before the next export call so that the mutex is free again.
        state.requests.at(req)->state = HttpRequestState::Sending;
    }
    // Once a request is sending, its content length can no longer be changed.
    EXPECT_EQ(sceHttpSetRequestContentLength(req, 1), ORBIS_HTTP_ERROR_BUSY);
}

TEST_F(HttpExportsTest, ResolveTimeoutGateFollowsTheCompiledSdk) {
    // With the newer SDK value 999999 is refused and 1000000 accepted; with the older one even 0
    // passes. The order of rows matters, because the last accepted value is read back at the end
    // of the test.
    const struct {
        std::uint32_t sdk;
        std::uint32_t usec;
        int expected;
    } cases[] = {
        {0x01700000, 999999, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {0x01700000, 1000000, 0},
        {0x01500000, 0, 0},
    };
    for (const auto& c : cases) {
        Libraries::Kernel::SetCompiledSdkVersion(c.sdk);
        EXPECT_EQ(sceHttpSetResolveTimeOut(tmpl, c.usec), c.expected) << std::hex << c.sdk << " " << c.usec;
    }
    // The loop ends on the older version, so the gate has to be switched on again. The value 5 is
    // then refused before the unknown id is looked up.
    Libraries::Kernel::SetCompiledSdkVersion(0x01700000);
    EXPECT_EQ(sceHttpSetResolveTimeOut(unused, 5), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // The third row replaced the stored 1000000 with 0, and the refused call above left it alone.
    EXPECT_EQ(Settings(tmpl).resolve_timeout_us, 0u);
}

TEST_F(HttpExportsTest, SettersAndDefaultBeforeInitAndInheritance) {
    // Setting the template later does not reach the connection and request made earlier.
    EXPECT_EQ(sceHttpSetAutoRedirect(tmpl, 0), 0);
    EXPECT_TRUE(Settings(conn).auto_redirect);
    EXPECT_TRUE(Settings(req).auto_redirect);
    // Created after the template changed, so it starts with redirects off. Its own nonblock
    // setting then joins that one in req2, which shows inheritance over two levels.
    const int conn2 = sceHttpCreateConnection(tmpl, "h", "http", 80, 0);
    EXPECT_EQ(sceHttpSetNonblock(conn2, 1), 0);
    const int req2 = sceHttpCreateRequest(conn2, 0, "/", 0);
    EXPECT_FALSE(Settings(req2).auto_redirect);
    EXPECT_TRUE(Settings(req2).nonblock);
    // Settings travel downwards at creation; a change on the connection does not reach its
    // template.
    EXPECT_FALSE(Settings(tmpl).nonblock);

    // The library default reaches templates created afterwards only; any context id is accepted.
    EXPECT_EQ(sceHttpSetDefaultAcceptEncodingGZIPEnabled(ctx + 77, 1), 0);
    EXPECT_FALSE(Settings(tmpl).accept_encoding_gzip);
    EXPECT_TRUE(Settings(sceHttpCreateTemplate(ctx, nullptr, 1, 0)).accept_encoding_gzip);
    EXPECT_EQ(sceHttpSetDefaultAcceptEncodingGZIPEnabled(ctx, 0), 0);

    // With no context left, the missing initialization is reported ahead of other errors. The null
    // output pointers below would give INVALID_VALUE in a running library.
    TerminateAll();
    int value = 0;
    EXPECT_EQ(sceHttpSetDefaultAcceptEncodingGZIPEnabled(1, 1), ORBIS_HTTP_ERROR_BEFORE_INIT);
    EXPECT_EQ(sceHttpSetNonblock(req, 1), ORBIS_HTTP_ERROR_BEFORE_INIT);
    EXPECT_EQ(sceHttpGetNonblock(req, nullptr), ORBIS_HTTP_ERROR_BEFORE_INIT);
    EXPECT_EQ(sceHttpGetAutoRedirect(req, &value), ORBIS_HTTP_ERROR_BEFORE_INIT);
    EXPECT_EQ(sceHttpSetRequestContentLength(req, 1), ORBIS_HTTP_ERROR_BEFORE_INIT);
    EXPECT_EQ(sceHttpsEnableOption(req, 1), ORBIS_HTTP_ERROR_BEFORE_INIT);
    EXPECT_EQ(sceHttpCreateEpoll(1, nullptr), ORBIS_HTTP_ERROR_BEFORE_INIT);
    EXPECT_EQ(sceHttpsLoadCert(1, 0, nullptr, nullptr, nullptr), ORBIS_HTTP_ERROR_BEFORE_INIT);
}

TEST_F(HttpExportsTest, EpollIdsBindingsAndPosting) {
    OrbisHttpEpollHandle first = nullptr;
    OrbisHttpEpollHandle second = nullptr;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &first), 0);
    const int between = sceHttpCreateTemplate(ctx, nullptr, 1, 0);
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &second), 0);
    // Epolls and templates draw ids from one counter: the first epoll takes req + 1, the template
    // between them req + 2, and the second epoll req + 3.
    EXPECT_EQ(EpollIdFromHandle(first), req + 1);
    EXPECT_EQ(between, req + 2);
    EXPECT_EQ(EpollIdFromHandle(second), req + 3);
    EXPECT_EQ(sceHttpCreateEpoll(ctx, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateEpoll(ctx + 50, &first), ORBIS_HTTP_ERROR_INVALID_ID);

    // Bound on the template, copied to what is made from it afterwards only.
    int marker = 0;
    EXPECT_EQ(sceHttpSetEpoll(tmpl, first, &marker), 0);
    const int conn2 = sceHttpCreateConnection(tmpl, "h", "http", 80, 0);
    const int req2 = sceHttpCreateRequest(conn2, 0, "/", 0);
    // Rebinding the template after conn2 and req2 exist must leave their copies on the first
    // epoll.
    EXPECT_EQ(sceHttpSetEpoll(tmpl, second, nullptr), 0);
    OrbisHttpEpollHandle eh = nullptr;
    void* arg = nullptr;
    EXPECT_EQ(sceHttpGetEpoll(req2, &eh, &arg), 0);
    EXPECT_EQ(eh, first);
    EXPECT_EQ(arg, &marker);
    // An unbound request is not an error: the call succeeds and gives a null handle. The argument
    // pointer may be null, but the handle pointer may not.
    EXPECT_EQ(sceHttpGetEpoll(req, &eh, nullptr), 0); // unbound
    EXPECT_EQ(eh, nullptr);
    EXPECT_EQ(sceHttpGetEpoll(req, nullptr, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpGetEpoll(unused, &eh, nullptr), ORBIS_HTTP_ERROR_INVALID_ID);
    // A null handle does not serve as a way to unbind; that is done with sceHttpUnsetEpoll.
    EXPECT_EQ(sceHttpSetEpoll(req, nullptr, nullptr), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpSetEpoll(unused, first, nullptr), ORBIS_HTTP_ERROR_INVALID_ID);
    // The template is bound at this point, so the refusal comes from the kind of id. The same call
    // on request req2 succeeds further down.
    EXPECT_EQ(sceHttpUnsetEpoll(tmpl), ORBIS_HTTP_ERROR_INVALID_ID);

    // Posting: the request's own binding, both event sets, nothing for an unbound request.
    HttpState& state = GetHttpState();
    {
        std::scoped_lock lock{state.m_mutex};
        EXPECT_TRUE(PostEpollEvent(state, req2, *state.requests.at(req2), kHttpEpollDone));
        EXPECT_TRUE(PostEpollEvent(state, req2, *state.requests.at(req2), kHttpEpollFailed));
        EXPECT_FALSE(PostEpollEvent(state, req, *state.requests.at(req), kHttpEpollDone));
        // This refers to the live queue, so it must not be used once the lock is released.
        const auto& events = state.epolls.at(EpollIdFromHandle(first))->events;
        ASSERT_EQ(events.size(), 2u);
        // Events stay in posting order, and each carries the same value in events and eventDetail.
        // The unbound request added nothing, so the count is 2.
        EXPECT_EQ(events[0].events, 0x10003u);
        EXPECT_EQ(events[0].eventDetail, 0x10003u);
        EXPECT_EQ(events[0].id, req2);
        EXPECT_EQ(events[0].userArg, &marker);
        EXPECT_EQ(events[1].events, 0x20010u);
        EXPECT_EQ(events[1].eventDetail, 0x20010u);
    }
    EXPECT_EQ(sceHttpUnsetEpoll(req2), 0);
    {
        std::scoped_lock lock{state.m_mutex};
        EXPECT_FALSE(PostEpollEvent(state, req2, *state.requests.at(req2), kHttpEpollDone));
    }

    // Destroy with another active context still destroys; a binding naming it posts nothing.
    const int ctx2 = sceHttpInit(0, 0, 1);
    const int req3 = sceHttpCreateRequest(sceHttpCreateConnection(tmpl, "h", "http", 80, 0), 0, "/", 0);
    EXPECT_EQ(sceHttpSetEpoll(req3, second, nullptr), 0);
    EXPECT_EQ(sceHttpDestroyEpoll(ctx2, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // The second epoll was created through ctx, yet ctx2 can destroy it: the call wants an active
    // context, not the creating one. Repeating it finds the id gone.
    EXPECT_EQ(sceHttpDestroyEpoll(ctx2, second), 0);
    EXPECT_EQ(sceHttpDestroyEpoll(ctx2, second), ORBIS_HTTP_ERROR_INVALID_ID);
    // Held to the end of the test body, which is fine because no export follows; it is released
    // before TearDown takes the mutex again.
    std::scoped_lock lock{state.m_mutex};
    EXPECT_FALSE(PostEpollEvent(state, req3, *state.requests.at(req3), kHttpEpollDone));
}

TEST_F(HttpExportsTest, DestroyAndTermWakeEpollWaiters) {
    // Destroy has to come first, because the second round terminates ctx and no epoll can be
    // created through it afterwards.
    for (bool by_term : {false, true}) {
        SCOPED_TRACE(by_term ? "term" : "destroy");
        OrbisHttpEpollHandle eh = nullptr;
        ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
        HttpState& state = GetHttpState();
        // Shares ownership of the epoll, so its condition variable outlives the removal from the
        // state and the waiter can still wake up on it.
        std::shared_ptr<Epoll> epoll;
        {
            std::scoped_lock lock{state.m_mutex};
            epoll = state.epolls.at(EpollIdFromHandle(eh));
        }
        std::atomic<bool> waiting{false};
        std::thread waiter{[&] {
            std::unique_lock lock{state.m_mutex};
            // Set while the mutex is held, and the wait releases the mutex in one step with going
            // to sleep. A caller that sees the flag and then takes the mutex therefore finds the
            // waiter already waiting, and the wake-up cannot be lost.
            waiting = true;
            // The predicate guards against spurious wake-ups; just the destroyed flag ends the
            // wait.
            epoll->cv.wait(lock, [&] { return epoll->destroyed; });
        }};
        while (!waiting) {
            std::this_thread::yield();
        }
        EXPECT_EQ(by_term ? sceHttpTerm(ctx) : sceHttpDestroyEpoll(ctx, eh), 0);
        // A missing wake-up shows as a hang here, not as a failed expectation.
        waiter.join();
        EXPECT_TRUE(epoll->destroyed);
    }
}

TEST_F(HttpExportsTest, HttpsOptionBitsAndForcedDisable) {
    EXPECT_EQ(Settings(tmpl).ssl_flags, 0xA5u);
    // Disabling clears the given bit: 0xA5 without 0x01 is 0xA4. The connection made next copies
    // 0xA4, while the fixture's earlier one keeps 0xA5.
    EXPECT_EQ(sceHttpsDisableOption(tmpl, 0x01), 0);
    EXPECT_EQ(Settings(tmpl).ssl_flags, 0xA4u);
    const int conn2 = sceHttpCreateConnection(tmpl, "h", "https", 443, 0);
    EXPECT_EQ(Settings(conn2).ssl_flags, 0xA4u);
    EXPECT_EQ(Settings(conn).ssl_flags, 0xA5u);

    using Option = int (*)(int, std::uint32_t);
    // The rows run in order against one request. Flag 0x100 passes through the private calls
    // alone, 0x1000 is refused by public and private enable, 0x2000 is accepted by all four, and 0
    // is a valid call that changes nothing.
    const struct {
        Option option;
        std::uint32_t flags;
        int expected;
    } cases[] = {
        {sceHttpsEnableOption, 0x100, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpsDisableOption, 0x100, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpsEnableOptionPrivate, 0x100, 0},
        {sceHttpsDisableOptionPrivate, 0x100, 0},
        {sceHttpsEnableOption, 0x1000, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpsEnableOptionPrivate, 0x1000, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {sceHttpsEnableOption, 0x2000, 0},
        {sceHttpsDisableOption, 0x2000, 0},
        {sceHttpsEnableOptionPrivate, 0x2000, 0},
        {sceHttpsDisableOptionPrivate, 0x2000, 0},
        {sceHttpsEnableOption, 0, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].option(req, cases[i].flags), cases[i].expected) << "case " << i;
    }
    // Each accepted enable was followed by a disable of the same bit, and refused calls changed
    // nothing, so the starting value is back.
    EXPECT_EQ(Settings(req).ssl_flags, 0xA5u);
    // An allowed flag reaches the id check; on the next line the public call refuses the flag
    // before it looks at the id.
    EXPECT_EQ(sceHttpsEnableOptionPrivate(unused, 0x100), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpsEnableOption(unused, 0x100), ORBIS_HTTP_ERROR_INVALID_VALUE);

    // Takes effect at once, with no new initialization. Enabling now clears the bits and still
    // returns 0: 0xA5 loses 0x01 and becomes 0xA4, then loses 0x80 and becomes 0x24. An unknown id
    // is still refused.
    setenv("KQ_DISABLE_HTTPS", "1", 1);
    EXPECT_EQ(sceHttpsEnableOption(req, 0x01), 0);
    EXPECT_EQ(Settings(req).ssl_flags, 0xA4u);
    EXPECT_EQ(sceHttpsEnableOptionPrivate(req, 0x80), 0);
    EXPECT_EQ(Settings(req).ssl_flags, 0x24u);
    EXPECT_EQ(sceHttpsEnableOption(unused, 0x01), ORBIS_HTTP_ERROR_INVALID_ID);
}

// Each level of the CA list (the array, an entry, its bytes) is read through the checked copy: an
// unreadable one refuses the load and leaves what an earlier load kept.
TEST_F(HttpExportsTest, UnreadableCaListsAreRefusedAndKeepTheEarlierLoad) {
    const char pem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // The size leaves out the terminator, so the stored entry can be compared with the plain text
    // later.
    const OrbisHttpsData entry{pem, sizeof(pem) - 1};
    const OrbisHttpsData* good[] = {&entry};
    ASSERT_EQ(sceHttpsLoadCert(ctx, 1, good, nullptr, nullptr), 0);

    // The list's end meets a page the process cannot read.
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* area = static_cast<char*>(::mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // The second page loses all access, so a read that crosses from the first page into it must
    // fail.
    ASSERT_EQ(::mprotect(area + page, static_cast<std::size_t>(page), PROT_NONE), 0);
    auto** const edge = reinterpret_cast<const OrbisHttpsData**>(area + page);
    // The last pointer slot of the readable page holds a good entry. Read with a count of 1, a
    // list starting here is valid; with a count of 2, its second slot lies in the closed page.
    edge[-1] = &entry;
    const auto* bad_entry = reinterpret_cast<const OrbisHttpsData*>(std::uintptr_t{0x10});
    // The address is not null, so a null check alone would let it through.
    const OrbisHttpsData bad_bytes{reinterpret_cast<const char*>(std::uintptr_t{0x10}), 64};
    // Starts 8 bytes before the closed page and claims 16, so half of it is readable. Its content
    // does not matter, as the load has to fail on the other half.
    const OrbisHttpsData half_bytes{area + page - 8, 16};
    // The good first entry makes sure that one unreadable entry later in the list refuses the load
    // as a whole.
    const OrbisHttpsData* bad_entry_list[] = {&entry, bad_entry};
    const OrbisHttpsData* bad_bytes_list[] = {&entry, &bad_bytes};
    const OrbisHttpsData* half_bytes_list[] = {&half_bytes};
    const struct {
        const char* what;
        int count;
        const OrbisHttpsData** list;
    } cases[] = {
        {"list pointer", 1, reinterpret_cast<const OrbisHttpsData**>(std::uintptr_t{0x10})},
        {"list running into the hole", 2, edge - 1},
        {"entry pointer", 2, bad_entry_list},
        {"certificate bytes", 2, bad_bytes_list},
        {"certificate bytes running into the hole", 1, half_bytes_list},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        EXPECT_EQ(sceHttpsLoadCert(ctx, c.count, c.list, nullptr, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE) << c.what;
    }
    // The readable first entry of the list at the edge loads.
    EXPECT_EQ(sceHttpsLoadCert(ctx, 1, edge - 1, nullptr, nullptr), 0);
    testing::internal::GetCapturedStderr();
    {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        // Two loads have succeeded by now and one entry is held: a successful load replaces the
        // earlier list and does not add to it.
        ASSERT_EQ(state.custom_ca_entries.at(ctx).size(), 1u);
        EXPECT_EQ(state.custom_ca_entries.at(ctx)[0], pem);
    }
    // The CA-list calls write their count through the checked copy too.
    auto* const bad_list = reinterpret_cast<OrbisHttpsCaList*>(std::uintptr_t{0x10});
    EXPECT_EQ(sceHttpsGetCaList(ctx, bad_list), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpsFreeCaList(ctx, bad_list), ORBIS_HTTP_ERROR_INVALID_VALUE);
    ::munmap(area, static_cast<std::size_t>(2 * page));
}

TEST_F(HttpExportsTest, LoadedCertsAreMarkedAndKeptAndCaListsAreEmpty) {
    const char pem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const OrbisHttpsData entry{pem, sizeof(pem) - 1};
    // The null second entry is skipped without an error: a count of 2 loads successfully and keeps
    // one certificate.
    const OrbisHttpsData* list[] = {&entry, nullptr};
    EXPECT_EQ(sceHttpsLoadCert(ctx + 9, 1, list, nullptr, nullptr), ORBIS_HTTP_ERROR_INVALID_ID);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceHttpsLoadCert(ctx, 2, list, nullptr, nullptr), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("bypass")));
    {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        // A load leaves two traces, the mark on the context and the kept text, and unloading has
        // to remove both.
        EXPECT_TRUE(state.contexts_with_loaded_certs.contains(ctx));
        ASSERT_EQ(state.custom_ca_entries.at(ctx).size(), 1u);
        EXPECT_EQ(state.custom_ca_entries.at(ctx)[0], pem);
    }
    EXPECT_EQ(sceHttpsUnloadCert(ctx), 0);
    // Unloading again with nothing loaded also succeeds, so callers need not track whether a load
    // took place.
    EXPECT_EQ(sceHttpsUnloadCert(ctx), 0);
    {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        EXPECT_FALSE(state.contexts_with_loaded_certs.contains(ctx));
        EXPECT_FALSE(state.custom_ca_entries.contains(ctx));
    }

    int certs = 0;
    // Starts with a non-zero count and a real pointer, so that both a written and an untouched
    // field can be told apart.
    OrbisHttpsCaList ca{&certs, 5};
    // Here the context is checked before the pointer: the unknown id wins over the null list,
    // unlike in the settings calls, which look at values first.
    EXPECT_EQ(sceHttpsGetCaList(ctx + 9, nullptr), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpsGetCaList(ctx, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpsFreeCaList(ctx + 9, nullptr), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpsFreeCaList(ctx, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpsFreeCaList(ctx, &ca), 0);
    EXPECT_EQ(ca.certsNum, 0);
    // The count is cleared but the pointer is left as the caller set it.
    EXPECT_EQ(ca.certs, &certs);
    // Made non-zero again so that the zero below must come from sceHttpsGetCaList.
    ca.certsNum = 3;
    EXPECT_EQ(sceHttpsGetCaList(ctx, &ca), 0);
    EXPECT_EQ(ca.certsNum, 0);
    EXPECT_EQ(ca.certs, &certs);
}

} // namespace http_exports_test
} // namespace Libraries::Http
