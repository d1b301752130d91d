// HTTPS options and certificates of the guest HTTP library: the `ssl_flags` bits of a settings
// record, the per-context mark (and copy) of CA certificates the game loaded, and the CA-list
// calls. Each export holds the library lock for its whole check-and-write.
#pragma once

#include <cstdint>

namespace Libraries::Http {

enum OrbisHttpsFlags : std::uint32_t {
    ORBIS_HTTPS_FLAG_SERVER_VERIFY = 0x01,
    ORBIS_HTTPS_FLAG_CLIENT_VERIFY = 0x02,
    ORBIS_HTTPS_FLAG_CN_CHECK = 0x04,
    ORBIS_HTTPS_FLAG_NOT_AFTER_CHECK = 0x08,
    ORBIS_HTTPS_FLAG_NOT_BEFORE_CHECK = 0x10,
    ORBIS_HTTPS_FLAG_KNOWN_CA_CHECK = 0x20,
    ORBIS_HTTPS_FLAG_SESSION_REUSE = 0x40,
    ORBIS_HTTPS_FLAG_SNI = 0x80,
};

inline constexpr std::uint32_t ORBIS_HTTPS_FLAG_PUBLIC_VALID = 0x20FF;
inline constexpr std::uint32_t ORBIS_HTTPS_FLAG_PRIVATE_VALID = 0x2DFF;

/// One certificate the guest passes: its bytes and their count.
struct OrbisHttpsData {
    const char* ptr;
    std::uint64_t size;
};
static_assert(sizeof(OrbisHttpsData) == 16);

struct OrbisHttpsCaList {
    void* certs;
    int certsNum;
};
static_assert(sizeof(OrbisHttpsCaList) == 16);

/// True when KQ_DISABLE_HTTPS begins with '1' (read on every call): enables become disables and
/// the transfer verifies no server certificate.
bool HttpsForcedDisabled();

int sceHttpsEnableOption(int id, std::uint32_t sslFlags);
int sceHttpsDisableOption(int id, std::uint32_t sslFlags);
int sceHttpsEnableOptionPrivate(int id, std::uint32_t sslFlags);
int sceHttpsDisableOptionPrivate(int id, std::uint32_t sslFlags);
/// Marks the context and keeps a copy of the CA certificates; the transfer verifies servers against
/// the system roots plus these, it never skips verification because of them. `cert` and `privKey`
/// are not used.
int sceHttpsLoadCert(int libhttpCtxId, int caCertNum, const OrbisHttpsData** caList, const OrbisHttpsData* cert,
                     const OrbisHttpsData* privKey);
int sceHttpsUnloadCert(int libhttpCtxId);
/// An empty list; no certificate data is handed out.
int sceHttpsGetCaList(int httpCtxId, OrbisHttpsCaList* list);
int sceHttpsFreeCaList(int libhttpCtxId, OrbisHttpsCaList* caList);

} // namespace Libraries::Http
