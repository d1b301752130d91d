/*
 * Runs the guest's forward and reverse name lookups and hands the results back through guest
 * memory. A start call checks its arguments, packs the work into a LookupJob and passes it to
 * RunLookup, which carries it out in place or on a detached thread, in both cases as run, ready,
 * publish. Each resolver numbers its asynchronous lookups, and a thread publishes only while its
 * number is the newest; that is how an abort cancels without stopping the thread. The table's lock
 * and a resolver's lock are taken one after the other, never nested.
 */
#include "core/libraries/net/net_resolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/libraries/net/net_log.h"
#include "core/net/guest_net.h"
#include "runtime_gpu_services.h"
#include "shim/common/log.h"

namespace Libraries::Net {

namespace {

struct OnlineCheck {
    std::mutex mutex; // guards `is_online`
    std::function<bool()> is_online;
};

// Never destroyed, as the table below.
OnlineCheck& Online() {
    static OnlineCheck* const check = new OnlineCheck;
    return *check;
}

// The values index Resolver::pending_abort, so they must stay 0 and 1 or the array must grow with
// them.
enum class LookupKind { Ntoa = 0, Aton = 1 };

// Equals the length of OrbisNetResolverInfo::addrs. Deliver relies on it and has no bound check of
// its own, so this must not exceed that array.
constexpr std::size_t kMaxAddresses = 10;

// Held through shared_ptr by the table, by callers in progress and by lookup threads, so it can
// outlive its table entry. `running` is set for asynchronous lookups alone; a synchronous one
// leaves it false.
struct Resolver {
    std::string name;
    std::mutex mutex; // guards every field below
    bool running = false;
    bool destroyed = false;
    std::uint64_t lookup = 0; // the newest asynchronous lookup; a thread publishes only while it is current
    std::int32_t status = 0;
    std::array<bool, 2> pending_abort{};
};

struct ResolverTable {
    std::mutex mutex; // guards `resolvers`
    std::unordered_map<int, std::shared_ptr<Resolver>> resolvers;
};

// Never destroyed: a detached lookup thread may still finish while the process exits.
ResolverTable& Table() {
    static ResolverTable* const table = new ResolverTable;
    return *table;
}

// Asynchronous lookups whose thread has not finished, including those already aborted or
// destroyed.
std::atomic<int> g_in_flight{0};
std::atomic<bool> g_fail_threads{false};

// Returns a shared reference, so the resolver stays alive for the caller even if another thread
// destroys the id right after the table's lock is released.
std::shared_ptr<Resolver> Find(int id) {
    ResolverTable& table = Table();
    std::lock_guard lock(table.mutex);
    const auto it = table.resolvers.find(id);
    return it != table.resolvers.end() ? it->second : nullptr;
}

std::string Dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// Translates getaddrinfo's error into the guest's code. Values without a case of their own, such
// as EAI_MEMORY, become the internal error.
int ForwardError(int eai) {
    switch (eai) {
    case EAI_NONAME:
    case EAI_NODATA:
        return ORBIS_NET_ERROR_RESOLVER_ENOHOST;
    case EAI_AGAIN:
        return ORBIS_NET_ERROR_RESOLVER_ETIMEDOUT;
    case EAI_FAIL:
        return ORBIS_NET_ERROR_RESOLVER_ESERVERFAILURE;
    default:
        return ORBIS_NET_ERROR_RESOLVER_EINTERNAL;
    }
}

// As the forward mapping, except that "no data" has no meaning for a name and counts as internal.
int ReverseError(int eai) {
    return eai == EAI_NODATA ? ORBIS_NET_ERROR_RESOLVER_EINTERNAL : ForwardError(eai);
}

// A `code` of 0 goes with a list that has at least one entry; Deliver depends on that.
struct Addresses {
    int code = 0;
    std::vector<std::uint32_t> list; // network order, distinct, at most 10
};

Addresses Lookup(const std::string& given, bool allow_numeric) {
    std::string name = given;
    // Drops the root dot of a fully qualified name, one only: "example.org." becomes
    // "example.org". The log lines still show the name as given.
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    Addresses out;
    in_addr numeric{};
    // The local name and numeric text are answered before the online check, so both work while the
    // host counts as offline.
    if (name.compare(0, 9, "localhost") == 0) {
        out.list.push_back(htonl(INADDR_LOOPBACK));
    } else if (allow_numeric && ::inet_pton(AF_INET, name.c_str(), &numeric) == 1) {
        out.list.push_back(numeric.s_addr);
    } else if (!ResolverHostIsOnline()) {
        out.code = ORBIS_NET_ERROR_RESOLVER_ENODNS;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Naming one socket type keeps getaddrinfo from returning the same address once for each
        // type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* answers = nullptr;
        if (const int e = ::getaddrinfo(name.c_str(), nullptr, &hints, &answers); e != 0) {
            LOG_WARNING(Lib_Net, "lookup of {} failed: {}", name, e);
            out.code = ForwardError(e);
        } else {
            // Keeps the host's order and skips repeats. The limit counts stored addresses, not
            // answers read, so duplicates do not use up places.
            for (const addrinfo* a = answers; a != nullptr && out.list.size() < kMaxAddresses; a = a->ai_next) {
                if (a->ai_family != AF_INET || a->ai_addr == nullptr) {
                    continue;
                }
                const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
                if (std::find(out.list.begin(), out.list.end(), address) == out.list.end()) {
                    out.list.push_back(address);
                }
            }
            ::freeaddrinfo(answers);
            // An answer without a usable IPv4 address becomes an error here, which upholds the
            // rule that code 0 means a filled list.
            out.code = out.list.empty() ? ORBIS_NET_ERROR_RESOLVER_ENORECORD : 0;
        }
    }
    if (out.code == 0) {
        std::string text;
        for (const std::uint32_t address : out.list) {
            text += (text.empty() ? "" : ", ") + Dotted(address);
        }
        LOG_INFO(Lib_Net, "{} resolved to {}", given, text);
    } else {
        LOG_INFO(Lib_Net, "{} not resolved: {}", given, ErrorCodeName(out.code));
    }
    return out;
}

struct Name {
    int code = 0;
    std::string text;
};

// Takes the address in network order. On failure `text` stays empty and `code` is set.
Name ReverseLookup(std::uint32_t address) {
    Name out;
    if (address == htonl(INADDR_LOOPBACK)) {
        out.text = "localhost";
    } else if (!ResolverHostIsOnline()) {
        out.code = ORBIS_NET_ERROR_RESOLVER_ENODNS;
    } else {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = address;
        char host[1025] = {};
        // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would return
        // the address itself as text.
        const int e = ::getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof(in), host, sizeof(host), nullptr, 0,
                                    NI_NAMEREQD);
        if (e == 0) {
            out.text = host;
        } else {
            out.code = ReverseError(e);
        }
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
    LOG_INFO(Lib_Net, "reverse lookup of {}.{}.{}.{}: {}", b[0], b[1], b[2], b[3],
             out.code == 0 ? out.text : ErrorCodeName(out.code));
    return out;
}

// Needs between 1 and 10 addresses, which Lookup ensures on success. Clearing the whole struct
// first leaves the unused entries at zero: with 3 addresses, entries 0 to 2 are filled and both
// record counts are 3.
void Deliver(const ResolverOutput& output, const std::vector<std::uint32_t>& addresses) {
    if (output.addr != nullptr) {
        output.addr->s_addr = addresses.front();
    }
    if (output.info != nullptr) {
        std::memset(output.info, 0, sizeof(*output.info));
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            output.info->addrs[i].u.addr.s_addr = addresses[i];
            output.info->addrs[i].af = ORBIS_NET_AF_INET;
        }
        output.info->records = static_cast<std::uint32_t>(addresses.size());
        output.info->recordsv4 = output.info->records;
    }
}

// One lookup's work: `run` asks the host (no lock held), `ready` makes the guest's buffers ready for
// the writes (the runtime's touch, no lock held: a page the GPU side holds is served now, not under
// the lock) and `publish` turns the outcome into the result code, writing the guest's buffers on
// success (under the resolver's lock, so a destroy or a newer lookup cannot race the writes).
struct LookupJob {
    std::function<int()> run;
    std::function<void()> ready;
    std::function<int(int)> publish;
};

void TouchOutput(const void* address, std::size_t size) {
    if (address != nullptr) {
        runtime_guest_touch(address, size, kGuestAccessWrite);
    }
}

// Refuses or consumes a kept abort under the lock, then releases it for the slow host query. A
// synchronous call returns the final result code; an asynchronous one returns 0 once the thread is
// started, and its outcome goes to `status`.
int RunLookup(int id, const std::shared_ptr<Resolver>& resolver, LookupKind kind, bool async, LookupJob job) {
    std::unique_lock lock(resolver->mutex);
    if (resolver->running) {
        return ORBIS_NET_ERROR_RESOLVER_EBUSY;
    }
    // The exchange clears the mark as it reads it, so a kept abort fails exactly one lookup of its
    // own kind; a mark for the other kind stays. The job is dropped without running.
    if (std::exchange(resolver->pending_abort[static_cast<std::size_t>(kind)], false)) {
        LOG_DEBUG(Lib_Net, "resolver {}: lookup fails with a preserved abort", id);
        resolver->status = ORBIS_NET_ERROR_EINTR;
        return ORBIS_NET_ERROR_EINTR;
    }
    if (!async) {
        lock.unlock();
        const int found = job.run();
        job.ready();
        lock.lock();
        // The stored status is what publish returns, not what run found, since publish can still
        // fail on its own, as when a host name does not fit the guest's buffer.
        resolver->status = job.publish(found);
        return resolver->status;
    }
    resolver->running = true;
    resolver->status = 0;
    // Marks this lookup as the newest. If it gets 5 and an abort then raises the number to 6, the
    // thread holding 5 no longer matches and leaves the guest's buffers alone.
    const std::uint64_t sequence = ++resolver->lookup;
    lock.unlock();

    // Raised before the thread starts; afterwards, a quick thread could lower it first and the
    // count would pass through minus one.
    g_in_flight.fetch_add(1);
    try {
        // Throws the same exception type that std::thread throws when it cannot start, so the test
        // switch goes through the real failure path.
        if (g_fail_threads.load()) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        // The thread owns a copy of the shared pointer and the job itself, so neither depends on
        // the caller's frame or on the table entry.
        std::thread([id, resolver, sequence, job = std::move(job)] {
            const int found = job.run();
            job.ready();
            {
                std::lock_guard publish_lock(resolver->mutex);
                // Checked and acted on under one lock, so an abort or destroy comes either wholly
                // before the writes, and prevents them, or wholly after them.
                if (!resolver->destroyed && resolver->lookup == sequence) {
                    resolver->status = job.publish(found);
                    resolver->running = false;
                    // Signalled last and still under the lock: a guest that wakes and asks for the
                    // error waits for the lock and then sees the final status.
                    Core::Net::SignalExternal(id, false);
                }
            }
            // Lowered on both paths and after publishing, so a count of zero means no lookup
            // thread will still write to guest memory.
            g_in_flight.fetch_sub(1);
        }).detach();
    } catch (const std::system_error& e) {
        g_in_flight.fetch_sub(1);
        LOG_ERROR(Lib_Net, "resolver {}: lookup thread not started: {}", id, e.what());
        lock.lock();
        // The lock was released before the start attempt, so an abort may have come in between;
        // its EINTR status is then kept. The caller gets the internal error either way.
        if (resolver->lookup == sequence) {
            resolver->running = false;
            resolver->status = ORBIS_NET_ERROR_RESOLVER_EINTERNAL;
        }
        return ORBIS_NET_ERROR_RESOLVER_EINTERNAL;
    }
    return 0;
}

} // namespace

