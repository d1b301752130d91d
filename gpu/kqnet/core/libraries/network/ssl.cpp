#include "core/libraries/network/ssl.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "shim/common/log.h"

namespace Libraries::Ssl2 {

namespace {

using GuestExports::Row;
using GuestExports::Stub;

constexpr char kDummyCert[] = "dummy";

// The certificate sets handed out and not yet released: the array the guest holds, and the block
// its one entry pointed at when it was handed out (the guest may have changed the entry since).
std::mutex g_certs_mutex;
std::unordered_map<OrbisSslData*, std::unique_ptr<char[]>> g_handed_out;

template <kq::NameLiteral Name>
int Refused() {
    if (Common::Log::ShouldLog(Common::Log::Level::err)) {
        Common::Log::Write(Common::Log::Class::Lib_Ssl2, Common::Log::Level::err, __FILE__, __LINE__, Name.text,
                           fmt::format("(STUBBED) called: refused with {:#x}, no TLS connection or signature check "
                                       "is made here",
                                       static_cast<unsigned>(kSslNotProvided)));
    }
    return kSslNotProvided;
}

} // namespace

int sceSslInit(std::uint64_t poolSize) {
    static std::atomic<int> id{0};
    LOG_ERROR(Lib_Ssl2, "(DUMMY) called poolSize = {}", poolSize);
    return id.fetch_add(1, std::memory_order_relaxed) + 1;
}

int sceSslGetCaCerts(int ssl_ctx_id, OrbisSslCaCerts* certs) {
    LOG_ERROR(Lib_Ssl2, "(DUMMY) called");
    if (certs == nullptr) {
        return ORBIS_SSL_ERROR_INVALID_ARGUMENT;
    }
    auto block = std::make_unique<char[]>(sizeof(kDummyCert));
    std::memcpy(block.get(), kDummyCert, sizeof(kDummyCert));
    auto* array = new OrbisSslData[1]{{block.get(), sizeof(kDummyCert)}};
    {
        std::scoped_lock lock{g_certs_mutex};
        g_handed_out.emplace(array, std::move(block));
    }
    certs->certs = array;
    certs->num = 1;
    certs->pool = nullptr;
    return 0;
}

int sceSslFreeCaCerts(int ssl_ctx_id, OrbisSslCaCerts* certs) {
    LOG_ERROR(Lib_Ssl2, "(DUMMY) called");
    if (certs == nullptr) {
        return ORBIS_SSL_ERROR_INVALID_ARGUMENT;
    }
    OrbisSslData* const array = certs->certs;
    if (array == nullptr) {
        return 0;
    }
    std::unique_ptr<char[]> block;
    {
        std::scoped_lock lock{g_certs_mutex};
        const auto it = g_handed_out.find(array);
        if (it == g_handed_out.end()) {
            LOG_ERROR(Lib_Ssl2, "certs={} was not handed out by sceSslGetCaCerts or is already released; nothing "
                                "released",
                      fmt::ptr(array));
            return ORBIS_SSL_ERROR_INVALID_ARGUMENT;
        }
        block = std::move(it->second);
        g_handed_out.erase(it);
    }
    delete[] array;
    certs->certs = nullptr;
    certs->num = 0;
    return 0;
}

#define SSL_IMPL(name) Row<&name, #name>(),
#define SSL_STUB(name) Row<&Stub<"Lib.Ssl2", #name, "">, #name>(),
#define SSL_REFUSED(name) Row<&Refused<#name>, #name>(),

std::span<const GuestExports::ExportRow> SslExports() {
    static const GuestExports::ExportRow rows[] = {
        SSL_STUB(CA_MGMT_extractKeyBlobEx)
        SSL_STUB(CA_MGMT_extractPublicKeyInfo)
        SSL_STUB(CA_MGMT_freeKeyBlob)
        SSL_STUB(CRYPTO_initAsymmetricKey)
        SSL_STUB(CRYPTO_uninitAsymmetricKey)
        SSL_REFUSED(RSA_verifySignature)
        SSL_STUB(sceSslCheckRecvPending)
        SSL_STUB(sceSslClose)
        SSL_REFUSED(sceSslConnect)
        SSL_REFUSED(sceSslCreateConnection)
        SSL_REFUSED(sceSslCreateSslConnection)
        SSL_STUB(sceSslDeleteConnection)
        SSL_STUB(sceSslDeleteSslConnection)
        SSL_STUB(sceSslDisableOption)
        SSL_STUB(sceSslDisableOptionInternal)
        SSL_STUB(sceSslDisableOptionInternalInsecure)
        SSL_STUB(sceSslDisableVerifyOption)
        SSL_STUB(sceSslEnableOption)
        SSL_STUB(sceSslEnableOptionInternal)
        SSL_STUB(sceSslEnableVerifyOption)
        SSL_IMPL(sceSslFreeCaCerts)
        SSL_STUB(sceSslFreeCaList)
        SSL_STUB(sceSslFreeSslCertName)
        SSL_STUB(sceSslGetAlpnSelected)
        SSL_IMPL(sceSslGetCaCerts)
        SSL_STUB(sceSslGetCaList)
        SSL_STUB(sceSslGetFingerprint)
        SSL_STUB(sceSslGetIssuerName)
        SSL_STUB(sceSslGetMemoryPoolStats)
        SSL_STUB(sceSslGetNameEntryCount)
        SSL_STUB(sceSslGetNameEntryInfo)
        SSL_STUB(sceSslGetNanoSSLModuleId)
        SSL_STUB(sceSslGetNotAfter)
        SSL_STUB(sceSslGetNotBefore)
        SSL_REFUSED(sceSslGetPeerCert)
        SSL_STUB(sceSslGetPem)
        SSL_STUB(sceSslGetSerialNumber)
        SSL_STUB(sceSslGetSslError)
        SSL_STUB(sceSslGetSubjectName)
        SSL_IMPL(sceSslInit)
        SSL_STUB(sceSslLoadCert)
        SSL_STUB(sceSslLoadRootCACert)
        SSL_REFUSED(sceSslRead)
        SSL_REFUSED(sceSslRecv)
        SSL_STUB(sceSslReuseConnection)
        SSL_REFUSED(sceSslSend)
        SSL_STUB(sceSslSetAlpn)
        SSL_STUB(sceSslSetMinSslVersion)
        SSL_STUB(sceSslSetSslVersion)
        SSL_REFUSED(sceSslSetVerifyCallback)
        SSL_STUB(sceSslTerm)
        SSL_STUB(sceSslUnloadCert)
        SSL_REFUSED(sceSslWrite)
        SSL_STUB(VLONG_freeVlongQueue)
        SSL_STUB(Func_22E76E60BC0587D7)
        SSL_STUB(Func_28F8791A771D39C7)
    };
    static_assert(std::size(rows) == 56);
    return rows;
}

#undef SSL_IMPL
#undef SSL_STUB
#undef SSL_REFUSED

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    GuestExports::RegisterRows(sym, SslExports(), "libSceSsl");
}

} // namespace Libraries::Ssl2
