// The whole request path as the daemon runs it with -s and -x: a datagram from a registered
// access server or from a stranger goes through parse_datagram and the dispatcher to the handler,
// the client cache, the address lists, the filter files, the reply and (for a download) the
// connection back to the sender, which is refused at once: nothing listens on its port 1643.
//
// Properties: every reply answers the datagram (its id) and is signed with the client's secret;
// a stranger gets no reply; neither the secret nor the login password reaches the log.
#include "daemon_setup.h"

#include "addr.h"
#include "clients.h"
#include "dispatcher.h"
#include "event_loop.h"
#include "lists.h"
#include "packet.h"
#include "sender_log.h"
#include "settings.h"

#include "kr/password.h"
#include "proto/authenticator.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
// A DEL byte in it: no input can put it into the log, where every name off the wire is escaped.
constexpr char SECRET[] = "Fz\x7f"
                          "9qPzLw";

int udp_socket(uint32_t addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
        fuzz_fail("cannot bind a UDP socket");
    return fd;
}

uint16_t local_port(int fd)
{
    sockaddr_in at{};
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length);
    return ntohs(at.sin_port);
}

struct world {
    daemon_fixture fixture;
    uint32_t client = refusing_device_addr();
    uint32_t stranger = client ^ 0x100;
    int server = udp_socket(0x7f000001);
    int access_server = udp_socket(client);
    // The parts of main's serve step the path uses, made once the fixture's settings are in.
    event_loop loop;
    // Compiles in place; no kept-open lists give way.
    client_registry registry{nullptr, nullptr, nullptr};
    kept_lists lists;
    std::unique_ptr<dispatcher> requests;
    sender_log senders;
    std::unique_ptr<serve_context> context;

    world()
    {
        char clients[256];
        char dotted_client[DOTTED_QUAD_SIZE];
        addr_to_dotted(dotted_client, client);
        snprintf(clients, sizeof clients,
                 "# the access server of the fuzz runs\n%s %s further words\nnas-1.fuzz.test 123456789012345\n",
                 dotted_client, SECRET);
        fixture.write_clients(clients);
        if (registry.update() != 0)
            fuzz_fail("the clients file does not compile");
        fixture.write_filter("office", "# office\npermit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 25\n\ndeny 0.0.0.0/0 "
                                       "0.0.0.0/0 log\n");
        fixture.write_filter("empty", "");
        fixture.write_list("office", {"10.0.0.1", "192.168.10.20", "255.255.255.255"});
        fixture.write_list("dialup", {"127.0.0.1"});
        settings().server_socket = server;
        requests = std::make_unique<dispatcher>(settings(), registry);
        context = std::make_unique<serve_context>(serve_context{loop, *requests, registry, senders, lists});
        fixture.take_log();
    }
};

world &the_world()
{
    static world w;
    return w;
}

// The log with every "\ooo" escape taken out: an escape's last digit next to the text after it
// can spell what no byte of the datagram said ("\377" then "d7G..." reads "7d7G...").
std::string without_escapes(const std::string &log)
{
    std::string out;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] == '\\' && i + 3 < log.size() && isdigit(static_cast<unsigned char>(log[i + 1])) &&
            isdigit(static_cast<unsigned char>(log[i + 2])) && isdigit(static_cast<unsigned char>(log[i + 3]))) {
            out += '\n';
            i += 3;
            continue;
        }
        out += log[i];
    }
    return out;
}

// A text the datagram itself carries may be logged as the datagram's (a filter name, say): only a
// secret the daemon derived and the datagram did not hold is a leak. The login password's
// characters are all printable, so a leaked one is never escaped.
void check_log(const world &w, const uint8_t authenticator[AUTHENTICATOR_LENGTH], std::string_view datagram)
{
    const std::string log = without_escapes(w.fixture.take_log());
    if (log.find(SECRET) != std::string::npos && datagram.find(SECRET) == std::string_view::npos)
        fuzz_fail("the secret is in the log");
    char password[KR_PASSWORD_LENGTH + 1];
    kr_login_password(SECRET, authenticator, password);
    if (log.find(password) != std::string::npos && datagram.find(password) == std::string_view::npos)
        fuzz_fail("the login password is in the log");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    the_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    world &w = the_world();
    fuzz_input in(data, size);
    const bool from_stranger = (in.byte() & 1) != 0;
    std::string_view bytes = in.rest();
    std::vector<uint8_t> datagram(bytes.begin(), bytes.end());

    const uint32_t sender = from_stranger ? w.stranger : w.client;
    request_record *request = parse_datagram(sender, local_port(w.access_server), datagram.data(), datagram.size());
    uint8_t authenticator[AUTHENTICATOR_LENGTH] = {};
    uint8_t id = 0;
    if (request != nullptr) {
        memcpy(authenticator, request->authenticator, sizeof authenticator);
        id = request->id;
    }
    dispatch_request(*w.context, request, w.server);

    // Replies are on the loopback already: sendto has returned.
    int replies = 0;
    for (;;) {
        uint8_t reply[PACKET_BUFFER_SIZE];
        ssize_t n = recv(w.access_server, reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0)
            break;
        ++replies;
        if (from_stranger)
            fuzz_fail("a stranger got a reply");
        reply_check kind = check_reply(reply, static_cast<size_t>(n), id, authenticator, SECRET, strlen(SECRET));
        if (kind != reply_check::accept && kind != reply_check::reject)
            fuzz_fail("a reply that does not answer the request (check %d)", static_cast<int>(kind));
    }
    if (replies > 1)
        fuzz_fail("%d replies to one datagram", replies);
    if (request == nullptr && replies != 0)
        fuzz_fail("a reply to a dropped datagram");
    check_log(w, authenticator, bytes);
    return 0;
}
