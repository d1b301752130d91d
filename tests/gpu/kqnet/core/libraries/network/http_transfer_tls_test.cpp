// HTTPS transfers against TLS servers on loopback whose certificates are made here: a test CA, a
// certificate for localhost and 127.0.0.1, one for another name and an expired one. The client
// trusts the test CA through SSL_CERT_FILE, as it would trust Debian's roots.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/network/http_transfer.h"
#include "core/libraries/network/https_options.h"
#include "http_test_server.h"
#include "test_certificates.h"

namespace Libraries::Http {
namespace http_transfer_tls_test {

using KqTest::ReceivedRequest;
using KqTest::TestHttpServer;
using testing::HasSubstr;
using testing::Not;

using KqTest::Tls::Identity;
using KqTest::Tls::MakeIdentity;

// BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the text is copied into the
// string before BIO_free releases it.
std::string Pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

// No cipher and no passphrase are given, so the key is written unencrypted and the openssl command
// can load it without asking for one.
std::string PemKey(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

// With a null data pointer i2d_X509 allocates the buffer itself, and the caller frees it with
// OPENSSL_free. DER is binary and may hold zero bytes, so the string is built from the returned
// size, not up to a terminator.
std::string Der(X509* cert) {
    unsigned char* data = nullptr;
    const int size = i2d_X509(cert, &data);
    std::string out(reinterpret_cast<char*>(data), static_cast<std::size_t>(size));
    OPENSSL_free(data);
    return out;
}

// The context takes its own references to the certificate and the key, so it does not need the
// Identity to live on. Only the leaf certificate is loaded; a client has to find the issuing CA
// among its own trusted ones.
SSL_CTX* ServerContext(const Identity& id) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, id.cert);
    SSL_CTX_use_PrivateKey(ctx, id.key);
    return ctx;
}

// mkstemp replaces the X characters in place, so the name must be a writable array, and the path
// is returned only after the call. The caller unlinks the file.
std::string WriteTempFile(const std::string& text) {
    char name[] = "/tmp/kq_http_tls_XXXXXX";
    const int fd = ::mkstemp(name);
    ::write(fd, text.data(), text.size());
    ::close(fd);
    return name;
}

// Certificates, server contexts and CA files are made once for the suite and shared. The
// environment and the HTTP context are set anew for each test, so a test may change the variables
// without undoing it.
class HttpsTransferTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ca = MakeIdentity("Quenrow Test CA", nullptr, nullptr, -1, 30);
        other_ca = MakeIdentity("Unrelated CA", nullptr, nullptr, -1, 30);
        good = MakeIdentity("localhost", &ca, "DNS:localhost,IP:127.0.0.1", -1, 30);
        // Issued by the trusted CA and in date, so the name is the only ground for refusing it.
        const Identity wrong = MakeIdentity("other.test", &ca, "DNS:other.test", -1, 30);
        // Same names and issuer as the good certificate; only the validity differs, as it runs
        // from -30 to -1 and so ends before now.
        const Identity expired = MakeIdentity("localhost", &ca, "DNS:localhost,IP:127.0.0.1", -30, -1);
        good_ctx = ServerContext(good);
        wrong_ctx = ServerContext(wrong);
        expired_ctx = ServerContext(expired);
        trusted_file = WriteTempFile(Pem(ca.cert));
        untrusted_file = WriteTempFile(Pem(other_ca.cert));
    }
    static void TearDownTestSuite() {
        ::unlink(trusted_file.c_str());
        ::unlink(untrusted_file.c_str());
    }
    // SSL_CERT_FILE is set again here because some tests point it at the unrelated CA and leave it
    // so.
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN); // as the runtime's main does
        unsetenv("KQ_DISABLE_HTTPS");
        setenv("SSL_CERT_FILE", trusted_file.c_str(), 1);
        ctx = sceHttpInit(0, 0, 4096);
    }
    void TearDown() override {
        unsetenv("KQ_DISABLE_HTTPS");
        sceHttpTerm(ctx);
    }
    // The host is only the name the client connects to and checks against the certificate; the
    // port comes from the server. The settings keep their defaults, which is what the tests of
    // default verification rely on.
    SendRequestPlan Plan(const TestHttpServer& server, const char* host = "127.0.0.1") {
        SendRequestPlan plan;
        plan.scheme = "https";
        plan.host = host;
        plan.port = server.port();
        plan.path = "/secure";
        plan.ctx_id = ctx;
        return plan;
    }
    // Each call replaces log with what this one request wrote to stderr, so a test that compares
    // two runs must copy the first log. res and bits also carry over from one run to the next
    // within a test.
    int Run(const SendRequestPlan& plan) {
        testing::internal::CaptureStderr();
        const int result = RunRealHttpRequest(plan, res, bits);
        log = testing::internal::GetCapturedStderr();
        return result;
    }
    static std::string Ok(const ReceivedRequest&) { return TestHttpServer::Reply(200, "secret"); }

    static inline Identity ca, other_ca, good;
    static inline SSL_CTX* good_ctx = nullptr;
    static inline SSL_CTX* wrong_ctx = nullptr;
    static inline SSL_CTX* expired_ctx = nullptr;
    static inline std::string trusted_file, untrusted_file;
    int ctx = 0;
    HttpResponse res;
    std::uint32_t bits = 0;
    std::string log;
};

