// One connection to one access server, with the description that the configuration readers fill.
#pragma once

#include <cstdint>

// options bit 0: send the password itself, ask for no challenge.
inline constexpr uint32_t KR_PLAIN_LOGIN = 0x0001;

struct kr_port;

// The device description fields come first; the configuration readers define them. The
// connection fields stay last so that their order holds when the description grows.
struct kr_session {
    kr_port *ports;   // port table, owned by the caller; kr_open resets it to none
    uint32_t caps;    // capability word
    int fd;           // connected TCP socket; -1 when closed
    uint32_t options; // KR_PLAIN_LOGIN
};

// A closed session with every field zero and fd -1.
void kr_session_reset(kr_session *session);
