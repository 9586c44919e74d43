// The session owner: a closed record at first, and at its end a closed connection and an empty
// batch, whichever way its scope is left.
#include "kr/message.h"
#include "kr/session.h"
#include "kr_fixture.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Both ends of a socket pair; the session takes the first.
struct socket_pair {
    int ends[2] = {-1, -1};
    socket_pair()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
    }
    ~socket_pair() { close(ends[1]); }
    // The bytes waiting at the far end, 0 when the session's end was closed, -1 while it is open.
    ssize_t waiting()
    {
        char buffer[64];
        return recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT);
    }
};
} // namespace

TEST(session_test, starts_closed_and_ends_with_the_connection_closed_and_the_batch_empty)
{
    empty_batch();
    socket_pair first;
    {
        kr::session_owner s;
        EXPECT_EQ(s->fd, -1);
        EXPECT_EQ(s->caps, 0u);
        EXPECT_EQ(s->options, 0u);
        s->fd = first.ends[0];
        ASSERT_EQ(kr_command(s.get(), "queued, never sent"), 0);
        EXPECT_EQ(first.waiting(), -1);
    }
    EXPECT_EQ(first.waiting(), 0) << "closed at the end of the scope, with nothing sent";

    socket_pair second;
    kr::session_owner s;
    s->fd = second.ends[0];
    ASSERT_EQ(kr_flush(s.get()), 0);
    EXPECT_EQ(second.waiting(), -1) << "the first session's frame went out on the second";
    kr_close(s.get());
    EXPECT_EQ(s->fd, -1);
    EXPECT_EQ(second.waiting(), 0);
}
