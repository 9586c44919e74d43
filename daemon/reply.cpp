// Info-accept and info-reject: built in place in the per-process reply buffer, signed with the
// client's secret, sent back to where the request came from.
#include "reply.h"

#include "addr.h"
#include "host_memo.h"
#include "log.h"
#include "settings.h"

#include "proto/authenticator.h"
#include "proto/encode.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
// One per process, reused by every reply.
uint8_t reply_buffer[REPLY_BUFFER_SIZE];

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
                   static_cast<unsigned long>(request->client_addr), client_host_name(request->client_addr));
}

ssize_t sign_and_send(const request_record *request, size_t length, int server_socket)
{
    // fits() has measured the reply already; the encoder cannot come up short.
    if (length == 0)
        return -1;
    sign_reply(reply_buffer, length, request->secret, secret_length(request));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(request->client_addr);
    to.sin_port = htons(request->client_port);
    return sendto(server_socket, reply_buffer, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}
} // namespace

ssize_t send_info_accept(const request_record *request, const attribute_item *attributes, const char *message,
                         int server_socket)
{
    constexpr const char *kind = "info-accept";
    if (!fits(request, info_accept_length(attributes, message), kind))
        return -1;
    log_sending(kind, request);
    // Each item the reply carries, in the order it is encoded.
    for (const attribute_item *item = attributes; item != nullptr; item = item->next)
        if (reply_encodes(*item))
            debug_attribute(item);
    const size_t length =
        encode_info_accept(reply_buffer, sizeof reply_buffer, request->id, request->authenticator, attributes, message);
    return sign_and_send(request, length, server_socket);
}

ssize_t send_info_reject(const request_record *request, const char *message, int server_socket)
{
    constexpr const char *kind = "info-reject";
    if (!fits(request, info_reject_length(message), kind))
        return -1;
    log_sending(kind, request);
    const size_t length =
        encode_info_reject(reply_buffer, sizeof reply_buffer, request->id, request->authenticator, message);
    return sign_and_send(request, length, server_socket);
}
