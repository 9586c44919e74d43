#include "kr/connect.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/password.h"
#include "kr/session.h"

#include <cerrno>
#include <cstring>
#include <string.h>

namespace {
constexpr uint8_t CHALLENGE_REQUEST = 0;

// Asks for a challenge; true with the challenge when the access server gave one.
bool get_challenge(kr_session *session, uint8_t challenge[KR_CHALLENGE_LENGTH])
{
    if (kr_send_msg(session, KR_MSG_CHALLENGE, &CHALLENGE_REQUEST, sizeof CHALLENGE_REQUEST) != 0)
        return false;
    kr_message *reply = kr_msgbuf();
    if (kr_read_status(session, reply) != 0)
        return false;
    // A short reply carries no challenge; bytes past it would be left over from an older message.
    if (reply->length < 1 + KR_CHALLENGE_LENGTH)
        return false;
    memcpy(challenge, reply->payload + 1, KR_CHALLENGE_LENGTH);
    return true;
}

// Sends the login message; the copy of the password in kr_msgbuf is wiped as soon as it is out.
int send_login(kr_session *session, int type, const void *payload, size_t length)
{
    int result = kr_send_msg(session, type, payload, length);
    explicit_bzero(kr_msgbuf()->payload, length < KR_MSGBUF_PAYLOAD ? length : KR_MSGBUF_PAYLOAD);
    if (result != 0)
        kr_close(session);
    return result;
}
} // namespace

int kr_login(kr_session *session, const char *password)
{
    kr_set_error(KR_OK);
    if (session->fd < 0) {
        kr_set_error(KR_ENOCONN);
        return -1;
    }
    if (password == nullptr) {
        kr_set_error(kr_system_error(EINVAL));
        return -1;
    }
    size_t length = strlen(password);
    int sent;
    if ((session->options & KR_PLAIN_LOGIN) == 0) {
        // The answer's area holds no longer password; cutting it would only fail later, and
        // sending it in the clear instead is not what a caller asking for a challenge wants.
        if (length > KR_CHALLENGE_MAX_PASSWORD) {
            kr_set_error(KR_EDENIED);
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
            if (session->fd < 0)
                return -1; // the challenge reply closed the session
            sent = send_login(session, KR_MSG_LOGIN, password, length + 1);
        }
    } else {
        sent = send_login(session, KR_MSG_LOGIN, password, length + 1);
    }
    if (sent != 0)
        return -1;
    int status = kr_read_status(session, kr_msgbuf());
    if (status == 1) {
        kr_set_error(KR_EDENIED);
        return -1;
    }
    // No readable reply counts as logged in, unless the read had to close the session.
    if (session->fd < 0)
        return -1;
    kr_set_error(KR_OK);
    return 0;
}
