// Connection to an access server's command port and the login.
#pragma once

#include <cstdint>

// The library's own dotted-quad helpers: the same shape test and conversion as the daemon's.
// 0 when the text has the shape of a dotted quad (stops at the first blank); -1 otherwise.
int kr_is_dotted_quad(const char *text);
// The address in host order, or 0 on any error.
uint32_t kr_dotted_to_addr(const char *text);

struct kr_session;

inline constexpr int KR_PORT = 1643;
inline constexpr int KR_FIRST_LOCAL_PORT = 1025;
inline constexpr int KR_LAST_LOCAL_PORT = 63999;

// Connects to the access server and logs in: 0, or -1 with kr_errno set.
int kr_open(const char *host, const char *password, kr_session *session);
// A connected socket, retrying a refused connection; or -1.
int kr_connect(const char *host);
// One connection attempt; a connected socket or -1.
int kr_connect_once(const char *host);
// Plain or challenge login on a connected session: 0 when logged in, -1 otherwise.
int kr_login(kr_session *session, const char *password);
