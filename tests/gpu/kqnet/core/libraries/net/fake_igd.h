// A small Internet Gateway Device for the UPnP client's tests: answers SSDP searches on the
// loopback interface's multicast group and serves a root description and the WANIPConnection
// control calls (status, external address, add and delete port mapping) over HTTP on a port of
// its own. Run it inside a private network namespace: it binds port 1900.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Testing {

// Plays a UPnP gateway on loopback so that a client can be tested from discovery to port mapping.
// One thread answers multicast searches with the URL of the HTTP server; the other serves the
// device description and the SOAP control calls, one connection at a time. Both sockets are opened
// before either thread starts and closed only after both are joined, so the threads use them
// without a lock. The mapping tables are shared by the HTTP thread and the test's thread under the
// mutex. Check Ok first, since a failed setup starts no threads.
class FakeIgd {
public:
    static constexpr const char* kExternalIp = "93.184.216.34";

    // State of one external port after its accepted AddPortMapping requests: lease and client hold
    // the text of the latest one, and requests counts them, so a renewal shows as 2.
    struct Mapping {
        std::string lease;
        std::string client;
        int requests = 0;
    };

    // Refusals the gateway gives to AddPortMapping: none, every request (718), or any request with
    // a lease (725, as gateways that keep only permanent mappings).
    enum class Refusal { None, Conflict, OnlyPermanent };

    // Both sockets must be open before the threads start, because the search reply asks the HTTP
    // socket for its port. If either failed, ok stays false and no thread runs.
    explicit FakeIgd(Refusal refusal = Refusal::None) : refusal{refusal} {
        http = Listen();
        ssdp = JoinSsdp();
        if (http < 0 || ssdp < 0) {
            return;
        }
        ok = true;
        ssdp_thread = std::thread{[this] { ServeSsdp(); }};
        http_thread = std::thread{[this] { ServeHttp(); }};
    }
    // The flag comes first because the loops end on seeing it, within about one 50 ms poll when
    // idle. Closing waits for the joins so that no thread polls a closed or reused descriptor.
    ~FakeIgd() {
        stop = true;
        if (ssdp_thread.joinable()) ssdp_thread.join();
        if (http_thread.joinable()) http_thread.join();
        if (http >= 0) ::close(http);
        if (ssdp >= 0) ::close(ssdp);
    }

    bool Ok() const { return ok; }

