// orvand-query: sends one info-request the way an access server does, waits for the answer,
// retransmits the same datagram after each time-out, and checks the response authenticator.
//
// Prints one word: accept (exit 0), reject (1), no reply (2) or bad authenticator (3). Usage,
// file and address errors exit 4 with a message on standard error.
#include "exit_status.h"
#include "info_request.h"
#include "random.h"
#include "secret.h"
#include "tool_error.h"
#include "unique_fd.h"
#include "usage_error.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr const char *PROGRAM = "orvand-query";
constexpr const char *DEFAULT_SERVER = "127.0.0.1";

// These values are the interface for scripts and must agree with EXIT_STATUS_HELP below and the
// description in main.
constexpr int EXIT_ACCEPT = 0;
constexpr int EXIT_REJECT = 1;
constexpr int EXIT_NO_REPLY = 2;
constexpr int EXIT_BAD_AUTHENTICATOR = 3;
constexpr int EXIT_USAGE = ORVAND_QUERY_EXIT_USAGE;

constexpr double DEFAULT_TIMEOUT_SECONDS = 3.0;
constexpr double MAX_TIMEOUT_SECONDS = 3600.0;
constexpr int DEFAULT_RETRIES = 2;
constexpr int MAX_RETRIES = 100;

constexpr const char *EXIT_STATUS_HELP = "Exit status:\n"
                                         "  0  accept: the daemon sent an info-accept\n"
                                         "  1  reject: the daemon sent an info-reject\n"
                                         "  2  no reply after the last retransmission\n"
                                         "  3  bad authenticator: a reply not signed with the secret\n"
                                         "  4  bad options, or a file, secret or address that cannot be used\n";

// A usage or file error: the message goes to standard error and the exit status is 4.
tool_error usage_error(std::string message) { return tool_error{EXIT_USAGE, std::move(message)}; }

// The daemon's records hold at most 15 characters, and a clients file splits at white space: any
// other secret could only ever give bad authenticators.
void check_secret(const secret_text &secret, const std::string &origin)
{
    if (secret.size() > MAX_SECRET_LENGTH)
        throw usage_error("the secret in " + origin + " is longer than " + std::to_string(MAX_SECRET_LENGTH) +
                          " characters");
    // The cast matters where char is signed: byte 0xe9 would be -23, below the space, and be
    // refused. As unsigned it is 233 and passes.
    for (size_t i = 0; i < secret.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(secret.c_str()[i]);
        if (c <= ' ' || c == 0x7f)
            throw usage_error("the secret in " + origin + " contains white space or a control character");
    }
}

// The file is used when both names are set, but main lets exactly one of them through. Either way
// the secret is checked before it is used, and a failure leaves by exception.
void read_secret(const std::string &file, const std::string &variable, secret_text &secret)
{
    std::string error;
    if (!file.empty()) {
        if (!read_secret_file(file, secret, error))
            throw usage_error(error);
        check_secret(secret, "secret file " + file);
        return;
    }
    if (!read_secret_env(variable, secret, error))
        throw usage_error(error);
    check_secret(secret, "environment variable " + variable);
    // The copy is all we need; the environment's own goes too.
    char *value = getenv(variable.c_str());
    // getenv points into the environment itself, so this clears the variable's value in this
    // process, and a later getenv would find an empty string. It has to come after the successful
    // read above, as strlen needs a variable that is set.
    explicit_bzero(value, strlen(value));
}

uint16_t default_port()
{
    // The services entry wins over the built-in port. s_port is in network byte order, hence
    // ntohs; resolve_server turns the result back with htons.
    const servent *service = getservbyname(SERVICE_NAME, SERVICE_PROTOCOL);
    if (service != nullptr)
        return ntohs(static_cast<uint16_t>(service->s_port));
    return DEFAULT_UDP_PORT;
}

