// One connection to one access server: the session record, its reset and its close, and the
// owner that closes it on every way out.
//
// The caller owns the record and whatever it holds; no library operation frees them.
#pragma once

#include "kr/api.h"
#include "kr/port.h"

#include <stdint.h>

KR_BEGIN_DECLS

// options bit 0: send the password itself, ask for no challenge.
#define KR_PLAIN_LOGIN ((uint32_t)0x0001)

// One Ethernet interface of the device description. Fields named if_ and a number hold the
// interface reply's field of that number (field 1 is read and dropped).
typedef struct kr_ether kr_ether;
struct kr_ether {
    char if_02[20];
    char if_03[20];
    int32_t if_04;
    char if_05[20];
    char if_06[20];
    char if_07[20];
    int32_t if_08;
    char name[10];
    char if_09[22];
};

// The description holds this many interfaces; the reader skips any further ones.
#define KR_MAX_ETHERS 2

// The device description fields come first; the configuration readers define them. The
// connection fields stay last so that their order holds when the description grows.
typedef struct kr_session kr_session;
struct kr_session {
    // Fields named gs_ and a number hold the global settings reply's field of that number. A text
    // of width n holds at most n - 1 characters.
    char gs_03[20];
    char gs_09[20];
    char gs_10[20];
    char gs_11[20];
    char gs_07[20];
    char version[20];
    char gs_19[20];
    char gs_12[20];
    char gs_13[32];
    int32_t gs_14;
    int32_t port_count;
    int32_t port_capacity;
    int32_t gs_15;
    char gs_16[20];
    char gs_17[20];
    char gs_02[20];
    char gs_04[20];
    int32_t gs_18;
    char gs_26[32];
    int32_t gs_27;
    char gs_05[20];
    char gs_20[20];
    char gs_21[20];
    char gs_24[20];
    int32_t gs_25;
    kr_port *ports; // port table, owned by the caller; kr_open resets it to none
    kr_ether ethers[KR_MAX_ETHERS];
    int32_t ether_count;
    char gs_31[20];
    int32_t gs_32;
    char gs_22[20];
    char gs_23[20];
    char gs_34[20];
    char gs_35[20];
    char gs_36[20];
    char gs_37[20];
    char gs_38[20];
    char gs_39[20];
    int32_t gs_40;
    int32_t gs_41;
    int32_t gs_44;
    char gs_42[20];
    char gs_43[20];
    char gs_33[20];
    int32_t gs_29;
    int32_t gs_30;
    // 1 or 0 after a refresh; -1 from creation until the first one.
    int32_t gs29_or_kind80;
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

KR_END_DECLS

#ifdef __cplusplus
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
#endif
