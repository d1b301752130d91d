// The guest object table: ids, the limit on counted objects, kinds, external objects and the
// table under concurrent use.
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/guest_epoll.h"
#include "core/net/guest_net.h"
#include "core/net/guest_socket.h"

namespace Core::Net {
namespace guest_net_test {

using Host::Error;

// Checks the table that maps guest ids to sockets, epolls and external objects: which id is handed
// out, how many objects fit and how calls treat an id of the wrong kind. The ObjectTable tests
// each build their own table, while the GuestObjects tests that need ids use the shared one behind
// Objects() and release what they put there. Sockets made here wrap no host descriptor, so a table
// can be filled with them cheaply; the one test that watches a descriptor close supplies a real
// one.
std::shared_ptr<GuestSocket> NoSocket() {
    return std::make_shared<GuestSocket>(Host::InvalidSocket, SOCK_STREAM);
}

// Uses EXPECT because ASSERT works only in functions returning void. After a failed insert the
// value is still returned, so the caller's comparison with the wanted id fails as well.
std::int64_t InsertSocket(ObjectTable& table) {
    const NetResult r = table.Insert(NoSocket());
    EXPECT_EQ(r.error, Error::Ok);
    return r.value;
}

TEST(ObjectTable, LowestFreeIdFromOne) {
    ObjectTable table;
    EXPECT_EQ(InsertSocket(table), 1);
    EXPECT_EQ(InsertSocket(table), 2);
    EXPECT_EQ(InsertSocket(table), 3);
    ObjectTable::Object out;
    // Removing 2 leaves a hole below 3: the next insert fills it, and the one after skips the held
    // 3 and gets 4.
    ASSERT_EQ(table.Remove(2, NetObjectKind::Socket, out), Error::Ok);
    EXPECT_EQ(InsertSocket(table), 2);
    EXPECT_EQ(InsertSocket(table), 4);
    EXPECT_EQ(table.Insert(std::make_shared<GuestEpoll>()).value, 5); // epolls share the id space
    EXPECT_EQ(table.ListSockets(), (std::vector<std::int32_t>{1, 2, 3, 4}));
}

TEST(ObjectTable, AtMost128SocketsAndExternalsWhileEpollsStillFit) {
    ObjectTable table;
    // 127 sockets and the external object below make 128 counted objects, so the next socket or
    // external object must fail with MFile.
    for (int i = 0; i < 127; ++i) {
        InsertSocket(table);
    }
    ASSERT_EQ(table.Insert(std::make_shared<ExternalObject>()).error, Error::Ok); // counted too
    EXPECT_EQ(table.Insert(NoSocket()).error, Error::MFile);
    EXPECT_EQ(table.Insert(std::make_shared<ExternalObject>()).error, Error::MFile);
    // Epolls are not counted, so this one fits although the limit is reached.
    const NetResult epoll = table.Insert(std::make_shared<GuestEpoll>());
    ASSERT_EQ(epoll.error, Error::Ok);
    EXPECT_EQ(epoll.value, 129); // the failed inserts took no id
    ObjectTable::Object out;
    // One removal opens exactly one place: the next socket takes id 5 and the one after it is
    // turned away again.
    ASSERT_EQ(table.Remove(5, NetObjectKind::Socket, out), Error::Ok);
    EXPECT_EQ(InsertSocket(table), 5);
    EXPECT_EQ(table.Insert(NoSocket()).error, Error::MFile);
}

TEST(ObjectTable, InstalledAllocatorGivesTheIdsAndANegativeOneIsNFile) {
    ObjectTable table;
    std::vector<std::int32_t> released;
    std::int32_t next = 40;
    // The first function supplies ids and the second hears of released ones. Both capture by
    // reference, so changing next below changes what the table gets.
    table.SetIdAllocator({[&] { return next; }, [&](std::int32_t id) { released.push_back(id); }});
    EXPECT_EQ(InsertSocket(table), 40);
    next = -1;
    EXPECT_EQ(table.Insert(NoSocket()).error, Error::NFile);
    ObjectTable::Object out;
    ASSERT_EQ(table.Remove(40, NetObjectKind::Socket, out), Error::Ok);
    // Only 40 was released: the -1 from the failed insert must not be reported as an id.
    EXPECT_EQ(released, std::vector<std::int32_t>{40});
    // The failed insert gave its count back: 128 still fit.
    table.SetIdAllocator({});
    // The table is empty again by now. Had the failed insert kept its place in the count, the last
    // of these 128 would get MFile.
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(table.Insert(NoSocket()).error, Error::Ok) << i;
    }
}

TEST(GuestObjects, KindMismatchesAndUnknownIdsAreBadF) {
    const auto socket_id = static_cast<std::int32_t>(Objects().Insert(NoSocket()).value);
    const auto epoll_id = static_cast<std::int32_t>(Objects().Insert(std::make_shared<GuestEpoll>()).value);
    const NetResult external = ReserveExternalId();
    ASSERT_EQ(external.error, Error::Ok);
    const auto external_id = static_cast<std::int32_t>(external.value);

    EXPECT_EQ(GetObjectKind(socket_id), NetObjectKind::Socket);
    EXPECT_EQ(GetObjectKind(epoll_id), NetObjectKind::Epoll);
    EXPECT_EQ(GetObjectKind(external_id), NetObjectKind::External);
    EXPECT_EQ(Objects().Get<GuestEpoll>(socket_id), nullptr);
    EXPECT_EQ(Objects().Get<GuestSocket>(epoll_id), nullptr);

    // Each id passed here is live but of another kind, or was never issued. The closes further
    // down still succeed, which shows that the refused calls left their targets in place.
    EXPECT_EQ(SocketClose(epoll_id).error, Error::BadF);
    EXPECT_EQ(EpollDestroy(socket_id).error, Error::BadF);
    EXPECT_EQ(SignalExternal(socket_id, false).error, Error::BadF);
    EXPECT_EQ(ReleaseExternalId(epoll_id).error, Error::BadF);
    // CloseObject covers sockets and epolls only; an external id must go through
    // ReleaseExternalId.
    EXPECT_EQ(CloseObject(external_id).error, Error::BadF);
    EXPECT_EQ(CloseObject(100000).error, Error::BadF);
    EXPECT_EQ(SocketClose(100000), (NetResult{-1, Error::BadF}));

    EXPECT_EQ(CloseObject(socket_id).error, Error::Ok);
    EXPECT_EQ(CloseObject(epoll_id).error, Error::Ok);
    EXPECT_EQ(ReleaseExternalId(external_id).error, Error::Ok);
    EXPECT_FALSE(GetObjectKind(socket_id).has_value());
    EXPECT_EQ(ReleaseExternalId(external_id).error, Error::BadF);
}

TEST(GuestObjects, SignalledExternalObjectIsReadableAndKeepsTheLastHangup) {
    const NetResult r = ReserveExternalId();
    ASSERT_EQ(r.error, Error::Ok);
    const auto id = static_cast<std::int32_t>(r.value);
    // This reference keeps the object alive past its release, so its closed flag can still be read
    // at the end.
    const auto object = Objects().Get<ExternalObject>(id);
    ASSERT_NE(object, nullptr);
    pollfd p{object->done.ReadableSocket(), POLLIN, 0};
    // A timeout of 0 makes poll return at once, so 0 means nothing is readable before the first
    // signal.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(SignalExternal(id, true).error, Error::Ok);
    // The second signal overwrites the hangup flag of the first, while the object stays signaled
    // and readable.
    EXPECT_EQ(SignalExternal(id, false).error, Error::Ok);
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(object->signaled);
    EXPECT_FALSE(object->hangup);
    EXPECT_EQ(ReleaseExternalId(id).error, Error::Ok);
    EXPECT_TRUE(object->closed);
}

TEST(GuestObjects, ClosedIdKeepsTheObjectAliveForARunningCall) {
    // A real descriptor is needed so that fcntl can tell when the host socket is actually closed.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    const auto id = static_cast<std::int32_t>(Objects().Insert(std::make_shared<GuestSocket>(fds[0], SOCK_STREAM)).value);
    auto running = Objects().Get<GuestSocket>(id); // a call in progress on another thread
    ASSERT_EQ(SocketClose(id).error, Error::Ok);
    EXPECT_EQ(Objects().Get<GuestSocket>(id), nullptr);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD) >= 0, true); // still open for the running call
    running.reset();
    // Must follow the reset directly: the kernel reuses the lowest free number, so any descriptor
    // opened in between could make this one look open.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1); // the last reference closed it
    EXPECT_EQ(errno, EBADF);
}

