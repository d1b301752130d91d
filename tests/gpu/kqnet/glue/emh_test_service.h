// Loopback TLS peers for the session back end's tests: certificates made here (a test CA that
// SSL_CERT_FILE points at, a certificate for 127.0.0.1, one for another name, an expired one), the
// Python fake session service (emh_fake_service.py) driven over its standard input and output,
// and `openssl s_server` as a second TLS implementation.
#pragma once

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "emh/emh_internal.h"
#include "eventually.h"
#include "gpu/kqnet/child_process.h"
#include "kq_test_paths.h"
#include "test_certificates.h"

extern char** environ;

namespace EmhTest {

using KqTest::Tls::Identity;
using KqTest::Tls::MakeIdentity;

inline void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (cert != nullptr) {
        PEM_write_bio_X509(bio, cert);
    }
    if (key != nullptr) {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    BIO_free(bio);
}

// The test CA and the server identities, as PEM files in a folder of their own.
struct Certificates {
    std::filesystem::path dir;
    std::filesystem::path ca;

    Certificates() {
        dir = std::filesystem::temp_directory_path() / ("kq_emh_certs_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const Identity authority = MakeIdentity("Quenrow Session Test CA", nullptr, nullptr, -1, 30);
        ca = dir / "ca.pem";
        WritePem(ca, authority.cert, nullptr);
        Write("good", MakeIdentity("localhost", &authority, "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2", -1, 30));
        Write("wrong", MakeIdentity("other.test", &authority, "DNS:other.test", -1, 30));
        Write("expired", MakeIdentity("localhost", &authority, "DNS:localhost,IP:127.0.0.1", -30, -1));
    }
    ~Certificates() { std::filesystem::remove_all(dir); }
    std::filesystem::path Cert(const std::string& name) const { return dir / (name + ".pem"); }
    std::filesystem::path Key(const std::string& name) const { return dir / (name + ".key"); }

private:
    void Write(const std::string& name, const Identity& id) {
        WritePem(Cert(name), id.cert, nullptr);
        WritePem(Key(name), nullptr, id.key);
    }
};

using KqTest::Child;

// The fake session service with one server identity (none: plain HTTP).
class FakeService {
public:
    bool Start(const Certificates& certs, const std::string& identity, const std::string& host = "127.0.0.1") {
        const std::string script = std::string{KQ_SOURCE_DIR} + "/tests/gpu/kqnet/glue/emh_fake_service.py";
        const bool plain = identity.empty();
        if (!child_.Start({"/usr/bin/python3", script, plain ? "-" : certs.Cert(identity).string(),
                           plain ? "-" : certs.Key(identity).string(), host})) {
            return false;
        }
        const std::string line = child_.ReadLine();
        if (line.rfind("PORT ", 0) != 0) {
            return false;
        }
        port_ = std::stoi(line.substr(5));
        host_ = host;
        scheme_ = plain ? "http" : "https";
        return true;
    }
    int Port() const { return port_; }
    // True once the service has taken in every connection made to it and read what each carried,
    // as the kernel's table of TCP sockets shows: none waits to be accepted or holds unread bytes,
    // and none that its client closed is still open at the service's end. A request of a stopped
    // poller may reach the service of a busy machine well after the poller's thread ended, and
    // would take what the next case scripted for its own poller.
    bool Settled() const {
        std::ifstream table{"/proc/net/tcp"};
        std::string line;
        std::getline(table, line); // the heading
        while (std::getline(table, line)) {
            std::istringstream fields{line};
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const std::size_t colon = local.find(':');
            const std::size_t split = queues.find(':');
            if (colon == std::string::npos || split == std::string::npos ||
                std::stoi(local.substr(colon + 1), nullptr, 16) != port_) {
                continue;
            }
            // A listener's receive queue is its backlog of connections not yet accepted.
            const unsigned long unread = std::stoul(queues.substr(split + 1), nullptr, 16);
            constexpr const char* kCloseWait = "08";
            if (unread > 0 || state == kCloseWait) {
                return false;
            }
        }
        return true;
    }
    std::string Base() const { return scheme_ + "://" + host_ + ":" + std::to_string(port_); }
    nlohmann::json Log() {
        child_.Send("log");
        return nlohmann::json::parse(child_.ReadLine(), nullptr, false);
    }
    // Waits until the service has had a request to `path` (and so has run what it does for it).
    bool AwaitRequest(const std::string& path) {
        return Eventually([&] {
            const nlohmann::json log = Log();
            for (const nlohmann::json& request : log["requests"]) {
                if (request["path"] == path) {
                    return true;
                }
            }
            return false;
        });
    }
    void Reset() {
        child_.Send("reset");
        EXPECT_EQ(child_.ReadLine(), "ok");
    }
    // One command of the service's scripting (see emh_fake_service.py) and its one-line answer.
    std::string Do(const std::string& command) {
        child_.Send(command);
        return child_.ReadLine();
    }
    // How Python's json.dumps(sort_keys=True, separators=(',',':'), ensure_ascii=False) writes `value`.
    std::string Canon(const nlohmann::json& value) {
        const nlohmann::json text = nlohmann::json::parse(Do("canon " + value.dump()), nullptr, false);
        return text.is_string() ? text.get<std::string>() : "";
    }
    void DropReused(int count) {
        child_.Send("drop_reused " + std::to_string(count));
        EXPECT_EQ(child_.ReadLine(), "ok");
    }

private:
    Child child_;
    int port_ = 0;
    std::string host_;
    std::string scheme_;
};

inline constexpr const char* kToken = "tok-5ecret-138-do-not-print";

// Tests against one fake service that the back end is configured for: the configuration is built
// once per process, so the service starts before anything reads it.
class SessionServiceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        certs = new Certificates;
        service = new FakeService;
        ASSERT_TRUE(service->Start(*certs, "good")) << "python3 did not start the fake service";
        setenv("SSL_CERT_FILE", certs->ca.c_str(), 1);
        setenv("KQ_EMH_SERVER", (service->Base() + "/").c_str(), 1);
        setenv("KQ_EMH_ONLINE_ID", "Ashen", 1);
        setenv("KQ_EMH_TOKEN", kToken, 1);
        setenv("KQ_EMH_RULESET", "hardcore", 1);
        setenv("KQ_CLIENT_VERSION", "NocthraButPc 1.4", 1);
        ASSERT_EQ(KqEmh::NpBase(), service->Base());
    }
    static void TearDownTestSuite() {
        delete service;
        delete certs;
        service = nullptr;
        certs = nullptr;
    }
    static inline Certificates* certs = nullptr;
    static inline FakeService* service = nullptr;
};

} // namespace EmhTest