std::optional<uint16_t> parse_port(const std::string &text)
{
    // At most five digits and nothing else, so stoul can neither throw nor overflow. Signs and
    // spaces, which stoul would accept in front, are refused here.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long value = std::stoul(text);
    // Five digits can still be too large: 70000 passes the test above and is refused here.
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

// SERVER[:PORT], the server a host name or a dotted quad.
sockaddr_in resolve_server(const std::string &spec)
{
    std::string host = spec;
    uint16_t port = 0;
    // Splits at the last colon: "localhost:5000" gives host localhost and port 5000. "localhost:"
    // fails for its empty port, and ":5000" for its empty host further down. Without a colon the
    // default port is used.
    size_t colon = spec.rfind(':');
    if (colon != std::string::npos) {
        host = spec.substr(0, colon);
        auto parsed = parse_port(spec.substr(colon + 1));
        if (!parsed)
            throw usage_error("bad port in server address " + spec);
        port = *parsed;
    } else {
        port = default_port();
    }
    if (host.empty())
        throw usage_error("bad server address " + spec);

    addrinfo hints{};
    // IPv4 only. The copy into a sockaddr_in below relies on it, since an IPv6 result would have
    // another layout and size.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result != 0 || found == nullptr)
        throw usage_error("cannot resolve server address " + host + ": " + gai_strerror(result));
    sockaddr_in server{};
    // The first address found is taken, and copied because the list is freed next. No service was
    // passed to getaddrinfo, so the port is filled in afterwards.
    memcpy(&server, found->ai_addr, sizeof server);
    freeaddrinfo(found);
    server.sin_port = htons(port);
    return server;
}

in_addr parse_address(const std::string &text, const char *what)
{
    // inet_pton takes only the full four-part form, so host names and short forms such as 127.1
    // are refused. The result is in network byte order.
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw usage_error(std::string("bad ") + what + " " + text + " (a dotted quad is expected)");
    return address;
}

// Throws on failure, so no request goes out with an id or authenticator that was not really drawn.
void random_bytes(void *out, size_t length)
{
    if (!fill_random(out, length))
        throw usage_error(std::string("cannot get random bytes: ") + strerror(errno));
}

enum class outcome { accept, reject, no_reply, bad_authenticator };

// Everything run_query needs, filled in once by main and not changed after that. The id and
// authenticator are kept beside the packet because each reply is checked against them. Without
// bind_address the system picks the local address.
struct query {
    sockaddr_in server{};
    std::optional<in_addr> bind_address;
    uint8_t id = 0;
    uint8_t auth[AUTHENTICATOR_LENGTH] = {};
    std::vector<uint8_t> packet;
    int timeout_ms = 0;
    int retries = 0;
};

// Sends the request up to retries + 1 times and waits up to timeout_ms after each. With the
// defaults that is 3 sends of 3 seconds, so "no reply" comes after about 9 seconds. An accept or
// reject ends it at once; socket, bind and send errors are thrown.
outcome run_query(const query &q, const secret_text &secret)
{
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throw usage_error(std::string("cannot create a socket: ") + strerror(errno));
    if (q.bind_address) {
        // The port stays 0 from the initialisation, so the system chooses a free one.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = *q.bind_address;
        if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            throw usage_error(std::string("cannot bind to ") + inet_ntoa(*q.bind_address) + ": " + strerror(errno));
    }

    // Set when a reply fails the authenticator check. It is looked at when the current wait ends,
    // so a good reply arriving later in the same wait still wins.
    bool bad_seen = false;
    for (int attempt = 0; attempt <= q.retries; ++attempt) {
        // Retransmissions are the same datagram: same id, same authenticator.
        if (sendto(fd.get(), q.packet.data(), q.packet.size(), 0, reinterpret_cast<const sockaddr *>(&q.server),
                   sizeof q.server) != static_cast<ssize_t>(q.packet.size()))
            throw usage_error(std::string("cannot send to the server: ") + strerror(errno));

        // The deadline is fixed once for each send, so a stream of ignored datagrams cannot
        // prolong the wait. The steady clock does not jump when the system time is set.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(q.timeout_ms);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The rest is cut to whole milliseconds, so less than one millisecond counts as time
            // up.
            if (left.count() <= 0)
                break;
            pollfd p{fd.get(), POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left.count()));
            // A signal only interrupts the wait. The loop works out the time left again, so the
            // deadline stays the same.
            if (ready < 0 && errno == EINTR)
                continue;
            // Zero is a time-out. Any other poll error also ends this wait, and the next attempt
            // follows if there is one.
            if (ready <= 0)
                break;
            uint8_t reply[PACKET_BUFFER_SIZE];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            ssize_t n = recvfrom(fd.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
            // A failed receive is not the end of the attempt; the loop goes back to waiting for
            // what is left of the time.
            if (n < 0)
                continue;
            size_t received = static_cast<size_t>(n);
            // Only the server's own answer to this request counts; anything else is ignored.
            if (from.sin_addr.s_addr != q.server.sin_addr.s_addr || from.sin_port != q.server.sin_port)
                continue;
            switch (check_reply(reply, received, q.id, q.auth, secret)) {
            case reply_check::accept:
                return outcome::accept;
            case reply_check::reject:
                return outcome::reject;
            case reply_check::bad_authenticator:
                // A forged answer may come first; the real one may still follow in this window.
                bad_seen = true;
                break;
            // These breaks leave only the switch, so the wait goes on until the deadline as if
            // nothing had come.
            case reply_check::malformed:
            case reply_check::other_id:
                break;
            }
        }
        // A bad reply ends the query when its wait is over, even if retries remain: they are for
        // silence only.
        if (bad_seen)
            return outcome::bad_authenticator;
    }
    return outcome::no_reply;
}

