// Info-accept and info-reject: built in place in the per-process reply buffer, signed with the
// client's secret, sent back to where the request came from.
#include "reply.h"

#include "addr.h"
#include "log.h"
#include "settings.h"

#include <arpa/inet.h>
#include <cstring>
#include <md5.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
constexpr size_t ATTR_HEADER_LENGTH = 2;
constexpr size_t NUMERIC_VALUE_LENGTH = 4;
// One attribute's length byte covers its two header bytes, so a value holds at most this much.
constexpr size_t MAX_STRING_VALUE = ATTR_TEXT_SIZE - 1;
constexpr size_t MESSAGE_PIECE = 128;
constexpr size_t MAX_REJECT_MESSAGE = 127;
constexpr size_t LENGTH_OFFSET = 2;
constexpr size_t AUTHENTICATOR_OFFSET = 4;

// The packet, and for the digest the secret behind it. One per process, reused by every reply.
uint8_t reply_buffer[REPLY_BUFFER_SIZE];

bool encodable(const attribute_item *item)
{
    return item->value_type == VT_STRING || item->value_type == VT_INTEGER || item->value_type == VT_ADDRESS;
}

size_t encoded_size(const attribute_item *item)
{
    if (item->value_type == VT_STRING)
        return ATTR_HEADER_LENGTH + strnlen(item->text_value, MAX_STRING_VALUE);
    return ATTR_HEADER_LENGTH + NUMERIC_VALUE_LENGTH;
}

size_t accept_attributes_size(const attribute_item *attributes, const char *message)
{
    size_t size = 0;
    for (const attribute_item *item = attributes; item != nullptr; item = item->next)
        if (encodable(item))
            size += encoded_size(item);
    if (message != nullptr) {
        size_t length = strlen(message);
        size += length + ATTR_HEADER_LENGTH * ((length + MESSAGE_PIECE - 1) / MESSAGE_PIECE);
    }
    return size;
}

size_t reject_attributes_size(const char *message)
{
    if (message == nullptr || strlen(message) > MAX_REJECT_MESSAGE)
        return 0;
    return ATTR_HEADER_LENGTH + strlen(message);
}

size_t secret_length(const request_record *request) { return strnlen(request->secret, SECRET_SIZE - 1); }

// Packet and secret must both fit: the digest is taken over them side by side in the buffer.
bool fits(const request_record *request, size_t attributes_size, const char *kind)
{
    if (PACKET_HEADER_LENGTH + attributes_size + secret_length(request) <= REPLY_BUFFER_SIZE)
        return true;
    dlog_error("%s of id %d to %s not sent: %zu bytes of attributes do not fit in the reply\n", kind, request->id,
               addr_to_dotted_static(request->client_addr), attributes_size);
    return false;
}

size_t put_header(const request_record *request, int code)
{
    reply_buffer[0] = static_cast<uint8_t>(code);
    reply_buffer[1] = request->id;
    memcpy(reply_buffer + AUTHENTICATOR_OFFSET, request->authenticator, AUTHENTICATOR_LENGTH);
    return PACKET_HEADER_LENGTH;
}

size_t put_attribute(size_t at, int number, const void *value, size_t length)
{
    reply_buffer[at] = static_cast<uint8_t>(number);
    reply_buffer[at + 1] = static_cast<uint8_t>(length + ATTR_HEADER_LENGTH);
    if (length > 0)
        memcpy(reply_buffer + at + ATTR_HEADER_LENGTH, value, length);
    return at + ATTR_HEADER_LENGTH + length;
}

size_t put_item(size_t at, const attribute_item *item)
{
    if (item->value_type == VT_STRING)
        return put_attribute(at, item->number, item->text_value, strnlen(item->text_value, MAX_STRING_VALUE));
    uint32_t value = htonl(item->numeric_value);
    return put_attribute(at, item->number, &value, sizeof value);
}

// Writes the length, signs the packet and sends it; the secret's copy is gone before the send.
ssize_t sign_and_send(const request_record *request, size_t length, int server_socket)
{
    reply_buffer[LENGTH_OFFSET] = static_cast<uint8_t>(length >> 8);
    reply_buffer[LENGTH_OFFSET + 1] = static_cast<uint8_t>(length);

    size_t secret = secret_length(request);
    memcpy(reply_buffer + length, request->secret, secret);
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reply_buffer, length + secret);
    MD5Final(reply_buffer + AUTHENTICATOR_OFFSET, &context);
    explicit_bzero(reply_buffer + length, secret);
    explicit_bzero(&context, sizeof context);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(request->client_addr);
    to.sin_port = htons(request->client_port);
    return sendto(server_socket, reply_buffer, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void log_sending(const char *kind, const request_record *request)
{
    if (settings().debug_mode)
        dlog_debug("sending %s of id %d to %lx (%s)\n", kind, request->id,
                   static_cast<unsigned long>(request->client_addr), client_host_name(request->client_addr));
}
} // namespace

ssize_t send_info_accept(const request_record *request, const attribute_item *attributes, const char *message,
                         int server_socket)
{
    constexpr const char *kind = "info-accept";
    if (!fits(request, accept_attributes_size(attributes, message), kind))
        return -1;
    log_sending(kind, request);

    size_t length = put_header(request, CODE_INFO_ACCEPT);
    for (const attribute_item *item = attributes; item != nullptr; item = item->next) {
        // Dates and unknown types have no wire form in a reply; the item is left out.
        if (!encodable(item))
            continue;
        debug_attribute(item);
        length = put_item(length, item);
    }
    if (message != nullptr) {
        size_t remaining = strlen(message);
        for (const char *piece = message; remaining > 0;) {
            size_t n = remaining < MESSAGE_PIECE ? remaining : MESSAGE_PIECE;
            length = put_attribute(length, ATTR_REPLY_MESSAGE, piece, n);
            piece += n;
            remaining -= n;
        }
    }
    return sign_and_send(request, length, server_socket);
}

ssize_t send_info_reject(const request_record *request, const char *message, int server_socket)
{
    constexpr const char *kind = "info-reject";
    if (!fits(request, reject_attributes_size(message), kind))
        return -1;
    log_sending(kind, request);

    size_t length = put_header(request, CODE_INFO_REJECT);
    // A message too long for one attribute is left out rather than cut.
    if (message != nullptr && strlen(message) <= MAX_REJECT_MESSAGE)
        length = put_attribute(length, ATTR_REPLY_MESSAGE, message, strlen(message));
    return sign_and_send(request, length, server_socket);
}
