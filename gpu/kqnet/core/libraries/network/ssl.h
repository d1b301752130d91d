// libSceSsl as far as games need it to start: context numbers, one placeholder CA certificate set,
// and logged stubs. No TLS connection is made through this library (guest HTTPS goes through
// libSceHttp), so the calls that would connect, transfer or vouch for a peer or a signature refuse
// with `kSslNotProvided` instead of reporting a check that never ran.
//
// Any guest thread. The certificate sets handed out are tracked under one mutex of this unit;
// nothing else is shared between calls, and nothing calls back into the caller.
#pragma once

#include <cstdint>
#include <span>

#include "core/libraries/network/guest_export_table.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Ssl2 {

inline constexpr int ORBIS_SSL_ERROR_INVALID_ARGUMENT = static_cast<int>(0x8095F007);
/// The answer of the connection, transfer, peer-certificate, verify-callback and signature calls:
/// a value of the library's own error range chosen here, so a game's check fails instead of passing
/// with nothing checked.
inline constexpr int kSslNotProvided = static_cast<int>(0x8095F0FF);

struct OrbisSslData {
    char* ptr;
    std::uint64_t size;
};
static_assert(sizeof(OrbisSslData) == 16);

struct OrbisSslCaCerts {
    OrbisSslData* certs;
    std::uint64_t num;
    void* pool;
};
static_assert(sizeof(OrbisSslCaCerts) == 24);

/// 1 on the first call, then 2, 3, ...; every call gets a value no other call got.
int sceSslInit(std::uint64_t poolSize);
/// A new set of one certificate, the six bytes "dummy" and a zero.
int sceSslGetCaCerts(int ssl_ctx_id, OrbisSslCaCerts* certs);
/// Releases a set sceSslGetCaCerts handed out and clears `certs` and `num`, so a second release of
/// the same record releases nothing. A set this library did not hand out (a copy of a released
/// record, or anything else) is refused and nothing is released.
int sceSslFreeCaCerts(int ssl_ctx_id, OrbisSslCaCerts* certs);

/// Every row of the table, in registration order. Any thread.
std::span<const GuestExports::ExportRow> SslExports();

/// Enters the table as library and module "libSceSsl". Main thread, at start-up.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Ssl2
