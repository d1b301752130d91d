// The object model of libSceNpWebApi2 as tables: library and user context ids and their limits,
// handles and their deadlines, filters, callbacks and push contexts, termination, and the
// reference counts that deletion waits for.
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http_state.h"
#include "core/libraries/np/np_web_api2/np_web_api2_context.h"
#include "core/libraries/np/np_web_api2/np_web_api2_internal.h"

namespace WebApi2CoreTest {

using namespace Libraries::Np::NpWebApi2;
using testing::HasSubstr;
using Libraries::Np::OrbisNpOnlineId;
using Libraries::Np::OrbisNpPeerAddressA;

// Time in microseconds as the library sees it in these tests. Just Advance changes it and no test
// sets it back, so it keeps rising from one test to the next. It is atomic because checkTimeout
// also runs on several threads at once in ConcurrentContextsNeverShareAnId.
std::atomic<u64> g_now{1'000'000'000};
u64 FakeClock() {
    return g_now.load();
}

// Gives each test an HTTP context, one library context on top of it with a declared pool of
// 0x10000, and a clock that moves by hand. The id counters are process-wide and keep their values
// between tests, so a test that expects exact ids first calls SetIdCountersForTest.
class WebApi2Core : public testing::Test {
protected:
    void SetUp() override {
        // The clock is replaced before any context exists, so no deadline can mix real time with
        // g_now.
        SetProcessClock(&FakeClock);
        http_ctx_ = Libraries::Http::sceHttpInit(0, 0, 65536);
        ASSERT_GT(http_ctx_, 0);
        lib_ = createLibraryContext(http_ctx_, LibraryContext::Normal, 0x10000, "Halvaris");
        ASSERT_GT(lib_, 0);
    }
    void TearDown() override {
        // The result is left unchecked because TerminationDeletesEverythingBelowTheContext has
        // already ended lib_ itself, and this call then answers LIB_CONTEXT_NOT_FOUND. The HTTP
        // context goes after the library context that was created on it.
        terminateLibraryContext(lib_);
        Libraries::Http::sceHttpTerm(http_ctx_);
        SetProcessClock(nullptr);
    }
    // Moves the time but expires nothing by itself: a deadline takes effect when checkTimeout next
    // scans, so the tests call the two in pairs.
    static void Advance(u64 us) {
        g_now += us;
    }
    // The handle as the library holds it (for its flags).
    PushEventHandle HandleState(s32 handle) {
        // This lookup takes a reference on the library context, which has to be given back with
        // releaseLibraryContext below.
        LibraryContextRef context = getLibraryContext(lib_);
        PushEventHandle copy;
        {
            // The handle is copied under the context's lock, so its flags belong to one moment,
            // and the caller can read them later without the lock. The handle must exist, since
            // at() throws for an unknown key. The inner scope drops the lock before the reference
            // is released.
            std::scoped_lock lock{context->lock};
            copy = *context->push_event_handles.at(handle);
        }
        releaseLibraryContext(context);
        return copy;
    }

    int http_ctx_ = 0;
    s32 lib_ = 0;
};

// Fills the id space until creation fails, then frees one id in the middle. With a single gap
// left, the next creation has to search round past the highest id to find it.
TEST_F(WebApi2Core, LibraryContextsStopAtTheLimitAndReuseTheFirstFreeIdAfterTheLast) {
    std::vector<s32> ids{lib_};
    testing::internal::CaptureStderr();
    for (;;) {
        const s32 id = createLibraryContext(http_ctx_, LibraryContext::Normal, 0, nullptr);
        if (id < 0) {
            EXPECT_EQ(id, ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_MAX);
            break;
        }
        // The library id forms the upper 16 bits of a user context id. Up to 0x7FFF, that combined
        // s32 stays positive: (0x7FFF << 16) | 0xFFFF is 0x7FFFFFFF.
        ASSERT_LE(id, 0x7FFF);
        ids.push_back(id);
    }
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Too many library contexts"));
    // The list started with lib_, so the fixture's own context counts towards the 32767 that can
    // be alive at once.
    EXPECT_EQ(ids.size(), 0x7FFFu);
    EXPECT_EQ(std::set<s32>(ids.begin(), ids.end()).size(), ids.size());
    // With 32767 entries this picks index 16383, well away from both ends of the range.
    const s32 freed = ids[ids.size() / 2];
    ASSERT_EQ(terminateLibraryContext(freed), 0);
    // The freed id is alive again and still stands once in ids, so the loop below terminates it
    // exactly once.
    EXPECT_EQ(createLibraryContext(http_ctx_, LibraryContext::Normal, 0, nullptr), freed);
    for (const s32 id : ids) {
        // lib_ is left alive for TearDown.
        if (id != lib_) {
            ASSERT_EQ(terminateLibraryContext(id), 0) << id;
        }
    }
    // Terminated ids are unknown to everything, a second termination included.
    EXPECT_EQ(terminateLibraryContext(freed), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
    EXPECT_EQ(createPushEventHandle(freed), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
}

TEST_F(WebApi2Core, UserContextIdsNameTheirLibraryWrapAndSkipPartsInUse) {
    // A counter holds the last id handed out, not the next one, so 0 makes the next part 1.
    SetIdCountersForTest({.user_context = 0, .request = 0, .handle = 0, .filter = 0, .push_event_callback = 0,
                          .push_context_callback = 0});
    const s32 first = createUserContext(lib_, 1);
    // With lib_ equal to 1, for example, the first id is 0x10001.
    EXPECT_EQ(first, (lib_ << 16) | 1);
    // From 0xFFFE the next part is 0xFFFF, the last that fits in 16 bits. The one after that
    // starts again at 1, not 0, and moves on to 2 because the context of user 1 still holds part
    // 1.
    SetIdCountersForTest({.user_context = 0xFFFE, .request = 0, .handle = 0, .filter = 0, .push_event_callback = 0,
                          .push_context_callback = 0});
    EXPECT_EQ(createUserContext(lib_, 2), (lib_ << 16) | 0xFFFF);
    EXPECT_EQ(createUserContext(lib_, 3), (lib_ << 16) | 2) << "the part wraps to 1, which is in use";

    // One user, one context: the second is refused until the first is gone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(createUserContext(lib_, 1), ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_ALREADY_EXIST);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("User context already exists for user id 1"));
    EXPECT_EQ(deleteUserContext(first), 0);
    EXPECT_EQ(deleteUserContext(first), ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND);
    // Deleting the context also frees the user id, so user 1 can have a context again.
    EXPECT_GT(createUserContext(lib_, 1), 0);

    // An unknown library part fails as such, though user contexts exist.
    EXPECT_EQ(deleteUserContext((0x7000 << 16) | 1), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
    // Here the library half is valid, so the lookup gets as far as the user contexts and the error
    // names them instead.
    EXPECT_EQ(deleteUserContext((lib_ << 16) | 0x1234), ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND);
    // The text in brackets is the name given to createLibraryContext in SetUp, reached through the
    // library half of the id. Part 2 is the context of user 3 made above. MatchesRegex has to
    // match the whole string, so nothing may follow the bracket.
    EXPECT_THAT(userAgentOf((lib_ << 16) | 2), testing::MatchesRegex("NpWebApi2/[0-9]+\\.[0-9][0-9] \\(Halvaris\\)"));
}

TEST_F(WebApi2Core, MemoryPoolStatsReportTheDeclaredSizeOnly) {
    OrbisNpWebApi2MemoryPoolStats stats;
    // The pattern makes a field that is left unwritten show up, so the zeros below prove that
    // getMemoryPoolStats sets them, reserved included.
    std::memset(&stats, 0xA5, sizeof(stats));
    EXPECT_EQ(getMemoryPoolStats(lib_, &stats), 0);
    EXPECT_EQ(stats.pool_size, 0x10000u);
    EXPECT_EQ(stats.max_inuse_size, 0u);
    EXPECT_EQ(stats.current_inuse_size, 0u);
    EXPECT_EQ(stats.reserved, 0);
    // A null output pointer is accepted at this level, and the call still succeeds for a known
    // context.
    EXPECT_EQ(getMemoryPoolStats(lib_, nullptr), 0);
    EXPECT_EQ(getMemoryPoolStats(0x7001, &stats), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
}

// Follows one handle with a 5000 µs timeout. Counting from the first filter, its deadline is 5000,
// and the second filter at 4000 moves it to 9000. The scan at 8000 therefore finds nothing and the
// scan at 9500 expires the handle.
TEST_F(WebApi2Core, AHandleDeadlineRunsOnlyFromItsLatestFilter) {
    const s32 handle = createPushEventHandle(lib_);
    ASSERT_GT(handle, 0);
    // This sets a duration only. No deadline runs yet, which is why 100000 µs can pass without
    // effect.
    ASSERT_EQ(setHandleTimeout(lib_, handle, 5000), 0);
    Advance(100'000);
    checkTimeout();
    EXPECT_FALSE(HandleState(handle).timed_out) << "no filter was made: no deadline";

    const s32 filter = createPushEventFilter(lib_, handle, nullptr, 0, nullptr, 0, false);
    ASSERT_GT(filter, 0);
    Advance(4000);
    checkTimeout();
    EXPECT_FALSE(HandleState(handle).timed_out);
    // A new filter restarts the deadline.
    ASSERT_GT(createPushEventFilter(lib_, handle, "svc", 7, nullptr, 0, false), 0);
    Advance(4000);
    checkTimeout();
    // By now 8000 µs have passed since the first filter, so this would fail if the first deadline
    // of 5000 were still in force.
    EXPECT_FALSE(HandleState(handle).timed_out);
    Advance(1500);
    checkTimeout();
    EXPECT_TRUE(HandleState(handle).timed_out);
    // Expiry marks the handle as aborted too, yet the filter call below reports TIMEOUT and not
    // ABORTED, so the timeout takes precedence when both flags are set.
    EXPECT_TRUE(HandleState(handle).aborted);
    EXPECT_EQ(createPushEventFilter(lib_, handle, nullptr, 0, nullptr, 0, false), ORBIS_NP_WEBAPI2_ERROR_TIMEOUT);

    // A scan less than 1000 µs after the last one does nothing.
    const s32 quick = createPushEventHandle(lib_);
    // The timeout of 10 µs is far below the scan interval, so the interval alone decides when this
    // handle expires.
    ASSERT_EQ(setHandleTimeout(lib_, quick, 10), 0);
    ASSERT_GT(createPushEventFilter(lib_, quick, nullptr, 0, nullptr, 0, false), 0);
    Advance(999);
    checkTimeout();
    EXPECT_FALSE(HandleState(quick).timed_out);
    // This brings the time since the last real scan to exactly 1000 µs, which is enough. It also
    // shows that the skipped scan at 999 did not count as a scan: otherwise only 1 µs would have
    // passed here.
    Advance(1);
    checkTimeout();
    EXPECT_TRUE(HandleState(quick).timed_out);
}

// An aborted handle still exists and refuses filters with its own error, while a deleted one is no
// longer found at all.
TEST_F(WebApi2Core, HandleStatesRefuseNewFilters) {
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer. Each must return 0 for the case to go on.
        s32 (*change)(s32 lib, s32 handle);
        s32 filter_result;
    };
    const Case cases[] = {
        {"aborted", [](s32 lib, s32 handle) { return abortPushEventHandle(lib, handle); }, ORBIS_NP_WEBAPI2_ERROR_ABORTED},
        {"deleted", [](s32 lib, s32 handle) { return deletePushEventHandle(lib, handle); },
         ORBIS_NP_WEBAPI2_ERROR_HANDLE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        const s32 handle = createPushEventHandle(lib_);
        ASSERT_EQ(c.change(lib_, handle), 0) << c.name;
        EXPECT_EQ(createPushEventFilter(lib_, handle, nullptr, 0, nullptr, 0, false), c.filter_result) << c.name;
    }
    // The three calls that take a handle agree on the error for one that does not exist.
    EXPECT_EQ(setHandleTimeout(lib_, 0x7654321, 1), ORBIS_NP_WEBAPI2_ERROR_HANDLE_NOT_FOUND);
    EXPECT_EQ(abortPushEventHandle(lib_, 0x7654321), ORBIS_NP_WEBAPI2_ERROR_HANDLE_NOT_FOUND);
    EXPECT_EQ(deletePushEventHandle(lib_, 0x7654321), ORBIS_NP_WEBAPI2_ERROR_HANDLE_NOT_FOUND);
}

// The caller's arrays may change or go away once createPushEventFilter returns, so the filter has
// to own what it keeps. The test alters a key after the call and then looks at the filter's stored
// data.
TEST_F(WebApi2Core, FiltersCopyTheirParametersAndKeys) {
    const s32 handle = createPushEventHandle(lib_);
    OrbisNpWebApi2PushEventExtdDataKey keys[2] = {};
    std::strcpy(keys[0].val, "sessionId");
    std::strcpy(keys[1].val, "from");
    OrbisNpWebApi2PushEventFilterParameter params[2] = {};
    std::strcpy(params[0].data_type.val, "np:service:invitation");
    params[0].extd_data_key = keys;
    params[0].extd_data_key_num = 2;
    std::strcpy(params[1].data_type.val, "np:service:friendlist");
    // A null key pointer with a count of 3 is accepted. The pointer decides, so no key is read or
    // stored for this parameter.
    params[1].extd_data_key = nullptr;
    params[1].extd_data_key_num = 3;
    const s32 filter = createPushEventFilter(lib_, handle, "sessionInvitation", 0, params, 2, false);
    ASSERT_GT(filter, 0);
    // Were the filter still pointing at this array, the "sessionId" check below would read
    // "changed".
    std::strcpy(keys[0].val, "changed");
    LibraryContextRef context = getLibraryContext(lib_);
    {
        // The filter map is read under the context's lock, and the reference held stays valid only
        // while the filter is in the map.
        std::scoped_lock lock{context->lock};
        const PushEventFilter& held = *context->push_event_filters.at(filter);
        // This one stops the test on failure because the lines below index into the vector.
        ASSERT_EQ(held.filter_params.size(), 2u);
        EXPECT_EQ(held.np_service_name, "sessionInvitation");
        EXPECT_STREQ(held.filter_params[0].data_type.val, "np:service:invitation");
        EXPECT_NE(held.filter_params[0].extd_data_key, keys) << "the keys are the filter's own copy";
        EXPECT_STREQ(held.filter_params[0].extd_data_key[0].val, "sessionId");
        EXPECT_STREQ(held.filter_params[0].extd_data_key[1].val, "from");
        EXPECT_EQ(held.filter_params[1].extd_data_key, nullptr);
        // Storage is counted per parameter that has keys, not per key: the first parameter's two
        // keys share one block and the second has none.
        EXPECT_EQ(held.data_key_copy_storage.size(), 1u);
    }
    releaseLibraryContext(context);
    EXPECT_EQ(deletePushEventFilter(lib_, filter), 0);
    EXPECT_EQ(deletePushEventFilter(lib_, filter), ORBIS_NP_WEBAPI2_ERROR_PUSH_EVENT_FILTER_NOT_FOUND);
}

// Counts its calls in the int that arg points to, so a test can tell whether it ran. The parameter
// list has to match the type that registerPushEventCallback takes.
void PushCallback(s32, s32, const char*, u32, const OrbisNpPeerAddressA*, const OrbisNpOnlineId*,
                  const OrbisNpPeerAddressA*, const OrbisNpOnlineId*, const OrbisNpWebApi2PushEventDataType*,
                  const char*, u64, const OrbisNpWebApi2PushEventExtdData*, u64, void* arg) {
    ++*static_cast<int*>(arg);
}
// Counts in the same way with the longer parameter list of push context callbacks. A test can give
// both kinds the same counter.
void PushContextCallback(s32, s32, const OrbisNpWebApi2PushEventPushContextId*,
                         OrbisNpWebApi2PushEventPushContextCallbackType, const char*, u32, const OrbisNpPeerAddressA*,
                         const OrbisNpOnlineId*, const OrbisNpPeerAddressA*, const OrbisNpOnlineId*,
                         const OrbisNpWebApi2PushEventDataType*, const char*, u64,
                         const OrbisNpWebApi2PushEventExtdData*, u64, void* arg) {
    ++*static_cast<int*>(arg);
}

// Callbacks are registered through a filter but belong to the user context: deleting the filter
// leaves them registered, and each can still be removed by its own id.
TEST_F(WebApi2Core, ADeletedFilterKeepsItsCallbacksAndTakesNoNewOnes) {
    const s32 user = createUserContext(lib_, 1);
    const s32 handle = createPushEventHandle(lib_);
    const s32 filter = createPushEventFilter(lib_, handle, nullptr, 0, nullptr, 0, false);
    int calls = 0;
    const s32 push_cb = registerPushEventCallback(user, filter, &PushCallback, &calls);
    const s32 ctx_cb = registerPushContextCallback(user, filter, &PushContextCallback, &calls);
    ASSERT_GT(push_cb, 0);
    ASSERT_GT(ctx_cb, 0);
    // From here on the filter id is unknown to both register functions, while push_cb and ctx_cb
    // remain valid.
    ASSERT_EQ(deletePushEventFilter(lib_, filter), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(registerPushEventCallback(user, filter, &PushCallback, &calls),
              ORBIS_NP_WEBAPI2_ERROR_PUSH_EVENT_FILTER_NOT_FOUND);
    EXPECT_EQ(registerPushContextCallback(user, filter, &PushContextCallback, &calls),
              ORBIS_NP_WEBAPI2_ERROR_PUSH_EVENT_FILTER_NOT_FOUND);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr(fmt::format("No push event filter with id {:#x}", filter)));
    processPushEvents();
    EXPECT_EQ(calls, 0) << "no push event is ever delivered";
    EXPECT_EQ(unregisterPushEventCallback(user, push_cb), 0);
    EXPECT_EQ(unregisterPushEventCallback(user, push_cb), ORBIS_NP_WEBAPI2_ERROR_PUSH_EVENT_CALLBACK_NOT_FOUND);
    EXPECT_EQ(unregisterPushContextCallback(user, ctx_cb), 0);
    // Push context callbacks share the not-found error of the push event callbacks; there is no
    // separate code for them.
    EXPECT_EQ(unregisterPushContextCallback(user, ctx_cb), ORBIS_NP_WEBAPI2_ERROR_PUSH_EVENT_CALLBACK_NOT_FOUND);
}

TEST_F(WebApi2Core, PushContextIdsCountInTheirFirstEightBytes) {
    const s32 user = createUserContext(lib_, 1);
    OrbisNpWebApi2PushEventPushContextId first, second;
    // Both ids start out filled with a pattern, so the zeros checked below must have been written
    // by createPushContext.
    std::memset(&first, 0x5A, sizeof(first));
    std::memset(&second, 0x5A, sizeof(second));
    ASSERT_EQ(createPushContext(user, &first), 0);
    ASSERT_EQ(createPushContext(user, &second), 0);
    // PushContextKey reads the number from the id. Two creations in a row on the same counter give
    // neighbouring numbers.
    EXPECT_EQ(PushContextKey(second), PushContextKey(first) + 1);
    for (int i = 8; i < 37; ++i) {
        EXPECT_EQ(first.uuid[i], 0) << i;
        EXPECT_EQ(second.uuid[i], 0) << i;
    }
    OrbisNpWebApi2PushEventPushContextId other = first;
    // Bytes 8 to 36 are overwritten, the rest of the 37, while the number in front stays that of
    // first.
    std::memset(other.uuid + 8, 'x', 29);
    EXPECT_EQ(startPushContextCallback(user, &other), 0) << "only the first 8 bytes count";
    // Deleting through the altered copy removes the context that first names, so the two calls
    // with first below no longer find it.
    EXPECT_EQ(deletePushContext(user, &other), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(startPushContextCallback(user, &first), ORBIS_NP_WEBAPI2_ERROR_PUSH_CONTEXT_NOT_FOUND);
    EXPECT_EQ(deletePushContext(user, &first), ORBIS_NP_WEBAPI2_ERROR_PUSH_CONTEXT_NOT_FOUND);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr(fmt::format("No push context with id {}", PushContextKey(first))));
    EXPECT_EQ(deletePushContext(user, &second), 0);
}

// Puts the counters of four kinds of id just below their upper end and checks the same path for
// each: the highest id, then a restart at 1, which is in use, then 2.
TEST_F(WebApi2Core, WrappedCountersSkipIdsStillInUse) {
    const s32 user = createUserContext(lib_, 1);
    // The user context is made before this reset, so the counters start from 0 for the handle,
    // filter and callbacks below and each gets id 1.
    SetIdCountersForTest({.user_context = 0, .request = 0, .handle = 0, .filter = 0, .push_event_callback = 0,
                          .push_context_callback = 0});
    const s32 handle = createPushEventHandle(lib_);
    const s32 filter = createPushEventFilter(lib_, handle, nullptr, 0, nullptr, 0, false);
    int calls = 0;
    ASSERT_EQ(handle, 1);
    ASSERT_EQ(filter, 1);
    ASSERT_EQ(registerPushEventCallback(user, filter, &PushCallback, &calls), 1);
    ASSERT_EQ(registerPushContextCallback(user, filter, &PushContextCallback, &calls), 1);
    // One below the highest id, because the counter is advanced before an id is handed out.
    constexpr s32 kLast = static_cast<s32>(0xEFFFFFFEu);
    SetIdCountersForTest({.user_context = 0, .request = 0, .handle = kLast, .filter = kLast,
                          .push_event_callback = kLast, .push_context_callback = kLast});
    // As an s32 this id is negative, so the calls below compare exact values where other tests ask
    // for a result greater than 0.
    constexpr s32 kHighest = static_cast<s32>(0xEFFFFFFFu);
    EXPECT_EQ(createPushEventHandle(lib_), kHighest);
    EXPECT_EQ(createPushEventHandle(lib_), 2) << "1 is live";
    // The filters hang on handle 1, which is still alive. The kinds count separately, so the
    // highest value can be handed out once for each.
    EXPECT_EQ(createPushEventFilter(lib_, handle, nullptr, 0, nullptr, 0, false), kHighest);
    EXPECT_EQ(createPushEventFilter(lib_, handle, nullptr, 0, nullptr, 0, false), 2);
    EXPECT_EQ(registerPushEventCallback(user, filter, &PushCallback, &calls), kHighest);
    EXPECT_EQ(registerPushEventCallback(user, filter, &PushCallback, &calls), 2);
    EXPECT_EQ(registerPushContextCallback(user, filter, &PushContextCallback, &calls), kHighest);
    EXPECT_EQ(registerPushContextCallback(user, filter, &PushContextCallback, &calls), 2);
}

// Builds one object of each kind below the library context and terminates it with all of them
// still alive. The lookup starts at the library context, so every id then fails with the library's
// error, not with that of its own kind.
TEST_F(WebApi2Core, TerminationDeletesEverythingBelowTheContext) {
    const s32 user = createUserContext(lib_, 1);
    s64 request = 0;
    ASSERT_EQ(createRequest(user, "sessionManager", "/v1/sessions", "GET", nullptr, false, &request), 0);
    const s32 handle = createPushEventHandle(lib_);
    const s32 filter = createPushEventFilter(lib_, handle, nullptr, 0, nullptr, 0, false);
    OrbisNpWebApi2PushEventPushContextId push{};
    ASSERT_EQ(createPushContext(user, &push), 0);
    ASSERT_EQ(terminateLibraryContext(lib_), 0);
    // deleteRequest gets nothing but the request id, so the library context is found from that id
    // alone.
    EXPECT_EQ(deleteRequest(request), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
    EXPECT_EQ(deleteUserContext(user), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
    EXPECT_EQ(deletePushEventHandle(lib_, handle), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
    EXPECT_EQ(deletePushEventFilter(lib_, filter), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
    EXPECT_EQ(startPushContextCallback(user, &push), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
    EXPECT_EQ(terminateLibraryContext(lib_), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
}

// Deletion waits, with no lock held, until the call that holds the user context lets go.
TEST_F(WebApi2Core, DeletionWaitsForTheReferenceHeldByACall) {
    const s32 user = createUserContext(lib_, 1);
    LibraryContextRef context = getLibraryContext(lib_);
    // Besides finding the context, this raises its user_count, as a running call would. The count
    // has to be dropped again with RemoveUser, or the deleter never finishes.
    UserContextRef held = Detail::GetUserContext(*context, user);
    ASSERT_NE(held, nullptr);
    std::atomic<bool> done{false};
    // Starts at 1 so that the 0 checked at the end can only come from deleteUserContext.
    std::atomic<s32> result{1};
    std::thread deleter([&] {
        result = deleteUserContext(user);
        // Set after result, so once done is seen as true the result is there to read.
        done = true;
    });
    // Meanwhile the holder still takes the lock and the context is invisible to new lookups.
    const auto start = std::chrono::steady_clock::now();
    // Takes the lock over and over for 120 ms, which gives the deleter time to start waiting. If
    // it waited with the lock held, this loop would block and the reference would never be
    // released.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(120)) {
        std::scoped_lock lock{context->lock};
        EXPECT_FALSE(done);
    }
    // The null output pointer plays no part, because the lookup of the hidden user context fails
    // first.
    EXPECT_EQ(createPushContext(user, nullptr), ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND);
    // The last reference goes here, which lets deleteUserContext return. The library context's own
    // reference is kept until after the join, so context outlives the deleter's work.
    Detail::RemoveUser(*context, held->user_count);
    deleter.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(result, 0);
    releaseLibraryContext(context);
}

// The counters are shared by every library context: contexts created and used on several threads
// at once never hand out the same id twice.
TEST_F(WebApi2Core, ConcurrentContextsNeverShareAnId) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    // Sized before the threads start and never resized. Each thread writes only to its own
    // element, so the vectors need no lock.
    std::vector<std::vector<s32>> handles(kThreads), filters(kThreads);
    std::vector<s32> users(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. What is captured by
        // reference outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            const s32 lib = createLibraryContext(http_ctx_, LibraryContext::Normal, 0, nullptr);
            users[t] = createUserContext(lib, 1);
            for (int i = 0; i < kEach; ++i) {
                const s32 handle = createPushEventHandle(lib);
                handles[t].push_back(handle);
                filters[t].push_back(createPushEventFilter(lib, handle, nullptr, 0, nullptr, 0, false));
            }
            // Scans while the other threads may be creating or terminating their own contexts.
            checkTimeout();
            EXPECT_EQ(terminateLibraryContext(lib), 0);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A set drops duplicates, so a size of 4 * 50 = 200 means that no id was handed out twice.
    // This holds across terminated contexts as well, since the counters move on and do not go back
    // to freed ids.
    std::set<s32> all_handles, all_filters, low_parts;
    for (int t = 0; t < kThreads; ++t) {
        all_handles.insert(handles[t].begin(), handles[t].end());
        all_filters.insert(filters[t].begin(), filters[t].end());
        // The mask removes the library half, which would differ between live libraries anyway, and
        // leaves the part that comes from the shared counter.
        low_parts.insert(users[t] & 0xFFFF);
    }
    EXPECT_EQ(all_handles.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(all_filters.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(low_parts.size(), std::size_t{kThreads});
}

} // namespace WebApi2CoreTest
