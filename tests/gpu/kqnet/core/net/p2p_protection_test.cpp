// P2P payload protection against independent oracles: the openssl command-line tool, the
// SP 800-38A CFB128-AES128 vector and the RFC 2202 HMAC-SHA1 vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "core/net/p2p_protection.h"

using namespace Core::Net::P2P;
using Bytes = std::vector<std::uint8_t>;

namespace p2p_protection_test {

// Compares the cipher, the MAC and the derived communication id with outside references first,
// then uses those same primitives to take whole protected bodies apart and to damage them. Keys
// and payloads come from generators with fixed seeds, so they repeat from run to run; the IV seed
// that ProtectPayload draws does not, and is read back from the body. Expected values travel as
// hex strings, which also keeps mismatches readable. FromHex takes two digits at a time, so an odd
// last digit is dropped.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

template <typename C>
std::string ToHex(const C& bytes) {
    std::string out;
    // Two hex digits and the terminating null.
    char buf[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof(buf), "%02x", b);
        out += buf;
    }
    return out;
}

// Takes the generator by reference, so successive calls continue one sequence and give different
// bytes.
Bytes RandomBytes(std::size_t n, std::mt19937& rng) {
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

P2PKey RandomKey(std::mt19937& rng) {
    P2PKey key;
    for (auto& b : key.value) {
        b = static_cast<std::uint8_t>(rng());
    }
    return key;
}

// Runs the openssl tool over `input` (given as a file) with `args`; returns its binary output.
Bytes Openssl(const std::string& args, const Bytes& input) {
    // The process id keeps test processes that run side by side from overwriting each other's
    // input.
    const std::string path = testing::TempDir() + "p2p_protection_" + std::to_string(::getpid()) + ".bin";
    {
        // The inner block closes the stream, so the bytes are on file before the shell opens it.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    const std::string cmd = "openssl " + args + " < " + path;
    FILE* p = ::popen(cmd.c_str(), "r");
    Bytes out;
    if (p != nullptr) {
        // An int rather than a byte, so that an output byte 0xFF is not mistaken for EOF.
        int c;
        while ((c = std::fgetc(p)) != EOF) {
            out.push_back(static_cast<std::uint8_t>(c));
        }
        // A missing or failing openssl shows up here as a nonzero status, so it fails the test
        // rather than skipping it.
        EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    std::remove(path.c_str());
    return out;
}

Bytes OpensslCfb(const P2PKey& key, const IvSeed& seed, const Bytes& input) {
    std::array<std::uint8_t, 16> iv;
    for (std::size_t i = 0; i < iv.size(); ++i) {
        // The 4-byte seed is repeated four times to fill the IV: seed 1, 2, 3, 4 becomes 1, 2, 3,
        // 4, 1, 2, 3, 4 and so on.
        iv[i] = seed[i % 4];
    }
    return Openssl("enc -aes-128-cfb -nopad -K " + ToHex(key.value) + " -iv " + ToHex(iv), input);
}

Bytes OpensslHmac(const Bytes& key, const Bytes& input) {
    // The key goes in as hex because raw key bytes could not be passed on a shell command line.
    return Openssl("dgst -sha1 -binary -mac HMAC -macopt hexkey:" + ToHex(key), input);
}

Bytes Protect(const Bytes& data, bool encrypt, bool sign, const P2PKey& key) {
    Bytes out;
    // EXPECT, since gtest's ASSERT macros can only be used in functions returning void.
    EXPECT_TRUE(ProtectPayload(data, encrypt, sign, key, out));
    return out;
}

TEST(P2PProtection, CryptMatchesTheSp80038aCfb128Aes128Vector) {
    P2PKey key;
    const Bytes k = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    std::copy(k.begin(), k.end(), key.value.begin());
    std::array<std::uint8_t, 16> iv;
    const Bytes ivb = FromHex("000102030405060708090a0b0c0d0e0f");
    std::copy(ivb.begin(), ivb.end(), iv.begin());
    const Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipher = FromHex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
                                 "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");
    Bytes data = plain;
    ASSERT_TRUE(CryptWithIv(data, key, iv, true));
    EXPECT_EQ(ToHex(data), ToHex(cipher));
    // Works in place on the ciphertext left by the step above, so this is a true round trip.
    ASSERT_TRUE(CryptWithIv(data, key, iv, false));
    EXPECT_EQ(ToHex(data), ToHex(plain));
    // A partial last block keeps its length (no padding in a stream mode).
    data.assign(plain.begin(), plain.begin() + 21);
    ASSERT_TRUE(CryptWithIv(data, key, iv, true));
    // 21 bytes are one full block and 5 more. In CFB a ciphertext byte depends only on the
    // plaintext up to it, so the result must be a prefix of the full ciphertext.
    EXPECT_EQ(ToHex(data), ToHex(Bytes(cipher.begin(), cipher.begin() + 21)));
}

TEST(P2PProtection, HmacSha1MatchesTheRfc2202Vectors) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* digest;
    };
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    Bytes key4;
    // Builds the 25-byte key 0x01 to 0x19 of the fourth case.
    for (int i = 1; i <= 25; ++i) {
        key4.push_back(static_cast<std::uint8_t>(i));
    }
    const Case cases[] = {
        {Bytes(20, 0x0b), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(20, 0x0c), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 20> digest{};
        ASSERT_TRUE(HmacSha1(c.key, c.data, digest));
        EXPECT_EQ(ToHex(digest), c.digest);
    }
}

TEST(P2PProtection, CryptWithARepeatedSeedMatchesOpensslEnc) {
    std::mt19937 rng(7);
    // 15, 16 and 17 straddle the AES block, 33 is two blocks and a byte, and 1000 is 62 blocks and
    // 8 bytes.
    for (std::size_t length : {1u, 4u, 15u, 16u, 17u, 33u, 1000u}) {
        SCOPED_TRACE(length);
        const P2PKey key = RandomKey(rng);
        const Bytes seed_bytes = RandomBytes(4, rng);
        const IvSeed seed{seed_bytes[0], seed_bytes[1], seed_bytes[2], seed_bytes[3]};
        const Bytes plain = RandomBytes(length, rng);
        Bytes data = plain;
        ASSERT_TRUE(Crypt(data, key, seed, true));
        EXPECT_EQ(ToHex(data), ToHex(OpensslCfb(key, seed, plain)));
        ASSERT_TRUE(Crypt(data, key, seed, false));
        EXPECT_EQ(data, plain);
    }
    // Empty input must succeed and stay empty; it is checked without openssl.
    Bytes empty;
    EXPECT_TRUE(Crypt(empty, RandomKey(rng), IvSeed{1, 2, 3, 4}, true));
    EXPECT_TRUE(empty.empty());
}

TEST(P2PProtection, SignAndCommunicationIdMatchOpensslHmac) {
    std::mt19937 rng(11);
    // 64 and 65 lie on either side of the SHA-1 block size, and 0 signs an empty body.
    for (std::size_t length : {0u, 1u, 64u, 65u, 1400u}) {
        SCOPED_TRACE(length);
        const P2PKey key = RandomKey(rng);
        const Bytes body = RandomBytes(length, rng);
        const Bytes digest = OpensslHmac(Bytes(key.value.begin(), key.value.end()), body);
        // Guards the slice below: if openssl gave no output, taking its first four bytes would
        // read past the end.
        ASSERT_EQ(digest.size(), 20u);
        // A tag is the first 4 bytes of the 20-byte HMAC.
        EXPECT_EQ(ToHex(Sign(body, key)), ToHex(Bytes(digest.begin(), digest.begin() + 4)));
    }
    const P2PKey value = RandomKey(rng);
    // The communication id is the HMAC of an empty message, keyed with the value itself and cut to
    // 4 bytes.
    const Bytes digest = OpensslHmac(Bytes(value.value.begin(), value.value.end()), {});
    ASSERT_EQ(digest.size(), 20u);
    EXPECT_EQ(ToHex(DeriveCommunicationId(value.value)), ToHex(Bytes(digest.begin(), digest.begin() + 4)));
    EXPECT_EQ(DeriveCommunicationId(value.value), DeriveCommunicationId(value.value));
}

// Each mode's layout, taken apart with the primitives: [seed][tag][body], tag over the body as sent.
TEST(P2PProtection, ProtectedBodiesHaveTheLayoutOfTheirModeAndOpenToThePayload) {
    struct Mode {
        bool encrypt;
        bool sign;
        // Prefix bytes in front of the payload: 4 for the seed, 4 for the tag, 8 with both.
        std::size_t extra;
    };
    std::mt19937 rng(3);
    const P2PKey key = RandomKey(rng);
    for (const Mode m : {Mode{false, false, 0}, Mode{true, false, 4}, Mode{false, true, 4}, Mode{true, true, 8}}) {
        for (std::size_t length : {0u, 1u, 300u}) {
            SCOPED_TRACE(testing::Message() << m.encrypt << m.sign << " length " << length);
            const Bytes payload = RandomBytes(length, rng);
            const Bytes body = Protect(payload, m.encrypt, m.sign, key);
            ASSERT_EQ(body.size(), length + m.extra);
            Bytes sent(body.begin() + static_cast<std::ptrdiff_t>(m.extra), body.end());
            if (m.sign) {
                // Computed before the decryption below changes sent in place, because the tag is
                // taken over the ciphertext.
                const Tag tag = Sign(sent, key);
                // With encryption the tag follows the seed at offset 4; without it the tag opens
                // the body.
                EXPECT_TRUE(std::equal(tag.begin(), tag.end(), body.begin() + (m.encrypt ? 4 : 0)));
            }
            if (m.encrypt) {
                ASSERT_TRUE(Crypt(sent, key, IvSeed{body[0], body[1], body[2], body[3]}, false));
            }
            EXPECT_EQ(sent, payload);
            // The leftover byte shows that UnprotectPayload replaces the old contents; with an
            // empty payload it would otherwise remain.
            Bytes opened{0xEE};
            ASSERT_TRUE(UnprotectPayload(body, m.encrypt, m.sign, key, opened));
            EXPECT_EQ(opened, payload);
        }
    }
}

TEST(P2PProtection, BodiesTooShortForTheirPrefixesAreRejected) {
    struct Case {
        bool encrypt;
        bool sign;
        std::size_t length;
        bool ok;
    };
    const P2PKey key{};
    // The limits follow from the prefixes: both need 8 bytes, so 7 fails, while a seed alone, 4
    // bytes, is a valid encrypted empty payload.
    const Case cases[] = {
        {true, true, 7, false}, {false, true, 3, false}, {true, false, 3, false},
        {false, false, 0, true}, {false, false, 5, true}, {true, false, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.encrypt << c.sign << " length " << c.length);
        const Bytes data(c.length, 0x5A);
        Bytes out;
        EXPECT_EQ(UnprotectPayload(data, c.encrypt, c.sign, key, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out.size(), c.length - (c.encrypt ? 4 : 0));
        }
        if (c.ok && !c.encrypt) {
            EXPECT_EQ(out, data);
        }
    }
}

// The tag covers the body, not the IV seed: every tag or body bit is caught; a seed bit is not, and
// only changes the decrypted bytes.
TEST(P2PProtection, FlippedTagOrBodyBitsFailAndFlippedSeedBitsDecryptToOtherBytes) {
    std::mt19937 rng(5);
    const P2PKey key = RandomKey(rng);
    const Bytes payload = RandomBytes(12, rng);
    for (const bool encrypt : {false, true}) {
        const Bytes body = Protect(payload, encrypt, true, key);
        // The 12-byte payload makes a body of 16 bytes (128 bits) when only signed and 20 bytes
        // (160 bits) when also encrypted.
        for (std::size_t bit = 0; bit < body.size() * 8; ++bit) {
            Bytes bad = body;
            bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            Bytes out;
            // The seed fills bytes 0 to 3, so bits 0 to 31 are outside the tag. Bit 37, for
            // example, is in byte 4, the first tag byte, and must be caught.
            const bool in_seed = encrypt && bit < 32;
            ASSERT_EQ(UnprotectPayload(bad, encrypt, true, key, out), in_seed) << "bit " << bit;
            if (in_seed) {
                EXPECT_EQ(out.size(), payload.size());
                // A changed seed gives another IV and so another keystream for the first block,
                // which holds the whole 12-byte payload.
                EXPECT_NE(out, payload) << "bit " << bit;
            }
        }
    }
    // A wrong key fails the tag as well.
    P2PKey other = key;
    // One bit in the last key byte is enough to make the tag differ.
    other.value[15] ^= 1;
    Bytes out;
    EXPECT_FALSE(UnprotectPayload(Protect(payload, true, true, key), true, true, other, out));
}

TEST(P2PProtection, EachEncryptionDrawsAFreshSeed) {
    std::mt19937 rng(9);
    const P2PKey key = RandomKey(rng);
    const Bytes payload = RandomBytes(40, rng);
    // Key and payload are the same in both calls and no tag is added, so only the seed can make
    // the bodies differ. Both still open, because the seed travels in front.
    const Bytes a = Protect(payload, true, false, key);
    const Bytes b = Protect(payload, true, false, key);
    EXPECT_NE(a, b);
    for (const Bytes* body : {&a, &b}) {
        Bytes out;
        ASSERT_TRUE(UnprotectPayload(*body, true, false, key, out));
        EXPECT_EQ(out, payload);
    }
}

} // namespace p2p_protection_test
