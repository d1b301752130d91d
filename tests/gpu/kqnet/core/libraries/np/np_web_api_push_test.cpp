// Web-API push events: filters and callbacks as tables of matching cases, the delivery order and
// records the callbacks receive, callbacks that take things away or pump from inside the drain,
// the bounded queue, the session handler's relay with its invitations, and events pushed by a
// scripted game server on the real protocol client, delivered on the pumping thread.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/np/np_web_api/np_web_api_internal.h"
#include "kqnet_settings.h"
#include "np_handler_fixture.h"
#include "shim/core/kernel.h"

namespace np_web_api_push_test {

using namespace Libraries::Np::NpWebApi;
using Libraries::Np::OrbisNpOnlineId;
using Libraries::Np::OrbisNpPeerAddressA;

// Event addresses its events to this user and Library creates its context for it; the two have to
// agree or nothing is delivered.
constexpr s32 kUser = 1;

// The version is set before the library is initialized, and callers may do both repeatedly, as the
// version table below does. A failed ASSERT_EQ returns from this helper only, not from the calling
// test.
void UseSdk(u32 version) {
    Libraries::Kernel::SetCompiledSdkVersion(version);
    ASSERT_EQ(initializeLibrary(), 0);
}

// KQ_ONLINE belongs to the whole process, so a test that turns it on has to turn it off again. The
// session switch is set to the same value both ways, leaving the variable as the only difference.
void SetOnline(bool online) {
    if (online) {
        ::setenv("KQ_ONLINE", "1", 1);
    } else {
        ::unsetenv("KQ_ONLINE");
    }
    KqNetSettingsImpl::GetInstance().SetPeloNetSessionDisabled(false);
}

// Reads at most `n` characters, so a field filled to its last byte without a terminator is still
// read within its bounds.
std::string Text(const char* text, std::size_t n) {
    return std::string(text, ::strnlen(text, n));
}

/// One callback call as the callback saw it.
struct Call {
    std::string kind;
    s32 userCtxId = 0;
    s32 callbackId = 0;
    std::string service; // "(null)" for a null name
    u32 label = 0;
    std::string type;
    std::string data;
    // Tells null data from empty data, since both leave `data` empty. Only ExtdCallback fills it
    // in.
    bool data_null = false;
    std::vector<std::pair<std::string, std::string>> entries;
    u64 entry_count = 0;
    bool entries_null = false;
    u64 to_account = 0; // 0: pTo was null
    std::string to_online;
    // Starts as true, so it means something only for extended calls; the other callbacks do not
    // touch it.
    bool to_online_null = true;
    std::string peer_to; // service and plain: the online id of pTo
    // Filled in by Recorder::Add, which runs on the thread that made the callback call.
    std::thread::id thread;
};

/// What the callbacks write to; pUserArg points at it. `during` runs inside each call.
struct Recorder {
    std::vector<Call> calls;
    std::function<void(const Call&)> during;

