#include "kr/session.h"

void kr_session_reset(kr_session *session)
{
    *session = kr_session{};
    session->fd = -1;
}
