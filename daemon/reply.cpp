// Info-accept and info-reject: built in place in the per-process reply buffer, signed with the
// client's secret, sent back to where the request came from.
#include "reply.h"

#include "addr.h"
#include "clock.h"
#include "host_memo.h"
#include "log.h"
#include "settings.h"

#include "proto/authenticator.h"
#include "proto/encode.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
// One per process, reused by every reply sent at once.
uint8_t reply_buffer[REPLY_BUFFER_SIZE];

// A reply of the batch whose request's duration is observed once the reply is sent.
struct timed_reply {
    request_kind kind;
    uint64_t received_ns;
};

// The replies of the open batch, each in its own buffer.
struct reply_batch {
    bool open = false;
    int server_socket = -1;
    unsigned waiting = 0;
    bool last_waits = false; // the reply signed last is waiting in the batch
    unsigned timed = 0;
    timed_reply timed_replies[REPLY_BATCH];
    uint8_t data[REPLY_BATCH][REPLY_BUFFER_SIZE];
    sockaddr_in to[REPLY_BATCH];
    iovec parts[REPLY_BATCH];
    mmsghdr messages[REPLY_BATCH];
};
reply_batch batch;

void send_waiting()
{
    unsigned sent = 0;
    while (sent < batch.waiting) {
        const int done = sendmmsg(batch.server_socket, batch.messages + sent, batch.waiting - sent, 0);
        if (done > 0)
            sent += static_cast<unsigned>(done);
        else if (done < 0 && errno == EINTR)
            continue;
        else
            ++sent; // this reply could not be sent, as a sendto of it would have failed: the rest still go
    }
    batch.waiting = 0;
    batch.last_waits = false;
    if (batch.timed > 0) {
        const uint64_t now = monotonic_ns();
        for (unsigned i = 0; i < batch.timed; ++i)
            observe_request_duration(batch.timed_replies[i].kind, batch.timed_replies[i].received_ns, now);
        batch.timed = 0;
    }
}

// The buffer the next reply is encoded into: a slot of the open batch, or the one for replies sent
// at once.
uint8_t *buffer_for(int server_socket)
{
    if (!batch.open || server_socket != batch.server_socket)
        return reply_buffer;
    if (batch.waiting == REPLY_BATCH)
        send_waiting();
    return batch.data[batch.waiting];
}

size_t secret_length(const request_record *request) { return strnlen(request->secret, MAX_SECRET_LENGTH); }

// A reply goes out only when it and the secret fit in the buffer side by side: the limit a reply
// has always had, kept although the digest no longer takes the secret from the buffer.
bool fits(const request_record *request, size_t length, const char *kind)
{
    if (length + secret_length(request) <= REPLY_BUFFER_SIZE)
        return true;
    dlog_error("%s of id %d to %s not sent: %zu bytes of attributes do not fit in the reply\n", kind, request->id,
               addr_to_dotted_static(request->client_addr), length - PACKET_HEADER_LENGTH);
    return false;
}

void log_sending(const char *kind, const request_record *request)
{
    if (settings().debug_mode)
        dlog_debug("sending %s of id %d to %lx (%s)\n", kind, request->id,
                   static_cast<unsigned long>(request->client_addr), host_name_refreshing(request->client_addr));
}

ssize_t sign_and_send(uint8_t *buffer, const request_record *request, size_t length, int server_socket)
{
    // fits() has measured the reply already; the encoder cannot come up short.
    if (length == 0)
        return -1;
    sign_reply(buffer, length, request->secret, secret_length(request));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(request->client_addr);
    to.sin_port = htons(request->client_port);
    if (buffer == reply_buffer)
        return sendto(server_socket, buffer, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    batch.last_waits = true;
    const unsigned slot = batch.waiting++;
    batch.to[slot] = to;
    batch.parts[slot] = iovec{buffer, length};
    msghdr &header = batch.messages[slot].msg_hdr;
    header = msghdr{};
    header.msg_name = &batch.to[slot];
    header.msg_namelen = sizeof batch.to[slot];
    header.msg_iov = &batch.parts[slot];
    header.msg_iovlen = 1;
    return static_cast<ssize_t>(length);
}
} // namespace

ssize_t send_info_accept(const request_record *request, const attribute_item *attributes, const char *message,
                         int server_socket)
{
    constexpr const char *kind = "info-accept";
    batch.last_waits = false;
    if (!fits(request, info_accept_length(attributes, message), kind))
        return -1;
    log_sending(kind, request);
    // Each item the reply carries, in the order it is encoded.
    for (const attribute_item *item = attributes; item != nullptr; item = item->next)
        if (reply_encodes(*item))
            debug_attribute(item);
    uint8_t *buffer = buffer_for(server_socket);
    const size_t length =
        encode_info_accept(buffer, REPLY_BUFFER_SIZE, request->id, request->authenticator, attributes, message);
    return sign_and_send(buffer, request, length, server_socket);
}

ssize_t send_info_reject(const request_record *request, const char *message, int server_socket)
{
    constexpr const char *kind = "info-reject";
    batch.last_waits = false;
    if (!fits(request, info_reject_length(message), kind))
        return -1;
    log_sending(kind, request);
    uint8_t *buffer = buffer_for(server_socket);
    const size_t length = encode_info_reject(buffer, REPLY_BUFFER_SIZE, request->id, request->authenticator, message);
    return sign_and_send(buffer, request, length, server_socket);
}

void begin_reply_batch(int server_socket)
{
    end_reply_batch();
    batch.open = true;
    batch.server_socket = server_socket;
}

void send_reply_batch()
{
    if (batch.waiting > 0)
        send_waiting();
}

void end_reply_batch()
{
    send_reply_batch();
    batch.open = false;
}

void count_replied(request_outcome outcome, request_kind kind, const request_record *request)
{
    count_request(outcome);
    if (batch.open && batch.last_waits && batch.timed < REPLY_BATCH) {
        batch.timed_replies[batch.timed++] = timed_reply{kind, request->received_ns};
        batch.last_waits = false;
        return;
    }
    observe_request_duration(kind, request->received_ns);
}