    // The call is stored before `during` runs, so whatever a nested drain delivers is recorded
    // after the call that started it.
    void Add(Call call) {
        call.thread = std::this_thread::get_id();
        calls.push_back(call);
        if (during) {
            // The reference points into `calls`. If `during` pumps and another call is added, the
            // vector may move, so `during` must not use its argument after pumping.
            during(calls.back());
        }
    }
    std::vector<std::string> Kinds() const {
        std::vector<std::string> out;
        for (const Call& c : calls) {
            out.push_back(c.kind);
        }
        return out;
    }
};

// Copies everything it is given into strings, so the checks after the drain do not depend on how
// long the delivered records live. A null name becomes "(null)", which keeps it apart from an
// empty one.
void ExtdCallback(s32 userCtxId, s32 callbackId, const char* pNpServiceName, u32 npServiceLabel,
                  const OrbisNpPeerAddressA* pTo, const OrbisNpOnlineId* pToOnlineId, const OrbisNpPeerAddressA* pFrom,
                  const OrbisNpOnlineId* pFromOnlineId, const OrbisNpWebApiPushEventDataType* pDataType,
                  const char* pData, u64 dataLen, const OrbisNpWebApiExtdPushEventExtdData* pExtdData, u64 extdDataNum,
                  void* pUserArg) {
    Call c;
    c.kind = "extd";
    c.userCtxId = userCtxId;
    c.callbackId = callbackId;
    c.service = pNpServiceName != nullptr ? pNpServiceName : "(null)";
    c.label = npServiceLabel;
    c.type = Text(pDataType->val, sizeof(pDataType->val));
    c.data_null = pData == nullptr;
    c.data = pData != nullptr ? std::string(pData, dataLen) : "";
    c.entries_null = pExtdData == nullptr;
    c.entry_count = extdDataNum;
    for (u64 i = 0; i < extdDataNum; ++i) {
        // The key is read as a C string on the next line, which needs this terminator. The value
        // is read by its length instead, so it may hold zero bytes.
        EXPECT_EQ(pExtdData[i].extdDataKey.val[32], '\0');
        c.entries.emplace_back(pExtdData[i].extdDataKey.val, std::string(pExtdData[i].pData, pExtdData[i].dataLen));
    }
    if (pTo != nullptr) {
        c.to_account = pTo->accountId;
        EXPECT_EQ(pTo->platform, Libraries::Np::OrbisNpPlatformType::PS4);
    }
    c.to_online_null = pToOnlineId == nullptr;
    if (pToOnlineId != nullptr) {
        // An online id may use all 16 characters and then has no terminator within them.
        c.to_online = Text(pToOnlineId->data, 16);
    }
    (void)pFrom;
    (void)pFromOnlineId;
    // pUserArg has to be a living Recorder: no drain may run once the recorder is gone while its
    // callback is still registered.
    static_cast<Recorder*>(pUserArg)->Add(c);
}

void ServiceCallback(s32 userCtxId, s32 callbackId, const char* pNpServiceName, u32 npServiceLabel,
                     const PushPeerAddress* pTo, const PushPeerAddress* pFrom,
                     const OrbisNpWebApiPushEventDataType* pDataType, const char* pData, u64 dataLen, void* pUserArg) {
    Call c;
    c.kind = "service";
    c.userCtxId = userCtxId;
    c.callbackId = callbackId;
    c.service = pNpServiceName != nullptr ? pNpServiceName : "(null)";
    c.label = npServiceLabel;
    c.type = Text(pDataType->val, sizeof(pDataType->val));
    c.data = pData != nullptr ? std::string(pData, dataLen) : "";
    // pTo is read without a null check. The event's lack of an addressee shows as an empty online
    // id here, where an extended call gets null pointers.
    c.peer_to = Text(pTo->onlineId.data, 16);
    // None of the events that reach service callbacks in these tests has a sender, so the sender
    // must arrive as a record with platform 0.
    EXPECT_EQ(pFrom->platform, 0);
    static_cast<Recorder*>(pUserArg)->Add(c);
}

// Plain callbacks are told neither service name nor label, so those two fields keep their defaults
// in the recorded call.
void PlainCallback(s32 userCtxId, s32 callbackId, const PushPeerAddress* pTo, const PushPeerAddress* pFrom,
                   const OrbisNpWebApiPushEventDataType* pDataType, const char* pData, u64 dataLen, void* pUserArg) {
    Call c;
    c.kind = "plain";
    c.userCtxId = userCtxId;
    c.callbackId = callbackId;
    c.type = Text(pDataType->val, sizeof(pDataType->val));
    c.data = pData != nullptr ? std::string(pData, dataLen) : "";
    c.peer_to = Text(pTo->onlineId.data, 16);
    (void)pFrom;
    static_cast<Recorder*>(pUserArg)->Add(c);
}

// The record starts zeroed and at most 64 characters are copied, so index 64 stays zero and the
// type is terminated.
OrbisNpWebApiPushEventDataType Type(const std::string& text) {
    OrbisNpWebApiPushEventDataType type{};
    std::memcpy(type.val, text.data(), std::min<std::size_t>(text.size(), 64));
    return type;
}

// Takes one character more than a delivered key can show: a key of 33 characters also fills index
// 32, where callbacks expect the terminator.
OrbisNpWebApiExtdPushEventExtdDataKey Key(const std::string& text) {
    OrbisNpWebApiExtdPushEventExtdDataKey key{};
    std::memcpy(key.val, text.data(), std::min<std::size_t>(text.size(), 33));
    return key;
}

// The smallest deliverable event: addressed to kUser, with no pairs and no sender or addressee
// record. An empty service makes it an unnamed event; tests add the rest themselves.
PushEventInput Event(const std::string& service, const std::string& type, const std::string& data = "d") {
    PushEventInput ev;
    ev.targetUserId = kUser;
    ev.npServiceName = service;
    ev.dataType = type;
    ev.data = data;
    return ev;
}

/// A library context with a handle and a user context of kUser; terminated at the end.
struct Library {
    // The order matters, since the user context and the handle are both created from the library
    // id. Nothing is asserted here because fatal assertions cannot be used in a constructor.
    Library() {
        lib = createLibraryContext(0, 0, nullptr, 0);
        user = createUserContext(lib, kUser);
        handle = createHandle(lib);
    }
    // Runs also when a failed assertion leaves the test early, so no context stays behind to
    // receive a later test's events. A callback may have terminated the library already, so the
    // result is ignored.
    ~Library() {
        terminateContext(lib);
    }
    s32 PlainFilter(const std::string& type) {
        // The filter parameter is passed as a bare data type record, so the cast relies on the
        // data type being all that the parameter holds. The record lives only until this call
        // returns, while the filter goes on matching.
        const auto param = Type(type);
        return createPushEventFilter(lib, reinterpret_cast<const OrbisNpWebApiPushEventFilterParameter*>(&param), 1);
    }
    s32 ServiceFilter(const char* service, u32 label, const std::string& type) {
        const auto param = Type(type);
        return createServicePushEventFilter(
            lib, handle, service, label, reinterpret_cast<const OrbisNpWebApiServicePushEventFilterParameter*>(&param),
            1);
    }
    // An empty key list is passed as null with count 0, the form for a filter that asks for no
    // pairs. The filter still matches by service and type.
    s32 ExtdFilter(const char* service, u32 label, const std::string& type, const std::vector<std::string>& keys) {
        std::vector<OrbisNpWebApiExtdPushEventExtdDataKey> records;
        for (const auto& k : keys) {
            records.push_back(Key(k));
        }
        // The pointer is taken after the last push_back, since growing the vector could move the
        // records. They must then live until the filter is created.
        OrbisNpWebApiExtdPushEventFilterParameter param{Type(type), records.empty() ? nullptr : records.data(),
                                                        records.size()};
        return createExtendedPushEventFilter(lib, handle, service, label, &param, 1, false);
    }
    s32 lib = 0;
    s32 user = 0;
    s32 handle = 0;
};

class WebApiPush : public testing::Test {
protected:
    // The event queue is shared by the whole process. Draining it while this case has no contexts
    // yet discards leftovers without reaching its callbacks. The version set here is past the 2.50
    // gate, so unknown filter ids are refused unless a case lowers it.
    void SetUp() override {
        UseSdk(0x04000000);
        SetOnline(true);
        DrainPushEvents(); // whatever an earlier case left
    }
    void TearDown() override {
        SetOnline(false);
    }
    // Queues one event and pumps at once on the test thread, so every callback has returned by the
    // time the checks run.
    void Deliver(const PushEventInput& ev) {
        EnqueuePushEvent(ev);
        DrainPushEvents();
    }
};

TEST_F(WebApiPush, ExtendedThenServiceThenPlainWithTheListedKeysInEventOrder) {
    Library l;
    Recorder r;
    const std::string long_key(40, 'k');
    // The label is given without a service name on purpose: the callback below must receive
    // kNoServiceLabel and not 0x1234.
    const s32 extd = l.ExtdFilter(nullptr, 0x1234, "t", {"a", "c", long_key.substr(0, 33)});
    ASSERT_GT(extd, 0);
    const s32 service = l.ServiceFilter(nullptr, kNoServiceLabel, "t");
    ASSERT_GT(service, 0);
    const s32 plain = l.PlainFilter("t");
    ASSERT_GT(plain, 0);
    // Registered plain first: the order of delivery is by kind, not by registration.
    ASSERT_GT(registerPushEventCallback(l.user, plain, &PlainCallback, &r), 0);
    ASSERT_GT(registerServicePushEventCallback(l.user, service, &ServiceCallback, nullptr, nullptr, &r), 0);
    const s32 extd_cb = registerExtdPushEventCallbackA(l.user, extd, &ExtdCallback, &r);
    ASSERT_GT(extd_cb, 0);

    PushEventInput ev = Event("", "t", "payload");
    // The pairs run c, b, a, against a, c in the filter. Passing them on in the filter's order
    // would give a, c, so the check below can tell the two orders apart.
    ev.extdData = {{"c", "3"}, {"b", "2"}, {"a", "1"}, {long_key, "long"}};
    ev.toAccountId = 77;
    ev.hasTo = true;
    std::memcpy(ev.toOnlineId.data, "alice", 5);
    Deliver(ev);

    ASSERT_THAT(r.Kinds(), testing::ElementsAre("extd", "service", "plain"));
    const Call& e = r.calls[0];
    EXPECT_EQ(e.userCtxId, l.user);
    EXPECT_EQ(e.callbackId, extd_cb);
    EXPECT_EQ(e.service, "(null)");
    EXPECT_EQ(e.label, kNoServiceLabel) << "an unnamed filter keeps no label";
    EXPECT_EQ(e.type, "t");
    EXPECT_EQ(e.data, "payload");
    // The filter's keys are matched exactly (the long one is kept at 33 characters, so the
    // event's 40-character key is not among them); the pairs keep the event's order.
    EXPECT_THAT(e.entries, testing::ElementsAre(std::pair<std::string, std::string>{"c", "3"},
                                                std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(e.entry_count, 2u);
    EXPECT_EQ(e.to_account, 77u);
    EXPECT_EQ(e.to_online, "alice");
    EXPECT_EQ(r.calls[1].service, "(null)");
    // A service callback gets the addressee's online id inside its address record, where the
    // extended one gets a separate pointer.
    EXPECT_EQ(r.calls[1].peer_to, "alice");
    EXPECT_EQ(r.calls[2].data, "payload");

    // A filter listing the 40-character key cut to 32 does not take it either; listing the whole
    // key is impossible (33 at most): a key is passed cut to 32 when the filter lists its first 33.
    Recorder r2;
    const std::string key33 = long_key.substr(0, 33);
    PushEventInput cut = Event("", "t");
    cut.extdData = {{key33, "v"}};
    Library other;
    // The first library is still alive and its filter lists the same 33 characters, so it receives
    // this event too. Those calls land in `r`, which is no longer checked, and `r2` sees only its
    // own.
    ASSERT_GT(registerExtdPushEventCallback(other.user, other.ExtdFilter(nullptr, 0, "t", {key33}), &ExtdCallback,
                                            nullptr, &r2),
              0);
    Deliver(cut);
    ASSERT_EQ(r2.calls.size(), 1u);
    ASSERT_EQ(r2.calls[0].entries.size(), 1u);
    // Matching compares all 33 characters, but the delivered record keeps 32 and the terminator,
    // so the callback sees a shorter key than the filter listed.
    EXPECT_EQ(r2.calls[0].entries[0].first, long_key.substr(0, 32));

    // No keys listed: a null array and 0.
    Recorder r3;
    Library third;
    ASSERT_GT(registerExtdPushEventCallback(third.user, third.ExtdFilter(nullptr, 0, "t", {}), &ExtdCallback, nullptr,
                                            &r3),
              0);
    // The same event as before, still with its one pair: the null array comes from the filter
    // listing no keys, not from the event having none.
    Deliver(cut);
    ASSERT_EQ(r3.calls.size(), 1u);
    EXPECT_TRUE(r3.calls[0].entries_null);
    EXPECT_EQ(r3.calls[0].entry_count, 0u);
}

TEST_F(WebApiPush, LibraryContextsBeforeUserContextsAndOnlyTheTargetUser) {
    Library first;
    Library second;
    // Another user in the first library: never called for kUser's events.
    const s32 stranger = createUserContext(first.lib, 9);
    Recorder r;
    // Registered in the second library first, so that delivery in order of registration would fail
    // the checks below. The context of the library created first has to be called first.
    for (Library* l : {&second, &first}) {
        ASSERT_GT(registerPushEventCallback(l->user, l->PlainFilter("t"), &PlainCallback, &r), 0);
    }
    // Uses the same type and the same recorder, so a call for user 9 would raise the count to 3.
    ASSERT_GT(registerPushEventCallback(stranger, first.PlainFilter("t"), &PlainCallback, &r), 0);
    Deliver(Event("", "t"));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].userCtxId, first.user);
    EXPECT_EQ(r.calls[1].userCtxId, second.user);
    // An event of a user without a context goes nowhere.
    PushEventInput nobody = Event("", "t");
    // User 5 has no context in either library, so the count has to stay at 2.
    nobody.targetUserId = 5;
    Deliver(nobody);
    EXPECT_EQ(r.calls.size(), 2u);
}

TEST_F(WebApiPush, MatchingAsATable) {
    struct Case {
        const char* what;
        // Receives the library and the recorder as arguments because each case runs with fresh
        // ones. It returns the registration's result, which is an id above 0 on success.
        std::function<s32(Library&, Recorder&)> setup; // registers one callback
        PushEventInput event;
        bool called;
    };
    // The inner lambda runs long after this one has returned, so it captures the name, label and
    // type by value; references to these parameters would dangle.
    const auto service = [](const char* name, u32 label, const char* type) {
        return [=](Library& l, Recorder& r) {
            return registerServicePushEventCallback(l.user, l.ServiceFilter(name, label, type), &ServiceCallback,
                                                    nullptr, nullptr, &r);
        };
    };
    // Lists no keys: whether an extended filter matches is decided here by service and type alone.
    const auto extd = [](const char* name, u32 label, const char* type) {
        return [=](Library& l, Recorder& r) {
            return registerExtdPushEventCallback(l.user, l.ExtdFilter(name, label, type, {}), &ExtdCallback, nullptr,
                                                 &r);
        };
    };
    const auto plain = [](const char* type) {
        return [=](Library& l, Recorder& r) {
            return registerPushEventCallback(l.user, l.PlainFilter(type), &PlainCallback, &r);
        };
    };
    // Label 0 is a real label: an unnamed service filter with it matches nothing here, and only
    // kNoServiceLabel makes it take unnamed events. An unnamed extended filter drops its label, so
    // 7 does no harm. Types are compared whole and by case, so neither "T" nor "tt" passes for
    // "t".
    const Case cases[] = {
        {"named service filter, same name", service("svc", 0, "t"), Event("svc", "t"), true},
        {"named service filter, no name", service("svc", 0, "t"), Event("", "t"), false},
        {"named service filter, other name", service("svc", 0, "t"), Event("svx", "t"), false},
        {"named service filter, other type", service("svc", 0, "t"), Event("svc", "T"), false},
        {"unnamed service filter with a label", service(nullptr, 0, "t"), Event("", "t"), false},
        {"unnamed service filter with a label, named event", service(nullptr, 0, "t"), Event("svc", "t"), false},
        {"unnamed service filter without a label", service(nullptr, kNoServiceLabel, "t"), Event("", "t"), true},
        {"unnamed extended filter", extd(nullptr, 7, "t"), Event("", "t"), true},
        {"unnamed extended filter, named event", extd(nullptr, 7, "t"), Event("svc", "t"), false},
        {"named extended filter", extd("svc", 7, "t"), Event("svc", "t"), true},
        {"plain filter", plain("t"), Event("", "t"), true},
        {"plain filter, named event", plain("t"), Event("svc", "t"), false},
        {"plain filter, longer type", plain("t"), Event("", "tt"), false},
    };
    // The library is terminated at the end of each pass, so the one callback registered by the
    // case is the only one that its event can reach.
    for (const Case& c : cases) {
        Library l;
        Recorder r;
        // Makes sure the callback is registered, so that a case expecting no call fails to match
        // and is not just missing its callback.
        ASSERT_GT(c.setup(l, r), 0) << c.what;
        Deliver(c.event);
        EXPECT_EQ(r.calls.size(), c.called ? 1u : 0u) << c.what;
    }

    // A deleted filter: its callback stays registered and is not called.
    {
        Library l;
        Recorder r;
        const s32 filter = l.PlainFilter("t");
        const s32 cb = registerPushEventCallback(l.user, filter, &PlainCallback, &r);
        EXPECT_EQ(deletePushEventFilter(l.lib, filter), 0);
        // The second deletion has to fail, which shows that the first one removed the filter and
        // did not merely report success.
        EXPECT_EQ(deletePushEventFilter(l.lib, filter), ORBIS_NP_WEBAPI_ERROR_PUSH_EVENT_FILTER_NOT_FOUND);
        Deliver(Event("", "t"));
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(unregisterPushEventCallback(l.user, cb), 0) << "still registered";
    }
    // Unknown filter ids: plain and service ones are taken before 2.50, extended ones never.
    struct Gate {
        // Holds the expected result of each registration for one version, with 0 standing for
        // success.
        u32 sdk;
        s32 plain;
        s32 service;
        s32 extd;
    };
    // One version below the gate and the gate itself: 2.50 already refuses unknown ids for plain
    // and service callbacks.
    for (const Gate g : {Gate{0x02000000, 0, 0, ORBIS_NP_WEBAPI_ERROR_EXTD_PUSH_EVENT_FILTER_NOT_FOUND},
                         Gate{0x02500000, ORBIS_NP_WEBAPI_ERROR_PUSH_EVENT_FILTER_NOT_FOUND,
                              ORBIS_NP_WEBAPI_ERROR_SERVICE_PUSH_EVENT_FILTER_NOT_FOUND,
                              ORBIS_NP_WEBAPI_ERROR_EXTD_PUSH_EVENT_FILTER_NOT_FOUND}}) {
        UseSdk(g.sdk);
        Library l;
        Recorder r;
        // No filter was created with the id 0x4444, so all three registrations name one that does
        // not exist.
        const s32 plain_id = registerPushEventCallback(l.user, 0x4444, &PlainCallback, &r);
        const s32 service_id = registerServicePushEventCallback(l.user, 0x4444, &ServiceCallback, nullptr, nullptr, &r);
        // Any id above 0 is folded to 0, because the table cannot know which id will be handed
        // out; error codes pass through unchanged.
        EXPECT_EQ(plain_id > 0 ? 0 : plain_id, g.plain) << std::hex << g.sdk;
        EXPECT_EQ(service_id > 0 ? 0 : service_id, g.service) << std::hex << g.sdk;
        EXPECT_EQ(registerExtdPushEventCallback(l.user, 0x4444, &ExtdCallback, nullptr, &r), g.extd);
        Deliver(Event("", "t"));
        EXPECT_TRUE(r.calls.empty()) << "a callback without its filter is never called";
    }
    // Put back here because TearDown resets only the online state, not the version.
    UseSdk(0x04000000);
}

TEST_F(WebApiPush, TablesAnswerTheirOwnCodes) {
    Library l;
    Recorder r;
    // The filter outlives the registrations below and is deleted further down, where the second
    // deletion has to answer with the extended filter's own code.
    const s32 extd = l.ExtdFilter("svc", 1, "t", {"a"});
    // Without any function: the service registration takes no id, the extended one uses one up.
    EXPECT_EQ(registerServicePushEventCallback(l.user, l.ServiceFilter("svc", 1, "t"), nullptr, nullptr, nullptr, &r),
              ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT);
    const s32 before = registerExtdPushEventCallback(l.user, extd, &ExtdCallback, nullptr, &r);
    EXPECT_EQ(registerExtdPushEventCallback(l.user, extd, nullptr, nullptr, &r), ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT);
    // If `before` is 10, the refused registration used up 11 and this one gets 12. A refusal that
    // took no id would give 11.
    EXPECT_EQ(registerExtdPushEventCallback(l.user, extd, &ExtdCallback, nullptr, &r), before + 2);
    // A plain callback without a function is kept and skipped.
    const s32 null_plain = registerPushEventCallback(l.user, l.PlainFilter("t"), nullptr, nullptr);
    EXPECT_GT(null_plain, 0);
    Deliver(Event("", "t"));

    EXPECT_EQ(unregisterPushEventCallback(l.user, null_plain), 0);
    // Each kind of callback answers an unknown id with its own code. The next two lines try -1 and
    // 0, which are not ids of registered callbacks.
    EXPECT_EQ(unregisterPushEventCallback(l.user, null_plain), ORBIS_NP_WEBAPI_ERROR_PUSH_EVENT_CALLBACK_NOT_FOUND);
    EXPECT_EQ(unregisterServicePushEventCallback(l.user, -1), ORBIS_NP_WEBAPI_ERROR_SERVICE_PUSH_EVENT_CALLBACK_NOT_FOUND);
    EXPECT_EQ(unregisterExtdPushEventCallback(l.user, 0), ORBIS_NP_WEBAPI_ERROR_EXTD_PUSH_EVENT_CALLBACK_NOT_FOUND);
    // A user context id can fail in two ways: here the library is found and the user context is
    // not, while the next id leads to no library at all and gets that code instead.
    EXPECT_EQ(unregisterExtdPushEventCallback(l.user + 0x100, 0), ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND);
    EXPECT_EQ(unregisterExtdPushEventCallback(0x7ABC0001, 0), ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND);
    EXPECT_EQ(deleteServicePushEventFilter(l.lib, 0), ORBIS_NP_WEBAPI_ERROR_SERVICE_PUSH_EVENT_FILTER_NOT_FOUND);
    EXPECT_EQ(deleteExtendedPushEventFilter(l.lib, extd), 0);
    EXPECT_EQ(deleteExtendedPushEventFilter(l.lib, extd), ORBIS_NP_WEBAPI_ERROR_EXTD_PUSH_EVENT_FILTER_NOT_FOUND);
    EXPECT_EQ(deletePushEventFilter(0x7ABC, 1), ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND);

    // Filters on a handle that does not exist, and named ones while the online layer is off.
    const auto param = Type("t");
    const auto* service_param = reinterpret_cast<const OrbisNpWebApiServicePushEventFilterParameter*>(&param);
    // The online layer is still on here, so the missing handle is the only reason to refuse. After
    // it is switched off the same call with a valid handle fails for want of a signed-in user.
    EXPECT_EQ(createServicePushEventFilter(l.lib, 0x5555, "svc", 1, service_param, 1),
              ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND);
    SetOnline(false);
    EXPECT_EQ(createServicePushEventFilter(l.lib, l.handle, "svc", 1, service_param, 1),
              ORBIS_NP_WEBAPI_ERROR_SIGNED_IN_USER_NOT_FOUND);
    EXPECT_EQ(l.ExtdFilter("svc", 1, "t", {}), ORBIS_NP_WEBAPI_ERROR_SIGNED_IN_USER_NOT_FOUND);
    EXPECT_GT(l.ExtdFilter(nullptr, 1, "t", {}), 0) << "an unnamed one needs no session";
    // Records the game cannot read are refused.
    EXPECT_EQ(createPushEventFilter(l.lib, reinterpret_cast<const OrbisNpWebApiPushEventFilterParameter*>(8), 1),
              ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT);
}

TEST_F(WebApiPush, CallbacksMayTakeThingsAwayOrPumpFromInsideTheDrain) {
    // Each case: the first of two callbacks of one user context does something; whether the
    // second is still called follows.
    struct Case {
        // Names the case when its call count is wrong.
        const char* what;
        std::function<void(Library&, s32 first_cb)> action;
        bool second_called;
    };
    // The drain has to look again at what still exists before each call, or the removed second
    // callback would be called anyway. A nested pump finds the event already taken: the second
    // callback is still called exactly once, for two calls in all.
    const Case cases[] = {
        {"unregisters itself", [](Library& l, s32 cb) { EXPECT_EQ(unregisterPushEventCallback(l.user, cb), 0); }, true},
        {"unregisters the next one",
         [](Library& l, s32 cb) { EXPECT_EQ(unregisterPushEventCallback(l.user, cb + 1), 0); }, false},
        {"deletes its user context", [](Library& l, s32) { EXPECT_EQ(deleteUserContext(l.user), 0); }, false},
        {"terminates the library", [](Library& l, s32) { EXPECT_EQ(terminateContext(l.lib), 0); }, false},
        {"pumps again", [](Library&, s32) { DrainPushEvents(); }, true},
    };
    for (const Case& c : cases) {
        Library l;
        Recorder r;
        const s32 filter = l.PlainFilter("t");
        const s32 first = registerPushEventCallback(l.user, filter, &PlainCallback, &r);
        // The two ids have to be consecutive, because the case that unregisters the next callback
        // names it as `cb + 1`.
        ASSERT_EQ(registerPushEventCallback(l.user, filter, &PlainCallback, &r), first + 1);
        // Acts on the first callback only; otherwise the second call would repeat the action, such
        // as unregistering a callback that is already gone.
        r.during = [&](const Call& call) {
            if (call.callbackId == first) {
                c.action(l, first);
            }
        };
        Deliver(Event("", "t"));
        EXPECT_EQ(r.calls.size(), c.second_called ? 2u : 1u) << c.what;
    }
}

TEST_F(WebApiPush, AnEventQueuedDuringADrainWaitsForTheNextOne) {
    Library l;
    Recorder r;
    ASSERT_GT(registerPushEventCallback(l.user, l.PlainFilter("t"), &PlainCallback, &r), 0);
    // Only the call for "first" queues something, so exactly one event is added during the first
    // drain.
    r.during = [](const Call& call) {
        if (call.data == "first") {
            EnqueuePushEvent(Event("", "t", "second"));
        }
    };
    EnqueuePushEvent(Event("", "t", "first"));
    EnqueuePushEvent(Event("", "t", "first-b"));
    DrainPushEvents();
    // Still two calls: "second" was queued while the drain ran and is left for the next one. A
    // drain that took it along would not end for a callback that queues an event on every call.
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[1].data, "first-b") << "arrival order";
    DrainPushEvents();
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[2].data, "second");
}

