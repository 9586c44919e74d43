#include "kr/message.h"

#include "kr/error.h"
#include "kr/timing.h"

#include "state.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert(offsetof(kr_message, payload) == KR_HEADER_LENGTH, "the header is sent as it lies in memory");
static_assert(sizeof(kr_message) == KR_HEADER_LENGTH + KR_MSGBUF_PAYLOAD);

namespace {
constexpr const char *NOP_COMMAND = "#";
// The log may hold whatever the commands carry; only its owner reads it.
constexpr mode_t CMDLOG_MODE = 0600;

std::atomic<bool> cmdlog_on{false};

// The deadline (monotonic milliseconds) of the reply being read, header and payload: one wait for
// the whole reply, however its bytes arrive. NO_REPLY while no reply is being read; REPLY_BEGINS
// until its first read sets it.
constexpr int64_t NO_REPLY = 0;
constexpr int64_t REPLY_BEGINS = -1;

// One reply's wait, for as long as it lives.
class reply_wait {
  public:
    explicit reply_wait(kr_session *session) : session_(session) { session_->reply_deadline = REPLY_BEGINS; }
    ~reply_wait() { session_->reply_deadline = NO_REPLY; }
    reply_wait(const reply_wait &) = delete;
    reply_wait &operator=(const reply_wait &) = delete;

  private:
    kr_session *session_;
};

// libkr is built and shipped on its own and links nothing of the daemon's, so it keeps this private
// owner of its one stream rather than include the daemon's and the tools' config/file_ptr.h.
struct file_closer {
    void operator()(FILE *file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Starts an operation on the session: marks it used, clears its code and fails with KR_ENOCONN
// when it has no connection.
bool begin(kr_session *session)
{
    kr_session_fail(session, KR_OK);
    if (session->fd < 0) {
        kr_session_fail(session, KR_ENOCONN);
        return false;
    }
    return true;
}

// The code of a failed send or read: one code for a device that closed or reset the connection.
int failure_code(int error)
{
    if (error == ECONNRESET || error == EPIPE || error == ECONNABORTED)
        return KR_ECLOSED;
    return kr_system_error(error);
}

void log_command(const char *command)
{
    int fd = open(KR_CMDLOG_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, CMDLOG_MODE);
    if (fd < 0)
        return;
    file_ptr file(fdopen(fd, "a"));
    if (!file) {
        close(fd);
        return;
    }
    fprintf(file.get(), "%s\n", command);
    fflush(file.get());
}

// Waits until the connection is readable or the deadline passes: 1 readable, 0 time-out (code
// set), -1 a failed wait (code set).
int wait_readable(kr_session *session, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left < 0)
            left = 0;
        pollfd ready{session->fd, POLLIN, 0};
        int r = poll(&ready, 1, static_cast<int>(left));
        if (r > 0)
            return 1;
        if (r < 0 && errno == EINTR)
            continue; // a signal does not end the wait: it goes on with the time it had left
        if (r == 0) {
            kr_session_fail(session, KR_ETIMEDOUT);
            return 0;
        }
        kr_session_fail(session, kr_system_error(errno));
        return -1;
    }
}

// Refills the empty read-ahead with what the connection holds, waiting until the deadline for
// the first byte. true with at least one byte; false with the code set.
bool refill(kr_session *session, int64_t deadline)
{
    // A full read last time means more was waiting: ask again before waiting.
    bool try_first = session->input_end == KR_READ_AHEAD_SIZE;
    session->input_start = 0;
    session->input_end = 0;
    for (;;) {
        if (!try_first && wait_readable(session, deadline) <= 0)
            return false;
        try_first = false;
        ssize_t n = recv(session->fd, session->input, sizeof session->input, MSG_DONTWAIT);
        if (n > 0) {
            session->input_end = static_cast<uint32_t>(n);
            return true;
        }
        if (n == 0) {
            kr_session_fail(session, KR_ECLOSED);
            return false;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (monotonic_ms() >= deadline) {
                kr_session_fail(session, KR_ETIMEDOUT);
                return false;
            }
            continue;
        }
        kr_session_fail(session, failure_code(errno));
        return false;
    }
}

// Header and payload of one reply. has_payload tells a reply without payload from one with.
int read_reply(kr_session *session, kr_message *buffer, bool &has_payload)
{
    has_payload = false;
    if (!begin(session))
        return -1;
    reply_wait wait(session);
    uint8_t header[KR_HEADER_LENGTH];
    if (kr_read(session, header, sizeof header) != 0)
        return -1;
    kr_frame_header received = kr_decode_frame_header(header);
    buffer->marker = received.marker;
    buffer->type = received.type;
    size_t length = kr_frame_payload_length(received.length);
    if (length == 0) {
        buffer->length = 0;
        return 0;
    }
    if (length > sizeof buffer->payload) {
        // The stream cannot be resynchronised without reading what does not fit.
        buffer->length = 0;
        kr_drop_connection(session);
        kr_session_fail(session, kr_system_error(EMSGSIZE));
        return -1;
    }
    buffer->length = static_cast<uint16_t>(length);
    if (kr_read(session, buffer->payload, length) != 0) {
        buffer->length = 0;
        return -1;
    }
    has_payload = true;
    return 0;
}
} // namespace

