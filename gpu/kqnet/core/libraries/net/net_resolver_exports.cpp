// The resolver's entry points: argument and flag checks, the pool a resolver lives in, and the
// library's error convention over the resolver module (net_resolver.cpp).
#include <cstring>

#include "core/libraries/net/net.h"
#include "core/libraries/net/net_resolver.h"
#include "runtime_gpu_services.h"
#include "shim/common/log.h"

namespace Libraries::Net {

namespace {

constexpr int kEBADF = 9;
constexpr int kEFAULT = 14;
constexpr int kEINVAL = 22;
constexpr int kENAMETOOLONG = 63;
constexpr int kENOSUPPORT = 227;
constexpr int kENORECORD = 233;

// Any flag bit outside this mask makes the Ex start call fail before a resolver is looked up. Both
// record-type bits below lie inside it, while 0x04000000, for example, does not.
constexpr int kExAllowedFlags = 0x03310001;
constexpr int kExAaaa = 0x01000000;
constexpr int kExA = 0x02000000;

// A start call's result: the code itself, with only the thread's error value set on failure.
int StartResult(int code) {
    // The thread's error value is the low byte of the code, so a code ending in 0x16 sets 22, the
    // same number as kEINVAL. A code of zero or more leaves the previous error value alone.
    if (code < 0) {
        *sceNetErrnoLoc() = code & 0xFF;
    }
    return code;
}

// Common path of the three name lookups. The caller's output pair says which result form is
// filled, and the flag word is reduced to two booleans here. A null hostname is replaced only in
// the log line and is passed on as null.
int StartForward(int rid, const char* hostname, ResolverOutput output, int timeout, int retry, int flags) {
    LOG_INFO(Lib_Net, "rid = {}, hostname = {}, timeout = {}, retry = {}, flags = {:#x}", rid,
             hostname != nullptr ? hostname : "", timeout, retry, flags);
    return StartResult(ResolverStartNtoa(rid, hostname, output, (flags & ORBIS_NET_RESOLVER_ASYNC) != 0,
                                         (flags & ORBIS_NET_RESOLVER_START_NTOA_DISABLE_IPADDRESS) != 0));
}

// The caller passes its own NET_HERE, so the log line names the entry point that was called and
// not this helper.
int NotSupported(const SourceLocation& where) {
    LOG_ERROR(Lib_Net, "{}: (STUBBED) called", ShortName(where.function));
    *sceNetErrnoLoc() = kENOSUPPORT;
    return ORBIS_NET_ERROR_RESOLVER_ENOSUPPORT;
}

} // namespace

int sceNetResolverCreate(const char* name, int poolid, int flags) {
    LOG_INFO(Lib_Net, "name = {}, poolid = {}, flags = {:#x}", name != nullptr ? name : "", poolid, flags);
    if (flags != 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // The scan stops after 32 bytes, so an unterminated name is not read further. A name of 31
    // characters passes and one of 32 fails.
    if (name != nullptr && strnlen(name, 32) >= 32) {
        return SetErrno(kENAMETOOLONG, NET_HERE);
    }
    if (poolid == 0) {
        LOG_ERROR(Lib_Net, "unknown memory pool id {}", poolid);
        return SetErrno(kEBADF, NET_HERE);
    }
    // Whatever error the pool check finds, the caller sees EBADF, the same answer as for pool id
    // 0.
    if (CheckPoolId(poolid, NET_HERE) != 0) {
        return SetErrno(kEBADF, NET_HERE);
    }
    const int id = CreateResolver(name != nullptr ? name : "");
    // A negative id is a negated errno, so -22 is reported as error 22.
    if (id < 0) {
        return SetErrno(-id, NET_HERE);
    }
    // The pool may have been destroyed since the check: then the resolver goes again.
    if (!AttachResolverToPool(id, poolid)) {
        // The caller never learns this id, so the resolver has to be destroyed here or nothing
        // could release it.
        DestroyResolver(id);
        LOG_ERROR(Lib_Net, "unknown memory pool id {}", poolid);
        return SetErrno(kEBADF, NET_HERE);
    }
    return id;
}

int sceNetResolverDestroy(int rid) {
    LOG_DEBUG(Lib_Net, "rid = {}", rid);
    if (const int e = DestroyResolver(rid); e != 0) {
        return SetErrno(e, NET_HERE);
    }
    // Reached only after the destroy succeeded; a refused destroy leaves the resolver attached to
    // its pool.
    DetachResolverFromPool(rid);
    return 0;
}

int sceNetResolverAbort(int rid, int flags) {
    LOG_DEBUG(Lib_Net, "rid = {}, flags = {:#x}", rid, flags);
    if (const int e = AbortResolver(rid, static_cast<std::uint32_t>(flags)); e != 0) {
        return SetErrno(e, NET_HERE);
    }
    return 0;
}

int sceNetResolverGetError(int rid, std::int32_t* status) {
    if (status == nullptr) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // The result is collected in a local, so the caller's status stays untouched when the lookup
    // fails.
    std::int32_t found = 0;
    const int e = ResolverGetError(rid, found);
    LOG_DEBUG(Lib_Net, "rid = {}, status = {:#x}", rid, static_cast<std::uint32_t>(found));
    if (e != 0) {
        return SetErrno(e, NET_HERE);
    }
    // Written after the resolver's lock, through the checked copy.
    if (runtime_guest_copy_out(reinterpret_cast<std::uint64_t>(status), &found, sizeof(found), kGuestCopyHostMemory) ==
        0) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    return 0;
}

int sceNetResolverStartNtoa(int rid, const char* hostname, OrbisNetInAddr* addr, int timeout, int retry, int flags) {
    return StartForward(rid, hostname, ResolverOutput{addr, nullptr}, timeout, retry, flags);
}

int sceNetResolverStartNtoaMultipleRecords(int rid, const char* hostname, OrbisNetResolverInfo* info, int timeout,
                                           int retry, int flags) {
    return StartForward(rid, hostname, ResolverOutput{nullptr, info}, timeout, retry, flags);
}

int sceNetResolverStartNtoaMultipleRecordsEx(int rid, const char* hostname, OrbisNetResolverInfo* info, int timeout,
                                             int retry, int flags) {
    if ((flags & ~kExAllowedFlags) != 0) {
        return StartResult(ORBIS_NET_ERROR_EINVAL);
    }
    // Only a request for AAAA without A is refused. With both bits set the masked value is
    // 0x03000000, and with neither it is 0, so both of those go on to the ordinary lookup.
    if ((flags & (kExAaaa | kExA)) == kExAaaa) {
        LOG_WARNING(Lib_Net, "AAAA lookup of {} not supported", hostname != nullptr ? hostname : "");
        *sceNetErrnoLoc() = kENORECORD;
        return ORBIS_NET_ERROR_RESOLVER_ENORECORD;
    }
    return StartForward(rid, hostname, ResolverOutput{nullptr, info}, timeout, retry, flags);
}

// The hostname is the output buffer here, so the log line leaves it out. Of the flags, only the
// async bit is passed on.
int sceNetResolverStartAton(int rid, const OrbisNetInAddr* addr, char* hostname, int len, int timeout, int retry,
                            int flags) {
    LOG_INFO(Lib_Net, "rid = {}, timeout = {}, retry = {}, flags = {:#x}", rid, timeout, retry, flags);
    return StartResult(ResolverStartAton(rid, addr, hostname, len, (flags & ORBIS_NET_RESOLVER_ASYNC) != 0));
}

int sceNetResolverStartNtoa6() {
    return NotSupported(NET_HERE);
}

int sceNetResolverStartAton6() {
    return NotSupported(NET_HERE);
}

int sceNetResolverConnect() {
    return NotSupported(NET_HERE);
}

int sceNetResolverConnectAbort() {
    return NotSupported(NET_HERE);
}

int sceNetResolverConnectCreate() {
    return NotSupported(NET_HERE);
}

int sceNetResolverConnectDestroy() {
    return NotSupported(NET_HERE);
}

} // namespace Libraries::Net