TEST_F(WebApiPush, AQueueNobodyPumpsKeepsTheNewestAndCountsTheRest) {
    Library l;
    Recorder r;
    ASSERT_GT(registerPushEventCallback(l.user, l.PlainFilter("t"), &PlainCallback, &r), 0);
    // The counter runs on over the whole process, so only its growth during this test is compared.
    const u64 dropped = DroppedPushEventCount();
    // Sends five more than the queue holds, with each event numbered in its data. Numbers 0 to 4
    // are pushed out, so the first one delivered is "5" and the last one is kMaxQueuedPushEvents +
    // 4.
    for (std::size_t i = 0; i < kMaxQueuedPushEvents + 5; ++i) {
        EnqueuePushEvent(Event("", "t", std::to_string(i)));
    }
    EXPECT_EQ(DroppedPushEventCount() - dropped, 5u);
    DrainPushEvents();
    ASSERT_EQ(r.calls.size(), kMaxQueuedPushEvents);
    EXPECT_EQ(r.calls.front().data, "5");
    EXPECT_EQ(r.calls.back().data, std::to_string(kMaxQueuedPushEvents + 4));
}

// The session handler's relay, on a handler without a session.
TEST_F(WebApiPush, TheRelayQueuesEveryEventAndRecordsInvitationsOnce) {
    // The handler is never started, so it knows no session or account for the user, which is what
    // leaves the addressee null at the end.
    Libraries::Np::NpHandler handler;
    Library l;
    Recorder r;
    // Lists only the session id, so an invitation without one arrives with no entries although it
    // carries three other pairs.
    ASSERT_GT(registerExtdPushEventCallback(l.user, l.ExtdFilter(nullptr, 0, "sessionInvitation", {"sessionId"}),
                                            &ExtdCallback, nullptr, &r),
              0);
    // The sender's account id is given only among the pairs, not in the event's own fields, so the
    // handler has to find it there. An empty session leaves the pair out altogether.
    const auto invitation = [](const std::string& session, const std::string& id, const std::string& valid) {
        PeloNet::NotifyWebApiPushEvent n;
        n.dataType = "sessionInvitation";
        n.fromNpid = "bob";
        n.extdData = {{"fromAccountId", "4242"}, {"invitationId", id}, {"validUntil", valid}};
        if (!session.empty()) {
            n.extdData.emplace_back("sessionId", session);
        }
        return n;
    };
    // The handler prints its invitation prompts to standard output, so capturing has to begin
    // before the first event.
    testing::internal::CaptureStdout();
    // The same invitation twice: it is recorded once but prompted and queued both times. A
    // validUntil of "0" does not count as expired, unlike the "1" further down.
    handler.OnWebApiPushEvent(kUser, invitation("S1", "I1", "0"));
    handler.OnWebApiPushEvent(kUser, invitation("S1", "I1", "0"));
    handler.OnWebApiPushEvent(kUser, invitation("", "I2", "0"));
    handler.OnWebApiPushEvent(kUser, invitation("S3", "I3", "1")); // expired in 1970
    handler.OnWebApiPushEvent(kUser, invitation("S4", "I4", "99999999999"));
    // Text still buffered in stdout would be missing from the captured output.
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto pending = handler.PendingInvitations(kUser);
    // Five notifications leave two invitations: the repeat of I1, I2 without a session and the
    // expired I3 are not recorded.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].session_id, "S1");
    EXPECT_EQ(pending[0].from_npid, "bob");
    EXPECT_EQ(pending[0].from_account_id, 4242u) << "taken from the pairs when the event has none";
    EXPECT_EQ(pending[1].invitation_id, "I4");
    // This value does not fit in 32 bits, so it also shows that the time is kept in a wider type.
    EXPECT_EQ(pending[1].valid_until, 99999999999);
    std::size_t prompts = 0;
    // Starts each search one character after the last match, so every prompt is counted once and
    // the loop ends at npos.
    for (std::size_t at = out.find("Co-op: invitation I1 from bob"); at != std::string::npos;
         at = out.find("Co-op: invitation I1 from bob", at + 1)) {
        ++prompts;
    }
    EXPECT_EQ(prompts, 2u) << out;
    EXPECT_EQ(out.find("invitation I2"), std::string::npos) << out;

    // The handler only queued the events; the callbacks are first called here. All five arrive,
    // including the repeated and the expired one, because recording an invitation does not decide
    // what is queued.
    DrainPushEvents();
    ASSERT_EQ(r.calls.size(), 5u) << "every notification is queued, also one without a session";
    // The third event is the one built with an empty session, so the only key the filter lists is
    // not in it.
    EXPECT_TRUE(r.calls[2].entries.empty());
    EXPECT_TRUE(r.calls[0].to_online_null) << "no account, no session: no addressee";
    EXPECT_EQ(r.calls[0].to_account, 0u);
}

