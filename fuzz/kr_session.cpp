// libkr's reply reader and login with a device that says anything: the library's end of a socket
// pair is the session; the other end carries the input as the device's replies and is closed
// after it, so every read ends at once. The first bytes pick the exchanges the library makes.
//
// Properties: a reply read never claims more payload than the buffer holds; a read that fails
// leaves no stale length behind for the caller; a closed session stays closed; every frame the
// library sends is well formed (marker, a known type, its length), however the device answered.
#include "fuzz_support.h"

#include <kr/connect.h>
#include <kr/error.h>
#include <kr/frame.h>
#include <kr/message.h>
#include <kr/password.h>
#include <kr/session.h>
#include <kr/timing.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int BUFFER_BYTES = 1 << 20;

struct world {
    scratch_dir dir;
    world()
    {
        // The command log goes to the current directory.
        if (chdir(dir.path().c_str()) != 0)
            fuzz_fail("cannot enter %s", dir.path().c_str());
        kr_set_cmdlog(1);
        kr_timing_settings().reply_wait_ms = 1000;
    }
};

bool known_type(int type)
{
    switch (type) {
    case KR_MSG_LOGIN:
    case KR_MSG_COMMAND:
    case KR_MSG_END:
    case KR_MSG_CHALLENGE:
    case KR_MSG_RESPONSE:
    case KR_MSG_PAIR:
        return true;
    default:
        return false;
    }
}

void check_sent(int fd)
{
    std::string sent;
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        sent.append(chunk, static_cast<size_t>(n));
    size_t at = 0;
    while (at < sent.size()) {
        if (sent.size() - at < KR_HEADER_LENGTH)
            fuzz_fail("a frame cut in its header");
        const kr_frame_header h = kr_decode_frame_header(reinterpret_cast<const uint8_t *>(sent.data() + at));
        const size_t length = h.length;
        if (h.marker != KR_MARKER || !known_type(h.type))
            fuzz_fail("a frame with marker 0x%02x and type %u", h.marker, h.type);
        if (length > KR_MSGBUF_PAYLOAD || sent.size() - at - KR_HEADER_LENGTH < length)
            fuzz_fail("a frame whose length %zu is not what follows", length);
        at += KR_HEADER_LENGTH + length;
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static world w;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    uint8_t ops[6];
    for (uint8_t &op : ops)
        op = in.byte();
    const std::string_view replies = in.rest();

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        fuzz_fail("no socket pair");
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
    if (!replies.empty() && write(ends[1], replies.data(), replies.size()) != static_cast<ssize_t>(replies.size()))
        fuzz_fail("the replies do not fit the socket");
    shutdown(ends[1], SHUT_WR);

    kr::session_owner session;
    session->fd = ends[0];
    kr_message *buffer = kr_session_msgbuf(session.get());
    for (uint8_t op : ops) {
        const bool was_closed = session->fd < 0;
        switch (op % 8) {
        case 0:
            session->options = KR_PLAIN_LOGIN;
            kr_login(session.get(), "plain-Password1");
            break;
        case 1:
            session->options = 0;
            kr_login(session.get(), op & 8 ? "abcdefghijklmnopqrstuvwxyz" : "s3cret");
            break;
        case 2: {
            const int count = 1 + op / 8 % 4;
            for (int i = 0; i < count; ++i)
                kr_command(session.get(), i % 2 ? "set filter office 1 permit" : "filter-sync office");
            kr_wait(session.get(), count);
            break;
        }
        case 3:
            if (kr_read_msg(session.get(), buffer) == 0) {
                if (buffer->length > KR_MSGBUF_PAYLOAD)
                    fuzz_fail("a reply of %u bytes read into %zu", buffer->length, KR_MSGBUF_PAYLOAD);
            } else if (session->fd >= 0 && kr_get_error() == (KR_SYSERR | EMSGSIZE)) {
                fuzz_fail("an oversized reply left the session open");
            }
            break;
        case 4:
            kr_read_status(session.get(), buffer);
            break;
        case 5:
            kr_send_pair(session.get(), "first", op & 8 ? std::string(63, 'p').c_str() : "second");
            break;
        case 6:
            kr_nop(session.get());
            break;
        default: {
            const uint8_t end[3] = {1, 2, 3};
            kr_queue_msg(session.get(), KR_MSG_END, end, sizeof end);
            if (kr_flush(session.get()) == 0)
                kr_read_msg(session.get(), buffer);
            break;
        }
        }
        if (was_closed && session->fd >= 0)
            fuzz_fail("a closed session came open again");
        if (was_closed && kr_get_error() != KR_ENOCONN)
            fuzz_fail("an exchange on a closed session did not say so (error %d)", kr_get_error());
    }
    check_sent(ends[1]);
    kr_close(session.get());
    close(ends[1]);
    truncate(KR_CMDLOG_FILE, 0);
    return 0;
}