// A lookup that has already copied the old predicate still finishes with it.
void SetResolverOnlineCheck(std::function<bool()> is_online) {
    OnlineCheck& online = Online();
    std::lock_guard lock(online.mutex);
    online.is_online = std::move(is_online);
}

bool ResolverHostIsOnline() {
    // Copies the predicate and calls it after the lock is released, so a slow predicate blocks no
    // one and may itself replace the check without a deadlock.
    std::function<bool()> check;
    {
        OnlineCheck& online = Online();
        std::lock_guard lock(online.mutex);
        check = online.is_online;
    }
    return !check || check();
}

// Reserves the id before taking the table's lock, and stores the resolver with its name already
// set, so a thread that finds it sees it complete.
int CreateResolver(std::string name) {
    const Core::Net::NetResult reserved = Core::Net::ReserveExternalId();
    if (reserved.error != Core::Net::Host::Error::Ok) {
        return -ToOrbisErrno(reserved.error);
    }
    const int id = static_cast<int>(reserved.value);
    auto resolver = std::make_shared<Resolver>();
    resolver->name = std::move(name);
    ResolverTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.resolvers[id] = std::move(resolver);
    return id;
}

int DestroyResolver(int id) {
    std::shared_ptr<Resolver> resolver;
    {
        ResolverTable& table = Table();
        std::lock_guard lock(table.mutex);
        const auto it = table.resolvers.find(id);
        if (it == table.resolvers.end()) {
            return 9;
        }
        // Takes the resolver out of the table first, so new calls no longer find the id, while
        // calls that already hold it can finish.
        resolver = std::move(it->second);
        table.resolvers.erase(it);
    }
    {
        // The mark must be set before the id is released. A thread checks it under the same lock
        // before signalling, so it cannot signal an id that already belongs to a new object.
        std::lock_guard lock(resolver->mutex);
        resolver->destroyed = true;
    }
    Core::Net::ReleaseExternalId(id);
    return 0;
}

