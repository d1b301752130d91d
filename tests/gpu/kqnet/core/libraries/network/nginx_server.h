// Debian's nginx serving a folder of files on a loopback port, for tests that fetch through the guest
// HTTP libraries from a server that is not ours. One process in the foreground, everything it writes
// kept in its own temporary folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "loopback_server.h"

namespace KqTest {

class NginxServer {
public:
    static constexpr const char* kBinary = "/usr/sbin/nginx";

    NginxServer() {
        char dir_template[] = "/tmp/kq_nginx_XXXXXX";
        if (::mkdtemp(dir_template) != nullptr) {
            dir_.path = dir_template;
            std::filesystem::create_directories(dir_.path / "www");
        }
    }

    /// Puts a file under the served folder; call before Start.
    void AddFile(const std::string& name, const std::string& content) {
        std::ofstream(dir_.path / "www" / name, std::ios::binary) << content;
    }

    /// Starts nginx on a free loopback port and waits (up to 20 s) until it accepts connections.
    bool Start() {
        if (dir_.path.empty() || ::access(kBinary, X_OK) != 0) {
            return false;
        }
        const std::string d = dir_.path.string();
        std::ofstream(dir_.path / "nginx.conf")
            << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  default_type text/plain;\n"
            << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << Port() << ";\n    root " << d << "/www;\n  }\n}\n";
        // When nginx gives up, its error.log says why.
        return server_.Run({kBinary, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
    }

    std::uint16_t Port() const { return server_.Port(); }
    std::string Url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(Port()) + "/" + name;
    }
    std::string ErrorLog() const {
        std::ifstream in(dir_.path / "error.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    // Removed after nginx has stopped: members go in the reverse order of their declaration.
    struct Folder {
        std::filesystem::path path;
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    Folder dir_;
    LoopbackServer server_;
};

} // namespace KqTest
