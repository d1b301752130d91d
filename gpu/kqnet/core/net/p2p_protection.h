// Protection of P2P frame bodies: AES-128-CFB128 encryption and a 4-byte HMAC-SHA1 tag, both keyed
// with one 16-byte key that the game installs. Body layout: [IV seed, 4 bytes, when encrypted]
// [tag, 4 bytes, when signed] [payload, encrypted when encrypted]. The AES IV is the seed written
// four times; the tag covers the (encrypted) payload only.
//
// The wire format is what peers speak, so its weaknesses stay: a 4-byte IV seed (keystream reuse
// after some 65,000 frames per key), a 4-byte tag and no replay protection.
//
// Every operation is stateless and reentrant: each call makes and frees its own cipher context, so
// any thread may call at any time. Nothing logs; nothing throws except on allocation failure.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace Core::Net::P2P {

struct P2PKey {
    std::array<std::uint8_t, 16> value{};
    friend bool operator==(const P2PKey&, const P2PKey&) = default;
};

struct Protection {
    bool crypto = false;    // encrypt the body
    bool signature = false; // append a tag
};

using IvSeed = std::array<std::uint8_t, 4>;
using Tag = std::array<std::uint8_t, 4>;
using CommunicationId = std::array<std::uint8_t, 4>;

// AES-128-CFB128 over `payload` in place, IV = `iv_seed` repeated four times. False when the cipher
// fails; the length never changes.
bool Crypt(std::vector<std::uint8_t>& payload, const P2PKey& key, const IvSeed& iv_seed, bool encrypt);
// The same with a whole 16-byte IV.
bool CryptWithIv(std::vector<std::uint8_t>& payload, const P2PKey& key, const std::array<std::uint8_t, 16>& iv,
                 bool encrypt);

// HMAC-SHA1 with a key of any length; false only when OpenSSL fails.
bool HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
              std::array<std::uint8_t, 20>& digest);

// The first 4 bytes of HMAC-SHA1(key, body).
Tag Sign(std::span<const std::uint8_t> body, const P2PKey& key);

// The first 4 bytes of HMAC-SHA1 keyed with `value` over an empty message.
CommunicationId DeriveCommunicationId(const std::array<std::uint8_t, 16>& value);

// Builds a protected body of `data`. False only when the random source or the cipher fails; the
// caller must then not send `data` in the clear in place of the protected body.
bool ProtectPayload(std::span<const std::uint8_t> data, bool encrypt, bool sign, const P2PKey& key,
                    std::vector<std::uint8_t>& output);

// Checks and opens a protected body. The tag is compared in constant time before anything is
// decrypted, so a body that fails it is never decrypted. False on a body too short for its
// prefixes, a tag mismatch or a cipher failure; `output` is then to be discarded.
bool UnprotectPayload(std::span<const std::uint8_t> data, bool encrypt, bool sign, const P2PKey& key,
                      std::vector<std::uint8_t>& output);

} // namespace Core::Net::P2P
