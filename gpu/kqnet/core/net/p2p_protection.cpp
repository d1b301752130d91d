/*
 * Encrypts, tags, opens and checks P2P bodies with OpenSSL, and derives short ids with the same
 * HMAC. Sending copies the data, encrypts the copy, then tags the result; receiving takes those
 * steps in reverse. Both directions share one truncated-HMAC helper and one cipher routine. The
 * two ends must use the same encrypt and sign choices, because nothing in the body records them.
 */
#include "core/net/p2p_protection.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace Core::Net::P2P {

namespace {

// Lets unique_ptr free the cipher context on each early return of CryptWithIv.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool TagOf(std::span<const std::uint8_t> body, const P2PKey& key, Tag& tag) {
    std::array<std::uint8_t, 20> digest{};
    if (!HmacSha1(key.value, body, digest)) {
        return false;
    }
    std::copy_n(digest.begin(), tag.size(), tag.begin());
    return true;
}

} // namespace

bool HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
              std::array<std::uint8_t, 20>& digest) {
    // HMAC takes the key length as an int, so a longer key is refused before the cast.
    if (key.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    // An empty span may carry a null pointer, which HMAC treats as "no message given".
    static const std::uint8_t empty = 0;
    unsigned int digest_len = 0;
    return HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
                data.empty() ? &empty : data.data(), data.size(), digest.data(), &digest_len) != nullptr &&
           digest_len == digest.size();
}

bool Crypt(std::vector<std::uint8_t>& payload, const P2PKey& key, const IvSeed& iv_seed, bool encrypt) {
    std::array<std::uint8_t, 16> iv;
    for (std::size_t i = 0; i < iv.size(); ++i) {
        iv[i] = iv_seed[i % iv_seed.size()];
    }
    return CryptWithIv(payload, key, iv, encrypt);
}

bool CryptWithIv(std::vector<std::uint8_t>& payload, const P2PKey& key, const std::array<std::uint8_t, 16>& iv,
                 bool encrypt) {
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return false;
    }
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key.value.data(), iv.data(), encrypt ? 1 : 0) != 1) {
        return false;
    }
    int written = 0;
    int final_written = 0;
    const int length = static_cast<int>(payload.size());
    // Works in place, as a stream mode yields one output byte for each input byte. An empty
    // payload skips the call, since its data pointer may be null.
    if (length > 0 && EVP_CipherUpdate(ctx.get(), payload.data(), &written, payload.data(), length) != 1) {
        return false;
    }
    // CFB is a stream mode: the final step writes nothing, but the buffer it gets must be valid.
    std::uint8_t tail[16];
    if (EVP_CipherFinal_ex(ctx.get(), tail, &final_written) != 1) {
        return false;
    }
    return written + final_written == length;
}

Tag Sign(std::span<const std::uint8_t> body, const P2PKey& key) {
    Tag tag{};
    TagOf(body, key, tag);
    return tag;
}

CommunicationId DeriveCommunicationId(const std::array<std::uint8_t, 16>& value) {
    std::array<std::uint8_t, 20> digest{};
    CommunicationId id{};
    if (HmacSha1(value, {}, digest)) {
        std::copy_n(digest.begin(), id.size(), id.begin());
    }
    return id;
}

bool ProtectPayload(std::span<const std::uint8_t> data, bool encrypt, bool sign, const P2PKey& key,
                    std::vector<std::uint8_t>& output) {
    // A copy, because Crypt changes its buffer and `data` belongs to the caller.
    std::vector<std::uint8_t> body(data.begin(), data.end());
    IvSeed iv{};
    if (encrypt) {
        // Equal seeds under one key would turn equal openings into equal ciphertext, so each body
        // draws a fresh random seed.
        if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1 || !Crypt(body, key, iv, true)) {
            return false;
        }
    }
    Tag tag{};
    // `body` is ciphertext by now when encryption is on; the receiver checks the tag over the same
    // bytes.
    if (sign && !TagOf(body, key, tag)) {
        return false;
    }
    // No step that reports failure is left, so on an earlier false `output` keeps its old
    // contents.
    output.clear();
    output.reserve((encrypt ? 4 : 0) + (sign ? 4 : 0) + body.size());
    if (encrypt) {
        output.insert(output.end(), iv.begin(), iv.end());
    }
    if (sign) {
        output.insert(output.end(), tag.begin(), tag.end());
    }
    output.insert(output.end(), body.begin(), body.end());
    return true;
}

bool UnprotectPayload(std::span<const std::uint8_t> data, bool encrypt, bool sign, const P2PKey& key,
                      std::vector<std::uint8_t>& output) {
    // With both protections, bytes 0 to 3 are the seed, 4 to 7 the tag, and the payload starts at
    // 8. A body of exactly the prefix size passes this check and carries an empty payload.
    const std::size_t prefix = (encrypt ? 4 : 0) + (sign ? 4 : 0);
    if (data.size() < prefix) {
        return false;
    }
    IvSeed iv{};
    if (encrypt) {
        std::copy_n(data.begin(), iv.size(), iv.begin());
    }
    output.assign(data.begin() + static_cast<std::ptrdiff_t>(prefix), data.end());
    if (sign) {
        Tag expected{};
        if (!TagOf(output, key, expected) ||
            CRYPTO_memcmp(expected.data(), data.data() + (encrypt ? 4 : 0), expected.size()) != 0) {
            return false;
        }
    }
    return !encrypt || Crypt(output, key, iv, false);
}

} // namespace Core::Net::P2P
