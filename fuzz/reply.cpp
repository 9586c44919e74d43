// Reply building with attribute lists and messages of any shape: the daemon's info-accept and
// info-reject, encoded by the protocol library, signed and sent on a loopback socket.
//
// Properties: the encoders' length is the length they announce; every encodable item comes out
// in order with its value, then the message in pieces; an info-reject carries the message only
// whole; what the daemon sends verifies with the secret and answers the request's id.
#include "daemon_setup.h"

#include "packet.h"
#include "reply.h"
#include "settings.h"

#include "proto/authenticator.h"
#include "proto/encode.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {
// The type of each attribute number, so that a list's items are of one type per number; the
// message's number is always text. Types 3 (date) and 4 have no wire form in a reply.
int type_of(int number) { return number == ATTR_REPLY_MESSAGE ? VT_STRING : number % 5; }

// Two loopback UDP sockets: the daemon's replies leave through server and arrive at client. They
// live in the static world, so one pair serves all inputs.
struct sockets {
    int server = -1, client = -1;
    uint16_t client_port = 0;
    sockets()
    {
        server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(0x7f000001);
        socklen_t length = sizeof at;
        // Port 0 lets the kernel choose. bind leaves its address argument unchanged, so the second
        // bind also asks for port 0; getsockname then overwrites it with the client's real port.
        if (bind(server, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
            bind(client, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
            getsockname(client, reinterpret_cast<sockaddr *>(&at), &length) != 0)
            fuzz_fail("cannot bind the reply sockets");
        client_port = ntohs(at.sin_port);
    }
};

struct world {
    daemon_fixture fixture;
    sockets net;
};

world &the_world()
{
    // Built on the first call and kept until exit. Since the sockets outlive an input, a reply
    // left unread would be taken for the next input's.
    static world w;
    return w;
}

struct expected_attribute {
    int number;
    std::string value;
};

// What the packet must hold after its header, in order.
std::vector<expected_attribute> expected(const attribute_item *items, const char *message, bool accept)
{
    std::vector<expected_attribute> out;
    if (accept) {
        for (const attribute_item *item = items; item != nullptr; item = item->next) {
            if (!reply_encodes(*item))
                continue;
            if (item->value_type == VT_STRING) {
                // The text field may hold no NUL within the limit, so the scan is bounded and a
                // longer text is expected cut to MAX_TEXT_VALUE bytes.
                out.push_back({item->number, std::string(item->text_value, strnlen(item->text_value, MAX_TEXT_VALUE))});
            } else {
                // Numbers go out most significant byte first: 0x01020304 is expected as the bytes
                // 01 02 03 04.
                const uint32_t v = item->numeric_value;
                const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                                       static_cast<char>(v >> 8), static_cast<char>(v)};
                out.push_back({item->number, std::string(bytes, 4)});
            }
        }
        // A message one byte longer than MESSAGE_PIECE gives two attributes, the second of one
        // byte. An empty message gives none here, whereas in a reject it gives one attribute with
        // an empty value.
        if (message != nullptr)
            for (std::string_view rest = message; !rest.empty();
                 rest.remove_prefix(std::min(rest.size(), MESSAGE_PIECE)))
                out.push_back({ATTR_REPLY_MESSAGE, std::string(rest.substr(0, MESSAGE_PIECE))});
    } else if (message != nullptr && strlen(message) <= MAX_TEXT_VALUE) {
        out.push_back({ATTR_REPLY_MESSAGE, message});
    }
    return out;
}

// Walks the packet against the wanted attributes, which must fill it exactly. A null authenticator
// means the packet is signed: that field then no longer holds the request's bytes and is left to
// check_reply.
void check_packet(const uint8_t *packet, size_t length, int code, uint8_t id, const uint8_t *authenticator,
                  const std::vector<expected_attribute> &want)
{
    if (length < PACKET_HEADER_LENGTH || packet[CODE_OFFSET] != code || packet[ID_OFFSET] != id)
        fuzz_fail("a reply without its header");
    // The length field is big-endian and counts the header too: bytes 0x01 0x2c mean 300.
    if ((static_cast<size_t>(packet[LENGTH_OFFSET]) << 8 | packet[LENGTH_OFFSET + 1]) != length)
        fuzz_fail("the length field is not the reply's length");
    if (authenticator != nullptr && memcmp(packet + AUTHENTICATOR_OFFSET, authenticator, AUTHENTICATOR_LENGTH) != 0)
        fuzz_fail("the unsigned reply does not carry the request authenticator");
    size_t at = PACKET_HEADER_LENGTH;
    for (const auto &attribute : want) {
        // The order of the tests keeps the reads inside the packet: first room for the attribute
        // header, then the length byte against the wanted value, then room for the whole
        // attribute, and only then the value. So at never passes length and the subtraction cannot
        // wrap.
        if (length - at < ATTR_HEADER_LENGTH || packet[at] != attribute.number ||
            packet[at + 1] != attribute.value.size() + ATTR_HEADER_LENGTH || length - at < packet[at + 1] ||
            memcmp(packet + at + 2, attribute.value.data(), attribute.value.size()) != 0)
            fuzz_fail("attribute %d is not written as given", attribute.number);
        at += packet[at + 1];
    }
    if (at != length)
        fuzz_fail("%zu bytes after the last attribute", length - at);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    the_world();
    return 0;
}

// Tests one reply twice: first straight from the encoders into a local buffer, unsigned, then
// through the daemon's send functions as the client socket receives it. Both are compared with the
// same expected list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    world &w = the_world();
    fuzz_input in(data, size);

