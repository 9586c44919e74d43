#include "kr/connect.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/password.h"
#include "kr/session.h"

#include "state.h"

#include <cerrno>
#include <cstring>
#include <string.h>

namespace {
constexpr uint8_t CHALLENGE_REQUEST = 0;

// Asks for a challenge; true with the challenge when the access server gave one. false with the
// session closed when the reply closed it.
bool get_challenge(kr_session *session, uint8_t challenge[KR_CHALLENGE_LENGTH])
{
    if (kr_send_msg(session, KR_MSG_CHALLENGE, &CHALLENGE_REQUEST, sizeof CHALLENGE_REQUEST) != 0)
        return false;
    kr_message *reply = &session->msgbuf;
    if (kr_read_status(session, reply) != 0)
        return false;
    // A short reply carries no challenge; bytes past it would be left over from an older message.
    if (reply->length < 1 + KR_CHALLENGE_LENGTH)
        return false;
    memcpy(challenge, reply->payload + 1, KR_CHALLENGE_LENGTH);
    return true;
}

// Sends the login message; the copy of the password in the message buffer is wiped as soon as it
// is out.
int send_login(kr_session *session, int type, const void *payload, size_t length)
{
    int result = kr_send_msg(session, type, payload, length);
    explicit_bzero(session->msgbuf.payload, length < KR_MSGBUF_PAYLOAD ? length : KR_MSGBUF_PAYLOAD);
    if (result != 0) {
        int code = session->error;
        kr_drop_connection(session);
        kr_session_fail(session, code);
    }
    return result;
}

// The password in clear, unless the session forbids it.
int send_plain(kr_session *session, const char *password, size_t length)
{
    if ((session->options & KR_NO_CLEAR_TEXT) != 0) {
        kr_session_fail(session, KR_ECLEARTEXT);
        return -1;
    }
    return send_login(session, KR_MSG_LOGIN, password, length + 1);
}

// The status of the login message: 0 logged in, -1 refused or the connection gone.
int read_login_status(kr_session *session)
{
    int status = kr_read_status(session, &session->msgbuf);
    if (status == 0) {
        kr_session_fail(session, KR_OK);
        return 0;
    }
    if (status == 1) {
        kr_session_fail(session, KR_EDENIED);
        return -1;
    }
    // A connection the device closed or reset before its answer is no login, and no connection.
    if (session->error == KR_ECLOSED || session->fd < 0) {
        int code = session->error;
        kr_drop_connection(session);
        kr_session_fail(session, code);
        return -1;
    }
    // A reply that never came, or came without payload, counts as logged in; the cause stays.
    int cause = session->error;
    kr_session_fail(session, KR_OK);
    kr_session_set_cause(session, cause);
    return 0;
}
} // namespace

int kr_login(kr_session *session, const char *password)
{
    kr_session_fail(session, KR_OK);
    if (session->fd < 0) {
        kr_session_fail(session, KR_ENOCONN);
        return -1;
    }
    if (password == nullptr) {
        kr_session_fail(session, kr_system_error(EINVAL));
        return -1;
    }
    size_t length = strlen(password);
    int sent;
    if ((session->options & KR_PLAIN_LOGIN) == 0) {
        // The answer's area holds no longer password; cutting it would only fail later, and
        // sending it in the clear instead is not what a caller asking for a challenge wants.
        if (length > KR_CHALLENGE_MAX_PASSWORD) {
            kr_session_fail(session, KR_EDENIED);
            return -1;
        }
        uint8_t challenge[KR_CHALLENGE_LENGTH];
        if (get_challenge(session, challenge)) {
            uint8_t answer[KR_CHALLENGE_LENGTH];
            kr_challenge_answer(password, challenge, answer);
            sent = send_login(session, KR_MSG_RESPONSE, answer, sizeof answer);
            explicit_bzero(answer, sizeof answer);
            explicit_bzero(challenge, sizeof challenge);
        } else {
            // The challenge reply closed the session, or the device closed it before answering.
            if (session->fd < 0 || session->error == KR_ECLOSED) {
                int code = session->error;
                kr_drop_connection(session);
                kr_session_fail(session, code);
                return -1;
            }
            sent = send_plain(session, password, length);
        }
    } else {
        sent = send_plain(session, password, length);
    }
    if (sent != 0)
        return -1;
    return read_login_status(session);
}