// The scripted game server pushes on the real protocol client of a signed-in user; the events
// reach the callbacks only when the test thread pumps, and only on that thread.
class WebApiPushSession : public NpHandlerTest::HandlerTest {};

/// A WebApiPushEvent notification of service "" with the pairs a=1, b=2, c=3 and no addressee.
std::string PushFrame(const std::string& type, const std::string& data) {
    using namespace NpHandlerTest;
    // Each text goes as a 4-byte length followed by its bytes. The 3 at the end is the number of
    // pairs and has to match the list in the loop below, or the client would read the rest of the
    // frame wrongly.
    std::string p = Le(0, 4) + Le(0, 4) + Le(type.size(), 4) + type + Le(data.size(), 4) + data + Le(0, 4) +
                    Le(0, 4) + Le(3, 4);
    // The first pair spells out its type so that the list's element type can be deduced; the
    // braced pairs after it follow that type.
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"a", "1"}, {"b", "2"}, {"c", "3"}}) {
        p += Le(k.size(), 4) + k + Le(v.size(), 4) + v;
    }
    return Packet(kNotification, 17, 0, p + Le(0, 8) + Le(0, 8));
}

TEST_F(WebApiPushSession, AnEventSentWithTheLoginIsAddressedToTheUserSigningIn) {
    using namespace NpHandlerTest;
    // Queued events go out with the login, before the session is registered with the handler.
    ServerOptions options;
    // Set before the server is built from these options, so that the frame is there when the user
    // logs in.
    options.before_features = PushFrame("t", "early");
    GameServer server(options);
    // This fixture does not share the setup of WebApiPush, so the version and the empty queue are
    // arranged here.
    UseSdk(0x04000000);
    DrainPushEvents();
    Library l;
    Recorder r;
    ASSERT_GT(registerExtdPushEventCallback(l.user, l.ExtdFilter(nullptr, 0, "t", {"a"}), &ExtdCallback, nullptr, &r),
              0);
    StartWith(server);
    // The account id compared below is known only once the sign-in is complete.
    ASSERT_TRUE(Eventually([&] { return handler_->IsPsnSignedIn(1); }));
    const auto start = std::chrono::steady_clock::now();
    // The event travels through the client on its own time, so the test pumps until it arrives,
    // for at most 10 seconds. Callbacks run only inside these drains on this thread, so the
    // recorder needs no lock.
    while (r.calls.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        DrainPushEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data, "early");
    // The frame names no addressee, so the account has to come from the user whose login brought
    // the event, although that session was not yet registered.
    EXPECT_EQ(r.calls[0].to_account, handler_->GetAccountId(1));
    // A null pTo is recorded as 0, so without this check an unknown account on both sides would
    // pass as equal.
    EXPECT_NE(r.calls[0].to_account, 0u);
    EXPECT_FALSE(r.calls[0].to_online_null);
    EXPECT_EQ(r.calls[0].to_online, "alice");
    EXPECT_TRUE(server.Faults().empty());
}