    // Zeroed memory matters: at most SECRET_SIZE - 1 secret bytes are copied, so a NUL follows
    // them, and an authenticator cut short by the end of the input is padded with zeros.
    request_ptr request(static_cast<request_record *>(calloc(1, sizeof(request_record))));
    const std::string_view secret = in.take(in.byte() % SECRET_SIZE);
    memcpy(request->secret, secret.data(), secret.size()); // may hold a NUL: it ends the secret there
    request->id = in.byte();
    std::string_view authenticator = in.take(AUTHENTICATOR_LENGTH);
    memcpy(request->authenticator, authenticator.data(), authenticator.size());
    request->client_addr = 0x7f000001;
    request->client_port = w.net.client_port;
    request->code = CODE_INFO_REQUEST;

    // Bit 0 picks accept or reject, bit 1 debug mode, bit 2 whether there is a message: 5 is an
    // accept with a message and debug mode off. Debug mode is global, so it is set on each run
    // rather than carried over.
    const uint8_t how = in.byte();
    const bool accept = (how & 1) != 0;
    settings().debug_mode = (how & 2) != 0;
    std::string message_text(in.take(in.u16() % 6000));
    // Cut at the first NUL so that the string ends where a C string reader stops. The message
    // pointer below points into this string, which must stay unchanged from then on.
    message_text = message_text.substr(0, strnlen(message_text.c_str(), message_text.size()));
    const char *message = (how & 4) != 0 ? message_text.c_str() : nullptr;

    attribute_list_ptr items;
    // The address of the last item's next field, null until there is a first item. Appending
    // through it keeps the input's order, which the packet must show; the list head owns the
    // items.
    attribute_item **tail = nullptr;
    while (in.left() > 0) {
        auto *item = static_cast<attribute_item *>(calloc(1, sizeof(attribute_item)));
        item->number = in.byte();
        item->value_type = type_of(item->number);
        snprintf(item->name, sizeof item->name, "Attribute-%d", item->number);
        // Number and text are both filled whatever the type, so an encoder that picks the wrong
        // one shows up as a wrong value.
        item->numeric_value = in.u32();
        std::string_view text = in.take(in.byte() % ATTR_TEXT_SIZE);
        memcpy(item->text_value, text.data(), text.size());
        if (tail == nullptr)
            items.reset(item);
        else
            *tail = item;
        tail = &item->next;
    }

    uint8_t buffer[PACKET_BUFFER_SIZE];
    const size_t announced = accept ? info_accept_length(items.get(), message) : info_reject_length(message);
    const size_t length =
        accept ? encode_info_accept(buffer, sizeof buffer, request->id, request->authenticator, items.get(), message)
               : encode_info_reject(buffer, sizeof buffer, request->id, request->authenticator, message);
    const int code = accept ? CODE_INFO_ACCEPT : CODE_INFO_REJECT;
    // A reply that does not fit must be refused whole: the encoder returns 0 instead of writing a
    // part of it.
    if (announced <= sizeof buffer) {
        if (length != announced)
            fuzz_fail("%zu bytes written, %zu announced", length, announced);
        check_packet(buffer, length, code, request->id, request->authenticator, expected(items.get(), message, accept));
    } else if (length != 0) {
        fuzz_fail("a reply of %zu bytes written into %zu", announced, sizeof buffer);
    }

    const ssize_t sent = accept ? send_info_accept(request.get(), items.get(), message, w.net.server)
                                : send_info_reject(request.get(), message, w.net.server);
    // One byte of spare room, so a datagram longer than PACKET_BUFFER_SIZE is not cut to a size
    // that looks valid.
    uint8_t reply[PACKET_BUFFER_SIZE + 1];
    const ssize_t got = recv(w.net.client, reply, sizeof reply, MSG_DONTWAIT);
    // A failed send is an accepted outcome, provided that nothing reached the client; even an
    // empty datagram counts as a reply.
    if (sent < 0) {
        if (got >= 0)
            fuzz_fail("a reply arrived that was not sent");
        return 0;
    }
    if (got != sent)
        fuzz_fail("sent %zd bytes, received %zd", sent, got);
    // The length up to the first NUL, since the input's secret may contain one or be empty.
    const size_t secret_length = strnlen(request->secret, MAX_SECRET_LENGTH);
    const reply_check kind = check_reply(reply, static_cast<size_t>(got), request->id, request->authenticator,
                                         request->secret, secret_length);
    if (kind != (accept ? reply_check::accept : reply_check::reject))
        fuzz_fail("the daemon's reply does not verify (check %d)", static_cast<int>(kind));
    check_packet(reply, static_cast<size_t>(got), code, request->id, nullptr, expected(items.get(), message, accept));
    return 0;
}
