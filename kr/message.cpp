#include "kr/message.h"

#include "kr/error.h"
#include "kr/timing.h"

#include "error_cause.h"

#include <arpa/inet.h>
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

kr_message message_buffer;

struct batch_state {
    uint8_t bytes[KR_BATCH_SIZE];
    size_t used = 0;
    bool closed = false;
};
batch_state batch;

bool cmdlog_on = false;

// The deadline (monotonic milliseconds) of the reply being read, header and payload: one wait for
// the whole reply, however its bytes arrive. NO_REPLY while no reply is being read; REPLY_BEGINS
// until its first read sets it.
constexpr int64_t NO_REPLY = 0;
constexpr int64_t REPLY_BEGINS = -1;
int64_t reply_deadline = NO_REPLY;

// One reply's wait, for as long as it lives.
class reply_wait {
  public:
    reply_wait() { reply_deadline = REPLY_BEGINS; }
    ~reply_wait() { reply_deadline = NO_REPLY; }
    reply_wait(const reply_wait &) = delete;
    reply_wait &operator=(const reply_wait &) = delete;
};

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

bool connected(const kr_session *session)
{
    if (session->fd < 0) {
        kr_set_error(KR_ENOCONN);
        return false;
    }
    return true;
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

// Header and payload of one reply. has_payload tells a reply without payload from one with.
int read_reply(kr_session *session, kr_message *buffer, bool &has_payload)
{
    has_payload = false;
    kr_set_error(KR_OK);
    if (!connected(session))
        return -1;
    reply_wait wait;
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
        kr_close(session);
        kr_set_error(kr_system_error(EMSGSIZE));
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

kr_message *kr_msgbuf() { return &message_buffer; }

void kr_set_cmdlog(int on) { cmdlog_on = on != 0; }

int kr_write(kr_session *session, const void *bytes, size_t length)
{
    kr_set_error(KR_OK);
    if (!connected(session))
        return -1;
    ssize_t sent;
    do {
        // Interrupted before anything went out: nothing was sent, so this is no retry.
        sent = send(session->fd, bytes, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        kr_set_error(kr_system_error(errno));
        return -1;
    }
    if (static_cast<size_t>(sent) != length) {
        kr_set_error(kr_system_error(EIO));
        return -1;
    }
    return static_cast<int>(length);
}

int kr_read(kr_session *session, void *buffer, size_t length)
{
    kr_set_error(KR_OK);
    if (!connected(session))
        return -1;
    auto *out = static_cast<uint8_t *>(buffer);
    size_t got = 0;
    // The wait lasts at most reply_wait_ms in all (for a reply, header and payload together),
    // however the bytes arrive: a device sending one byte at a time gets no fresh wait for each.
    // A signal (the daemon's SIGHUP to a slow worker) interrupts it, and it goes on with the time
    // it had left: so however many signals come, a silent access server is given up on in time.
    int64_t deadline = monotonic_ms() + kr_timing_settings().reply_wait_ms;
    if (reply_deadline == REPLY_BEGINS)
        reply_deadline = deadline;
    else if (reply_deadline != NO_REPLY)
        deadline = reply_deadline;
    while (got < length) {
        int64_t left = deadline - monotonic_ms();
        if (left < 0)
            left = 0;
        pollfd ready{session->fd, POLLIN, 0};
        int r = poll(&ready, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            kr_set_cause(KR_ETIMEDOUT);
        if (r <= 0)
            return -1; // time-out or failed wait: kr_errno stays 0
        ssize_t n = recv(session->fd, out + got, length - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n == 0) {
            kr_set_error(kr_system_error(ECONNRESET));
            return -1;
        }
        if (n < 0) {
            kr_set_error(kr_system_error(errno));
            return -1;
        }
        got += static_cast<size_t>(n);
        if (got < length && monotonic_ms() >= deadline)
            return -1; // time-out: kr_errno stays 0
    }
    return 0;
}

int kr_send_msg(kr_session *session, int type, const void *payload, size_t length)
{
    kr_set_error(KR_OK);
    if (!connected(session))
        return -1;
    if (length > sizeof message_buffer.payload) {
        kr_set_error(kr_system_error(EMSGSIZE));
        return -1;
    }
    // The payload may already lie in kr_msgbuf.
    if (length > 0)
        memmove(message_buffer.payload, payload, length);
    kr_encode_frame_header(reinterpret_cast<uint8_t *>(&message_buffer), type, static_cast<uint16_t>(length));
    return kr_write(session, &message_buffer, KR_HEADER_LENGTH + length) < 0 ? -1 : 0;
}

int kr_queue_msg(kr_session *session, int type, const void *payload, size_t length)
{
    bool pad = type != KR_MSG_END && length % 2 != 0;
    size_t frame = KR_HEADER_LENGTH + length + (pad ? 1 : 0);
    if (frame > sizeof batch.bytes) {
        kr_set_error(kr_system_error(EMSGSIZE));
        return -1;
    }
    if (batch.used + frame > sizeof batch.bytes) {
        kr_flush(session);
        if (batch.used + frame > sizeof batch.bytes)
            return -1; // no connection: the batch was kept, kr_errno says why
    }
    kr_set_error(KR_OK);
    if (batch.closed)
        return -1;
    if (type == KR_MSG_END)
        batch.closed = true;
    uint8_t *out = batch.bytes + batch.used;
    kr_encode_frame_header(out, type, static_cast<uint16_t>(length + (pad ? 1 : 0)));
    if (length > 0)
        memcpy(out + KR_HEADER_LENGTH, payload, length);
    if (pad)
        out[KR_HEADER_LENGTH + length] = 0;
    batch.used += frame;
    return 0;
}

void kr_discard_batch()
{
    batch.used = 0;
    batch.closed = false;
}

int kr_flush(kr_session *session)
{
    kr_set_error(KR_OK);
    if (!connected(session))
        return -1;
    int result = 0;
    if (batch.used > 0 && kr_write(session, batch.bytes, batch.used) < 0)
        result = -1;
    kr_discard_batch();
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
    if (read_reply(session, buffer, has_payload) != 0 || !has_payload)
        return -1;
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
    int result = 0;
    for (int i = 0; i < count; ++i) {
        // Every reply is read, so that the next exchange starts at its own reply.
        if (kr_read_status(session, &message_buffer) != 0)
            result = -1;
        if (session->fd < 0)
            break; // the read closed the session; its code says why
    }
    return result;
}

int kr_run_command(kr_session *session, const char *command, int *status)
{
    if (status != nullptr)
        *status = -1;
    kr_set_error(KR_OK);
    // Queued without a connection, the command would wait in the batch for whichever session
    // sends it next.
    if (!connected(session))
        return -1;
    if (kr_command(session, command) != 0 || kr_flush(session) != 0)
        return -1;
    int result = kr_read_status(session, &message_buffer);
    if (result >= 0 && status != nullptr)
        *status = message_buffer.payload[0];
    return result;
}

int kr_nop(kr_session *session) { return kr_run_command(session, NOP_COMMAND, nullptr) == 0 ? 0 : -1; }

int kr_send_pair(kr_session *session, const char *first, const char *second)
{
    kr_set_error(KR_OK);
    size_t first_length = strlen(first);
    size_t second_length = strlen(second);
    if (first_length >= KR_PAIR_FIELD || second_length >= KR_PAIR_FIELD) {
        // Cut short, either text would name something else.
        kr_set_error(kr_system_error(EMSGSIZE));
        return -1;
    }
    uint8_t area[2 * KR_PAIR_FIELD] = {};
    memcpy(area, first, first_length);
    memcpy(area + KR_PAIR_FIELD, second, second_length);
    if (kr_send_msg(session, KR_MSG_PAIR, area, KR_PAIR_FIELD + second_length + 1) != 0)
        return -1;
    return kr_read_status(session, &message_buffer) == 0 ? 0 : -1;
}
