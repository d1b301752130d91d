// Diagnostics of the guest network layer: names of errno values, result codes, options, socket
// types and epoll masks; guest addresses as text; the failure log, limited per call site and errno
// to the first 16 occurrences and then one in a thousand; traffic counters per socket and the
// first P2P packets per peer. Every line goes to "Lib.Net"; counting happens whatever the level.
// Any thread; the two internal locks are leaves and no line is written under them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/libraries/net/net_translate.h"

namespace Libraries::Net {

enum class Severity { Routine = 0, Network = 1, Suspicious = 2 };

// Where a failure was reported; NET_HERE gives the current place.
struct SourceLocation {
    const char* file;
    int line;
    const char* function; // the full signature
};
#define NET_HERE (::Libraries::Net::SourceLocation{__FILE__, __LINE__, __PRETTY_FUNCTION__})

// "EWOULDBLOCK", or "E500" for a number without a name.
std::string ErrnoName(int error);
// The errno name of a libSceNet result code 0x80410100..0x804101FF, else the code in hexadecimal.
std::string ErrorCodeName(int code);
// "int Libraries::Net::sceNetConnectImpl(int)" gives "sceNetConnect".
std::string ShortName(std::string_view signature);
Severity SeverityOf(int error);
// Routine failures log at trace and are not counted; others log at debug (network) or warning.
void LogFailure(int error, const SourceLocation& where);
// The occurrences so far of (operation, errno), this one included.
std::uint64_t CountFailure(std::string_view operation, int error);
void CountTraffic(int socket, bool sent, std::int64_t bytes);
void NoteP2PPeer(int socket, bool sent, const OrbisNetSockaddr* addr, std::uint32_t len);
// Logs the socket's counters (all 0 when it had none) and forgets them.
void LogSocketClosed(int socket);

std::string FormatSockaddr(const OrbisNetSockaddr* addr, std::uint32_t len);
std::string_view SocketTypeName(int type);
std::string OptionName(int level, int option);
std::string EpollEventsName(std::uint32_t events);

} // namespace Libraries::Net