void kr_set_cmdlog(int on) { cmdlog_on = on != 0; }

int kr_write(kr_session *session, const void *bytes, size_t length)
{
    if (!begin(session))
        return -1;
    ssize_t sent;
    do {
        // Interrupted before anything went out: nothing was sent, so this is no retry.
        sent = send(session->fd, bytes, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        kr_session_fail(session, failure_code(errno));
        return -1;
    }
    if (static_cast<size_t>(sent) != length) {
        kr_session_fail(session, kr_system_error(EIO));
        return -1;
    }
    return static_cast<int>(length);
}

int kr_read(kr_session *session, void *buffer, size_t length)
{
    if (!begin(session))
        return -1;
    // Bytes read ahead from another connection (a descriptor the caller replaced) are not its.
    if (session->input_fd != session->fd) {
        session->input_fd = session->fd;
        session->input_start = 0;
        session->input_end = 0;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    size_t got = 0;
    // The wait lasts at most reply_wait_ms in all (for a reply, header and payload together),
    // however the bytes arrive: a device sending one byte at a time gets no fresh wait for each.
    // A signal (the daemon's SIGHUP to a slow worker) interrupts it, and it goes on with the time
    // it had left: so however many signals come, a silent access server is given up on in time.
    int64_t deadline = 0;
    bool have_deadline = false;
    while (got < length) {
        uint32_t waiting = session->input_end - session->input_start;
        if (waiting > 0) {
            size_t take = length - got < waiting ? length - got : waiting;
            memcpy(out + got, session->input + session->input_start, take);
            session->input_start += static_cast<uint32_t>(take);
            got += take;
            continue;
        }
        if (!have_deadline) {
            deadline = monotonic_ms() + kr_session_timing(session)->reply_wait_ms;
            if (session->reply_deadline == REPLY_BEGINS)
                session->reply_deadline = deadline;
            else if (session->reply_deadline != NO_REPLY)
                deadline = session->reply_deadline;
            have_deadline = true;
        }
        if (!refill(session, deadline))
            return -1;
    }
    return 0;
}

int kr_send_msg(kr_session *session, int type, const void *payload, size_t length)
{
    if (!begin(session))
        return -1;
    kr_message &message = session->msgbuf;
    if (length > sizeof message.payload) {
        kr_session_fail(session, kr_system_error(EMSGSIZE));
        return -1;
    }
    // The payload may already lie in the message buffer.
    if (length > 0)
        memmove(message.payload, payload, length);
    kr_encode_frame_header(reinterpret_cast<uint8_t *>(&message), type, static_cast<uint16_t>(length));
    return kr_write(session, &message, KR_HEADER_LENGTH + length) < 0 ? -1 : 0;
}

int kr_queue_msg(kr_session *session, int type, const void *payload, size_t length)
{
    bool pad = type != KR_MSG_END && length % 2 != 0;
    size_t frame = KR_HEADER_LENGTH + length + (pad ? 1 : 0);
    if (frame > sizeof session->batch) {
        kr_session_fail(session, kr_system_error(EMSGSIZE));
        return -1;
    }
    if (session->batch_used + frame > sizeof session->batch) {
        kr_flush(session);
        if (session->batch_used + frame > sizeof session->batch)
            return -1; // no connection: the batch was kept, the code says why
    }
    kr_session_fail(session, KR_OK);
    if (session->batch_closed != 0) {
        kr_session_fail(session, KR_EBATCHCLOSED);
        return -1;
    }
    if (type == KR_MSG_END)
        session->batch_closed = 1;
    uint8_t *out = session->batch + session->batch_used;
    kr_encode_frame_header(out, type, static_cast<uint16_t>(length + (pad ? 1 : 0)));
    if (length > 0)
        memcpy(out + KR_HEADER_LENGTH, payload, length);
    if (pad)
        out[KR_HEADER_LENGTH + length] = 0;
    session->batch_used += static_cast<uint32_t>(frame);
    return 0;
}

int kr_flush(kr_session *session)
{
    if (!begin(session))
        return -1;
    int result = 0;
    if (session->batch_used > 0 && kr_write(session, session->batch, session->batch_used) < 0)
        result = -1;
    kr_session_discard_batch(session);
    return result;
}

int kr_read_msg(kr_session *session, kr_message *buffer)
{
    bool has_payload;
    return read_reply(session, buffer, has_payload);
}

int kr_read_status(kr_session *session, kr_message *buffer)
{
    bool has_payload;
    if (read_reply(session, buffer, has_payload) != 0)
        return -1;
    if (!has_payload) {
        kr_session_fail(session, kr_system_error(EPROTO));
        return -1;
    }
    return buffer->payload[0] == KR_STATUS_OK ? 0 : 1;
}

int kr_command(kr_session *session, const char *command)
{
    if (cmdlog_on)
        log_command(command);
    return kr_queue_msg(session, KR_MSG_COMMAND, command, strlen(command) + 1);
}

int kr_wait(kr_session *session, int count)
{
    if (kr_flush(session) != 0)
        return -1;
    int failure = KR_OK;
    bool refused = false;
    for (int i = 0; i < count; ++i) {
        // Every reply is read, so that the next exchange starts at its own reply.
        int status = kr_read_status(session, &session->msgbuf);
        if (status < 0 && failure == KR_OK)
            failure = session->error;
        if (status > 0)
            refused = true;
        if (session->fd < 0)
            break; // the read closed the session; its code says why
    }
    if (failure != KR_OK) {
        kr_session_fail(session, failure);
        return -1;
    }
    if (refused) {
        kr_session_fail(session, KR_EDENIED);
        return -1;
    }
    return 0;
}

int kr_run_command(kr_session *session, const char *command, int *status)
{
    if (status != nullptr)
        *status = -1;
    // Queued without a connection, the command would wait in the batch for whichever session
    // sends it next.
    if (!begin(session))
        return -1;
    if (kr_command(session, command) != 0 || kr_flush(session) != 0)
        return -1;
    int result = kr_read_status(session, &session->msgbuf);
    if (result >= 0 && status != nullptr)
        *status = session->msgbuf.payload[0];
    return result;
}

int kr_nop(kr_session *session)
{
    int result = kr_run_command(session, NOP_COMMAND, nullptr);
    if (result > 0)
        kr_session_fail(session, KR_EDENIED);
    return result == 0 ? 0 : -1;
}

int kr_send_pair(kr_session *session, const char *first, const char *second)
{
    kr_session_fail(session, KR_OK);
    size_t first_length = strlen(first);
    size_t second_length = strlen(second);
    if (first_length >= KR_PAIR_FIELD || second_length >= KR_PAIR_FIELD) {
        // Cut short, either text would name something else.
        kr_session_fail(session, kr_system_error(EMSGSIZE));
        return -1;
    }
    uint8_t area[2 * KR_PAIR_FIELD] = {};
    memcpy(area, first, first_length);
    memcpy(area + KR_PAIR_FIELD, second, second_length);
    if (kr_send_msg(session, KR_MSG_PAIR, area, KR_PAIR_FIELD + second_length + 1) != 0)
        return -1;
    int status = kr_read_status(session, &session->msgbuf);
    if (status > 0)
        kr_session_fail(session, KR_EDENIED);
    return status == 0 ? 0 : -1;
}
