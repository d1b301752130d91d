/*
 * Applies the guest's HTTPS calls to the shared library state: TLS flag words, and the CA
 * certificates kept for a context. The four option calls meet in one helper and differ in the mask
 * of permitted bits and in setting or clearing; an environment switch turns enabling into
 * disabling. The certificate calls check the context under the state's mutex before they change
 * its entries, and loading copies all guest memory before it takes that mutex.
 */
#include "core/libraries/network/https_options.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_exports_log.h"
#include "core/libraries/network/http_state.h"

namespace Libraries::Http {
namespace {

constexpr auto kInfo = Common::Log::Level::info;
constexpr auto kError = Common::Log::Level::err;

// Bounds on what a CA load copies out of guest memory.
constexpr int kMaxCaCerts = 256;
// Applies to each certificate; with the 256 entries above, one load keeps at most 16 MiB of
// certificate bytes.
constexpr std::uint64_t kMaxCaCertBytes = 64 * 1024;

// The lock is held to the end because `settings` points into the state. All checks come before the
// one assignment, so a refused call leaves the flags as they were. `function` is the exported
// call's name, for the log.
int ChangeOption(const char* function, int id, std::uint32_t sslFlags, std::uint32_t valid, bool enable) {
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, function); code != 0) {
        return code;
    }
    // A single unknown bit refuses the whole call: with a valid mask of 0x3, flags 0x5 leave 0x4
    // and nothing is applied. Flags of 0 pass and change nothing.
    if ((sslFlags & ~valid) != 0) {
        HttpLog(kError, function, "sslFlags={:#x} contains unknown bits {:#x}", sslFlags, sslFlags & ~valid);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const char* level = "";
    HttpSettings* settings = ResolveSettings(state, id, level);
    if (settings == nullptr) {
        HttpLog(kError, function, "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Bits not named in the call keep their value: enabling 0x2 on 0x5 gives 0x7, and disabling
    // 0x4 then gives 0x3.
    settings->ssl_flags = enable ? (settings->ssl_flags | sslFlags) : (settings->ssl_flags & ~sslFlags);
    HttpLog(kInfo, function, "ssl_flags now {:#x} at {} level (id={})", settings->ssl_flags, level, id);
    return 0;
}

} // namespace

// Read from the environment on each call. Only the first character counts, so "1" and "10" both
// switch HTTPS off while "true" does not.
bool HttpsForcedDisabled() {
    const char* value = std::getenv("KQ_DISABLE_HTTPS");
    return value != nullptr && value[0] == '1';
}

int sceHttpsEnableOption(int id, std::uint32_t sslFlags) {
    HttpLog(kInfo, __func__, "called id={}, sslFlags={:#x}", id, sslFlags);
    if (HttpsForcedDisabled()) {
        HttpLog(kInfo, __func__, "HTTPS is forced disabled, disabling options for id={}", id);
        // The named flags are cleared, not just left unset, and the guest gets the result of the
        // disable call. Its mask is the same, so the same bits are accepted either way.
        return sceHttpsDisableOption(id, sslFlags);
    }
    return ChangeOption(__func__, id, sslFlags, ORBIS_HTTPS_FLAG_PUBLIC_VALID, true);
}

int sceHttpsDisableOption(int id, std::uint32_t sslFlags) {
    HttpLog(kInfo, __func__, "called id={}, sslFlags={:#x}", id, sslFlags);
    return ChangeOption(__func__, id, sslFlags, ORBIS_HTTPS_FLAG_PUBLIC_VALID, false);
}

int sceHttpsEnableOptionPrivate(int id, std::uint32_t sslFlags) {
    HttpLog(kInfo, __func__, "called id={}, sslFlags={:#x}", id, sslFlags);
    if (HttpsForcedDisabled()) {
        // Has to be the private variant: the public one would test the flags against its own mask.
        return sceHttpsDisableOptionPrivate(id, sslFlags);
    }
    return ChangeOption(__func__, id, sslFlags, ORBIS_HTTPS_FLAG_PRIVATE_VALID, true);
}

int sceHttpsDisableOptionPrivate(int id, std::uint32_t sslFlags) {
    HttpLog(kInfo, __func__, "called id={}, sslFlags={:#x}", id, sslFlags);
    return ChangeOption(__func__, id, sslFlags, ORBIS_HTTPS_FLAG_PRIVATE_VALID, false);
}

int sceHttpsLoadCert(int libhttpCtxId, int caCertNum, const OrbisHttpsData** caList, const OrbisHttpsData* cert,
                     const OrbisHttpsData* privKey) {
    HttpLog(kInfo, __func__, "called libhttpCtxId={}, caCertNum={}, caList={}, cert={}, privKey={}", libhttpCtxId,
            caCertNum, static_cast<const void*>(caList), static_cast<const void*>(cert),
            static_cast<const void*>(privKey));
    // Copied before the lock, every level through the checked copy: the list, each entry, then its
    // bytes. Entries that are absent, empty or oversized are skipped; an unreadable one refuses the
    // whole load and nothing changes.
    std::vector<std::string> cas;
    // A null list or a count of 0 or less is not an error: the load goes on with no certificates
    // and still replaces what the context had.
    if (caList != nullptr) {
        for (int i = 0; i < caCertNum && i < kMaxCaCerts; ++i) {
            const OrbisHttpsData* entry = nullptr;
            OrbisHttpsData data{};
            // `caList + i` is itself a guest address, so the entry pointer is fetched before what
            // it points at. For a null entry `data` stays zeroed and the entry is skipped below.
            if (!GuestCopy::CopyFromGuest(&entry, caList + i, sizeof(entry)) ||
                (entry != nullptr && !GuestCopy::CopyFromGuest(&data, entry, sizeof(data)))) {
                HttpLog(kError, __func__, "CA list entry {} is not readable", i);
                return ORBIS_HTTP_ERROR_INVALID_VALUE;
            }
            // The size is checked before it is used to allocate, so a huge value from the guest
            // cannot request that much memory.
            if (entry == nullptr || data.ptr == nullptr || data.size == 0 || data.size > kMaxCaCertBytes) {
                continue;
            }
            std::string bytes(static_cast<std::size_t>(data.size), '\0');
            if (!GuestCopy::CopyFromGuest(bytes.data(), data.ptr, bytes.size())) {
                HttpLog(kError, __func__, "CA certificate {} ({} bytes) is not readable", i, data.size);
                return ORBIS_HTTP_ERROR_INVALID_VALUE;
            }
            cas.push_back(std::move(bytes));
        }
    }
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    // Since the copying comes first, an unreadable list is reported even when the context id is
    // wrong too.
    if (const int code = CheckActiveContext(state, __func__, libhttpCtxId); code != 0) {
        return code;
    }
    // The context is marked even when no certificate was kept from the list.
    state.contexts_with_loaded_certs.insert(libhttpCtxId);
    // Counted before the move, after which the vector's size is unspecified.
    const std::size_t count = cas.size();
    // Replaces the context's earlier certificates; loads do not add up.
    state.custom_ca_entries[libhttpCtxId] = std::move(cas);
    HttpLog(kInfo, __func__,
            "ctxId={} loaded {} custom CA(s); HTTPS requests on this context verify servers against the system "
            "roots plus these CAs",
            libhttpCtxId, count);
    return 0;
}

int sceHttpsUnloadCert(int libhttpCtxId) {
    HttpLog(kInfo, __func__, "called libhttpCtxId={}", libhttpCtxId);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckActiveContext(state, __func__, libhttpCtxId); code != 0) {
        return code;
    }
    // Undoes both entries a load makes. Erasing an absent key does nothing, so unloading twice
    // also returns 0.
    state.contexts_with_loaded_certs.erase(libhttpCtxId);
    state.custom_ca_entries.erase(libhttpCtxId);
    HttpLog(kInfo, __func__, "ctxId={} cleared custom-CA marker", libhttpCtxId);
    return 0;
}

int sceHttpsGetCaList(int httpCtxId, OrbisHttpsCaList* list) {
    HttpLog(kInfo, __func__, "called httpCtxId={}, list={}", httpCtxId, static_cast<const void*>(list));
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckActiveContext(state, __func__, httpCtxId, "httpCtxId"); code != 0) {
        return code;
    }
    if (list == nullptr) {
        HttpLog(kError, __func__, "list output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (!GuestCopy::StoreToGuest(&list->certsNum, 0)) {
        HttpLog(kError, __func__, "list={} is not writable", static_cast<const void*>(list));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    HttpLog(kError, __func__, "returning empty CA list (libSceSsl integration not implemented)");
    return 0;
}

int sceHttpsFreeCaList(int libhttpCtxId, OrbisHttpsCaList* caList) {
    HttpLog(kInfo, __func__, "called libhttpCtxId={}, caList={}", libhttpCtxId, static_cast<const void*>(caList));
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckActiveContext(state, __func__, libhttpCtxId); code != 0) {
        return code;
    }
    if (caList == nullptr) {
        HttpLog(kError, __func__, "caList is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Only the count is reset and no memory is released, because sceHttpsGetCaList stores nothing
    // but that count.
    if (!GuestCopy::StoreToGuest(&caList->certsNum, 0)) {
        HttpLog(kError, __func__, "caList={} is not writable", static_cast<const void*>(caList));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return 0;
}

} // namespace Libraries::Http
