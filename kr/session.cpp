#include "kr/session.h"

#include "kr/connect.h"
#include "kr/dotted_quad.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/timing.h"

#include "state.h"

#include <cerrno>
#include <unistd.h>

namespace {
constexpr int LAST_PORT = 65535;

// A setting out of range: the session's code says so and nothing changes.
int refuse(kr_session *session)
{
    kr_session_fail(session, kr_system_error(EINVAL));
    return -1;
}

bool valid_timing(const kr_timing &timing)
{
    return timing.reply_wait_ms >= 1 && timing.connect_tries >= 1 && timing.connect_pause_ms >= 0 &&
           (timing.skip_last_pause == 0 || timing.skip_last_pause == 1);
}

// The session's own timing, made from the process's when it has none yet.
kr_timing own_timing(const kr_session *session) { return *kr_session_timing(session); }

int set_own_timing(kr_session *session, const kr_timing &timing)
{
    if (!valid_timing(timing))
        return refuse(session);
    session->timing = timing;
    session->own_timing = 1;
    kr_session_fail(session, KR_OK);
    return 0;
}
} // namespace

void kr_session_reset(kr_session *session)
{
    kr_forget_session(session);
    *session = kr_session{};
    session->fd = -1;
    session->input_fd = -1;
}

void kr_drop_connection(kr_session *session)
{
    kr_session_discard_batch(session);
    session->input_start = 0;
    session->input_end = 0;
    if (session->fd < 0)
        return;
    close(session->fd);
    session->fd = -1;
}

void kr_close(kr_session *session)
{
    kr_drop_connection(session);
    kr_forget_session(session);
}

int kr_session_error(const kr_session *session) { return session->error; }

int kr_session_cause(const kr_session *session) { return session->cause; }

kr_message *kr_session_msgbuf(kr_session *session) { return &session->msgbuf; }

void kr_session_discard_batch(kr_session *session)
{
    session->batch_used = 0;
    session->batch_closed = 0;
}

size_t kr_session_batch_length(const kr_session *session) { return session->batch_used; }

uint32_t kr_session_options(const kr_session *session) { return session->options; }

void kr_session_set_options(kr_session *session, uint32_t options) { session->options = options; }

int kr_session_set_device_port(kr_session *session, int port)
{
    if (port < 0 || port > LAST_PORT)
        return refuse(session);
    session->device_port = port;
    kr_session_fail(session, KR_OK);
    return 0;
}

int kr_session_device_port(const kr_session *session)
{
    return session->device_port != 0 ? session->device_port : KR_PORT;
}

int kr_session_set_local_address(kr_session *session, const char *address)
{
    if (address == nullptr || *address == '\0') {
        session->local_addr = 0;
        kr_session_fail(session, KR_OK);
        return 0;
    }
    uint32_t value = kr_is_dotted_quad(address) == 0 ? kr_dotted_to_addr(address) : 0;
    if (value == 0) {
        kr_session_fail(session, KR_EBADHOSTNAME);
        return -1;
    }
    session->local_addr = value;
    kr_session_fail(session, KR_OK);
    return 0;
}

int kr_session_set_local_port_rule(kr_session *session, int rule)
{
    if (rule != KR_LOCAL_PORT_SEARCH && rule != KR_LOCAL_PORT_KERNEL)
        return refuse(session);
    session->local_port_rule = rule;
    kr_session_fail(session, KR_OK);
    return 0;
}

int kr_session_set_timing(kr_session *session, const kr_timing *timing)
{
    if (timing == nullptr) {
        session->own_timing = 0;
        kr_session_fail(session, KR_OK);
        return 0;
    }
    return set_own_timing(session, *timing);
}

const kr_timing *kr_session_timing(const kr_session *session)
{
    return session->own_timing != 0 ? &session->timing : kr_timing_of_process();
}

int kr_session_set_reply_wait(kr_session *session, int reply_wait_ms)
{
    kr_timing timing = own_timing(session);
    timing.reply_wait_ms = reply_wait_ms;
    return set_own_timing(session, timing);
}

int kr_session_set_tries(kr_session *session, int tries, int pause_ms, int skip_last_pause)
{
    kr_timing timing = own_timing(session);
    timing.connect_tries = tries;
    timing.connect_pause_ms = pause_ms;
    timing.skip_last_pause = skip_last_pause;
    return set_own_timing(session, timing);
}