    std::map<int, Mapping> Mappings() {
        std::scoped_lock lock{mutex};
        return mappings;
    }
    // Counts refused requests too, unlike Mapping::requests. A port never asked for gives 0:
    // operator[] inserts a zero entry, which is a write to the shared map.
    int AddRequests(int port) {
        std::scoped_lock lock{mutex};
        return add_requests[port];
    }

private:
    // sin_port stays 0, so the kernel picks a free port, and HttpPort reads it back afterwards.
    static int Listen() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
            return -1;
        }
        return fd;
    }

    static int JoinSsdp() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1900);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq group{};
        inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
            return -1;
        }
        return fd;
    }

    int HttpPort() const {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        ::getsockname(http, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

    // Waits at most 50 ms, so the serving loops get back to checking stop. A timeout and a poll
    // error both give false.
    bool Readable(int fd) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }

    void ServeSsdp() {
        while (!stop) {
            if (!Readable(ssdp)) continue;
            char buffer[2048];
            sockaddr_in from{};
            socklen_t n = sizeof(from);
            const ssize_t got = ::recvfrom(ssdp, buffer, sizeof(buffer) - 1, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) continue;
            const std::string request{buffer, static_cast<size_t>(got)};
            if (request.rfind("M-SEARCH", 0) != 0) continue;
            const std::string st = Header(request, "ST");
            // The search target is echoed, so a search for any target is answered as a match,
            // straight to the sender and not to the group.
            const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                                      "\r\nUSN: uuid:fake-igd::" + st + "\r\nEXT:\r\nSERVER: Fake/1.0 UPnP/1.1 "
                                      "Fake/1.0\r\nLOCATION: http://127.0.0.1:" + std::to_string(HttpPort()) +
                                      "/rootDesc.xml\r\n\r\n";
            ::sendto(ssdp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }

    // Matches only just after a line break, so the request line is never taken for a header. Case
    // is ignored, and the colon is part of the match, so ST does not match a longer name. Gives an
    // empty string when absent.
    static std::string Header(const std::string& message, const std::string& name) {
        size_t at = 0;
        while ((at = message.find("\r\n", at)) != std::string::npos) {
            at += 2;
            if (strncasecmp(message.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
                size_t start = at + name.size() + 1;
                while (start < message.size() && message[start] == ' ') ++start;
                return message.substr(start, message.find("\r\n", start) - start);
            }
        }
        return {};
    }

    // For the name abc the opening tag is 3 + 2 = 5 characters, so the value starts 5 past its
    // beginning and runs to the closing tag. A missing tag gives an empty string.
    static std::string Tag(const std::string& body, const std::string& name) {
        const size_t start = body.find("<" + name + ">");
        if (start == std::string::npos) return {};
        const size_t from = start + name.size() + 2;
        return body.substr(from, body.find("</" + name + ">", from) - from);
    }

    void ServeHttp() {
        while (!stop) {
            if (!Readable(http)) continue;
            const int c = ::accept4(http, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buffer[4096];
            // Total request length, unknown until the blank line ending the headers is in. With
            // that break at 200 and Content-Length 50 it becomes 200 + 4 + 50 = 254; with no
            // Content-Length, as in a GET, the end of the headers completes the request.
            size_t need = std::string::npos;
            while (need == std::string::npos || request.size() < need) {
                if (!Readable(c)) {
                    // A quiet client is waited for, but not past shutdown, or the join in the
                    // destructor would hang.
                    if (stop) break;
                    continue;
                }
                const ssize_t got = ::recv(c, buffer, sizeof(buffer), 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<size_t>(got));
                const size_t head = request.find("\r\n\r\n");
                if (head != std::string::npos) {
                    need = head + 4 + std::strtoul(Header(request, "Content-Length").c_str(), nullptr, 10);
                }
            }
            const auto [status, body] = Answer(request);
            const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body;
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    static std::string Envelope(const std::string& inner) {
        return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" + inner +
               "</s:Body></s:Envelope>";
    }

    static std::pair<std::string, std::string> Fault(int code, const char* text) {
        return {"500 Internal Server Error",
                Envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                         std::to_string(code) + "</errorCode><errorDescription>" + text +
                         "</errorDescription></UPnPError></detail></s:Fault>")};
    }

    static std::pair<std::string, std::string> Response(const std::string& action, const std::string& values) {
        return {"200 OK", Envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + values + "</u:" +
                                   action + "Response>")};
    }

    // Control calls are told apart by the SOAPAction header alone; the path of the POST is not
    // looked at. The pair holds the HTTP status and the body.
    std::pair<std::string, std::string> Answer(const std::string& request) {
        if (request.rfind("GET /rootDesc.xml", 0) == 0) {
            return {"200 OK", kRootDescription};
        }
        const std::string soap_action = Header(request, "SOAPAction");
        // Takes the text between # and the last quote: in "a#Get", quotes included, they are at 2
        // and 6, giving 6 - 2 - 1 = 3 characters from 3. Without the header the action is empty
        // and ends at the 401 fault.
        const std::string action = soap_action.substr(soap_action.find('#') + 1, soap_action.find_last_of('"') -
                                                                                     soap_action.find('#') - 1);
        const std::string body = request.substr(request.find("\r\n\r\n") + 4);
        if (action == "GetStatusInfo") {
            return Response(action, "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>"
                                    "ERROR_NONE</NewLastConnectionError><NewUptime>100</NewUptime>");
        }
        if (action == "GetExternalIPAddress") {
            return Response(action, std::string{"<NewExternalIPAddress>"} + kExternalIp + "</NewExternalIPAddress>");
        }
        if (action == "AddPortMapping") {
            const int port = std::atoi(Tag(body, "NewExternalPort").c_str());
            const std::string lease = Tag(body, "NewLeaseDuration");
            std::scoped_lock lock{mutex};
            // Counted before the refusals: under OnlyPermanent, a try with lease 3600 and then one
            // with lease 0 make this 2 while Mapping::requests is 1.
            ++add_requests[port];
            if (refusal == Refusal::Conflict) {
                return Fault(718, "ConflictInMappingEntry");
            }
            if (refusal == Refusal::OnlyPermanent && lease != "0") {
                return Fault(725, "OnlyPermanentLeasesSupported");
            }
            Mapping& m = mappings[port];
            m.lease = lease;
            m.client = Tag(body, "NewInternalClient");
            ++m.requests;
            return Response(action, "");
        }
        if (action == "DeletePortMapping") {
            std::scoped_lock lock{mutex};
            // erase returns how many entries went, so a port that is not mapped gives 714.
            // add_requests keeps its count, while a later add starts a new Mapping at 1.
            if (mappings.erase(std::atoi(Tag(body, "NewExternalPort").c_str())) == 0) {
                return Fault(714, "NoSuchEntryInArray");
            }
            return Response(action, "");
        }
        return Fault(401, "Invalid Action");
    }

    static constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // Names the same WANIPConnection type as kService, so the two must change together; the
    // control URLs are paths relative to the LOCATION address.
    static constexpr const char* kRootDescription =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
        "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
        "</deviceType><friendlyName>Fake IGD</friendlyName><UDN>uuid:fake-igd</UDN><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service><serviceType>"
        "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>"
        "urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>"
        "/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
        "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>"
        "urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL><eventSubURL>"
        "/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>"
        "</device></deviceList></device></root>";

    const Refusal refusal;
    int http = -1;
    int ssdp = -1;
    bool ok = false;
    std::atomic<bool> stop{false};
    std::thread ssdp_thread;
    std::thread http_thread;
    std::mutex mutex;
    std::map<int, Mapping> mappings;   // guarded by mutex
    std::map<int, int> add_requests;   // guarded by mutex
};

} // namespace Testing
