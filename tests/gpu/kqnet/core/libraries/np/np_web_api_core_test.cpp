// The web-API object core as tables: id allocation and wrap, user contexts, the SDK gates of
// terminate, handles and timers, the timeout sweep on a test clock, the per-thread last error, and
// the waits of deletion against other threads.
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_web_api/np_web_api_internal.h"
#include "shim/core/kernel.h"

namespace np_web_api_core_test {

using namespace Libraries::Np::NpWebApi;

// Calls the object core's functions directly and compares the returned ids and error codes with
// the expected ones. The context and handle cases first choose an SDK version, then create a
// library context and hang user contexts, handles or a request on it. A lookup hands out a
// reference that has to be released again, and the deletion cases hold such references to tell an
// SDK that waits from one that refuses. The timeout cases read this variable as their clock, so
// time passes only when a test adds microseconds to it.
std::atomic<u64> g_fake_now{1'000'000'000};
u64 FakeClock() {
    return g_fake_now.load();
}

// The version is set before initializeLibrary, and the last check proves that the library took it
// over, which matters when one process switches versions. A failing ASSERT here leaves this helper
// only; the calling test goes on.
void UseSdk(u32 version) {
    Libraries::Kernel::SetCompiledSdkVersion(version);
    ASSERT_EQ(initializeLibrary(), 0);
    ASSERT_EQ(static_cast<u32>(getCompiledSdkVersion()), version);
}

// Each case runs in a process of its own, so the process-wide counters start at 0.
TEST(WebApiCore, IdsCountUpWrapToOneAndFailWhenOneIsTaken) {
    UseSdk(0x04000000);
    EXPECT_EQ(createLibraryContext(0, 0, nullptr, 0), 1);
    EXPECT_EQ(createLibraryContext(0, 0, "second", 0), 2);
    // The first user context of library 2 while the user counter is 0.
    EXPECT_EQ(createUserContext(2, 5), 0x20001);
    // A user context id holds the library id in its upper 16 bits and a counter in the lower ones.
    // The counter is shared by the library contexts: library 2 got 0x20001, so library 1 gets
    // 0x10002 and not 0x10001.
    EXPECT_EQ(createUserContext(1, 5), 0x10002);
    EXPECT_EQ(deleteContext(2), 0);
    s32 id = 0;
    // Deleting an id does not hand its number out again, so the loop walks the counter from 3 up
    // to 0x7FFF with only context 1 alive beside it. The ASSERT on the id also ends the test on a
    // negative error code, which would otherwise keep the loop running.
    while (id != 0x7FFF) {
        id = createLibraryContext(0, 0, nullptr, 0);
        ASSERT_GT(id, 1);
        ASSERT_EQ(deleteContext(id), 0);
    }
    // Wrapped to 1, which is alive: the search goes down to 0 although higher ids are free.
    EXPECT_EQ(createLibraryContext(0, 0, nullptr, 0), ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_MAX);
    EXPECT_EQ(deleteContext(1), 0);
    // Id 1 is free again, yet 2 comes next: the refused attempt had already used up the number 1.
    EXPECT_EQ(createLibraryContext(0, 0, nullptr, 0), 2);

    // 0x8000 is one above the largest id, 0x7FFF.
    for (const s32 bad : {0, 0x8000, -1}) {
        EXPECT_EQ(findAndValidateContext(bad), nullptr) << bad;
    }
}

TEST(WebApiCore, UserContextsPerUserIdAndTheirDeletion) {
    UseSdk(0x04000000);
    const s32 lib = createLibraryContext(0, 0, nullptr, 0);
    const s32 first = createUserContext(lib, 0x10000000);
    EXPECT_GT(first, 0);
    EXPECT_EQ(createUserContext(lib, 0x10000000), ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_ALREADY_EXIST);
    // The user id -1 is exempt from the rule of one context per user id, so both calls succeed
    // with different ids.
    const s32 a = createUserContext(lib, -1);
    const s32 b = createUserContext(lib, -1);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(createUserContext(0x55, 1), ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND);
    // With another user id the online-id form makes the initial user's context.
    EXPECT_GT(createUserContextWithOnlineId(lib, nullptr), 0);
    EXPECT_EQ(createUserContextWithOnlineId(lib, nullptr), ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_ALREADY_EXIST);

    EXPECT_EQ(deleteUserContext(a), 0);
    EXPECT_EQ(deleteUserContext(a), ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND);
    // Both a and b were made for user id -1. That b still answers shows that deletion goes by
    // context id and not by user id. The core accepts a null function here.
    EXPECT_EQ(registerNotificationCallback(b, nullptr, nullptr), 0);
    EXPECT_EQ(unregisterNotificationCallback(a), ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND);

    EXPECT_EQ(terminateContext(lib), 0);
    EXPECT_EQ(terminateContext(lib), ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND);
    // The library context is looked up before the user context, so after the terminate the answer
    // names the library context, although b is gone as well.
    EXPECT_EQ(deleteUserContext(b), ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND);
}

TEST(WebApiCore, TerminateOfAContextInUseFollowsTheSdk) {
    struct Case {
        u32 sdk;
        s32 held_result;
    };
    for (const Case c : {Case{0x03000000, ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_BUSY}, Case{0x04000000, 0}}) {
        UseSdk(c.sdk);
        const s32 lib = createLibraryContext(0, 0, nullptr, 0);
        ContextRef held;
        // The thread has ended before terminate is called, but the reference it took lives on
        // until somebody releases it, from whichever thread.
        std::thread other([&] { held = findAndValidateContext(lib); });
        other.join();
        ASSERT_NE(held, nullptr);
        if (c.held_result != 0) {
            EXPECT_EQ(terminateContext(lib), c.held_result);
            EXPECT_NE(findAndValidateContext(lib), nullptr) << "the context stays alive";
            // Two references are open here: the one the other thread took, and the one from the
            // lookup two lines above, which returned the same context. Both must go back before
            // terminate can succeed.
            releaseContext(held);
            releaseContext(held);
            EXPECT_EQ(terminateContext(lib), 0);
        } else {
            // A newer SDK waits for the other thread's reference.
            std::atomic<bool> released{false};
            // The flag is set before the release. The other way round, terminate could return
            // between the two steps and the check would read false although the wait had worked.
            std::thread releaser([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(80));
                released = true;
                releaseContext(held);
            });
            EXPECT_EQ(terminateContext(lib), 0);
            EXPECT_TRUE(released.load());
            releaser.join();
        }
        EXPECT_EQ(findAndValidateContext(lib), nullptr) << std::hex << c.sdk;
    }
}

TEST(WebApiCore, HandlesTimersAndTheirSdkGates) {
    UseSdk(0x02000000);
    s32 lib = createLibraryContext(0, 0, nullptr, 0);
    s32 handle = createHandle(lib);
    EXPECT_GT(handle, 0);
    // The handle exists, but below 3.00 it carries no timer, and the answer is the same code as
    // for an unknown handle.
    EXPECT_EQ(setHandleTimeout(lib, handle, 1000), ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND) << "no timer before 3.00";
    EXPECT_EQ(deleteHandle(lib, handle), 0);
    EXPECT_EQ(terminateContext(lib), 0);

    UseSdk(0x04000000);
    lib = createLibraryContext(0, 0, nullptr, 0);
    handle = createHandle(lib);
    EXPECT_EQ(setHandleTimeout(lib, handle, 1000), 0);
    EXPECT_EQ(setHandleTimeout(lib, handle + 1, 1000), ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND);
    EXPECT_EQ(abortHandle(lib, handle), 0);
    EXPECT_EQ(abortHandle(lib, handle + 1), ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND);
    EXPECT_EQ(deleteHandle(lib, handle + 1), ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND);
    // The context stays usable from another thread after the failure.
    std::thread other([&] { EXPECT_GT(createHandle(lib), 0); });
    other.join();
    EXPECT_EQ(deleteHandle(lib, handle), 0);
    EXPECT_EQ(deleteHandle(lib, handle), ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND);
    EXPECT_EQ(createHandle(0x33), ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND);
    // The handle made on the other thread is still open; leftover handles do not keep terminate
    // from succeeding.
    EXPECT_EQ(terminateContext(lib), 0);
}

TEST(WebApiCore, TheSweepAbortsAHandleOnlyAfterItsTimerStarted) {
    UseSdk(0x04000000);
    SetProcessClock(&FakeClock);
    const s32 lib = createLibraryContext(0, 0, nullptr, 0);
    const s32 handle = createHandle(lib);
    ASSERT_EQ(setHandleTimeout(lib, handle, 5'000'000), 0);
    // Both references go back before the result is returned, since one left open would make the
    // terminate at the end wait.
    const auto aborted = [&] {
        ContextRef context = findAndValidateContext(lib);
        std::shared_ptr<OrbisNpWebApiHandle> h;
        EXPECT_EQ(getHandle(context, handle, &h), 0);
        const bool result = h->aborted;
        releaseHandle(context, h);
        releaseContext(context);
        return result;
    };
    g_fake_now += 10'000'000;
    checkTimeout();
    EXPECT_FALSE(aborted()) << "a timer that never started does not expire";

    // The 5 s count from this start and not from setHandleTimeout: started at 1,010,000,000, the
    // timer ends at 1,015,000,000. The next sweep runs at 1,014,999,000, 1 ms early, and the last
    // one at 1,015,001,000, 1 ms late.
    ContextRef context = findAndValidateContext(lib);
    startHandleTimer(context, handle);
    releaseContext(context);
    g_fake_now += 4'999'000;
    checkTimeout();
    EXPECT_FALSE(aborted());
    g_fake_now += 2'000;
    checkTimeout();
    EXPECT_TRUE(aborted());
    SetProcessClock(nullptr);
    EXPECT_EQ(terminateContext(lib), 0);
}

TEST(WebApiCore, ASecondSweepWithinAMillisecondDoesNothing) {
    UseSdk(0x04000000);
    SetProcessClock(&FakeClock);
    const s32 lib = createLibraryContext(0, 0, nullptr, 0);
    const s32 handle = createHandle(lib);
    ASSERT_EQ(setHandleTimeout(lib, handle, 100), 0);
    checkTimeout(); // the sweep of this millisecond
    ContextRef context = findAndValidateContext(lib);
    startHandleTimer(context, handle);
    g_fake_now += 500;
    checkTimeout(); // 500 µs later: skipped although the timer ran out
    std::shared_ptr<OrbisNpWebApiHandle> h;
    ASSERT_EQ(getHandle(context, handle, &h), 0);
    EXPECT_FALSE(h->aborted);
    // Now 1,100 µs have passed since the sweep that ran. The skipped call in between must not
    // count as a sweep, or only 600 µs would have passed and this one would be skipped too.
    g_fake_now += 600;
    checkTimeout();
    EXPECT_TRUE(h->aborted);
    releaseHandle(context, h);
    releaseContext(context);
    SetProcessClock(nullptr);
}

TEST(WebApiCore, TheLastErrorBelongsToTheThreadThatSawIt) {
    EXPECT_EQ(getLastWebApiError(), 0);
    const std::string body = R"({"error":{"code": 7}})";
    // The capture returns the code it stores. The first thread still reads 0 afterwards, so the
    // value is kept per thread.
    std::thread other([&] {
        EXPECT_EQ(captureWebApiError(body.data(), body.size()), 7);
        EXPECT_EQ(getLastWebApiError(), 7);
    });
    other.join();
    EXPECT_EQ(getLastWebApiError(), 0);
    EXPECT_EQ(captureWebApiError("", 0), 0);
}

TEST(WebApiCore, ErrorCodesAreReadFromTheFirstCodeMember) {
    struct Case {
        const char* body;
        bool found;
        s32 code;
    };
    // A quoted number counts, and so does a sign. The search stops at the first "code" member:
    // with "x" there, the 5 in the second one is not used. A number too large wraps to 32 bits:
    // 99999999999 - 23 * 4294967296 = 1215752191.
    for (const Case c : {Case{R"({"code": 7})", true, 7}, Case{R"({"code":"2105"})", true, 2105},
                         Case{R"({"code" : -12})", true, -12}, Case{R"({"code":+3})", true, 3},
                         Case{R"({"code":"x","code":5})", false, 0}, Case{R"("code")", false, 0},
                         Case{R"({"kode":1})", false, 0}, Case{"code", false, 0},
                         Case{R"({"code":99999999999})", true, static_cast<s32>(1215752191)}}) {
        s32 code = 0;
        EXPECT_EQ(parseErrorCode(c.body, std::strlen(c.body), code), c.found) << c.body;
        if (c.found) {
            EXPECT_EQ(code, c.code) << c.body;
        }
    }
}

TEST(WebApiCore, HeaderValuesAreFoundWithoutRegardToCase) {
    const std::string block = "HTTP/1.1 200 OK\r\nX-Rate: 5\r\nNoColon\r\nx-empty:\r\nX-Tab:\t a b \r\nX-Rate: 6\r\n";
    struct Case {
        const char* field;
        bool found;
        const char* value;
    };
    // The first of two equal fields wins, so X-Rate gives 5. Blanks before a value are dropped and
    // those after it stay, as in "a b ". The whole name must match: x-rat does not find X-Rate.
    for (const Case c : {Case{"x-rate", true, "5"}, Case{"X-RATE", true, "5"}, Case{"x-empty", true, ""},
                         Case{"x-tab", true, "a b "}, Case{"x-rat", false, ""}, Case{"NoColon", false, ""}}) {
        std::string value;
        EXPECT_EQ(findHeaderValue(block.data(), block.size(), c.field, value), c.found) << c.field;
        EXPECT_EQ(value, c.value) << c.field;
    }
}

// Deletion waits for the references of other threads; concurrent creations never share an id.
TEST(WebApiCoreThreads, DeletionWaitsForOtherThreadsAndConcurrentCreatesGetDistinctIds) {
    UseSdk(0x04000000);
    const s32 lib = createLibraryContext(0, 0, nullptr, 0);
    const s32 user = createUserContext(lib, 3);
    s64 request = 0;
    // Gives the user context a request, so the delete below runs on one that is not empty.
    ASSERT_EQ(createRequest(user, "g", "/p", 0, nullptr, nullptr, &request, false), 0);

    // This thread takes the references and also calls the delete, so the wait depends on open
    // references and not on who took them. The holder thread gives them back, the user context
    // before the library context it was found through.
    ContextRef context = findAndValidateContext(lib);
    UserContextRef held_user = findUserContext(context, user);
    std::atomic<bool> released{false};
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        released = true;
        releaseUserContext(held_user);
        releaseContext(context);
    });
    EXPECT_EQ(deleteUserContext(user), 0);
    EXPECT_TRUE(released.load()) << "the delete returned while another thread held the user context";
    holder.join();

    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends to its own list, so no lock is
    // needed.
    std::vector<std::vector<s32>> ids(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                ids[t].push_back(createHandle(lib));
                ids[t].push_back(createUserContext(lib, -1));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<s32> seen;
    for (const auto& list : ids) {
        for (const s32 id : list) {
            EXPECT_GT(id, 0);
            seen.insert(id);
        }
    }
    // Each of the 4 threads stores 200 handle ids and 200 user context ids. The set mixes both
    // kinds, so a handle id equal to a user context id would also make the count fall short.
    EXPECT_EQ(seen.size(), 4u * 400u);
    EXPECT_EQ(terminateContext(lib), 0);
}

// An older SDK refuses to delete what another thread uses instead of waiting.
TEST(WebApiCoreThreads, AnOlderSdkRefusesToDeleteBusyObjects) {
    UseSdk(0x03000000);
    const s32 lib = createLibraryContext(0, 0, nullptr, 0);
    const s32 user = createUserContext(lib, 3);
    const s32 handle = createHandle(lib);
    ContextRef context = findAndValidateContext(lib);
    UserContextRef held_user = findUserContext(context, user);
    std::shared_ptr<OrbisNpWebApiHandle> held_handle;
    ASSERT_EQ(getHandle(context, handle, &held_handle), 0);
    std::thread other([&] {
        EXPECT_EQ(deleteUserContext(user), ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_BUSY);
        EXPECT_EQ(deleteHandle(lib, handle), ORBIS_NP_WEBAPI_ERROR_HANDLE_BUSY);
    });
    other.join();
    releaseHandle(context, held_handle);
    releaseUserContext(held_user);
    releaseContext(context);
    // Succeeds once the references are back, so the refused delete left the handle as it was.
    EXPECT_EQ(deleteHandle(lib, handle), 0);
    EXPECT_EQ(terminateContext(lib), 0);
}

} // namespace np_web_api_core_test