// During a synchronous lookup `running` is false, so the abort takes the second path and can
// affect only a later lookup.
int AbortResolver(int id, std::uint32_t flags) {
    const auto resolver = Find(id);
    if (!resolver) {
        return 9;
    }
    std::lock_guard lock(resolver->mutex);
    if (resolver->running) {
        // Makes the running thread's number stale. The thread goes on until the host answers, but
        // the resolver is free for a new lookup at once.
        ++resolver->lookup;
        resolver->running = false;
        resolver->status = ORBIS_NET_ERROR_EINTR;
        Core::Net::SignalExternal(id, true);
        LOG_DEBUG(Lib_Net, "resolver {}: running lookup aborted", id);
        return 0;
    }
    LOG_DEBUG(Lib_Net, "resolver {}: abort with nothing running, flags {:#x}", id, flags);
    // The two flags are independent: 3 marks both kinds and 0 marks neither. Marks set by an
    // earlier abort are not cleared here.
    if ((flags & ORBIS_NET_RESOLVER_ABORT_FLAG_NTOA_PRESERVATION) != 0) {
        resolver->pending_abort[static_cast<std::size_t>(LookupKind::Ntoa)] = true;
    }
    if ((flags & ORBIS_NET_RESOLVER_ABORT_FLAG_ATON_PRESERVATION) != 0) {
        resolver->pending_abort[static_cast<std::size_t>(LookupKind::Aton)] = true;
    }
    return 0;
}

