// HTTP epolls: the guest's non-blocking completion channel. An epoll is bound (with an opaque user
// argument) to a template, connection or request; bindings are copied down at creation only, and a
// finished request posts one event to its own binding (PostEpollEvent, http_state.h). The handle
// the guest holds is the epoll's id as a pointer-sized value.
#pragma once

#include "core/libraries/network/http_state.h"

namespace Libraries::Http {

int sceHttpCreateEpoll(int libhttpCtxId, OrbisHttpEpollHandle* eh);
/// Wakes the epoll's waiters; bindings that name it stay and later post nothing.
int sceHttpDestroyEpoll(int libhttpCtxId, OrbisHttpEpollHandle eh);
int sceHttpGetEpoll(int id, OrbisHttpEpollHandle* eh, void** userArg);
int sceHttpSetEpoll(int id, OrbisHttpEpollHandle eh, void* userArg);
/// Requests only.
int sceHttpUnsetEpoll(int id);

} // namespace Libraries::Http