TEST_F(HttpsTransferTest, VerifiedByDefaultAndRefusedForAWrongNameOrAnExpiredCertificate) {
    TestHttpServer good(Ok, "127.0.0.1", good_ctx);
    // The address matches the certificate's IP entry and the name its DNS entry, so both kinds of
    // match are covered.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        ASSERT_EQ(Run(Plan(good, host)), 0) << host << log;
        EXPECT_EQ(res.status_code, 200);
        EXPECT_EQ(std::string(res.body.begin(), res.body.end()), "secret");
        EXPECT_THAT(log, Not(HasSubstr("verification disabled")));
    }
    TestHttpServer wrong(Ok, "127.0.0.1", wrong_ctx);
    TestHttpServer expired(Ok, "127.0.0.1", expired_ctx);
    for (TestHttpServer* server : {&wrong, &expired}) {
        EXPECT_EQ(Run(Plan(*server)), ORBIS_HTTP_ERROR_SSL) << log;
        // res still held status 200 from the runs above, so a zero here also shows that a failed
        // transfer clears the old response.
        EXPECT_EQ(res.status_code, 0);
        EXPECT_TRUE(server->Requests().empty()); // nothing was sent to it
    }
}

TEST_F(HttpsTransferTest, OnlyTheFlagBitOrTheVariableTurnsVerificationOff) {
    TestHttpServer wrong(Ok, "127.0.0.1", wrong_ctx);
    SendRequestPlan plan = Plan(wrong);
    // Clears the one verify bit and keeps the other default flags; the warning below prints what
    // remains, 0xa4.
    plan.settings.ssl_flags = ORBIS_HTTPS_FLAG_SDK_DEFAULT & ~ORBIS_HTTPS_FLAG_SERVER_VERIFY;
    ASSERT_EQ(Run(plan), 0);
    EXPECT_THAT(log, HasSubstr("server cert verification disabled (ssl_flags=0xa4)"));

    setenv("KQ_DISABLE_HTTPS", "1", 1);
    // Both rounds must log the short message, but only the first the long warning, so the sum is
    // 1. This needs a process in which no earlier request ran with the variable on; repeating the
    // test in the same process would count 0.
    int warnings = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Run(Plan(wrong)), 0);
        EXPECT_THAT(log, HasSubstr("server cert verification disabled by configuration"));
        warnings += log.find("certificates of HTTPS requests go unchecked") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1); // once per process
    // The value counts, not the mere presence of the variable: "0" leaves verification on.
    setenv("KQ_DISABLE_HTTPS", "0", 1);
    EXPECT_EQ(Run(Plan(wrong)), ORBIS_HTTP_ERROR_SSL);
}