// For an unknown id `status` is left unwritten. A start call refused for bad arguments or as busy
// does not change the stored value.
int ResolverGetError(int id, std::int32_t& status) {
    const auto resolver = Find(id);
    if (!resolver) {
        return 9;
    }
    std::lock_guard lock(resolver->mutex);
    status = resolver->status;
    return 0;
}

int ResolverStartNtoa(int id, const char* hostname, ResolverOutput output, bool async, bool disable_numeric) {
    const auto resolver = Find(id);
    if (!resolver) {
        return ORBIS_NET_ERROR_EBADF;
    }
    // Reads at most 256 bytes of the guest's text, one more than the longest name allowed. A
    // length of 255 passes, while 256 means the name is too long or has no terminator in range.
    const std::size_t length = hostname != nullptr ? strnlen(hostname, 256) : 0;
    if (hostname == nullptr || (output.addr == nullptr && output.info == nullptr) || length == 0 ||
        length > ORBIS_NET_RESOLVER_HOSTNAME_LEN_MAX) {
        return ORBIS_NET_ERROR_EINVAL;
    }
    // std::function needs copyable callables, and run and publish have to see the same result, so
    // the result lives in a shared object.
    auto found = std::make_shared<Addresses>();
    LookupJob job;
    // The name is copied now, because the guest may reuse its buffer as soon as an asynchronous
    // start returns.
    job.run = [found, name = std::string(hostname, length), allow_numeric = !disable_numeric] {
        *found = Lookup(name, allow_numeric);
        return found->code;
    };
    job.ready = [output] {
        // sizeof does not evaluate its operand, so a null output is fine here, and TouchOutput
        // skips it.
        TouchOutput(output.addr, sizeof(*output.addr));
        TouchOutput(output.info, sizeof(*output.info));
    };
    job.publish = [found, output](int code) {
        if (code == 0) {
            Deliver(output, found->list);
        }
        return code;
    };
    return RunLookup(id, resolver, LookupKind::Ntoa, async, std::move(job));
}

int ResolverStartAton(int id, const OrbisNetInAddr* address, char* hostname, int len, bool async) {
    const auto resolver = Find(id);
    if (!resolver) {
        return ORBIS_NET_ERROR_EBADF;
    }
    if (address == nullptr || hostname == nullptr || len <= 0) {
        return ORBIS_NET_ERROR_EINVAL;
    }
    auto found = std::make_shared<Name>();
    LookupJob job;
    // Reads the address at once, so the guest's pointer is not used after the start call returns.
    job.run = [found, value = address->s_addr] {
        *found = ReverseLookup(value);
        return found->code;
    };
    // Touches no more than will be written or than the guest offered: "localhost" with len 64
    // touches 10 bytes, terminator included.
    job.ready = [found, hostname, len] {
        TouchOutput(hostname, std::min(found->text.size() + 1, static_cast<std::size_t>(len)));
    };
    job.publish = [found, hostname, len](int code) {
        if (code != 0) {
            return code;
        }
        // The terminator counts: "localhost" needs len 10, and with len 9 the lookup ends in
        // ENOSPACE with nothing written. `len` was checked to be positive, so the cast keeps its
        // value.
        if (found->text.size() + 1 > static_cast<std::size_t>(len)) {
            return ORBIS_NET_ERROR_RESOLVER_ENOSPACE;
        }
        std::memcpy(hostname, found->text.c_str(), found->text.size() + 1);
        return 0;
    };
    return RunLookup(id, resolver, LookupKind::Aton, async, std::move(job));
}

// Synchronous lookups are not included. The value may be out of date by the time the caller reads
// it, unless no new lookups are being started.
int ResolverLookupsInFlight() {
    return g_in_flight.load();
}

// Stays in effect for all resolvers until called with false; synchronous lookups start no thread
// and are not affected.
void SetResolverThreadFailureForTesting(bool fail) {
    g_fail_threads.store(fail);
}

} // namespace Libraries::Net
