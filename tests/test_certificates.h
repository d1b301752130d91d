// Certificates made at test time for loopback TLS peers: a key pair and a certificate signed by a
// test authority (or self-signed when there is none), with the extensions a verifier checks.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace KqTest::Tls {

struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `cn` signed by `issuer` (a self-signed authority when null; `san` is then
// unused), valid between the two day offsets from now.
inline Identity MakeIdentity(const char* cn, const Identity* issuer, const char* san, long from_days, long to_days) {
    static long serial = 1;
    Identity id;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(id.cert), from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), to_days * 86400);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer->cert : id.cert;
    X509_set_issuer_name(id.cert, X509_get_subject_name(signer));
    if (issuer == nullptr) {
        AddExtension(id.cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(id.cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(id.cert, signer, NID_basic_constraints, "CA:FALSE");
        AddExtension(id.cert, signer, NID_subject_alt_name, san);
    }
    X509_sign(id.cert, issuer != nullptr ? issuer->key : id.key, EVP_sha256());
    return id;
}

} // namespace KqTest::Tls