TEST_F(HttpsTransferTest, LoadedCaCertificatesAreTrustedBesideTheSystemRootsNeverInsteadOfChecks) {
    setenv("SSL_CERT_FILE", untrusted_file.c_str(), 1); // the system roots no longer know the test CA
    TestHttpServer good(Ok, "127.0.0.1", good_ctx);
    TestHttpServer wrong(Ok, "127.0.0.1", wrong_ctx);
    // The baseline: without loaded certificates the good server is refused, so each success below
    // comes from ctx_ca_certs.
    EXPECT_EQ(Run(Plan(good)), ORBIS_HTTP_ERROR_SSL);

    struct Case {
        const char* name;
        std::vector<std::string> cas;
        // The result for the good server; the server with the wrong name must be refused in every
        // case.
        int expected;
    };
    const Case cases[] = {
        {"PEM", {Pem(ca.cert)}, 0},
        {"DER", {Der(ca.cert)}, 0},
        {"garbage then PEM", {"not a certificate", Pem(ca.cert)}, 0},
        {"unrelated CA", {Pem(other_ca.cert)}, ORBIS_HTTP_ERROR_SSL},
        {"garbage only", {"still not a certificate"}, ORBIS_HTTP_ERROR_SSL},
        {"nothing", {}, ORBIS_HTTP_ERROR_SSL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendRequestPlan plan = Plan(good);
        // Set for the empty list too: a context marked as having loaded certificates, but with
        // none to use, must still verify.
        plan.ctx_has_loaded_certs = true;
        plan.ctx_ca_certs = c.cas;
        EXPECT_EQ(Run(plan), c.expected) << log;
        EXPECT_THAT(log, Not(HasSubstr("bypassing")));
        // The loaded CA does not excuse a certificate for another name.
        plan.port = wrong.port();
        EXPECT_EQ(Run(plan), ORBIS_HTTP_ERROR_SSL);
    }
    SendRequestPlan plan = Plan(good);
    plan.ctx_has_loaded_certs = true;
    // A text not used in the table above, whose garbage entries have already been through a
    // transfer, so that its first report falls into the first of these two runs.
    plan.ctx_ca_certs = {"unusable entry"};
    Run(plan);
    const std::string first = log;
    Run(plan);
    EXPECT_THAT(first, HasSubstr("is not X.509 (PEM or DER); skipped"));
    EXPECT_THAT(log, Not(HasSubstr("is not X.509"))); // reported once
}

TEST_F(HttpsTransferTest, ADowngradeToPlainHttpIsFollowedWithoutCredentials) {
    TestHttpServer plain([](const ReceivedRequest&) { return TestHttpServer::Reply(200, "plain"); }, "127.0.0.2");
    // The target differs from the first server in scheme, address and port. The handler below
    // captures this string by reference, so it is declared before the server that uses it.
    const std::string target = "http://127.0.0.2:" + std::to_string(plain.port()) + "/landing";
    TestHttpServer secure([&](const ReceivedRequest&) { return TestHttpServer::Reply(302, "", "Location: " + target + "\r\n"); },
                          "127.0.0.1", good_ctx);
    SendRequestPlan plan = Plan(secure);
    plan.headers = {{"Authorization", "Bearer s3cret"}, {"Cookie", "id=1"}, {"X-KQ-Token", "tok"}, {"Accept", "*/*"}};
    ASSERT_EQ(Run(plan), 0);
    EXPECT_EQ(std::string(res.body.begin(), res.body.end()), "plain");
    // The first hop must receive the credentials; otherwise their absence after the redirect would
    // prove nothing.
    EXPECT_EQ(secure.Requests().at(0).Header("Authorization"), "Bearer s3cret");
    const ReceivedRequest arrived = plain.Requests().at(0);
    EXPECT_EQ(arrived.Count("Authorization"), 0u);
    EXPECT_EQ(arrived.Count("Cookie"), 0u);
    EXPECT_EQ(arrived.Count("X-KQ-Token"), 0u);
    EXPECT_EQ(arrived.Header("Accept"), "*/*");
    EXPECT_THAT(log, Not(HasSubstr("s3cret")));
}

TEST_F(HttpsTransferTest, AResetDuringATlsUploadFailsTheTransferAndTheProcessLives) {
    TestHttpServer reset([](const ReceivedRequest&) { return std::string{}; }, "127.0.0.1", good_ctx, true);
    SendRequestPlan plan = Plan(reset);
    plan.method = ORBIS_HTTP_METHOD_PUT;
    // 16 MiB, far more than socket buffers usually take, so the client is still sending when the
    // connection goes away. SetUp ignores SIGPIPE, so a failed write comes back as an error and
    // does not end the process.
    plan.body.assign(16u << 20, 'u');
    EXPECT_EQ(Run(plan), ORBIS_HTTP_ERROR_BROKEN) << log;
    EXPECT_EQ(res.status_code, 0);
    EXPECT_EQ(bits, 0u);
}

// OpenSSL's own test server as a second TLS peer: it answers GET with an HTML page about the session.
TEST_F(HttpsTransferTest, OpensslServerIsVerifiedAndReadLikeAnyOther) {
    const std::string cert_file = WriteTempFile(Pem(good.cert));
    const std::string key_file = WriteTempFile(PemKey(good.key));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, from which the parent learns
    // the port.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    const char* argv[] = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert_file.c_str(),
                          "-key", key_file.c_str(), "-www", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The destructor stops and reaps the child on every way out, including the return a failed
    // ASSERT makes.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    // "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string text;
    char c = 0;
    pollfd readable{out[0], POLLIN, 0};
    // Reads single bytes until the line with ACCEPT is complete; text.back() is reached only once
    // ACCEPT was found, so text is not empty then. The 30 seconds apply to each wait, not to the
    // whole loop. The parent has closed its write end, so a child that exits early gives end of
    // file and ends the loop.
    while ((text.find("ACCEPT") == std::string::npos || text.back() != '\n') && ::poll(&readable, 1, 30000) == 1 &&
           ::read(out[0], &c, 1) == 1) {
        text.push_back(c);
    }
    const std::size_t colon = text.rfind(':');
    ASSERT_NE(colon, std::string::npos) << text;
    SendRequestPlan plan;
    plan.scheme = "https";
    plan.host = "localhost";
    plan.port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
    plan.path = "/";
    plan.ctx_id = ctx;
    EXPECT_EQ(Run(plan), 0) << log;
    EXPECT_EQ(res.status_code, 200);
    EXPECT_THAT(std::string(res.body.begin(), res.body.end()), HasSubstr("s_server"));
    // The same server when its CA is not trusted.
    setenv("SSL_CERT_FILE", untrusted_file.c_str(), 1);
    EXPECT_EQ(Run(plan), ORBIS_HTTP_ERROR_SSL);
    ::close(out[0]);
    ::unlink(cert_file.c_str());
    ::unlink(key_file.c_str());
}

} // namespace http_transfer_tls_test
} // namespace Libraries::Http
