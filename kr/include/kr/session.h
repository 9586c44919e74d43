// One connection to one access server: the session record with its own state, its reset and its
// close, its per-session settings and codes, and the owner that closes it on every way out.
//
// The rule for threads: use a session from one thread at a time; any number of sessions may be
// used in a process, each with its own batch, message buffer, codes and settings, and the forms
// without a session (kr_errno, kr_get_cause, kr_msgbuf, kr_discard_batch) refer to the session the
// calling thread used last.
//
// The caller owns the record and whatever it holds; no library operation frees them.
#pragma once

#include "kr/api.h"
#include "kr/frame.h"
#include "kr/port.h"
#include "kr/timing.h"

KR_BEGIN_DECLS

// options bit 0: send the password itself, ask for no challenge.
#define KR_PLAIN_LOGIN 0x1
// options bit 1: never send the password in clear. A login that would (KR_PLAIN_LOGIN set, or a
// challenge that got no good answer) fails with KR_ECLEARTEXT before the password leaves. For a
// device known to answer the challenge, over any network where a reply may be delayed or dropped.
#define KR_NO_CLEAR_TEXT 0x2

// How the local port of a connection is chosen: the first free one counting up from
// KR_FIRST_LOCAL_PORT (the default), or one the kernel picks.
#define KR_LOCAL_PORT_SEARCH 0
#define KR_LOCAL_PORT_KERNEL 1

// The session's read-ahead: replies that are already waiting are taken in one read.
#define KR_READ_AHEAD_SIZE 8192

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

// Port entries of a new session when kr_init_session is given a capacity of 0.
#define KR_DEFAULT_PORT_CAPACITY 31
// The most port entries a table holds: a device reporting more is refused (kr_port_table_reserve
// gives -1) rather than allowed to make the library allocate without bound.
#define KR_MAX_PORTS 4096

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
    kr_port *ports; // port table, made by the library; kr_open sets it aside (see kr/device.h)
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
    uint32_t options; // KR_PLAIN_LOGIN, KR_NO_CLEAR_TEXT

    // The session's own state, from here to the end: everything its exchanges use. Read and set it
    // through the functions below; kr_session_reset and kr_init_session set it up.
    int32_t error;            // code of the last operation on the session (kr_session_error)
    int32_t cause;            // its cause (kr_session_cause)
    int32_t device_port;      // TCP port of the command interface; 0: KR_PORT
    uint32_t local_addr;      // local address of the connection, host order; 0: any
    int32_t local_port_rule;  // KR_LOCAL_PORT_SEARCH or KR_LOCAL_PORT_KERNEL
    int32_t own_timing;       // 1: timing applies; 0: the process's settings do
    kr_port *set_aside_ports; // the table kr_open took out of ports: kr_refresh takes it again,
                              // kr_free_session frees it
    kr_timing timing;
    int64_t reply_deadline; // while a reply is read: its deadline on the monotonic clock
    int32_t batch_closed;   // a KR_MSG_END was queued
    uint32_t batch_used;    // bytes queued in batch
    int32_t input_fd;       // the connection the read-ahead bytes came from
    uint32_t input_start;   // read-ahead bytes not yet taken: input[input_start, input_end)
    uint32_t input_end;
    kr_message msgbuf; // the session's message buffer
    uint8_t batch[KR_BATCH_SIZE];
    uint8_t input[KR_READ_AHEAD_SIZE];
};

// A closed session with every field zero, fd -1 and the default settings (the process's timing,
// KR_PORT, any local address, the local-port search).
void kr_session_reset(kr_session *session);

// Closes the connection if there is one and empties the session's batch and read-ahead, also when
// the connection had already gone. The session's message buffer and codes stay as they are (the
// code is not changed by kr_close). Closing a closed session again changes nothing else. After
// kr_close the thread's kr_msgbuf no longer refers to this session.
void kr_close(kr_session *session);

// Creates or resets a session. When *slot is null, a new zeroed session is made with capacity port
// entries (0 means KR_DEFAULT_PORT_CAPACITY) and the default settings, and stored in *slot;
// otherwise the session there is reset and capacity has no effect. Reset: fd -1, gs29_or_kind80
// -1, caps 0, options and settings kept, codes KR_OK, the batch emptied, the description's
// identifying texts emptied, and every port entry at its defaults, named "S0", "S1", ... with the
// last one "P0"; port_count = port_capacity. An existing session keeps its table, resized to
// port_count entries (a table never holds fewer entries than port_capacity says). An open
// connection of an existing session is closed first, as its descriptor would otherwise be lost.
// Returns 0, or -1 when memory runs out, slot is null, capacity is negative or above KR_MAX_PORTS,
// or an existing port_count is above KR_MAX_PORTS; a session this call made is then freed and
// nothing is stored, an existing one keeps its state.
int kr_init_session(kr_session **slot, int32_t capacity);
// kr_init_session on an existing session (not null).
int kr_reset_session(kr_session *session, int32_t capacity);
// Closes the connection if there is one, frees the port table and the session made by
// kr_init_session. A null session is ignored.
void kr_free_session(kr_session *session);

// ---- The session's codes and buffers ----

// The code and the cause of the last operation on this session (kr/error.h): KR_OK after success.
int kr_session_error(const kr_session *session);
int kr_session_cause(const kr_session *session);
// The session's message buffer, into which its replies are read.
kr_message *kr_session_msgbuf(kr_session *session);
// Empties the session's batch and opens it again, sending nothing.
void kr_session_discard_batch(kr_session *session);
// The bytes queued in the session's batch, not yet sent.
size_t kr_session_batch_length(const kr_session *session);

// ---- The session's settings ----
// Each setter returns 0, or -1 with the session's code set (KR_SYSERR | EINVAL for a value out of
// range) and the setting unchanged. Settings stay through kr_close and kr_open, and through
// kr_init_session's reset; kr_session_reset puts the defaults back.

// The options word: KR_PLAIN_LOGIN, KR_NO_CLEAR_TEXT.
uint32_t kr_session_options(const kr_session *session);
void kr_session_set_options(kr_session *session, uint32_t options);
// The device's command port: 1 to 65535, or 0 for KR_PORT.
int kr_session_set_device_port(kr_session *session, int port);
// The port in effect.
int kr_session_device_port(const kr_session *session);
// The local address to connect from: a dotted quad, or null or "" for any (the default). Not a
// dotted quad: KR_EBADHOSTNAME.
int kr_session_set_local_address(kr_session *session, const char *address);
// KR_LOCAL_PORT_SEARCH (the default) or KR_LOCAL_PORT_KERNEL.
int kr_session_set_local_port_rule(kr_session *session, int rule);
// Gives the session its own timing settings, a copy of *timing; null goes back to the process's.
// reply_wait_ms and connect_tries must be at least 1, connect_pause_ms at least 0.
int kr_session_set_timing(kr_session *session, const kr_timing *timing);
// The timing settings in effect: the session's own, or the process's.
const kr_timing *kr_session_timing(const kr_session *session);
// Change one part of the session's own timing (starting from the process's when it has none yet).
int kr_session_set_reply_wait(kr_session *session, int reply_wait_ms);
// tries at least 1, pause_ms at least 0; skip_last_pause 1: no pause after the last refused try.
int kr_session_set_tries(kr_session *session, int tries, int pause_ms, int skip_last_pause);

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
