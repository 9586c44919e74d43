/*
 * Sets up and closes a session, with an fd of -1 marking one without a descriptor.
 */
#include "kr/session.h"

#include "kr/message.h"

#include <unistd.h>

void kr_session_reset(kr_session *session)
{
    *session = kr_session{};
    session->fd = -1;
}

void kr_close(kr_session *session)
{
    kr_discard_batch();
    if (session->fd < 0)
        return;
    close(session->fd);
    session->fd = -1;
}
