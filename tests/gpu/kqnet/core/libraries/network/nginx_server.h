// Debian's nginx serving a folder of files on a loopback port, for tests that fetch through the guest
// HTTP libraries from a server that is not ours. One process in the foreground, everything it writes
// kept in its own temporary folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace KqTest {

class NginxServer {
public:
    static constexpr const char* kBinary = "/usr/sbin/nginx";

    NginxServer() {
        char dir_template[] = "/tmp/kq_nginx_XXXXXX";
        if (::mkdtemp(dir_template) != nullptr) {
            dir_ = dir_template;
            std::filesystem::create_directories(dir_ / "www");
        }
    }
    ~NginxServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (probe_ >= 0) {
            ::close(probe_);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    /// Puts a file under the served folder; call before Start.
    void AddFile(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / "www" / name, std::ios::binary) << content;
    }

    /// Starts nginx on a free loopback port and waits (up to 20 s) until it accepts connections.
    bool Start() {
        if (dir_.empty() || ::access(kBinary, X_OK) != 0 || !ReservePort()) {
            return false;
        }
        const std::string d = dir_.string();
        std::ofstream(dir_ / "nginx.conf")
            << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  default_type text/plain;\n"
            << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << d << "/www;\n  }\n}\n";
        const std::string conf = d + "/nginx.conf";
        const std::string error_log = d + "/error.log";
        const char* argv[] = {kBinary, "-p", d.c_str(), "-e", error_log.c_str(), "-c", conf.c_str(), nullptr};
        if (::posix_spawn(&pid_, kBinary, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            pid_ = -1;
            return false;
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < give_up) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = Loopback(port_);
            const bool up = ::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
            ::close(c);
            if (up) {
                return true;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1; // nginx gave up (its error.log says why)
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    std::string ErrorLog() const {
        std::ifstream in(dir_ / "error.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // A bound socket that never listens holds the port for nginx (which binds with SO_REUSEADDR)
    // so no other test takes it meanwhile.
    bool ReservePort() {
        probe_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(probe_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in at = Loopback(0);
        socklen_t len = sizeof(at);
        if (probe_ < 0 || ::bind(probe_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            ::getsockname(probe_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
            return false;
        }
        port_ = ntohs(at.sin_port);
        return true;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int probe_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace KqTest