int report(outcome result)
{
    switch (result) {
    case outcome::accept:
        puts("accept");
        return EXIT_ACCEPT;
    case outcome::reject:
        puts("reject");
        return EXIT_REJECT;
    case outcome::no_reply:
        puts("no reply");
        return EXIT_NO_REPLY;
    case outcome::bad_authenticator:
        puts("bad authenticator");
        return EXIT_BAD_AUTHENTICATOR;
    }
    // Not reached for the four outcomes, which all return above.
    return EXIT_USAGE;
}
} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Sends one info-request as an access server does and checks the answer.\n"
                 "Prints accept (exit 0), reject (1), no reply (2) or bad authenticator (3); errors exit 4.",
                 PROGRAM};
    report_usage_errors_as(app, PROGRAM);
    app.footer(EXIT_STATUS_HELP);
    std::string server = DEFAULT_SERVER;
    std::string bind_address;
    std::string secret_file;
    std::string secret_env;
    // -1 means that no id was given. The range check on the option accepts 0 to 255 only, so a
    // user cannot enter it.
    int id = -1;
    double timeout = DEFAULT_TIMEOUT_SECONDS;
    int retries = DEFAULT_RETRIES;
    std::string filter;
    std::string address = "0.0.0.0";

    const std::string server_help = std::string("SERVER[:PORT] of the daemon (default ") + DEFAULT_SERVER +
                                    ", port from the services entry " + SERVICE_NAME + "/" + SERVICE_PROTOCOL +
                                    ", else " + std::to_string(DEFAULT_UDP_PORT) + ")";
    app.add_option("-s,--server", server, server_help);
    app.add_option("-b,--bind", bind_address, "local address to send from");
    auto *file_option = app.add_option("--secret-file", secret_file, "file whose first line is the shared secret");
    auto *env_option = app.add_option("--secret-env", secret_env, "environment variable holding the shared secret");
    // This only forbids giving both options; that one of them is present is tested after parsing.
    file_option->excludes(env_option);
    app.add_option("-i,--id", id, "request id (default random)")->check(CLI::Range(0, 255));
    app.add_option("-t,--timeout", timeout, "seconds to wait for each answer")
        ->check(CLI::Range(0.001, MAX_TIMEOUT_SECONDS));
    app.add_option("-r,--retries", retries, "retransmissions after the first try")->check(CLI::Range(0, MAX_RETRIES));
    app.add_option("FILTER", filter, "filter (or address list) name")->required();
    app.add_option("ADDRESS", address, "address to test against the list; 0.0.0.0 (default) asks for a download");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // This handler has to come first: CallForHelp derives from ParseError, and the next
        // handler would turn a request for help into exit status 4.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Called for the message alone. The library's own status is dropped, as it could not be
        // told from the documented ones.
        app.exit(e);
        return EXIT_USAGE;
    }

    try {
        if (secret_file.empty() && secret_env.empty())
            throw usage_error("a secret is needed: --secret-file FILE or --secret-env VAR");
        if (filter.empty() || filter.size() > MAX_TEXT_VALUE)
            throw usage_error("the filter name must hold 1 to " + std::to_string(MAX_TEXT_VALUE) + " bytes");

        query q;
        q.server = resolve_server(server);
        if (!bind_address.empty())
            q.bind_address = parse_address(bind_address, "bind address");
        in_addr asked = parse_address(address, "ADDRESS");
        if (id >= 0) {
            q.id = static_cast<uint8_t>(id);
        } else {
            random_bytes(&q.id, 1);
        }
        // Drawn anew on each run, even with a fixed id, and before the request is built, because
        // the packet is made with it.
        random_bytes(q.auth, sizeof q.auth);
        std::string error;
        if (!build_info_request(filter, ntohl(asked.s_addr), q.id, q.auth, q.packet, error))
            throw usage_error(error);
        // Adding 0.5 rounds to the nearest millisecond: 0.0126 seconds gives 13.1, cut to 13. The
        // largest time-out allowed, 3600 seconds, is 3600000 and fits an int.
        q.timeout_ms = static_cast<int>(timeout * 1000.0 + 0.5);
        q.retries = retries;

        // Read last, when the addresses are resolved and the packet is built, so that an earlier
        // error ends the run before the secret is in memory.
        secret_text secret;
        read_secret(secret_file, secret_env, secret);
        return report(run_query(q, secret));
    } catch (const tool_error &e) {
        // The functions above throw tool_error for their failures, so this one place prints the
        // message and gives the exit status.
        return report_error(PROGRAM, e);
    }
}
