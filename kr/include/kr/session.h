// One connection to one access server: the session record, its reset and its close, and the
// owner that closes it on every way out.
//
// The caller owns the record and whatever it holds; no library operation frees them.
#pragma once

#include <cstdint>

// options bit 0: send the password itself, ask for no challenge.
inline constexpr uint32_t KR_PLAIN_LOGIN = 0x0001;

// The device description fields come first; the configuration readers define them. The
// connection fields stay last so that their order holds when the description grows.
struct kr_session {
    uint32_t caps;    // capability word
    int fd;           // connected TCP socket; -1 when closed
    uint32_t options; // KR_PLAIN_LOGIN
};

// A closed session with every field zero and fd -1.
void kr_session_reset(kr_session *session);

// Closes the connection if there is one, and empties the batch (kr/message.h) also when the
// connection had already gone: what is still queued was meant for this session, and the next
// session must not send it. kr_msgbuf stays as it is. Closing a closed session again changes
// nothing else.
void kr_close(kr_session *session);

namespace kr {

// Owns one session record for its whole life: reset (closed) when made, closed with kr_close
// when it ends, whichever way its scope is left. Neither copied nor moved: the record's address
// is what the library's operations are given.
class session_owner {
  public:
    session_owner() { kr_session_reset(&session_); }
    ~session_owner() { kr_close(&session_); }
    session_owner(const session_owner &) = delete;
    session_owner &operator=(const session_owner &) = delete;

    kr_session *get() { return &session_; }
    const kr_session *get() const { return &session_; }
    kr_session *operator->() { return &session_; }
    const kr_session *operator->() const { return &session_; }

  private:
    kr_session session_;
};

} // namespace kr
