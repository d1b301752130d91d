// The guest HTTP library's settings setters and getters: one field of a template's, connection's or
// request's settings record per export. Each takes the library lock for its whole check-and-write,
// so a write never races the copy a send takes. Value checks come before the id check.
#pragma once

#include <cstdint>

namespace Libraries::Http {

int sceHttpSetConnectTimeOut(int id, std::uint32_t usec);
int sceHttpSetSendTimeOut(int id, std::uint32_t usec);
int sceHttpSetRecvTimeOut(int id, std::uint32_t usec);
/// Below one second is refused for games built with SDK 0x01700000 or later.
int sceHttpSetResolveTimeOut(int id, std::uint32_t usec);
int sceHttpSetResolveRetry(int id, int retry);
int sceHttpSetRecvBlockSize(int id, std::uint32_t blockSize);
int sceHttpSetResponseHeaderMaxSize(int id, std::uint64_t headerSize);
int sceHttpSetProxy(int id, int httpProxyConf, int wlanProxyConf, const char* host, std::uint16_t port);
int sceHttpSetAutoRedirect(int id, int isEnable);
int sceHttpGetAutoRedirect(int id, int* isEnable);
int sceHttpSetInflateGZIPEnabled(int id, int isEnable);
int sceHttpSetAcceptEncodingGZIPEnabled(int id, int isEnable);
int sceHttpGetAcceptEncodingGZIPEnabled(int id, int* isEnable);
int sceHttpSetNonblock(int id, int isEnable);
int sceHttpGetNonblock(int id, int* isEnable);
int sceHttpTrySetNonblock(int id, int isEnable);
int sceHttpTryGetNonblock(int id, int* isEnable);
/// The library default that templates created afterwards copy; the context id is not looked up.
int sceHttpSetDefaultAcceptEncodingGZIPEnabled(int libhttpCtxId, int isEnable);
/// Requests only, and only before they are sent.
int sceHttpSetRequestContentLength(int id, std::uint64_t contentLength);

} // namespace Libraries::Http