TEST(GuestObjects, GenerationsAreFreshForEveryObject) {
    const auto a = NoSocket();
    const auto b = std::make_shared<ExternalObject>();
    const auto c = NoSocket();
    // Ids are reused after a removal but generations keep rising, and sockets and external objects
    // draw them from one sequence.
    EXPECT_LT(a->generation, b->generation);
    EXPECT_LT(b->generation, c->generation);
}

TEST(GuestObjects, OrbisReturnOfResults) {
    struct Case {
        NetResult result;
        std::uint32_t guest;
    };
    // A failure becomes a code that shares 0x80410100 and differs in its low byte, such as 0x3D or
    // 0xCC. A success passes its value through unchanged.
    const Case cases[] = {
        {{-1, Error::ConnRefused}, 0x8041013Du},
        {{-1, Error::WouldBlock}, 0x80410123u},
        {{-1, Error::Internal}, 0x804101CCu},
        {{5, Error::Ok}, 5u},
        {{0, Error::Ok}, 0u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(ToOrbisReturn(c.result)), c.guest);
    }
}

TEST(ObjectTable, ConcurrentInsertLookupAndRemoveKeepEveryIdUnique) {
    ObjectTable table;
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Shifting by the thread number mixes the kinds within a round: at i = 0 threads
                // 0, 3 and 6 insert external objects and the others sockets. Each thread holds one
                // object at a time, so at most 8 exist and the limit of 128 is never the cause of
                // a failure.
                const bool external = (i + t) % 3 == 0;
                ObjectTable::Object object = external ? ObjectTable::Object(std::make_shared<ExternalObject>())
                                                      : ObjectTable::Object(NoSocket());
                // The address is taken before the move below, which leaves the variant's pointer
                // empty.
                const void* mine = external ? static_cast<const void*>(std::get<2>(object).get())
                                            : static_cast<const void*>(std::get<0>(object).get());
                const NetResult r = table.Insert(std::move(object));
                if (r.error != Error::Ok) {
                    ++failures;
                    continue;
                }
                const auto id = static_cast<std::int32_t>(r.value);
                const void* found = external ? static_cast<const void*>(table.Get<ExternalObject>(id).get())
                                             : static_cast<const void*>(table.Get<GuestSocket>(id).get());
                if (found != mine) {
                    ++failures; // another thread was handed the same id
                }
                // The result is dropped; the call is there to walk the table while other threads
                // change it.
                table.ListSockets();
                ObjectTable::Object out;
                if (table.Remove(id, external ? NetObjectKind::External : NetObjectKind::Socket, out) != Error::Ok) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(table.ListSockets().empty());
    // Getting 1 again shows that every id taken by the threads was given back.
    EXPECT_EQ(InsertSocket(table), 1);
}

} // namespace guest_net_test
} // namespace Core::Net