TEST_F(WebApiPushSession, EventsFromTheServerReachTheCallbacksOnThePumpingThread) {
    using namespace NpHandlerTest;
    GameServer server;
    StartWith(server);
    // The user has to be connected before the server sends, since the frames go to the clients it
    // has.
    ASSERT_TRUE(Eventually([&] { return handler_->IsPsnSignedIn(1); }));
    UseSdk(0x04000000);
    DrainPushEvents();
    Library l;
    Recorder r;
    // Leaves out "b", which every frame carries, so the pairs are seen to be filtered on the real
    // path too.
    ASSERT_GT(registerExtdPushEventCallback(l.user, l.ExtdFilter(nullptr, 0, "t", {"a", "c"}), &ExtdCallback, nullptr,
                                            &r),
              0);
    // Events pushed to the process's handler are in the same queue as this handler's.
    const auto push = [](const std::string& type, const std::string& data) {
        // Builds the same body as PushFrame but without the packet around it, which is added at
        // the send below. A change of the layout has to be made in both.
        std::string p = Le(0, 4) + Le(0, 4) + Le(type.size(), 4) + type + Le(data.size(), 4) + data + Le(0, 4) +
                        Le(0, 4) + Le(3, 4);
        for (const auto& [k, v] : {std::pair<std::string, std::string>{"a", "1"}, {"b", "2"}, {"c", "3"}}) {
            p += Le(k.size(), 4) + k + Le(v.size(), 4) + v;
        }
        return p + Le(0, 8) + Le(0, 8);
    };
    // Three packets sent as one block, so the client has to split them. No filter takes type "x",
    // so only "one" and "two" may be delivered.
    server.SendToAll(Packet(kNotification, 17, 0, push("t", "one")) + Packet(kNotification, 17, 0, push("x", "no")) +
                     Packet(kNotification, 17, 0, push("t", "two")));
    const auto start = std::chrono::steady_clock::now();
    // Pumps until both expected calls have been made, for at most 10 seconds; a lost event then
    // fails the count below and does not hang the test.
    while (r.calls.size() < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        DrainPushEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(r.calls.size(), 2u);
    for (const Call& c : r.calls) {
        // Receiving the event must not call the callback: the recorded thread has to be the one
        // that pumped, which is this one.
        EXPECT_EQ(c.thread, std::this_thread::get_id());
        EXPECT_THAT(c.entries, testing::ElementsAre(std::pair<std::string, std::string>{"a", "1"},
                                                    std::pair<std::string, std::string>{"c", "3"}));
        // No addressee in the event: the signed-in user's own account and online id.
        EXPECT_EQ(c.to_account, handler_->GetAccountId(1));
        // Guards the comparison above against both sides being 0.
        EXPECT_NE(c.to_account, 0u);
        EXPECT_EQ(c.to_online, "alice");
    }
    // The event in between was dropped without changing the order of the other two.
    EXPECT_EQ(r.calls[0].data, "one");
    EXPECT_EQ(r.calls[1].data, "two");
    EXPECT_TRUE(server.Faults().empty());
}

} // namespace np_web_api_push_test
